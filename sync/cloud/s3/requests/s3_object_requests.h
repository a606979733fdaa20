// The requests on whole S3 objects and on the bucket: copy, delete, ranged
// read, bucket probe, object metadata, listing over all pages, whole-object
// upload. Each follows S3Request for building, signing and reading.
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

class S3CopyObjectResponse : public S3Response {
public:
    using S3Response::S3Response;
    std::string etag;
    int64_t last_modified = -1;
};

// Copies the source key of the same bucket to the request's key, on the
// server.
class S3CopyObjectRequest : public S3Request {
public:
    S3CopyObjectRequest(std::string destination_key, std::string source_key);
    HttpRequest MakeHttpRequest(const S3Credentials& credentials) override;
    bool ParseResponse(HttpClientResponse& response) override;
    S3CopyObjectResponse response;

private:
    std::string source_key_;
};

class S3DeleteObjectResponse : public S3Response {
public:
    using S3Response::S3Response;
};

class S3DeleteObjectRequest : public S3Request {
public:
    explicit S3DeleteObjectRequest(std::string key);
    HttpRequest MakeHttpRequest(const S3Credentials& credentials) override;
    bool ParseResponse(HttpClientResponse& response) override;
    S3DeleteObjectResponse response;
};

class S3GetObjectResponse : public S3Response {
public:
    using S3Response::S3Response;
    ByteVector data;
};

// Length 0: the whole object.
class S3GetObjectRequest : public S3Request {
public:
    S3GetObjectRequest(std::string key, uint64_t offset, uint64_t length);
    HttpRequest MakeHttpRequest(const S3Credentials& credentials) override;
    bool ParseResponse(HttpClientResponse& response) override;
    S3GetObjectResponse response;
};

class S3HeadBucketResponse : public S3Response {
public:
    using S3Response::S3Response;
    std::string server;
};

class S3HeadBucketRequest : public S3Request {
public:
    explicit S3HeadBucketRequest(std::string key = std::string());
    HttpRequest MakeHttpRequest(const S3Credentials& credentials) override;
    bool ParseResponse(HttpClientResponse& response) override;
    S3HeadBucketResponse response;
};

class S3HeadObjectResponse : public S3Response {
public:
    using S3Response::S3Response;
    int64_t size = 0;
    int64_t modification_time = -1;
    std::string etag;
    std::string content_type;
};

class S3HeadObjectRequest : public S3Request {
public:
    explicit S3HeadObjectRequest(std::string key);
    HttpRequest MakeHttpRequest(const S3Credentials& credentials) override;
    bool ParseResponse(HttpClientResponse& response) override;
    S3HeadObjectResponse response;
};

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

class S3PutObjectResponse : public S3Response {
public:
    using S3Response::S3Response;
    std::string etag;
};

class S3PutObjectRequest : public S3Request {
public:
    S3PutObjectRequest(std::string key, ByteVector data);
    HttpRequest MakeHttpRequest(const S3Credentials& credentials) override;
    bool ParseResponse(HttpClientResponse& response) override;
    S3PutObjectResponse response;

private:
    ByteVector data_;
};
