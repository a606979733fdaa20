/*
 * Carries the local API's commands to the device folder that the controller holds at the moment of
 * the call. Methods that need the folder ask the controller for it again instead of keeping a
 * pointer, since Connect and Disconnect go through the same controller. Checks run in the order
 * device folder, device, folder record, so a caller gets the first reason that applies. GetState
 * copies records out into plain structures, and the storage methods work directly on the folder's
 * two shared storages.
 */
#include "sync/mydevices/my_devices_api.h"

#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/logging/pnlog.h"
#include "sync/mydevices/master_folder_controller.h"
#include "sync/mydevices/sync_master_folder.h"

namespace {

// The folders the device folder lists as deleted are no one's to name.
constexpr int32_t kDeletedStatus = 1;
// What a joined device folder's controller keeps: how long to wait for the
// peers and for a stable state, in seconds.
constexpr int kPeerWaitSeconds = 60;
constexpr int kStableSeconds = 60;

}  // namespace

bool MasterFolderApi::HasDeviceFolder() {
    return controller_.GetMasterFolder() != nullptr;
}

SYNC_ERROR MasterFolderApi::Connect(const std::string& secret) {
    return controller_.SetSecret(secret, kPeerWaitSeconds, kStableSeconds);
}

int32_t MasterFolderApi::Disconnect() {
    // The core's codes are folded into the API's own: a missing folder becomes 100, and any other
    // failure becomes 3.
    const SYNC_ERROR result = controller_.Disconnect(false, false);
    if (result == SE_NO_ERROR) return 0;
    return result == SE_FS_NO_FOLDER ? 100 : 3;
}

bool MasterFolderApi::GetState(MyDevicesState* out) {
    SyncMasterFolder* folder = controller_.GetMasterFolder();
    // `out` is left untouched when there is no device folder.
    if (folder == nullptr) return false;
    out->folder = folder;
    const FolderKey* key = folder->GetFolderKey();
    // Either the key or its secret may be missing; both cases end as an empty secret text.
    const std::shared_ptr<SyncSecret> secret = key != nullptr ? key->GetSecret() : nullptr;
    out->secret = secret ? secret->GetSecretText() : std::string();
    // Calling an empty std::function throws, so a missing callback is answered with an empty path.
    out->storage_path = storage_path_ ? storage_path_() : std::string();
    out->connected = !folder->IsDisconnected();
    out->sync_level = folder->GetDefaultSyncLevel();
    for (const SyncMasterFolder::FolderInfo& info : folder->GetFolders()) {
        // HasFolder turns down the same status, so a folder left out of this list cannot be named
        // in a later command either.
        if (info.GetStatus() == kDeletedStatus) continue;
        MyDevicesFolder record;
        record.id = info.GetId();
        record.name = info.GetName();
        record.status = static_cast<uint32_t>(info.GetStatus());
        if (const std::shared_ptr<FolderKey>& held = info.GetKey()) {
            const ByteVector& id = held->GetId();
            // These are raw bytes, not text: they may hold zeros, so the string's size is what
            // tells their length.
            record.share_id_bytes.assign(id.begin(), id.end());
            // A managed key still gives its share id above, but has_secret stays false and no
            // secret text is handed out.
            if (!held->IsManaged()) {
                if (const std::shared_ptr<SyncSecret> own = held->GetSecret()) {
                    record.has_secret = true;
                    record.secret = own->GetSecretText();
                    record.secret_type = own->GetAccessType();
                }
            }
        }
        // Records are appended and nothing is cleared first, so the caller should pass a state
        // with empty lists.
        out->folders.push_back(std::move(record));
    }
    for (const SyncMasterFolder::DeviceInfo& info : folder->GetDevices()) {
        MyDevicesDevice device;
        device.name = info.GetName();
        device.peer_id = info.GetPeerId();
        device.def_mode = info.GetDefaultMode();
        device.ip = info.GetIp();
        device.mac = info.GetMac();
        device.total_space = info.GetTotalSpace();
        device.free_space = info.GetFreeSpace();
        device.used_by_sync = info.GetUsedBySync();
        device.version = info.GetCurVersion();
        device.type = info.GetType();
        for (const SyncMasterFolder::FolderMode& mode : info.GetFolderModes())
            device.folder_modes.push_back({mode.GetId(), mode.GetMode(), mode.IsAdded()});
        out->devices.push_back(std::move(device));
    }
    return true;
}

