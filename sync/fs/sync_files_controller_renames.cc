// The jobs that removals, moves and named streams leave to the controller:
// the check of a listing's missing children, the removal of an entry's item,
// and a named stream's indexing job. The moves
// themselves and the streams' matching are LocalChangeIntake's.
//
// Threads: the core message thread (or under the core lock).
#include <memory>

#include "sync/fs/fs_path_context.h"
#include "sync/fs/jobs/new_entry_job.h"
#include "sync/fs/jobs/remove_path_job.h"
#include "sync/fs/jobs/verify_jobs.h"
#include "sync/fs/strategy/files_controller_strategy.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/trash/sync_trash_folder.h"

bool SyncFilesController::QueueVerifyFilesRemovedJob(SyncFileEntry* folder,
                                                     const FolderScanResult& result) {
    QueueEntryJob(std::make_unique<VerifyFilesRemovedJob>(*this, folder, result, &mutex_file_));
    return true;
}

bool SyncFilesController::QueueRemovePathJob(SyncFileEntry* entry, bool from_all_devices) {
    if (entry == nullptr) return false;
    QueueEntryJob(std::make_unique<RemovePathJob>(*entry, from_all_devices));
    return true;
}

void SyncFilesController::AddFSError(SyncFileEntry* entry, uint32_t error) {
    disk_->SetFSError(entry, error, true);
}

void SyncFilesController::SetFSErrorIgnored(SyncFileEntry* entry, uint32_t error) {
    disk_->SetFSError(entry, error, false);
}

void SyncFilesController::QueueStreamEntryJob(const FSPathContext& context,
                                              const ScanRequest& request) {
    QueueEntryJob(std::make_unique<NewEntryJob>(*this, context, kEntryStream, request));
}
