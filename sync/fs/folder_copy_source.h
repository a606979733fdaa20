// What the file index needs of a folder to lend a copy of one of its files:
// the root the folder is held at, below which the copy is read, and the drive
// its disk work runs on.
//
// Threads: any.
#pragma once

#include <cstdint>
#include <memory>

class FolderRoot;

class FolderCopySource {
public:
    virtual ~FolderCopySource() = default;
    // Null when the folder is held at no root: nothing is read from it.
    virtual std::shared_ptr<FolderRoot> GetFolderRoot() const = 0;
    // The drive the folder lies on; all bits set when it is not known.
    virtual uint64_t GetDriveId() const = 0;
};
