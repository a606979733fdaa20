#include "sync/app/manager_api_core.h"

#include "sync/app/manager_core_folders.h"
#include "sync/app/sync_manager.h"

bool ManagerApiCore::IsStateLoaded() const {
    return manager_->HasLoadedState();
}

CoreFolders& ManagerApiCore::folders() {
    return *manager_->GetCoreFolders();
}
