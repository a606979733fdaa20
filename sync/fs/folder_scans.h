// The scans of one folder on disk: whether periodic passes are on and which
// pass of this start comes next, the passes and user scans that run, the
// history of those that ended, when the next pass is due, and the folders
// whose listing failed and are listed again alone after a wait.
//
// A scan is one SharedScanState that every job of it holds; only weak
// references stay here, so a scan never outlives its jobs. What a scan needs
// of its folder (the root, the jobs that list, the listener, a timer) comes
// through Host.
//
// Threads: the core message thread (or under the core lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sync/fs/scan_history.h"

class BencodedDict;
class ScheduledTask;
class ZuveZoruzedOruruv;
struct GeneralSettings;

class FolderScans {
public:
    // What the scans ask of their folder.
    class Host {
    public:
        virtual ~Host() = default;
        // Whether periodic passes run at all (the folder's kind may say no).
        virtual bool IsRescanEnabled() const = 0;
        // The finished scans kept in the history.
        virtual size_t GetHistoryLimit() const = 0;
        virtual bool IsStopping() const = 0;
        // A folder in error drops every scan.
        virtual bool IsInError() const = 0;
        virtual std::string GetRootPath() const = 0;
        // The timer thread of the retries; null without a core.
        virtual ZuveZoruzedOruruv* GetMessageThread() const = 0;
        // A state whose end comes back to RecordFinished.
        virtual std::shared_ptr<SharedScanState> MakeScanState() = 0;
        // A pass begins with `request`: its jobs are queued and the folder
        // told (`initial`: this start's first pass).
        virtual void StartPass(const ScanRequest& request, bool initial) = 0;
        // A pass ended, told before the folder's flags move on; then the
        // work that follows a pass.
        virtual void OnPassFinished(const ScanHistoryRecord& record, bool initial) = 0;
        virtual void AfterPassFinished() = 0;
        // Expired states are dropped later, in a turn of their own.
        virtual void PostCleanup() = 0;
        // A folder's listing failed (`first`: the one warning while it
        // stays unlistable; `wait`: seconds to the next try), or, `error` 0,
        // succeeded again.
        virtual void OnListingNoted(const std::string& shown, int error, bool first,
                                    int64_t wait) = 0;
        // Lists the folder at the path on disk below the root ("" the
        // root) again; false when it is gone or no folder any more.
        virtual bool RelistFolder(const std::string& relative_disk_path) = 0;
    };

    // `general` is the general settings of the folder's core (null: the
    // process's).
    explicit FolderScans(std::unique_ptr<Host> host,
                         std::shared_ptr<GeneralSettings> general = nullptr);
    ~FolderScans();
    FolderScans(const FolderScans&) = delete;
    FolderScans& operator=(const FolderScans&) = delete;

    // ---- the periodic flags, saved with the folder ----
    bool IsPeriodicEnabled() const { return periodic_enabled_; }
    void SetPeriodicEnabled(bool on) { periodic_enabled_ = on; }
    // This start's first pass is still owed.
    bool IsInitialPeriodic() const { return initial_periodic_; }
    void SetInitialPeriodic(bool on) { initial_periodic_ = on; }
    bool HasEverStarted() const { return scan_ever_started_; }
    void SetEverStarted(bool on) { scan_ever_started_ = on; }
    // Periodic passes are on and this start's first pass has not run.
    bool IsSecondPeriodic() const { return second_periodic_; }
    // Reads "initial_periodic", "scan_ever_started", "periodic_enabled" and
    // the "scan_history" list.
    void Load(const BencodedDict& state);
    // After start or a settings change; `keep` leaves a restored first pass
    // owed.
    void UpdatePeriodicState(bool keep);
    void Disable();

    // ---- when passes run ----
    bool IsScanInProgress() const;
    bool IsUserScanInProgress() const;
    // Seconds between passes; -1 when rescanning is off.
    int64_t GetRescanInterval() const;
    // Core-clock seconds when the next pass is due: 0 now, -1 never.
    int64_t GetNextPeriodicScanTime() const;
    // Core-clock seconds when the newest recorded scan ended; 0 without one.
    int64_t GetLastScanEndTime() const;
    void RequestRescan() { rescan_requested_ = true; }
    bool IsRescanRequested() const { return rescan_requested_; }

    // ---- passes and user scans ----
    // An automatic request does nothing while a pass runs; a user's
    // interrupts the running one.
    void BeginPeriodicPass(bool user);
    // A user's scan of one folder-relative path: the request its jobs carry.
    ScanRequest BeginPathScan(const std::string& relative_path);
    // A scan ended: its record goes to the history.
    void RecordFinished(const ScanHistoryRecord& finished);
    // Forgets the scans whose jobs are all gone.
    void DropExpired();
    // The finished scans, newest first, then the live ones.
    std::vector<ScanHistoryRecord> GetHistory() const;

    // ---- folders whose listing failed ----
    // The outcome of a folder's listing (`key`: its path on disk below the
    // root, "" for the root; `shown`: its path for the log and the user).
    void NoteListing(const std::string& key, const std::string& shown, int error);
    bool GetListingRetry(const std::string& relative_disk_path, int64_t* due, int64_t* wait) const;
    // Drops the retry task; nothing is listed again afterwards.
    void Stop();

    // Full re-index messages made and not run yet (shared with them).
    const std::shared_ptr<std::atomic<int32_t>>& PendingFullIndexing() const {
        return pending_full_indexing_;
    }

private:
    struct ListingRetry {
        int64_t due = 0;
        int64_t wait = 0;
    };
    // Lists again the folders whose wait is over; true (the task is done).
    bool RunListingRetries();
    // Tracks a new running scan.
    std::shared_ptr<SharedScanState> Track(const std::string& root, bool periodic, bool user);

    std::unique_ptr<Host> host_;
    const std::shared_ptr<GeneralSettings> general_;
    bool periodic_enabled_ = true;
    bool initial_periodic_ = false;
    bool second_periodic_ = false;
    bool scan_ever_started_ = false;
    bool rescan_requested_ = false;
    // Scans that run (or ran and were not cleaned up yet).
    std::vector<std::weak_ptr<SharedScanState>> live_;
    // Finished scans, newest first.
    std::list<ScanHistoryRecord> history_;
    std::map<std::string, ListingRetry> listing_retries_;
    // Looks at the retries when the earliest is due, while there are any.
    std::unique_ptr<ScheduledTask> listing_retry_task_;
    std::shared_ptr<std::atomic<int32_t>> pending_full_indexing_ =
        std::make_shared<std::atomic<int32_t>>(0);
};
