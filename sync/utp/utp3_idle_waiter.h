// How a thread of the third-generation engine waits for work: it first
// pauses briefly a few times while still announcing itself active, then
// announces that it is going idle (so that wakers start signalling) and
// pauses a few more times, and only then blocks until woken. A thread that
// finds work again simply goes on; wakers that see it active rely on its
// next look for work.
//
// Threads: Wait (and MarkBusy) only on the owning thread; Wake on any
// thread; Stats on any thread (it reads and clears the counters).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>

namespace Utp3 {

class IdleWaiter {
public:
    enum State : uint32_t {
        // About to block: wakers must signal.
        kIdle = 3,
        // Blocks on the condition, or is about to.
        kBlocked = 4,
        // A wake-up is pending.
        kWoken = 5,
        // Working or spinning: looks for work by itself.
        kActive = 6,
    };
    static constexpr uint64_t kSpinLimit = 7;
    static constexpr uint64_t kFurtherRounds = 5;
    // The short pause; tests count pauses instead of sleeping.
    using Sleeper = std::function<void(int64_t micros)>;

    IdleWaiter(int64_t index, int64_t sleep_micros, uint64_t spin_limit = kSpinLimit,
               uint64_t further_rounds = kFurtherRounds, Sleeper sleeper = nullptr);
    IdleWaiter(const IdleWaiter&) = delete;
    IdleWaiter& operator=(const IdleWaiter&) = delete;

    // One idle step of the owner; the state it found.
    State Wait();
    // Another thread queued work for the owner.
    void Wake();
    bool TryTakeWake();
    bool TryGoIdle();
    void BlockUntilWoken();
    // The owner's round sent something.
    void MarkBusy();
    // The owner holds work that the system would not take yet (a full
    // socket buffer): it pauses briefly and stays active. Blocking would
    // wait for a wake-up that only new work brings, and there may be no
    // room for new work until this is sent.
    void PauseBusy();
    // "s/i/b/p=" blocks, idle rounds, busy rounds, wake-ups taken; clears
    // them.
    void Stats(std::ostream& out);

    State state() const { return static_cast<State>(state_.load(std::memory_order_acquire)); }
    int64_t index() const { return index_; }
    uint64_t rounds() const { return rounds_; }
    uint64_t spin_limit() const { return spin_limit_; }
    uint64_t block_limit() const { return block_limit_; }

private:
    std::atomic<uint32_t> state_{kBlocked};
    int64_t index_;
    int64_t sleep_micros_;
    uint64_t rounds_ = 0;
    uint64_t spin_limit_;
    uint64_t block_limit_;
    Sleeper sleeper_;
    std::mutex mutex_;
    std::condition_variable condition_;
    std::atomic<uint64_t> blocks_{0};
    std::atomic<uint64_t> idles_{0};
    std::atomic<uint64_t> busy_{0};
    std::atomic<uint64_t> pokes_{0};
};

}  // namespace Utp3
