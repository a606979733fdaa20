// The record of one scan of a folder (periodic or asked for by a user): when
// it began, how long it ran and what it found. The files controller keeps a
// list of them in its saved state ("scan_history") and the management client
// reports them. The record of a running scan is the first member of
// SharedScanState, which every job of that scan shares; when the last job lets
// go, the scan is finished.
//
// Threads: a record is a plain value, used by one thread at a time. A
// SharedScanState is shared by jobs on several threads; its destructor runs on
// the thread that drops the last reference.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class BencodedDict;

struct ScanHistoryRecord {
    enum Status : int32_t {
        kNone = 0,
        kRunning = 1,
        kFinished = 2,
        kInterrupted = 3,
        // Running, but another scan of the folder started later.
        kRunningBehind = 4,
    };

    // Clears every field and draws a new id.
    void Reset();
    // A missing key reads as empty, false or 0. A record saved while its scan
    // ran can never finish now: it loads as interrupted.
    void Load(const BencodedDict& dict);
    // A running scan reports the time elapsed so far; an interrupted or empty
    // one neither a duration nor counters.
    void Serialize(BencodedDict* dict) const;

    std::string root;
    bool user = false;
    bool periodic = false;
    int32_t status = kNone;
    int64_t start_time = 0;
    // Cached steady-clock seconds at the start; not saved.
    int64_t start_steady = 0;
    int64_t duration = 0;
    int64_t files = 0;
    int64_t folders = 0;
    int64_t streams = 0;
    int64_t size = 0;
    int64_t size_indexed = 0;
    uint32_t id = 0;
    // Given by the files controller when the scan starts; not saved.
    std::optional<uint32_t> sequence;
    // Of a scan a user forced on a path (above a periodic pass's 0); while
    // it runs, scans of a lower priority show as waiting. Not saved.
    std::optional<int32_t> scan_priority;
};

// How a scan, and every job it makes, was asked for.
struct ScanRequest {
    // Asked for by a user or a peer: the local version is taken as it is.
    bool prioritized = false;
    bool forced = false;
    // The queue priority of the scan's jobs; unset: each job's own.
    std::optional<int32_t> priority;
    // The record of the scan the job belongs to; null outside a scan.
    std::shared_ptr<ScanHistoryRecord> record;

    bool IsCancelled() const { return record && record->status == ScanHistoryRecord::kInterrupted; }
};

// How one file-system event is to be handled: the flags its callers (the
// folder scanner, the scans, the reposts of the event handling) set, and the
// scan it belongs to.
struct FSEventOptions {
    // Look at the path on disk even when its information is already known.
    bool check_on_disk = false;
    // Tell the folder scanner whether the event was taken.
    bool report_back = false;
    // With the parent unknown, post the event again after its parent.
    bool self_repost = false;
    // Confirm the folder's marker file before a vanished path counts as
    // removed.
    bool verify_drive = false;
    ScanRequest scan;
};

// What the jobs of one scan share.
class SharedScanState {
public:
    using FinishedCallback = std::function<void(SharedScanState&)>;

    explicit SharedScanState(FinishedCallback on_finished = nullptr)
        : on_finished_(std::move(on_finished)) {}
    // Hands the state to the finished callback (the files controller files
    // the record).
    ~SharedScanState();
    SharedScanState(const SharedScanState&) = delete;
    SharedScanState& operator=(const SharedScanState&) = delete;

    ScanHistoryRecord record;

private:
    FinishedCallback on_finished_;
};
