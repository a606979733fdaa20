/*
 * Feeds a file's chunks to a hasher in rounds and reports the metadata built from them. Run starts
 * from the top each time a worker picks the job up, so the fields carry its state between rounds.
 * A round reads until the controller is over its limit, then either settles ok_ or goes through
 * Wait, which queues this same object again.
 */
#include "sync/fs/jobs/file_metadata_job.h"

#include "sync/fs/disk_io.h"
#include "sync/fs/jobs/torrent_hash_controller.h"
#include "sync/fs/jobs/torrent_hasher.h"
#include "sync/fs/jobs/torrent_read_job.h"
#include "sync/logging/pnlog.h"

FileMetadataJob::FileMetadataJob(std::unique_ptr<TorrentReadJob> read, std::weak_ptr<DiskIO> pools,
                                 int64_t drive_id, Completion completion)
    : read_(std::move(read)),
      pools_(std::move(pools)),
      drive_id_(drive_id),
      completion_(std::move(completion)) {}

FileMetadataJob::~FileMetadataJob() = default;

std::string FileMetadataJob::GetDescription() const {
    return read_ ? read_->GetPath() : "";
}

bool FileMetadataJob::Run() {
    // A file that cannot be opened ends the job in its first round with ok_ still false, so
    // Complete reports a failure.
    if (!opened_) {
        opened_ = true;
        last_progress_ = std::chrono::steady_clock::now();
        if (!read_->Open()) return true;
    }
    const std::shared_ptr<TorrentHashController>& controller = read_->GetController();
    while (read_->HasMore() && !controller->IsOverLimit()) read_->ReadNext();

    const std::shared_ptr<TorrentHasher>& hasher = read_->GetHasher();
    const bool waiting =
        read_->HasMore() || (!read_->IsFailed() && !hasher->IsFailed() && !hasher->IsDone());
    // Once Wait returns true the queue owns this object and another thread may be running it, so
    // no member may be touched before returning. When Wait refuses, ok_ becomes false without
    // asking for metadata.
    if (waiting && Wait()) return false;
    ok_ = !waiting && read_->GetMetadata();
    return true;
}

bool FileMetadataJob::Wait() {
    // A change in either part counts as progress: 65536 bytes read and then one piece hashed move
    // the mark from 0 to 65536 to 65537.
    const uint64_t mark = read_->GetBytesRead() + read_->GetHasher()->GetHashedPieces();
    const auto now = std::chrono::steady_clock::now();
    if (mark != progress_mark_) {
        progress_mark_ = mark;
        last_progress_ = now;
    } else if (now - last_progress_ >= stall_limit_) {
        LogMessage(LOG_FS,
                   "TorrentController: file \"%s\" made no hashing progress for %u ms, giving up",
                   read_->GetPath().c_str(), static_cast<unsigned>(stall_limit_.count()));
        return false;
    }
    std::shared_ptr<DiskIO> pools = pools_.lock();
    if (!pools) return false;
    // Kept apart from the job: once queued, it may run (or be destroyed by a
    // stopped pool) on another thread.
    std::shared_ptr<TorrentHasher> hasher = read_->GetHasher();
    std::shared_ptr<TorrentHashController> controller = read_->GetController();
    const bool reading = read_->HasMore();
    const int64_t drive = drive_id_;
    pools->QueueJob(std::unique_ptr<Worker::Job>(this), drive, false);
    // A wake that came before the job was back in the queue found nothing to
    // run: look again now that it is.
    const bool ready =
        reading ? !controller->IsOverLimit() : hasher->IsDone() || hasher->IsFailed();
    if (ready) pools->WakeDrive(drive);
    return true;
}

void FileMetadataJob::Complete() {
    if (!completion_) return;
    static const ByteVector kEmpty;
    if (ok_) {
        completion_(true, read_->GetMetadataBytes(), read_->GetInfoHash());
    } else {
        completion_(false, kEmpty, kEmpty);
    }
}
