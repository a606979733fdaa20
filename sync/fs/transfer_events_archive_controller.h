// The index of zipped event-log archives under the storage folder's events
// root, by transfer id and by hour, for the upload of event logs.
//
// Each transfer writes hourly logs into a sub-folder of the events root and
// zips them when full. Archive names:
//
//   events_log_<id>_<time>[_.]...zip       in any sub-folder
//   transfer_job_log_<id>.txt.<time>.zip   older job logs, only in the
//                                          sub-folder "legacy script logs"
//
// <id> is alphanumeric, <time> decimal seconds since 1970. A file whose name
// does not follow its kind's rule is never indexed nor deleted. An archive is
// expired once its time lies at least history_time_limit days and one hour
// in the past; one with a future time is kept.
//
// The index is built once by a scan of the events root on the database pool
// (which deletes archives that are already expired); archives recorded
// before the scan completes wait in a queue and join the index after it.
// Expiry runs at most once a day. Scan, removal and migration run on the
// database pool; their completions on the core message thread.
//
// Threads: core message thread (or under the core lock); CallWhenScanned and
// CancelWhenScanned take the core lock themselves. Held by shared pointer:
// the scan job keeps only a weak reference, so the controller may go first.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class DiskIO;
struct GeneralSettings;

class TransferEventsArchiveController
    : public std::enable_shared_from_this<TransferEventsArchiveController> {
public:
    // transfer id -> time -> archive paths
    using Index = std::map<std::string, std::map<int64_t, std::set<std::string>>>;
    struct PendingArchive {
        std::string id;
        int64_t time = 0;
        std::string path;
    };

    static constexpr char kLegacyFolder[] = "legacy script logs";

    // `events_root`: the storage folder's "events" folder. `general` is the
    // general settings of the core whose storage folder it is (null: the
    // process's).
    TransferEventsArchiveController(std::shared_ptr<DiskIO> disk_io, std::string events_root,
                                    std::shared_ptr<GeneralSettings> general = nullptr);
    TransferEventsArchiveController(const TransferEventsArchiveController&) = delete;
    TransferEventsArchiveController& operator=(const TransferEventsArchiveController&) = delete;

    // Queues the scan of the events root.
    void ScanForEventLogs();
    // A newly zipped events log of the transfer.
    void RecordArchive(const std::string& id, const std::string& path);
    // Deletes the expired archives, at most once a day and only after the
    // scan.
    void RemoveOldArchives();
    // Runs `call` now when scanned, else after the scan; a later call with
    // the same name replaces one still waiting.
    void CallWhenScanned(const std::string& name, std::function<void()> call);
    // Drops the waiting call of that name; an empty name drops them all.
    void CancelWhenScanned(const std::string& name);
    bool IsScanned() const { return scanned_; }

    // The archives of the transfer whose hour lies from `from`'s hour to
    // `to`, in time order.
    std::vector<std::string> GetArchivesInRange(const std::string& id, int64_t from,
                                                int64_t to) const;
    // The archives of the hours of `day` whose bits are set in `mask` (bit h
    // for hour h; bits 24 and up are ignored).
    std::vector<std::string> GetArchivesForHours(const std::string& id, int64_t day,
                                                 uint32_t mask) const;
    std::vector<std::string> GetAllArchives(const std::string& id) const;
    // Moves the older job-log archives (transfer id -> archive path) into
    // the legacy folder.
    void MigrateScriptLogs(const std::map<std::string, std::string>& logs);

    // The scan's result, on the core thread.
    void OnScanComplete(Index& index);

    // Name rules: the time or id a file name gives (0 or empty when it does
    // not follow the rule).
    static uint64_t EventsLogTime(const std::string& name);
    static std::string EventsLogId(const std::string& name);
    static uint64_t LegacyLogTime(const std::string& name);
    static std::string LegacyLogId(const std::string& name);
    // The retention rule against the wall clock and the history_time_limit
    // of `general`.
    static bool IsExpired(int64_t time, const GeneralSettings& general);

private:
    void AppendPaths(const std::set<std::string>& paths, std::vector<std::string>& out) const;

    std::shared_ptr<DiskIO> diskIO_;
    std::string eventsRoot_;
    const std::shared_ptr<GeneralSettings> general_;
    Index index_;
    bool scanned_ = false;
    std::map<std::string, std::function<void()>> waiting_;
    int64_t nextExpiryCheck_ = 0;
    std::deque<PendingArchive> pending_;
};
