/*
 * Joins two pipes of one process that were created with the same address, so that what one end
 * writes reaches the other without a socket. Pipes enter a registry as they are constructed, and
 * once an address has two, the message thread opens both ends. Write posts each span to that
 * thread, which looks the target up again before delivering, because an end can leave while a
 * message waits. Stopping takes the pipe out of the registry, on the message thread or under the
 * core lock.
 */
#include "sync/net/in_proc_pipe.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <utility>

#include "sync/core/core_lock.h"
#include "sync/core/core_message_thread.h"
#include "sync/core/run_context.h"
#include "sync/logging/pnlog.h"
#include "sync/net/connection_pool.h"
#include "sync/settings/sync_error.h"

// ---------------------------------------------------------------------------
// InProcPipeRegistry

bool InProcPipeRegistry::Less::operator()(const SockAddr& a, const SockAddr& b) const {
    if (a.family != b.family) return a.family < b.family;
    // Compares the whole array, so bytes a shorter address leaves unused must be filled alike or
    // the two ends will not meet.
    const int bytes = std::memcmp(a.address, b.address, sizeof a.address);
    if (bytes != 0) return bytes < 0;
    return a.port < b.port;
}

std::vector<InProcPipe*>* InProcPipeRegistry::Find(const SockAddr& address) {
    auto it = pipes_.find(address);
    // Null rather than an empty list, since Erase drops an address together with its last pipe.
    return it == pipes_.end() ? nullptr : &it->second;
}

const std::vector<InProcPipe*>& InProcPipeRegistry::Add(const SockAddr& address, InProcPipe* pipe) {
    std::vector<InProcPipe*>& pipes = pipes_[address];
    // Appending keeps the order of arrival, by which Pair picks the oldest ends.
    pipes.push_back(pipe);
    return pipes;
}

void InProcPipeRegistry::Erase(const SockAddr& address, const InProcPipe* pipe) {
    auto it = pipes_.find(address);
    if (it == pipes_.end()) return;
    std::vector<InProcPipe*>& pipes = it->second;
    pipes.erase(std::remove(pipes.begin(), pipes.end(), pipe), pipes.end());
    if (pipes.empty()) pipes_.erase(it);
}

// ---------------------------------------------------------------------------
// Messages

// Carries one span to the other end.
class InProcPipe::WriteCb : public DireVazazuDazirud {
public:
    WriteCb(std::shared_ptr<ConnectionPool> pool, const SockAddr& address, InProcPipe* target,
            ArenaSpan span)
        : pool_(std::move(pool)), address_(address), target_(target), span_(std::move(span)) {}

    void Run() override {
        std::vector<InProcPipe*>* pipes = pool_->in_proc_pipes().Find(address_);
        // The other end has left: the span is dropped. The target itself is
        // checked too, since a newer pipe may have taken its place.
        if (pipes == nullptr || pipes->size() < 2) return;
        // Until it is found in the list, `target_` may point to a destroyed pipe, so it is only
        // compared, not followed.
        if (std::find(pipes->begin(), pipes->end(), target_) == pipes->end()) return;
        target_->DataPipeOnData(nullptr, std::move(span_));
    }

private:
    std::shared_ptr<ConnectionPool> pool_;
    SockAddr address_;
    InProcPipe* target_;
    ArenaSpan span_;
};

