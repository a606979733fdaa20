// The two bases that tie the cloud stores to the rest of the system.
//
// CloudResponse is the base of every reply of every cloud request: it keeps
// the transport error and the HTTP status of the client's response, tells
// whether the reply failed (and logs every failure), and maps a failure to
// the one error code that handles report: 2 (ENOENT) for a missing object, so
// that it reads like a missing local file, else the status or the transport
// error.
//
// CloudHandle is the base of the cloud stores' file and folder handles: a
// SyncHandle that also holds its parsed location and turns a failed reply
// into the handle's last error.
//
// Threads: a response and a handle belong to one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "sync/fs/handles/sync_handle.h"
#include "sync/util/files/cloud_path.h"

struct HttpClientResponse;

class CloudResponse {
public:
    CloudResponse() = default;
    // Takes the transport error and the status; a failed pair is logged
    // whatever the log mask, with the start of the body.
    explicit CloudResponse(const HttpClientResponse& response);
    CloudResponse(int32_t status, int32_t error) : error_(error), status_(status) {}
    virtual ~CloudResponse() = default;
    CloudResponse(const CloudResponse&) = default;
    CloudResponse& operator=(const CloudResponse&) = default;

    // A transport error, or a status outside 200..299.
    virtual bool IsError() const;
    // 2 for status 404; otherwise status | transport error.
    int32_t GetErrorCode() const;

    int32_t GetError() const { return error_; }
    int32_t GetStatus() const { return status_; }
    void SetError(int32_t error) { error_ = error; }
    void SetStatus(int32_t status) { status_ = status; }

    // How much of a failed reply's body its log line shows: the services'
    // error documents are short, a body can be as long as the client allows.
    static constexpr size_t kLoggedBodyBytes = 4096;

private:
    int32_t error_ = 0;
    int32_t status_ = 0;
};

class CloudHandle : public SyncHandle {
public:
    // Parses the location from the path; a backslash in it is logged as a
    // soft assertion and the path is used as parsed.
    explicit CloudHandle(const std::string& path);

    // False when the reply succeeded (nothing changes); otherwise its error
    // code goes to *error (when given) and the last error, and true.
    bool CheckResponseError(const CloudResponse& response, int32_t* error);

    const CloudPath& GetCloudPath() const { return cloud_path_; }

    // Copies a ranged read's reply of `length` asked bytes into the buffer
    // and reports it; a store that ignored the range and sent more is EIO,
    // never more than the buffer holds. The count copied.
    uint32_t TakeRange(const ByteVector& body, void* buffer, uint32_t length, uint64_t offset,
                       IoStatus* status);

    // The checks every ranged read and write of a cloud file opens with; the
    // status's count starts at 0. A read needs the connection (else EBADF)
    // and asks for something (no range would ask for the whole object: 0
    // bytes succeed with nothing sent). A write needs a handle opened for
    // writing (else EACCES; each store's handle asserts that, a caller's
    // fault) and the connection (else EBADF). True when the operation may go
    // on; otherwise it is reported.
    bool MayReadRange(bool connected, uint32_t length, IoStatus* status);
    bool MayWriteRange(bool connected, IoStatus* status);

    // The defaults of every cloud handle; each store overrides what it does.
    int64_t GetModificationTime(IoStatus* status) override;
    uint64_t GetSize(IoStatus* status) override;
    bool ClearLockedFlag() override { return false; }
    bool IsUploading() override { return false; }
    bool BeginUpload(uint64_t desired_size, uint64_t part_size, bool resume,
                     const std::string& temp_path, int32_t* error) override;
    bool AbortUpload(const std::string& temp_path, int32_t* error) override;
    bool Flush(int32_t* error) override;
    bool DeleteStreams() override { return false; }
    bool Create(bool executable) override;
    bool IsDeletePending() override { return false; }
    bool SetValidDataLength(uint64_t length, int32_t* error) override;

protected:
    CloudPath cloud_path_;
};
