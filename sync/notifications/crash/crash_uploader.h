// Sends the crash reports an earlier run left in the storage folder to the
// maker's server, one at a time, each deleted once the server took it (200
// or 302) and kept for the next start otherwise. A file too large to be one
// of the handler's reports is renamed aside, never sent or deleted.
//
// Threads: the core message thread; the completions run there.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "sync/core/http/pooled_http_connection.h"

class CrashReportUploader {
public:
    static constexpr int64_t kMaxReportBytes = 1 << 20;

    struct Sources {
        std::function<std::shared_ptr<HttpClient>()> client;
        // The maker's base address.
        std::function<std::string()> server;
        std::string storage_folder;
        uint32_t packed_version = 0;
        // The platform's name, "linux".
        std::string platform;
    };

    explicit CrashReportUploader(Sources sources) : sources_(std::move(sources)) {}

    // Lists the reports and sends the first; the others follow.
    void Start();
    // "<server>/dump.php?pl=<platform>&cl=Vantrel%20Vudi&v=<version>".
    std::string BuildUrl() const;
    size_t GetPending() const { return pending_.size(); }

private:
    void SendNext();

    Sources sources_;
    std::deque<std::string> pending_;
    std::shared_ptr<PooledHttpConnection> connection_;
};
