// Which jobs are waiting and running, by activity kind, so that long work can
// be shown to the user and stuck jobs can be found. Jobs report to it through
// Worker::Job; it keys them by address and never calls into a job after
// OnJobDestroyed. Safe for concurrent use.
//
// Only the bookkeeping the workers need is here; the stuck-job report and the
// running-job lists belong to the job-activity subsystem.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "sync/core/work/worker.h"

// The activity kinds a job may be registered under.
struct JobActivityInfo {
    int32_t kind;
    const char* key;

    // The entry of a kind, or null when the kind is unknown.
    static const JobActivityInfo* Get(int32_t kind);
};

enum : int32_t {
    kJobActivityNone = 0,
    // Jobs are registered under this kind until their work names a better one.
    kJobActivityDetectStuck = 12,
};

class JobActivityMonitor {
public:
    JobActivityMonitor() = default;
    JobActivityMonitor(const JobActivityMonitor&) = delete;
    JobActivityMonitor& operator=(const JobActivityMonitor&) = delete;

    void OnJobQueued(const Worker::Job* job);
    // Reads the job's description before taking the monitor's lock.
    void OnJobStarted(const Worker::Job* job);
    void OnJobDestroyed(const Worker::Job* job);
    void SetJobInfo(int32_t kind, const std::string& text);

    size_t GetPendingCount(int32_t kind) const;
    size_t GetRunningCount(int32_t kind) const;
    bool IsTracked(const Worker::Job* job) const;
    // The description recorded when the job started; empty when not running.
    std::string GetRunningDescription(const Worker::Job* job) const;
    std::string GetJobInfo(int32_t kind) const;

private:
    struct Running {
        int32_t kind;
        std::chrono::steady_clock::time_point start;
        std::string description;
    };
    struct Info {
        std::chrono::steady_clock::time_point time;
        std::string text;
    };

    mutable std::mutex mutex_;
    std::map<const Worker::Job*, int32_t> pending_;
    std::map<const Worker::Job*, Running> running_;
    std::map<int32_t, Info> info_;
};
