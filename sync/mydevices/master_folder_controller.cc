#include "sync/mydevices/master_folder_controller.h"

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
    (void)secret_text;
    (void)peer_wait_seconds;
    (void)stable_seconds;
    DebugLog(LOG_MYDEVICES, "Master Folder Controller: cannot create master folder (error: %d)",
             static_cast<int>(SE_SM_NOT_INITIALIZED));
    return SE_SM_NOT_INITIALIZED;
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
