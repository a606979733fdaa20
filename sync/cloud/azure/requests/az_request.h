// The base of every request on an Azure Blob storage container: the path of
// a blob (empty for the container), signed with Shared Key for the service
// version "2018-03-28" (azure_shared_key.h has the URL forms and the
// signature). Each request builds a signed HttpRequest afresh for every
// attempt and page and reads each reply into its own response, which the
// caller reads once the cloud connection hands the request back.
//
// Threads: a request belongs to one thread at a time.
#pragma once

#include <string>

#include "sync/cloud/cloud_connection.h"
#include "sync/cloud/cloud_credentials.h"
#include "sync/cloud/cloud_handle.h"
#include "sync/cloud/util/azure_shared_key.h"

class AzResponse : public CloudResponse {
public:
    AzResponse() : CloudResponse(200, 0) {}
    explicit AzResponse(const HttpClientResponse& response) : CloudResponse(response) {}
};

class AzRequest : public AzureSharedKeyRequest {
public:
    static constexpr const char* kVersion = "2018-03-28";

    explicit AzRequest(std::string path) : AzureSharedKeyRequest(std::move(path)) {}

    // The signed request of one attempt (or page).
    virtual HttpRequest MakeHttpRequest(const AzCredentials& credentials) = 0;
    // True: finished (successfully or not); false: send again at once for
    // the next page.
    virtual bool ParseResponse(HttpClientResponse& response) = 0;
    // Drops what one attempt gathered, before a retry.
    virtual void Reset() {}

    static std::string MakeUrl(const std::string& path, const AzCredentials& credentials);
    HttpRequest Sign(int32_t method, ByteVector body, const AzCredentials& credentials) const;
};

using AzConnection = CloudConnection<AzRequest, AzCredentials>;
