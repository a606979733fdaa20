// The files controller of a folder: the local side of a synced folder. It
// keeps the folder's entry trees, runs every piece of local work as an entry
// job through its queue, keeps the folder up with its upkeep (the periodic
// tasks, the clean-up jobs and the trash scan: FolderUpkeep), watches its
// folder while it runs, and stops and goes in order. The folder's transfer
// object owns it through a shared reference; every job and message that
// refers back to it holds it weakly (or from Attach on, strongly) and does
// nothing once it is gone.
//
// Life: made; Init (a new folder) or InitFromState (a restored one); the
// initialisation job completes, the controller is initialised and Resume
// starts watching; running; Stop (once: a second call does nothing; jobs set
// up afterwards are refused); CleanupSyncFolder when the folder is removed;
// destroyed.
//
// The core asks every controller when its periodic scan is due, stops it at
// shutdown and counts live controllers, which must all be gone when the core
// is destroyed. NullSyncFilesController is the controller of a folder whose
// files engine is idle.
//
// Threads: core message thread (or under the core lock); calls of the entry
// queue from any other thread arrive there as messages. The live count from
// any thread (an atomic); what the entry jobs read of the strategy on the
// disk threads is the strategy keeper's.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sync/fs/download_requests.h"
#include "sync/fs/files_controller_listener.h"
#include "sync/fs/folder_copy_source.h"
#include "sync/fs/folder_disk_access.h"
#include "sync/fs/folder_job_reports.h"
#include "sync/fs/folder_job_roles.h"
#include "sync/fs/folder_path_lookup.h"
#include "sync/fs/folder_pattern_lists.h"
#include "sync/fs/folder_policy_answers.h"
#include "sync/fs/folder_tree_changes.h"
#include "sync/fs/fs_probes.h"
#include "sync/fs/jobs/entry_job.h"
#include "sync/fs/jobs/entry_job_controller.h"
#include "sync/fs/jobs/entry_job_queue.h"
#include "sync/fs/sync_mutex_file.h"
#include "sync/util/files/path_vector.h"

class AddedItemsFolder;
class BencodedDict;
class ErrorHandler;
class FSBridgeImplBase;
class FolderAttributes;
class FolderConfigWatch;
class FolderDatabases;
class FolderEntryTrees;
class FolderPaths;
class FolderRootRegistration;
class FolderScanFeedback;
class FolderScans;
class FolderSetup;
class FolderStrategyKeeper;
class FolderTransferGate;
class FolderUpkeep;
class FolderWatch;
class LocalChangeIntake;
class PartialPiecesStorage;
class ReceivedBatches;
class SyncFileEntry;
class SyncFileEntryTree;
class SyncSerializer;
class SyncTrashFolder;
class TransferSettings;
struct FolderScanResult;
struct GeneralSettings;
struct RunContext;
struct ScanRequest;
struct UserKeyLess;

