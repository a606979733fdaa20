// The user identity at the manager: replacing it with the folders bound to
// the old one, its place in the device folder's identity database, and the
// management client the manager makes.
#include <memory>

#include "sync/core/config_file.h"
#include "sync/core/sync_manager.h"
#include "sync/core/user_identity.h"
#include "sync/hvn/managed_client.h"
#include "sync/logging/pnlog.h"
#include "sync/mydevices/master_folder_controller.h"
#include "sync/mydevices/sync_master_folder.h"

void SyncManager::OnBeforeFoldersLoaded() {
    folders_loading_reached_ = true;
}

void SyncManager::AddIdentityToDB(std::shared_ptr<UserIdentity> identity, bool own) {
    if (!identity) {
        SOFT_ASSERT(!"no identity to add");
        return;
    }
    CoreLock lock;
    IdentityDB* database = GetIdentityDB();
    if (database == nullptr) {
        LogMessage(LOG_CORE, "Unable to add identity '%s' to DB, DB is NULL",
                   identity->GetUserId().c_str());
        return;
    }
    database->Add(std::move(identity), own);
}

IdentityDB* SyncManager::GetIdentityDB() {
    SyncMasterFolder* device_folder = master_folder_controller_->GetMasterFolder();
    return device_folder ? &device_folder->GetIdentityDB() : nullptr;
}

void SyncManager::StartManagedClient() {
    if (!config_) return;
    CoreLock lock;
    if (!managed_client_) managed_client_ = std::make_shared<ManagedClient>(run_context_);
    managed_client_->Init(config_);
    managed_client_->CheckConnection(true);
}
