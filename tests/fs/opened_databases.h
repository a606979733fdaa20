// A controller's databases opened where the test says, as a folder that
// finished starting has them: both files open, their errors reported to the
// handler, and marked loaded so that saves write.
#pragma once

#include <memory>
#include <string>

#include "sync/fs/folder_databases.h"
#include "sync/fs/storage/sync_db.h"
#include "sync/fs/storage/synced_files_db.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/keys/folder_key.h"
#include "sync/settings/transfer_settings.h"

class ErrorHandler;

inline void OpenControllerDatabases(SyncFilesController& controller, const std::string& path,
                                    std::weak_ptr<ErrorHandler> handler) {
    const std::shared_ptr<FolderKey> key = controller.GetSharedFolderKey();
    const TransferSettings& settings = *controller.GetSettings();
    auto db = std::make_shared<SyncDb>(path, key);
    auto synced = std::make_shared<SyncedFilesDB>(SyncedFilesDB::GetDbName(path), key);
    db->SetErrorHandler(handler);
    synced->SetErrorHandler(handler);
    db->Open(false, settings);
    synced->Open(settings);
    controller.Databases().SetForTest(db, synced);
    controller.Databases().SetLoadedForTest(true);
}
