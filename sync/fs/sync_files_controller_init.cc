// The files controller's initialisation steps: the preferences folder, the
// marker file, the root's device and access list, and a change of root
// folder. The databases are FolderDatabases'.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "sync/core/core_lock.h"
#include "sync/core/folder_acl.h"
#include "sync/core/folder_key.h"
#include "sync/core/run_context.h"
#include "sync/core/sync_error.h"
#include "sync/core/sync_secret.h"
#include "sync/fs/disk_io.h"
#include "sync/fs/fs_bridge.h"
#include "sync/fs/jobs/controller_messages.h"
#include "sync/fs/jobs/files_controller_jobs.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/trash/sync_trash_folder.h"
#include "sync/fs/tree/sync_encrypted_file_tree.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/logging/pnlog.h"
#include "sync/util/files/cloud_path.h"
#include "sync/util/strfmt.h"

namespace {

constexpr char kDefaultPrefsFolder[] = ".sync";
constexpr char kPrefsFolderPrefix[] = ".sync.";

// The preferences folder holds the databases, the marker and the trash, so
// its name must stay one plain component below the root.
bool IsValidPrefsFolderName(const std::string& name) {
    if (name == kDefaultPrefsFolder) return true;
    return name.compare(0, strlen(kPrefsFolderPrefix), kPrefsFolderPrefix) == 0 &&
           FolderEntryTrees::IsAcceptableComponent(name);
}

}  // namespace

// ---------------------------------------------------------------------------
// Root, preferences folder, drive

void SyncFilesController::SetRootPath(const std::string& root_path) {
    // The separator is the one the path itself uses.
    separator_ = PathVector(root_path, '/').GetSeparator();
    if (separator_ == 0) separator_ = '/';
    trees_->SetRootPath(root_path);
}

void SyncFilesController::InitPrefsFolder(const BencodedDict& state) {
    if (root_path_.empty()) return;
    std::string name = state.Find("prefs_folder_name")
                           ? state.GetText("prefs_folder_name")
                           : settings_->Get<std::string>(TS_transfer_job_prefs_folder_name);
    if (!IsValidPrefsFolderName(name)) {
        DebugLog(LOG_FS, "FC[%O]: invalid prefs folder name \"%s\", set default value",
                 &GetLogKey(), name.c_str());
        name = kDefaultPrefsFolder;
    }
    prefs_folder_name_ = name;
    settings_->Set<std::string>(TS_transfer_job_prefs_folder_name, name);
}

