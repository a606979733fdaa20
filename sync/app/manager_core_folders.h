// The manager's folder operations as the front ends call them: the core's
// folder list, the additions and removals it checks, and the device folder's
// list of the user's folders.
//
// Threads: the core message thread, under the core lock.
#pragma once

#include "sync/core/core_folders.h"

class SyncManager;

class ManagerCoreFolders : public CoreFolders {
public:
    explicit ManagerCoreFolders(SyncManager* manager) : manager_(manager) {}

    std::vector<BaseTransfer*> GetFolders() override;
    BaseTransfer* FindFolderById(uint64_t id) override;
    BaseTransfer* FindFolderByShareId(const ByteVector& share_id) override;
    BaseTransfer* FindFolderByPath(const std::string& path) override;
    uint64_t GetFolderId(const BaseTransfer* folder) override;
    BaseTransfer* AddFolder(const AddFolderParams& params, SYNC_ERROR* error) override;
    FolderRemoval RemoveFolder(BaseTransfer* folder, bool from_all_devices,
                               bool delete_files) override;
    void SetFolderPaused(BaseTransfer* folder, bool paused) override;
    void SetLanDiscovery(BaseTransfer* folder, bool enabled) override;
    void RequestSave() override;
    uint32_t GetUploadSpeed() override;
    uint32_t GetDownloadSpeed() override;
    std::shared_ptr<UserIdentity> GetIdentity() override;
    bool HasDeviceFolder() override;
    std::vector<DeviceFolderRecord> GetDeviceFolderRecords() override;
    bool FindDeviceFolderRecord(uint64_t id, DeviceFolderRecord* out) override;
    BaseTransfer* JoinDeviceFolderRecord(uint64_t id, bool selective, const std::string& path,
                                         bool force, SYNC_ERROR* error) override;
    bool RemoveDeviceFolderRecord(uint64_t id) override;

private:
    SyncManager* manager_;
    NullCoreFolders unavailable_;
};
