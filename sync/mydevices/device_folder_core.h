// What the device folder asks of the core it belongs to: whether the core's
// state is loaded, the user's identity, this device's id and name, and the
// folders the device holds. The manager answers it; a device folder without
// a core (or in a test) gets the null answers, which refuse everything.
//
// Threads: under the core lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/add_folder_params.h"
#include "sync/keys/peer_id.h"
#include "sync/settings/sync_error.h"

class BaseTransfer;
class BencodedDict;
class FolderKey;
class UserIdentity;
class MdFolderInfo;
class MdEventNotification;

// A folder of the core as the device folder records it.
struct DeviceFolderView {
    uint64_t id = 0;
    bool selective = false;
    // Its key: unmanaged, and able to write.
    bool unmanaged = false;
    bool can_write = false;
};

// This device's sizes for its record: the bytes its folders use, and the
// capacity and free bytes of the disk where new folders go.
struct DeviceDiskFigures {
    int64_t used_by_sync = 0;
    int64_t total_space = 0;
    int64_t free_space = 0;
};

class DeviceFolderCore {
public:
    virtual ~DeviceFolderCore() = default;

    virtual bool IsStateLoaded() const = 0;
    virtual std::shared_ptr<UserIdentity> GetIdentity() const = 0;
    // Installs the identity read from the device folder; false when refused.
    virtual bool SetIdentity(std::shared_ptr<UserIdentity> identity) = 0;
    virtual PeerID GetPeerId() const = 0;
    virtual std::string GetDeviceName() const = 0;
    virtual void SetDeviceName(const std::string& name) = 0;
    // The user's folders this device holds, in the core's order, as records
    // (keys of share links still waiting, service folders and local copies
    // left out).
    virtual std::vector<MdFolderInfo> GetFolderRecords() const = 0;
    virtual bool FindFolder(uint64_t id, DeviceFolderView* view) const = 0;
    // Removes the folder and every other folder of the same share.
    virtual void RemoveFoldersOfShare(uint64_t id) = 0;
    // The folder of the share (its key's folder id bytes) held here under
    // any id; false when there is none.
    virtual bool FindFolderOfShare(const std::string& share_id, DeviceFolderView* view) const = 0;
    // Switches the folder's selective sync; the core's result code.
    virtual SYNC_ERROR SetSelectiveSync(uint64_t id, bool selective) = 0;
    // Removes the folder and the copies of its share here, telling the
    // device folder it goes from every device; its files stay unless asked.
    virtual void RemoveFolderEverywhere(uint64_t id, bool delete_content) = 0;
    // The record of a folder the user holds here, and whether it syncs
    // selectively; false for the folders the device folder does not list
    // (service folders, local copies, a share link still waiting for its key).
    virtual bool GetFolderRecord(const BaseTransfer* folder, MdFolderInfo* record,
                                 bool* selective) const = 0;
    // Gives the folders registered before the device folder its events.
    virtual void ShareListeners() = 0;
    // Removes a device folder from the core, its files kept; false when
    // the core would not.
    virtual bool RemoveServiceFolder(BaseTransfer* folder) = 0;
    // The device folder's settings: "md_device_expiration_time" in seconds.
    virtual int64_t GetDeviceExpirationSeconds() const = 0;
    // Where the core keeps its state; the device folder's directory lies in it.
    virtual std::string GetStorageFolder() const = 0;
    // Adds a folder as the user would; null with the core's result code.
    virtual BaseTransfer* AddFolder(const AddFolderParams& params, SYNC_ERROR* error) = 0;
    // The notification of the kind a stored dictionary names ("md_type");
    // empty for a kind the core does not know.
    virtual std::shared_ptr<MdEventNotification> MakeNotification(const BencodedDict& stored) = 0;
    // Whether the user's notifications take it (its time to live not over).
    virtual bool AcceptsNotification(const MdEventNotification& notification) = 0;
    // Reloads the device folder's folders and devices later on the core's
    // message thread, when `folder` is then still the core's device folder;
    // false when nothing was posted.
    virtual bool PostReload(const BaseTransfer* folder) = 0;
    // False while the drives are not known.
    virtual bool GetDiskFigures(DeviceDiskFigures* figures) const = 0;
    // The primary local IPv4 address (no port) and its interface's MAC.
    virtual void GetNetworkInfo(std::string* ip, std::string* mac) const = 0;
    // "md_update_interval" and "md_last_seen_update_interval", in seconds.
    virtual int64_t GetUpdateIntervalSeconds() const = 0;
    virtual int64_t GetLastSeenIntervalSeconds() const = 0;
    // "md_auto_add_folders" and "is_aod".
    virtual bool GetAutoAddFolders() const = 0;
    virtual bool GetAod() const = 0;
    // The core's seconds counter.
    virtual int64_t GetSeconds() const = 0;
    // Gives the folder of the key an invitation recorded by another device
    // (`key`: its record key, `stored`: its stored form, null when absent).
    enum class InviteResult { kNoFolder, kHeld, kAdded, kRefused };
    virtual InviteResult AddRecordedInvite(const FolderKey& folder_key, const std::string& key,
                                           const BencodedDict* stored) = 0;
    // The folder of that stored id takes the new id; false when there is
    // none.
    virtual bool ChangeFolderId(uint64_t old_id, uint64_t new_id) = 0;
};

