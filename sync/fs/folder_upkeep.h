// A folder's upkeep: its four periodic tasks, the clean-up jobs and the
// expiry scan of its trash. "CheckMutex" reads the folder's marker again and
// stops watching while it is in error; "RecheckLockedFiles" retries the files
// whose access was denied; "FixFSErrors" retries the entries whose last disk
// operation failed; "CleanupLocalFiles" drops from the local files tree what
// the folder tree knows now. The tasks are made by StartTasks; "CleanupLocalFiles"
// is armed at once, the other three by the start job when it completes:
// before, they would look at a tree not yet read.
//
// The trash scan expires old items of the folder's trash and unused copies in
// its stream store, after a periodic pass. It runs on a disk thread of the
// folder's drive with its own copy of the stream names still in use, so that
// folder scans completing meanwhile never change the set it walks; the hashes
// of the expired items reach the listener on the controller thread, when the
// scan completes.
//
// What the upkeep needs of its folder comes through Host.
//
// Threads: core message thread (or under the core lock); the trash scan's
// work on a disk thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sync/fs/folder_job_roles.h"

class DiskIO;
class FilesControllerJob;
class FilesControllerListener;
class ScheduledJob;
class ScheduledTask;
class StringSerializable;
class SyncDb;
class SyncFileEntry;
class SyncFileEntryTree;
class SyncTrashFolder;
class TransferSettings;
class ZuveZoruzedOruruv;

class FolderUpkeep final : public UpkeepJobResults {
public:
    class Host {
    public:
        virtual ~Host() = default;
        virtual const StringSerializable& GetLogKey() const = 0;
        // Sets the job up in the folder's queue at once, watched for being
        // stuck.
        virtual void SetupJob(std::unique_ptr<FilesControllerJob> job) = 0;
        // Queues the job in the folder's queue at its turn.
        virtual void QueueJob(std::unique_ptr<FilesControllerJob> job) = 0;
        // The retry of the entry's failed disk operation (of the root's
        // access list for the root's record).
        virtual std::unique_ptr<FilesControllerJob> MakeFixJob(SyncFileEntry& entry) = 0;
        // The job that deletes partial downloads no entry waits for.
        virtual std::unique_ptr<FilesControllerJob> MakeCleanTempFilesJob() = 0;
        virtual bool IsQueueIdle() const = 0;
        virtual SyncFileEntryTree* GetTree() const = 0;
        virtual SyncFileEntryTree* GetLocalFilesTree() const = 0;
        // Once the folder is up, a database or its marker in error: fixes
        // wait until it is past.
        virtual bool AreFixesHeldBack() const = 0;
        // Partial pieces kept too long are let go.
        virtual void UnloadOutdatedPieces() = 0;
        // The marker's error code; 0 when sound.
        virtual int32_t GetMarkerError() const = 0;
        // What the marker check job reads on a disk thread.
        virtual FolderMarker& GetMarker() = 0;
        virtual bool IsInitialized() const = 0;
        virtual bool IsStopping() const = 0;
        // Starts watching the folder when it may; stops watching.
        virtual void ResumeWatching() = 0;
        virtual void PauseWatching() = 0;
        // The folder is looked at whole at its next pass.
        virtual void RequestRescan() = 0;
        // What the trash scan works with; the disk I/O is null and the drive
        // -1 while the folder has none.
        virtual std::shared_ptr<SyncTrashFolder> GetTrash() const = 0;
        virtual std::shared_ptr<SyncDb> GetDb() const = 0;
        virtual std::string GetPrefsFolderPath() const = 0;
        virtual std::string GetRootPath() const = 0;
        virtual std::shared_ptr<DiskIO> GetDiskIO() const = 0;
        virtual int64_t GetFolderDriveId() const = 0;
        // The call, made to do nothing once the folder is gone: a disk job may
        // complete after it.
        virtual std::function<void()> WhileFolderLives(std::function<void()> call) = 0;
        virtual FilesControllerListener& GetListener() = 0;
    };

