#include "sync/app/manager_api_core.h"

#include "sync/app/manager_core_folders.h"
#include "sync/app/sync_manager.h"

bool ManagerApiCore::IsStateLoaded() const {
    return manager_->HasLoadedState();
}

CoreFolders& ManagerApiCore::folders() {
    return *manager_->GetCoreFolders();
}

void ManagerApiCore::AddCoreListener(SyncCoreListener* listener, const char* name) {
    manager_->AddCoreListener(CoreListenerEntry(listener, name));
}

void ManagerApiCore::RemoveCoreListener(SyncCoreListener* listener) {
    manager_->RemoveCoreListener(listener);
}
