#include "sync/mydevices/master_folder_controller.h"

#include "sync/core/core_listener_list.h"
#include "sync/core/core_lock.h"
#include "sync/core/run_context.h"
#include "sync/logging/pnlog.h"

namespace {

// The data text that marks the device folder's secret.
const char kDeviceFolderSecretData[] = "ms";
// How long a joined device folder waits for its peers, and for its list of
// devices to settle, as the API asks.
constexpr int kJoinWaitSeconds = 60;

}  // namespace

SYNC_ERROR MasterFolderController::Disconnect(bool force, bool keep_identity) {
    LogMessage(LOG_MYDEVICES,
               "Master Folder Controller: disconnect master folder, force:%d, keep identity:%d",
               force ? 1 : 0, keep_identity ? 1 : 0);
    if (!master_folder_) {
        DebugLog(LOG_MYDEVICES, "Master Folder Controller: no master folder");
        return SE_FS_NO_FOLDER;
    }
    master_folder_.reset();
    return SE_NO_ERROR;
}

SYNC_ERROR MasterFolderController::SetSecret(const std::string& secret_text, int peer_wait_seconds,
                                             int stable_seconds) {
    // Waiting for the device folder's first peers and a settled size comes
    // with the watch of a joining device folder.
    (void)peer_wait_seconds;
    (void)stable_seconds;
    DebugLog(LOG_MYDEVICES, "Master Folder Controller: set secret");
    if (!core_->IsStateLoaded()) {
        DebugLog(LOG_MYDEVICES, "Master Folder Controller: Vudi Manager is not initialized");
        return SE_SM_NOT_INITIALIZED;
    }
    if (master_folder_) {
        DebugLog(LOG_MYDEVICES, "Master Folder Controller: master folder exists");
        return SE_MF_ALREADY_EXISTS;
    }
    if (secret_text.empty() && !core_->GetIdentity()) {
        DebugLog(LOG_MYDEVICES, "Master Folder Controller: no identity");
        return SE_SM_NO_IDENTITY;
    }
    CoreLock lock;
    SYNC_ERROR error = SE_NO_ERROR;
    SyncMasterFolder* folder = CreateMasterFolderTransfer(*core_, secret_text, &error);
    if (folder == nullptr) {
        if (error == SE_NO_ERROR) error = SE_UNKNOWN_ERROR;
        DebugLog(LOG_MYDEVICES, "Master Folder Controller: cannot create master folder (error: %d)",
                 static_cast<int>(error));
        return error;
    }
    AttachFolder(folder);
    folder->InitNew();
    if (secret_text.empty())
        folder->SaveIdentity();
    else
        folder->LoadIdentityOrWait();
    if (const std::shared_ptr<RunContext> context = context_.lock();
        context != nullptr && context->listeners)
        context->listeners->Notify(&SyncCoreListener::OnMasterFolderSet);
    return SE_NO_ERROR;
}

void MasterFolderController::AttachFolder(SyncMasterFolder* folder) {
    if (folder == nullptr) {
        LogMessage(LOG_MYDEVICES, "Master Folder Controller: Can't set NULL as Master Folder");
        return;
    }
    // A device folder this device left stays detached until it is deleted.
    if (folder->IsDisconnected()) {
        DebugLog(LOG_MYDEVICES, "Master Folder Controller: device folder is disconnected");
        return;
    }
    if (master_folder_) {
        SOFT_ASSERT(!"a second device folder");
        LogMessage(LOG_MYDEVICES,
                   "Master Folder Controller: set master folder when master folder is not NULL");
    }
    // The core owns the folder and tells ForgetFolder before it goes.
    master_folder_ = std::shared_ptr<SyncMasterFolder>(folder, [](SyncMasterFolder*) {});
}

void MasterFolderController::ForgetFolder(const BaseTransfer* folder) {
    if (master_folder_ && static_cast<const BaseTransfer*>(master_folder_.get()) == folder)
        master_folder_.reset();
}

void MasterFolderController::SecondsTick() {
    if (master_folder_) master_folder_->RetryIdentity();
}

void MasterFolderController::OnSecretReceived(SyncTransferSecret* transfer,
                                              const std::string& secret, const std::string& data) {
    (void)transfer;
    if (data != kDeviceFolderSecretData) return;
    SetSecret(secret, kJoinWaitSeconds, kJoinWaitSeconds);
}

void MasterFolderController::OnTransferFinished(SyncTransferSecret* transfer, int32_t code) {
    (void)transfer;
    SOFT_ASSERT(code == 0);
}
