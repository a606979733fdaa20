// What the rest of the system does to the device folder (renaming a device,
// taking a folder off one device or all of them, leaving the device folder,
// its default level), and how it follows the core: folders added, removed
// or switched to selective sync here, and the device's name.
//
// Threads: core message thread (under the core lock).
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "sync/core/core_listener_list.h"
#include "sync/core/core_lock.h"
#include "sync/core/desktop/stat.h"
#include "sync/core/run_context.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/keys/access_request.h"
#include "sync/keys/user_identity.h"
#include "sync/logging/pnlog.h"
#include "sync/mydevices/sync_master_folder.h"
#include "sync/util/files/directory_ops.h"
#include "sync/util/files/file_ops.h"
#include "sync/util/files/folder_root.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/util_helpers.h"

// Turns requests and core events into changes of the device and folder records. Most methods only
// alter a record in memory and leave the writing to a later save, while leaving, shutting down and
// removing the device folder act on the disk at once. Removing a folder everywhere goes through
// the core if it holds the folder: its removal event comes back through OnFolderRemoved to
// RemoveFolder, which updates the records. Once LeaveDeviceFolder has set disconnected_, the core
// event handlers here do nothing.
void SyncMasterFolder::RenameDevice(const PeerID& peer, const std::string& name) {
    DebugLog(LOG_MYDEVICES, "MD[%O]: Rename device (%s)", LogName(), peer.ToBase32().c_str());
    DeviceInfo* device = FindDevice(peer);
    if (device == nullptr || device->GetName() == name) return;
    // Another device's new name goes to its "info_diff.dat" with the next
    // save; it takes the name over with its next load.
    device->SetName(name);
}

// Whether the folder's record is marked deleted decides the outcome: if so, the mode and its file
// go; if not, the mode stays and is only set to not added. RemoveFolder therefore sets the status
// before it calls this.
void SyncMasterFolder::RemoveFolderIdFromDevice(uint64_t id, const PeerID& peer) {
    DeviceInfo* device = FindDevice(peer);
    if (device == nullptr) return;
    const std::string modes_dir = GetFullPath("devices/" + peer.ToBase32() + "/folders");
    if (!DirectoryExists(modes_dir)) return;
    const FolderInfo* record = FindFolder(id);
    const bool deleted_everywhere = record != nullptr && record->IsDeleted();
    FolderMode* mode = device->FindFolderMode(id);
    if (mode == nullptr) {
        DebugLog(LOG_MYDEVICES,
                 "MD[%O]: [RemoveFolderIdFromDevice] did not find folder mode file for folder %Lu "
                 "on device %s",
                 LogName(), id, peer.ToBase32().c_str());
        return;
    }
    if (deleted_everywhere) {
        device->MarkDirty();
        device->RemoveFolderMode(id);
        // The file is named after the id as a signed number: 5 gives "5", but the largest unsigned
        // 64-bit id gives "-1". Code that looks for the file must use the same conversion.
        const std::string path = modes_dir + "/" + std::to_string(static_cast<int64_t>(id));
        DeleteFile(path);
        TellScanner(path);
        return;
    }
    mode->SetAdded(false);
}

void SyncMasterFolder::RemoveFolder(uint64_t id, bool from_all_devices) {
    DebugLog(LOG_MYDEVICES, "MD[%O]: Master Folder: remove folder (%Lu)", LogName(), id);
    if (disconnected_) {
        DebugLog(LOG_MYDEVICES, "MD[%O]: MD is disconnected", LogName());
        return;
    }
    if (from_all_devices) {
        DebugLog(LOG_MYDEVICES, "MD[%O]: Master Folder: remove from all devices", LogName());
        // A folder that already has status 1 is not set again, and the loop does not stop at the
        // first match, so each record with this id is marked.
        for (FolderInfo& folder : folders_)
            if (folder.GetId() == id && folder.GetStatus() != 1) folder.SetStatus(1);
    }
    const PeerID own = core_->GetPeerId();
    // When this runs from OnFolderRemoved the core may have let go of the folder already, hence
    // the question first. The mode record below is updated in either case.
    if (core_->FindFolder(id, nullptr)) RemoveFolderFromDevice(id, own);
    RemoveFolderIdFromDevice(id, own);
}

// delete_content has an effect only if the core holds the folder; otherwise just the records
// change.
void SyncMasterFolder::RemoveFolderFromAllDevices(uint64_t id, bool delete_content) {
    DebugLog(LOG_MYDEVICES, "MD[%O]: Remove folder (%Lu) from all devices", LogName(), id);
    if (disconnected_) {
        DebugLog(LOG_MYDEVICES, "MD[%O]: MD is disconnected", LogName());
        return;
    }
    // The core's removal tells this folder, which then marks the record.
    if (core_->FindFolder(id, nullptr))
        core_->RemoveFolderEverywhere(id, delete_content);
    else
        RemoveFolder(id, true);
}

