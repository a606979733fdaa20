// Renames and moves inside the folder, which keep the moved entries, and the
// named streams of files.
//
// Threads: the core message thread (or under the core lock).
#include <limits>
#include <string>

#include "sync/fs/fs_path_context.h"
#include "sync/fs/jobs/new_entry_job.h"
#include "sync/fs/jobs/remove_path_job.h"
#include "sync/fs/jobs/verify_jobs.h"
#include "sync/fs/strategy/files_controller_strategy.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/trash/sync_trash_folder.h"
#include "sync/logging/pnlog.h"

bool SyncFilesController::QueueVerifyFilesRemovedJob(SyncFileEntry* folder,
                                                     const FolderScanResult& result) {
    QueueEntryJob(std::make_unique<VerifyFilesRemovedJob>(*this, folder, result, &mutex_file_));
    return true;
}

void SyncFilesController::ProcessScannedEntry(SyncFileEntry* folder, const FolderScanResult& result,
                                              bool drive_verified) {
    ProcessFolderScanResult(folder, result, drive_verified);
}

SyncFileEntry* SyncFilesController::ProcessRename(const std::string& old_path,
                                                  const std::string& new_path,
                                                  const FSEventOptions*) {
    // Moving entries in the tree comes with the controller's rename handling;
    // until then the change is seen as a removal and a new path.
    DebugLog(LOG_FS, "FC[%O]: rename of \"%s\" to \"%s\" is not available, refused", &GetLogKey(),
             old_path.c_str(), new_path.c_str());
    return nullptr;
}

bool SyncFilesController::QueueRemovePathJob(SyncFileEntry* entry, bool from_all_devices) {
    if (entry == nullptr) return false;
    QueueEntryJob(std::make_unique<RemovePathJob>(*entry, from_all_devices));
    return true;
}

void SyncFilesController::OnEntryRemovedFromDevice(SyncFileEntry* entry, bool mark_removed) {
    if (strategy_) strategy_->RemoveEntry(entry, mark_removed);
    listener_->OnEntryRemoved(entry);
}

bool SyncFilesController::DeleteEntrySideFiles(const SyncFileEntry& entry) {
    return bridge_ && SyncTrashFolder::DeleteEntrySideFiles(*bridge_, prefs_folder_name_, entry);
}

void SyncFilesController::ProcessVerifiedRename(const std::string& source,
                                                const SyncFileInfo& destination,
                                                const ScanRequest& request) {
    FSEventOptions options;
    options.scan = request;
    ProcessRename(source, destination.GetPath(), &options);
}

void SyncFilesController::AddFSError(SyncFileEntry* entry, uint32_t error) {
    SetFSError(entry, error, true);
}

void SyncFilesController::SetFSErrorIgnored(SyncFileEntry* entry, uint32_t error) {
    SetFSError(entry, error, false);
}

void SyncFilesController::ProcessStreams(SyncFileEntry& entry, const SyncFileInfo& info,
                                         const ScanRequest&) {
    DebugLog(LOG_FS, "FC[%O]: %u named streams of \"%s\" left alone: streams are not synced",
             &GetLogKey(), static_cast<uint32_t>(info.GetStreamNames().size()),
             entry.GetPath().c_str());
}
