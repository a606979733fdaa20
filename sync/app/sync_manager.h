// The core's central object. The program makes one (Create), which hands it
// back to its maker and places it in the run's core slot for the front end;
// a process may run further cores beside it (peer tests do), each made with
// its own storage folder. It owns the core's shared services (disk I/O
// pools, worker pool, resolver, scanner, HTTP pool, file-hash index, torrent
// controller, notification and feedback holders), the folders and transfer
// jobs, and runs the once-a-second tick and the ordered shutdown.
//
// Every core has its own storage folder, message thread, listener list, run
// context and services. What a process has once stays with the program's
// core: the core lock (one lock serialises all cores), the global settings
// ("settings.dat", which holds the peer id), the listening sockets, the relay
// connections, the API routes, the settings file's link to the core, the
// event-id source of entries and access-list entries, the folder
// configurations fetched by key, the profiler and the machine's resource
// monitor. Another core neither starts nor stops those.
//
// Threads: construction, Start and destruction on one start-up thread.
// SecondsTick, posted callbacks and packet processing run on the core's
// message thread under the core lock; other operations take the core lock
// themselves. The event-id counter has its own mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sync/app/core_state_file.h"
#include "sync/app/session_stat_controller.h"
#include "sync/cloud/cloud_request_stop.h"
#include "sync/cloud/cloud_retry_pauses.h"
#include "sync/core/add_folder_params.h"
#include "sync/core/agent_tags.h"
#include "sync/core/core_listener_list.h"
#include "sync/core/core_lock.h"
#include "sync/core/folder_conflicts.h"
#include "sync/core/suspend_state.h"
#include "sync/core/sync_activity.h"
#include "sync/core/sync_core_listener.h"
#include "sync/management/history_reporter.h"
#include "sync/management/speed_scheduler.h"
#include "sync/notifications/event_notifications_controller.h"
#include "sync/settings/directory_root.h"
#include "sync/settings/sync_error.h"
#include "sync/transfer/transfer_stats.h"
#include "sync/util/byte_vector.h"
#include "sync/util/posix/command_line_args.h"
#include "sync/util/posix/thrsync_posix.h"

class AccessRequestHost;
class AccessRequestList;
class BaseAes;
class BaseHash;
class BaseTransfer;
class BencodedDict;
class BencodedList;
class CoreState;
class FolderKey;
struct GeneralSettings;
class DiskIO;
class DiskIOCache;
class DiscoveryTriage;
class EntryController;
class CrashReportUploader;
class EmailCollection;
class FeedbackManager;
class ManagerFeedbackHost;
class ManagerNotificationHost;
class NotificationHost;
class NetworkReachability;
class GlobalFileStorage;
class HttpConnectionPool;
class IdentityDB;
class ManagedClient;
class ManagerCoreFolders;
class ManagerDeviceFolderCore;
class MasterFolderController;
class SettingsCoreLink;
class SyncConfig;
class SyncLogController;
class SystemResources;
class WebuiSettings;
class ScriptLauncher;
class SyncFolder;
class MasterShareFilesJob;
class ManagerDesktopTasks;
class TransferJob;
class JobScriptOutputSink;
class TransferEventsLogs;
class MCEventHandler;
class BaseJSApi;
class SyncJSApi;
class WebuiActionDispatch;
class WebUIEventListener;
class ManagerUiCore;
class LocalApi;
class TorrentController;
class Torrent;
class TorrentHashController;
class CoreSlot;
class MainLoopPoster;
struct ProgramUi;
class UiFrontEnd;
class UserIdentity;
class WorkerPool;
class ZuveZoruzedOruruv;
struct DataPipeThreadConfig;
struct PacketSource;
struct PeerLogin;
struct SockAddr;
struct RunContext;

class SyncManager : public SyncCoreListener, public CoreStateProvider {
public:
    // How long the shutdown waits for transfers to unload and for the
    // connection pool to empty before it goes on without them.
    static constexpr int64_t kUnloadLimitSeconds = 60;
    static constexpr std::chrono::seconds kPoolReleaseLimit{30};
    // Between two checks of the connection pool at shutdown.
    static constexpr uint64_t kPoolCheckDelayUs = 100000;

