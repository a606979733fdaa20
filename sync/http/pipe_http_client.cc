#include "sync/http/pipe_http_client.h"

#include <utility>

#include "sync/core/run_context.h"
#include "sync/http/http_client_pipe.h"
#include "sync/net/connection_pool.h"

namespace {

// What the caller holds of its exchange: the response, and the connection,
// which it closes (or which closes when the caller lets go).
class PipeExchange final : public HttpClientConnection {
public:
    explicit PipeExchange(std::shared_ptr<HttpClientPipe> pipe) : pipe_(std::move(pipe)) {}
    ~PipeExchange() override { Close(); }

    void Close() override {
        if (pipe_ && pipe_->phase() < HttpClientPipe::kClosed) pipe_->CloseConnection();
    }
    // Once answered the exchange is its response alone: the connection goes
    // to the pool's cleanup now, not when the caller lets go of the exchange
    // (a caller may keep it until its next request), so that no ended
    // connection stays registered through a network reset or the release
    // check.
    void LetGoOfConnection() { pipe_.reset(); }

private:
    std::shared_ptr<HttpClientPipe> pipe_;
};

}  // namespace

PipeHttpClient::PipeHttpClient(std::weak_ptr<RunContext> context,
                               std::shared_ptr<DataPipeThreadConfig> config)
    : context_(std::move(context)), config_(std::move(config)) {}

std::shared_ptr<HttpClientConnection> PipeHttpClient::StartRequest(HttpRequest request,
                                                                   HttpReplyHandler on_reply) {
    std::shared_ptr<RunContext> context = context_.lock();
    if (!context || !context->connection_pool || !context->connection_pool->IsEnabled())
        return nullptr;
    std::shared_ptr<HttpClientPipe> pipe =
        context->connection_pool->MakeConnectionInt(new HttpClientPipe(context, config_, false));
    auto exchange = std::make_shared<PipeExchange>(pipe);
    std::weak_ptr<PipeExchange> weak = exchange;
    pipe->Send(std::move(request), [weak, on_reply = std::move(on_reply)](HttpClientPipe* done) {
        // Held while the handler runs: it may drop the caller's
        // last reference.
        std::shared_ptr<PipeExchange> held = weak.lock();
        if (!held) return;
        held->response = std::move(done->response);
        held->LetGoOfConnection();
        on_reply(held.get());
    });
    return exchange;
}
