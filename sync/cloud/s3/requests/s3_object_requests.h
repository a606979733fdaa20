// The requests on whole S3 objects and on the bucket: copy, delete, ranged
// read, bucket probe, object metadata, listing over all pages, whole-object
// upload. Each follows S3Request for building, signing and reading; those
// Google storage speaks alike are shared with it (aws_v4_object_requests.h).
//
// Listings follow every page within one attempt. An endpoint that claims
// more pages without naming the next one speaks only the second listing
// version: it is recorded in the core's set of such endpoints and the
// listing starts again in that version. A listing whose next-page marker is
// empty or was already used ends with an error instead of asking for the
// same pages for ever.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sync/cloud/s3/requests/s3_request.h"
#include "sync/cloud/util/aws_v4_object_requests.h"

// One object, or one common prefix (without its trailing delimiter, with an
// empty ETag, time -1 and size 0: readers take an empty ETag as a folder).
struct S3ListEntry {
    std::string key;
    std::string etag;
    int64_t modification_time = -1;
    uint64_t size = 0;
};

// The endpoints that only speak the second listing version; starts with the
// service's own. The manager keeps one in the run context for all the
// core's listings.
class S3ListVersions {
public:
    S3ListVersions();
    bool UsesV2(const std::string& endpoint) const;
    void SetUsesV2(const std::string& endpoint);

private:
    mutable std::mutex mutex_;
    std::set<std::string> endpoints_;
};

using S3CopyObjectResponse = AwsV4CopyObjectResponse;
using S3CopyObjectRequest = AwsV4CopyObjectRequest<S3Request, S3CopyObjectResponse>;

using S3DeleteObjectResponse = AwsV4DeleteObjectResponse;
using S3DeleteObjectRequest = AwsV4DeleteObjectRequest<S3Request, S3DeleteObjectResponse>;

using S3GetObjectResponse = AwsV4GetObjectResponse;
using S3GetObjectRequest = AwsV4GetObjectRequest<S3Request, S3GetObjectResponse>;

using S3HeadBucketResponse = AwsV4HeadBucketResponse;
using S3HeadBucketRequest = AwsV4HeadBucketRequest<S3Request, S3HeadBucketResponse>;

class S3HeadObjectResponse : public S3Response {
public:
    using S3Response::S3Response;
    int64_t size = 0;
    int64_t modification_time = -1;
    std::string etag;
    std::string content_type;
};

using S3HeadObjectRequest = AwsV4HeadObjectRequest<S3Request, S3HeadObjectResponse>;

class S3ListObjectsResponse : public S3Response {
public:
    using S3Response::S3Response;
    std::vector<S3ListEntry> entries;
    std::string next_marker;
};

class S3ListObjectsRequest : public S3Request {
public:
    // max_keys -1 follows every page; 1 to 1000 asks for one page (1000: the
    // service's own page size). Anything else is a caller's fault. Without a
    // set of versions the request learns for itself alone.
    S3ListObjectsRequest(const std::string& prefix, int32_t max_keys, std::string delimiter,
                         std::shared_ptr<S3ListVersions> versions = nullptr);
    HttpRequest MakeHttpRequest(const S3Credentials& credentials) override;
    bool ParseResponse(HttpClientResponse& response) override;
    void Reset() override;
    S3ListObjectsResponse response;

private:
    bool ReadPage(HttpClientResponse& raw);

    int32_t max_keys_;
    std::string delimiter_;
    std::string endpoint_;
    std::string marker_param_ = "marker";
    std::string marker_element_ = "NextMarker";
    std::shared_ptr<S3ListVersions> versions_;
    // The markers this attempt has asked with.
    std::set<std::string> markers_used_;
};

using S3PutObjectResponse = AwsV4PutObjectResponse;
using S3PutObjectRequest = AwsV4PutObjectRequest<S3Request, S3PutObjectResponse>;
