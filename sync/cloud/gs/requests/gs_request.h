// The base of every request on a Google storage bucket through its XML
// interface in the interoperable form: Signature Version 4 with the store's
// own "x-goog-" date, project and payload-hash headers, the service name "s3"
// and the region "nowhere-1", whatever the bucket's location. The bucket is
// the first label of the host name ("<protocol>://<bucket>.<endpoint>/<key>").
// A request carries what its operation needs (object name, query parameters,
// extra headers, a byte range), builds a signed HttpRequest afresh for every
// attempt and page, and reads each reply into its own response, which the
// caller reads once the cloud connection hands the request back.
//
// Threads: a request belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sync/cloud/cloud_connection.h"
#include "sync/cloud/cloud_credentials.h"
#include "sync/cloud/cloud_handle.h"
#include "sync/core/http/http_client.h"
#include "sync/util/byte_vector.h"

class GSResponse : public CloudResponse {
public:
    GSResponse() : CloudResponse(200, 0) {}
    explicit GSResponse(const HttpClientResponse& response) : CloudResponse(response) {}
};

class GSRequest {
public:
    // The region every request is signed for.
    static constexpr const char* kRegion = "nowhere-1";

    explicit GSRequest(std::string object_name);
    virtual ~GSRequest();
    GSRequest(const GSRequest&) = delete;
    GSRequest& operator=(const GSRequest&) = delete;

    // The signed request of one attempt (or page).
    virtual HttpRequest MakeHttpRequest(const GSCredentials& credentials) = 0;
    // Reads one reply into the response. True: finished (successfully or
    // not); false: send again at once for the next page.
    virtual bool ParseResponse(HttpClientResponse& response) = 0;
    // Drops what one attempt gathered, before a retry.
    virtual void Reset() {}

    // A parameter of that name takes the new value; the list stays sorted.
    void AddParam(const std::string& name, const std::string& value);
    void RemoveParam(const std::string& name);
    // Sets an extra header, replacing an earlier value.
    void SetHeader(const std::string& name, const std::string& value);

    const std::string& GetObjectName() const { return object_name_; }
    const std::vector<std::pair<std::string, std::string>>& GetParams() const { return params_; }

protected:
    // The shared builder every MakeHttpRequest ends in: URL, date, project,
    // payload hash, headers, parameters, body, range and the signature.
    HttpRequest BuildHttpRequest(int32_t method, ByteVector body, const GSCredentials& credentials);

    uint64_t range_offset_ = 0;
    // 0: no "Range" header.
    uint64_t range_length_ = 0;
    std::string object_name_;
    // "x-goog-"; a copy speaks the "x-amz-" form, which has no project.
    std::string header_prefix_ = "x-goog-";
    std::vector<std::pair<std::string, std::string>> params_;
    std::map<std::string, std::string> headers_;
};

using GSConnection = CloudConnection<GSRequest, GSCredentials>;