std::string SyncFilesController::JoinPrefsPath(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    if (name.empty()) return folder;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

void SyncFilesController::SetupDiskIO() {
    // The drive of the disk I/O path, which a virtual folder takes from its
    // first added item rather than from its root.
    const std::string path = GetRootPath();
    if (!disk_io_ || path.empty()) return;
    const uint32_t workers = static_cast<uint32_t>(std::max(GetDiskWorkerPoolSize(), 1));
    if (settings_->Get<bool>(TS_disk_worker_per_job)) {
        folder_drive_id_ = disk_io_->AddVirtualDrive(workers);
    } else if (listener_->IsDeletePending()) {
        folder_drive_id_ = DiskIO::kDatabaseDrive;
    } else {
        folder_drive_id_ = disk_io_->AddDrive(path, workers);
    }
}

void SyncFilesController::InitRootDevice(const std::string& root_path) {
    if (!bridge_ || !bridge_->IsCloud()) {
        UpdateDeviceId(SyncFileInfo::Create(root_path));
        return;
    }
    ApplyStrategySettings();
}

void SyncFilesController::UpdateDeviceId(const SyncFileInfo& info) {
    if (!bridge_ || !bridge_->IsCloud()) {
        const int64_t volume = info.GetVolumeId();
        root_device_id_ = volume < 0 ? 0 : static_cast<uint64_t>(volume);
        DebugLog(LOG_FS, "FC[%O]: path: \"%s\", device_id = %Lu", &GetLogKey(),
                 info.GetPath().c_str(), root_device_id_);
    }
    ApplyStrategySettings();
}

void SyncFilesController::ApplyStrategySettings() {
    if (!bridge_) return;
    TransferSettings& settings = *settings_;
    if (!bridge_->SupportsAcl() && !bridge_->SupportsFileTimes()) {
        settings.Set<bool>(TS_fs_write_file_attributes, false);
    }
    if (bridge_->UploadsInParts()) settings.Set<bool>(TS_seed_partially_completed_files, false);
    if (!bridge_->SupportsExtendedAttributes())
        settings.Set<bool>(TS_sync_extended_attributes, false);
    if (!bridge_->SupportsSymlinks()) settings.Set<bool>(TS_fs_symlinks_supported, false);
    if (!bridge_->UploadsInParts()) settings.Set<bool>(TS_fs_prefer_sequential_indexing, false);
    if (bridge_->RequiresPreallocation()) settings.Set<bool>(TS_preallocate, true);
    if (bridge_->IsCloud()) {
        cloud_account_ = CloudPath(root_path_).ToRootString();
        settings.Set<bool>(TS_prefer_net_over_disk_operations, true);
        settings.Set<bool>(TS_enable_file_system_notifications, false);
    }
}

void SyncFilesController::OnFolderKeyChanged() {
    std::shared_ptr<SyncSecret> secret = folder_key_ ? folder_key_->GetSecret() : nullptr;
    if (dynamic_cast<const SyncSecret_v3*>(secret.get()) &&
        secret->GetAccessType() == ACCESS_ENCRYPTED) {
        settings_->Set<bool>(TS_sync_extended_attributes, false);
    }
}

// ---------------------------------------------------------------------------
// Marker and root access list

void SyncFilesController::InitMutexFile(bool create, std::weak_ptr<ErrorHandler> owner) {
    if (!settings_->Get<bool>(TS_transfer_job_mutex_lock) || !folder_key_) return;
    mutex_file_.Init(root_path_, folder_key_->GetId(), 0, false, std::move(owner), create);
}

void SyncFilesController::LoadMutexFile(const BencodedDict& state,
                                        std::weak_ptr<ErrorHandler> owner) {
    if (!settings_->Get<bool>(TS_transfer_job_mutex_lock) || !folder_key_) return;
    mutex_file_.Load(root_path_, folder_key_->GetId(), 0, &state, std::move(owner));
}

void SyncFilesController::InitRootACL() {
    // Access lists are kept on local disks only.
    if (root_path_.empty() || (bridge_ && bridge_->IsCloud())) return;
    const std::string path = JoinPrefsPath(disk_->GetPrefsFolderPath(), "root_acl_entry");
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        DebugLog(LOG_FS, "FC[%O]: unable to create \"%s\": %s", &GetLogKey(), path.c_str(),
                 strerror(errno));
        return;
    }
    // Whatever the umask left, the file is its owner's to rewrite.
    fchmod(fd, 0600);
    ::close(fd);
}

// ---------------------------------------------------------------------------
// Other operations

void SyncFilesController::ChangeRootFolder(const std::string& root_path) {
    QueueEntryMessage(std::make_unique<ChangeRootFolderMessage>(root_path));
}

void SyncFilesController::QueueRecheck() {
    if (!initialized_) return;
    dbs_->ReportErrors();
    if (mutex_file_.ErGetError() != SE_NO_ERROR) {
        upkeep_->ScheduleMarkerCheck("recheck");
    }
    dbs_->SaveFiles(false, true);
}

bool SyncFilesController::IsIdle() const {
    return queue_.IsIdle();
}

size_t SyncFilesController::GetQueuedJobCount(int32_t priority) const {
    if (priority < 0 || priority > 3) {
        SOFT_ASSERT(priority >= 0 && priority <= 3);
        return 0;
    }
    return queue_.GetQueuedCount(static_cast<FCPriority>(priority));
}

// ---------------------------------------------------------------------------
// The initialisation job

void SyncFilesController::StartInitJob(const BencodedDict& state, InitCallback callback,
                                       bool /*initial*/, bool queue) {
    const bool cloud = bridge_ && bridge_->IsCloud();
    const int64_t drive = (folder_drive_id_ == -1 || (!dbs_->IsInPrefsFolder() && !cloud))
                              ? DiskIO::kDatabaseDrive
                              : -1;
    auto job = std::make_unique<InitFilesControllerJob>(GetLogKey(), state, mutex_owner_,
                                                        std::move(callback));
    if (queue) {
        EntryJobOptions options;
        options.drive_id = drive;
        SetupEntryJob(kJobActivityDetectStuck, std::move(job), options);
        return;
    }
    CoreLock lock;
    if (!job->Attach(shared_from_this())) return;
    const int32_t phase = job->Setup(*this);
    if (phase == kJobPerform || phase == kJobPerformDisk) job->Perform(*this);
    if (phase != kJobSkip) job->Complete(*this);
}