    // What a core is made with.
    struct CoreOptions {
        // Its storage folder; empty: the process's (GetStoragePath).
        std::string storage_path;
        // The file calls of its saves; null: the operating system's.
        Env* env = nullptr;
        // What the user interface's actions ask of the desktop; null: the
        // headless answers.
        std::shared_ptr<UiFrontEnd> front_end;
        // The interface's state the core shares with its front end; null:
        // one of the core's own.
        std::shared_ptr<ProgramUi> ui;
        // Where the front end finds this core while it lives; null: nowhere.
        std::shared_ptr<CoreSlot> slot;
        // The program's first run on its storage folder (no settings file
        // was there): its core sends the install event.
        bool first_run = false;
        // The general settings of a core other than the program's; null: the
        // process's record, which the settings file keeps.
        std::shared_ptr<GeneralSettings> general_settings;
    };

    // Makes the program's core; a second while one exists stops the process.
    // Of the options it takes the front end, the interface, the slot and
    // the first run.
    // The core made.
    static SyncManager* Create(CoreOptions options);
    static SyncManager* Create();
    // The program's core exists (between Create and Destroy).
    static bool ProgramCoreExists();
    // Destroys the instance (when there is one) and every core listener entry.
    static void Destroy();
    // The program's core has loaded its state.
    static bool IsStateLoaded();
    // This core has.
    bool HasLoadedState() const { return state_loaded_.load(); }
    // Logs the reason and asks the core message thread to end the application.
    static void Quit(int exit_code, const char* reason);

    // Where the self-test gets its digests and cipher (tests give broken ones).
    struct SelfTestCrypto {
        std::function<std::unique_ptr<BaseHash>()> sha1;
        std::function<std::unique_ptr<BaseHash>()> sha2;
        std::function<std::unique_ptr<BaseAes>()> aes;
    };
    static SelfTestCrypto DefaultCrypto();

    // Known-answer self-test of SHA-1, SHA-256 and AES-128 over the bytes
    // 00..1f; logs the digests and the cipher text (into `aes_text`, when
    // given, as 64 hexadecimal digits). False when one is broken.
    static bool SelfTest(const SelfTestCrypto& crypto = DefaultCrypto(),
                         std::string* aes_text = nullptr);
    // The open-file limit the start raised, or the default it kept.
    int32_t GetFileLimit() const { return file_limit_.load(); }

    // Starts the services and the core message thread. Refuses (false, logged)
    // when the self-test fails: the core must not run on broken cryptography.
    bool Start(std::shared_ptr<SyncConfig> config);
    // The program's core, once started: binds the peer port, starts port
    // mapping and follows the machine's address changes. A core that only
    // runs inside a test binds nothing.
    void StartNetworkSession();
    void SecondsTick();
    // Every transfer's figures summed up by the last tick.
    const TransferStats& GetTransferTotals() const { return transfer_totals_; }
    // Starts the periodic scans that are due: all of them with
    // "parallel_indexing", else one folder at a time.
    void ScheduleScans();
    void SetConfig(std::shared_ptr<SyncConfig> config);
    std::shared_ptr<SyncConfig> GetConfig() const { return config_; }
    // The next tick writes the state file when it changed.
    void RequestSave() {
        last_save_time_ = 0;
        state_file_.RequestSave();
    }
    int64_t GetLastSaveTime() const { return last_save_time_; }
    // Keeps the process's command line for the services that read their own
    // options (the management client's "server").
    void ParseCommandLine(int argc, char** argv);
    const CommandLineArgs& GetCommandLine() const { return command_line_; }

    // Reads "sync.dat" into the pending state on the starting thread; false
    // when it is damaged (the core error is raised, the file kept).
    bool ReadStateFile();
    // Rebuilds the state from the pending state on the core message thread,
    // or starts empty; marks the state loaded and announces it.
    void LoadState();
    // First start or unusable state: a new peer id, defaults, a first save.
    void StartWithEmptyConfig();
    // The state load chose the peer id, or ended without one. The listeners
    // open only then: the web UI's session cookie is named after the id, and
    // a cookie given out under the all-zero id would not be known again.
    void SettlePeerId();
    void WaitForPeerId();
    // Writes "sync.dat" now / when due and changed (under the core lock).
    bool SaveStateFile();
    bool SaveStateIfDue();
    CoreStateFile& GetStateFile() { return state_file_; }
    // The identifier this core runs under (its run context's); all zero
    // before the state was loaded.
    PeerID GetOwnPeerId() const;
    const CoreStateLoadProgress& GetLoadProgress() const { return load_progress_; }

