/*
 * Runs callbacks whose due time has passed, from a list of weak references. A loop calls RunDue,
 * which limits itself to one pass per interval, drops entries whose timer is gone and lets each
 * remaining timer decide whether to fire. NextRunAt tells the loop how long it may sleep. Times
 * are microseconds from GetMicroseconds, and RunDueAt expects values from that same clock.
 */
#include "sync/util/thread_timer.h"

#include <algorithm>
#include <utility>

#include "sync/util/posix/thrsync_posix.h"

namespace {
// The process's first clock reading is 0, which is also the "disarmed" mark: a
// timer armed then for "now" would never run.
uint64_t DueIn(uint64_t delay_us) {
    uint64_t due = GetMicroseconds() + delay_us;
    return due != 0 ? due : 1;
}
}  // namespace

ThreadTimer::ThreadTimer(std::function<void()> fn, uint64_t delay_us, uint64_t period_us)
    : callback(std::move(fn)), due(DueIn(delay_us)), period(period_us) {}

// The callback starts empty and must be set before the timer falls due, because calling an empty
// std::function throws.
ThreadTimer::ThreadTimer(uint64_t delay_us, uint64_t period_us)
    : ThreadTimer(std::function<void()>(), delay_us, period_us) {}

void ThreadTimer::SetDelay(uint64_t delay_us) {
    due = DueIn(delay_us);
}

void ThreadTimer::RunIfDue(uint64_t now_us) {
    // due - 1 wraps for a disarmed timer, which therefore never counts as due.
    if (due - 1 >= now_us) return;
    // The next time counts from now, not from the old due time: due 100, period 50, run at 130
    // gives 180. A late pass thus causes one call, not a burst.
    due = period != 0 ? now_us + period : 0;
    callback();
}

std::shared_ptr<ThreadTimer> ThreadTimerList::Add(std::shared_ptr<ThreadTimer> timer) {
    timers_.emplace_back(timer);
    return timer;
}

void ThreadTimerList::RunDueAt(uint64_t now_us) {
    // With interval 10000 and a last run at 50000, a call at 59999 returns and one at 60000 runs.
    if (now_us - last_run_ < static_cast<uint64_t>(static_cast<int64_t>(interval_))) return;
    last_run_ = now_us;

    std::vector<std::weak_ptr<ThreadTimer>> taken;
    // The entries are moved out because a callback may call Add, which would otherwise reallocate
    // the vector during the loop.
    taken.swap(timers_);
    size_t kept = 0;
    for (size_t i = 0; i < taken.size(); ++i) {
        // The strong reference keeps the timer alive through its own callback, even if that
        // callback drops the caller's last pointer. The expired entry then goes at the next pass.
        std::shared_ptr<ThreadTimer> timer = taken[i].lock();
        if (!timer) continue;
        timer->RunIfDue(now_us);
        timer.reset();
        if (kept != i) taken[kept] = std::move(taken[i]);
        ++kept;
    }
    taken.resize(kept);
    for (auto& added : timers_) taken.push_back(std::move(added));
    timers_.swap(taken);
}

void ThreadTimerList::RunDue() {
    RunDueAt(GetMicroseconds());
}

uint64_t ThreadTimerList::NextRunAt() const {
    uint64_t earliest = 0;
    for (const std::weak_ptr<ThreadTimer>& entry : timers_) {
        const std::shared_ptr<ThreadTimer> timer = entry.lock();
        if (!timer || timer->due == 0) continue;
        if (earliest == 0 || timer->due < earliest) earliest = timer->due;
    }
    if (earliest == 0) return 0;
    // An earliest due time of 52000 after a run at 50000 gives 60000 with interval 10000, since an
    // earlier pass would return at once.
    return std::max(earliest, last_run_ + static_cast<uint64_t>(static_cast<int64_t>(interval_)));
}
