/*
 * Gives the device folder its view of the core: the user's folders as records to publish, lookups
 * by stored id, and the actions that other devices' records call for. One filter decides which
 * folders are published, and each record is built afresh from the live folder with its offered
 * invitations. Removals, additions and identity changes are handed to the manager, while settings
 * are read at each call. A reload requested by the device folder is posted to the core message
 * thread and checks there that the folder still exists.
 */
#include "sync/app/manager_device_folder_core.h"

#include <sys/socket.h>

#include "sync/app/sync_manager.h"
#include "sync/app/system_resources.h"
#include "sync/core/core_message_thread.h"
#include "sync/core/folders_storage_path.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/mydevices/md_event_notification.h"
#include "sync/mydevices/md_records.h"
#include "sync/mydevices/sync_master_folder.h"
#include "sync/net/local_addresses.h"
#include "sync/net/network_interfaces.h"
#include "sync/notifications/notification_kinds.h"
#include "sync/settings/global_settings.h"
#include "sync/transfer/master_invite.h"
#include "sync/transfer/sync_folder.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/strfmt.h"
#include "sync/util/util_helpers.h"

namespace {

// The folders the device folder lists: the user's own (not the service
// kinds: the device folder, the agent's folders), whole and with their real
// key (a share link still waiting for its key has none yet).
const SyncFolder* ListedFolder(const BaseTransfer* transfer) {
    // A null transfer fails the cast and gives null, so lookup results can be passed in directly.
    // A folder has to pass every test below to be listed.
    const auto* folder = dynamic_cast<const SyncFolder*>(transfer);
    if (folder == nullptr || folder->IsServiceFolder() || folder->GetFolderType() != 0 ||
        folder->IsLocalSyncCopy())
        return nullptr;
    const FolderKey* key = folder->GetFolderKey();
    if (key == nullptr || key->IsInvitation()) return nullptr;
    return folder;
}

MdFolderInfo RecordOf(const SyncFolder& folder, int64_t now) {
    MdFolderInfo record;
    record.SetId(folder.GetFolderId());
    record.SetName(folder.GetFolderName());
    record.SetCreateTime(folder.GetLastModified());
    record.SetKey(folder.GetSharedFolderKey());
    // Only invitations of a plain key that any number of people may take
    // are offered to the user's other devices.
    for (const std::shared_ptr<MasterInvite>& invite : folder.GetMasterInvites()) {
        // Damaged or managed invitations are skipped one by one, so they do not keep the folder's
        // record from being made.
        if (!invite || !invite->key() || invite->key()->IsManaged()) continue;
        if (invite->approve_count() != -1) continue;
        // The whole invitation is stored beside its secret and expiry time, so that another device
        // can rebuild it from the record through AddRecordedInvite.
        BencodedDict stored;
        invite->Serialize(stored);
        MdInviteInfo info;
        info.Set(invite->secret(), invite->valid_till(), stored);
        record.AddInvite(info, now);
    }
    record.MarkDirty();
    return record;
}

// The folder of that stored id: the core's own lookup goes by the id of this
// run, which no other device knows.
SyncFolder* FolderOfId(SyncManager& manager, uint64_t id) {
    // Unlike ListedFolder this applies no filter, so it also finds folders that are not published.
    // It walks the whole list, which makes its cost grow with the number of folders.
    for (BaseTransfer* transfer : manager.GetFolders()) {
        auto* folder = dynamic_cast<SyncFolder*>(transfer);
        if (folder != nullptr && folder->GetFolderId() == id) return folder;
    }
    return nullptr;
}

}  // namespace

bool ManagerDeviceFolderCore::IsStateLoaded() const {
    return manager_->HasLoadedState();
}

std::shared_ptr<UserIdentity> ManagerDeviceFolderCore::GetIdentity() const {
    return manager_->GetIdentity();
}

bool ManagerDeviceFolderCore::SetIdentity(std::shared_ptr<UserIdentity> identity) {
    return manager_->SetIdentity(std::move(identity)) == SE_NO_ERROR;
}

PeerID ManagerDeviceFolderCore::GetPeerId() const {
    return manager_->GetOwnPeerId();
}

std::string ManagerDeviceFolderCore::GetDeviceName() const {
    return manager_->GetDeviceName();
}

void ManagerDeviceFolderCore::SetDeviceName(const std::string& name) {
    manager_->SetDeviceName(name);
}

std::vector<MdFolderInfo> ManagerDeviceFolderCore::GetFolderRecords() const {
    std::vector<MdFolderInfo> records;
    // The time is read once, so all records of one pass judge their invitations by the same
    // moment.
    const int64_t now = GetCachedWallSeconds();
    for (const BaseTransfer* transfer : manager_->GetFolders())
        if (const SyncFolder* folder = ListedFolder(transfer))
            records.push_back(RecordOf(*folder, now));
    return records;
}