    // What the state file saves (core lock held).
    std::string GetDeviceName() override { return device_name_; }
    int64_t GetNextEventId() override;
    bool IsUserPaused() override { return pause_state_.IsSet(SuspendState::kUser); }
    bool SerializeFolders(SyncSerializer& out) override;
    bool SerializeTransferJobs(SyncSerializer& out) override;
    int64_t GetTotalEntries() override;
    int32_t GetSaveInterval() override;
    bool SaveSections(SyncSerializer& out) override;
    void SaveStatistics(SyncSerializer& out) override;

    // Registration with the program's core's list and every transfer's list
    // (only the list without a program core).
    static bool AddListener(const CoreListenerEntry& entry);
    static bool RemoveListener(SyncCoreListener* listener);
    // The same with this core's list and transfers.
    bool AddCoreListener(const CoreListenerEntry& entry);
    bool RemoveCoreListener(SyncCoreListener* listener);
    CoreListenerList& GetListeners();
    ZuveZoruzedOruruv& GetMessageThread();
    // Its storage folder (the process's until Start settles it).
    std::string GetStorageFolder() const;
    bool IsProgramCore() const { return program_core_; }
    WebuiSettings& GetWebuiSettings() const { return *webui_settings_; }
    // This core's general settings (its run context's).
    GeneralSettings& GetGeneralSettings() const;

    // Takes ownership; the transfer joins the all-transfers list and gets the
    // registered listeners.
    BaseTransfer* RegisterTransfer(std::unique_ptr<BaseTransfer> transfer);
    // The registered transfer takes the core's pause and stop, and takes
    // part in the network once the core does.
    void ApplyCoreRunState(BaseTransfer* transfer);
    // (sync_manager_transfer_state.cc) Every transfer may make its discovery
    // with the core's thread binding; a folder not stopped whose files have
    // loaded starts it now.
    void StartFolderDiscoveries();
    // Every transfer lets its discovery go and makes none again.
    void StopFolderDiscoveries();
    // Copies of the lists, taken under the core lock: a list may change as
    // soon as the lock is let go, and the transfers in it are only safe to
    // use while the caller holds the lock or runs on the core thread.
    std::vector<BaseTransfer*> GetAllTransfers() const;
    // Started once the stored state is loaded (or started empty).
    SessionStatController& GetSessionStats() { return session_stats_; }
    HistoryReporter& GetHistoryReporter() { return history_reporter_; }
    // The desktop's own actions (share, download, remove, stop, open a link).
    ManagerDesktopTasks* GetDesktopTasks() { return desktop_tasks_.get(); }
    SpeedScheduler& GetSpeedScheduler() { return speed_scheduler_; }
    EventNotificationsController& GetNotifications() { return notifications_; }
    std::shared_ptr<NotificationHost> GetNotificationHost() const;
    // Made with the core's services; null before Start and after shutdown.
    FeedbackManager* GetFeedbackManager() const { return feedback_manager_.get(); }
    EmailCollection& GetEmailCollection() { return *email_collection_; }
    // The core's total speeds in bytes per second, as the transfers last
    // summed them.
    uint32_t GetDownloadSpeed() const { return download_speed_.load(); }
    uint32_t GetUploadSpeed() const { return upload_speed_.load(); }
    void SetTotalSpeeds(uint32_t download, uint32_t upload) {
        download_speed_.store(download);
        upload_speed_.store(upload);
    }

