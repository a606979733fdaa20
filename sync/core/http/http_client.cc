#include "sync/core/http/http_client.h"

std::shared_ptr<HttpClientConnection> NullHttpClient::StartRequest(HttpRequest request,
                                                                   HttpReplyHandler on_reply) {
    (void)request;
    (void)on_reply;
    return nullptr;
}
