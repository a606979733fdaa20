// The body of the message that moves a folder to a new root. The queueing
// call comes from any code of the controller; the body runs on the
// controller thread at the message's turn (see jobs/controller_messages.h).
//
// Threads: core message thread (or under the core lock).
#include <string>

#include "sync/fs/folder_config_watch.h"
#include "sync/fs/folder_entry_trees.h"
#include "sync/fs/folder_setup.h"
#include "sync/fs/folder_strategy_keeper.h"
#include "sync/fs/strategy/files_controller_strategy.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/logging/pnlog.h"

void SyncFilesController::MoveRootFolder(const std::string& root_path) {
    // A path that is no clean absolute one moves nothing: the folder stays
    // where it is and keeps running.
    if (!FolderEntryTrees::IsAcceptablePath(root_path, true)) {
        LogMessage(LOG_FS, "FC[%O]: refusing to move the folder root to \"%s\"", &GetLogKey(),
                   root_path.c_str());
        return;
    }
    DebugLog(LOG_FS, "FC[%O]: root folder moves to \"%s\"", &GetLogKey(), root_path.c_str());
    if (watching_) {
        watching_ = false;
        StopWatching();
    }
    SetRootFolder(root_path);
    // The lists follow the folder: they are read from its new place.
    config_->InitIgnoreList();
    // The marker of the folder found again is read, not written anew.
    InitMutexFile(false, mutex_owner_);
    config_->InitStreamWhiteList();
    setup_->ReadRootDevice(root_path);
    if (strategy_keeper_->Get()) strategy_keeper_->Get()->CreateTrashFolder();
    if (trees_->Tree()) trees_->Tree()->SetRootPath(root_path);
    Resume();
}
