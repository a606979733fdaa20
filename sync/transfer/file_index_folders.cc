/*
 * Fills the environment with lambdas that capture nothing, so they stay usable after this call
 * returns. The folder pointer is dereferenced unchecked for its id, kind and controller, so it
 * must point to a live transfer.
 */
#include "sync/transfer/file_index_folders.h"

#include <memory>

#include "sync/fs/sync_files_controller.h"
#include "sync/settings/config_file_core_target.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/transfer/base_transfer.h"

void SetFileIndexFolderQueries(GlobalFileStorage::Environment& env) {
    env.folder_id = [](BaseTransfer* folder) { return folder->GetTransferId(); };
    env.is_transfer_job = [](BaseTransfer* folder) { return folder->GetTransferKind() != 0; };
    // Only a configured folder carries the setting; any other lets its files
    // be found.
    env.deduplicates = [](BaseTransfer* folder) {
        // A ConfigFolder whose settings are null counts as deduplicating too; the setting is read
        // when there is one.
        auto* configured = dynamic_cast<ConfigFolder*>(folder);
        if (!configured) return true;
        std::shared_ptr<TransferSettings> settings = configured->GetSettings();
        return !settings || settings->Get<bool>(TS_file_deduplication);
    };
    env.files_controller = [](BaseTransfer* folder) -> std::shared_ptr<SyncFilesController> {
        return folder->GetFilesController();
    };
}
