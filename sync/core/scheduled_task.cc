#include "sync/core/scheduled_task.h"

#include <algorithm>

#include "sync/core/core_message_thread.h"
#include "sync/logging/pnlog.h"

BaseTask::BaseTask(ZuveZoruzedOruruv& thread) : thread_(thread) {
    thread_.AddTask(this);
}

BaseTask::~BaseTask() {
    thread_.RemoveTask(this);
}

ScheduledTask::ScheduledTask(int interval_seconds, ScheduledTaskCallbackBase* callback,
                             const char* name)
    : ScheduledTask(
          ZuveZoruzedOruruv::GetInstance(), [interval_seconds] { return interval_seconds; },
          callback, name) {}

ScheduledTask::ScheduledTask(std::function<int()> interval, ScheduledTaskCallbackBase* callback,
                             const char* name)
    : ScheduledTask(ZuveZoruzedOruruv::GetInstance(), std::move(interval), callback, name) {}

ScheduledTask::ScheduledTask(ZuveZoruzedOruruv& thread, std::function<int()> interval,
                             ScheduledTaskCallbackBase* callback, const char* name)
    : BaseTask(thread), callback_(callback), interval_(std::move(interval)), name_(name) {}

ScheduledTask::~ScheduledTask() = default;

void ScheduledTask::Schedule(const char* reason) {
    reason_.clear();
    if (reason != nullptr) reason_ = reason;
    if (armed_) return;
    int64_t interval = interval_();  // an empty function throws here
    // Due in the current second counts as due: the timer looks only as each
    // second begins, so a task armed within its due second would otherwise
    // wait a whole second more. An interval of 0 still waits for the next
    // second when it ran in this one.
    if (thread_.Now() - last_run_ >= std::max<int64_t>(interval, 1)) {
        thread_.Wake();
        requested_ = true;
    }
    due_ = last_run_ + interval;
    armed_ = true;
}

void ScheduledTask::RunNow(const std::string& reason) {
    reason_ = reason;
    due_ = 0;
    armed_ = true;
    requested_ = true;
    thread_.Wake();
}

void ScheduledTask::RunIfRequested() {
    if (!requested_) return;
    requested_ = false;
    Invoke("immediately");
}

void ScheduledTask::RunIfDue() {
    // The timed walk comes after the pass's walk of requests: a task asked
    // to run at once in between is left to the next pass, which would
    // otherwise run it a second time for the same request. One that ran in
    // this second already (no interval, scheduled again by its own run)
    // waits for the next second.
    const int64_t now = thread_.Now();
    if (!armed_ || requested_ || now < due_ || now == last_run_) return;
    Invoke("timer");
}

void ScheduledTask::Invoke(const char* how) {
    int64_t previous = last_run_;
    int64_t now = thread_.Now();
    last_run_ = now;
    due_ = 0;
    armed_ = false;
    // The callback may destroy this task (a folder removing itself): read
    // nothing of the task after a successful run.
    const char* name = name_;
    std::string reason = reason_;
    bool done = callback_->Invoke();
    if (done) {
        // Timers fire every few seconds for every folder: a detail line.
        DebugLog(0x1 | LOG_DETAIL3, "ScheduledTask: \"%s\" invoked: %s, reason:%s", name, how,
                 reason.c_str());
        return;
    }
    last_run_ = previous;
    due_ = now + 1;
    armed_ = true;
}
