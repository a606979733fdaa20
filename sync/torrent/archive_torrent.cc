#include "sync/torrent/archive_torrent.h"

#include <utility>

ArchiveTorrent::ArchiveTorrent(SyncTrashFolder* trash, const ByteVector& hash,
                               RemovedListener on_removed)
    : trash_(trash), hash_(hash), onRemoved_(std::move(on_removed)) {
    if (trash_) file_ = trash_->ReserveFileByHash(hash_);
}

ArchiveTorrent::~ArchiveTorrent() {
    Finish(false);
}

void ArchiveTorrent::Finish(bool restored) {
    if (!file_.record) return;
    trash_->ReleaseFile(file_);
    if (restored) {
        trash_->RemoveFile(hash_, file_);
        if (onRemoved_) onRemoved_(hash_);
    }
    file_ = SyncTrashFolder::FoundFile();
}
