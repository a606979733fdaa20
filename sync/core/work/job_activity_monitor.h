// Which jobs are waiting and running, by activity kind, so that long work can
// be shown to the user and stuck jobs can be found. Jobs report to it through
// Worker::Job (queued, started, gone); it keys running jobs by address and
// calls into a job (GetName, GetDescription) only while the job is listed, so
// every job leaves it before it is destroyed (Worker::Job's destructor sees
// to that). A job's GetDescription is called from other threads while it runs
// (stuck checks, status lists), so it must be safe to call at any time.
//
// Owners: the disk pools keep one, each folder another, the management client
// merges them for its reports.
//
// Threads: every call is safe from any thread; one recursive mutex per
// monitor serialises them, and jobs are called with it held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sync/core/work/worker.h"
#include "sync/util/benc_entity.h"

// The activity kinds a job may be registered under, with the key and the
// text shown to the user for each.
struct JobActivityInfo {
    int32_t kind;
    const char* key;
    const char* display;

    // The entry of a kind. An unknown kind is a soft assertion and answers an
    // entry with empty texts (never null).
    static const JobActivityInfo* Get(int32_t kind);
    static bool Contains(int32_t kind);
};

enum : int32_t {
    kJobActivityNone = 0,
    kJobActivityRunningScript = 5,
    kJobActivityTransferring = 9,
    // Jobs are registered under this kind until their work names a better
    // one; it is left out of status lists.
    kJobActivityDetectStuck = 12,
};

// The description of a job at work: "%s duration: %Ld" for a script run
// (offset in seconds), "%s offset: %Ld" when the offset is not 0, else the
// text itself.
std::string FormatJobDescription(int32_t kind, const std::string& text, int64_t offset);

class JobActivityMonitor {
public:
    // Seconds of a steady clock.
    using Clock = std::function<int64_t()>;
    using JobSet = std::set<const Worker::Job*>;
    struct StuckJobs {
        JobSet stuck;
        JobSet newly_stuck;
    };

    static constexpr uint32_t kDefaultStuckThreshold = 60;

    // A job running `threshold_seconds` or longer is stuck. Without a clock
    // the core's cached steady seconds are used.
    explicit JobActivityMonitor(uint32_t threshold_seconds = kDefaultStuckThreshold,
                                Clock clock = nullptr);
    JobActivityMonitor(const JobActivityMonitor&) = delete;
    JobActivityMonitor& operator=(const JobActivityMonitor&) = delete;

    // A job queued again after a step starts over: it is no longer running.
    void OnJobQueued(const Worker::Job* job);
    void OnJobStarted(const Worker::Job* job);
    // Forgets the job; a job still waiting leaves the pending count.
    void OnJobDestroyed(const Worker::Job* job);
    // The last description seen for the kind.
    void SetJobInfo(int32_t kind, const std::string& text);
    // Names of items in work for a kind (ignored for kind 0 or an empty text).
    void AddKindItem(int32_t kind, const std::string& text);
    void RemoveKindItem(int32_t kind, const std::string& text);

    // Finds the running jobs (with their stuck check on) that have run for
    // the threshold or longer, and logs each one that was not stuck at the
    // previous check, whatever the log mask: a job is reported once per
    // episode of being stuck.
    StuckJobs DetectStuckJobs();
    JobSet GetStuckJobs() const;
    JobSet GetNewlyStuckJobs() const;
    // "<kind's display text>: <description>" for every stuck job that has a
    // description.
    std::vector<std::string> GetStuckJobDescriptions() const;
    // "<kind's display text>: <description>" for every running job, as
    // recorded when it started.
    std::vector<std::string> GetRunningJobDescriptions() const;

    // Adds another monitor's running jobs, pending counts, items and recent
    // infos to this one and empties the other's recent infos. The jobs taken
    // over do not report their end here: merge into a monitor made for one
    // report and let it go after.
    void MergeFrom(JobActivityMonitor& other);

    uint32_t GetThreshold() const;
    // Jobs waiting under the kind (0 when the count went below 0).
    size_t GetPendingCount(int32_t kind) const;
    size_t GetRunningCount(int32_t kind) const;
    // Whether the job is listed as waiting, running or stuck.
    bool IsTracked(const Worker::Job* job) const;
    // The description recorded when the job started; empty when not running.
    std::string GetRunningDescription(const Worker::Job* job) const;
    std::string GetJobInfo(int32_t kind) const;

private:
    friend class JobActivityMonitorSerializer;

    struct Running {
        int64_t start = 0;
        int32_t kind = 0;
        // Read when the job started, on the thread that runs it.
        std::string name;
        std::string description;
    };
    struct Info {
        int64_t time = 0;
        std::string text;
    };

    int64_t Now() const;
    void ForgetLocked(const Worker::Job* job);
    void SetJobInfoLocked(int32_t kind, const std::string& text);

    mutable std::recursive_mutex mutex_;
    std::map<int32_t, int32_t> pending_;
    // The kind each waiting job was counted under.
    std::map<const Worker::Job*, int32_t> queued_;
    std::map<const Worker::Job*, Running> running_;
    std::map<int32_t, Info> recent_infos_;
    std::map<int32_t, std::set<std::string>> kind_items_;
    uint32_t threshold_;
    JobSet stuck_;
    JobSet newly_stuck_;
    const Clock clock_;
};

// The status list of a monitor for the management server's real-time
// reports: per activity kind one info text and a pending count.
class JobActivityMonitorSerializer {
public:
    struct Entry {
        std::string info;
        int64_t pending = 0;
    };

    // One empty entry for every kind of the table but "detect_stuck".
    JobActivityMonitorSerializer();

    // Takes the monitor's recent infos (emptying them), running jobs, pending
    // counts and items. The first text given for a kind is its info, except
    // that a job running past the threshold replaces it with
    // "<description>, works too long (<seconds> secs)".
    void Collect(JobActivityMonitor& monitor);
    // A list of {"name", "info", "q"} dictionaries in kind order.
    BencodedList ToDict() const;
    bool IsEmpty() const;
    const std::map<int32_t, Entry>& GetEntries() const { return entries_; }

private:
    void AddInfo(int32_t kind, const std::string& text);

    std::map<int32_t, Entry> entries_;
};