namespace {

void FillView(const SyncFolder& folder, DeviceFolderView* view) {
    // The view is optional, which lets FindFolder and FindFolderOfShare serve as plain tests for
    // existence.
    if (view == nullptr) return;
    view->id = folder.GetFolderId();
    view->selective = folder.IsSelectiveSync();
    const FolderKey* key = folder.GetFolderKey();
    // Without a key both flags are false. So unmanaged being false does not prove that the folder
    // is managed.
    view->unmanaged = key != nullptr && !key->IsManaged();
    view->can_write = key != nullptr && key->CanWrite();
}

}  // namespace

bool ManagerDeviceFolderCore::FindFolder(uint64_t id, DeviceFolderView* view) const {
    const SyncFolder* folder = FolderOfId(*manager_, id);
    if (folder == nullptr) return false;
    FillView(*folder, view);
    return true;
}

bool ManagerDeviceFolderCore::FindFolderOfShare(const std::string& share_id,
                                                DeviceFolderView* view) const {
    // The share id is the raw key id held in a string. The folder found must also pass
    // ListedFolder, so a service folder or a pending invitation is answered as not found, although
    // FindFolder would find it by its stored id.
    if (share_id.empty()) return false;
    const SyncFolder* folder = ListedFolder(manager_->FindFolderByKey(share_id));
    if (folder == nullptr) return false;
    FillView(*folder, view);
    return true;
}

SYNC_ERROR ManagerDeviceFolderCore::SetSelectiveSync(uint64_t id, bool selective) {
    SyncFolder* folder = FolderOfId(*manager_, id);
    if (folder == nullptr) return SE_FS_NO_FOLDER;
    return folder->SetSelectiveSync(selective);
}

// The manager's flag says whether to keep the content, hence the negation. An unknown id is
// ignored, so a repeated request does no harm.
void ManagerDeviceFolderCore::RemoveFolderEverywhere(uint64_t id, bool delete_content) {
    if (SyncFolder* folder = FolderOfId(*manager_, id))
        manager_->RemoveFolderWithCopies(folder, !delete_content, false, true);
}

// Builds a record for one transfer, by the same rules as GetFolderRecords. Both outputs are
// optional and stay untouched when the folder is not one to publish.
bool ManagerDeviceFolderCore::GetFolderRecord(const BaseTransfer* transfer, MdFolderInfo* record,
                                              bool* selective) const {
    const SyncFolder* folder = ListedFolder(transfer);
    if (folder == nullptr) return false;
    if (record != nullptr) *record = RecordOf(*folder, GetCachedWallSeconds());
    if (selective != nullptr) *selective = folder->IsSelectiveSync();
    return true;
}

bool ManagerDeviceFolderCore::RemoveServiceFolder(BaseTransfer* folder) {
    // The first flag is the one that keeps the files, so a service folder is taken out of the core
    // while its content stays on disk.
    return manager_->RemoveFolder(folder, true, false);
}

void ManagerDeviceFolderCore::ShareListeners() {
    // Copies the manager's listeners to the transfers that exist now; a folder added later is not
    // covered by this call.
    for (BaseTransfer* transfer : manager_->GetFolders())
        manager_->GetListeners().CopyTo(transfer->GetListeners());
}

void ManagerDeviceFolderCore::RemoveFoldersOfShare(uint64_t id) {
    // The files always stay here, unlike RemoveFolderEverywhere, where the caller decides.
    if (SyncFolder* folder = FolderOfId(*manager_, id))
        manager_->RemoveFolderWithCopies(folder, true, false);
}

int64_t ManagerDeviceFolderCore::GetDeviceExpirationSeconds() const {
    return manager_->GetGeneralSettings().md_device_expiration_time.load();
}

std::string ManagerDeviceFolderCore::GetStorageFolder() const {
    return manager_->GetStorageFolder();
}

BaseTransfer* ManagerDeviceFolderCore::AddFolder(const AddFolderParams& params, SYNC_ERROR* error) {
    return manager_->AddFolder(params, error, nullptr);
}

std::shared_ptr<MdEventNotification> ManagerDeviceFolderCore::MakeNotification(
    const BencodedDict& stored) {
    return CreateEventNotificationFromRecord(manager_->GetNotifications().GetHost(), stored);
}

bool ManagerDeviceFolderCore::AcceptsNotification(const MdEventNotification& notification) {
    return !notification.IsExpired();
}

