// The files controller's life: setting up, its upkeep's host, watching,
// stopping and going. The queue's wrappers are in
// sync_files_controller_queue.cc.
#include "sync/fs/sync_files_controller.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "sync/core/core_lock.h"
#include "sync/core/core_message_thread.h"
#include "sync/core/run_context.h"
#include "sync/fs/disk_io.h"
#include "sync/fs/folder_watch.h"
#include "sync/fs/fs_bridge.h"
#include "sync/fs/handles/entry_location.h"
#include "sync/fs/jobs/cleanup_jobs.h"
#include "sync/fs/jobs/file_entry_job.h"
#include "sync/fs/jobs/files_controller_jobs.h"
#include "sync/fs/jobs/root_acl_jobs.h"
#include "sync/fs/partial_pieces_storage.h"
#include "sync/fs/strategy/files_controller_strategy.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller_hosts.h"
#include "sync/fs/trash/sync_trash_folder.h"
#include "sync/fs/tree/sync_encrypted_file_tree.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/sync_error.h"
#include "sync/util/files/cloud_path.h"

// Carries a folder's controller from construction to teardown. The constructor just builds the
// parts, most of them through Hosts factories that take the controller itself, and starts nothing.
// Init and InitFromState both go through BeginInit, which stores key and root before the trees
// that need them, then hand over to StartInitJob. Watching is switched by ResumeWatching and
// PauseWatching, which share watching_ and stopping_. Stop sets stopping_, puts null objects in
// place of the listener and the download requests, and lets the disk pool go; the databases stay
// open until the destructor saves and closes them under the core lock.
SyncFilesController::SyncFilesController(std::shared_ptr<TransferSettings> settings,
                                         std::shared_ptr<RunContext> context)
    : settings_(std::move(settings)),
      context_(std::move(context)),
      trees_(Hosts::MakeEntryTrees(*this)),
      partial_pieces_(std::make_shared<PartialPiecesStorage>(GetSharedGeneralSettings())),
      mutex_file_(settings_),
      dbs_(Hosts::MakeDatabases(*this)),
      setup_(Hosts::MakeSetup(*this)),
      queue_(*this),
      scans_(Hosts::MakeScans(*this)),
      received_(Hosts::MakeReceivedBatches(*this)),
      paths_(Hosts::MakePaths(*this)),
      attributes_(Hosts::MakeAttributes(*this)),
      config_(Hosts::MakeConfigWatch(*this)),
      transfer_gate_(Hosts::MakeTransferGate(*this)),
      local_(Hosts::MakeLocalChanges(*this)),
      scan_feedback_(Hosts::MakeScanFeedback(*this)),
      upkeep_(Hosts::MakeUpkeep(*this)),
      disk_(Hosts::MakeDiskAccess(*this)),
      reports_(Hosts::MakeJobReports(*this)),
      changes_(Hosts::MakeTreeChanges(*this)),
      policy_(Hosts::MakePolicy(*this)),
      watch_(Hosts::MakeWatch(*this)),
      strategy_keeper_(Hosts::MakeStrategyKeeper(*this)) {
    if (context_) probes_.SetS3Endpoints(context_->s3_endpoints);
    // Counted as the last step: if an earlier part throws while being made, the destructor does
    // not run, so its decrement would not balance an increment made sooner.
    live_count_.fetch_add(1);
}

std::shared_ptr<GeneralSettings> SyncFilesController::GetSharedGeneralSettings() const {
    // The constructor calls this to make partial_pieces_, when most members do not exist yet. It
    // may therefore read nothing but members declared before that one; context_ is.
    return context_ ? context_->general_settings : ProcessGeneralSettings();
}

SyncFilesController::~SyncFilesController() {
    // The jobs a watch kept were never queued: they go before the parts
    // they were made for.
    job_watch_.reset();
    scan_watch_.reset();
    remote_watch_.reset();
    pools_.reset();
    {
        CoreLock lock;
        // Listening, tasks and scans are stopped before the databases are saved and closed, so the
        // sources of further work are cut off first. The lock covers this block alone; the
        // remaining members are destroyed after it is released.
        config_->StopListening();
        upkeep_->StopTasks();
        scans_->Stop();
        DebugLog(LOG_FS, "FC[%O]: destroy", &GetLogKey());
        dbs_->SaveFiles(true, false);
        // CleanupSyncFolder sets no_save_, so the availability of a removed folder is not written
        // out again here.
        if (!no_save_) dbs_->SaveAvailability();
        trash_.reset();
        dbs_->Close();
    }
    // Jobs still waiting were never attached: they go with the queue.
    live_count_.fetch_sub(1);
}

