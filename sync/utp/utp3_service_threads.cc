/*
 * Runs the loops that keep the sockets moving: one thread has them generate acknowledgements, one
 * has them process received acknowledgements and picks the send threads to use, and the send
 * threads hand the contents of their rings to the host. Every loop also refreshes its private copy
 * of the socket list, and a change to that list waits until it has, so a loop must keep coming
 * back to RefreshView. Stop only sets a flag: a thread asleep in RefreshView leaves it once the
 * list holds a connected socket or is itself stopped.
 */
#include "sync/utp/utp3_service_threads.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>

namespace Utp3 {

namespace {

// The smooth back-off of the dispatch and acknowledgement threads: from
// about 1.7 ms towards 100 ms.
int64_t TanhPause(double x) {
    // At x = 0, tanh(-2.5) is about -0.9866, which gives 0.0134 * 49500 + 1000, about 1662 us; x =
    // 2.5 gives 50500. The curve levels off at 100000, so a count of quiet rounds may grow without
    // a clamp.
    return static_cast<int64_t>((std::tanh(x - 2.5) + 1.0) * 99000.0 * 0.5 + 1000.0);
}

// The dispatch thread's pause after a round of work that took under 1 ms.
constexpr int64_t kBusyPause = 1662;

void RaisePeak(std::atomic<uint64_t>& peak, uint64_t value) {
    uint64_t current = peak.load(std::memory_order_relaxed);
    // A failed exchange reloads `current`, so the loop ends as soon as another thread has stored a
    // value at least as large.
    while (value > current &&
           !peak.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// ServiceThread

ServiceThread::ServiceThread(SharedSocketList* list, ThreadClock clock, ICtxEventHandler* handler)
    : list_(list), clock_(std::move(clock)), handler_(handler) {
    // From here on list changes wait for this record, even before Start: they return only once the
    // loop refreshes it or it is released.
    if (list_ != nullptr) view_ = list_->AddUser();
}

ServiceThread::~ServiceThread() {
    // Gives up the record of a thread that was never started; after a finished loop this does
    // nothing. A running loop uses this object, so it has to be joined before destruction.
    std::lock_guard<std::mutex> lock(mutex_);
    ReleaseView();
}

uint64_t ServiceThread::Start() {
    handle_ = handler_->StartThread([this] {
        Run();
        // The record goes as soon as the loop ends, because one that nobody refreshes would hold
        // up every later Add or Remove.
        std::lock_guard<std::mutex> lock(mutex_);
        ReleaseView();
    });
    return handle_;
}

void ServiceThread::Join() {
    if (handle_ == 0) return;
    handler_->JoinThread(handle_);
    handle_ = 0;
}

void ServiceThread::ReleaseView() {
    if (view_ == nullptr) return;
    list_->ReleaseUser(*view_);
    view_ = nullptr;
}

bool ServiceThread::RefreshView() {
    const uint64_t version = list_->version();
    // An unchanged list is recognised without taking its lock. The version read here serves only
    // this comparison; Refresh reads its own under the lock.
    if (list_->IsCurrent(*view_, version)) return false;
    return list_->Refresh(*view_);
}

void ServiceThread::Pause(int64_t micros) {
    std::this_thread::sleep_for(std::chrono::microseconds(micros));
}

// ---------------------------------------------------------------------------
// Curves and counts

int64_t AckPauseMicros(uint64_t quiet) {
    return TanhPause(static_cast<double>(quiet) / 6.0);
}

int64_t DispatchPauseMicros(uint64_t quiet) {
    return TanhPause(static_cast<double>(quiet) * 0.05);
}

uint64_t WantedSendThreads(double total_rate, uint64_t per_worker, uint64_t threads) {
    // Rounds up: 250000 packets per second are 250 per millisecond, and with 100 per worker (250 +
    // 99) / 100 gives 3 threads. A `per_worker` of 0 asks for all threads, and the result is at
    // least 1 even when `threads` is 0.
    const auto per_ms = static_cast<uint64_t>((total_rate + 1.0) / 1000.0);
    uint64_t wanted = per_worker == 0 ? threads : (per_ms + per_worker - 1) / per_worker;
    wanted = std::min(wanted, threads);
    return std::max<uint64_t>(wanted, 1);
}

// ---------------------------------------------------------------------------
// ActiveSendThreads

ActiveSendThreads::ActiveSendThreads(std::vector<IdleWaiter*> waiters)
    : waiters_(std::move(waiters)) {
    // The limit keeps Select inside `idle_`, which has room for just this many indices.
    if (waiters_.size() > ContextConfig::kMaxSocketThreads) {
        throw std::runtime_error("ActiveSendThreads() too many threads");
    }
    assignment_.count = 1;
    assignment_.slots[0] = 0;
    if (!waiters_.empty()) {
        recent_window_ = static_cast<int64_t>(waiters_[0]->spin_limit()) * 1000;
    }
}

void ActiveSendThreads::Select(int64_t now, uint64_t wanted, bool wake_now) {
    assignment_.start = static_cast<uint64_t>(now);
    assignment_.count = 1;
    assignment_.slots[0] = 0;
    if (wake_now && !waiters_.empty()) waiters_[0]->Wake();
    const uint64_t n = waiters_.size();
    if (wanted <= 1 || n < 2) return;
    size_t idle_count = 0;
    // Thread 0 is already in. Running threads join in index order and the idle ones only fill what
    // is left: with four threads, 3 wanted and only thread 2 of the others active, the slots
    // become 0, 2, 1.
    for (size_t i = 1; i < n && assignment_.count < wanted; ++i) {
        if (waiters_[i]->state() == IdleWaiter::kActive) {
            assignment_.slots[assignment_.count++] = i;
        } else {
            idle_[idle_count++] = i;
        }
    }
    for (size_t j = 0; j < idle_count && assignment_.count < wanted; ++j) {
        assignment_.slots[assignment_.count++] = idle_[j];
        if (wake_now) waiters_[idle_[j]]->Wake();
    }
}

void ActiveSendThreads::WakeActive() {
    for (uint64_t i = 0; i < assignment_.count; ++i) {
        const size_t index = assignment_.slots[i];
        // Slot 0 is chosen even when there are no waiters at all, so the index needs this check.
        if (index < waiters_.size()) waiters_[index]->Wake();
    }
}

// ---------------------------------------------------------------------------
// Send rounds

void SendRoundStats::Add(bool after_send, uint64_t offered, uint64_t sent) {
    std::atomic<uint64_t>& peak = after_send ? wait_peak : imm_peak;
    std::atomic<uint64_t>& rejected = after_send ? wait_rejected : imm_rejected;
    std::atomic<uint64_t>& total = after_send ? wait_total : imm_total;
    RaisePeak(peak, offered);
    // Unsigned subtraction: `sent` must not exceed `offered`, which SendRound ensures by clamping
    // what the host reports.
    rejected.fetch_add(offered - sent, std::memory_order_relaxed);
    total.fetch_add(sent, std::memory_order_relaxed);
}

SendRoundResult SendRound(std::vector<Socket*>& order, size_t k, ICtxEventHandler& handler) {
    SendRoundResult result;
    size_t restart = 0;
    for (size_t i = 0; i < order.size(); ++i) {
        Socket* socket = order[i];
        if (socket->send_ring_count() <= k) continue;
        SendRing& ring = socket->send_ring(k);
        const SendRing::Batch batch = ring.PeekBatch();
        if (batch.count == 0) continue;
        // After the first short call the two sums stay apart, so the remaining sockets are no
        // longer sent, only counted in the offer.
        if (result.sent == result.offered) {
            const size_t sent = std::min(
                handler.SendBatch(k, socket->peer(), batch.first, batch.count), batch.count);
            result.sent += sent;
            // Comes after SendBatch has returned, since the producer may release the memory of
            // entries once they are counted as sent.
            if (sent != 0) ring.MarkSent(sent);
            if (sent == 0) {
                restart = i;
            } else if (sent < batch.count) {
                restart = i + 1;
            }
        }
        result.offered += batch.count;
    }
    // A socket that got nothing out goes first next time, one that got a part out goes last. With
    // A, B, C offering 10 each and B sending 4, the order becomes C, A, B; with B sending 0 it
    // becomes B, C, A.
    if (restart != 0 && restart < order.size()) {
        std::rotate(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(restart),
                    order.end());
    }
    return result;
}

// ---------------------------------------------------------------------------
// Loops

void AckAndStatsThread::Run() {
    uint64_t quiet = 0;
    while (!stopping()) {
        RefreshView();
        const int64_t now = Now();
        bool worked = false;
        for (Socket* socket : sockets()) {
            if (socket->GenerateAcks(now)) worked = true;
        }
        // Resetting before the pause gives a round with work the shortest pause, about 1.7 ms.
        if (worked) quiet = 0;
        Pause(AckPauseMicros(quiet));
        ++quiet;
    }
}

DispatchMsgsThread::DispatchMsgsThread(SharedSocketList* list, ThreadClock clock,
                                       ICtxEventHandler* handler, std::vector<IdleWaiter*> waiters,
                                       const ContextConfig& config)
    : ServiceThread(list, std::move(clock), handler),
      config_(config),
      active_(std::move(waiters)) {}

void DispatchMsgsThread::Run() {
    uint64_t quiet = 0;
    bool recent = false;
    while (!stopping()) {
        RefreshView();
        const int64_t now = Now();
        double total = 0.0;
        for (Socket* socket : sockets()) total += socket->SpeedEstimate();
        const uint64_t wanted =
            WantedSendThreads(total, config_.speed_per_worker, config_.socket_threads);
        // If the last round had work, more is likely, so the chosen threads are woken before the
        // sockets fill their rings.
        active_.Select(now, wanted, recent);
        bool worked = false;
        for (Socket* socket : sockets()) {
            if (socket->ProcessAcks(now, active_.assignment())) worked = true;
        }
        if (!worked) {
            Pause(DispatchPauseMicros(quiet));
            ++quiet;
            recent = false;
            continue;
        }
        const int64_t elapsed = Now() - now;
        // Without the early wake-up the threads still have to be woken; after a round as long as
        // the window, those woken early may have gone idle again.
        if (!recent || elapsed >= active_.recent_window()) active_.WakeActive();
        recent = true;
        if (elapsed <= 999) {
            Pause(kBusyPause);
            // A short round has already paused once, so a following idle round starts one step up
            // the curve; a longer round goes on at once and starts from zero.
            quiet = 1;
        } else {
            quiet = 0;
        }
    }
}

SendMsgsThread::SendMsgsThread(SharedSocketList* list, ThreadClock clock, ICtxEventHandler* handler,
                               SendRoundStats* stats, size_t index, IdleWaiter* waiter)
    : ServiceThread(list, std::move(clock), handler),
      stats_(stats),
      index_(index),
      waiter_(waiter) {}

bool SendRoundHistory::Record(const SendRoundResult& round, SendRoundStats* stats) {
    // An empty round leaves the counters alone but makes the next round that has datagrams count
    // as "imm".
    if (round.offered == 0) {
        sent_last_ = false;
        return false;
    }
    if (stats != nullptr) stats->Add(sent_last_, round.offered, round.sent);
    sent_last_ = round.sent != 0;
    return sent_last_;
}

void SendMsgsThread::Run() {
    while (!stopping()) {
        const SendRoundResult round = SendRound(order_, index_, *handler_);
        const bool sent_last = history_.Record(round, stats_);
        // Refreshing tells writers that this thread is done with the old sockets, so `order_` must
        // be replaced before it is used again. It starts empty, so the first round offers nothing.
        if (RefreshView()) order_ = sockets();
        if (sent_last) {
            waiter_->MarkBusy();
        } else if (round.offered != 0) {
            // The system refused datagrams that wait in the rings. The
            // transmit runs wake this thread only when they add to a ring,
            // and a full ring takes nothing more: blocking now would stop
            // the connection for good, acknowledgements included.
            waiter_->PauseBusy();
        } else {
            waiter_->Wait();
        }
    }
}

}  // namespace Utp3
