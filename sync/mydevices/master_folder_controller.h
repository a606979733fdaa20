// The owner of the device folder shared by all devices of one user. Only the
// entries the core's tick, shutdown and the "identity" start-up option call
// exist so far; making and joining a device folder come with its own layer.
//
// Threads: core message thread (under the core lock).
#pragma once

#include <memory>
#include <string>

#include "sync/core/sync_error.h"
#include "sync/mydevices/sync_master_folder.h"
#include "sync/mydevices/sync_transfer_secret.h"

struct RunContext;

class MasterFolderController : public SyncTransferSecretDelegate {
public:
    explicit MasterFolderController(std::weak_ptr<RunContext> context)
        : context_(std::move(context)) {}
    MasterFolderController(const MasterFolderController&) = delete;
    MasterFolderController& operator=(const MasterFolderController&) = delete;

    void SecondsTick() {}
    void Shutdown() {}
    void ReleaseFolders() {}
    // The attached device folder, or null.
    SyncMasterFolder* GetMasterFolder() const { return master_folder_.get(); }
    void SetMasterFolder(std::shared_ptr<SyncMasterFolder> folder) {
        master_folder_ = std::move(folder);
    }
    // Detaches the device folder: SE_FS_NO_FOLDER when none is attached.
    // Marking the device's record detached and clearing the core's identity
    // come with the device folder's own layer.
    SYNC_ERROR Disconnect(bool force, bool keep_identity);
    // Creates a new device folder (empty text) or joins the one the secret
    // names. Not available in this build: SE_SM_NOT_INITIALIZED, nothing made.
    SYNC_ERROR SetSecret(const std::string& secret_text, int peer_wait_seconds, int stable_seconds);

    // A secret another device of the user handed over: only the device
    // folder's ("ms") is taken, to join that folder.
    void OnSecretReceived(SyncTransferSecret* transfer, const std::string& secret,
                          const std::string& data) override;
    void OnTransferFinished(SyncTransferSecret* transfer, int32_t code) override;

private:
    std::weak_ptr<RunContext> context_;
    std::shared_ptr<SyncMasterFolder> master_folder_;
};