    // ---- folders and transfer jobs; the core lock is taken inside ----
    // Lists stay sorted by priority, highest first.
    std::vector<BaseTransfer*> GetFolders() const;
    std::vector<BaseTransfer*> GetTransferJobs() const;
    // Registers the folder and announces it as created.
    BaseTransfer* AddLoadedFolder(std::unique_ptr<BaseTransfer> folder);
    BaseTransfer* AddTransferJob(std::unique_ptr<BaseTransfer> job);
    // Destroys the transfer once it agreed to go (RemoveSelf); a refusal
    // leaves it registered where it was and answers false.
    bool RemoveTransfer(BaseTransfer* transfer, bool keep_files, bool keep_copies);
    // False for a folder that is not in the folder list.
    bool RemoveFolder(BaseTransfer* folder, bool keep_files, bool keep_copies);
    bool RemoveFolderById(uint64_t id, bool keep_files, bool keep_copies);
    // Removes the folder and, unless it is a copy itself, its local copies;
    // the paths of the removed ones.
    // `from_all_devices` goes to the listeners with each removal.
    std::vector<std::string> RemoveFolderWithCopies(BaseTransfer* folder, bool keep_files,
                                                    bool keep_copies,
                                                    bool from_all_devices = false);
    bool HasFolderWithKey(const std::string& key_id);
    // The first folder of the key that is not a local copy.
    BaseTransfer* FindFolderByKey(const std::string& key_id);
    BaseTransfer* FindTransferById(uint64_t id);
    BaseTransfer* FindFolderById(uint64_t id, size_t* index = nullptr);
    BaseTransfer* FindFolderByPath(const std::string& path);
    // The folder (with a files controller) that holds the path strictly inside it.
    BaseTransfer* FindFolderContainingPath(const std::string& path);
    size_t CountUserFolders();
    // Once a day (by the seconds clock `now`), the share-files jobs kept past
    // their expiry go.
    void RemoveExpiredJobs(int64_t now, int64_t now_unix);
    // Bytes of every transfer's tree but the service folders'.
    uint64_t GetTotalFolderSizes();
    // The first conflict of a folder request with the folders but `skip`.
    SYNC_ERROR CheckFolderConflicts(const BaseTransfer* skip, const FolderConflictRequest& request);
    // Checks the request (secret, path, the directory root's policy, conflicts)
    // and creates the folder; null with the reason in *error. `settings` are
    // the new folder's own values of its settings layer.
    BaseTransfer* AddFolder(const AddFolderParams& params, SYNC_ERROR* error,
                            const BencodedDict* settings = nullptr);
    // Makes a transfer job of the type through the job factory and registers
    // it; null with the reason in *error.
    TransferJob* CreateTransferJob(int32_t type, std::shared_ptr<FolderKey> key,
                                   const BencodedDict* params, SYNC_ERROR* error) {
        return CreateTransferJob(type, std::move(key), std::string(), params, error);
    }
    // The same at `path`: the destination, source or working directory the
    // kind takes (an absolute path within the directory root).
    TransferJob* CreateTransferJob(int32_t type, std::shared_ptr<FolderKey> key,
                                   const std::string& path, const BencodedDict* params,
                                   SYNC_ERROR* error);
    // A job that shares the given files and folders under a new secret.
    MasterShareFilesJob* CreateShareFilesJob(const std::vector<std::string>& paths);
    // Joins the folder a share link invites to, at `path` or, when empty, at
    // the link's proposed place (one name inside the folders location). Needs
    // the user's identity; null with the reason in *error.
    BaseTransfer* AddFolderFromLink(const std::string& link, SYNC_ERROR* error, bool force,
                                    const std::string& path, int64_t value, bool link_flag);
    SYNC_ERROR ValidateFolderRequest(const AddFolderParams& params);
    // The object for a folder type; null for a type this build cannot make.
    std::unique_ptr<BaseTransfer> CreateTransfer(int32_t folder_type);

    bool SetDirectoryRoot(const std::string& path);
    void SetDirectoryRootPolicy(int32_t policy);
    void SetDirectoryWhitelist(std::vector<std::string> whitelist);
    std::string GetDefaultFolderPath(bool root_only);
    bool IsPathAllowed(const std::string& path, int32_t mode, std::string* canonical);

    // Called on the thread that read a UDP datagram: posts peer packets to
    // the core thread; counts the others as direct traffic. False when the
    // datagram was not taken.
    bool OnDatagramReceived(const SockAddr& from, const SockAddr& local, const uint8_t* data,
                            int length);
    void ProcessPacket(const ByteVector& packet, const PacketSource& source);
    void SetUIVisible(int visible);
    // The core thread's completion queue of the disk pools; -1 while the
    // thread does not run.
    int32_t GetCompletionQueueId() const;
    void StopWorkerPool();
    // Hands the core thread its hooks and the completion queues of the pools
    // and the resolver, then starts it.
    void StartMessageThread();
    int64_t GenerateEventId();
    void UpdateEventId(int64_t id);
    // The "debug_logging" setting's way in (the local API's client settings,
    // the web UI's settings): every log line, port mapping's included, or
    // normal logging only; saved to "debug.txt", and the core listeners are
    // told when the flag that IsDebugLoggingEnabled shows changes. Any thread.
    void SetDebugLogging(bool enabled);
    bool IsDebugLoggingEnabled() const;
    void SetProfiling(bool enabled);

