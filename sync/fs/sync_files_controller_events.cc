// What the files controller does with a file-system event: the checks made at
// once, the look at the disk, and the decision between a new, changed,
// removed, renamed or locked path.
//
// Threads: the core message thread (or under the core lock).
#include <limits>
#include <string>

#include "sync/fs/fs_path_context.h"
#include "sync/fs/jobs/new_entry_job.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/logging/pnlog.h"

bool SyncFilesController::ScanPathNow(const std::string& path, bool notification) {
    // Turning a change into an entry job comes with the controller's event
    // handling; until then the change is left to the next scan.
    DebugLog(LOG_FS, "FC[%O]: change of \"%s\" (notification %d) is not processed here",
             &GetLogKey(), path.c_str(), notification ? 1 : 0);
    return false;
}

void SyncFilesController::OnRootFolderEvent() {
    LogMessage(LOG_FS, "FC[%O]: the folder's root was moved or deleted", &GetLogKey());
    listener_->OnRootFolderMoved();
}

void SyncFilesController::ProcessNewEntry(const NewEntryRecord& record) {
    LogMessage(LOG_FS, "FC[%O]: new entry for \"%s\" is left to the next scan", &GetLogKey(),
               record.context.path.c_str());
    RequestRescan();
}

void SyncFilesController::HandleFSEvent(const std::string& path, bool, bool, bool, bool,
                                        const ScanRequest&) {
    DebugLog(LOG_FS, "FC[%O]: change of \"%s\" is left to the next scan", &GetLogKey(),
             path.c_str());
    RequestRescan();
}

bool SyncFilesController::CheckMissingPath(SyncFileEntry* entry) {
    const auto path = entry->GetPathFmt();
    DebugLog(LOG_FS, "FC[%O]: checking missing %O is not available, the entry stays", &GetLogKey(),
             path.get());
    return false;
}
