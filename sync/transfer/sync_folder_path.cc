// The folder's place: found again when its directory was moved or renamed
// while the program ran, and changed when the user gives it another one.
//
// A directory found again is followed only when it still holds this folder's
// marker, lies in no trash and clashes with no other folder: following a
// foreign or trashed directory would read its files as the folder's own and
// every difference as a change to send. A move to a new place never touches
// the user's files at either place; only the folder's own metadata at the
// old place goes, and only once the new place works.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "sync/core/core_listener_list.h"
#include "sync/core/core_lock.h"
#include "sync/core/run_context.h"
#include "sync/core/sync_core_listener.h"
#include "sync/folder_status/folder_state.h"
#include "sync/folder_status/transfer_error.h"
#include "sync/fs/disk_io.h"
#include "sync/fs/folder_setup.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/sync_mutex_file.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/directory_root.h"
#include "sync/settings/transfer_settings.h"
#include "sync/transfer/concurrent_merge_controller.h"
#include "sync/transfer/sync_folder.h"
#include "sync/transfer/sync_peer.h"
#include "sync/util/benc_entity.h"
#include "sync/util/file_kinds.h"
#include "sync/util/files/cloud_path.h"
#include "sync/util/files/directory_ops.h"
#include "sync/util/files/folder_root.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/files/system_places.h"
#include "sync/util/posix/thrsync_posix.h"
#include "sync/util/sync_serializer.h"

namespace {

// Where the held directory now is: the kernel keeps the path of an open
// descriptor current across renames. Empty when the directory was deleted or
// the path found no longer names that very directory.
std::string FollowHeldRoot(const FolderRoot& root) {
    const int fd = root.GetDescriptor();
    if (fd < 0) return std::string();
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const std::string target = ReadSymlink(link);
    if (target.empty() || target[0] != '/') return std::string();
    struct stat held;
    struct stat found;
    if (fstat(fd, &held) != 0 || held.st_nlink == 0) return std::string();
    if (lstat(target.c_str(), &found) != 0 || !S_ISDIR(found.st_mode) ||
        found.st_dev != held.st_dev || found.st_ino != held.st_ino) {
        return std::string();
    }
    return target;
}

// The trash folder of the user's desktop (freedesktop layout).
std::string HomeTrashPath() {
    const char* data = getenv("XDG_DATA_HOME");
    if (data != nullptr && data[0] == '/') return JoinPath(data, "Trash");
    const char* home = getenv("HOME");
    if (home == nullptr || home[0] != '/') return std::string();
    return JoinPath(JoinPath(home, ".local/share"), "Trash");
}

bool IsPlaceAllowed(const RunContext* context, const std::string& path) {
    // A folder moves nowhere it could not have been added.
    if (!DescribeSystemPlace(path).empty()) return false;
    return context == nullptr || !context->is_path_allowed ||
           context->is_path_allowed(path, DirectoryRoot::kFolder, nullptr);
}

// The directories that making `path` creates, deepest first: those are the
// only ones a failed move may take away again.
std::vector<std::string> MissingDirectories(const std::string& path) {
    std::vector<std::string> missing;
    std::string current = path;
    while (current.size() > 1 && current[0] == '/') {
        struct stat status;
        if (lstat(current.c_str(), &status) == 0) break;
        missing.push_back(current);
        const size_t slash = current.find_last_of('/');
        if (slash == std::string::npos || slash == 0) break;
        current.erase(slash);
    }
    return missing;
}

}  // namespace

bool SyncFolder::IsTrashPath(const std::string& path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string component = path.substr(start, end - start);
        if (component == ".trash" || component == ".Trash") return true;
        // A removable drive's trash on this platform: ".Trash-<uid>".
        if (component.rfind(".Trash-", 0) == 0) return true;
        start = end + 1;
    }
    const std::string home_trash = HomeTrashPath();
    return !home_trash.empty() && IsPathInside(home_trash, path);
}

void SyncFolder::OnRootFolderMoved() {
    FixFolderPath(true);
}