MyDevicesResult MasterFolderApi::SetStoragePath(const std::string& path) {
    (void)path;
    return MyDevicesResult::kNotAvailable;
}

MyDevicesResult MasterFolderApi::SetDefaultSyncLevel(int32_t level) {
    (void)level;
    // The level is not looked at: the answer depends only on whether there is a device folder.
    return HasDeviceFolder() ? MyDevicesResult::kNotAvailable : MyDevicesResult::kNoDeviceFolder;
}

MyDevicesResult MasterFolderApi::SetFolderMode(const PeerID& device, uint64_t folder_id,
                                               int32_t mode) {
    (void)mode;
    // The ids are checked although the operation is not offered, so an unknown device is answered
    // with kNoSuchDevice and only a fully valid request gets kNotAvailable.
    if (!HasDeviceFolder()) return MyDevicesResult::kNoDeviceFolder;
    if (!HasDevice(device)) return MyDevicesResult::kNoSuchDevice;
    if (!HasFolder(folder_id)) return MyDevicesResult::kNoSuchFolder;
    return MyDevicesResult::kNotAvailable;
}

MyDevicesResult MasterFolderApi::RemoveFolderFromDevice(const PeerID& device, uint64_t folder_id) {
    SyncMasterFolder* folder = controller_.GetMasterFolder();
    if (folder == nullptr) return MyDevicesResult::kNoDeviceFolder;
    if (!HasDevice(device)) return MyDevicesResult::kNoSuchDevice;
    if (!HasFolder(folder_id)) return MyDevicesResult::kNoSuchFolder;
    // Both ids are known by now, so kDone means that the request was handed to the device folder.
    folder->RemoveFolderFromDevice(folder_id, device);
    return MyDevicesResult::kDone;
}

MyDevicesResult MasterFolderApi::RenameDevice(const PeerID& device, const std::string& name) {
    (void)name;
    if (!HasDeviceFolder()) return MyDevicesResult::kNoDeviceFolder;
    if (!HasDevice(device)) return MyDevicesResult::kNoSuchDevice;
    return MyDevicesResult::kNotAvailable;
}

bool MasterFolderApi::HasDevice(const PeerID& device) {
    SyncMasterFolder* folder = controller_.GetMasterFolder();
    // A missing device folder reads as an unknown device. Callers that must tell the two apart
    // check for the folder first.
    return folder != nullptr && folder->FindDevice(device) != nullptr;
}

bool MasterFolderApi::HasFolder(uint64_t folder_id) {
    SyncMasterFolder* folder = controller_.GetMasterFolder();
    // An id of 0 is refused before the lookup, so a record that carries 0 cannot be named.
    if (folder == nullptr || folder_id == 0) return false;
    const SyncMasterFolder::FolderInfo* info = folder->FindFolder(folder_id);
    return info != nullptr && info->GetStatus() != kDeletedStatus;
}

MyDevicesResult MasterFolderApi::SetStorage(MyDevicesStorage which, const std::string& json) {
    SyncMasterFolder* folder = controller_.GetMasterFolder();
    if (folder == nullptr) return MyDevicesResult::kNoDeviceFolder;
    const bool local = which == MyDevicesStorage::kLocalStorage;
    // Both storages have the same type, so one path serves them; any value other than
    // kLocalStorage selects the commands.
    MdSharedStorage& storage = local ? folder->GetLocalStorage() : folder->GetCommands();
    // The storage answers true when it refused the text; it logged why, and
    // the command answers as for a taken text. Only a taken text is saved
    // at once.
    if (storage.SetFromJson(json)) return MyDevicesResult::kDone;
    // The new values are already in memory, so a failed write is only logged and the command still
    // answers kDone.
    const bool saved = local ? folder->SaveLocalStorage() : folder->SaveCommands();
    if (!saved) LogMessage(LOG_MYDEVICES, "MD: the shared storage is kept to be saved later");
    return MyDevicesResult::kDone;
}

MyDevicesResult MasterFolderApi::GetStorage(MyDevicesStorage which, BencodedDict& out) {
    SyncMasterFolder* folder = controller_.GetMasterFolder();
    if (folder == nullptr) return MyDevicesResult::kNoDeviceFolder;
    const MdSharedStorage& storage = which == MyDevicesStorage::kLocalStorage
                                         ? folder->GetLocalStorage()
                                         : folder->GetCommands();
    // The entries are added to whatever `out` already holds. One marked removed still shows up
    // until a save erases it.
    storage.WriteTo(out);
    return MyDevicesResult::kDone;
}