// No core: nothing is loaded, no identity, no id, no folder.
class NullDeviceFolderCore : public DeviceFolderCore {
public:
    bool IsStateLoaded() const override { return false; }
    std::shared_ptr<UserIdentity> GetIdentity() const override { return nullptr; }
    bool SetIdentity(std::shared_ptr<UserIdentity> identity) override {
        (void)identity;
        return false;
    }
    PeerID GetPeerId() const override { return PeerID(); }
    std::string GetDeviceName() const override { return std::string(); }
    void SetDeviceName(const std::string& name) override { (void)name; }
    std::vector<MdFolderInfo> GetFolderRecords() const override;
    bool FindFolder(uint64_t id, DeviceFolderView* view) const override {
        (void)id;
        (void)view;
        return false;
    }
    void RemoveFoldersOfShare(uint64_t id) override { (void)id; }
    bool FindFolderOfShare(const std::string& share_id, DeviceFolderView* view) const override {
        (void)share_id;
        (void)view;
        return false;
    }
    SYNC_ERROR SetSelectiveSync(uint64_t id, bool selective) override {
        (void)id;
        (void)selective;
        return SE_SM_NOT_INITIALIZED;
    }
    void RemoveFolderEverywhere(uint64_t id, bool delete_content) override {
        (void)id;
        (void)delete_content;
    }
    bool GetFolderRecord(const BaseTransfer* folder, MdFolderInfo* record,
                         bool* selective) const override {
        (void)folder;
        (void)record;
        (void)selective;
        return false;
    }
    void ShareListeners() override {}
    bool RemoveServiceFolder(BaseTransfer* folder) override {
        (void)folder;
        return false;
    }
    int64_t GetDeviceExpirationSeconds() const override { return 2592000; }
    std::string GetStorageFolder() const override { return std::string(); }
    BaseTransfer* AddFolder(const AddFolderParams& params, SYNC_ERROR* error) override {
        (void)params;
        if (error != nullptr) *error = SE_SM_NOT_INITIALIZED;
        return nullptr;
    }
    std::shared_ptr<MdEventNotification> MakeNotification(const BencodedDict& stored) override {
        (void)stored;
        return nullptr;
    }
    bool AcceptsNotification(const MdEventNotification& notification) override {
        (void)notification;
        return false;
    }
    bool PostReload(const BaseTransfer* folder) override {
        (void)folder;
        return false;
    }
    bool GetDiskFigures(DeviceDiskFigures* figures) const override {
        (void)figures;
        return false;
    }
    void GetNetworkInfo(std::string* ip, std::string* mac) const override {
        ip->clear();
        mac->clear();
    }
    int64_t GetUpdateIntervalSeconds() const override { return 300; }
    int64_t GetLastSeenIntervalSeconds() const override { return 86400; }
    bool GetAutoAddFolders() const override { return false; }
    bool GetAod() const override { return false; }
    int64_t GetSeconds() const override { return 0; }
    InviteResult AddRecordedInvite(const FolderKey& folder_key, const std::string& key,
                                   const BencodedDict* stored) override {
        (void)folder_key;
        (void)key;
        (void)stored;
        return InviteResult::kNoFolder;
    }
    bool ChangeFolderId(uint64_t old_id, uint64_t new_id) override {
        (void)old_id;
        (void)new_id;
        return false;
    }
};
