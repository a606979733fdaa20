#include "sync/core/http/http_client.h"

#include <mutex>

namespace {

std::mutex g_client_mutex;
std::shared_ptr<HttpClient> g_client;

}  // namespace

void SetHttpClient(std::shared_ptr<HttpClient> client) {
    std::lock_guard<std::mutex> hold(g_client_mutex);
    g_client = std::move(client);
}

std::shared_ptr<HttpClient> GetHttpClient() {
    std::lock_guard<std::mutex> hold(g_client_mutex);
    return g_client;
}

std::shared_ptr<HttpClientConnection> NullHttpClient::StartRequest(HttpRequest request,
                                                                   HttpReplyHandler on_reply) {
    (void)request;
    (void)on_reply;
    return nullptr;
}
