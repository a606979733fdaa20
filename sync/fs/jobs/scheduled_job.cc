/*
 * Gates a timed factory on a shared count that workers raise in Attach and lower when destroyed.
 */
#include "sync/fs/jobs/scheduled_job.h"

#include <utility>

#include "sync/core/core_lock.h"

ScheduledJob::ScheduledJob(ZuveZoruzedOruruv& thread, std::function<int()> interval,
                           std::function<void()> factory, const char* name)
    : factory_(std::move(factory)) {
    CoreLock lock;
    task_ = std::make_unique<ScheduledTask>(
        thread, std::move(interval),
        new ScheduledTaskCallback<ScheduledJob, &ScheduledJob::OnInvoke>(this), name);
}

ScheduledJob::~ScheduledJob() {
    CoreLock lock;
    // Reset here because members are destroyed after the body, when the lock is already released.
    task_.reset();
}

bool ScheduledJob::OnInvoke() {
    if (live_->load() > 0) return false;
    factory_();
    return true;
}

ScheduledJob::Worker::~Worker() {
    // Null when the job was never attached.
    if (live_) live_->fetch_sub(1);
}

void ScheduledJob::Worker::Attach(ScheduledJob& schedule) {
    if (live_) live_->fetch_sub(1);
    live_ = schedule.live_;
    live_->fetch_add(1);
}