void SyncFolder::FixFolderPath(bool check) {
    CoreLock lock;
    const std::shared_ptr<SyncFilesController> controller = GetFilesController();
    if (!path_fix_enabled_ || !controller || !controller->IsInitialized()) return;
    const std::string name = LogName();
    if (check) {
        // The controller has just checked its marker before reporting.
        const int32_t error = controller->GetFolderError(false);
        if (error == SE_NO_ERROR) return;
        if (error != SE_FS_NO_FOLDER) {
            path_fix_enabled_ = false;
            return;
        }
    }
    DebugLog(LOG_CORE, "SF[%s]: FixFolderPath: looking for new path instead of \"%s\".",
             name.c_str(), path_.c_str());
    const std::shared_ptr<FolderRoot> root = controller->GetFolderRoot();
    const std::string found = root ? FollowHeldRoot(*root) : std::string();
    DebugLog(LOG_CORE, "SF[%s]: FixFolderPath: new path is \"%s\".", name.c_str(), found.c_str());
    if (found.empty() || found == path_) {
        path_fix_enabled_ = false;
        return;
    }
    {
        SyncMutexFile marker(settings_);
        BencodedDict state;
        state.SetInt("mutex_file_initialized", 1);
        marker.Load(found, key_->GetId(), 0, &state, {});
        if (marker.ErGetError() != SE_NO_ERROR) {
            DebugLog(LOG_CORE,
                     "SF[%s]: FixFolderPath: shareID does not match for the share \"%s\".",
                     name.c_str(), found.c_str());
            path_fix_enabled_ = false;
            return;
        }
    }
    if (IsTrashPath(found)) {
        // The folder keeps its error: the user sees it is gone.
        DebugLog(LOG_CORE, "SF[%s]: FixFolderPath: moved to trash - \"%s\".", name.c_str(),
                 found.c_str());
        path_fix_enabled_ = false;
        return;
    }
    const int32_t clash = context_ && context_->check_new_folder
                              ? context_->check_new_folder(found, this, folder_type_)
                              : SE_NO_ERROR;
    if (clash != SE_NO_ERROR) {
        ErSetError(kFolderErrorScope, static_cast<SYNC_ERROR>(clash), false, std::string());
        path_fix_enabled_ = false;
        DebugLog(LOG_CORE, "SF[%s]: FixFolderPath: unable to rename \"%s\" to \"%s\", error %d",
                 name.c_str(), path_.c_str(), found.c_str(), clash);
        return;
    }
    DebugLog(LOG_CORE, "SF[%s]: FixFolderPath: renamed \"%s\" to \"%s\"", name.c_str(),
             path_.c_str(), found.c_str());
    path_ = found;
    controller->ChangeRootFolder(found);
    path_fix_enabled_ = true;
    GetListeners().Notify(&SyncCoreListener::OnSyncFolderMoved, static_cast<BaseTransfer*>(this));
    if (context_ && context_->folder_place_changed) context_->folder_place_changed(this);
}

SYNC_ERROR SyncFolder::SetPath(const std::string& new_path, bool force) {
    CoreLock lock;
    if (IsCloudPath(new_path.c_str()) && !CloudPath(new_path).IsValid()) {
        DebugLog(LOG_CORE, "SF[%s]: Unable to set folder path to \"%s\" - cloud path is malformed",
                 LogName().c_str(), new_path.c_str());
        return SE_FS_MALFORMED_CLOUD_PATH;
    }
    const std::string previous = path_;
    SYNC_ERROR result = RelocatePath(new_path);
    if (result != SE_NO_ERROR && force) result = MoveToNewPath(new_path);
    if (result == SE_NO_ERROR && path_ != previous) {
        GetListeners().Notify(&SyncCoreListener::OnSyncFolderPathChanged,
                              static_cast<BaseTransfer*>(this));
        if (context_ && context_->folder_place_changed) context_->folder_place_changed(this);
    }
    return result;
}