    // ---- pause, stop, network change and activity ----
    // A pause keeps the transfers connected but stops their data; a stop takes
    // them off the network. Each counts its reasons by source, every reason
    // with an optional time limit after which it lifts itself. Pause, Resume,
    // Stop and StartTransfers take the core lock; the rest expect it held.
    static constexpr int32_t kGlobalPauseReason = 1;
    // Between two tries of a network change that waits for a running reload.
    static constexpr uint64_t kNetworkRetryDelayUs = 100000;
    void Pause(SuspendState::Source source, int32_t seconds);
    void Resume(SuspendState::Source source);
    void Stop(SuspendState::Source source, int32_t seconds);
    void StartTransfers(SuspendState::Source source);
    // Counts the time limits down: the pause reasons, then the stop reasons.
    void TickSuspendStates();
    const SuspendState& GetPauseState() const { return pause_state_; }
    const SuspendState& GetStopState() const { return stop_state_; }
    // A stop reason is set other than the management server's alone, which
    // leaves the service folders, the tick and incoming connections running.
    bool IsStopped() const;
    // The global upload / download pause of every folder but service folders.
    void SetUploadPaused(bool paused);
    void SetDownloadPaused(bool paused);
    bool IsUploadPaused() const { return upload_paused_; }
    bool IsDownloadPaused() const { return download_paused_; }
    // Reloads the network now, or as soon as a running reload has ended.
    void ScheduleNetworkChange(int32_t connection_type);
    // False while a reload is running. Stops the transfers, waits for the
    // connection pool to empty, then starts them again on a real network.
    bool ChangeNetwork(int32_t connection_type);
    bool IsNetworkReloadRunning() const { return network_reload_running_; }
    // Once a second: the activity record, whether data moves, the idle time.
    void UpdateActivity();
    void ResetIdleTime();
    bool IsActive() const { return active_; }
    int64_t GetIdleTime() const { return idle_time_; }
    const SyncActivity& GetActivity() const { return activity_; }
    // The torrent an incoming connection asks for; null while stopped.
    Torrent* FindTorrentForConnection(const PeerLogin& login);
    // The loaded per-file transfers (the null controller until the torrent
    // engine installs its own).
    TorrentController* GetTorrentController() const { return torrent_controller_.get(); }

    // ---- device name and agent tags ----
    // Takes the core lock; the listeners hear of a real change only.
    void SetDeviceName(const std::string& name);
    // The caller holds the core lock. An equal set changes nothing.
    void UpdateAgentTags(AgentTags tags, bool notify);
    void MergeAgentTags(AgentTags tags);
    // Stored tags, all or none: an invalid list leaves the tags empty.
    void LoadAgentTags(const BencodedList* list);
    const AgentTags& GetAgentTags() const { return agent_tags_; }

    // ---- user identity and the management client ----
    // Replaces the identity (an empty one clears it): 207 before loading has
    // reached the folders, 2 while the device folder is not ready, 209 for an
    // invalid identity, else 0. Folders bound to the old identity (managed
    // keys and invitations) and managed transfer jobs are removed first.
    SYNC_ERROR SetIdentity(std::shared_ptr<UserIdentity> identity);
    const std::shared_ptr<UserIdentity>& GetIdentity() const { return identity_; }
    // Into the device folder's identity database; logged when there is none.
    void AddIdentityToDB(std::shared_ptr<UserIdentity> identity, bool own);
    // Null without a device folder.
    IdentityDB* GetIdentityDB();
    AccessRequestList& GetAccessRequests() { return *access_requests_; }
    // Makes the management client once (with a configuration only) and has
    // it check its link to the server.
    // Once the state is loaded, when the start-up option or the
    // configuration names a management server; `state`: the
    // loaded state's "HVN" record.
    void StartManagedClient(const BencodedDict* state = nullptr);
    // Before the state loads: the folders it makes get their events logs.
    void StartEventsLogs();
    const std::shared_ptr<ManagedClient>& GetManagedClient() const { return managed_client_; }
    // The managed agent's own page API takes the place of the ordinary one
    // for the browser and the page bridge (a host of the agent's pages
    // calls it once the core runs).
    void UseAgentPageApi();
    MasterFolderController& GetMasterFolderController() { return *master_folder_controller_; }
    // The folder operations the front ends call (the run context's folders).
    const std::shared_ptr<ManagerCoreFolders>& GetCoreFolders() const { return core_folders_; }
    // The entry browser, for the consumer that shows a folder's entries.
    EntryController& GetEntryController() { return *entry_controller_; }
    // Null before Start and after the services are released.
    const std::shared_ptr<GlobalFileStorage>& GetFileStorage() const { return file_storage_; }
    // Loading of the state has reached the folders: identities may change.
    void OnBeforeFoldersLoaded() override;

