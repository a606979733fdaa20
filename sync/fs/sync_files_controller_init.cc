// The files controller's initialisation steps that a kind of controller may
// replace (the preferences folder, the drive, the marker file), what the
// setup asks of the controller, the start job and a change of root folder.
// The work of the steps is FolderSetup's; the databases are FolderDatabases'.
#include <algorithm>
#include <utility>

#include "sync/core/core_lock.h"
#include "sync/fs/disk_io.h"
#include "sync/fs/fs_bridge.h"
#include "sync/fs/handles/entry_location.h"
#include "sync/fs/jobs/controller_messages.h"
#include "sync/fs/jobs/files_controller_jobs.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/sync_files_controller_hosts.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/sync_error.h"

// ---------------------------------------------------------------------------
// What the setup asks of the controller

class SyncFilesController::Hosts::SetupHost final : public FolderSetup::Host {
public:
    explicit SetupHost(SyncFilesController& controller) : controller_(controller) {}

    const StringSerializable& GetLogKey() const override { return controller_.GetLogKey(); }
    // The setup gets the held field, whereas the start job's GetRootPath asks the controller's
    // method.
    std::string GetRootPath() const override { return controller_.root_path_; }
    const FSBridgeImplBase* GetBridge() const override { return controller_.bridge_.get(); }
    bool IsInitialized() const override { return controller_.initialized_; }

private:
    SyncFilesController& controller_;
};

std::unique_ptr<FolderSetup> SyncFilesController::Hosts::MakeSetup(
    SyncFilesController& controller) {
    return std::make_unique<FolderSetup>(std::make_unique<SetupHost>(controller),
                                         controller.settings_);
}

// ---------------------------------------------------------------------------
// Root, preferences folder, drive

void SyncFilesController::SetRootPath(const std::string& root_path) {
    // The separator is the one the path itself uses.
    separator_ = PathVector(root_path, '/').GetSeparator();
    if (separator_ == 0) separator_ = '/';
    trees_->SetRootPath(root_path);
}

void SyncFilesController::InitPrefsFolder(const BencodedDict& state) {
    setup_->ChoosePrefsFolder(state);
}

void SyncFilesController::SetupDiskIO() {
    // The drive of the disk I/O path, which a virtual folder takes from its
    // first added item rather than from its root.
    const std::string path = GetRootPath();
    // Without disk I/O or a path, folder_drive_id_ keeps its earlier value. StartInitJob reads -1
    // there as having no drive and turns to the database drive.
    if (!disk_io_ || path.empty()) return;
    // The lower bound comes before the cast to unsigned. A pool size of 0 gives 1 worker and 8
    // gives 8, while -1 also gives 1 instead of wrapping to 4294967295.
    const uint32_t workers = static_cast<uint32_t>(std::max(GetDiskWorkerPoolSize(), 1));
    // The order of the cases matters: the per-job setting wins even for a folder about to be
    // deleted. Such a folder otherwise shares the database drive, and only the last case registers
    // a drive for the path.
    if (settings_->Get<bool>(TS_disk_worker_per_job)) {
        folder_drive_id_ = disk_io_->AddVirtualDrive(workers);
    } else if (listener_->IsDeletePending()) {
        folder_drive_id_ = DiskIO::kDatabaseDrive;
    } else {
        folder_drive_id_ = disk_io_->AddDrive(path, workers);
    }
}

// ---------------------------------------------------------------------------
// Marker

void SyncFilesController::InitMutexFile(bool create, std::weak_ptr<ErrorHandler> owner) {
    // The marker is made for the folder key's id, so a key is needed as well as the setting. If
    // either is missing, mutex_file_ is left untouched.
    if (!settings_->Get<bool>(TS_transfer_job_mutex_lock) || !folder_key_) return;
    mutex_file_.Init(root_path_, folder_key_->GetId(), 0, false, std::move(owner), create);
}

void SyncFilesController::LoadMutexFile(const BencodedDict& state,
                                        std::weak_ptr<ErrorHandler> owner) {
    // The condition must match the one in InitMutexFile, so that a folder which would not create a
    // marker does not load one from its saved state either.
    if (!settings_->Get<bool>(TS_transfer_job_mutex_lock) || !folder_key_) return;
    mutex_file_.Load(root_path_, folder_key_->GetId(), 0, &state, std::move(owner));
}

// ---------------------------------------------------------------------------
// What the start job takes of the controller

namespace {

// The stand-in tree's allocator page: it holds next to nothing.
constexpr size_t kPlaceholderTreePageSize = 1024;

}  // namespace

class SyncFilesController::Hosts::StartHost final : public FolderStart {
public:
    explicit StartHost(SyncFilesController& controller) : controller_(controller) {}

