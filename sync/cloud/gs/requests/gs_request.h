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
#include <string>

#include "sync/cloud/cloud_connection.h"
#include "sync/cloud/cloud_credentials.h"
#include "sync/cloud/util/aws_v4_request.h"
#include "sync/core/http/http_client.h"
#include "sync/util/byte_vector.h"

using GSResponse = AwsV4Response;

class GSRequest : public AwsV4Request {
public:
    using Credentials = GSCredentials;

    // The region every request is signed for.
    static constexpr const char* kRegion = "nowhere-1";
    // How the store is named in log lines.
    static constexpr const char* kStoreName = "GS";

    using AwsV4Request::AwsV4Request;

    // The signed request of one attempt (or page).
    virtual HttpRequest MakeHttpRequest(const GSCredentials& credentials) = 0;

    const std::string& GetObjectName() const { return key_; }

protected:
    // The shared builder every MakeHttpRequest ends in: URL, date, project,
    // payload hash, headers, parameters, body, range and the signature.
    HttpRequest BuildHttpRequest(int32_t method, ByteVector body, const GSCredentials& credentials);
    // A copy speaks the "x-amz-" form, which has no project, and names its
    // source as "/<bucket>/<object>".
    void SetCopySource(const GSCredentials& credentials, const std::string& source);

    // "x-goog-", or "x-amz-" once SetCopySource has been called.
    const char* header_prefix_ = "x-goog-";
};

using GSConnection = CloudConnection<GSRequest, GSCredentials>;
