// Renames and moves inside the folder, which keep the moved entries, and the
// named streams of files.
//
// Threads: the core message thread (or under the core lock).
#include <limits>
#include <string>

#include "sync/fs/fs_path_context.h"
#include "sync/fs/jobs/new_entry_job.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/logging/pnlog.h"

bool SyncFilesController::QueueVerifyFilesRemovedJob(SyncFileEntry* folder,
                                                     const FolderScanResult& result) {
    DebugLog(LOG_FS, "FC[%O]: verifying the removals below %s (%u names) is not available",
             &GetLogKey(), folder ? folder->GetPath().c_str() : "the folder root",
             static_cast<unsigned>(result.names.size()));
    return false;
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
    const auto path = entry->GetPathFmt();
    DebugLog(LOG_FS, "FC[%O]: removing %O (from all devices: %d) is not available, refused",
             &GetLogKey(), path.get(), from_all_devices ? 1 : 0);
    return false;
}
void SyncFilesController::ProcessStreams(SyncFileEntry& entry, const SyncFileInfo& info,
                                         const ScanRequest&) {
    DebugLog(LOG_FS, "FC[%O]: %u named streams of \"%s\" left alone: streams are not synced",
             &GetLogKey(), static_cast<uint32_t>(info.GetStreamNames().size()),
             entry.GetPath().c_str());
}
