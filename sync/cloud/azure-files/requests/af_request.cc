/*
 * Supplies what the share's requests have in common: header values for times and sizes, the URL
 * and the signed request. MakeUrl and Sign both pass through TargetOf, so address and signature
 * rest on the same account, endpoint and version.
 */
#include "sync/cloud/azure-files/requests/af_request.h"

#include <utility>

#include "sync/util/timestamp.h"

namespace {

AzureSharedKeyRequest::Target TargetOf(const AfCredentials& credentials) {
    return AzureSharedKeyRequest::Target{credentials.protocol,  credentials.account,
                                         credentials.key,       credentials.endpoint,
                                         credentials.container, kDefaultAzureFilesEndpointSuffix,
                                         AfRequest::kVersion};
}

}  // namespace

void AfRequest::SetTimeHeader(const std::string& name, int64_t seconds) {
    // The value -1 is tested first because it is a marker here, not the second before 1970.
    SetHeader(name, seconds == -1 ? std::string("now") : Timestamp(seconds).Format(1));
}

void AfRequest::SetSizeHeader(const std::string& name, uint64_t value) {
    SetHeader(name, std::to_string(value));
}

std::string AfRequest::MakeUrl(const std::string& path, const AfCredentials& credentials) {
    return MakeUrlFor(path, TargetOf(credentials));
}

HttpRequest AfRequest::Sign(int32_t method, ByteVector body,
                            const AfCredentials& credentials) const {
    return SignFor(method, std::move(body), TargetOf(credentials));
}
