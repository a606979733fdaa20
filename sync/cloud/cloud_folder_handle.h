// The common part of the cloud stores' folder handles. A folder in a cloud
// store is created, deleted (recursively or not) and, on Azure Files only,
// given times and attributes; every other operation answers as a handle of
// an item that cannot be opened: 0, false, or nothing done. The stores'
// handles add Create and Delete; each request's failure becomes the handle's
// last error (CloudHandle::CheckResponseError).
//
// Threads: one thread at a time; operations block it for their requests.
#pragma once

#include <cstdint>
#include <string>

#include "sync/cloud/cloud_handle.h"
#include "sync/cloud/cloud_services.h"

class CloudFolderHandle : public CloudHandle {
public:
    CloudFolderHandle(const std::string& path, CloudServices services)
        : CloudHandle(path), services_(std::move(services)) {}

    bool Seek(uint64_t) override { return false; }
    bool SetSize(uint64_t, int32_t*) override { return false; }
    bool Open(int32_t, bool, int32_t, int32_t, bool) override { return false; }
    uint32_t Read(void*, uint32_t) override { return 0; }
    uint32_t ReadAt(void*, uint32_t, uint64_t, IoStatus*) override { return 0; }
    uint32_t Write(const void*, uint32_t) override { return 0; }
    uint32_t WriteAt(const void*, uint32_t, uint64_t, IoStatus*) override { return 0; }
    bool Flush(int32_t*) override { return false; }
    bool CopyFrom(const std::string&, int32_t) override { return false; }
    bool AbortUpload(const std::string&, int32_t*) override { return false; }
    int32_t GetEntryType() override { return kEntryFolder; }
    // The object stores keep no folder times, and their bridges say so: a
    // caller that asks anyway breaks the file layer's contract.
    bool SetFileTimes(int64_t modification, int64_t creation, int32_t* error) override;

protected:
    // The path within the container followed by "/": the folder's key prefix
    // and the name of its marker object.
    std::string FolderPrefix() const { return cloud_path_.path + "/"; }

    const CloudServices services_;
};