// Leaving twice is harmless: the second call returns true at once. False comes back only when the
// own record is missing, and disconnected_ then stays unset, so the call can be repeated.
bool SyncMasterFolder::LeaveDeviceFolder() {
    if (disconnected_) return true;
    if (const RunContext* context = GetRunContext(); already_connected_ && context != nullptr)
        context->stat->SendEvent("syncMD", "disconnect");
    LogMessage(LOG_MYDEVICES, "MD[%O]: Disconnect from my devices", LogName());
    // While the identity is still awaited, the own record is neither looked for nor written; only
    // the flag at the end is set.
    if (!waiting_identity_) {
        DeviceInfo* self = FindSelfDevice();
        if (self == nullptr) {
            LogMessage(LOG_MYDEVICES, "MD[%O]: [disconnect] Can't find self device info",
                       LogName());
            SOFT_ASSERT(!"leaving the device folder without an own record");
            return false;
        }
        self->SetDisconnected(true);
        // Saved here rather than with the next periodic pass, since the other devices learn of the
        // leaving from this record. A failed write is logged, but the leaving goes ahead.
        if (!SaveDevice(*self)) {
            LogMessage(LOG_MYDEVICES, "MD[%O]: [disconnect] Can't save updated info", LogName());
            SOFT_ASSERT(!"the own record was not written as disconnected");
        }
        CleanSelfFolderModes();
    }
    disconnected_ = true;
    return true;
}

// The value is only logged. UpdateSelfDefaultMode gets no argument, so what it works from must be
// in place before this call.
void SyncMasterFolder::SetAod(bool value) {
    DebugLog(LOG_MYDEVICES, "MD[%O]: Set AOD %d", LogName(), value ? 1 : 0);
    if (FindSelfDevice() != nullptr) UpdateSelfDefaultMode();
}

void SyncMasterFolder::ShutdownDeviceFolder() {
    DebugLog(LOG_MYDEVICES, "MD[%O]: shutdown Master Folder", LogName());
    CoreLock lock;
    // Pending changes are written before the listener is taken off. Resetting listening_on_ makes
    // a second shutdown skip the removal.
    SavePendingKinds();
    if (listening_on_) {
        listening_on_->Remove(&core_events_);
        listening_on_.reset();
    }
}

// Path and directory identity are taken before the base class removes the folder, because the
// files controller may not be there afterwards. The base is told to keep the files, and
// DeleteOwnDirectory then does the deleting with its own checks. The result is true even if the
// directory could not be deleted.
bool SyncMasterFolder::RemoveSelf(bool keep_files, bool keep_copies) {
    (void)keep_files;
    LogMessage(LOG_MYDEVICES, "MD[%O]: remove Master Folder", LogName());
    const std::string path = GetDirectory();
    // The directory the folder held while it ran is the one to delete, not
    // whatever its path may name by now.
    struct stat held = {};
    bool have_held = false;
    if (const std::shared_ptr<SyncFilesController>& controller = GetFilesController()) {
        const std::shared_ptr<FolderRoot> root = controller->GetFolderRoot();
        // Without a controller, root or open descriptor there is nothing to compare with, and
        // DeleteOwnDirectory gets null and checks only the type.
        have_held = root && root->GetDescriptor() >= 0 && fstat(root->GetDescriptor(), &held) == 0;
    }
    if (!ServiceFolder::RemoveSelf(true, keep_copies)) return false;
    DeleteOwnDirectory(path, have_held ? &held : nullptr);
    return true;
}

