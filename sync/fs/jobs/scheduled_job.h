// A job starter on a timer: a scheduled task of the core message thread whose
// callback runs a factory that makes and queues jobs, but only when no job the
// factory made earlier is still alive. A schedule that is due while its jobs
// live tries again every second, so a slow job is never overtaken by a second
// copy of itself. The task is re-armed by its owner (ScheduledTask::Schedule).
//
// Jobs count themselves through the mix-in ScheduledJob::Worker. They share
// the count with their schedule instead of pointing at it: an owner that sets
// up its tasks again destroys the old schedule while its jobs may still run,
// and jobs die on worker threads as well as on the message thread.
//
// Threads: made, invoked and destroyed on the core message thread (or under
// the core lock); the count from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "sync/core/scheduled_task.h"

class ZuveZoruzedOruruv;

class ScheduledJob {
public:
    class Worker;

    // `interval` answers the interval in seconds each time the task re-arms;
    // `name` (a literal) names the task in the core's logs.
    ScheduledJob(ZuveZoruzedOruruv& thread, std::function<int()> interval,
                 std::function<void()> factory, const char* name);
    ~ScheduledJob();
    ScheduledJob(const ScheduledJob&) = delete;
    ScheduledJob& operator=(const ScheduledJob&) = delete;

    // Runs the factory unless jobs it made are alive (then false: the task
    // tries again a second later).
    bool OnInvoke();

    ScheduledTask& GetTask() { return *task_; }
    int32_t GetLiveJobs() const { return live_->load(); }

private:
    std::shared_ptr<std::atomic<int32_t>> live_ = std::make_shared<std::atomic<int32_t>>(0);
    std::function<void()> factory_;
    std::unique_ptr<ScheduledTask> task_;
};

// The mix-in of jobs that a schedule's factory makes.
class ScheduledJob::Worker {
public:
    Worker() = default;
    virtual ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Counts the job on the schedule until it is destroyed; the factory calls
    // it on each new job before queueing it. Attaching again moves the count.
    void Attach(ScheduledJob& schedule);

private:
    std::shared_ptr<std::atomic<int32_t>> live_;
};
