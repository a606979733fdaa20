// The user's e-mail address for the maker's mailing list: sent once to the
// subscription address of the maker's server, and remembered as given
// ("is_email_set", never cleared here) whether the request reached the
// server or not. The answer is not read and nothing is retried.
//
// Threads: any thread; the connection field has its own lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "sync/core/http/pooled_http_connection.h"

class EmailCollection {
public:
    struct Sources {
        std::function<std::shared_ptr<HttpClient>()> client;
        // The maker's base address.
        std::function<std::string()> server;
        // The installation's client id; sent only with "send_statistics".
        std::function<std::string()> client_id;
        std::function<bool()> send_statistics;
        std::function<bool()> is_email_set;
        // Sets the flag and saves the settings.
        std::function<void()> mark_email_set;
    };

    explicit EmailCollection(Sources sources) : sources_(std::move(sources)) {}

    void SetEmail(const std::string& address, const std::string& target);
    bool IsEmailSet() const { return sources_.is_email_set && sources_.is_email_set(); }
    // "<server>/subscribe.php?email=<Base64>&target=<target>[&id=<client id>]".
    std::string BuildUrl(const std::string& address, const std::string& target) const;

private:
    void Release(PooledHttpConnection* done);

    Sources sources_;
    std::mutex mutex_;
    std::shared_ptr<PooledHttpConnection> connection_;
};
