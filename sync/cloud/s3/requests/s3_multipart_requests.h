// The requests of S3 multipart uploads: start an upload, upload a part from
// data or by a server-side copy of a range, complete the upload with its
// parts, abort it, list the parts already stored and list the unfinished
// uploads under a prefix (both listings over all pages). Each follows
// S3Request for building, signing and reading.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "sync/cloud/s3/requests/s3_request.h"

// The ETag in the form its source gives it: unquoted (upload part), trimmed
// (part copy) or as received (part listing).
struct S3PartInfo {
    uint64_t part_number = 0;
    uint64_t size = 0;
    std::string etag;
};

struct S3UploadInfo {
    std::string key;
    std::string upload_id;
    // As received, not parsed.
    std::string initiated;
};

class S3InitMultipartUploadResponse : public S3Response {
public:
    using S3Response::S3Response;
    std::string upload_id;
};

class S3InitMultipartUploadRequest : public S3Request {
public:
    explicit S3InitMultipartUploadRequest(std::string key);
    HttpRequest MakeHttpRequest(const S3Credentials& credentials) override;
    bool ParseResponse(HttpClientResponse& response) override;
    S3InitMultipartUploadResponse response;
};

class S3UploadPartResponse : public S3Response {
public:
    using S3Response::S3Response;
    S3PartInfo part;
};

class S3UploadPartRequest : public S3Request {
public:
    S3UploadPartRequest(std::string key, uint64_t part_number, const std::string& upload_id,
                        ByteVector data);
    HttpRequest MakeHttpRequest(const S3Credentials& credentials) override;
    bool ParseResponse(HttpClientResponse& response) override;
    S3UploadPartResponse response;

private:
    ByteVector data_;
    uint64_t part_number_;
};

class S3UploadPartCopyResponse : public S3Response {
public:
    using S3Response::S3Response;
    S3PartInfo part;
};

// Copies `length` bytes of the source key from `offset` as the part.
class S3UploadPartCopyRequest : public S3Request {
public:
    S3UploadPartCopyRequest(std::string key, uint64_t part_number, const std::string& upload_id,
                            std::string source_key, uint64_t offset, uint64_t length);
    HttpRequest MakeHttpRequest(const S3Credentials& credentials) override;
    bool ParseResponse(HttpClientResponse& response) override;
    S3UploadPartCopyResponse response;

private:
    uint64_t part_number_;
    uint64_t length_;
    std::string source_key_;
};

class S3CompleteMultipartUploadResponse : public S3Response {
public:
    using S3Response::S3Response;
    // As received, quotes included.
    std::string etag;
    std::string key;
};

class S3CompleteMultipartUploadRequest : public S3Request {
public:
    S3CompleteMultipartUploadRequest(std::string key, const std::string& upload_id,
                                     std::vector<S3PartInfo> parts);
    HttpRequest MakeHttpRequest(const S3Credentials& credentials) override;
    bool ParseResponse(HttpClientResponse& response) override;
    S3CompleteMultipartUploadResponse response;

    // The body: "CompleteMultipartUpload" with one "Part" per part, in
    // order, each with "PartNumber" and "ETag"; tab-indented.
    static std::string BuildBody(const std::vector<S3PartInfo>& parts);

private:
    std::vector<S3PartInfo> parts_;
};

class S3AbortMultipartUploadResponse : public S3Response {
public:
    using S3Response::S3Response;
};

class S3AbortMultipartUploadRequest : public S3Request {
public:
    S3AbortMultipartUploadRequest(std::string key, const std::string& upload_id);
    HttpRequest MakeHttpRequest(const S3Credentials& credentials) override;
    bool ParseResponse(HttpClientResponse& response) override;
    S3AbortMultipartUploadResponse response;
};

class S3ListPartsResponse : public S3Response {
public:
    using S3Response::S3Response;
    std::vector<S3PartInfo> parts;
};

class S3ListPartsRequest : public S3Request {
public:
    S3ListPartsRequest(std::string key, const std::string& upload_id);
    HttpRequest MakeHttpRequest(const S3Credentials& credentials) override;
    bool ParseResponse(HttpClientResponse& response) override;
    void Reset() override;
    S3ListPartsResponse response;

private:
    bool ReadPage(HttpClientResponse& raw);
    std::set<std::string> markers_used_;
};

class S3ListMultipartUploadsResponse : public S3Response {
public:
    using S3Response::S3Response;
    std::vector<S3UploadInfo> uploads;
};

class S3ListMultipartUploadsRequest : public S3Request {
public:
    explicit S3ListMultipartUploadsRequest(const std::string& prefix);
    HttpRequest MakeHttpRequest(const S3Credentials& credentials) override;
    bool ParseResponse(HttpClientResponse& response) override;
    void Reset() override;
    S3ListMultipartUploadsResponse response;

private:
    bool ReadPage(HttpClientResponse& raw);
    std::set<std::string> markers_used_;
};
