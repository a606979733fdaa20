/*
 * Hands finished jobs to the thread that drains their queue, holding the mutex only to move them.
 * PostCompleted appends a job and copies the wake function in one locked step, then WakeQueue
 * calls it unlocked. ProcessCompleted swaps the whole list out, sorts it and completes what it
 * can. wakes_running ties posting to unregistering: it is raised in that same locked step, and
 * UnregisterCompletionQueue waits for it to reach 0. t_waking marks the thread that must not wait.
 */
#include "sync/core/work/work_completer.h"

#include <algorithm>
#include <exception>

#include "sync/logging/pnlog.h"

namespace {
// The completer whose wake function this thread is running, so that a wake
// function that unregisters its own queue does not wait for itself.
thread_local const WorkCompleter* t_waking = nullptr;
}  // namespace

// Jobs move out under the lock and are destroyed after it. Running wake functions are not waited
// for, and they touch this object when they end, so workers must have stopped posting first.
WorkCompleter::~WorkCompleter() {
    std::vector<JobVector> dropped;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        for (auto& [id, queue] : queues_) dropped.push_back(std::move(queue.finished));
        queues_.clear();
    }
}

uint32_t WorkCompleter::RegisterCompletionQueue(std::function<void()> wake) {
    uint32_t id;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        id = next_id_++;
        // An empty function still gives a non-null pointer, so such a queue takes jobs and is just
        // not woken. Shared ownership lets a worker finish its call after unregistering has reset
        // this pointer.
        queues_[id].wake = std::make_shared<const std::function<void()>>(std::move(wake));
    }
    DebugLog(LOG_FS, "register completion queue with id %u", id);
    return id;
}

void WorkCompleter::UnregisterCompletionQueue(uint32_t id) {
    JobVector dropped;
    {
        std::unique_lock<std::recursive_mutex> lock(mutex_);
        auto it = queues_.find(id);
        if (it != queues_.end()) {
            // Reset before the wait, which releases the mutex: from here on PostCompleted refuses
            // jobs for this id, so wakes_running can only fall.
            it->second.wake.reset();
            dropped.swap(it->second.finished);
            if (t_waking != this) {
                bool idle = wake_finished_.wait_for(lock, kWakeDrainTimeout, [this, id] {
                    auto entry = queues_.find(id);
                    return entry == queues_.end() || entry->second.wakes_running == 0;
                });
                if (!idle) {
                    LogAlways("completion queue %u: wake function still running after %u ms", id,
                              static_cast<unsigned>(kWakeDrainTimeout.count()));
                }
            }
            // Erased by id, not by `it`: while the wait had the mutex released, another thread may
            // have erased the entry.
            queues_.erase(id);
        }
    }
    DebugLog(LOG_FS, "unregister completion queue with id %u", id);
    while (!dropped.empty()) dropped.pop_back();
}

void WorkCompleter::PostCompleted(std::unique_ptr<Worker::Job>& job) {
    if (!job) return;
    const uint32_t id = static_cast<uint32_t>(job->GetCompletionQueue());
    std::shared_ptr<const std::function<void()>> wake;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        auto it = queues_.find(id);
        if (it == queues_.end() || !it->second.wake) return;
        it->second.finished.push_back(std::move(job));
        wake = it->second.wake;
        ++it->second.wakes_running;
    }
    WakeQueue(id, *wake);
}

void WorkCompleter::WakeQueue(uint32_t id, const std::function<void()>& wake) {
    // Counted as running until it returns, also when it throws, so that
    // unregistering waits for it.
    struct Finish {
        WorkCompleter* self;
        uint32_t id;
        const WorkCompleter* previous;
        ~Finish() {
            t_waking = previous;
            bool unregistering = false;
            {
                std::lock_guard<std::recursive_mutex> lock(self->mutex_);
                auto it = self->queues_.find(id);
                if (it != self->queues_.end()) {
                    --it->second.wakes_running;
                    // Unregistering drops the wake function first, then waits.
                    unregistering = !it->second.wake;
                }
            }
            if (unregistering) self->wake_finished_.notify_all();
        }
    } finish{this, id, t_waking};
    t_waking = this;
    // Called on a worker thread: an escaping exception would end the process.
    try {
        if (wake) wake();
    } catch (...) {
        LogAlways("completion queue %u: wake function threw", id);
    }
}

void WorkCompleter::ProcessCompleted(uint32_t id) {
    JobVector jobs;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        auto it = queues_.find(id);
        if (it == queues_.end()) return;
        jobs.swap(it->second.finished);
    }
    if (jobs.empty()) return;

    std::stable_sort(jobs.begin(), jobs.end(),
                     [](const auto& a, const auto& b) { return a->Precedes(*b); });
    // A job that completes can unblock one set aside earlier in the pass (the
    // sort cannot order every mix of jobs), so sweep again while any does.
    JobVector waiting;
    // With number 0 due next and jobs lined up as 1, 0, the first sweep completes 0 and sets 1
    // aside, and the second completes 1. A further sweep needs a completion in the one before, so
    // the loop ends.
    while (CompletePass(jobs, waiting) && !waiting.empty()) {
        jobs.swap(waiting);
        waiting.clear();
    }
    if (waiting.empty()) return;

    JobVector dropped;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        auto it = queues_.find(id);
        if (it == queues_.end() || !it->second.wake) {
            dropped.swap(waiting);
        } else {
            // These go behind jobs posted in the meantime; the next pass sorts them all again. No
            // wake is sent, so they wait for the next ProcessCompleted call.
            for (auto& job : waiting) it->second.finished.push_back(std::move(job));
        }
    }
}

bool WorkCompleter::CompletePass(JobVector& jobs, JobVector& waiting) {
    bool completed = false;
    for (auto& job : jobs) {
        // A yes must be followed by Complete: for an ordered job it has already moved the sequence
        // on to the next number.
        if (job->CanComplete()) {
            CompleteJob(std::move(job));
            completed = true;
        } else {
            waiting.push_back(std::move(job));
        }
    }
    jobs.clear();
    return completed;
}

void WorkCompleter::CompleteJob(std::unique_ptr<Worker::Job> job) {
    // Comes before Complete so that the monitor no longer calls into the job while Complete runs.
    job->ClearActivity();
    try {
        job->Complete();
    } catch (const std::exception& e) {
        LogAlways("completion of job %s threw: %s", job->GetName().c_str(), e.what());
    } catch (...) {
        LogAlways("completion of job %s threw an unknown exception", job->GetName().c_str());
    }
}
