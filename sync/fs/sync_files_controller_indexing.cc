// What the files controller answers the jobs that index local files: the
// folder's indexing settings and the parent lookup of its access-mode
// strategy (their failures go to FolderJobReports).
//
// Threads: the core message thread (or under the core lock), except the
// settings questions, which any thread may ask.
#include "sync/core/transfer_setting_id.h"
#include "sync/fs/fs_path_context.h"
#include "sync/fs/jobs/new_entry_job.h"
#include "sync/fs/strategy/files_controller_strategy.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/logging/pnlog.h"

SyncFileEntry* SyncFilesController::FindParentEntry(const FSPathContext& context) const {
    if (context.components.size() <= 1) return nullptr;
    const SyncNode* node =
        strategy_keeper_->Get() ? strategy_keeper_->Get()->FindParentNode(context) : nullptr;
    return node ? node->GetEntry() : context.parent;
}
