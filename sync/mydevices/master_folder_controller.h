// The owner of the device folder shared by all devices of one user: makes it
// from a secret (a new one, or the secret of a device folder the user's other
// devices share), links a second device by a link, attaches the one the core
// restored, detaches it when the user leaves and deletes the detached folder
// after a while, and watches the first synchronisation of a joined folder.
// It also keeps where new folders go and the level at which folders of the
// other devices join this one.
//
// Threads: core message thread (under the core lock).
#pragma once

#include <memory>
#include <string>

#include "sync/mydevices/device_folder_core.h"
#include "sync/mydevices/sync_master_folder.h"
#include "sync/mydevices/sync_transfer_secret.h"
#include "sync/settings/sync_error.h"

struct GeneralSettings;
struct RunContext;

class MasterFolderController : public SyncTransferSecretDelegate {
public:
    // How long a joined device folder waits for a first peer, and for its
    // size to stop changing, as every caller asks.
    static constexpr int kJoinWaitSeconds = 60;
    // How long a detached device folder stays before it is deleted.
    static constexpr int64_t kDetachedSeconds = 30;

    explicit MasterFolderController(std::weak_ptr<RunContext> context)
        : context_(std::move(context)) {}
    ~MasterFolderController() override;
    MasterFolderController(const MasterFolderController&) = delete;
    MasterFolderController& operator=(const MasterFolderController&) = delete;

    // What the controller asks of its core; the null core until one is given.
    void SetCore(DeviceFolderCore* core) { core_ = core != nullptr ? core : &null_core_; }
    // Where the hand-over of a secret finds the other device; none: the
    // hand-over finds nobody.
    void SetShareDiscovery(SyncTransferSecret::ShareDiscovery share) {
        share_discovery_ = std::move(share);
    }

    // Once a second: drops a finished hand-over, deletes a detached folder
    // whose time is up, and watches a joined folder's first synchronisation.
    void SecondsTick();
    // Before the core goes: a hand-over is dropped, and a folder still
    // waiting for the identity is left.
    void PrepareShutdown();
    // The last save of the attached and detached folders.
    void Shutdown();
    // The core drops its folders: the device folders are not ours to keep.
    void ReleaseFolders();
    // The attached device folder, or null.
    SyncMasterFolder* GetMasterFolder() const { return master_folder_.get(); }
    SyncMasterFolder* GetDisconnectedFolder() const { return disconnected_folder_.get(); }
    // A device folder the controller owns (as tests attach one).
    void SetMasterFolder(std::shared_ptr<SyncMasterFolder> folder) {
        master_folder_ = std::move(folder);
    }
    // A device folder the core owns, restored from its state; one this
    // device left enters as detached.
    void AttachFolder(SyncMasterFolder* folder);
    // The core drops a folder: the device folder when it is one of ours.
    void ForgetFolder(const BaseTransfer* folder);
    // Detaches the device folder: SE_FS_NO_FOLDER when none is attached, 3
    // when this device cannot leave it. Unless the identity is kept, the
    // device leaves the folder and the core's identity is cleared.
    SYNC_ERROR Disconnect(bool force, bool keep_identity);
    // Removes the detached device folder from the core; its files stay.
    void DeleteDisconnectedFolder();
    // Creates a new device folder (empty text: a new secret, and this
    // device's identity becomes the user's) or joins the one the secret names
    // (the identity then comes from the other devices).
    SYNC_ERROR SetSecret(const std::string& secret_text, int peer_wait_seconds, int stable_seconds);
    // The link that connects another device: with a device folder, its own
    // secret ("st=mf"); without, a new hand-over secret asking the other
    // device for its device folder ("st=if").
    std::string GetLink();
    // Joins the device folder a link names, or hands this device's device
    // folder (made when there is none) to the device that asked.
    SYNC_ERROR ApplyLink(const std::string& link);

    // The parent directory of new folders ("folders_storage_path").
    void SetFoldersStoragePath(const std::string& path);
    bool GetAod() const;
    void SetAod(bool value);
    bool GetAutoAddFolders() const;
    void SetAutoAddFolders(bool value);
    // -1 without a device folder or before the user chose; else 0, 1 or 2.
    int32_t GetDefaultSyncLevel() const;
    // False for a level other than 0, 1 and 2.
    bool SetDefaultSyncLevel(int32_t level);

    // A secret another device of the user handed over: only the device
    // folder's ("ms") is taken, to join that folder.
    void OnSecretReceived(SyncTransferSecret* transfer, const std::string& secret,
                          const std::string& data) override;
    void OnTransferFinished(SyncTransferSecret* transfer, int32_t code) override;

private:
    void Notify(void (SyncCoreListener::*event)());
    void StepJoinWatch();

    // The general settings of the core whose context this is; without it,
    // the process's.
    std::shared_ptr<GeneralSettings> GeneralSettingsOfCore() const;

    std::weak_ptr<RunContext> context_;
    NullDeviceFolderCore null_core_;
    DeviceFolderCore* core_ = &null_core_;
    SyncTransferSecret::ShareDiscovery share_discovery_;
    std::shared_ptr<SyncMasterFolder> master_folder_;
    std::shared_ptr<SyncMasterFolder> disconnected_folder_;
    std::shared_ptr<SyncTransferSecret> transfer_secret_;
    // The directory of the last device folder deleted here, which a new one
    // never takes.
    std::string retired_directory_;
    int64_t disconnect_time_ = 0;
    int64_t link_time_ = 0;
    int64_t peer_wait_seconds_ = 0;
    int64_t stable_seconds_ = 0;
    int64_t last_size_ = 0;
};
