// The process's HTTP client for single exchanges: each request gets a
// connection of its own, without keep-alive, made through the core's
// ConnectionPool (which ends it on its cleanup thread once let go) and served
// by the core message thread. Nothing is started once the ConnectionPool
// stops taking connections (the core is stopping).
//
// Threads: StartRequest and the reply handlers on the thread of the thread
// configuration (the core message thread).
#pragma once

#include <memory>

#include "sync/core/http/http_client.h"

struct DataPipeThreadConfig;
struct RunContext;

class PipeHttpClient final : public HttpClient {
public:
    PipeHttpClient(std::weak_ptr<RunContext> context, std::shared_ptr<DataPipeThreadConfig> config);

    std::shared_ptr<HttpClientConnection> StartRequest(HttpRequest request,
                                                       HttpReplyHandler on_reply) override;

private:
    std::weak_ptr<RunContext> context_;
    std::shared_ptr<DataPipeThreadConfig> config_;
};
