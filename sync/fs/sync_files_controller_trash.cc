// The files controller's trash: archiving replaced versions, and the trash
// scan: the expiry of old items in the folder's
// trash and of unused copies in its stream store, started after a periodic
// scan. The scan runs on a disk thread of the folder's drive with its own
// copy of the stream names still in use, so that folder scans completing
// meanwhile never change the set it walks; the hashes of the expired items
// reach the listener on the controller thread, when the scan completes.
//
// Threads: core message thread (under the core lock); the job's work on a
// disk thread. Archiving from any thread: what the listener hears of it
// travels as a message to the controller thread.
#include <cerrno>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sync/fs/disk_io.h"
#include "sync/fs/jobs/scan_trash_job.h"
#include "sync/fs/storage/sync_db.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/trash/sync_trash_folder.h"
#include "sync/logging/pnlog.h"
#include "sync/util/posix/thrsync_posix.h"

bool SyncFilesController::ArchiveFile(const std::string& relative, const ByteVector& hash,
                                      int64_t size) {
    std::shared_ptr<SyncTrashFolder> trash = GetTrashFolder();
    std::string trash_path;
    // What the log reports is this move's error, never an older one.
    errno = trash ? 0 : EIO;
    if (!trash || !trash->MoveFileToTrash(relative, hash, size, &trash_path, true)) {
        // The callers read errno after the log line.
        const int error = errno;
        LogMessage(LOG_FS, "FC[%O]: unable to move file \"%s\" to trash, error: %d", &GetLogKey(),
                   relative.c_str(), error);
        errno = error;
        return false;
    }
    if (trash_path.empty() || size == -1 || hash.empty()) return true;
    const std::string archived = ToLocalPath(trash_path).ToString();
    QueueMessage(
        [this, archived, hash, size] {
            listener_->OnVersionArchived(archived, hash, static_cast<uint64_t>(size));
        },
        2);
    return true;
}

bool SyncFilesController::StartTrashScan() {
    if (stopping_ || trash_scan_running_ || !trash_ || !disk_io_ || folder_drive_id_ == -1) {
        return false;
    }
    // A job that names no completion queue may not be queued at all.
    const int32_t completion = disk_io_->GetCoreCompletionQueue();
    if (completion < 0) return false;

    // The hashes of the expired items, gathered on the disk thread and handed
    // to the listener once the job is back on this thread.
    struct Removed {
        std::mutex mutex;
        std::vector<ByteVector> hashes;
    };
    auto removed = std::make_shared<Removed>();
    const uint64_t start = GetTickCount64();
    std::weak_ptr<EntryJobController> weak = weak_from_this();
    // The trash and the database stay alive as long as the job that uses them.
    std::shared_ptr<SyncTrashFolder> trash = trash_;
    std::shared_ptr<SyncDb> db = db_;
    auto job = std::make_unique<ScanTrashJob>(
        GetLogKey().ToTString(), trash.get(), db.get(), GetPrefsFolderPath(), stream_data_names_,
        [removed](const ByteVector& hash) {
            std::lock_guard<std::mutex> lock(removed->mutex);
            removed->hashes.push_back(hash);
        },
        [weak, removed, start, trash, db] {
            std::shared_ptr<EntryJobController> held = weak.lock();
            auto* self = static_cast<SyncFilesController*>(held.get());
            if (!self) return;
            std::vector<ByteVector> hashes;
            {
                std::lock_guard<std::mutex> lock(removed->mutex);
                hashes.swap(removed->hashes);
            }
            for (const ByteVector& hash : hashes) self->listener_->OnFileRemoved(hash);
            self->OnTrashScanFinished(start);
        });
    job->SetCompletionQueue(completion);
    trash_scan_running_ = true;
    DebugLog(LOG_FS, "FC[%O]: started trash scan for \"%s\"", &GetLogKey(), root_path_.c_str());
    if (!disk_io_->QueueJob(std::move(job), folder_drive_id_, true)) {
        trash_scan_running_ = false;
        return false;
    }
    return true;
}

void SyncFilesController::OnTrashScanFinished(uint64_t start_tick) {
    trash_scan_running_ = false;
    // What the scans collect from now on decides the next expiry.
    stream_data_names_.clear();
    const uint64_t now = GetTickCount64();
    const uint64_t seconds = now > start_tick ? (now - start_tick) / 1000 : 0;
    DebugLog(LOG_FS, "FC[%O]: finished trash scan in %ts", &GetLogKey(), seconds);
}