    explicit FolderUpkeep(std::unique_ptr<Host> host);
    ~FolderUpkeep() override;
    FolderUpkeep(const FolderUpkeep&) = delete;
    FolderUpkeep& operator=(const FolderUpkeep&) = delete;

    // ---- the periodic tasks ----
    // (Re)makes the four tasks on the thread, with the intervals the settings
    // hold at each arming, and arms "CleanupLocalFiles".
    void StartTasks(ZuveZoruzedOruruv& thread, std::shared_ptr<TransferSettings> settings);
    // A folder with no marker file to check: "CheckMutex" stays, under a name
    // of its own, and never makes a job.
    void StubMarkerCheck(ZuveZoruzedOruruv& thread);
    // Drops the tasks; nothing runs from them afterwards.
    void StopTasks();
    // "CheckMutex", "RecheckLockedFiles", "FixFSErrors", "CleanupLocalFiles";
    // null before StartTasks.
    ScheduledTask* FindTask(const std::string& name) const;
    // Arm the task with the reason, when it is made.
    void ScheduleMarkerCheck(const char* reason);
    void ScheduleLockedRecheck(const char* reason) override;
    void ScheduleFixes(const char* reason);
    // Runs "RecheckLockedFiles" at once (asked by the user).
    void RecheckLockedFiles();
    // What the marker check found (the marker's error is read through Host):
    // a sound marker lets the folder watch again, and one that was in error
    // asks for a whole rescan; one in error stops the watch and arms the check
    // again.
    void OnMarkerChecked(bool was_in_error) override;
    // The body of "CleanupLocalFiles": drops the local files tree's leaves
    // the folder tree knows. False (retried a second later) while jobs run.
    bool CleanupLocalFiles();
    // A peer's entry was applied: its leaf in the local files tree goes soon.
    void OnRemoteEntryApplied(const SyncFileEntry& entry);
    // Entries with any fs error, in node order, at most `limit`.
    void GetLockedFiles(std::vector<SyncFileEntry*>* out, size_t limit) const;
    // The entry's fix job, queued; null when none could be made.
    FilesControllerJob* QueueFixJob(SyncFileEntry& entry);
    // The entry's fix job, counted on "FixFSErrors" and set up at once.
    void SetupFixJob(SyncFileEntry& entry);

    // ---- clean-up jobs ----
    // Deletes partial downloads no entry waits for (once per start).
    void QueueCleanTempFiles();
    // Deletes the local copies of a selective folder's downloaded files;
    // always true.
    bool QueueCleanDownloadedFiles();

    // ---- the trash scan ----
    // Queues the expiry scan of the folder's trash and of its stream store;
    // false while stopping, while a scan runs, or without a trash.
    bool StartTrashScan();
    // The scan started at `start_tick` (core ticks, ms) has completed.
    void OnTrashScanFinished(uint64_t start_tick);
    bool IsTrashScanRunning() const { return trash_scan_running_; }
    // A stream's data file the scans found in use: the next trash scan keeps
    // it.
    void NoteStreamInUse(const std::string& name) { stream_data_names_.insert(name); }
    const std::set<std::string>& GetStreamsInUse() const { return stream_data_names_; }

private:
    // The bodies of the scheduled jobs.
    void RunCheckMutex();
    void RunRecheckLockedFiles();
    void RunFixFSErrors();
    // The fix job, counted on `owner` when given.
    std::unique_ptr<FilesControllerJob> MakeFixJob(SyncFileEntry& entry, ScheduledJob* owner);
    // The locked-files job; null when no entry is marked.
    std::unique_ptr<FilesControllerJob> MakeRecheckLockedFilesJob();

    std::unique_ptr<Host> host_;
    std::unique_ptr<ScheduledJob> fix_fs_errors_;
    std::unique_ptr<ScheduledJob> check_mutex_;
    std::unique_ptr<ScheduledJob> recheck_locked_files_;
    std::unique_ptr<ScheduledTask> cleanup_local_files_;
    bool trash_scan_running_ = false;
    // The stream data names the scans found since the last trash scan.
    std::set<std::string> stream_data_names_;
};
