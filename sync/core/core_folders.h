// The core's folder operations as the front ends (the local API, the web
// pages) call them: the folder list and its lookups, adding a folder from a
// secret, a link or a path, removing one with or without its files, the
// user's change of a folder's pause, and the folders that the user's device
// folder lists but this device has not joined. The manager fills it and
// hands it out through the run context; the null form finds nothing and
// refuses every change.
//
// Threads: the core message thread, under the core lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/add_folder_params.h"
#include "sync/settings/sync_error.h"
#include "sync/util/byte_vector.h"

class BaseTransfer;
class FolderKey;
class UserIdentity;
struct RunContext;

// A folder of the user's device folder, as a front end shows one that this
// device has not joined.
struct DeviceFolderRecord {
    uint64_t id = 0;
    std::string name;
    int64_t date_added = 0;
    // Null when the record carries no key.
    std::shared_ptr<FolderKey> key;
    // A managed key only writes once its access list is attached.
    bool has_access_list = false;
};

// How a removal went.
struct FolderRemoval {
    // The folder has left the core's list.
    bool removed = false;
    // With the files: SE_FS_NO_FOLDER when the directory was not there,
    // SE_FS_FOLDER_NOT_EMPTY when it is still there (its removal was refused
    // or cut short: the folder then stays, hidden, until its removal can be
    // finished); SE_NO_ERROR otherwise.
    SYNC_ERROR files_result = SE_NO_ERROR;
    // With SE_FS_FOLDER_NOT_EMPTY: why the directory stayed, when known.
    std::string files_kept;
};

class CoreFolders {
public:
    virtual ~CoreFolders() = default;

    // The folders in the core's list order, service folders and folders
    // whose removal is pending included.
    virtual std::vector<BaseTransfer*> GetFolders() = 0;
    // By the folder's own id, the one the device folder knows it by.
    virtual BaseTransfer* FindFolderById(uint64_t id) = 0;
    // By the folder id bytes of its key.
    virtual BaseTransfer* FindFolderByShareId(const ByteVector& share_id) = 0;
    // By its normalised local path.
    virtual BaseTransfer* FindFolderByPath(const std::string& path) = 0;
    // The folder's own id; 0 for a transfer that is no folder.
    virtual uint64_t GetFolderId(const BaseTransfer* folder) = 0;
    // Checks the request (secret, path and where folders may be, the folders
    // already there) and adds the folder; null with the reason in *error.
    virtual BaseTransfer* AddFolder(const AddFolderParams& params, SYNC_ERROR* error) = 0;
    // Takes the folder out of the core. `delete_files`: its directory goes
    // too, but only once proven the folder's; otherwise the user's files
    // stay and only the folder's own data goes.
    virtual FolderRemoval RemoveFolder(BaseTransfer* folder, bool from_all_devices,
                                       bool delete_files) = 0;
    // The user's pause of one folder, saved with the folder.
    virtual void SetFolderPaused(BaseTransfer* folder, bool paused) = 0;
    // The folder's search of the local network, and the core's local
    // network discovery along with it when turned on.
    virtual void SetLanDiscovery(BaseTransfer* folder, bool enabled) = 0;
    // The next tick writes the state.
    virtual void RequestSave() = 0;
    // The core's total speeds in bytes per second.
    virtual uint32_t GetUploadSpeed() = 0;
    virtual uint32_t GetDownloadSpeed() = 0;
    // This device's user identity; null without one.
    virtual std::shared_ptr<UserIdentity> GetIdentity() = 0;

    // ---- the user's device folder ----
    virtual bool HasDeviceFolder() = 0;
    // Its folder records that are not deleted, in its order (reloaded from
    // its files first unless its first load still runs).
    virtual std::vector<DeviceFolderRecord> GetDeviceFolderRecords() = 0;
    virtual bool FindDeviceFolderRecord(uint64_t id, DeviceFolderRecord* out) = 0;
    // Joins a folder of the device folder's list on this device; null with
    // the reason in *error.
    virtual BaseTransfer* JoinDeviceFolderRecord(uint64_t id, bool selective,
                                                 const std::string& path, bool force,
                                                 SYNC_ERROR* error) = 0;
    // Removes the folder from every device of the user; false when the
    // device folder cannot.
    virtual bool RemoveDeviceFolderRecord(uint64_t id) = 0;
};

class NullCoreFolders : public CoreFolders {
public:
    std::vector<BaseTransfer*> GetFolders() override { return {}; }
    BaseTransfer* FindFolderById(uint64_t id) override;
    BaseTransfer* FindFolderByShareId(const ByteVector& share_id) override;
    BaseTransfer* FindFolderByPath(const std::string& path) override;
    uint64_t GetFolderId(const BaseTransfer* folder) override;
    BaseTransfer* AddFolder(const AddFolderParams& params, SYNC_ERROR* error) override;
    FolderRemoval RemoveFolder(BaseTransfer* folder, bool from_all_devices,
                               bool delete_files) override;
    void SetFolderPaused(BaseTransfer* folder, bool paused) override;
    void SetLanDiscovery(BaseTransfer* folder, bool enabled) override;
    void RequestSave() override {}
    uint32_t GetUploadSpeed() override { return 0; }
    uint32_t GetDownloadSpeed() override { return 0; }
    std::shared_ptr<UserIdentity> GetIdentity() override { return nullptr; }
    bool HasDeviceFolder() override { return false; }
    std::vector<DeviceFolderRecord> GetDeviceFolderRecords() override { return {}; }
    bool FindDeviceFolderRecord(uint64_t id, DeviceFolderRecord* out) override;
    BaseTransfer* JoinDeviceFolderRecord(uint64_t id, bool selective, const std::string& path,
                                         bool force, SYNC_ERROR* error) override;
    bool RemoveDeviceFolderRecord(uint64_t id) override;
};

// The context's folder operations; the null form once the core is gone or
// in a context without a core. Never null.
std::shared_ptr<CoreFolders> GetCoreFolders(const RunContext& context);
