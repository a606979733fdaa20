// The owner of the device folder shared by all devices of one user: makes it
// from a secret (a new one, or the secret of a device folder the user's other
// devices share), attaches the one the core restored, and detaches it.
//
// Threads: core message thread (under the core lock).
#pragma once

#include <memory>
#include <string>

#include "sync/core/sync_error.h"
#include "sync/mydevices/device_folder_core.h"
#include "sync/mydevices/sync_master_folder.h"
#include "sync/mydevices/sync_transfer_secret.h"

struct RunContext;

class MasterFolderController : public SyncTransferSecretDelegate {
public:
    explicit MasterFolderController(std::weak_ptr<RunContext> context)
        : context_(std::move(context)) {}
    MasterFolderController(const MasterFolderController&) = delete;
    MasterFolderController& operator=(const MasterFolderController&) = delete;

    // What the controller asks of its core; the null core until one is given.
    void SetCore(DeviceFolderCore* core) { core_ = core != nullptr ? core : &null_core_; }

    // Retries the identity while the device folder waits for it.
    void SecondsTick();
    void Shutdown() {}
    // The core drops its folders: the device folder is not ours to keep.
    void ReleaseFolders() { master_folder_.reset(); }
    // The attached device folder, or null.
    SyncMasterFolder* GetMasterFolder() const { return master_folder_.get(); }
    // A device folder the controller owns (as tests attach one).
    void SetMasterFolder(std::shared_ptr<SyncMasterFolder> folder) {
        master_folder_ = std::move(folder);
    }
    // A device folder the core owns, restored from its state.
    void AttachFolder(SyncMasterFolder* folder);
    // The core drops a folder: the device folder when it is the attached one.
    void ForgetFolder(const BaseTransfer* folder);
    // Detaches the device folder: SE_FS_NO_FOLDER when none is attached.
    // Marking the device's record detached and clearing the core's identity
    // come with the device folder's own layer.
    SYNC_ERROR Disconnect(bool force, bool keep_identity);
    // Creates a new device folder (empty text: a new secret, and this
    // device's identity becomes the user's) or joins the one the secret names
    // (the identity then comes from the other devices).
    SYNC_ERROR SetSecret(const std::string& secret_text, int peer_wait_seconds, int stable_seconds);

    // A secret another device of the user handed over: only the device
    // folder's ("ms") is taken, to join that folder.
    void OnSecretReceived(SyncTransferSecret* transfer, const std::string& secret,
                          const std::string& data) override;
    void OnTransferFinished(SyncTransferSecret* transfer, int32_t code) override;

private:
    std::weak_ptr<RunContext> context_;
    NullDeviceFolderCore null_core_;
    DeviceFolderCore* core_ = &null_core_;
    std::shared_ptr<SyncMasterFolder> master_folder_;
};
