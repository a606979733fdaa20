/*
 * Runs one expiry pass in a fixed order: the trash first, then the stream store, then the database
 * rows and listener calls for what the trash scan reported. Run does this work through Perform,
 * and Complete only forwards to the optional callback.
 */
#include "sync/fs/jobs/scan_trash_job.h"

#include <utility>

#include "sync/core/sqlite/sqlite.h"
#include "sync/fs/storage/sync_db.h"
#include "sync/fs/trash/sync_trash_folder.h"
#include "sync/logging/pnlog.h"
#include "sync/util/files/path_queries.h"

ScanTrashJob::ScanTrashJob(std::string folder_tag, SyncTrashFolder* trash, SyncDb* db,
                           std::string prefs_path, std::set<std::string> keep_streams,
                           RemovedListener on_removed, Finished on_finished)
    : folderTag_(std::move(folder_tag)),
      trash_(trash),
      db_(db),
      prefsPath_(std::move(prefs_path)),
      keepStreams_(std::move(keep_streams)),
      onRemoved_(std::move(on_removed)),
      onFinished_(std::move(on_finished)) {}

bool ScanTrashJob::Run() {
    Perform();
    return true;
}

void ScanTrashJob::Complete() {
    if (onFinished_) onFinished_();
}

void ScanTrashJob::Perform() {
    const std::string streams = JoinPath(prefsPath_, "Streams");
    DebugLog(LOG_FS, "FC[%s]: scan trash job for path \"%s\"", folderTag_.c_str(), streams.c_str());
    SyncTrashFolder::RemovedList removed;
    trash_->ScanTrash(&removed);
    uint32_t count = 0;
    uint64_t bytes = 0;
    // A folder that never kept a stream has no store of them: nothing to
    // clean, and no walk to fail.
    if (DirectoryExists(streams)) {
        trash_->Cleanup(streams, keepStreams_, &count, &bytes, SyncTrashFolder::CleanupFilter());
    }
    // Without a database the listener is not called either, even for copies the scan has just
    // reported as removed.
    if (removed.empty() || !db_) return;
    // Stays open across the whole loop, so the listener runs inside the transaction and a slow one
    // prolongs it.
    SQLiteTransaction transaction(db_->GetMainConnection());
    for (const auto& [path, hash] : removed) {
        db_->RemoveDeletedFile(path);
        if (onRemoved_) onRemoved_(hash);
    }
}
