/*
 * Carries out the front ends' folder operations on the manager's folder list and on the device
 * folder's records of the user's folders. Lookups by id use the stored folder id, while lookups by
 * share or path go straight to the manager. Additions and joins save the state file at once, while
 * pause and LAN discovery changes only request a save. The device folder is fetched afresh in each
 * call that needs it, and its absence is answered as an empty list, a false result or the null
 * implementation's answer.
 */
#include "sync/app/manager_core_folders.h"

#include <algorithm>

#include "sync/app/sync_manager.h"
#include "sync/core/run_context.h"
#include "sync/discovery/lan_discovery.h"
#include "sync/keys/folder_key.h"
#include "sync/mydevices/master_folder_controller.h"
#include "sync/mydevices/md_records.h"
#include "sync/mydevices/sync_master_folder.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/transfer/base_transfer.h"
#include "sync/transfer/sync_folder.h"
#include "sync/util/files/path_queries.h"

namespace {

// Copies the record's values so that callers keep no pointer into the device folder's own list.
// Only the presence of an access list is passed on, not its contents.
DeviceFolderRecord RecordOf(const MdFolderInfo& info) {
    DeviceFolderRecord record;
    record.id = info.GetId();
    record.name = info.GetName();
    record.date_added = info.GetCreateTime();
    record.key = info.GetKey();
    record.has_access_list = info.GetAcl() != nullptr;
    return record;
}

}  // namespace

std::vector<BaseTransfer*> ManagerCoreFolders::GetFolders() {
    return manager_->GetFolders();
}

BaseTransfer* ManagerCoreFolders::FindFolderById(uint64_t id) {
    // 0 is the id of no folder (a transfer that is no synced folder answers it).
    if (id == 0) return nullptr;
    CoreLock lock;
    // The manager's own lookup goes by the handle of this run, which neither
    // a restart nor another device keeps.
    for (BaseTransfer* transfer : manager_->GetFolders())
        if (GetFolderId(transfer) == id) return transfer;
    return nullptr;
}

// The manager looks keys up by a byte string, so the share id is copied byte for byte, with no hex
// or text encoding. An empty id is refused before the lookup.
BaseTransfer* ManagerCoreFolders::FindFolderByShareId(const ByteVector& share_id) {
    if (share_id.empty()) return nullptr;
    return manager_->FindFolderByKey(std::string(share_id.begin(), share_id.end()));
}

BaseTransfer* ManagerCoreFolders::FindFolderByPath(const std::string& path) {
    return manager_->FindFolderByPath(path);
}

uint64_t ManagerCoreFolders::GetFolderId(const BaseTransfer* folder) {
    // The cast also takes a null pointer, so null and a transfer that is no SyncFolder both answer
    // 0, the value FindFolderById refuses to search for.
    const auto* sync_folder = dynamic_cast<const SyncFolder*>(folder);
    return sync_folder != nullptr ? sync_folder->GetFolderId() : 0;
}

BaseTransfer* ManagerCoreFolders::AddFolder(const AddFolderParams& params, SYNC_ERROR* error) {
    BaseTransfer* folder = manager_->AddFolder(params, error);
    // Written before the caller hears of it: a folder it was told of must
    // still be there after a crash, not leave its marker and databases
    // behind with no folder of theirs.
    if (folder != nullptr) manager_->SaveStateFile();
    return folder;
}

FolderRemoval ManagerCoreFolders::RemoveFolder(BaseTransfer* folder, bool from_all_devices,
                                               bool delete_files) {
    // The device folder's removal from the user's other devices comes with
    // the device folder's own layer; the folder leaves this device either way.
    (void)from_all_devices;
    CoreLock lock;
    FolderRemoval removal;
    const std::vector<BaseTransfer*> folders = manager_->GetFolders();
    // The pointer is only compared with the current list before it is used, so one whose folder
    // has already gone is not dereferenced and yields an untouched result.
    if (folder == nullptr || std::find(folders.begin(), folders.end(), folder) == folders.end())
        return removal;
    // The path and whether its directory exists are read before the removal, since after a
    // successful one the folder object may no longer be there to ask.
    const std::string path = folder->GetPath();
    const bool existed = DirectoryExists(path);
    // The manager's flag has the opposite sense: it says whether to keep the files, hence the
    // negation.
    removal.removed = manager_->RemoveFolder(folder, !delete_files, false);
    // When the files were to be kept there is no file outcome to report, so the caller gets only
    // the removed flag.
    if (!delete_files) return removal;
    // A directory that was missing beforehand is reported as SE_FS_NO_FOLDER even if the folder
    // itself was removed, so the caller can tell that there was nothing to delete.
    if (!existed) {
        removal.files_result = SE_FS_NO_FOLDER;
    } else if (!removal.removed) {
        // Refused (not proven the folder's) or cut short: what is left stays,
        // and the folder waits, hidden, to finish its removal.
        removal.files_result = DirectoryExists(path) ? SE_FS_FOLDER_NOT_EMPTY : SE_FS_NO_FOLDER;
        // The folder is used again only in this branch, where the manager did not remove it and
        // still holds it. It then tells why its files were kept.
        if (const auto* kept = dynamic_cast<const SyncFolder*>(folder))
            removal.files_kept = kept->GetFilesKeptReason();
    }
    return removal;
}

