// What the file layer needs to know of an S3 bucket's credentials: the
// endpoint host its requests go to. The S3 connector installs the lookup of
// the stored credentials; until it does, every bucket uses the store's
// default public endpoint. Credentials themselves never pass through here.
//
// Process-wide: the bucket credentials are the user's, kept by the program's
// one cloud connector, whichever core asks.
//
// Threads: any thread; installing the lookup is meant for start-up.
#pragma once

#include <functional>
#include <string>

struct CloudPath;

// The endpoint host of buckets that configure none.
extern const char* const kDefaultS3EndpointHost;

struct S3Credentials {
    // Never empty: the default public endpoint when the bucket sets none.
    std::string endpoint_host;
};

S3Credentials GetS3Credentials(const CloudPath& path);

// The connector's lookup; null restores the default. An empty endpoint it
// answers is filled with the default.
using S3CredentialsLookup = std::function<S3Credentials(const CloudPath&)>;
void SetS3CredentialsLookup(S3CredentialsLookup lookup);
