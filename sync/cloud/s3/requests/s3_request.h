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
#include <memory>
#include <string>

#include "sync/cloud/cloud_connection.h"
#include "sync/cloud/cloud_credentials.h"
#include "sync/cloud/cloud_handle.h"
#include "sync/cloud/util/aws_v4_request.h"
#include "sync/cloud/util/cloud_reply.h"
#include "sync/cloud/util/cloud_values.h"
#include "sync/cloud/util/cloud_xml.h"
#include "sync/core/http/http_client.h"
#include "sync/util/byte_vector.h"

using S3Response = AwsV4Response;

class S3Request : public AwsV4Request {
public:
    using Credentials = S3Credentials;
    // How the store is named in log lines.
    static constexpr const char* kStoreName = "S3";

    using AwsV4Request::AwsV4Request;

    // The signed request of one attempt (or page).
    virtual HttpRequest MakeHttpRequest(const S3Credentials& credentials) = 0;

protected:
    // The shared builder every MakeHttpRequest ends in: URL, date, payload
    // hash, headers, parameters, body, range and the signature.
    HttpRequest BuildHttpRequest(int32_t method, ByteVector body, const S3Credentials& credentials);
    // A server-side copy names its source as "<bucket>/<key>".
    void SetCopySource(const S3Credentials& credentials, const std::string& source_key);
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
        return cloud_reply::ParseListingPage(raw, response, kStoreName, read_page);
    }
    // Ends a listing whose next-page marker would ask again for pages already
    // read: a failed response, not retried (the service would answer alike).
    static void EndLoopingListing(CloudResponse& response, const char* why);
};

using S3Connection = CloudConnection<S3Request, S3Credentials>;

// The reply readers' values, shared with the other stores.
namespace s3_values = cloud_values;
