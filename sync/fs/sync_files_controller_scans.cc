// Scans of the folder on disk: the periodic pass, scans asked for by a user
// or a job, the scan history and the time of the next pass, and forced
// indexing.
//
// Threads: the core message thread (or under the core lock).
#include <limits>
#include <string>

#include "sync/fs/fs_path_context.h"
#include "sync/fs/jobs/new_entry_job.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/logging/pnlog.h"

// Scanning is not set up here: no rescan is offered to the core, so it
// schedules none.
bool SyncFilesController::IsRescanEnabled() const {
    return false;
}

bool SyncFilesController::IsScanInProgress() const {
    return false;
}

int64_t SyncFilesController::GetNextScanTime() const {
    return std::numeric_limits<int64_t>::max();
}

void SyncFilesController::StartPeriodicScan() {
    DebugLog(LOG_FS, "FC[%O]: no periodic scan can be started", &GetLogKey());
}

void SyncFilesController::UpdatePeriodicScanState(bool) {}

void SyncFilesController::LoadScanHistory(const BencodedDict&) {}

void SyncFilesController::RequestRescan() {
    rescan_requested_ = true;
}

void SyncFilesController::ScanPath(const std::string& path, uint32_t flags) {
    DebugLog(LOG_FS, "FC[%O]: rescan of \"%s\" (flags %u) is left to the next scan", &GetLogKey(),
             path.c_str(), flags);
    RequestRescan();
}

void SyncFilesController::RescanEntry(const SyncFileEntry& entry) {
    if (!ScanPathNow(entry.GetFullPath(), false)) RequestRescan();
}