    bool TakeTreeForLoading(std::unique_ptr<SyncFileEntryTree>* taken) override {
        SyncFilesController& c = controller_;
        if (!c.folder_key_) return false;
        auto placeholder = std::make_unique<SyncFileEntryTree>(&c.folder_key_->GetHashProvider(),
                                                               nullptr, c.separator_);
        // The page size has to be set before CreateRoot, which puts the first node into the tree.
        placeholder->SetChunkSize(kPlaceholderTreePageSize);
        placeholder->CreateRoot(c.root_path_);
        *taken = c.trees_->ReplaceTree(std::move(placeholder));
        return true;
    }
    std::string GetRootPath() const override { return controller_.GetRootPath(); }
    FSBridgeImplBase* GetBridge() const override { return controller_.bridge_.get(); }
    FolderSetup& GetSetup() override { return *controller_.setup_; }
    FolderDatabases& Databases() override { return *controller_.dbs_; }
    FolderKey* GetKey() const override { return controller_.folder_key_.get(); }
    void TakeProbes() override { controller_.probes_.TakeProbes(); }
    void LoadIgnoreList(const BencodedDict& state) override { controller_.LoadIgnoreList(state); }
    void LoadStreamWhiteList(const BencodedDict& state) override {
        controller_.LoadStreamWhiteList(state);
    }
    void LoadMutexFile(const BencodedDict& state, std::weak_ptr<ErrorHandler> owner) override {
        controller_.LoadMutexFile(state, std::move(owner));
    }
    void ResetIgnoreList() override { controller_.ResetIgnoreList(); }
    void ResetStreamWhiteList() override { controller_.ResetStreamWhiteList(); }
    void InitMutexFile(bool create, std::weak_ptr<ErrorHandler> owner) override {
        controller_.InitMutexFile(create, std::move(owner));
    }
    SyncMutexFile& GetMarkerFile() override { return controller_.mutex_file_; }
    // This flag opens other paths: the intake starts to see folder errors, and QueueRecheck no
    // longer returns early. It should be set only when what those paths use is in place.
    void MarkInitialized() override { controller_.initialized_ = true; }
    bool IsNoSave() const override { return controller_.no_save_; }
    void CleanupSyncFolder(bool remove_files, bool remove_synced_files_db) override {
        controller_.CleanupSyncFolder(remove_files, remove_synced_files_db);
    }
    void ReturnLoadedTree(std::unique_ptr<SyncFileEntryTree> tree) override {
        controller_.trees_->ReplaceTree(std::move(tree));
    }
    void RegisterRootOnce(const std::string& root) override {
        // The first registration stays for as long as it is held, even if a later call names
        // another root. If RegisterFolderRoot gave back nothing, the next call tries again.
        if (!controller_.root_registration_) {
            controller_.root_registration_ = RegisterFolderRoot(root);
        }
    }
    FolderUpkeep& GetUpkeep() override { return *controller_.upkeep_; }
    FilesControllerListener& GetListener() override { return *controller_.listener_; }
    void Resume() override { controller_.Resume(); }
    ReceivedBatches& GetReceivedBatches() override { return *controller_.received_; }

private:
    SyncFilesController& controller_;
};

std::unique_ptr<FolderStart> SyncFilesController::Hosts::MakeStart(
    SyncFilesController& controller) {
    return std::make_unique<StartHost>(controller);
}

// ---------------------------------------------------------------------------
// Other operations

void SyncFilesController::ChangeRootFolder(const std::string& root_path) {
    // The root is still the old one when this returns, as the change happens when the queued
    // message runs.
    QueueEntryMessage(std::make_unique<ChangeRootFolderMessage>(*this, root_path));
}

void SyncFilesController::QueueRecheck() {
    if (!initialized_) return;
    dbs_->ReportErrors();
    // Only a marker already in error gets an extra check. The save below is asked for in either
    // case.
    if (mutex_file_.ErGetError() != SE_NO_ERROR) {
        upkeep_->ScheduleMarkerCheck("recheck");
    }
    dbs_->SaveFiles(false, true);
}

bool SyncFilesController::IsIdle() const {
    return queue_.IsIdle();
}

// ---------------------------------------------------------------------------
// The initialisation job

void SyncFilesController::StartInitJob(const BencodedDict& state, InitCallback callback,
                                       bool queue) {
    const bool cloud = bridge_ && bridge_->IsCloud();
    // With folder_drive_id_ at -1 the job takes the database drive, cloud or not. With a drive of
    // 5, it takes the database drive if the databases are outside the preferences folder and the
    // folder is not in the cloud; otherwise the value is -1, which leaves the job on the folder's
    // own drive. The result matters only when the job is queued.
    const int64_t drive = (folder_drive_id_ == -1 || (!dbs_->IsInPrefsFolder() && !cloud))
                              ? DiskIO::kDatabaseDrive
                              : -1;
    auto job = std::make_unique<InitFilesControllerJob>(Hosts::MakeStart(*this), GetLogKey(), state,
                                                        mutex_owner_, std::move(callback));
    // A folder in a store is always set up on its own drive's threads: its
    // first requests may wait out time-outs and retries, which must never
    // hold the thread that added it (the API's, the core's). The core's stop
    // ends those requests.
    if (queue || cloud) {
        EntryJobOptions options;
        options.drive_id = drive;
        SetupEntryJob(kJobActivityDetectStuck, std::move(job), options);
        return;
    }
    // From here the job runs on the calling thread, with the core lock held through all of its
    // phases.
    CoreLock lock;
    // The controller must already be owned by a shared pointer, as shared_from_this throws
    // otherwise; this cannot run from its constructor. If Attach refuses, no phase of the job
    // runs.
    if (!job->Attach(shared_from_this())) return;
    // Setup chooses what follows. Both perform phases run Perform right here, since there is no
    // disk thread to hand it to. The skip phase ends the job without Complete, and any other value
    // goes straight to Complete.
    const int32_t phase = job->Setup(*this);
    if (phase == kJobPerform || phase == kJobPerformDisk) job->Perform(*this);
    if (phase != kJobSkip) job->Complete(*this);
}