void SyncMasterFolder::DeleteOwnDirectory(const std::string& path, const struct stat* held) const {
    const std::string normal = NormalizePath(path);
    // Splits at the last slash: "/data/store/x1" gives the parent "/data/store" and the name "x1".
    const size_t slash = normal.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : normal.substr(0, slash);
    const std::string name = slash == std::string::npos ? normal : normal.substr(slash + 1);
    // An empty storage path rules out any delete. In the prefix test, sizeof counts the
    // terminating zero, hence the -1: with a prefix "ab", the name "ab1" passes, while "ab" alone
    // is refused because nothing follows the prefix.
    const std::string storage = core_->GetStorageFolder();
    // Only the program's own directory, directly in its storage folder, under
    // the name it makes for a device folder.
    if (storage.empty() || parent != NormalizePath(storage) ||
        name.compare(0, sizeof kDirectoryPrefix - 1, kDirectoryPrefix) != 0 ||
        name.size() == sizeof kDirectoryPrefix - 1) {
        LogMessage(LOG_MYDEVICES,
                   "MD[%O]: won't delete \"%s\": not a device folder's directory in the storage "
                   "folder",
                   LogName(), path.c_str());
        return;
    }
    // The parent stays open so that the check and the delete below work in the same directory,
    // even if its path is renamed in between. O_PATH is enough for calls relative to a descriptor.
    const int parent_fd = open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (parent_fd < 0) {
        // errno is kept first, since the logging calls may change it.
        const int error = errno;
        LogMessage(LOG_MYDEVICES, "MD[%O]: won't delete \"%s\": %s", LogName(), path.c_str(),
                   strerror(error));
        return;
    }
    struct stat found = {};
    // Links are not followed: a symbolic link under this name shows up as a link and fails the
    // directory test below.
    if (fstatat(parent_fd, name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        // A directory that is already gone needs no message.
        if (error != ENOENT)
            LogMessage(LOG_MYDEVICES, "MD[%O]: won't delete \"%s\": %s", LogName(), path.c_str(),
                       strerror(error));
        close(parent_fd);
        return;
    }
    // Device and inode number together identify a directory, so one that was put in the old one's
    // place under the same name is left alone.
    if (!S_ISDIR(found.st_mode) ||
        (held != nullptr && (held->st_dev != found.st_dev || held->st_ino != found.st_ino))) {
        LogMessage(LOG_MYDEVICES,
                   "MD[%O]: won't delete \"%s\": it is no longer the folder's directory", LogName(),
                   path.c_str());
        close(parent_fd);
        return;
    }
    if (DeleteDirectoryTreeAt(parent_fd, name)) {
        LogMessage(LOG_MYDEVICES, "MD[%O]: deleted the device folder's directory", LogName());
    } else {
        const int error = errno;
        LogMessage(LOG_MYDEVICES, "MD[%O]: cannot delete \"%s\" entirely: %s", LogName(),
                   path.c_str(), strerror(error));
    }
    close(parent_fd);
}

// ---- core events ----

void SyncMasterFolder::OnDeviceNameChanged(const std::string& name) {
    DebugLog(LOG_MYDEVICES, "MD[%O]: Device name changed", LogName());
    // Without a loaded state and a device list there is no own record to update yet.
    if (disconnected_ || !core_->IsStateLoaded() || devices_.empty()) return;
    DeviceInfo* self = FindSelfDevice();
    if (self != nullptr && self->GetName() != name) self->SetName(name);
}

void SyncMasterFolder::OnFolderAdded(BaseTransfer* folder) {
    // The device folder is itself a transfer of the core, and it keeps no record of itself.
    if (folder == nullptr || folder == static_cast<BaseTransfer*>(this)) return;
    DebugLog(LOG_MYDEVICES, "MD[%O]: OnSyncFolderAdded", LogName());
    if (disconnected_) {
        DebugLog(LOG_MYDEVICES, "MD[%O]: MD is disconnected", LogName());
        return;
    }
    // Before Init the list is rebuilt from the core's folders anyway.
    if (!initialized_) return;
    FolderInfo record;
    bool selective = false;
    if (!core_->GetFolderRecord(folder, &record, &selective)) return;
    AddNewFolder(record, selective);
}

void SyncMasterFolder::OnFolderRemoved(BaseTransfer* folder, bool from_all_devices) {
    // Only transfers of kind 0 go on to the records; others are dropped before anything is logged.
    if (folder == nullptr || folder->GetTransferKind() != 0 ||
        folder == static_cast<BaseTransfer*>(this))
        return;
    DebugLog(LOG_MYDEVICES, "MD[%O]: OnTransferRemoved", LogName());
    if (disconnected_) {
        DebugLog(LOG_MYDEVICES, "MD[%O]: MD is disconnected", LogName());
        return;
    }
    FolderInfo record;
    // The record is filled only to learn the folder's id, so the selective flag is not asked for.
    if (!core_->GetFolderRecord(folder, &record, nullptr)) return;
    RemoveFolder(record.GetId(), from_all_devices);
}

void SyncMasterFolder::OnFolderSelectiveSyncChanged(BaseTransfer* folder) {
    if (folder == nullptr || folder == static_cast<BaseTransfer*>(this)) return;
    DebugLog(LOG_MYDEVICES, "MD[%O]: OnSyncFolderSelectiveSyncModeChanged", LogName());
    if (disconnected_) {
        DebugLog(LOG_MYDEVICES, "MD[%O]: MD is disconnected", LogName());
        return;
    }
    FolderInfo record;
    bool selective = false;
    if (!core_->GetFolderRecord(folder, &record, &selective)) return;
    DeviceInfo* self = FindSelfDevice();
    FolderMode* mode = self != nullptr ? self->FindFolderMode(record.GetId()) : nullptr;
    // Selective sync is stored as mode 1, anything else as mode 2. A folder without a mode on this
    // device does not get one here.
    if (mode != nullptr) mode->SetMode(selective ? 1 : 2);
}

void SyncMasterFolder::OnFolderInviteGenerated(BaseTransfer* folder) {
    DebugLog(LOG_MYDEVICES, "MD[%O]: OnSyncFolderInviteGenerated", LogName());
    if (disconnected_) {
        DebugLog(LOG_MYDEVICES, "MD[%O]: MD is disconnected", LogName());
        return;
    }
    FolderInfo local;
    if (!core_->GetFolderRecord(folder, &local, nullptr)) return;
    FolderInfo* record = FindFolder(local.GetId());
    if (record == nullptr) return;
    // The record of the folder here holds its open invitations; they are
    // written with the folder list and follow it to the other devices.
    const int64_t now = GetCachedWallSeconds();
    // Only invitations with an unknown key are added; known ones are neither updated nor removed,
    // so a repeated event adds nothing. With A and B in the core and A in the record, only B goes
    // in.
    for (const InviteInfo& invite : local.GetInvites())
        if (record->FindInvite(invite.GetKey()) == nullptr) record->AddInvite(invite, now);
}

void SyncMasterFolder::OnNewAccessRequest(const std::shared_ptr<AccessRequest>& request) {
    DebugLog(LOG_MYDEVICES, "MD[%O]: OnNewAccessRequest", LogName());
    if (disconnected_) {
        DebugLog(LOG_MYDEVICES, "MD[%O]: MD is disconnected", LogName());
        return;
    }
    FolderInfo local;
    if (!request || !core_->GetFolderRecord(request->GetFolder(), &local, nullptr)) {
        DebugLog(LOG_MYDEVICES, "MD[%O]: invalid folder", LogName());
        return;
    }
    FolderInfo* record = FindFolder(local.GetId());
    if (record == nullptr) {
        DebugLog(LOG_MYDEVICES, "MD[%O]: unknown folder", LogName());
        return;
    }
    const std::shared_ptr<UserIdentity>& requester = request->GetIdentity();
    if (!requester) return;
    // An answer belongs to a user and an invitation together, so one user asking through two
    // invitations has two answers. If 3 is recorded and the request still stands at 0, listeners
    // are told 3; if both are equal, nothing is sent.
    const RequestInfo* recorded = record->FindRequest(requester->GetUserId(), request->GetInvite());
    if (recorded == nullptr || recorded->GetPermissions() == request->GetGrantedPermissions())
        return;
    // The answer given on another device reaches this one.
    if (const RunContext* context = GetRunContext(); context != nullptr && context->listeners)
        context->listeners->NotifyAccessRequest(request, recorded->GetPermissions());
}

void SyncMasterFolder::OnAccessRequestStateChanged(const std::shared_ptr<AccessRequest>& request) {
    DebugLog(LOG_MYDEVICES, "MD[%O]: OnRequestStateChanged", LogName());
    if (disconnected_) {
        DebugLog(LOG_MYDEVICES, "MD[%O]: MD is disconnected", LogName());
        return;
    }
    // Granted permissions of 0 are not recorded as an answer.
    if (!request || request->GetGrantedPermissions() == 0) return;
    FolderInfo local;
    if (!core_->GetFolderRecord(request->GetFolder(), &local, nullptr)) return;
    FolderInfo* record = FindFolder(local.GetId());
    const std::shared_ptr<UserIdentity>& requester = request->GetIdentity();
    if (record == nullptr || !requester) return;
    const int32_t granted = request->GetGrantedPermissions();
    RequestInfo* recorded = record->FindRequest(requester->GetUserId(), request->GetInvite());
    if (recorded == nullptr) {
        // A first answer of 4 leaves no record; any other one is stored.
        if (granted != 4)
            record->AddRequest(RequestInfo(requester->GetUserId(), request->GetInvite(), granted));
        return;
    }
    // Only a recorded 1 can be replaced: 1 followed by 3 becomes 3, while 2 followed by 3 stays 2.
    // Unlike a first answer, a 4 is stored here when it follows a 1.
    if (recorded->GetPermissions() == 1 && granted != 1) recorded->SetPermissions(granted);
}
