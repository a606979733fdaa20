/*
 * Turns service answers into handle errors and supplies default answers for optional operations.
 * CloudResponse folds the HTTP status and the client's error into one code, which
 * CheckResponseError records on the handle. For ranged transfers, MayReadRange or MayWriteRange is
 * the check before a request, and TakeRange then delivers the body of a read.
 */
#include "sync/cloud/cloud_handle.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sync/core/http/http_client.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/sync_error.h"

CloudResponse::CloudResponse(const HttpClientResponse& response)
    : error_(response.error), status_(response.status) {
    if (!IsError()) return;
    const size_t shown = std::min(response.body.size(), kLoggedBodyBytes);
    const std::string body(reinterpret_cast<const char*>(response.body.data()), shown);
    LogAlways("CloudResponse error: %s %s %S",
              SyncErrorToName(static_cast<SYNC_ERROR>(error_)).c_str(), response.error_text.c_str(),
              body.c_str());
}

bool CloudResponse::IsError() const {
    return HttpClientResponse::IsError(status_, error_);
}

// A 404 becomes 2, the value CloudFileInfoBase::Exists takes for a missing item. Otherwise, when
// one of the two is zero, the other comes through unchanged: status 403 with error 0 gives 403.
int32_t CloudResponse::GetErrorCode() const {
    if (status_ == 404) return 2;
    return status_ | error_;
}

CloudHandle::CloudHandle(const std::string& path) : SyncHandle(path), cloud_path_(path) {
    SOFT_ASSERT(path.find('\\') == std::string::npos);
}

uint32_t CloudHandle::TakeRange(const ByteVector& body, void* buffer, uint32_t length,
                                uint64_t offset, IoStatus* status) {
    int32_t* error = status ? &status->error : nullptr;
    // A server may ignore a range and send more than was asked; copying that would overrun the
    // buffer, so 5000 bytes for a 4096-byte read fail whole with EIO. A shorter body is a normal
    // short read.
    if (body.size() > length) {
        DebugLog(LOG_FS, "cloud handle [%p][%s]: read of %u bytes at %Lu answered with %z",
                 static_cast<void*>(this), path_.c_str(), length, offset, body.size());
        Report(EIO, error);
        return 0;
    }
    if (!body.empty()) std::memcpy(buffer, body.data(), body.size());
    Report(0, error);
    if (status) status->count = static_cast<uint32_t>(body.size());
    return static_cast<uint32_t>(body.size());
}

// False does not always mean failure: a zero length reports error 0, as there is nothing to
// request. The count is cleared first, so early exits report no bytes.
bool CloudHandle::MayReadRange(bool connected, uint32_t length, IoStatus* status) {
    int32_t* error = status ? &status->error : nullptr;
    if (status) status->count = 0;
    if (!connected) {
        Report(EBADF, error);
        return false;
    }
    if (length == 0) {
        Report(0, error);
        return false;
    }
    return true;
}

bool CloudHandle::MayWriteRange(bool connected, IoStatus* status) {
    int32_t* error = status ? &status->error : nullptr;
    if (status) status->count = 0;
    // Tested before the connection, so an unconnected handle not in write mode reports EACCES, not
    // EBADF.
    if (!IsWriteMode()) {
        Report(EACCES, error);
        return false;
    }
    if (!connected) {
        Report(EBADF, error);
        return false;
    }
    return true;
}

bool CloudHandle::CheckResponseError(const CloudResponse& response, int32_t* error) {
    // A successful response leaves last_error_ and the caller's error as they were, so an earlier
    // failure stays visible.
    if (!response.IsError()) return false;
    const int32_t code = response.GetErrorCode();
    if (error != nullptr) *error = code;
    last_error_ = code;
    return true;
}

int64_t CloudHandle::GetModificationTime(IoStatus* status) {
    (void)status;
    return -1;
}

uint64_t CloudHandle::GetSize(IoStatus* status) {
    (void)status;
    return 0;
}

bool CloudHandle::BeginUpload(uint64_t desired_size, uint64_t part_size, bool resume,
                              const std::string& temp_path, int32_t* error) {
    (void)desired_size;
    (void)part_size;
    (void)resume;
    (void)temp_path;
    (void)error;
    return true;
}

bool CloudHandle::AbortUpload(const std::string& temp_path, int32_t* error) {
    (void)temp_path;
    (void)error;
    return false;
}

bool CloudHandle::Flush(int32_t* error) {
    (void)error;
    return false;
}

bool CloudHandle::Create(bool executable) {
    (void)executable;
    return false;
}

bool CloudHandle::SetValidDataLength(uint64_t length, int32_t* error) {
    (void)length;
    (void)error;
    return true;
}