class SyncFilesController : public EntryJobController,
                            public FolderPathLookup,
                            public FolderCopySource,
                            public LocalEntryLookup,
                            public RootFolderMove {
public:
    // Told once the initialisation job has completed.
    using InitCallback = std::function<void()>;

    // `settings` is the folder's own layer; `context` gives the core's
    // message thread, pools and scanner.
    SyncFilesController(std::shared_ptr<TransferSettings> settings,
                        std::shared_ptr<RunContext> context);
    SyncFilesController(const SyncFilesController&) = delete;
    SyncFilesController& operator=(const SyncFilesController&) = delete;
    // Under the core lock: drops the tasks, closes the databases.
    ~SyncFilesController() override;

    // ---- setting up ----
    // A new folder: the initialisation job runs at once. False (nothing set
    // up) when the root is no clean absolute path or the key is missing.
    bool Init(const std::string& root_path, std::shared_ptr<FolderKey> key,
              std::weak_ptr<ErrorHandler> mutex_owner, bool selective,
              FilesControllerListener* listener, std::shared_ptr<DiskIO> disk_io,
              InitCallback callback, std::weak_ptr<JobActivityMonitor> activity);
    // A restored folder from its saved state (the dictionary under "fc" when
    // present, else `state` itself); the initialisation job is queued when
    // `queue` is set, else run at once.
    virtual bool InitFromState(const std::string& root_path, std::shared_ptr<FolderKey> key,
                               std::weak_ptr<ErrorHandler> mutex_owner, const BencodedDict& state,
                               bool selective, FilesControllerListener* listener,
                               std::shared_ptr<DiskIO> disk_io, InitCallback callback,
                               std::weak_ptr<JobActivityMonitor> activity, bool queue);
    // (Re)makes the upkeep's periodic tasks and arms "CleanupLocalFiles"; the
    // start job arms the other three when it completes.
    virtual void InitTasks();
    // What a kind of controller restores from the whole saved state (not
    // only "fc") before its initialisation job starts on a disk thread.
    virtual void RestoreBeforeStart(const BencodedDict& state) { (void)state; }

    // Under the core lock: the root, the key and the trees only; no marker,
    // database, task or job (a folder looked at without starting it). The
    // store is the root's own unless `store` is given. False when the key is
    // missing or the root is no acceptable root.
    bool SetUpBare(const std::string& root_path, std::shared_ptr<FolderKey> key,
                   std::shared_ptr<FSBridgeImplBase> store = nullptr);

    // ---- running and stopping ----
    virtual void Stop();
    // The folder was removed: nothing is saved any more; the mutex file and
    // the database go (the synced-files database when asked); then Stop.
    void CleanupSyncFolder(bool remove_files, bool remove_synced_files_db);
    // Starts watching unless the mutex file is in error, the controller is
    // stopping or already watching.
    void Resume();
    void Suspend();
    void SetListener(FilesControllerListener* listener);
    // Where entries that want their content ask for it (null: nobody); set
    // by the folder before the controller starts, dropped when it stops.
    void SetDownloadRequests(DownloadRequests* downloads);
    virtual void UpdateFSNotifications(bool force);
    virtual void StopWatching();

    // ---- the entry-job queue ----
    // Takes the job (null: only drains). Off the core message thread, nested
    // ten deep or with `post`, the job travels in a message. Every job the
    // controller queues passes here, and its job watch sees each one first.
    void SetupEntryJob(int32_t activity, std::unique_ptr<FilesControllerJob> job,
                       EntryJobOptions options);
    // Before any job is set up; the controller owns the watch and drops it
    // first when it goes, with any job the watch kept.
    void SetJobWatch(std::unique_ptr<EntryJobWatch> watch) { job_watch_ = std::move(watch); }
    // Before any job is set up: the jobs run on these pools and post back
    // through them instead of the core's. Owned and dropped after the job
    // watch.
    void SetJobPools(std::unique_ptr<EntryJobPools> pools) { pools_ = std::move(pools); }
    void QueueEntryJob(std::unique_ptr<FilesControllerJob> job, EntryJobOptions options = {});
    void QueueEntryMessage(std::unique_ptr<BaseEntryMessage> message, EntryJobOptions options = {});
    // `work` on a disk thread of the folder's drive, then `completion` (may
    // be empty) on the core message thread.
    void QueueJob(std::function<void()> work, std::function<void()> completion,
                  FCPriority priority);
    // `body` on the core message thread at its turn in the queue.
    void QueueMessage(std::function<void()> body, FCPriority priority);
    // Keeps a job postponed at the file-count limit until it is restarted or
    // the controller stops.
    void AddPendingAbsolutePathJob(std::unique_ptr<FilesControllerJob> job);
    size_t CountPendingAbsolutePathJobs() const { return absolute_path_jobs_.size(); }

    // ---- state, databases and saving ----
    // Writes "fc" and its dictionary into the folder's state being saved; a
    // controller that never finished starting writes back, key for key, the
    // state it was set up from.
    virtual void SaveState(SyncSerializer* out);
    // The folder's databases, the saving of its changed entries, what the
    // read at start found and the availability file.
    FolderDatabases& Databases() { return *dbs_; }
    const FolderDatabases& Databases() const { return *dbs_; }
    // The preferences folder, the root's identifier and drive, the store
    // account, and the state the folder was restored from.
    FolderSetup& GetSetup() { return *setup_; }
    // The folder's marker file; its error stops watching.
    SyncMutexFile& GetMarkerFile() { return mutex_file_; }
    const SyncMutexFile& GetMarkerFile() const { return mutex_file_; }

    // ---- initialisation steps: subclasses replace single ones ----
    // With transfer_job_mutex_lock on: the marker for the root; `create`
    // writes it now.
    virtual void InitMutexFile(bool create, std::weak_ptr<ErrorHandler> owner);
    virtual void LoadMutexFile(const BencodedDict& state, std::weak_ptr<ErrorHandler> owner);
    // Queues the move of the folder to a new root.
    void ChangeRootFolder(const std::string& root_path);
    // Databases and marker report their state again; changed entries saved.
    void QueueRecheck();
    bool IsIdle() const;
    // Indexing under way now: a live indexing job or a scan in progress (the
    // folder's "indexing" flag also holds for a while after the last one).
    bool HasIndexingWork() const { return live_indexing_jobs_.load() != 0 || IsScanInProgress(); }

    // ---- controller messages ----
    // The body of ChangeRootFolder's message: the root, the lists, the
    // marker file and the trash follow the folder to its new path; a
    // stopping controller is not started again.
    void MoveRootFolder(const std::string& root_path) override;

    // ---- received entries ----
    // A batch of entries a peer sent (taken out of `files`); their
    // signatures are checked on the worker pool and the batch is applied in
    // the order received.
    virtual void AddRemoteFiles(std::vector<std::unique_ptr<SyncFileEntry>>& files,
                                std::shared_ptr<EntryOrigin> source);
    // Peers' batches from their arrival to their jobs, their checks, the end
    // of each batch and of the remote work.
    ReceivedBatches& GetReceivedBatches() { return *received_; }
    // Before any batch arrives; owned and dropped as the job watch is.
    void SetRemoteFilesWatch(std::unique_ptr<RemoteFilesWatch> watch) {
        remote_watch_ = std::move(watch);
    }
    // The entry is to be downloaded to `path` on disk; the folder's strategy
    // decides by default.
    virtual bool SelectFileForDownload(SyncFileEntry* entry, const std::string& path);

    // ---- per-file transfers: where they are made, and what they call back for ----
    FolderTransferGate& GetTransferGate() { return *transfer_gate_; }
    // The pieces of partial downloads that the folder's transfers share.
    const std::shared_ptr<PartialPiecesStorage>& GetPartialPieces() const {
        return partial_pieces_;
    }

    // ---- the controller's kinds ----
    // The controller of a folder kind: kinds 0, 1 and 5 the plain one, 2 and
    // 3 the virtual one (SyncFilesControllerVirtual); null for any other.
    static std::shared_ptr<SyncFilesController> Create(std::shared_ptr<TransferSettings> settings,
                                                       std::shared_ptr<RunContext> context,
                                                       int32_t kind);
    // Only the virtual controller adds items by absolute path: here a soft
    // assertion, and nothing is added.
    virtual void AddFile(const std::string& absolute_path, const std::string& tree_path);
    // Only the virtual controller starts iterations: false here.
    virtual bool StartNewIteration(std::weak_ptr<ErrorHandler> handler);
    // The face of a folder of added items; null for any other kind.
    virtual AddedItemsFolder* AddedItems() { return nullptr; }

    // ---- pattern lists, settings, access lists and locked files ----
    // Sets the lists up, reloads them and hears the settings.
    FolderConfigWatch& ConfigWatch() { return *config_; }
    // The lists' feeds as the config watch sets them up; a kind of
    // controller keeps its own.
    virtual void ResetIgnoreList();
    virtual void LoadIgnoreList(const BencodedDict& state);
    virtual void ResetStreamWhiteList();
    virtual void LoadStreamWhiteList(const BencodedDict& state);
    // The ignore and streams lists and what they answer of paths.
    FolderPatternLists& Lists() { return lists_; }
    // The access-list mode, the attributes written to disk, the streams store.
    FolderAttributes& GetAttributes() { return *attributes_; }

    // ---- upkeep: the periodic tasks, the clean-up jobs, the trash scan ----
    FolderUpkeep& GetUpkeep() { return *upkeep_; }

    // ---- questions ----
    virtual int32_t GetFolderError(bool ignore_databases) const;
    bool IsInitialized() const { return initialized_; }
    bool IsStopping() const { return stopping_; }
    bool IsWatching() const { return watching_; }
    bool IsNoSave() const { return no_save_; }
    // Whether the folder should be registered with the folder scanner now.
    bool WantsFSNotifications() const;
    // The folder's own switch for the scanner's events, kept in its state.
    bool HasFSNotifications() const { return fs_notifications_; }
    void SetFSNotifications(bool on) { fs_notifications_ = on; }
    static int64_t GetLiveCount() { return live_count_.load(); }
    // A folder root: a clean absolute path, or a well-formed "cloud:"
    // location whose path below the container is clean.
    static bool IsAcceptableRoot(const std::string& path);

    virtual bool IsRescanEnabled() const;
    virtual bool IsScanInProgress() const;
    virtual bool IsTrashScanRunning() const;
    // Seconds-clock time at which the next periodic scan is due.
    virtual int64_t GetNextScanTime() const;
    // Periodic scans are on and this start's first pass is still owed: the
    // core starts that pass at once instead of waiting for its due time. Once
    // it ran, the pass comes at its interval, not at every tick.
    virtual bool IsPeriodicScanEnabled() const;
    virtual void StartPeriodicScan();
    // Empty when the root is not known.
    virtual std::string GetRootPath() const { return root_path_; }
    // The drive the folder lies on; all bits set when it is not known.
    uint64_t GetDriveId() const override;
    virtual bool IsVirtual() const { return false; }
    virtual bool IsMobileBackup() const { return false; }

    // ---- path lookups the file jobs make through the controller ----
    PathVector ToLocalPath(const std::string& path) const override;
    PathVector ParseLocalPath(const std::string& text) const override;
    // Null when the folder has no tree loaded.
    SyncFileEntryTree* GetTree() const override;
    SyncFileEntryTree* GetLocalFilesTree() const override;
    SyncFileEntry* FindEntryByPathVector(const PathVector& components) const override;
    SyncFileEntry* FindEntryByDiskPath(const PathVector& components) const override;

    // ---- EntryJobController: the queue, and the roles the jobs reach ----
    FolderPolicyAnswers& Policy() override { return *policy_; }
    const FolderPolicyAnswers& Policy() const { return *policy_; }
    StoreTraits& Store() override { return *policy_; }
    const StoreTraits& Store() const { return *policy_; }
    FolderDiskAccess& Disk() override { return *disk_; }
    const FolderDiskAccess& Disk() const { return *disk_; }
    FolderTreeChanges& Changes() override { return *changes_; }
    ScanFeedback& Scans() override;
    FolderJobReports& Reports() override { return *reports_; }
    EntryJobQueue& GetJobQueue() override { return queue_; }
    const StringSerializable& GetLogKey() const override;
    bool IsControllerThread() const override;
    bool PostToControllerThread(std::function<void()> call) override;
    bool IsShuttingDown() const override { return stopping_; }
    std::shared_ptr<EntryJobServices> GetServices() const override;
    std::shared_ptr<JobActivityMonitor> GetActivityMonitor() const override;
    int64_t GetFolderDriveId() const override {
        return pools_ ? pools_->GetDriveId() : folder_drive_id_;
    }
    int32_t GetDiskWorkerPoolSize() const override;
    const FolderKey* GetFolderKey() const override { return folder_key_.get(); }
    void OnFileEntryJobCountChanged(int delta) override;
    void OnIndexingJobCountChanged(int delta) override { live_indexing_jobs_ += delta; }
    std::shared_ptr<FolderRoot> GetFolderRoot() const override { return disk_->GetFolderRoot(); }

    // ---- indexing local files ----
    // The entry's path is scanned again (for now: at the folder's next scan).
    virtual void RescanEntry(const SyncFileEntry& entry);
    SyncFileEntry* FindParentEntry(const FSPathContext& context) const override;
    virtual void ScanPath(const std::string& path, uint32_t flags);

    // ---- what the strategy asks that the entry jobs ask too ----
    std::shared_ptr<FolderKey> GetSharedFolderKey() const override { return folder_key_; }
    std::shared_ptr<TransferSettings> GetSettings() const { return settings_; }
    // The general settings of the folder's core; outside a core, the
    // process's. Shared with the parts that hold them.
    std::shared_ptr<GeneralSettings> GetSharedGeneralSettings() const;
    void SetTrashFolder(std::shared_ptr<SyncTrashFolder> trash) { trash_ = std::move(trash); }
    // Queues the job that deletes the entry's item from this device.
    bool QueueRemovePathJob(SyncFileEntry* entry, bool from_all_devices);
    // The keeper of the folder's strategy (null while none could be made),
    // which answers what the strategy asks of the folder.
    FolderStrategyKeeper& GetStrategyKeeper() { return *strategy_keeper_; }
    const FolderStrategyKeeper& GetStrategyKeeper() const { return *strategy_keeper_; }
    // Whether the strategy now in place uses placeholders; a kind of
    // controller may answer its own way.
    bool UsesPlaceholders() const override;
    const FSProbesController& GetProbes() const { return probes_; }

    // ---- what the folder scanner asks ----
    // The registration with the scanner and what the scanner asks.
    FolderWatch& GetWatch() { return *watch_; }
    // Looks at the absolute path now (the scan watch may take it); false:
    // the change is left to the folder's next scan.
    bool ScanPathNow(const std::string& path, bool notification);
    // Before any scan is asked for; owned and dropped as the job watch is.
    void SetScanWatch(std::unique_ptr<FolderScanWatch> watch) { scan_watch_ = std::move(watch); }

    // ---- entries by path, identifier and digest; paths; conflict names ----
    // The trees, the file-id map and the availability records.
    FolderEntryTrees& Trees() { return *trees_; }
    const FolderEntryTrees& Trees() const { return *trees_; }
    // Turning paths into paths below the root and back; conflict names.
    FolderPaths& Paths() { return *paths_; }
    const FolderPaths& Paths() const { return *paths_; }
    // An absolute path below the root.
    SyncFileEntry* FindLocalEntry(const std::string& path) const override;

    // ---- file-system events: the checks, renames and streams are the intake's ----
    // The decision once the path's information is known (a kind of
    // controller may replace it).
    virtual void ProcessFSEvent(FSPathContext& context, const std::shared_ptr<SyncFileInfo>& second,
                                bool track_renames, const ScanRequest& request);
    void QueueNewEntryJob(const FSPathContext& context, int32_t type, const ScanRequest& request);
    // Only while named streams are synced and the context has information.
    virtual void QueueReadStreamsJob(const FSPathContext& context, const ScanRequest& request);
    // The intake of local changes (and the time of the last indexed entry).
    LocalChangeIntake& LocalChanges() { return *local_; }

    // ---- scans, scan requests, the scan history, forced indexing ----
    // Queues the start of a periodic pass: an automatic one does nothing
    // while a pass runs; a user's interrupts the running one.
    void StartPeriodicScan(bool user);
    // A user's scan of a folder-relative path; empty: the whole folder now.
    virtual void ForceScanPath(const std::string& relative_path);
    // A scan of the absolute folder path: the synced-files walk for the first
    // pass of an iterative transfer, else a folder scan.
    virtual void QueueFolderScan(const std::string& path, const ScanRequest& request);
    // A scan of the entry's folder whose names are checked on disk.
    virtual void QueueEntryScan(SyncFileEntry* entry, const std::string& path,
                                const ScanRequest& request);
    // A scan of a folder that became new in the tree, at the information's
    // path; its names are checked on disk when the request is prioritized.
    virtual void QueueEntryScanWithInfo(SyncFileEntry* entry, const SyncFileInfo& info,
                                        const ScanRequest& request);
    virtual void ScanEntry(const SyncFileEntry& entry) { RescanEntry(entry); }
    // The periodic flags, when passes are due, the running scans, their
    // history and the retried listings.
    FolderScans& GetScans() { return *scans_; }
    const FolderScans& GetScans() const { return *scans_; }
    // What the scanning jobs hand back, listings' checks, forced scans and
    // indexing.
    FolderScanFeedback& GetScanFeedback() { return *scan_feedback_; }

    // ---- watching ----
    // Starts watching the folder for changes when its marker is sound, the
    // controller is not stopping and watching is off; true when it started.
    bool ResumeWatching();
    void PauseWatching();

    // ---- the root access-list jobs ----
    // Reads the root's owner, group and mode again (ACL sync only); the
    // request ties the read to a periodic scan.
    void QueueRootAclScan(const ScanRequest& request);
    // Takes out of a managed folder the files of the users (32-byte keys)
    // who no longer hold a write entry. Under the core lock.
    void RecheckFilesForUsers(const std::set<ByteVector, UserKeyLess>& users);

protected:
    // ---- steps of setting up; subclasses replace the virtual ones ----
    virtual void InitPrefsFolder(const BencodedDict& state);
    // The folder's drive in the disk pool, as the settings choose it.
    void SetupDiskIO();
    virtual void SetRootPath(const std::string& root_path);
    virtual void UpdatePeriodicScanState(bool from_state);

    // The folder's root and marker are in place: removals may be believed.
    bool IsDriveMounted() const;

    // Under the core lock: the steps both set-ups share, up to the start job.
    bool BeginInit(const std::string& root_path, std::shared_ptr<FolderKey> key,
                   std::weak_ptr<ErrorHandler> mutex_owner, FilesControllerListener* listener,
                   bool selective, std::shared_ptr<DiskIO> disk_io, const BencodedDict* saved);
    // The start job: queued with `queue`, else run at once.
    void StartInitJob(const BencodedDict& state, InitCallback callback, bool queue);

    std::shared_ptr<SyncFilesController> SharedSelf();

    const std::shared_ptr<TransferSettings> settings_;
    const std::shared_ptr<RunContext> context_;
    // The entry trees, the file-id map and the availability records.
    std::unique_ptr<FolderEntryTrees> trees_;
    std::string root_path_;
    std::shared_ptr<SyncTrashFolder> trash_;
    std::shared_ptr<FolderKey> folder_key_;
    std::weak_ptr<ErrorHandler> mutex_owner_;

private:
    std::shared_ptr<PartialPiecesStorage> partial_pieces_;

protected:
    std::shared_ptr<FSBridgeImplBase> bridge_;
    std::unique_ptr<FolderRootRegistration> root_registration_;
    std::atomic<int32_t> live_indexing_jobs_{0};
    char separator_ = '/';
    std::weak_ptr<JobActivityMonitor> activity_listener_;
    // What the folder's file system can do; the owner is not kept (the
    // controller owns the probes).
    FSProbesController probes_;
    SyncMutexFile mutex_file_;
    // The folder database, its synced-files record and the saves. After the
    // trees it was handed.
    std::unique_ptr<FolderDatabases> dbs_;
    // The preferences folder, the root's identity and the restored state.
    // Early: the other objects' hosts ask it for the preferences folder as
    // long as they live.
    std::unique_ptr<FolderSetup> setup_;

    bool stopping_ = false;
    bool watching_ = false;
    bool fs_notifications_ = true;
    bool initialized_ = false;
    bool no_save_ = false;

    NullFilesControllerListener null_listener_;
    FilesControllerListener* listener_ = &null_listener_;
    NullDownloadRequests null_downloads_;
    DownloadRequests* downloads_ = &null_downloads_;

private:
    int64_t folder_drive_id_ = -1;
    std::shared_ptr<DiskIO> disk_io_;

protected:
    EntryJobQueue queue_;
    std::list<std::unique_ptr<FilesControllerJob>> absolute_path_jobs_;
    std::unique_ptr<FolderScans> scans_;
    // Peers' batches from their arrival to their jobs. Declared after the
    // tree: its memory reserve goes first.
    std::unique_ptr<ReceivedBatches> received_;

private:
    std::unique_ptr<EntryJobWatch> job_watch_;
    std::unique_ptr<FolderScanWatch> scan_watch_;
    std::unique_ptr<RemoteFilesWatch> remote_watch_;
    std::unique_ptr<EntryJobPools> pools_;
    // The adapters through which the owned objects below reach the
    // controller, and the factories that make each object with its adapter
    // (sync_files_controller_hosts.h, for the controller's own files only).
    struct Hosts;

    // Under the core lock: stores the root, registers it and makes its bridge.
    bool SetRootFolder(const std::string& root_path);
    void CreateTrees();
    void QueueCleanupSyncFolderJob();
    // What a listing's checks hand on. The verification job reads the marker
    // and the root on a disk thread, then comes back with the drive
    // verified: false while it is not available.
    bool QueueVerifyFilesRemovedJob(SyncFileEntry* folder, const FolderScanResult& result);
    // The path of an entry a listing did not find, handed to the event
    // handling with a check on disk (the scan watch may take it): false while
    // that is not available (the entry stays).
    bool CheckMissingPath(SyncFileEntry* entry);
    void QueueFixConflictNameJob(SyncFileEntry* entry);
    // The job that indexes one named stream of a file.
    void QueueStreamEntryJob(const FSPathContext& context, const ScanRequest& request);

    static inline std::atomic<int64_t> live_count_{0};

    // How paths are turned and conflict names made. Before the strategy
    // keeper, which holds it.
    std::unique_ptr<FolderPaths> paths_;
    FolderPatternLists lists_;
    std::unique_ptr<FolderAttributes> attributes_;
    // Sets the lists up and hears them and the settings. After the lists:
    // it takes itself off them when it goes.
    std::unique_ptr<FolderConfigWatch> config_;
    std::unique_ptr<FolderTransferGate> transfer_gate_;
    // What the disk's changes become: events, indexed entries, renames.
    // After the trees and the lists it was handed.
    std::unique_ptr<LocalChangeIntake> local_;
    // What the scanning jobs hand back. Declared after the scans, the
    // intake and the trees it was handed.
    std::unique_ptr<FolderScanFeedback> scan_feedback_;
    std::unique_ptr<FolderUpkeep> upkeep_;
    // The folder's place on disk and its jobs' reports.
    std::unique_ptr<FolderDiskAccess> disk_;
    std::unique_ptr<FolderJobReports> reports_;
    // What the jobs and peers change in the tree. Last: it refers to the
    // trees and the received batches.
    std::unique_ptr<FolderTreeChanges> changes_;
    // The settings, the strategy's answers, the modes and the store's
    // capabilities the jobs ask for. It reads the lists, the probes and the
    // access-list mode, and asks the strategy keeper for the strategy.
    std::unique_ptr<FolderPolicyAnswers> policy_;
    // The registration with the scanner. After the scans and the policy it
    // was handed.
    std::unique_ptr<FolderWatch> watch_;
    // The folder's strategy and the folder as it sees it. Last: the strategy
    // goes before the objects the keeper was handed.
    std::unique_ptr<FolderStrategyKeeper> strategy_keeper_;
};