    bool IsStopping() const { return stopping_.load(); }
    const std::shared_ptr<RunContext>& GetRunContext() const { return run_context_; }
    // The main loop's poster the program's entry made for this core, which
    // the loop takes when it runs; null in a core the entry did not start.
    // The entry's thread only.
    void SetLoopPoster(std::shared_ptr<MainLoopPoster> poster) { loop_poster_ = std::move(poster); }
    const std::shared_ptr<MainLoopPoster>& GetLoopPoster() const { return loop_poster_; }
    // The interface's state this core shares with its front end.
    ProgramUi& GetProgramUi() const { return *ui_; }
    // The thread configuration of peer connections; null while peer
    // discovery is not running.
    const std::shared_ptr<DataPipeThreadConfig>& GetPipeConfig() const { return pipe_config_; }
    std::shared_ptr<DiskIO> GetDiskIO() const { return disk_io_; }
    std::shared_ptr<WorkerPool> GetWorkerPool() const { return worker_pool_; }
    uint64_t GetDiskCacheLimit() const;
    CoreState& GetCoreState() { return *core_state_; }
    // The port of this device's address as a tracker last reported it; 0
    // until one has.
    uint16_t GetExternalPort() const { return external_port_.load(); }

    void OnManagedClientStateChanged() override {}
    void OnManagedClientDisconnected() override {}

    // Calls `done` on the core message thread once the core's connection pool
    // holds no pipe (or is gone), checking again on a timer until it does.
    void WaitForConnectionPoolRelease(std::function<void()> done);
    // Runs `task` once, `delay_us` from now, on the core message thread; call
    // it there. For waits that must not repost at once, which would spin the
    // core thread under the core lock.
    void RunOnCoreThreadAfter(uint64_t delay_us, std::function<void()> task);
    void SetSelfTestCrypto(SelfTestCrypto crypto) { self_test_crypto_ = std::move(crypto); }
    // Shortens the shutdown's waits (tests).
    void SetShutdownLimits(int64_t unload_seconds, std::chrono::milliseconds pool_release) {
        unload_limit_seconds_ = unload_seconds;
        pool_release_limit_ = pool_release;
    }
    // How the cloud stores' requests pause between attempts (tests let no
    // time pass); before Start.
    void SetCloudRetryPauses(CloudRetryPauses pauses) { cloud_pauses_ = std::move(pauses); }

    // Another core of the process, beside the program's (which Create makes).
    explicit SyncManager(CoreOptions options);
    ~SyncManager();
    SyncManager(const SyncManager&) = delete;
    SyncManager& operator=(const SyncManager&) = delete;

private:
    SyncManager(CoreOptions options, bool program_core);
    // The full path of a file in the core's storage folder.
    std::string StorageFile(const char* name) const;

    // The crash reports of this run go to the storage folder; those of
    // earlier runs are sent.
    void StartCrashReports();
    void ScheduleScansInParallel(int64_t now);
    void ScheduleScansInTurn(int64_t now);
    // The connection pool, discovery, the tracker client and the network
    // state: made with the manager, released at the very end of its
    // destruction.
    void CreateNetworkServices();
    void ReleaseNetworkServices();
    void CreateServices();
    // The core's network thread: started with the network session, stopped
    // (its sockets released) before the resolver it completes on goes.
    void StartNetworkThread();
    void StopNetworkThread();
    void CreateDiskIOCache();
    void ScheduleShutdownCleanup();
    void WaitForConnectionPool();
    void ReleaseServices();
    void WaitForShutdownReport();
    void DoShutdown();
    void WaitForTransfersToUnload(CoreLock& lock);
    void FinishNetworkChange(int32_t connection_type);
    void CheckTransfersAgentTags();
    void RemoveFoldersOfIdentity();
    bool LoadStateRecords(const BencodedDict& state, int64_t total_entries);
    // Whether a user's folder may not be at the request's local path: the
    // directory root's limits, a relative path without a root, the system's
    // own places. *resolved gets the place judged, *why the reason (none for
    // the directory root's limits).
    bool IsPlaceRefused(const AddFolderParams& params, std::string* resolved, std::string* why);
    // The set-up steps of AddFolder by what the request brings. `resolved`
    // is the path as the conflict check compares it (ResolveFolderPath).
    // On success the manager takes the folder from owner.
    SYNC_ERROR AddKeyedFolder(std::unique_ptr<BaseTransfer>& owner, SyncFolder* folder,
                              const AddFolderParams& params, const std::string& path,
                              const std::string& resolved, const std::shared_ptr<FolderKey>& key);
    SYNC_ERROR AddNewFolder(std::unique_ptr<BaseTransfer>& owner, SyncFolder* folder,
                            AddFolderParams& params, const std::string& path,
                            const std::string& resolved);
    // CheckFolderConflicts for a request whose path is resolved already.
    SYNC_ERROR FindFolderConflict(const BaseTransfer* skip, const FolderConflictRequest& request);
    // A folder whose key this device makes, owned by the user's identity.
    SYNC_ERROR CreateManagedFolder(std::unique_ptr<BaseTransfer>& owner, SyncFolder* folder,
                                   const AddFolderParams& params, const std::string& path,
                                   const std::string& resolved);

