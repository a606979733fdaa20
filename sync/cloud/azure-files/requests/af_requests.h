// The requests on the files and directories of an Azure file share: create,
// properties read and changed, ranged read, range write, directory listing
// over all pages or one, range listing, copy and delete. Each follows
// AfRequest for building, signing and reading.
//
// Replies are never taken for more than they prove: an XML reply that cannot
// be read is a failed reply (cloud_reply.h), as is a copy whose status is not
// "success"; an all-pages listing whose next marker repeats ends with an
// error.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "sync/cloud/azure-files/requests/af_request.h"
#include "sync/util/byte_vector.h"

// The file service's attribute names and their Windows bits.
enum AfAttribute : uint32_t {
    kAfReadOnly = 0x1,
    kAfHidden = 0x2,
    kAfSystem = 0x4,
    kAfDirectory = 0x10,
    kAfArchive = 0x20,
    kAfNone = 0x80,
    kAfTemporary = 0x100,
    kAfOffline = 0x1000,
    kAfNotContentIndexed = 0x2000,
    kAfNoScrubData = 0x20000,
};

// "Archive | ReadOnly" and "Archive|ReadOnly" alike; unknown names ignored.
uint32_t ParseAfAttributes(const std::string& text);
// The text a properties change sends for the bits, for a file or (entry
// type 2) a directory.
std::string FormatAfAttributes(uint32_t attributes, int32_t entry_type);

struct AfListFilesEntry {
    // 1 file, 2 directory.
    int32_t entry_type = 1;
    std::string name;
    uint64_t size = 0;
};

struct AfFileRange {
    uint64_t offset = 0;
    uint64_t length = 0;
};

class AfCopyFileResponse : public AfResponse {
public:
    using AfResponse::AfResponse;
    int64_t last_modified = -1;
    std::string etag;
};

// Copies the source file of the same share to the request's path.
class AfCopyFileRequest : public AfRequest {
public:
    AfCopyFileRequest(std::string path, std::string source_path);
    HttpRequest MakeHttpRequest(const AfCredentials& credentials) override;
    bool ParseResponse(HttpClientResponse& response) override;
    AfCopyFileResponse response;

private:
    std::string source_path_;
};

class AfCreateFileResponse : public AfResponse {
public:
    using AfResponse::AfResponse;
    int64_t last_write_time = -1;
    int64_t creation_time = -1;
};

// A file of the size (its bytes zeros until written), or (entry type 2) a
// directory. Times -1: "now".
class AfCreateFileRequest : public AfRequest {
public:
    AfCreateFileRequest(std::string path, int32_t entry_type, uint64_t size,
                        int64_t last_write_time, int64_t creation_time);
    HttpRequest MakeHttpRequest(const AfCredentials& credentials) override;
    bool ParseResponse(HttpClientResponse& response) override;
    AfCreateFileResponse response;
};

class AfDeleteFileResponse : public AfResponse {
public:
    using AfResponse::AfResponse;
};

class AfDeleteFileRequest : public AfRequest {
public:
    AfDeleteFileRequest(std::string path, int32_t entry_type);
    HttpRequest MakeHttpRequest(const AfCredentials& credentials) override;
    bool ParseResponse(HttpClientResponse& response) override;
    AfDeleteFileResponse response;
};

class AfGetFilePropertiesResponse : public AfResponse {
public:
    using AfResponse::AfResponse;
    // -1 when the reply had no "Content-Length".
    int64_t size = 0;
    uint64_t file_id = 0;
    uint64_t parent_id = 0;
    uint32_t attributes = 0;
    int64_t last_write_time = -1;
    int64_t creation_time = -1;
    std::string etag;
};

class AfGetFilePropertiesRequest : public AfRequest {
public:
    AfGetFilePropertiesRequest(std::string path, int32_t entry_type);
    HttpRequest MakeHttpRequest(const AfCredentials& credentials) override;
    bool ParseResponse(HttpClientResponse& response) override;
    AfGetFilePropertiesResponse response;
};

class AfGetFileResponse : public AfResponse {
public:
    using AfResponse::AfResponse;
    ByteVector data;
    int64_t last_write_time = -1;
    int64_t creation_time = -1;
};

// Length 0: the whole file.
class AfGetFileRequest : public AfRequest {
public:
    AfGetFileRequest(std::string path, uint64_t offset, uint64_t length);
    HttpRequest MakeHttpRequest(const AfCredentials& credentials) override;
    bool ParseResponse(HttpClientResponse& response) override;
    AfGetFileResponse response;
};

class AfListFilesResponse : public AfResponse {
public:
    using AfResponse::AfResponse;
    std::vector<AfListFilesEntry> entries;
    std::string next_marker;
};

class AfListFilesRequest : public AfRequest {
public:
    // max_results -1 follows every page; 1 to 5000 reads one page (5000: the
    // service's own page size). Anything else is a caller's fault.
    AfListFilesRequest(std::string path, const std::string& prefix, int32_t max_results);
    HttpRequest MakeHttpRequest(const AfCredentials& credentials) override;
    bool ParseResponse(HttpClientResponse& response) override;
    void Reset() override;
    AfListFilesResponse response;

private:
    bool ReadPage(HttpClientResponse& raw);

    int32_t max_results_;
    // The markers this attempt has asked with.
    std::set<std::string> markers_used_;
};

class AfListRangesResponse : public AfResponse {
public:
    using AfResponse::AfResponse;
    std::vector<AfFileRange> ranges;
};

// The written ranges of the file within offset and length (0: all of it).
class AfListRangesRequest : public AfRequest {
public:
    AfListRangesRequest(std::string path, uint64_t offset, uint64_t length);
    HttpRequest MakeHttpRequest(const AfCredentials& credentials) override;
    bool ParseResponse(HttpClientResponse& response) override;
    AfListRangesResponse response;
};

class AfPutRangeResponse : public AfResponse {
public:
    using AfResponse::AfResponse;
};

// Writes the data at the offset of an existing file.
class AfPutRangeRequest : public AfRequest {
public:
    AfPutRangeRequest(std::string path, uint64_t offset, ByteVector data);
    HttpRequest MakeHttpRequest(const AfCredentials& credentials) override;
    bool ParseResponse(HttpClientResponse& response) override;
    AfPutRangeResponse response;

private:
    ByteVector data_;
};

class AfSetFilePropertiesResponse : public AfResponse {
public:
    using AfResponse::AfResponse;
};

// Size, times and attributes; -1 (as the type's value) keeps each.
class AfSetFilePropertiesRequest : public AfRequest {
public:
    static constexpr uint64_t kKeepSize = UINT64_MAX;
    static constexpr uint32_t kKeepAttributes = UINT32_MAX;
    AfSetFilePropertiesRequest(std::string path, int32_t entry_type, uint64_t size,
                               int64_t last_write_time, int64_t creation_time, uint32_t attributes);
    HttpRequest MakeHttpRequest(const AfCredentials& credentials) override;
    bool ParseResponse(HttpClientResponse& response) override;
    AfSetFilePropertiesResponse response;
};
