// The requests on Azure blobs and their container: ranged read, properties
// of a blob and of the container, listing over all pages or one, whole-blob
// upload, block upload, block lists read and committed, copy and delete.
// Each follows AzRequest for building, signing and reading.
//
// Replies are never taken for more than they prove: an XML reply that cannot
// be read is a failed reply (cloud_reply.h), as is an upload reply without
// its "Content-MD5" and a copy whose status is not "success"; an all-pages
// listing whose next marker repeats ends with an error.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "sync/cloud/azure/requests/az_request.h"
#include "sync/util/byte_vector.h"

struct AzBlockInfo {
    // The id bytes as the service keeps them (its text is their Base64).
    ByteVector id;
    // Empty when the service gave none.
    ByteVector content_md5;
    uint64_t size = 0;
};

struct AzListBlobsEntry {
    std::string name;
    std::string etag;
    int64_t last_modified = -1;
    uint64_t size = 0;
    // A "BlobPrefix": a folder, named without its trailing delimiter.
    bool is_prefix = false;
};

enum AzBlockListType : int32_t {
    kAzBlockListAll = 0,
    kAzBlockListCommitted = 1,
    kAzBlockListUncommitted = 2,
};

enum AzListInclude : uint32_t {
    kAzIncludeCopy = 1,
    kAzIncludeMetadata = 2,
    kAzIncludeDeleted = 4,
    kAzIncludeUncommittedBlobs = 8,
    kAzIncludeSnapshots = 16,
};

class AzCopyBlobResponse : public AzResponse {
public:
    using AzResponse::AzResponse;
    int64_t last_modified = -1;
    std::string etag;
};

// Copies the source blob of the same container to the request's path.
class AzCopyBlobRequest : public AzRequest {
public:
    AzCopyBlobRequest(std::string path, std::string source_path);
    HttpRequest MakeHttpRequest(const AzCredentials& credentials) override;
    bool ParseResponse(HttpClientResponse& response) override;
    AzCopyBlobResponse response;

private:
    std::string source_path_;
};

class AzDeleteBlobResponse : public AzResponse {
public:
    using AzResponse::AzResponse;
};

class AzDeleteBlobRequest : public AzRequest {
public:
    explicit AzDeleteBlobRequest(std::string path);
    HttpRequest MakeHttpRequest(const AzCredentials& credentials) override;
    bool ParseResponse(HttpClientResponse& response) override;
    AzDeleteBlobResponse response;
};

class AzGetBlobPropertiesResponse : public AzResponse {
public:
    using AzResponse::AzResponse;
    uint64_t size = 0;
    int64_t last_modified = -1;
    std::string etag;
    ByteVector content_md5;
};

class AzGetBlobPropertiesRequest : public AzRequest {
public:
    explicit AzGetBlobPropertiesRequest(std::string path);
    HttpRequest MakeHttpRequest(const AzCredentials& credentials) override;
    bool ParseResponse(HttpClientResponse& response) override;
    AzGetBlobPropertiesResponse response;
};

class AzGetBlobResponse : public AzResponse {
public:
    using AzResponse::AzResponse;
    ByteVector data;
};

// Length 0: the whole blob.
class AzGetBlobRequest : public AzRequest {
public:
    AzGetBlobRequest(std::string path, uint64_t offset, uint64_t length);
    HttpRequest MakeHttpRequest(const AzCredentials& credentials) override;
    bool ParseResponse(HttpClientResponse& response) override;
    AzGetBlobResponse response;
};

class AzGetBlockListResponse : public AzResponse {
public:
    using AzResponse::AzResponse;
    std::vector<AzBlockInfo> committed;
    std::vector<AzBlockInfo> uncommitted;
};

class AzGetBlockListRequest : public AzRequest {
public:
    AzGetBlockListRequest(std::string path, AzBlockListType type);
    HttpRequest MakeHttpRequest(const AzCredentials& credentials) override;
    bool ParseResponse(HttpClientResponse& response) override;
    AzGetBlockListResponse response;
};

class AzGetContainerPropertiesResponse : public AzResponse {
public:
    using AzResponse::AzResponse;
    std::string server;
    std::string version;
    std::string etag;
    int64_t last_modified = -1;
};

class AzGetContainerPropertiesRequest : public AzRequest {
public:
    explicit AzGetContainerPropertiesRequest(std::string path = std::string());
    HttpRequest MakeHttpRequest(const AzCredentials& credentials) override;
    bool ParseResponse(HttpClientResponse& response) override;
    AzGetContainerPropertiesResponse response;
};

class AzListBlobsResponse : public AzResponse {
public:
    using AzResponse::AzResponse;
    // Per page its blobs, then its prefixes.
    std::vector<AzListBlobsEntry> entries;
    std::string next_marker;
};

class AzListBlobsRequest : public AzRequest {
public:
    // max_results -1 follows every page; 1 to 1000 reads one page (1000: the
    // service's own page size). Anything else is a caller's fault.
    AzListBlobsRequest(const std::string& prefix, int32_t max_results, std::string delimiter,
                       uint32_t include);
    HttpRequest MakeHttpRequest(const AzCredentials& credentials) override;
    bool ParseResponse(HttpClientResponse& response) override;
    void Reset() override;
    AzListBlobsResponse response;

private:
    bool ReadPage(HttpClientResponse& raw);

    int32_t max_results_;
    std::string delimiter_;
    // The markers this attempt has asked with.
    std::set<std::string> markers_used_;
};

class AzPutBlobResponse : public AzResponse {
public:
    using AzResponse::AzResponse;
    int64_t last_modified = -1;
    std::string etag;
    ByteVector content_md5;
};

// A block blob in one piece.
class AzPutBlobRequest : public AzRequest {
public:
    AzPutBlobRequest(std::string path, ByteVector data);
    HttpRequest MakeHttpRequest(const AzCredentials& credentials) override;
    bool ParseResponse(HttpClientResponse& response) override;
    AzPutBlobResponse response;

private:
    ByteVector data_;
};

class AzPutBlockListResponse : public AzResponse {
public:
    using AzResponse::AzResponse;
    int64_t last_modified = -1;
    std::string etag;
};

// Commits the blocks, in order, as the blob's content (each the latest
// block of its id).
class AzPutBlockListRequest : public AzRequest {
public:
    AzPutBlockListRequest(std::string path, std::vector<AzBlockInfo> blocks);
    HttpRequest MakeHttpRequest(const AzCredentials& credentials) override;
    bool ParseResponse(HttpClientResponse& response) override;
    // The XML body of the request.
    std::string BlockListDocument() const;
    AzPutBlockListResponse response;

private:
    std::vector<AzBlockInfo> blocks_;
};

class AzPutBlockResponse : public AzResponse {
public:
    using AzResponse::AzResponse;
    ByteVector block_id;
    ByteVector content_md5;
    uint64_t size = 0;
};

// One uncommitted block of the blob.
class AzPutBlockRequest : public AzRequest {
public:
    AzPutBlockRequest(std::string path, ByteVector block_id, ByteVector data);
    HttpRequest MakeHttpRequest(const AzCredentials& credentials) override;
    bool ParseResponse(HttpClientResponse& response) override;
    AzPutBlockResponse response;

private:
    ByteVector data_;
    ByteVector block_id_;
    uint64_t size_;
};
