// The common record of the cloud stores' file information: what a store
// reports of an object, blob, file, folder prefix or directory. The stores'
// records fill it once, at construction (from the store, or from a listing
// entry), and it is only read afterwards. Cloud items have no owners,
// permissions, links, streams or access lists; only Azure Files has file
// identifiers and creation times. A record exists unless its error is
// exactly 2 (the store's answer for a missing item).
//
// Threads: read-only after construction; any thread.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "sync/util/files/sync_file_info.h"

class CloudFileInfoBase : public FileInfoImplBase {
public:
    bool IsFile() const override { return error == 0 && kind_ == kEntryFile; }
    bool IsDirectory() const override { return error == 0 && kind_ == kEntryFolder; }
    bool IsSymlink() const override { return false; }
    bool IsExecutable() const override { return false; }
    uint64_t GetSize() const override { return size_ > 0 ? static_cast<uint64_t>(size_) : 0; }
    SyncFileInfo::FileID GetFileID() const override { return SyncFileInfo::FileID(0, file_id_); }
    int64_t GetModificationTime() const override { return modification_time_; }
    int64_t GetCreationTime() const override { return creation_time_; }
    int64_t GetAccessTime() const override { return modification_time_; }
    int64_t GetVolumeId() const override { return -1; }
    uint32_t GetOwnerId() const override { return 0; }
    uint32_t GetGroupId() const override { return 0; }
    std::string GetOwnerName() const override { return std::string(); }
    std::string GetGroupName() const override { return std::string(); }
    uint32_t GetPermissions() const override { return 0; }
    const std::list<std::string>& GetAttributeNames() const override { return no_names_; }
    const std::string& GetETag() const override { return etag_; }
    bool Exists() const override { return error != 2; }
    bool ReadStreamNames() override { return true; }

protected:
    // Back to the values of a record that has not been read.
    void Clear() {
        kind_ = kEntryNone;
        modification_time_ = -1;
        creation_time_ = -1;
        size_ = 0;
        file_id_ = 0;
        etag_.clear();
        error = 0;
    }

    // 0 not determined, 1 file, 2 folder.
    int32_t kind_ = kEntryNone;
    int64_t modification_time_ = -1;
    int64_t creation_time_ = -1;
    int64_t size_ = 0;
    // Azure Files only; the identifier's low half.
    uint64_t file_id_ = 0;
    std::string etag_;

private:
    std::list<std::string> no_names_;
};
