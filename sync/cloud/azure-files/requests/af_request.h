// The base of every request on an Azure file share: the path of a file or
// directory (empty for the share's root), signed with Shared Key for the
// service version "2019-07-07" (azure_shared_key.h has the URL forms and the
// signature), with the share's time and size header forms. Each request
// builds a signed HttpRequest afresh for every attempt and page and reads
// each reply into its own response, which the caller reads once the cloud
// connection hands the request back.
//
// Threads: a request belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "sync/cloud/cloud_connection.h"
#include "sync/cloud/cloud_credentials.h"
#include "sync/cloud/cloud_handle.h"
#include "sync/cloud/util/azure_shared_key.h"

class AfResponse : public CloudResponse {
public:
    AfResponse() : CloudResponse(200, 0) {}
    explicit AfResponse(const HttpClientResponse& response) : CloudResponse(response) {}
};

class AfRequest : public AzureSharedKeyRequest {
public:
    static constexpr const char* kVersion = "2019-07-07";

    explicit AfRequest(std::string path) : AzureSharedKeyRequest(std::move(path)) {}

    // The signed request of one attempt (or page).
    virtual HttpRequest MakeHttpRequest(const AfCredentials& credentials) = 0;
    // True: finished (successfully or not); false: send again at once for
    // the next page.
    virtual bool ParseResponse(HttpClientResponse& response) = 0;
    // Drops what one attempt gathered, before a retry.
    virtual void Reset() {}

    // -1: "now"; else the UTC time with a fraction of seven zeros.
    void SetTimeHeader(const std::string& name, int64_t seconds);
    void SetSizeHeader(const std::string& name, uint64_t value);

    static std::string MakeUrl(const std::string& path, const AfCredentials& credentials);
    HttpRequest Sign(int32_t method, ByteVector body, const AfCredentials& credentials) const;
};

using AfConnection = CloudConnection<AfRequest, AfCredentials>;
