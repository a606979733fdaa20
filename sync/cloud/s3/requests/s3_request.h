// The base of every request on an Amazon S3 bucket (or an S3-compatible
// service at another endpoint). A request carries what its operation needs
// (key, query parameters, extra headers, a byte range), builds a signed
// HttpRequest afresh for every attempt and page, and reads each reply into
// its own response, which the caller reads once the cloud connection hands
// the request back.
//
// URL forms: another endpoint than the service's own is addressed in path
// style ("<protocol>://<endpoint>/<bucket>/<key>"); the service's own in
// virtual-host style, with the region in the host name unless it is
// "us-east-1".
//
// Replies that should carry XML and do not (not well formed, an element every
// such reply has is missing, too large or too deep) become failed replies with
// the transport error of an unreadable reply, and the raw reply is marked
// failed so that the blocking connection tries again.
//
// Threads: a request belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sync/cloud/cloud_connection.h"
#include "sync/cloud/cloud_credentials.h"
#include "sync/cloud/cloud_handle.h"
#include "sync/cloud/util/cloud_reply.h"
#include "sync/cloud/util/cloud_values.h"
#include "sync/cloud/util/cloud_xml.h"
#include "sync/core/http/http_client.h"
#include "sync/util/byte_vector.h"

class S3Response : public CloudResponse {
public:
    S3Response() : CloudResponse(200, 0) {}
    explicit S3Response(const HttpClientResponse& response) : CloudResponse(response) {}
};

class S3Request {
public:
    explicit S3Request(std::string key);
    virtual ~S3Request();
    S3Request(const S3Request&) = delete;
    S3Request& operator=(const S3Request&) = delete;

    // The signed request of one attempt (or page).
    virtual HttpRequest MakeHttpRequest(const S3Credentials& credentials) = 0;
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

    const std::string& GetKey() const { return key_; }
    const std::vector<std::pair<std::string, std::string>>& GetParams() const { return params_; }
    // The parameter's value; "" when it is not set.
    std::string GetParam(const std::string& name) const;

protected:
    // The shared builder every MakeHttpRequest ends in: URL, date, payload
    // hash, headers, parameters, body, range and the signature.
    HttpRequest BuildHttpRequest(int32_t method, ByteVector body, const S3Credentials& credentials);
    // Marks the raw reply failed (so that it is retried) and turns the
    // response into an unreadable reply; logs why.
    static void FailUnreadable(HttpClientResponse& raw, CloudResponse& response, const char* why);
    // Reads one page of a listing with `read_page` (which returns whether the
    // listing is finished): a failed reply replaces the response by a fresh
    // one, so that what earlier pages gathered is dropped; so does a reply
    // that cannot be read, which is also marked for a retry.
    template <typename Response, typename ReadPage>
    static bool ParseListingPage(HttpClientResponse& raw, Response& response,
                                 const ReadPage& read_page) {
        return cloud_reply::ParseListingPage(raw, response, "S3", read_page);
    }
    // Ends a listing whose next-page marker would ask again for pages already
    // read: a failed response, not retried (the service would answer alike).
    static void EndLoopingListing(CloudResponse& response, const char* why);

    uint64_t range_offset_ = 0;
    // 0: no "Range" header.
    uint64_t range_length_ = 0;
    std::string key_;
    std::vector<std::pair<std::string, std::string>> params_;
    std::map<std::string, std::string> headers_;
};

using S3Connection = CloudConnection<S3Request, S3Credentials>;

// The reply readers' values, shared with the other stores.
namespace s3_values = cloud_values;
