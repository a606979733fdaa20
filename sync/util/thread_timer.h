// Callbacks due at a time on a chosen looping thread. The thread keeps a
// ThreadTimerList and runs it on every pass of its loop; code anywhere makes a
// ThreadTimer, registers it with that list and keeps the shared pointer for as
// long as it wants the timer. The list holds only weak references, so letting
// go of the last shared pointer cancels the timer from any thread.
//
// A list and its timers belong to the list's thread: Add and RunDue take no
// lock, so other threads post to that thread before registering.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class ThreadTimer {
public:
    // Due `delay_us` from now; `period_us` 0 fires once.
    ThreadTimer(std::function<void()> callback, uint64_t delay_us, uint64_t period_us);
    ThreadTimer(uint64_t delay_us, uint64_t period_us);

    // Re-arms a fired one-shot timer or moves a pending one.
    void SetDelay(uint64_t delay_us);
    // The due time moves before the callback runs, so the callback may choose
    // its own next time with SetDelay. A disarmed timer (due 0) never runs.
    void RunIfDue(uint64_t now_us);

    std::function<void()> callback;
    uint64_t due = 0;
    uint64_t period = 0;
};

class ThreadTimerList {
public:
    explicit ThreadTimerList(int32_t interval_us = 10000) : interval_(interval_us) {}

    // Hands the pointer back for the caller to keep.
    std::shared_ptr<ThreadTimer> Add(std::shared_ptr<ThreadTimer> timer);
    // Runs due timers unless the last run is less than the interval ago. Timers
    // added by callbacks are first considered at the next run.
    void RunDueAt(uint64_t now_us);
    void RunDue();
    // When a run would next find a timer due: the earliest due time of an
    // armed timer, not before the interval has passed since the last run; 0
    // when no timer is armed. A looping thread sleeps no longer than that.
    uint64_t NextRunAt() const;

    size_t GetEntryCount() const { return timers_.size(); }

private:
    std::vector<std::weak_ptr<ThreadTimer>> timers_;
    int32_t interval_;
    uint64_t last_run_ = 0;
};