bool ManagerDeviceFolderCore::PostReload(const BaseTransfer* folder) {
    SyncManager* manager = manager_;
    // The result only tells whether the task was posted. The reload itself runs later, and may
    // still find that there is nothing to do.
    return manager_->GetMessageThread().Post([manager, folder] {
        if (folder == nullptr || !manager->HasLoadedState()) return;
        // The folder may have gone, or be another kind of folder now, since
        // the reload was posted: it is only compared, never used, until the
        // core's own list holds it as its device folder.
        for (BaseTransfer* transfer : manager->GetFolders()) {
            if (transfer != folder) continue;
            auto* device_folder = dynamic_cast<SyncMasterFolder*>(transfer);
            // The type is checked as well as the class, so a new folder that happens to sit at the
            // old address is reloaded only if it really is a device folder.
            if (device_folder != nullptr &&
                device_folder->GetFolderType() == SyncMasterFolder::kFolderType)
                device_folder->RunReload();
            return;
        }
    });
}

bool ManagerDeviceFolderCore::GetDiskFigures(DeviceDiskFigures* figures) const {
    SystemResources* monitor = SystemResources::GetCurrent();
    // Without drive data there are no figures to give, so false is returned and the caller's
    // structure stays unwritten.
    if (monitor == nullptr || monitor->GetDrives().empty()) return false;
    // The place new folders go, or the nearest of its parents that exists.
    std::string path = GetDefaultFoldersStoragePath(manager_->GetGeneralSettings());
    // Cuts one path component per round. If "/home/u/Sync/New" and "/home/u/Sync" are both
    // missing, it stops at "/home/u" when that exists. The root is not tried: a missing "/data"
    // has its slash at position 0, so the path becomes empty and the storage folder is used
    // instead.
    while (!path.empty() && !DirectoryExists(path)) {
        const size_t slash = path.find_last_of('/');
        path = slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
    }
    if (path.empty()) path = manager_->GetStorageFolder();
    figures->used_by_sync = static_cast<int64_t>(manager_->GetTotalFolderSizes());
    figures->total_space = static_cast<int64_t>(monitor->GetDiskCapacity(path));
    figures->free_space = static_cast<int64_t>(monitor->GetDiskFreeSpace(path));
    return true;
}

void ManagerDeviceFolderCore::GetNetworkInfo(std::string* ip, std::string* mac) const {
    // Asks for an IPv4 address, and the hardware address is then looked up from that same address,
    // so both describe one interface. Neither output may be null.
    const SockAddr address = GetPrimaryLocalAddress(AF_INET, manager_->GetGeneralSettings());
    *ip = Strfmt_String("%a", &address);
    *mac = GetMacAddress(address);
}

int64_t ManagerDeviceFolderCore::GetUpdateIntervalSeconds() const {
    return manager_->GetGeneralSettings().md_update_interval.load();
}

int64_t ManagerDeviceFolderCore::GetLastSeenIntervalSeconds() const {
    return manager_->GetGeneralSettings().md_last_seen_update_interval.load();
}

bool ManagerDeviceFolderCore::GetAutoAddFolders() const {
    return manager_->GetGeneralSettings().md_auto_add_folders.load();
}

bool ManagerDeviceFolderCore::GetAod() const {
    return manager_->GetGeneralSettings().is_aod.load();
}

int64_t ManagerDeviceFolderCore::GetSeconds() const {
    return GetCachedSteadySeconds();
}

// Adds an invitation received through a device folder record to the matching folder here. The
// checks run in order: no folder gives kNoFolder, an invitation already held gives kHeld, a
// missing or unusable record gives kRefused, and the rest kAdded.
DeviceFolderCore::InviteResult ManagerDeviceFolderCore::AddRecordedInvite(
    const FolderKey& folder_key, const std::string& key, const BencodedDict* stored) {
    const ByteVector& id = folder_key.GetId();
    auto* folder =
        dynamic_cast<SyncFolder*>(manager_->FindFolderByKey(std::string(id.begin(), id.end())));
    if (folder == nullptr) return InviteResult::kNoFolder;
    // Held invitations are compared by secret before the stored record is looked at, so the same
    // record arriving again does not add a duplicate, and kHeld is returned even when stored is
    // null.
    for (const std::shared_ptr<MasterInvite>& held : folder->GetMasterInvites())
        if (held && held->secret() == key) return InviteResult::kHeld;
    if (stored == nullptr || !folder->AddInviteFromRecord(*stored)) return InviteResult::kRefused;
    return InviteResult::kAdded;
}

// Gives the folder the id another device knows it by. After that FolderOfId finds it under the new
// id, so callers have to stop using the old one. False means that no folder here has old_id.
bool ManagerDeviceFolderCore::ChangeFolderId(uint64_t old_id, uint64_t new_id) {
    SyncFolder* folder = FolderOfId(*manager_, old_id);
    if (folder == nullptr) return false;
    folder->SetFolderId(new_id);
    return true;
}
