// Received entries, bad signatures and archiving.
#include <memory>
#include <string>
#include <vector>

#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"

void SyncFilesController::AddRemoteFiles(std::vector<std::unique_ptr<SyncFileEntry>>& files,
                                         std::shared_ptr<EntryOrigin> source) {
    (void)files;
    (void)source;
}

void SyncFilesController::FinishRemoteFiles() {}

bool SyncFilesController::SelectFileForDownload(SyncFileEntry* entry, const std::string& path) {
    (void)entry;
    (void)path;
    return false;
}