// Sets or lifts only the user's own pause reason, so lifting it does not clear a reason set by
// another part of the core. A null folder is ignored.
void ManagerCoreFolders::SetFolderPaused(BaseTransfer* folder, bool paused) {
    if (folder == nullptr) return;
    CoreLock lock;
    if (paused) {
        folder->Pause(BaseTransfer::kUserPauseReason, std::string());
    } else {
        folder->Unpause(BaseTransfer::kUserPauseReason);
    }
    manager_->RequestSave();
}

void ManagerCoreFolders::SetLanDiscovery(BaseTransfer* folder, bool enabled) {
    auto* sync_folder = dynamic_cast<SyncFolder*>(folder);
    if (sync_folder == nullptr) return;
    CoreLock lock;
    const int mode = enabled ? LANDiscovery::kBothModes : 0;
    // The mode is stored in this folder's own settings, as both modes or as 0. The shared
    // discovery service is then told as well, if the run context has one, so that the change need
    // not wait for a restart.
    sync_folder->GetSettings()->Set<int>(TS_folder_defaults_lan_discovery_mode, mode);
    const std::shared_ptr<RunContext>& context = manager_->GetRunContext();
    if (context && context->lan_discovery) context->lan_discovery->AddModes(mode, false);
    manager_->RequestSave();
}

void ManagerCoreFolders::RequestSave() {
    manager_->RequestSave();
}

uint32_t ManagerCoreFolders::GetUploadSpeed() {
    return manager_->GetUploadSpeed();
}

uint32_t ManagerCoreFolders::GetDownloadSpeed() {
    return manager_->GetDownloadSpeed();
}

std::shared_ptr<UserIdentity> ManagerCoreFolders::GetIdentity() {
    return manager_->GetIdentity();
}

bool ManagerCoreFolders::HasDeviceFolder() {
    return manager_->GetMasterFolderController().GetMasterFolder() != nullptr;
}

// Returns the records, not the folders on this device, so a folder the user has only elsewhere is
// listed too. Records marked deleted are still in the device folder's list and are filtered out
// here.
std::vector<DeviceFolderRecord> ManagerCoreFolders::GetDeviceFolderRecords() {
    std::vector<DeviceFolderRecord> records;
    const SyncMasterFolder* device_folder = manager_->GetMasterFolderController().GetMasterFolder();
    if (device_folder == nullptr) return records;
    // The device folder reloads the records its peers change as their files
    // arrive.
    for (const MdFolderInfo& info : device_folder->GetFolders())
        if (!info.IsDeleted()) records.push_back(RecordOf(info));
    return records;
}

bool ManagerCoreFolders::FindDeviceFolderRecord(uint64_t id, DeviceFolderRecord* out) {
    SyncMasterFolder* device_folder = manager_->GetMasterFolderController().GetMasterFolder();
    if (device_folder == nullptr) return false;
    const MdFolderInfo* info = device_folder->FindFolder(id);
    if (info == nullptr || info->IsDeleted()) return false;
    // The output is optional: a caller that passes null only learns whether a live record with
    // this id exists.
    if (out != nullptr) *out = RecordOf(*info);
    return true;
}

BaseTransfer* ManagerCoreFolders::JoinDeviceFolderRecord(uint64_t id, bool selective,
                                                         const std::string& path, bool force,
                                                         SYNC_ERROR* error) {
    SyncMasterFolder* device_folder = manager_->GetMasterFolderController().GetMasterFolder();
    // Without a device folder the null implementation answers, so the result and the error are the
    // same as from a core that has no folders at all.
    if (device_folder == nullptr)
        return unavailable_.JoinDeviceFolderRecord(id, selective, path, force, error);
    BaseTransfer* folder = device_folder->AddFolder(id, selective, error, path, force, false);
    // Saved at once for the same reason as in AddFolder: the caller must not be told of a folder
    // that a crash could still lose.
    if (folder != nullptr) manager_->SaveStateFile();
    return folder;
}

bool ManagerCoreFolders::RemoveDeviceFolderRecord(uint64_t id) {
    SyncMasterFolder* device_folder = manager_->GetMasterFolderController().GetMasterFolder();
    // A disconnected device folder is refused along with a missing one, before the record is
    // looked up.
    if (device_folder == nullptr || device_folder->IsDisconnected()) return false;
    const MdFolderInfo* info = device_folder->FindFolder(id);
    // A record already marked deleted counts as absent, so a second removal of the same id returns
    // false and sends nothing further.
    if (info == nullptr || info->IsDeleted()) return false;
    device_folder->RemoveFolderFromAllDevices(id, false);
    return true;
}
