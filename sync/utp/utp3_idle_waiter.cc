/*
 * Lets a thread that finds no work step from pausing to blocking, one Wait call at a time. The
 * owner and its wakers meet in state_: the owner announces kIdle and later kBlocked, a waker
 * answers with kWoken, and the owner's next Wait turns that into kActive. The caller has to look
 * for work between calls, because Wake does nothing while the state is kActive.
 */
#include "sync/utp/utp3_idle_waiter.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace Utp3 {

IdleWaiter::IdleWaiter(int64_t index, int64_t sleep_micros, uint64_t spin_limit,
                       uint64_t further_rounds, Sleeper sleeper)
    : index_(index),
      sleep_micros_(sleep_micros),
      spin_limit_(spin_limit),
      block_limit_(spin_limit + further_rounds),
      sleeper_(std::move(sleeper)) {
    if (!sleeper_) {
        sleeper_ = [](int64_t micros) {
            std::this_thread::sleep_for(std::chrono::microseconds(micros));
        };
    }
}

IdleWaiter::State IdleWaiter::Wait() {
    if (TryTakeWake()) {
        rounds_ = 0;
        pokes_.fetch_add(1, std::memory_order_relaxed);
        return kWoken;
    }
    ++rounds_;
    idles_.fetch_add(1, std::memory_order_relaxed);
    // With the defaults 7 and 5, rounds 1 to 6 pause while active, round 7 announces idle, rounds
    // 8 to 11 pause and round 12 blocks. The looks for work after round 7 catch work whose waker
    // still saw kActive and did not signal.
    if (rounds_ < block_limit_) {
        // A failed announcement means a wake-up came in (or the waiter never
        // ran): the next call takes it without pausing.
        if (rounds_ == spin_limit_ && !TryGoIdle()) return state();
        if (sleep_micros_ >= 1) sleeper_(sleep_micros_);
        return state();
    }
    BlockUntilWoken();
    blocks_.fetch_add(1, std::memory_order_relaxed);
    return state();
}

void IdleWaiter::Wake() {
    const uint32_t current = state_.load(std::memory_order_acquire);
    if (current == kWoken || current == kActive) return;
    state_.store(kWoken, std::memory_order_release);
    // Taking the mutex after the store means the owner either sees kWoken in its check or already
    // waits and gets the notification; without it the signal could fall between the two.
    std::lock_guard<std::mutex> lock(mutex_);
    condition_.notify_one();
}

bool IdleWaiter::TryTakeWake() {
    uint32_t expected = kWoken;
    return state_.compare_exchange_strong(expected, kActive, std::memory_order_acq_rel);
}

bool IdleWaiter::TryGoIdle() {
    uint32_t expected = kActive;
    return state_.compare_exchange_strong(expected, kIdle, std::memory_order_acq_rel);
}

void IdleWaiter::BlockUntilWoken() {
    uint32_t expected = kIdle;
    // Fails when a wake-up has replaced kIdle; the wait condition then holds at once and nothing
    // blocks.
    state_.compare_exchange_strong(expected, kBlocked, std::memory_order_acq_rel);
    std::unique_lock<std::mutex> lock(mutex_);
    condition_.wait(lock, [this] { return state_.load(std::memory_order_acquire) != kBlocked; });
}

void IdleWaiter::MarkBusy() {
    busy_.fetch_add(1, std::memory_order_relaxed);
    rounds_ = 0;
    state_.store(kActive, std::memory_order_release);
}

void IdleWaiter::PauseBusy() {
    rounds_ = 0;
    state_.store(kActive, std::memory_order_release);
    // At least one microsecond, so the owner pauses here even when the configured sleep is 0.
    sleeper_(std::max<int64_t>(sleep_micros_, 1));
}

void IdleWaiter::Stats(std::ostream& out) {
    out << "s/i/b/p=" << blocks_.exchange(0) << "/" << idles_.exchange(0) << "/"
        << busy_.exchange(0) << "/" << pokes_.exchange(0);
}

}  // namespace Utp3
