/*
 * Provisions a fresh identity in strict sequence, each step starting only after the one before it
 * succeeded: wait for the state, install the identity, replace the device folder, save. A failure
 * stops the sequence without undoing the steps already done.
 */
#include "sync/app/user_identity_setup.h"

#include <cstdio>
#include <memory>

#include "sync/app/sync_manager.h"
#include "sync/core/core_lock.h"
#include "sync/keys/user_identity.h"
#include "sync/mydevices/master_folder_controller.h"
#include "sync/util/posix/util_posix.h"

namespace {

constexpr int kStateWaitMs = 10;
// Waiting times of a new device folder, as every caller passes them.
constexpr int kDeviceFolderWaitSeconds = 60;

}  // namespace

SYNC_ERROR CreateAndInstallIdentity(SyncManager* manager, const std::string& user_name) {
    if (manager == nullptr) return SE_SM_NOT_INITIALIZED;
    auto identity = std::make_shared<UserIdentity>(user_name);
    if (!identity->IsValid()) return SE_SM_INVALID_IDENTITY;
    return manager->SetIdentity(std::move(identity));
}

int ProvisionIdentity(SyncManager& manager, const std::string& user_name) {
    while (!manager.HasLoadedState()) SleepMs(kStateWaitMs);
    // Called without the core lock; SetIdentity takes it itself.
    SYNC_ERROR result = CreateAndInstallIdentity(&manager, user_name);
    if (result != SE_NO_ERROR) {
        printf("Failed to create identity: %s\n", SyncErrorToText(result).c_str());
        fflush(stdout);
        return 1;
    }
    MasterFolderController& devices = manager.GetMasterFolderController();
    // The current device folder is disconnected before SetSecret below sets up the new one.
    devices.Disconnect(false, false);
    {
        // The lock covers only this call and is taken again for the save.
        CoreLock lock;
        result =
            devices.SetSecret(std::string(), kDeviceFolderWaitSeconds, kDeviceFolderWaitSeconds);
    }
    if (result != SE_NO_ERROR) {
        printf("Failed to create master folder: %s\n", SyncErrorToText(result).c_str());
        fflush(stdout);
        return 1;
    }
    CoreLock lock;
    if (!manager.SaveStateFile()) {
        printf("Failed to save configuration file\n");
        // Flushed at once, since the start ends with this exit code.
        fflush(stdout);
        return 1;
    }
    return 0;
}
