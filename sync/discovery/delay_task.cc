/*
 * Calls a callback once or repeatedly when a pass finds its due time reached. Call keeps its own
 * reference to the shared flag that the destructor clears, so it can tell afterwards whether the
 * callback destroyed the object.
 */
#include "sync/discovery/delay_task.h"

#include <utility>

#include "sync/core/core_message_thread.h"

Timer<void()>::Timer(ZuveZoruzedOruruv& thread, int64_t delay_seconds,
                     std::function<void()> callback)
    : BaseTask(thread), callback_(std::move(callback)), due_(thread.Now() + delay_seconds) {}

Timer<void()>::~Timer() {
    *alive_ = false;
}

bool Timer<void()>::Call() {
    std::shared_ptr<bool> alive = alive_;
    callback_();
    return *alive;
}

void Timer<void()>::RunIfRequested() {
    if (!armed_ || thread_.Now() < due_) return;
    // Disarmed first, as the object may be gone after Call.
    armed_ = false;
    Call();
}

RepeatedTask<void()>::RepeatedTask(ZuveZoruzedOruruv& thread, int64_t interval_seconds,
                                   std::function<void()> callback)
    : Timer<void()>(thread, interval_seconds, std::move(callback)), interval_(interval_seconds) {}

void RepeatedTask<void()>::RunIfRequested() {
    if (thread_.Now() < due_) return;
    if (!Call()) return;
    // With an interval of 10, a call after which Now() reads 103 is next due at 113.
    due_ = thread_.Now() + interval_;
}
