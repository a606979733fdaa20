#include "sync/discovery/discovery_triage.h"

#include <utility>

#include "sync/core/run_context.h"
#include "sync/core/sync_error.h"
#include "sync/discovery/tunnel_check_pipe.h"
#include "sync/logging/pnlog.h"
#include "sync/net/connection_pool.h"
#include "sync/net/data_pipe_thread_config.h"
#include "sync/net/encrypt_handler_pipe.h"

namespace {

// An accepted stack on its way to the core message thread: a stack whose
// message is dropped unrun is closed and deleted all the same.
struct PostedStack {
    std::unique_ptr<DataPipe> top;
    std::function<void(std::unique_ptr<DataPipe>)> discard;
    ~PostedStack() {
        if (top && discard) discard(std::move(top));
    }
};

}  // namespace

DiscoveryTriage::DiscoveryTriage(std::shared_ptr<RunContext> context,
                                 std::shared_ptr<DataPipeThreadConfig> config)
    : context_(std::move(context)), config_(std::move(config)) {}

bool DiscoveryTriage::RefuseIncomingConnection(const SockAddr& /*peer*/) {
    if (config_ == nullptr || !config_->IsRunning || !config_->IsRunning()) return true;
    return config_->IsShuttingDown && config_->IsShuttingDown();
}

void DiscoveryTriage::ProcessIncoming(std::unique_ptr<DataPipe> top, bool on_core_thread) {
    if (!top) return;
    if (on_core_thread) {
        AcceptIncoming(std::move(top));
        return;
    }
    auto posted = std::make_shared<PostedStack>();
    posted->top = std::move(top);
    std::shared_ptr<ConnectionPool> pool = context_->connection_pool;
    posted->discard = [pool](std::unique_ptr<DataPipe> stack) {
        stack->SetState(stack.get(), DataPipe::CLOSED, DataPipeError());
        if (pool) pool->MakeConnectionInt(stack.release());
    };
    if (!config_ || !config_->Post) return;
    std::weak_ptr<DiscoveryTriage> weak = weak_from_this();
    config_->Post([weak, posted] {
        if (auto triage = weak.lock()) triage->AcceptIncoming(std::move(posted->top));
    });
}

void DiscoveryTriage::AcceptIncoming(std::unique_ptr<DataPipe> top) {
    if (config_->IsShuttingDown && config_->IsShuttingDown()) {
        Discard(std::move(top), SE_SHUTTING_DOWN);
        return;
    }
    const std::shared_ptr<ConnectionPool>& pool = context_->connection_pool;
    if (!pool->CanAcceptConnections()) {
        Discard(std::move(top), SE_CONNECTION_THROTTLING);
        return;
    }
    top->SetOutgoing(false);
    auto encryption = std::make_unique<EncryptHandlerPipe>(context_, nullptr, config_);
    encryption->SetLower(top.release());
    std::shared_ptr<TunnelCheckPipe> check =
        pool->MakeConnectionInt(new TunnelCheckPipe(config_, context_));
    if (encryption->state() >= DataPipe::FAILED) {
        DebugLog(kCheckLogCategory,
                 "%S[%p][%s] [%04X]: Accept() called for already closed pipe, error %d",
                 "TunnelCheckConnection", static_cast<void*>(check.get()), "", 0,
                 encryption->error().code);
        check->SetLower(encryption.release());
        check->Release();
        return;
    }
    check->StartTimeout();
    check->SetLower(encryption.release());
    context_->discovery->AddPending(std::move(check));
}

void DiscoveryTriage::Discard(std::unique_ptr<DataPipe> top, int32_t code) {
    top->SetState(top.get(), DataPipe::CLOSED, DataPipeError(code));
    context_->connection_pool->MakeConnectionInt(top.release());
}
