/*
 * Adds what is particular to S3 to the shared signing and reply code: the URL, the copy source
 * header and the store's name for the log. BuildHttpRequest works from the credentials of each
 * call, so nothing about the endpoint is kept between attempts.
 */
#include "sync/cloud/s3/requests/s3_request.h"

#include <utility>

#include "sync/cloud/util/aws_v4.h"
#include "sync/cloud/util/cloud_reply.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/sync_error.h"

HttpRequest S3Request::BuildHttpRequest(int32_t method, ByteVector body,
                                        const S3Credentials& credentials) {
    const std::string encoded_key = PercentEncode(key_);
    std::string url;
    // Bucket "b" and key "k" in region "eu-west-1" give the host "b.s3-eu-west-1." plus the
    // domain; at another endpoint "e" they give "e/b/k".
    if (credentials.endpoint != kDefaultS3Endpoint) {
        url = credentials.protocol + "://" + credentials.endpoint + "/" + credentials.bucket + "/" +
              encoded_key;
    } else if (credentials.region != "us-east-1") {
        url = credentials.protocol + "://" + credentials.bucket + ".s3-" + credentials.region +
              "." + kDefaultS3Domain + "/" + encoded_key;
    } else {
        url = credentials.protocol + "://" + credentials.bucket + "." + kDefaultS3Endpoint + "/" +
              encoded_key;
    }

    Target target;
    target.url = url;
    // Needed at other endpoints too, where the URL does not show the region, because the signature
    // covers it.
    target.region = credentials.region;
    target.access_id = credentials.access_id;
    target.access_secret = credentials.access_secret;
    return SignFor(method, std::move(body), target);
}

void S3Request::SetCopySource(const S3Credentials& credentials, const std::string& source_key) {
    SetHeader("x-amz-copy-source", credentials.bucket + "/" + PercentEncode(source_key));
}

void S3Request::FailUnreadable(HttpClientResponse& raw, CloudResponse& response, const char* why) {
    cloud_reply::FailUnreadable(raw, response, kStoreName, why);
}

void S3Request::EndLoopingListing(CloudResponse& response, const char* why) {
    cloud_reply::EndLoopingListing(response, kStoreName, why);
}