SYNC_ERROR SyncFolder::RelocatePath(const std::string& new_path) {
    const std::string name = LogName();
    DebugLog(LOG_CORE, "SF[%s]: Will try relocate folder \"%s\" path to \"%s\"", name.c_str(),
             path_.c_str(), new_path.c_str());
    const std::shared_ptr<SyncFilesController> controller = GetFilesController();
    if (!controller) {
        DebugLog(LOG_CORE, "SF[%s]: Unable to set folder path to \"%s\" - no fc", name.c_str(),
                 new_path.c_str());
        return SE_SM_INVALID_FOLDER_TYPE;
    }
    if (IsCloudPath(new_path.c_str()) || IsCloudPath(path_.c_str())) {
        DebugLog(
            LOG_CORE,
            "SF[%s]: Unable to set folder \"%s\" path to \"%s\", not supported for cloud paths",
            name.c_str(), path_.c_str(), new_path.c_str());
        return SE_FS_NO_FOLDER;
    }
    if (settings_->Get<bool>(TS_db_locate_in_prefs_folder)) {
        DebugLog(LOG_CORE,
                 "SF[%s]: Unable to set folder path to \"%s\" - relocate not supported for folders "
                 "with db located inside .sync",
                 name.c_str(), new_path.c_str());
        return SE_SM_INVALID_FOLDER_TYPE;
    }
    const int32_t clash = context_ && context_->check_new_folder
                              ? context_->check_new_folder(new_path, this, folder_type_)
                              : SE_NO_ERROR;
    if (clash != SE_NO_ERROR) {
        DebugLog(LOG_CORE, "SF[%s]: Unable to set folder \"%s\" path to \"%s\", error %d",
                 name.c_str(), path_.c_str(), new_path.c_str(), clash);
        return static_cast<SYNC_ERROR>(clash);
    }
    if (!DirectoryExists(new_path)) {
        DebugLog(LOG_CORE, "SF[%s]: Unable to set folder \"%s\" path to nonexistent path \"%s\"",
                 name.c_str(), path_.c_str(), new_path.c_str());
        return SE_FS_NO_FOLDER;
    }
    if (!IsPlaceAllowed(context_.get(), new_path)) {
        DebugLog(LOG_CORE, "SF[%s]: Unable to set folder path to \"%s\" - restricted area",
                 name.c_str(), new_path.c_str());
        return SE_FS_RESTRICTED_AREA;
    }
    const std::string canonical = NormalizePath(new_path);
    const std::string prefs = FolderSetup::JoinPrefsPath(
        canonical, settings_->Get<std::string>(TS_transfer_job_prefs_folder_name));
    struct stat status;
    // The preferences folder is the program's own: a link there is no proof.
    if (lstat(prefs.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        DebugLog(LOG_CORE, "SF[%s]: Prefs folder \"%s\" does not exists, relocate failed",
                 name.c_str(), prefs.c_str());
        return SE_FS_NOT_MOUNTED_FOLDER;
    }
    SyncMutexFile marker(settings_);
    BencodedDict state;
    state.SetInt("mutex_file_initialized", 1);
    marker.Load(canonical, key_->GetId(), 0, &state, {});
    if (const SYNC_ERROR error = marker.ErGetError(); error != SE_NO_ERROR) {
        DebugLog(LOG_CORE, "SF[%s]: shareID does not match for the share \"%s\", error %d",
                 name.c_str(), canonical.c_str(), static_cast<int>(error));
        return error;
    }
    path_ = canonical;
    controller->ChangeRootFolder(canonical);
    path_fix_enabled_ = true;
    return SE_NO_ERROR;
}

SYNC_ERROR SyncFolder::MoveToNewPath(const std::string& new_path) {
    const std::string name = LogName();
    DebugLog(LOG_CORE, "SF[%s]: Will try to set folder \"%s\" path  to \"%s\"", name.c_str(),
             path_.c_str(), new_path.c_str());
    if (IsCloudPath(path_.c_str()) != IsCloudPath(new_path.c_str())) {
        DebugLog(LOG_CORE,
                 "SF[%s]: Unable to set folder path to \"%s\" - can't switch between regular and "
                 "cloud filesystems",
                 name.c_str(), new_path.c_str());
        return SE_FS_LOCAL_TO_CLOUD_PATH_SWITCH;
    }
    // A place in cloud storage is reached only through its store's bridge.
    if (IsCloudPath(new_path.c_str()) || new_path.empty() || new_path[0] != '/')
        return SE_FS_NO_FOLDER;
    if (!IsPlaceAllowed(context_.get(), new_path)) {
        DebugLog(LOG_CORE, "SF[%s]: Unable to set folder path to \"%s\" - restricted area",
                 name.c_str(), new_path.c_str());
        return SE_FS_RESTRICTED_AREA;
    }
    const std::vector<std::string> made = MissingDirectories(new_path);
    // Whatever failed after this point leaves no directory of ours behind;
    // rmdir takes only what stayed empty.
    auto remove_made = [&made] {
        for (const std::string& directory : made) DeleteDirectory(directory);
    };
    if (!made.empty() && !CreateDirectoriesForPath((new_path + '/').c_str())) {
        const int error = errno;
        DebugLog(LOG_CORE, "SF[%s]: Unable to set folder path to \"%s\" - build path failed (%d)",
                 name.c_str(), new_path.c_str(), error);
        remove_made();
        return SE_FS_NO_PERMISSIONS;
    }
    if (!DirectoryExists(new_path)) {
        remove_made();
        return SE_FS_NO_FOLDER;
    }
    const std::string canonical = NormalizePath(new_path);
    if (context_ && context_->has_other_folder_at &&
        context_->has_other_folder_at(canonical, this)) {
        remove_made();
        return SE_SM_DUPLICATE_FOLDER;
    }
    std::shared_ptr<SyncFilesController> previous = GetFilesController();
    if (!previous) {
        // Only an empty directory goes: the user's files stay where they are.
        if (!path_.empty()) DeleteDirectory(path_);
        path_ = canonical;
        return SE_NO_ERROR;
    }

    // The old place keeps working until the new one does: its controller is
    // only stopped, and is put back when the new one fails.
    const std::string previous_path = path_;
    SyncSerializer saved;
    saved.AppendToken(SyncSerializer::DictBegin);
    previous->SaveState(&saved);
    saved.AppendToken(SyncSerializer::DictEnd);
    BencEntity saved_state;
    const uint8_t* begin = saved.Data();
    const bool can_restore = saved.Failed() == 0 &&
                             BencEntity::Parse(begin, &saved_state, begin + saved.Length()) &&
                             saved_state.AsDict() && saved_state.AsDict()->GetDict("fc");
    StopDiscovery();
    path_ = canonical;
    const bool created = CreateFilesController();
    const std::shared_ptr<SyncFilesController> fresh = GetFilesController();
    SYNC_ERROR error = SE_NO_ERROR;
    if (!created || !fresh || fresh == previous) {
        error = SE_FS_NO_FOLDER;
    } else if (const int32_t reported = fresh->GetFolderError(false); reported != SE_NO_ERROR) {
        error = static_cast<SYNC_ERROR>(reported);
    }
    if (error != SE_NO_ERROR) {
        DebugLog(LOG_CORE, "SF[%s]: Unable to set folder path to \"%s\" - fc init failed (%d)",
                 name.c_str(), new_path.c_str(), static_cast<int>(error));
        path_ = previous_path;
        // The stopped controller lets its databases go before they are read
        // again.
        previous.reset();
        if (can_restore) {
            LoadFilesController(*saved_state.AsDict()->GetDict("fc"));
        } else {
            CreateFilesController();
        }
        // The preferences folder the failed controller made is the
        // program's own; the user's files are never in it.
        if (!made.empty()) {
            DeleteDirectoryTree(FolderSetup::JoinPrefsPath(
                canonical, settings_->Get<std::string>(TS_transfer_job_prefs_folder_name)));
        }
        remove_made();
        return error;
    }
    // The new place works: the old one's databases and marker go.
    previous->CleanupSyncFolder(true, true);
    for (const std::shared_ptr<SyncPeer>& peer : GetPeers()) peer->ClearFileRequests();
    GetMergeQueue().CloseAll();
    OnLocalTreeChanged();
    return SE_NO_ERROR;
}
