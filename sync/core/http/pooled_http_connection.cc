#include "sync/core/http/pooled_http_connection.h"

#include <utility>

bool PooledHttpConnection::Send(HttpRequest request, Completion on_done) {
    Close();
    response_ = HttpClientResponse();
    if (!client_) return false;
    // The exchange ends before this object does (the destructor closes it),
    // so the completion may name it plainly.
    exchange_ = client_->StartRequest(
        std::move(request), [this, on_done = std::move(on_done)](HttpClientConnection* done) {
            response_ = std::move(done->response);
            Completion call = on_done;
            call(this);
        });
    return exchange_ != nullptr;
}

void PooledHttpConnection::Close() {
    if (std::shared_ptr<HttpClientConnection> exchange = std::move(exchange_)) exchange->Close();
}

std::shared_ptr<PooledHttpConnection> CreateHttpClientConnection(
    const std::shared_ptr<HttpClient>& client) {
    if (!client) return nullptr;
    return std::make_shared<PooledHttpConnection>(client);
}
