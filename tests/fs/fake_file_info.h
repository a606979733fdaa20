// File information that answers fixed values without a file system: a
// regular file of a given size and modification time, with the entity tag a
// cloud store would give it, or a folder when marked so. Tests hand it to
// SyncFileInfo directly or from a fake cloud back end.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <utility>

#include "sync/util/files/sync_file_info.h"

class FakeFileInfo : public FileInfoImplBase {
public:
    FakeFileInfo(uint64_t size, int64_t modification, std::string etag = std::string())
        : size_(size), modification_(modification), etag_(std::move(etag)) {}

    bool IsFile() const override { return !folder; }
    bool IsDirectory() const override { return folder; }
    bool IsSymlink() const override { return false; }
    bool IsExecutable() const override { return false; }
    uint64_t GetSize() const override { return size_; }
    SyncFileInfo::FileID GetFileID() const override { return SyncFileInfo::FileID(); }
    int64_t GetModificationTime() const override { return modification_; }
    int64_t GetCreationTime() const override { return 0; }
    int64_t GetAccessTime() const override { return 0; }
    int64_t GetVolumeId() const override { return -1; }
    uint32_t GetOwnerId() const override { return 0; }
    uint32_t GetGroupId() const override { return 0; }
    std::string GetOwnerName() const override { return ""; }
    std::string GetGroupName() const override { return ""; }
    uint32_t GetPermissions() const override { return 0; }
    const std::list<std::string>& GetAttributeNames() const override { return names_; }
    const std::string& GetETag() const override { return etag_; }
    bool Refresh(uint32_t) override { return true; }
    bool ReadStreamNames() override { return true; }

    bool folder = false;

private:
    uint64_t size_;
    int64_t modification_;
    std::string etag_;
    std::list<std::string> names_;
};
