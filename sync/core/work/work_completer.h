// The meeting point between workers and the threads that own the jobs' data.
//
// Each consuming thread (the core message thread, the network thread, the HTTP
// client's thread) registers a completion queue with a wake function and gets
// an id; jobs carry that id. A worker posts a finished job here, the job is
// appended to its queue and the queue's wake function is called; the owning
// thread then drains the queue with ProcessCompleted, which calls Complete.
//
// Threads: RegisterCompletionQueue, UnregisterCompletionQueue and
// PostCompleted are safe from any thread. ProcessCompleted of one id must be
// called from one thread only (ordered completion relies on it).
//
// Locks: the completer's mutex guards the queues and nothing else; wake
// functions, Complete and job destructors all run without it. After
// UnregisterCompletionQueue returns, the queue's wake function is not running
// and will not be called again, so its owner may free what it signals.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "sync/core/work/worker.h"

class WorkCompleter : public Worker::Completer {
public:
    // How long unregistering waits for a wake function still running on a
    // worker thread.
    static constexpr std::chrono::milliseconds kWakeDrainTimeout{5000};

    WorkCompleter() = default;
    WorkCompleter(const WorkCompleter&) = delete;
    WorkCompleter& operator=(const WorkCompleter&) = delete;
    // Destroys every job still waiting, without Complete.
    ~WorkCompleter() override;

    // The wake function must only signal its thread; it must not wait for it.
    uint32_t RegisterCompletionQueue(std::function<void()> wake);
    // Drops the jobs waiting in the queue without Complete. Ids are not reused.
    void UnregisterCompletionQueue(uint32_t id);
    // Takes the job when its queue is registered; otherwise leaves it in `job`.
    void PostCompleted(std::unique_ptr<Worker::Job>& job) override;
    // Completes, in order, every job of the queue that can complete now and
    // keeps the others for a later pass. A job whose Complete throws is
    // logged and destroyed, and the pass goes on.
    void ProcessCompleted(uint32_t id);

private:
    using JobVector = std::vector<std::unique_ptr<Worker::Job>>;
    struct CompletionQueue {
        std::shared_ptr<const std::function<void()>> wake;
        JobVector finished;
        int wakes_running = 0;
    };

    void WakeQueue(uint32_t id, const std::function<void()>& wake);
    static void CompleteJob(std::unique_ptr<Worker::Job> job);
    // One sweep over the jobs; returns whether any completed.
    static bool CompletePass(JobVector& jobs, JobVector& waiting);

    std::recursive_mutex mutex_;
    std::condition_variable_any wake_finished_;
    // Entries are removed when unregistered: a missing entry behaves as an
    // unregistered queue.
    std::map<uint32_t, CompletionQueue> queues_;
    uint32_t next_id_ = 0;
};
