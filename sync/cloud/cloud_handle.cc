#include "sync/cloud/cloud_handle.h"

#include <algorithm>

#include "sync/core/http/http_client.h"
#include "sync/core/sync_error.h"
#include "sync/logging/pnlog.h"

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

int32_t CloudResponse::GetErrorCode() const {
    if (status_ == 404) return 2;
    return status_ | error_;
}

CloudHandle::CloudHandle(const std::string& path) : SyncHandle(path), cloud_path_(path) {
    SOFT_ASSERT(path.find('\\') == std::string::npos);
}

bool CloudHandle::CheckResponseError(const CloudResponse& response, int32_t* error) {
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
                              int32_t* error) {
    (void)desired_size;
    (void)part_size;
    (void)resume;
    (void)error;
    return true;
}

bool CloudHandle::AbortUpload(int32_t* error) {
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
