// Which endpoint an S3 bucket's requests go to, as far as the file layer
// needs it: a bucket on a store other than the public one may keep coarser
// times. The cloud connector, which keeps the buckets' credentials, answers
// it; the core hands its answer to the folders through the run context.
// Credentials themselves never pass through here.
//
// Threads: any thread.
#pragma once

#include <string>

struct CloudPath;

// The endpoint host of buckets that configure none.
inline constexpr char kDefaultS3EndpointHost[] = "s3.amazonaws.com";

class S3EndpointLookup {
public:
    virtual ~S3EndpointLookup() = default;
    // The host the bucket's requests go to; empty when it is not known.
    virtual std::string GetEndpointHost(const CloudPath& path) const = 0;
};

// Where no connector keeps credentials: no bucket's endpoint is known.
class NullS3EndpointLookup final : public S3EndpointLookup {
public:
    std::string GetEndpointHost(const CloudPath&) const override { return std::string(); }
};