std::shared_ptr<SyncFilesController> SyncFilesController::SharedSelf() {
    // shared_from_this yields the base type, hence the cast. It throws std::bad_weak_ptr when no
    // shared_ptr owns the controller, which includes calls from the constructor or destructor.
    return std::static_pointer_cast<SyncFilesController>(shared_from_this());
}

const StringSerializable& SyncFilesController::GetLogKey() const {
    static const FolderKey::LogStub stub;
    if (folder_key_) return *folder_key_;
    return stub;
}

bool SyncFilesController::IsAcceptableRoot(const std::string& path) {
    if (!IsCloudPath(path.c_str())) return FolderEntryTrees::IsAcceptablePath(path, true);
    // Tested on the whole std::string before parsing: code that reads the path through c_str()
    // would stop at an embedded NUL and see a shorter path than the one checked here.
    if (path.find('\0') != std::string::npos) return false;
    const CloudPath location(path);
    if (!location.IsValid()) return false;
    for (const std::string& name : location.components) {
        // Whole components are compared, so a component ".." refuses the root while a name such as
        // "..a" passes this test.
        if (name == "." || name == "..") return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Setting up

bool SyncFilesController::Init(const std::string& root_path, std::shared_ptr<FolderKey> key,
                               std::weak_ptr<ErrorHandler> mutex_owner, bool selective,
                               FilesControllerListener* listener, std::shared_ptr<DiskIO> disk_io,
                               InitCallback callback, std::weak_ptr<JobActivityMonitor> activity) {
    CoreLock lock;
    if (!BeginInit(root_path, std::move(key), std::move(mutex_owner), listener, selective,
                   std::move(disk_io), nullptr)) {
        return false;
    }
    StartInitJob(BencodedDict(), std::move(callback), false);
    activity_listener_ = std::move(activity);
    return true;
}

bool SyncFilesController::InitFromState(const std::string& root_path,
                                        std::shared_ptr<FolderKey> key,
                                        std::weak_ptr<ErrorHandler> mutex_owner,
                                        const BencodedDict& state, bool selective,
                                        FilesControllerListener* listener,
                                        std::shared_ptr<DiskIO> disk_io, InitCallback callback,
                                        std::weak_ptr<JobActivityMonitor> activity, bool queue) {
    const BencodedDict* own = state.GetDict("fc");
    // Refers into the caller's state without copying, so both forms, nested and flat, are read the
    // same way below.
    const BencodedDict& dict = own ? *own : state;
    CoreLock lock;
    if (!BeginInit(root_path, std::move(key), std::move(mutex_owner), listener, selective,
                   std::move(disk_io), &dict)) {
        return false;
    }
    setup_->KeepSavedState(dict);
    RestoreBeforeStart(state);
    StartInitJob(dict, std::move(callback), queue);
    activity_listener_ = std::move(activity);
    return true;
}

// The steps, in order: tasks, settings listener, listener, key, root, trees,
// preferences folder, drive, periodic scans, probes, strategy; from the saved
// state when there is one. False when the root or key is refused.
bool SyncFilesController::BeginInit(const std::string& root_path, std::shared_ptr<FolderKey> key,
                                    std::weak_ptr<ErrorHandler> mutex_owner,
                                    FilesControllerListener* listener, bool selective,
                                    std::shared_ptr<DiskIO> disk_io, const BencodedDict* saved) {
    // Tested before anything is started or stored, so a refusal leaves no tasks, listeners or root
    // behind.
    if (!key || !IsAcceptableRoot(root_path)) {
        LogMessage(LOG_FS, "FC[%O]: refusing to set up a folder at \"%s\"", &GetLogKey(),
                   root_path.c_str());
        return false;
    }
    InitTasks();
    config_->StartListening();
    // listener_ is kept non-null here, in SetListener and in Stop, because UpkeepHost::GetListener
    // dereferences it without a test.
    listener_ = listener ? listener : &null_listener_;
    // Must come before CreateTrees, which dereferences folder_key_, and before SetRootFolder,
    // whose log line names the folder by its key.
    folder_key_ = std::move(key);
    mutex_owner_ = std::move(mutex_owner);
    if (!SetRootFolder(root_path)) return false;
    CreateTrees();
    policy_->SetSelective(selective);
    // InitPrefsFolder takes a reference, so a new folder passes an empty dictionary where a
    // restored one passes its saved state.
    const BencodedDict none;
    InitPrefsFolder(saved ? *saved : none);
    disk_io_ = std::move(disk_io);
    SetupDiskIO();
    if (saved) {
        // Keys absent from the saved state fall back to continuous on, iterative off and
        // notifications on. The last matches the initial value of fs_notifications_, so a state
        // without that key behaves like a new folder.
        policy_->SetTransferMode(saved->GetBool("continuous_file_transfer", true),
                                 saved->GetBool("iterative_file_transfer", false));
        fs_notifications_ = saved->GetBool("fs_notifications", true);
        scans_->Load(*saved);
    }
    UpdatePeriodicScanState(saved != nullptr);
    // Before the strategy, whose trash compares times at the probed
    // resolution. The experiments run later, on the folder's disk thread,
    // from the initialisation steps.
    probes_.Init(nullptr, root_path_, separator_, saved, GetLogKey().ToTString());
    strategy_keeper_->Install(saved);
    return true;
}

bool SyncFilesController::SetRootFolder(const std::string& root_path) {
    if (!IsAcceptableRoot(root_path)) return false;
    root_path_ = root_path;
    // Every file operation below the root goes through the held root, so
    // that no path of a peer or a job leaves the folder or follows a link.
    // A store's root is no directory to hold: its handles take the clean
    // path below the container.
    root_registration_.reset();
    if (!IsCloudPath(root_path_.c_str())) root_registration_ = RegisterFolderRoot(root_path_);
    if (!root_registration_ && !IsCloudPath(root_path_.c_str())) {
        // Failing to hold the root is logged but does not refuse it: the method goes on to make
        // the bridge and returns true with root_registration_ null.
        LogMessage(LOG_FS, "FC[%O]: cannot hold the folder root \"%s\": %s", &GetLogKey(),
                   root_path_.c_str(), strerror(errno));
    }
    bridge_ = FSBridge::Create(root_path_);
    SetRootPath(root_path_);
    return true;
}

void SyncFilesController::CreateTrees() {
    trees_->Create(*folder_key_, settings_, separator_, root_path_);
}

bool SyncFilesController::SetUpBare(const std::string& root_path, std::shared_ptr<FolderKey> key,
                                    std::shared_ptr<FSBridgeImplBase> store) {
    if (!key) return false;
    folder_key_ = std::move(key);
    if (!SetRootFolder(root_path)) return false;
    // Replaces the bridge SetRootFolder has just made. Done in the other order, the given store
    // would be overwritten.
    if (store) bridge_ = std::move(store);
    CreateTrees();
    return true;
}

// ---------------------------------------------------------------------------
// Upkeep

// What the folder's upkeep asks of the controller.
class SyncFilesController::Hosts::UpkeepHost final : public FolderUpkeep::Host {
public:
    // A plain reference is enough: the host is handed to the upkeep as a unique_ptr, and the
    // controller owns the upkeep.
    explicit UpkeepHost(SyncFilesController& controller) : controller_(controller) {}

    const StringSerializable& GetLogKey() const override { return controller_.GetLogKey(); }
    void SetupJob(std::unique_ptr<FilesControllerJob> job) override {
        controller_.SetupEntryJob(kJobActivityDetectStuck, std::move(job), EntryJobOptions{});
    }
    void QueueJob(std::unique_ptr<FilesControllerJob> job) override {
        controller_.QueueEntryJob(std::move(job));
    }
    std::unique_ptr<FilesControllerJob> MakeFixJob(SyncFileEntry& entry) override {
        if (entry.IsRootACLEntry()) return std::make_unique<FixRootACLErrorJob>(controller_, entry);
        return std::make_unique<FixFSErrorJob>(controller_, entry);
    }
    std::unique_ptr<FilesControllerJob> MakeCleanTempFilesJob() override {
        return std::make_unique<CleanTempFilesJob>(controller_);
    }
    bool IsQueueIdle() const override { return controller_.queue_.IsIdle(); }
    SyncFileEntryTree* GetTree() const override { return controller_.trees_->Tree(); }
    SyncFileEntryTree* GetLocalFilesTree() const override {
        return controller_.trees_->LocalTree();
    }
    bool AreFixesHeldBack() const override {
        const SyncFilesController& c = controller_;
        // Until the controller is initialised the answer is false whatever the errors. Afterwards
        // either a database error or a marker error holds the fixes back.
        return c.initialized_ && (c.dbs_->HasError() || c.mutex_file_.ErGetError() != SE_NO_ERROR);
    }
    void UnloadOutdatedPieces() override { controller_.partial_pieces_->UnloadOutdated(); }
    int32_t GetMarkerError() const override { return controller_.mutex_file_.ErGetError(); }
    FolderMarker& GetMarker() override { return controller_.mutex_file_; }
    bool IsInitialized() const override { return controller_.initialized_; }
    bool IsStopping() const override { return controller_.stopping_; }
    void ResumeWatching() override { controller_.ResumeWatching(); }
    void PauseWatching() override { controller_.PauseWatching(); }
    void RequestRescan() override { controller_.scans_->RequestRescan(); }
    std::shared_ptr<SyncTrashFolder> GetTrash() const override { return controller_.trash_; }
    std::shared_ptr<SyncDb> GetDb() const override { return controller_.dbs_->GetDb(); }
    std::string GetPrefsFolderPath() const override {
        return controller_.disk_->GetPrefsFolderPath();
    }
    std::string GetRootPath() const override { return controller_.root_path_; }
    std::shared_ptr<DiskIO> GetDiskIO() const override { return controller_.disk_io_; }
    int64_t GetFolderDriveId() const override { return controller_.folder_drive_id_; }
    std::function<void()> WhileFolderLives(std::function<void()> call) override {
        // The returned call does not keep the controller alive while it waits. When run, it locks
        // the weak reference and holds it until the call returns, so the controller cannot go
        // halfway through; if the controller is already gone, nothing happens. The held reference
        // may turn out to be the last one, in which case the destructor runs on the calling
        // thread.
        std::weak_ptr<EntryJobController> weak = controller_.weak_from_this();
        return [weak, call = std::move(call)] {
            if (std::shared_ptr<EntryJobController> held = weak.lock()) call();
        };
    }
    FilesControllerListener& GetListener() override { return *controller_.listener_; }

private:
    SyncFilesController& controller_;
};

std::unique_ptr<FolderUpkeep> SyncFilesController::Hosts::MakeUpkeep(
    SyncFilesController& controller) {
    return std::make_unique<FolderUpkeep>(std::make_unique<UpkeepHost>(controller));
}

void SyncFilesController::InitTasks() {
    // Without a message thread there is nothing to run the tasks on; set-up continues without
    // them.
    if (!context_ || !context_->message_thread) return;
    upkeep_->StartTasks(*context_->message_thread, settings_);
}

// ---------------------------------------------------------------------------
// Watching, stopping

bool SyncFilesController::WantsFSNotifications() const {
    return fs_notifications_ && context_ && context_->scanner &&
           settings_->Get<bool>(TS_enable_file_system_notifications);
}

void SyncFilesController::UpdateFSNotifications(bool force) {
    (void)force;
    // An unwanted registration is not taken off here; that is left to StopWatching.
    if (!WantsFSNotifications()) return;
    // The flag is the opposite of the rescan setting: with rescans enabled Register gets false,
    // with them disabled it gets true.
    watch_->Register(!IsRescanEnabled());
}

void SyncFilesController::StopWatching() {
    watch_->Unregister();
}

bool SyncFilesController::ResumeWatching() {
    if (mutex_file_.ErGetError() != SE_NO_ERROR || stopping_ || watching_) return false;
    UpdateFSNotifications(false);
    // Set even when UpdateFSNotifications registered nothing because notifications are not wanted.
    // watching_ thus records that watching was switched on, not that the scanner holds a
    // registration.
    watching_ = true;
    return true;
}

void SyncFilesController::PauseWatching() {
    if (!watching_) return;
    // Cleared before StopWatching, which a subclass may replace, so code reached from there
    // already sees watching as off.
    watching_ = false;
    StopWatching();
}

void SyncFilesController::Resume() {
    // Received batches are let in again just when watching really started. The upkeep's host calls
    // ResumeWatching directly and does not touch this flag.
    if (ResumeWatching()) received_->SetAdding(false);
}

void SyncFilesController::Suspend() {
    PauseWatching();
}

void SyncFilesController::SetListener(FilesControllerListener* listener) {
    listener_ = listener ? listener : &null_listener_;
}

void SyncFilesController::SetDownloadRequests(DownloadRequests* downloads) {
    downloads_ = downloads ? downloads : &null_downloads_;
}

void SyncFilesController::Stop() {
    if (stopping_) return;
    // Set before the teardown below: ResumeWatching tests it, so nothing called from here on can
    // switch watching back on.
    stopping_ = true;
    if (trash_) trash_->SetStopping();
    // Replaced before the waiting jobs are dropped, so whatever that sets off reaches the null
    // listener through the controller and not the folder's own.
    listener_ = &null_listener_;
    downloads_ = &null_downloads_;
    if (watching_) Suspend();
    queue_.DropWaiting();
    // Postponed jobs are kept in this list apart from the queue, so DropWaiting alone would leave
    // them.
    absolute_path_jobs_.clear();
    // From now on QueueCleanupSyncFolderJob returns early, and without job pools GetServices gives
    // no disk pool and completion queue -1.
    disk_io_.reset();
    // No batch is placed any more: the helpers stop now, not with the tree.
    received_->Stop();
}

void SyncFilesController::CleanupSyncFolder(bool remove_files, bool remove_synced_files_db) {
    no_save_ = true;
    // Has to precede Stop, which drops the disk pool this job is queued on.
    if (remove_files && folder_drive_id_ != -1 && policy_->UsesPlaceholders())
        QueueCleanupSyncFolderJob();
    // If the start never finished, the marker and the databases are left alone and just Stop runs.
    // A marker in error is not deleted either.
    if (initialized_) {
        if (mutex_file_.ErGetError() == SE_NO_ERROR) mutex_file_.Delete();
        // Asked for while the databases are still open; the destructor is what calls Close.
        dbs_->DeleteOnClose(remove_synced_files_db);
        strategy_keeper_->NotifyFolderRemoved();
    }
    Stop();
}

// ---------------------------------------------------------------------------
// Questions

int32_t SyncFilesController::GetFolderError(bool ignore_databases) const {
    return disk_->GetFolderError(ignore_databases);
}

std::shared_ptr<JobActivityMonitor> SyncFilesController::GetActivityMonitor() const {
    return activity_listener_.lock();
}

uint64_t SyncFilesController::GetDriveId() const {
    // An unknown drive, stored as -1, becomes 0xFFFFFFFFFFFFFFFF, while drive 3 stays 3. This
    // reads the controller's own drive even when job pools are set, unlike GetFolderDriveId.
    return folder_drive_id_ < 0 ? ~0ULL : static_cast<uint64_t>(folder_drive_id_);
}

int32_t SyncFilesController::GetDiskWorkerPoolSize() const {
    return settings_->Get<int>(TS_disk_worker_pool_size);
}

bool SyncFilesController::IsControllerThread() const {
    return context_ && context_->message_thread && context_->message_thread->IsCurrentThread();
}

bool SyncFilesController::PostToControllerThread(std::function<void()> call) {
    // Job pools, when set, replace the core's message thread altogether. Without them, false also
    // tells the caller that there was no thread to post to.
    if (pools_) return pools_->Post(std::move(call));
    if (!context_ || !context_->message_thread) return false;
    return context_->message_thread->Post(std::move(call));
}

std::shared_ptr<EntryJobServices> SyncFilesController::GetServices() const {
    if (pools_) return pools_->GetServices();
    // A new object for each call without job pools, so it is a snapshot: one handed out before
    // Stop keeps its own reference to the disk pool after disk_io_ is reset.
    auto services = std::make_shared<EntryJobServices>();
    services->disk_io = disk_io_;
    if (context_) {
        services->worker_pool = context_->worker_pool;
        // Assigned just when the context has one, so that the default in EntryJobServices is not
        // overwritten with null.
        if (context_->env) services->env = context_->env;
    }
    services->disk_completion_queue = disk_io_ ? disk_io_->GetCoreCompletionQueue() : -1;
    services->general_settings = GetSharedGeneralSettings();
    return services;
}

// ---------------------------------------------------------------------------
// What other parts of the system fill in

void SyncFilesController::QueueCleanupSyncFolderJob() {
    // After Stop, or before a drive was chosen, there is nowhere to queue the job, and the
    // clean-up is silently left out.
    if (!disk_io_ || folder_drive_id_ == -1) return;
    // A job that names no completion queue may not be queued at all.
    const int32_t completion = disk_io_->GetCoreCompletionQueue();
    if (completion < 0) return;
    auto job = std::make_unique<CleanupSyncFolderJob>(*this);
    // Set before QueueJob takes ownership, as the job pointer is empty after the move.
    job->SetCompletionQueue(completion);
    disk_io_->QueueJob(std::move(job), folder_drive_id_, true);
}
