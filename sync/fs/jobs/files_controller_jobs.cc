#include "sync/fs/jobs/files_controller_jobs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "sync/core/scheduled_task.h"
#include "sync/fs/fs_bridge.h"
#include "sync/fs/handles/entry_location.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/sync_error.h"
#include "sync/util/files/folder_root.h"
#include "sync/util/string/json_secrets.h"

namespace {

// The stand-in tree's allocator page: it holds next to nothing.
constexpr size_t kPlaceholderTreePageSize = 1024;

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

InitFilesControllerJob::InitFilesControllerJob(const StringSerializable& log_key,
                                               const BencodedDict& state,
                                               std::weak_ptr<ErrorHandler> handler,
                                               std::function<void()> callback)
    : handler_(std::move(handler)), callback_(std::move(callback)) {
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

int32_t InitFilesControllerJob::Setup(EntryJobController& controller) {
    auto* files = dynamic_cast<SyncFilesController*>(&controller);
    if (!files || !files->folder_key_) return kJobSkip;
    auto placeholder = std::make_unique<SyncFileEntryTree>(&files->folder_key_->GetHashProvider(),
                                                           nullptr, files->separator_);
    placeholder->SetChunkSize(kPlaceholderTreePageSize);
    placeholder->CreateRoot(files->root_path_);
    loaded_tree_ = files->Trees().ReplaceTree(std::move(placeholder));
    return kJobPerformDisk;
}

bool InitFilesControllerJob::Perform(EntryJobController& controller) {
    auto* files = dynamic_cast<SyncFilesController*>(&controller);
    if (!files) return true;
    const std::string root = files->GetRootPath();
    const bool restored = state_.GetCount() != 0;
    const bool cloud = files->bridge_ && files->bridge_->IsCloud();
    if (!restored && !root.empty() && !cloud) {
        // A first start makes the folder, then its preferences folder below
        // the held root, never through a link planted there.
        MakeFolders(root);
        std::unique_ptr<FolderRoot> held = FolderRoot::Open(root);
        if (!held || (held->MakeDirectory(files->GetSetup().GetPrefsFolderName(), 0755) != 0 &&
                      errno != EEXIST)) {
            DebugLog(LOG_FS, "FC[%O]: unable to create \"%s\": %s", &files->GetLogKey(),
                     files->Disk().GetPrefsFolderPath().c_str(), strerror(errno));
        }
    } else if (!restored && cloud) {
        // The store is reached first here: a folder added in a bucket makes
        // its folder there, which the marker check then finds.
        int error = 0;
        if (!files->bridge_->CreateDirectories(root, &error)) {
            LogMessage(LOG_FS, "FC[%O]: unable to create the folder \"%s\" in its store: %d",
                       &files->GetLogKey(), root.c_str(), error);
        } else if (files->bridge_->IsFileSystem() &&
                   !files->bridge_->CreateDirectories(files->Disk().GetPrefsFolderPath(), &error)) {
            // A file share keeps the folder's marker file in its preferences
            // folder, as a disk does.
            LogMessage(LOG_FS, "FC[%O]: unable to create \"%s\": %d", &files->GetLogKey(),
                       files->Disk().GetPrefsFolderPath().c_str(), error);
        }
    }
    if (!root.empty()) files->probes_.TakeProbes();

    FolderSetup& setup = files->GetSetup();
    SyncFileInfo::FileID recorded;
    if (restored) {
        files->Databases().LoadAvailability();
        files->Databases().LoadDB(state_, handler_);
        setup.ApplyKeySettings(files->folder_key_.get());
        files->LoadIgnoreList(state_);
        files->LoadStreamWhiteList(state_);
        files->LoadMutexFile(state_, handler_);
        recorded = SyncFileInfo::FileID(state_);
    } else {
        files->Databases().InitDB(handler_);
        setup.ApplyKeySettings(files->folder_key_.get());
        files->ResetIgnoreList();
        files->ResetStreamWhiteList();
        files->InitMutexFile(true, handler_);
        setup.CreateRootAclFile(files->Disk().GetPrefsFolderPath());
    }

    // The event handling has nothing to do for the root itself.
    root_changed_ =
        setup.ReadRoot(root, recorded) && files->mutex_file_.ErGetError() == SE_NO_ERROR;

    if (loaded_tree_) {
        std::vector<SyncFileEntry*> items;
        files->Databases().ReadDB(*loaded_tree_, items);
        for (SyncFileEntry* item : items) items_.emplace_back(item);
    }
    return true;
}

void InitFilesControllerJob::Complete(EntryJobController& controller) {
    auto* files = dynamic_cast<SyncFilesController*>(&controller);
    if (!files) return;
    files->initialized_ = true;
    if (files->no_save_) {
        // The folder was removed while its databases were read: the loaded
        // tree goes with the job. The synced-files records are kept.
        files->CleanupSyncFolder(false, false);
        return;
    }
    if (loaded_tree_) files->Trees().ReplaceTree(std::move(loaded_tree_));
    const std::string root = files->GetRootPath();
    // A new folder's root did not exist when the controller was set up.
    if (!files->root_registration_ && !root.empty()) {
        files->root_registration_ = RegisterFolderRoot(root);
    }

    SyncMutexFile& marker = files->mutex_file_;
    if (state_.GetCount() != 0 && marker.ErGetError() == SE_FS_INVALID_FOLDER_OWNERSHIP) {
        // At a restart the marker of another owner means the drive that
        // should hold the folder is not there.
        marker.SetError(SE_NO_ERROR, std::string());
        marker.SetError(SE_FS_NOT_MOUNTED_FOLDER, std::string());
    }
    if (files->Databases().LoadedPendingDiskOperation()) files->GetUpkeep().ScheduleFixes("init");
    files->GetUpkeep().ScheduleLockedRecheck("init");
    if (root_changed_) files->listener_->RequestStateSave();
    if (marker.ErGetError() == SE_NO_ERROR && !files->IsShuttingDown()) files->Resume();
    if (!root.empty()) files->GetUpkeep().ScheduleMarkerCheck("init");

    FilesControllerListener* listener = files->listener_;
    for (const SyncFileEntryRef& item : items_) {
        if (SyncFileEntry* entry = item.Get()) listener->OnEntryLoaded(entry);
    }
    listener->OnControllerReady();
    DebugLog(LOG_FS, "FC[%O]: init complete", &files->GetLogKey());
    // Peers' batches that came while the databases were read.
    files->GetReceivedBatches().AddDeferred();
    if (callback_) callback_();
}
