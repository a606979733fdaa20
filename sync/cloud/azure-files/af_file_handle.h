// The handle of one file on an Azure file share, used by the file layer as
// it uses a local file's handle. A share's file is written in place by byte
// ranges, so every write goes straight to its range (the file grown first
// when it ends past it) and nothing is buffered; there is no multipart
// upload. A file that an open may create is made on the share only when the
// first operation needs it, at the size known by then. It is the only cloud
// handle that takes times and attributes.
//
// Threads: one thread at a time; every request blocks it, retries included.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sync/cloud/azure-files/requests/af_requests.h"
#include "sync/cloud/cloud_handle.h"
#include "sync/cloud/cloud_services.h"

class AfFileHandle : public CloudHandle {
public:
    AfFileHandle(const std::string& path, CloudServices services);
    ~AfFileHandle() override;

    bool Seek(uint64_t offset) override;
    bool SetSize(uint64_t size, int32_t* error) override;
    // The share's last-write time; -1 when it cannot be read.
    int64_t GetModificationTime(IoStatus* status) override;
    // The size as this handle knows it: no request.
    uint64_t GetSize(IoStatus* status) override;
    bool Open(int32_t mode, bool transfer, int32_t extra_flags, int32_t reserved,
              bool executable) override;
    // Makes a file the open promised and not yet made (its failure is only
    // logged).
    void Close() override;
    bool IsOpen() override { return connection_ != nullptr; }
    bool BeginUpload(uint64_t desired_size, uint64_t part_size, bool resume,
                     const std::string& temp_path, int32_t* error) override;
    bool AbortUpload(const std::string& temp_path, int32_t* error) override;
    uint32_t Read(void* buffer, uint32_t length) override;
    uint32_t ReadAt(void* buffer, uint32_t length, uint64_t offset, IoStatus* status) override;
    uint32_t Write(const void* data, uint32_t length) override;
    uint32_t WriteAt(const void* data, uint32_t length, uint64_t offset, IoStatus* status) override;
    // Every write already reached the share.
    bool Flush(int32_t* error) override;
    // Copies a file of this share (the source's share and account are not
    // used) on the server.
    bool CopyFrom(const std::string& source, int32_t source_type) override;
    // A read-only file is made writable first when the share refuses it.
    bool Delete(bool recursive, int32_t* error) override;
    // A file has no streams on a share: ENOTSUP.
    bool DeleteStreams() override;
    // An empty file; refused (EBUSY) on an open handle.
    bool Create(bool executable) override;
    bool SetValidDataLength(uint64_t length, int32_t* error) override;
    // -1 keeps a time as it is.
    bool SetFileTimes(int64_t modification, int64_t creation, int32_t* error) override;
    bool SetAttributes(uint32_t attributes, int32_t* error) override;
    int32_t GetEntryType() override { return kEntryFile; }

private:
    // The handle's connection, or one made for this call when it is closed.
    std::shared_ptr<AfConnection> Connection();
    // Makes the file an open promised, at the size member.
    bool CreatePending(int32_t* error);
    bool ChangeSize(uint64_t size, int32_t* error);
    bool SetProperties(AfConnection& connection, uint64_t size, int64_t modification,
                       int64_t creation, uint32_t attributes, int32_t* error);

    const CloudServices services_;
    std::shared_ptr<AfConnection> connection_;
    uint64_t position_ = 0;
    uint64_t size_ = 0;
    bool pending_create_ = false;
};
