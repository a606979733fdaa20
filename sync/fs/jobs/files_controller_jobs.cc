#include "sync/fs/jobs/files_controller_jobs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "sync/core/scheduled_task.h"
#include "sync/fs/files_controller_listener.h"
#include "sync/fs/folder_databases.h"
#include "sync/fs/folder_job_roles.h"
#include "sync/fs/folder_setup.h"
#include "sync/fs/folder_upkeep.h"
#include "sync/fs/fs_bridge.h"
#include "sync/fs/handles/entry_location.h"
#include "sync/fs/jobs/folder_disk.h"
#include "sync/fs/received_batches.h"
#include "sync/fs/sync_mutex_file.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/sync_error.h"
#include "sync/util/files/folder_root.h"
#include "sync/util/string/json_secrets.h"

namespace {

// Every missing level of an absolute path, as 0755 reduced by the umask. The
// root's own path is the user's choice, so links on it are followed.
void MakeFolders(const std::string& path) {
    if (path.empty() || path[0] != '/') return;
    for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        const std::string level = path.substr(0, at);
        if (mkdir(level.c_str(), 0755) != 0 && errno != EEXIST) return;
        if (at == std::string::npos) return;
    }
}

}  // namespace

InitFilesControllerJob::InitFilesControllerJob(std::unique_ptr<FolderStart> start,
                                               const StringSerializable& log_key,
                                               const BencodedDict& state,
                                               std::weak_ptr<ErrorHandler> handler,
                                               std::function<void()> callback)
    : start_(std::move(start)), handler_(std::move(handler)), callback_(std::move(callback)) {
    state_.CopyFrom(state);
    // A large database takes long to read: that is no stuck job.
    SetDetectStuck(false);
    if (state_.GetCount() == 0) {
        DebugLog(LOG_FS, "FC[%O]: init from scratch", &log_key);
        return;
    }
    std::string json = BencEntity::ToJsonString(state_);
    MaskSecretsInJson(&json);
    DebugLog(LOG_FS, "FC[%O]: init with dict %s", &log_key, json.c_str());
}

InitFilesControllerJob::~InitFilesControllerJob() = default;

int32_t InitFilesControllerJob::Setup(EntryJobController&) {
    return start_->TakeTreeForLoading(&loaded_tree_) ? kJobPerformDisk : kJobSkip;
}

bool InitFilesControllerJob::Perform(EntryJobController& controller) {
    FolderStart& start = *start_;
    const std::string root = start.GetRootPath();
    const bool restored = state_.GetCount() != 0;
    FSBridgeImplBase* bridge = start.GetBridge();
    const bool cloud = bridge && bridge->IsCloud();
    FolderSetup& setup = start.GetSetup();
    if (!restored && !root.empty() && !cloud) {
        // A first start makes the folder, then its preferences folder below
        // the held root, never through a link planted there.
        MakeFolders(root);
        std::unique_ptr<FolderRoot> held = FolderRoot::Open(root);
        if (!held ||
            (held->MakeDirectory(setup.GetPrefsFolderName(), 0755) != 0 && errno != EEXIST)) {
            DebugLog(LOG_FS, "FC[%O]: unable to create \"%s\": %s", &controller.GetLogKey(),
                     controller.Disk().GetPrefsFolderPath().c_str(), strerror(errno));
        }
    } else if (!restored && cloud) {
        // The store is reached first here: a folder added in a bucket makes
        // its folder there, which the marker check then finds.
        int error = 0;
        if (!bridge->CreateDirectories(root, &error)) {
            LogMessage(LOG_FS, "FC[%O]: unable to create the folder \"%s\" in its store: %d",
                       &controller.GetLogKey(), root.c_str(), error);
        } else if (bridge->IsFileSystem() &&
                   !bridge->CreateDirectories(controller.Disk().GetPrefsFolderPath(), &error)) {
            // A file share keeps the folder's marker file in its preferences
            // folder, as a disk does.
            LogMessage(LOG_FS, "FC[%O]: unable to create \"%s\": %d", &controller.GetLogKey(),
                       controller.Disk().GetPrefsFolderPath().c_str(), error);
        }
    }
    if (!root.empty()) start.TakeProbes();

    SyncFileInfo::FileID recorded;
    FolderDatabases& databases = start.Databases();
    if (restored) {
        databases.LoadAvailability();
        databases.LoadDB(state_, handler_);
        setup.ApplyKeySettings(start.GetKey());
        start.LoadIgnoreList(state_);
        start.LoadStreamWhiteList(state_);
        start.LoadMutexFile(state_, handler_);
        recorded = SyncFileInfo::FileID(state_);
    } else {
        databases.InitDB(handler_);
        setup.ApplyKeySettings(start.GetKey());
        start.ResetIgnoreList();
        start.ResetStreamWhiteList();
        start.InitMutexFile(true, handler_);
        setup.CreateRootAclFile(controller.Disk().GetPrefsFolderPath());
    }

    // The event handling has nothing to do for the root itself.
    root_changed_ =
        setup.ReadRoot(root, recorded) && start.GetMarkerFile().ErGetError() == SE_NO_ERROR;

    if (loaded_tree_) {
        std::vector<SyncFileEntry*> items;
        databases.ReadDB(*loaded_tree_, items);
        for (SyncFileEntry* item : items) items_.emplace_back(item);
    }
    return true;
}

void InitFilesControllerJob::Complete(EntryJobController& controller) {
    FolderStart& start = *start_;
    start.MarkInitialized();
    if (start.IsNoSave()) {
        // The folder was removed while its databases were read: the loaded
        // tree goes with the job. The synced-files records are kept.
        start.CleanupSyncFolder(false, false);
        return;
    }
    if (loaded_tree_) start.ReturnLoadedTree(std::move(loaded_tree_));
    const std::string root = start.GetRootPath();
    if (!root.empty()) start.RegisterRootOnce(root);

    SyncMutexFile& marker = start.GetMarkerFile();
    if (state_.GetCount() != 0 && marker.ErGetError() == SE_FS_INVALID_FOLDER_OWNERSHIP) {
        // At a restart the marker of another owner means the drive that
        // should hold the folder is not there.
        marker.SetError(SE_NO_ERROR, std::string());
        marker.SetError(SE_FS_NOT_MOUNTED_FOLDER, std::string());
    }
    FolderUpkeep& upkeep = start.GetUpkeep();
    if (start.Databases().LoadedPendingDiskOperation()) upkeep.ScheduleFixes("init");
    upkeep.ScheduleLockedRecheck("init");
    FilesControllerListener& listener = start.GetListener();
    if (root_changed_) listener.RequestStateSave();
    if (marker.ErGetError() == SE_NO_ERROR && !controller.IsShuttingDown()) start.Resume();
    if (!root.empty()) upkeep.ScheduleMarkerCheck("init");

    for (const SyncFileEntryRef& item : items_) {
        if (SyncFileEntry* entry = item.Get()) listener.OnEntryLoaded(entry);
    }
    listener.OnControllerReady();
    DebugLog(LOG_FS, "FC[%O]: init complete", &controller.GetLogKey());
    // Peers' batches that came while the databases were read.
    start.GetReceivedBatches().AddDeferred();
    if (callback_) callback_();
}
