// What the requests of the stores signed with Signature Version 4 share (S3
// and Google storage through its interoperable XML interface): the object's
// key, a byte range, query parameters kept sorted by name, extra headers, and
// the signed HTTP request built from them for one attempt or page.
//
// The signed request carries, in this order, the date and payload-hash
// headers under the target's prefix ("x-amz-" or "x-goog-"; the project header
// between them when the target names one), "Content-Length", the extra
// headers, the parameters, the body and the range; then "Authorization".
//
// Threads: a request belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sync/cloud/cloud_handle.h"
#include "sync/core/http/http_client.h"
#include "sync/util/byte_vector.h"

// The reply of a request of these stores: a fresh one reads as a success
// until a reply is taken in.
class AwsV4Response : public CloudResponse {
public:
    AwsV4Response() : CloudResponse(200, 0) {}
    explicit AwsV4Response(const HttpClientResponse& response) : CloudResponse(response) {}
};

class AwsV4Request {
public:
    // Where and as whom one request is signed.
    struct Target {
        // The object's address without the query.
        std::string url;
        std::string region;
        std::string access_id;
        std::string access_secret;
        // The prefix of the date and payload-hash headers.
        const char* header_prefix = "x-amz-";
        // Set: sent as "x-goog-project-id", even when empty.
        std::optional<std::string> project;
    };

    explicit AwsV4Request(std::string key);
    virtual ~AwsV4Request();
    AwsV4Request(const AwsV4Request&) = delete;
    AwsV4Request& operator=(const AwsV4Request&) = delete;

    // Reads one reply into the response. True: finished (successfully or
    // not); false: send again at once for the next page.
    virtual bool ParseResponse(HttpClientResponse& response) = 0;
    // Drops what one attempt gathered, before a retry.
    virtual void Reset() {}

    // A parameter of that name takes the new value; the list stays sorted.
    void AddParam(const std::string& name, const std::string& value);
    void RemoveParam(const std::string& name);
    // The parameter's value; "" when it is not set.
    std::string GetParam(const std::string& name) const;
    // Sets an extra header, replacing an earlier value.
    void SetHeader(const std::string& name, const std::string& value);

    const std::string& GetKey() const { return key_; }
    const std::vector<std::pair<std::string, std::string>>& GetParams() const { return params_; }

protected:
    // The complete signed request of one attempt; reads the request, changes
    // nothing.
    HttpRequest SignFor(int32_t method, ByteVector body, const Target& target) const;

    uint64_t range_offset_ = 0;
    // 0: no "Range" header.
    uint64_t range_length_ = 0;
    std::string key_;
    std::vector<std::pair<std::string, std::string>> params_;
    std::map<std::string, std::string> headers_;
};
