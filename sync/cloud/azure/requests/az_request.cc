/*
 * Turns a location's credentials into the target of the Shared Key base class, which builds the
 * URLs and signs.
 */
#include "sync/cloud/azure/requests/az_request.h"

#include <utility>

namespace {

AzureSharedKeyRequest::Target TargetOf(const AzCredentials& credentials) {
    // Filled by position: the order must follow the fields of Target, or values of the same type
    // would change places unnoticed.
    return AzureSharedKeyRequest::Target{credentials.protocol,  credentials.account,
                                         credentials.key,       credentials.endpoint,
                                         credentials.container, kDefaultAzureBlobEndpointSuffix,
                                         AzRequest::kVersion};
}

}  // namespace

std::string AzRequest::MakeUrl(const std::string& path, const AzCredentials& credentials) {
    return MakeUrlFor(path, TargetOf(credentials));
}

HttpRequest AzRequest::Sign(int32_t method, ByteVector body,
                            const AzCredentials& credentials) const {
    return SignFor(method, std::move(body), TargetOf(credentials));
}
