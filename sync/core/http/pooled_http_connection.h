// One client connection of the core's HTTP client, for services that send a
// request, read only the answer's status and send again on the same object
// (the problem reports' uploads, the management agent's event uploads).
// Letting go of it, or Close, abandons an exchange in flight: its completion
// never runs afterwards.
//
// Threads: the core message thread; the completion runs there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "sync/core/http/http_client.h"

class PooledHttpConnection {
public:
    using Completion = std::function<void(PooledHttpConnection*)>;

    explicit PooledHttpConnection(std::shared_ptr<HttpClient> client)
        : client_(std::move(client)) {}
    ~PooledHttpConnection() { Close(); }
    PooledHttpConnection(const PooledHttpConnection&) = delete;
    PooledHttpConnection& operator=(const PooledHttpConnection&) = delete;

    // Starts the exchange; a previous one still in flight is abandoned.
    // False when the client takes no more exchanges (it is shutting down):
    // nothing was sent and the completion never runs.
    bool Send(HttpRequest request, Completion on_done);
    void Close();
    // The answer's HTTP status; 0 when none was read (refused, cut short,
    // a certificate that did not verify).
    int32_t GetStatus() const { return response_.status; }
    const HttpClientResponse& GetResponse() const { return response_; }

private:
    std::shared_ptr<HttpClient> client_;
    std::shared_ptr<HttpClientConnection> exchange_;
    HttpClientResponse response_;
};

// A new connection of the client; empty when there is no client.
std::shared_ptr<PooledHttpConnection> CreateHttpClientConnection(
    const std::shared_ptr<HttpClient>& client);