    // First: the members below are made from them.
    const bool program_core_;
    std::atomic<int32_t> file_limit_{256};
    // The settings file's link to the program's core; null for another core.
    std::unique_ptr<SettingsCoreLink> settings_link_;
    const CoreOptions options_;
    std::shared_ptr<EntryController> entry_controller_;
    std::shared_ptr<SyncConfig> config_;
    // The owner of every transfer; the lists below hold them in their orders.
    std::vector<std::unique_ptr<BaseTransfer>> owned_transfers_;
    std::vector<BaseTransfer*> all_transfers_;
    TransferStats transfer_totals_;
    std::vector<BaseTransfer*> transfer_jobs_;
    std::vector<BaseTransfer*> folders_;
    // The folders' resolved places and keys, as new folders are checked
    // against them; follows folders_ (rebuilt when it no longer matches).
    FolderConflictIndex conflict_index_;
    DirectoryRoot directory_root_;
    CommandLineArgs command_line_;
    // Seconds clock of the last removal pass over expired jobs.
    int64_t last_expiry_check_ = 0;
    // Made by Start, released with the other services; shared by every
    // transfer job (a job added before Start gets none).
    std::shared_ptr<ScriptLauncher> script_launcher_;
    // The jobs' script output lines, handed to the history.
    std::shared_ptr<JobScriptOutputSink> job_output_sink_;
    int64_t last_save_time_ = 0;
    ThreadHandle message_thread_{};
    ThreadHandle profiler_thread_{};
    std::atomic<bool> state_loaded_{false};
    std::mutex peer_id_mutex_;
    std::condition_variable peer_id_settled_cv_;
    bool peer_id_settled_ = false;  // under peer_id_mutex_
    std::atomic<bool> stopping_{false};
    std::mutex event_id_mutex_;
    int64_t next_event_id_ = -1;
    int64_t ui_visible_time_ = 0;
    int32_t ui_visible_ = 0;
    // Before the controller and its device folder, which ask it.
    std::unique_ptr<ManagerDeviceFolderCore> device_folder_core_;
    std::unique_ptr<MasterFolderController> master_folder_controller_;
    std::shared_ptr<ManagerCoreFolders> core_folders_;
    // The notifications' view of this core, cut off once they stop.
    std::shared_ptr<ManagerNotificationHost> notification_host_;
    EventNotificationsController notifications_;
    std::shared_ptr<ManagedClient> managed_client_;
    std::shared_ptr<CoreState> core_state_;
    CoreStateFile state_file_;
    CoreStateLoadProgress load_progress_;
    // The stored copy of this core's identifier when it is not the program's
    // core (whose copy is the "peer_id" global setting).
    SettingBytes other_core_peer_id_;
    OwnPeerIdKeeper PeerIdKeeper();
    std::string device_name_;
    SpeedScheduler speed_scheduler_;
    std::shared_ptr<GlobalFileStorage> file_storage_;
    std::shared_ptr<DiskIOCache> disk_cache_;
    std::shared_ptr<TorrentHashController> hash_controller_;
    std::shared_ptr<TorrentController> torrent_controller_;
    std::shared_ptr<ManagerFeedbackHost> feedback_host_;
    std::unique_ptr<EmailCollection> email_collection_;
    std::unique_ptr<CrashReportUploader> crash_uploader_;
    std::unique_ptr<FeedbackManager> feedback_manager_;
    HistoryReporter history_reporter_;
    // Every folder's and job's own events log hears the history through it.
    std::shared_ptr<TransferEventsLogs> events_logs_;
    // The managed agent's uploader of history; with the managed client.
    std::shared_ptr<MCEventHandler> events_uploader_;
    // The user interface's actions: the API object and the web UI's way to
    // it (the program's core only).
    std::shared_ptr<SyncJSApi> page_api_;
    std::shared_ptr<BaseJSApi> agent_page_api_;
    std::shared_ptr<WebuiActionDispatch> webui_actions_;
    // Numbered UI events for the browser's sessions, while the web server is
    // there.
    std::shared_ptr<WebUIEventListener> webui_events_;
    std::shared_ptr<ManagerUiCore> ui_core_;
    // The web UI's settings of this core's web server: the settings file's
    // record for the program's core, one of its own for another.
    std::shared_ptr<WebuiSettings> webui_settings_;
    // The local API that the web server hands "/api" requests to.
    std::shared_ptr<LocalApi> local_api_;
    // The desktop front end the interface's actions and the local API ask.
    std::shared_ptr<UiFrontEnd> front_end_;
    // Never null.
    std::shared_ptr<ProgramUi> ui_;
    std::shared_ptr<MainLoopPoster> loop_poster_;
    std::shared_ptr<RunContext> run_context_;
    std::shared_ptr<DiskIO> disk_io_;
    std::shared_ptr<WorkerPool> worker_pool_;
    std::atomic<int32_t> disk_queue_id_{-1};
    std::shared_ptr<HttpConnectionPool> http_pool_;
    SelfTestCrypto self_test_crypto_ = DefaultCrypto();
    int64_t unload_limit_seconds_ = kUnloadLimitSeconds;
    std::chrono::milliseconds pool_release_limit_ = kPoolReleaseLimit;
    CloudRetryPauses cloud_pauses_;
    // Ends the blocking requests of the core's cloud folders at its stop.
    std::shared_ptr<CloudRequestStop> cloud_stop_ = std::make_shared<CloudRequestStop>();

