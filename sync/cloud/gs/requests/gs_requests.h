// The requests on Google storage objects and buckets: compose, copy, delete,
// ranged read, bucket probe, object metadata, listing over all pages or one,
// whole-object upload. Each follows GSRequest for building, signing and
// reading; those S3 speaks alike are shared with it (aws_v4_object_requests.h).
//
// A listing of every page whose next-page marker is empty or was already
// used ends with an error instead of asking for the same pages for ever;
// XML replies that cannot be read are failed replies (cloud_reply.h).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "sync/cloud/gs/requests/gs_request.h"
#include "sync/cloud/util/aws_v4_object_requests.h"

// One object, or one common prefix (without its trailing delimiter, with an
// empty ETag, time -1 and size 0: readers take an empty ETag as a folder).
struct GSListEntry {
    std::string name;
    std::string etag;
    int64_t modification_time = -1;
    uint64_t size = 0;
};

class GSComposeObjectsResponse : public GSResponse {
public:
    using GSResponse::GSResponse;
    std::string etag;
    int32_t component_count = 0;
};

// Joins up to kMaxComponents objects of the bucket, in order, into the
// destination object.
class GSComposeObjectsRequest : public GSRequest {
public:
    static constexpr size_t kMaxComponents = 32;
    GSComposeObjectsRequest(std::string destination, std::vector<std::string> components);
    HttpRequest MakeHttpRequest(const GSCredentials& credentials) override;
    bool ParseResponse(HttpClientResponse& response) override;
    // The XML body of the request.
    std::string ComposeDocument() const;
    GSComposeObjectsResponse response;

private:
    std::vector<std::string> components_;
};

using GSCopyObjectResponse = AwsV4CopyObjectResponse;
using GSCopyObjectRequest = AwsV4CopyObjectRequest<GSRequest, GSCopyObjectResponse>;

using GSDeleteObjectResponse = AwsV4DeleteObjectResponse;
using GSDeleteObjectRequest = AwsV4DeleteObjectRequest<GSRequest, GSDeleteObjectResponse>;

using GSGetObjectResponse = AwsV4GetObjectResponse;
using GSGetObjectRequest = AwsV4GetObjectRequest<GSRequest, GSGetObjectResponse>;

using GSHeadBucketResponse = AwsV4HeadBucketResponse;
using GSHeadBucketRequest = AwsV4HeadBucketRequest<GSRequest, GSHeadBucketResponse>;

class GSHeadObjectResponse : public GSResponse {
public:
    using GSResponse::GSResponse;
    int64_t size = -1;
    int64_t modification_time = -1;
    std::string etag;
    std::string content_type;
};

using GSHeadObjectRequest = AwsV4HeadObjectRequest<GSRequest, GSHeadObjectResponse>;

class GSListObjectsResponse : public GSResponse {
public:
    using GSResponse::GSResponse;
    std::vector<GSListEntry> entries;
    // Not empty: pages remain.
    std::string next_marker;
};

class GSListObjectsRequest : public GSRequest {
public:
    // max_keys -1 follows every page; 1 to 1000 asks for one page (1000: the
    // service's own page size). Anything else is a caller's fault.
    GSListObjectsRequest(const std::string& prefix, int32_t max_keys, std::string delimiter);
    HttpRequest MakeHttpRequest(const GSCredentials& credentials) override;
    bool ParseResponse(HttpClientResponse& response) override;
    void Reset() override;
    GSListObjectsResponse response;

private:
    bool ReadPage(HttpClientResponse& raw);

    int32_t max_keys_;
    std::string delimiter_;
    // The markers this attempt has asked with.
    std::set<std::string> markers_used_;
};

using GSPutObjectResponse = AwsV4PutObjectResponse;
using GSPutObjectRequest = AwsV4PutObjectRequest<GSRequest, GSPutObjectResponse>;
