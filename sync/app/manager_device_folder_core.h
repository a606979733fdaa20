// The manager's answers to the device folder: its state, identity, peer id,
// device name and folders, and the adding of the device folder itself.
//
// Threads: under the core lock, as the device folder asks.
#pragma once

#include "sync/mydevices/device_folder_core.h"

class SyncManager;

class ManagerDeviceFolderCore : public DeviceFolderCore {
public:
    explicit ManagerDeviceFolderCore(SyncManager* manager) : manager_(manager) {}

    bool IsStateLoaded() const override;
    std::shared_ptr<UserIdentity> GetIdentity() const override;
    bool SetIdentity(std::shared_ptr<UserIdentity> identity) override;
    PeerID GetPeerId() const override;
    std::string GetDeviceName() const override;
    void SetDeviceName(const std::string& name) override;
    std::vector<MdFolderInfo> GetFolderRecords() const override;
    bool FindFolder(uint64_t id, DeviceFolderView* view) const override;
    void RemoveFoldersOfShare(uint64_t id) override;
    bool FindFolderOfShare(const std::string& share_id, DeviceFolderView* view) const override;
    SYNC_ERROR SetSelectiveSync(uint64_t id, bool selective) override;
    void RemoveFolderEverywhere(uint64_t id, bool delete_content) override;
    bool GetFolderRecord(const BaseTransfer* folder, MdFolderInfo* record,
                         bool* selective) const override;
    void ShareListeners() override;
    bool RemoveServiceFolder(BaseTransfer* folder) override;
    int64_t GetDeviceExpirationSeconds() const override;
    std::string GetStorageFolder() const override;
    BaseTransfer* AddFolder(const AddFolderParams& params, SYNC_ERROR* error) override;
    // No kind of notification is known before the notifications service:
    // stored notifications are left as they are.
    std::shared_ptr<MdEventNotification> MakeNotification(const BencodedDict& stored) override;
    bool AcceptsNotification(const MdEventNotification& notification) override;
    bool PostReload(const BaseTransfer* folder) override;
    bool GetDiskFigures(DeviceDiskFigures* figures) const override;
    void GetNetworkInfo(std::string* ip, std::string* mac) const override;
    int64_t GetUpdateIntervalSeconds() const override;
    int64_t GetLastSeenIntervalSeconds() const override;
    bool GetAutoAddFolders() const override;
    bool GetAod() const override;
    int64_t GetSeconds() const override;
    InviteResult AddRecordedInvite(const FolderKey& folder_key, const std::string& key,
                                   const BencodedDict* stored) override;
    bool ChangeFolderId(uint64_t old_id, uint64_t new_id) override;

private:
    SyncManager* manager_;
};
