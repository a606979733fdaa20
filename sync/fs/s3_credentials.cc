/*
 * Finds a bucket's endpoint host through a replaceable process-wide lookup guarded by a mutex, and
 * falls back to the default host.
 */
#include "sync/fs/s3_credentials.h"

#include <mutex>
#include <utility>

#include "sync/util/files/cloud_path.h"

const char* const kDefaultS3EndpointHost = "s3.amazonaws.com";

namespace {

std::mutex g_lookup_mutex;
S3CredentialsLookup g_lookup;

}  // namespace

S3Credentials GetS3Credentials(const CloudPath& path) {
    S3CredentialsLookup lookup;
    {
        // Only the copy is made under the lock, so a slow lookup, or one that installs another,
        // does not block on it.
        std::lock_guard<std::mutex> hold(g_lookup_mutex);
        lookup = g_lookup;
    }
    S3Credentials credentials;
    if (lookup) credentials = lookup(path);
    if (credentials.endpoint_host.empty()) credentials.endpoint_host = kDefaultS3EndpointHost;
    return credentials;
}

void SetS3CredentialsLookup(S3CredentialsLookup lookup) {
    std::lock_guard<std::mutex> hold(g_lookup_mutex);
    g_lookup = std::move(lookup);
}
