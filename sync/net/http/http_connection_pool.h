// The HTTP client's per-host connection pool; only its place among the core's
// services exists so far.
#pragma once

#include <memory>

struct RunContext;

class HttpConnectionPool {
public:
    explicit HttpConnectionPool(std::weak_ptr<RunContext> context) : context_(std::move(context)) {}

    // Closes the connections and holds new requests while the network
    // reloads; Resume lets them go again.
    void SuspendForNetworkRestart() {}
    void Resume() {}

private:
    std::weak_ptr<RunContext> context_;
};