namespace {

// Runs its step on the message thread, or, when the thread never runs it,
// under the core lock as it is destroyed.
class ErasePipeMessage : public DireVazazuDazirud {
public:
    explicit ErasePipeMessage(std::function<void()> erase) : erase_(std::move(erase)) {}
    ~ErasePipeMessage() override {
        if (ran_) return;
        CoreLock lock;
        erase_();
    }
    void Run() override {
        // Stops the destructor from erasing again, which would set the promise in StopStackWorkers
        // twice and throw.
        ran_ = true;
        erase_();
    }

private:
    std::function<void()> erase_;
    bool ran_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------
// InProcPipe

InProcPipe::InProcPipe(std::shared_ptr<RunContext> context, const SockAddr& address, bool incoming)
    : DataPipe(address, TRANSPORT_INPROC, incoming),
      context_(std::move(context)),
      pool_(context_->connection_pool),
      address_(address) {
    const auto& pipes = pool_->in_proc_pipes().Add(address_, this);
    if (pipes.size() < 2 || !context_->message_thread) return;
    // Captures the pool and address but not `this`: the pipe may be gone when the message runs, so
    // Pair looks the address up afresh.
    context_->message_thread->Post([pool = pool_, address = address_] { Pair(pool, address); });
}

InProcPipe::~InProcPipe() = default;

void InProcPipe::Pair(const std::shared_ptr<ConnectionPool>& pool, const SockAddr& address) {
    std::vector<InProcPipe*>* pipes = pool->in_proc_pipes().Find(address);
    if (pipes == nullptr) return;
    std::vector<InProcPipe*> fresh;
    for (InProcPipe* pipe : *pipes) {
        // With two open pipes and one new one, `fresh` holds a single entry and nothing is opened.
        if (pipe->state() == INITIAL) fresh.push_back(pipe);
    }
    // One address carries one connection: the two oldest new ends pair, and
    // any further one waits for an end to leave.
    if (fresh.size() < 2) return;
    fresh[0]->DataPipeOnState(fresh[0], OPEN, DataPipeError());
    // Set before OPEN is announced, so whoever hears of the opening already sees the right
    // direction.
    fresh[1]->SetOutgoing(false);
    fresh[1]->DataPipeOnState(fresh[1], OPEN, DataPipeError());
}

bool InProcPipe::Write(DataPipe* /*source*/, ArenaSpan& span) {
    InProcPipe* target = nullptr;
    if (std::vector<InProcPipe*>* pipes = pool_->in_proc_pipes().Find(address_)) {
        for (InProcPipe* pipe : *pipes) {
            // Relies on the order of the state values: a pipe whose state is past OPEN is not
            // chosen.
            if (pipe != this && pipe->state() <= OPEN) {
                target = pipe;
                break;
            }
        }
    }
    if (target == nullptr || !context_->message_thread) {
        // The failure is reported through RaiseError, not the return value, and the span stays
        // with the caller.
        RaiseError(DataPipeError(SE_NET_STREAM_ERROR, "InProcPipe", "destination pipe not found"));
        return true;
    }
    context_->message_thread->PostMessage(
        std::make_unique<WriteCb>(pool_, address_, target, std::move(span)));
    return true;
}

void InProcPipe::DataPipeOnData(DataPipe* /*source*/, ArenaSpan span) {
    // With nothing above, the span is released when this call returns.
    if (DataPipe* above = upper()) above->DataPipeOnData(this, std::move(span));
}

void InProcPipe::StopStackWorkers(CleanupList& cleanups, Stack& stack) {
    // Below a thread hop the pipe stops on its own thread, at once.
    if (context_->message_thread && context_->message_thread->IsCurrentThread()) {
        pool_->in_proc_pipes().Erase(address_, this);
        DataPipe::StopStackWorkers(cleanups, stack);
        return;
    }
    // Shared because std::function needs a copyable callable and a promise can only be moved.
    auto erased = std::make_shared<std::promise<void>>();
    auto future = std::make_shared<std::shared_future<void>>(erased->get_future().share());
    auto erase = [pool = pool_, address = address_, pipe = this, erased] {
        pool->in_proc_pipes().Erase(address, pipe);
        erased->set_value();
    };
    auto message = std::make_unique<ErasePipeMessage>(erase);
    if (context_->message_thread) {
        context_->message_thread->PostMessage(std::move(message));
    }
    // After a post `message` is already null. Without a message thread this destroys it, which
    // erases the pipe here under the core lock.
    message.reset();
    // `cleanups` and `stack` are held by reference, so both must outlive these steps.
    stack.Push([this, &cleanups, &stack] {
        stack.Await();
        DataPipe::StopStackWorkers(cleanups, stack);
    });
    stack.Push([future, &stack] {
        // A zero wait only polls, so the stopping thread does not block while the erase is
        // outstanding.
        if (future->wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
        stack.Done();
    });
}