    // Pause, stop and activity.
    SyncActivity activity_;
    bool active_ = false;
    SuspendState stop_state_;
    SuspendState pause_state_;
    std::atomic<bool> upload_paused_{false};
    std::atomic<bool> download_paused_{false};
    std::atomic<uint32_t> download_speed_{0};
    std::atomic<uint32_t> upload_speed_{0};
    std::atomic<bool> network_reload_running_{false};
    std::atomic<uint16_t> external_port_{0};
    // The program's core follows the machine's address changes from start
    // to shutdown.
    std::unique_ptr<NetworkReachability> reachability_;
    int64_t last_packet_time_ = 0;
    int64_t idle_time_ = 0;
    int64_t idle_reference_ = 0;
    AgentTags agent_tags_;
    // User identity.
    bool folders_loading_reached_ = false;
    std::shared_ptr<UserIdentity> identity_;
    std::unique_ptr<AccessRequestHost> access_request_host_;
    std::shared_ptr<AccessRequestList> access_requests_;

    // ---- peer discovery ----
    // (sync_manager_discovery.cc) The program's core only: the triage of
    // the connections the session accepts on the peer port, the local
    // network's datagrams and ping batch, and each folder's discovery.
    struct PeerListener;
    // After the network and message threads have started.
    void StartPeerDiscovery();
    // Before the folders go: every discovery, the peer port's listeners and
    // the local network sockets.
    void StopPeerDiscovery();
    // The peer port as bound; -1 while it is not.
    int GetPeerPort() const;
    std::shared_ptr<DataPipeThreadConfig> pipe_config_;
    std::shared_ptr<DiscoveryTriage> discovery_triage_;
    std::shared_ptr<PeerListener> peer_listener_;

    // ---- event history and drive and processor monitor ----
    // (sync_manager_services.cc) Made and started by Start; core thread.
public:
    SyncLogController* GetEventLog() const { return event_log_.get(); }
    SystemResources* GetSystemResources() const { return system_resources_.get(); }
    const std::shared_ptr<ScriptLauncher>& GetScriptLauncher() const { return script_launcher_; }

private:
    void StartEventLog();
    // Needs the disk I/O pools; released before them.
    void StartResourceMonitor();
    void TickCoreServices();
    // Saves the history and stops feeding it.
    void StopEventLog();
    void ReleaseResourceMonitor();
    std::shared_ptr<SyncLogController> event_log_;
    std::unique_ptr<SystemResources> system_resources_;
    std::unique_ptr<SyncCoreListener> services_listener_;
    SessionStatController session_stats_{this};
    // Last: it leaves the listeners before anything it reaches goes.
    std::unique_ptr<ManagerDesktopTasks> desktop_tasks_;
};
