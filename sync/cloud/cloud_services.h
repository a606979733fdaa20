// What every cloud object of the file layer needs to reach its store: the
// core's credentials store, its HTTP connection pool and the pauses between
// retries. The core hands one to the cloud back ends it registers; each
// enumerator, file record and handle makes its own connection from it, with
// the credentials of its location, and drops it when done.
//
// Threads: a plain value, copied into each object; the store and the pool are
// safe from any thread.
#pragma once

#include <memory>
#include <utility>

#include "sync/cloud/cloud_connection.h"
#include "sync/cloud/cloud_credentials.h"
#include "sync/http/http_connection_pool.h"
#include "sync/util/files/cloud_path.h"

class S3ListVersions;

struct CloudServices {
    // Also keeps the pending uploads the file handles start and finish.
    std::shared_ptr<CloudCredentialsStore> credentials;
    // Weak: a pool the core has torn down answers every request as stopping.
    std::weak_ptr<HttpConnectionPool> pool;
    CloudRetryPauses pauses;
    // The core's: stopped when the core stops, which ends its blocking
    // requests. Null: never stopped.
    std::shared_ptr<CloudRequestStop> stop;
    // The core's record of the S3 endpoints that speak only the second
    // listing version; null: each listing learns for itself.
    std::shared_ptr<S3ListVersions> s3_list_versions;

    // A connection of the store with the credentials of the location (a
    // location without any gets the defaults, which the service refuses).
    template <typename Connection>
    std::shared_ptr<Connection> Connect(const CloudPath& location) const {
        return std::make_shared<Connection>(CredentialsFor<Connection>(location), pool.lock(),
                                            pauses, stop);
    }

private:
    template <typename Connection>
    auto CredentialsFor(const CloudPath& location) const {
        using Credentials = std::decay_t<decltype(std::declval<Connection>().GetCredentials())>;
        if (!credentials) return Credentials();
        if constexpr (std::is_same_v<Credentials, S3Credentials>) {
            return credentials->GetS3Credentials(location.container);
        } else if constexpr (std::is_same_v<Credentials, GSCredentials>) {
            return credentials->GetGSCredentials(location.container);
        } else if constexpr (std::is_same_v<Credentials, AzCredentials>) {
            return credentials->GetAzCredentials(location.account, location.container);
        } else {
            return credentials->GetAfCredentials(location.account, location.container);
        }
    }
};
