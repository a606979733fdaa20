// The file layer's classes for Azure file shares, which have real
// directories, file identifiers and settable times: the directory listing
// (which asks each entry's properties, all at once), the item record and the
// folder handle (created level by level; deleted recursively by walking the
// tree, a read-only item's attribute cleared when the share refuses it).
//
// Threads: each object belongs to one thread at a time and blocks it for its
// requests; the listing's and the recursive delete's parallel requests run
// on the HTTP client's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sync/cloud/azure-files/requests/af_requests.h"
#include "sync/cloud/cloud_directory_enum.h"
#include "sync/cloud/cloud_file_info.h"
#include "sync/cloud/cloud_folder_handle.h"
#include "sync/cloud/cloud_services.h"

struct AfDirectoryEntry {
    // 1 file, 2 directory.
    int32_t kind = kEntryFile;
    // -1 when the properties reply had no length.
    int64_t size = 0;
    int64_t last_write_time = -1;
    int64_t creation_time = -1;
    // Empty for a directory.
    std::string etag;
    std::string name;
    uint64_t file_id = 0;
};

class AfDirectoryEnumImpl : public CloudDirectoryEnumBase<AfDirectoryEntry> {
public:
    AfDirectoryEnumImpl(const std::string& path, const CloudServices& services);

    int32_t GetEntryType() const override { return entries_.front().kind; }
    std::string GetName() const override { return entries_.front().name; }
    bool Next() override;

private:
    std::shared_ptr<AfConnection> connection_;
};

class AfFileInfoImpl : public CloudFileInfoBase {
public:
    AfFileInfoImpl() = default;
    AfFileInfoImpl(const std::string& item_path, uint32_t flags, CloudServices services);
    // From a listing entry of the directory, without a request.
    AfFileInfoImpl(const std::string& directory, const AfDirectoryEntry& entry);

    // Flag kResolveFinalPath checks the name's exact spelling on the share
    // first; kStoreFinalPath is not offered (ENOSYS).
    bool Refresh(uint32_t flags) override;

private:
    bool Fail(int32_t code);
    void Take(const AfGetFilePropertiesResponse& found, int32_t kind);

    CloudServices services_;
};

class AfFolderHandle : public CloudFolderHandle {
public:
    using CloudFolderHandle::CloudFolderHandle;

    bool Open(int32_t, bool, int32_t, int32_t, bool) override;
    void Close() override { open_ = false; }
    bool IsOpen() override { return open_; }
    // An existing directory counts as created.
    bool Create(bool executable) override;
    bool Delete(bool recursive, int32_t* error) override;
    // -1 keeps a time as it is.
    bool SetFileTimes(int64_t modification, int64_t creation, int32_t* error) override;
    bool SetAttributes(uint32_t attributes, int32_t* error) override;

private:
    bool DeleteTree(AfConnection& connection, const std::string& directory, int32_t* error);
    // Deletes the item, clearing its ReadOnly attribute when the share
    // refuses (409) for it.
    bool DeleteItem(AfConnection& connection, const std::string& item, int32_t kind,
                    const AfDeleteFileResponse& first, int32_t* error);
    // True when ReadOnly was set and is now cleared; *failed tells a failed
    // request from an item that was not read-only.
    bool ClearReadOnly(AfConnection& connection, const std::string& item, int32_t kind,
                       bool* failed, int32_t* error);

    bool open_ = false;
};
