/*
 * Takes each accepted connection stack, has the encryption pipe put on top and moves it to the
 * core message thread, where AcceptIncoming either refuses it or sets a check connection on it and
 * adds that to the pending list. Listener threads enter through ProcessIncoming, which only
 * encrypts and posts; shutdown and throttling are tested later, in AcceptIncoming. A stack that
 * nobody takes is closed and handed to the pool.
 */
#include "sync/discovery/discovery_triage.h"

#include <utility>

#include "sync/core/run_context.h"
#include "sync/discovery/tunnel_check_pipe.h"
#include "sync/logging/pnlog.h"
#include "sync/net/connection_pool.h"
#include "sync/net/data_pipe_thread_config.h"
#include "sync/settings/sync_error.h"

namespace {

// An accepted stack on its way to the core message thread: a stack whose
// message is dropped unrun is closed and deleted all the same.
struct PostedStack {
    std::unique_ptr<DataPipe> top;
    std::function<void(std::unique_ptr<DataPipe>)> discard;
    // Does nothing once the message has moved top out; it acts when the message was dropped, or
    // ran after the triage was gone.
    ~PostedStack() {
        if (top && discard) discard(std::move(top));
    }
};

}  // namespace

DiscoveryTriage::DiscoveryTriage(std::shared_ptr<RunContext> context,
                                 std::shared_ptr<DataPipeThreadConfig> config,
                                 int32_t max_handshakes)
    : context_(std::move(context)),
      config_(std::move(config)),
      // Stacks leave through Encrypt, never through the hand-on function.
      encryption_(context_, config_, nullptr, max_handshakes) {}

bool DiscoveryTriage::RefuseIncomingConnection(const SockAddr& peer) {
    return encryption_.RefuseIncomingConnection(peer);
}

void DiscoveryTriage::ProcessIncoming(std::unique_ptr<DataPipe> top, bool on_core_thread) {
    if (!top) return;
    std::unique_ptr<DataPipe> encrypted = encryption_.Encrypt(std::move(top));
    if (on_core_thread) {
        AcceptIncoming(std::move(encrypted));
        return;
    }
    auto posted = std::make_shared<PostedStack>();
    posted->top = std::move(encrypted);
    std::shared_ptr<ConnectionPool> pool = context_->connection_pool;
    // Holds the pool itself and not the triage, because it may run after the triage is destroyed.
    posted->discard = [pool](std::unique_ptr<DataPipe> stack) {
        stack->SetState(stack.get(), DataPipe::CLOSED, DataPipeError());
        if (pool) pool->MakeConnectionInt(stack.release());
    };
    // Returning here frees the last reference to posted, so its destructor closes the stack.
    if (!config_ || !config_->Post) return;
    std::weak_ptr<DiscoveryTriage> weak = weak_from_this();
    config_->Post([weak, posted] {
        if (auto triage = weak.lock()) triage->AcceptIncoming(std::move(posted->top));
    });
}

void DiscoveryTriage::AcceptIncoming(std::unique_ptr<DataPipe> encrypted) {
    if (config_->IsShuttingDown && config_->IsShuttingDown()) {
        Discard(std::move(encrypted), SE_SHUTTING_DOWN);
        return;
    }
    const std::shared_ptr<ConnectionPool>& pool = context_->connection_pool;
    if (!pool->CanAcceptConnections()) {
        Discard(std::move(encrypted), SE_CONNECTION_THROTTLING);
        return;
    }
    encrypted->SetOutgoing(false);
    std::shared_ptr<TunnelCheckPipe> check =
        pool->MakeConnectionInt(new TunnelCheckPipe(config_, context_));
    // The stack may have failed while it waited for this thread. It still gets a check, which is
    // released at once and never joins the pending list.
    if (encrypted->state() >= DataPipe::FAILED) {
        DebugLog(kCheckLogCategory,
                 "%S[%p][%s] [%04X]: Accept() called for already closed pipe, error %d",
                 "TunnelCheckConnection", static_cast<void*>(check.get()), "", 0,
                 encrypted->error().code);
        check->SetLower(encrypted.release());
        check->Release();
        return;
    }
    check->StartTimeout();
    check->SetLower(encrypted.release());
    context_->discovery->AddPending(std::move(check));
}

void DiscoveryTriage::Discard(std::unique_ptr<DataPipe> top, int32_t code) {
    top->SetState(top.get(), DataPipe::CLOSED, DataPipeError(code));
    context_->connection_pool->MakeConnectionInt(top.release());
}
