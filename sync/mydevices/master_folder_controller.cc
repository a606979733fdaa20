#include "sync/mydevices/master_folder_controller.h"

#include "sync/logging/pnlog.h"

SYNC_ERROR MasterFolderController::Disconnect(bool force, bool keepIdentity) {
    LogMessage(LOG_MYDEVICES,
               "Master Folder Controller: disconnect master folder, force:%d, keep identity:%d",
               force ? 1 : 0, keepIdentity ? 1 : 0);
    if (!master_folder_) {
        DebugLog(LOG_MYDEVICES, "Master Folder Controller: no master folder");
        return SE_FS_NO_FOLDER;
    }
    master_folder_.reset();
    return SE_NO_ERROR;
}

SYNC_ERROR MasterFolderController::SetSecret(const std::string& secretText, int peerWaitSeconds,
                                             int stableSeconds) {
    (void)secretText;
    (void)peerWaitSeconds;
    (void)stableSeconds;
    DebugLog(LOG_MYDEVICES, "Master Folder Controller: cannot create master folder (error: %d)",
             static_cast<int>(SE_SM_NOT_INITIALIZED));
    return SE_SM_NOT_INITIALIZED;
}
