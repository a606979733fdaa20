// What a folder's state and its error records read of the folder's file
// entries. The entries live in the file index, a layer above the core: it
// fills FolderEntry over its own entries and FileEntryLink::Target over its
// checked references, so that the records can hold a file and look at it
// again later without knowing the index.
//
// A FileEntryLink names one version of an entry by its serial number and
// finds that version again while it exists; links order and compare by
// serial number alone, so that they can key ordered containers, and two
// links to two versions of one entry are equal.
//
// Threads: core message thread (under the core lock), where the tree lives.
// A FolderEntry handed out by a link or a lookup is valid until the tree
// changes or the link is asked again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sync/util/files/path_vector.h"

class FileEntryLink;
class TransferSettings;

class FolderEntry {
public:
    enum Type : int32_t {
        kUnknown = 0,
        kFile = 1,
        kFolder = 2,
        kSymlink = 3,
        kEmptyFile = 4,
        kStream = 5,
    };
    enum State : uint32_t { kInvalid = 0, kCreated = 1, kDeleted = 2 };
    // The entry's file-system error bits.
    enum FsError : uint32_t {
        kFsLocked = 1,
        kFsPermissions = 2,
        kFsWriteAcl = 4,
        kFsReadAcl = 8,
        kFsModificationTime = 16,
        kFsInvalidName = 32,
        kFsClashingName = 64,
        kFsEntryError = 128,
    };

    virtual int32_t GetSerial() const = 0;
    virtual int32_t GetType() const = 0;
    virtual int64_t GetSize() const = 0;
    virtual uint32_t GetPieceCount() const = 0;
    virtual uint32_t GetHaveCount() const = 0;
    virtual bool IsDownloadRunning() const = 0;
    virtual bool IsInvalidated() const = 0;
    // Wall-clock seconds of the entry's last local change (pieces, a
    // finished download, a local deletion or invalidation).
    virtual int64_t GetLocalChangeTime() const = 0;
    // With `recursive`, an entry under a missing or deleted folder reads as
    // deleted.
    virtual uint32_t GetState(bool recursive) const = 0;
    // With `ancestors`, every folder above must be created too.
    virtual bool IsCreated(bool ancestors) const = 0;
    virtual bool HasFSError(uint32_t mask) const = 0;
    virtual uint8_t GetLockType() const = 0;
    // A separate name is stored for the entry on disk.
    virtual bool HasNameOnDisk() const = 0;
    // True as well for a complete entry.
    virtual bool HasPiece(uint64_t piece) const = 0;
    // False for anything but a file, and without the folder's settings.
    virtual bool NeedsDownload(const TransferSettings* settings) const = 0;
    // Relative to the folder, joined with the tree's separator.
    virtual std::string GetPath() const = 0;
    // The absolute local path.
    virtual std::string GetFullPath() const = 0;
    // The names from the first level below the folder's root down to the
    // entry itself.
    virtual PathVector GetPathVector() const = 0;
    // A link to this version of the entry.
    virtual FileEntryLink MakeLink() const = 0;

protected:
    ~FolderEntry() = default;
};

class FileEntryLink {
public:
    class Target {
    public:
        virtual ~Target() = default;
        // The entry while the version the link was made for exists, else
        // null.
        virtual const FolderEntry* Get() const = 0;
    };

    // Empty: names no entry and finds none.
    FileEntryLink() = default;
    FileEntryLink(int32_t serial, std::shared_ptr<const Target> target)
        : serial_(serial), target_(std::move(target)) {}

    const FolderEntry* Get() const { return target_ ? target_->Get() : nullptr; }
    // No entry was named, whatever became of it.
    bool IsNull() const { return target_ == nullptr; }
    int32_t GetSerial() const { return serial_; }
    bool operator<(const FileEntryLink& other) const { return serial_ < other.serial_; }
    bool operator==(const FileEntryLink& other) const { return serial_ == other.serial_; }

private:
    int32_t serial_ = -1;
    std::shared_ptr<const Target> target_;
};
