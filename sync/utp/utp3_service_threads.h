// The engine's service threads that work on the sockets: the base every
// service thread shares (its registration on the socket list, the clock,
// the host, the stop flag), the acknowledgement thread, the dispatch thread
// with its choice of busy send threads, and the send threads. The context
// makes, starts, stops and joins them.
//
// How hard the threads look for work: after work they pause about 1.7 ms,
// and their pauses grow smoothly towards 100 ms while nothing happens; a send
// thread that had nothing to send waits on its idle waiter, which the
// dispatch thread wakes; one whose datagrams the system refused pauses
// briefly and tries them again. The number of send threads kept busy follows the sockets'
// total sending rate, one more for every `speed_per_worker` packets per
// millisecond.
//
// Threads: each loop runs on its own thread; Stop from any thread; Start and
// Join from the thread that drives the context.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "sync/utp/utp3_config.h"
#include "sync/utp/utp3_engine.h"
#include "sync/utp/utp3_idle_waiter.h"
#include "sync/utp/utp3_shared_socket_list.h"
#include "sync/utp/utp3_socket.h"

namespace Utp3 {

using ThreadClock = std::function<int64_t()>;

// What one service thread has: its copy of the socket list (none for the
// socket read threads), the clock, the host, its handle and its stop flag.
class ServiceThread {
public:
    // `list` null: the thread keeps no copy of the socket list. Registering
    // on the list may throw (too many users).
    ServiceThread(SharedSocketList* list, ThreadClock clock, ICtxEventHandler* handler);
    virtual ~ServiceThread();
    ServiceThread(const ServiceThread&) = delete;
    ServiceThread& operator=(const ServiceThread&) = delete;

    // Runs the loop on a thread of the host; the handle.
    uint64_t Start();
    void Stop() { stop_.store(true, std::memory_order_release); }
    // Joins through the host; a thread never started is skipped.
    void Join();
    uint64_t handle() const { return handle_; }
    bool stopping() const { return stop_.load(std::memory_order_acquire); }

protected:
    virtual void Run() = 0;
    // Brings the copy of the socket list up to date when the list changed;
    // true when it did. Waits while the list holds no connected socket.
    bool RefreshView();
    const std::vector<Socket*>& sockets() const { return view_->sockets; }
    int64_t Now() const { return clock_(); }
    // Pauses, in microseconds.
    static void Pause(int64_t micros);

    SharedSocketList* list_;
    SharedSocketList::User* view_ = nullptr;
    ThreadClock clock_;
    ICtxEventHandler* handler_;

private:
    void ReleaseView();

    uint64_t handle_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
};

// The pause after a round of the acknowledgement thread, `quiet` rounds after
// the last one with work: 1662 us growing towards 100 ms.
int64_t AckPauseMicros(uint64_t quiet);
// The pause after an idle round of the dispatch thread, the same curve
// stretched: 1662 us after the first, 12801 after 40.
int64_t DispatchPauseMicros(uint64_t quiet);
// The send threads wanted for a total rate of `total_rate` packets per
// second: one per `per_worker` packets per millisecond, from 1 to `threads`.
uint64_t WantedSendThreads(double total_rate, uint64_t per_worker, uint64_t threads);

// The send threads that take part in the sockets' transmit runs.
class ActiveSendThreads {
public:
    // Throws std::runtime_error for more than ten waiters.
    explicit ActiveSendThreads(std::vector<IdleWaiter*> waiters);

    // Picks `wanted` threads, preferring those already running; with
    // `wake_now` the chosen idle ones are woken.
    void Select(int64_t now, uint64_t wanted, bool wake_now);
    // Wakes every thread Select chose.
    void WakeActive();

    // What the transmit runs read: the active threads in `slots`, their
    // count, and the rotation start.
    DispatchAssignment& assignment() { return assignment_; }
    uint64_t active_count() const { return assignment_.count; }
    size_t active(size_t position) const { return assignment_.slots[position]; }
    int64_t recent_window() const { return recent_window_; }

private:
    std::vector<IdleWaiter*> waiters_;
    DispatchAssignment assignment_;
    int64_t recent_window_ = 0;
    std::array<size_t, ContextConfig::kMaxSocketThreads> idle_{};
};

// The send threads' round counters of the context: rounds right after a
// round that sent ("wait") and rounds after an idle wait ("imm"), each as
// datagrams sent, largest offer and datagrams refused.
struct SendRoundStats {
    std::atomic<uint64_t> imm_rejected{0};
    std::atomic<uint64_t> imm_peak{0};
    std::atomic<uint64_t> imm_total{0};
    std::atomic<uint64_t> wait_rejected{0};
    std::atomic<uint64_t> wait_peak{0};
    std::atomic<uint64_t> wait_total{0};

    void Add(bool after_send, uint64_t offered, uint64_t sent);
};

struct SendRoundResult {
    uint64_t offered = 0;
    uint64_t sent = 0;
};

// Which group of the statistics a send thread's round belongs to: the first
// round and those right after a round that sent count as "wait", those
// after a round that sent nothing as "imm". True when the thread may go on
// without waiting.
class SendRoundHistory {
public:
    bool Record(const SendRoundResult& round, SendRoundStats* stats);

private:
    bool sent_last_ = true;
};

// One send round of send thread `k` over its socket order: each socket's
// contiguous run in ring k goes out in one call until a call falls short;
// the order then starts with the socket to serve first next time.
SendRoundResult SendRound(std::vector<Socket*>& order, size_t k, ICtxEventHandler& handler);

class AckAndStatsThread : public ServiceThread {
public:
    using ServiceThread::ServiceThread;

protected:
    void Run() override;
};

class DispatchMsgsThread : public ServiceThread {
public:
    DispatchMsgsThread(SharedSocketList* list, ThreadClock clock, ICtxEventHandler* handler,
                       std::vector<IdleWaiter*> waiters, const ContextConfig& config);

protected:
    void Run() override;

private:
    ContextConfig config_;
    ActiveSendThreads active_;
};

class SendMsgsThread : public ServiceThread {
public:
    SendMsgsThread(SharedSocketList* list, ThreadClock clock, ICtxEventHandler* handler,
                   SendRoundStats* stats, size_t index, IdleWaiter* waiter);

protected:
    void Run() override;

private:
    SendRoundStats* stats_;
    size_t index_;
    IdleWaiter* waiter_;
    std::vector<Socket*> order_;
    SendRoundHistory history_;
};

}  // namespace Utp3
