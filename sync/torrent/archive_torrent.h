// A transfer that serves an entry's content from a copy kept in the folder's
// trash instead of fetching it from peers. The copy is held (reserved) for
// the transfer's whole life, so the trash neither expires it nor hands it to
// a second restore; when the transfer ends the copy is released and, when the
// entry it served is still current and downloaded, its record is dropped and
// the folder's listener hears that the copy is gone.
//
// Only the trash's side of the transfer exists so far; the transfer itself
// arrives with the torrent engine.
//
// Threads: any; the trash locks its own records.
#pragma once

#include <functional>

#include "sync/fs/trash/sync_trash_folder.h"
#include "sync/util/byte_vector.h"

class ArchiveTorrent {
public:
    // Told the hash of a copy that left the trash.
    using RemovedListener = std::function<void(const ByteVector& hash)>;

    // Reserves the oldest free copy of the content in the trash.
    ArchiveTorrent(SyncTrashFolder* trash, const ByteVector& hash, RemovedListener on_removed);
    // Ends without a restore when Finish was not called.
    ~ArchiveTorrent();
    ArchiveTorrent(const ArchiveTorrent&) = delete;
    ArchiveTorrent& operator=(const ArchiveTorrent&) = delete;

    // A copy was found and is held.
    bool HasFile() const { return file_.record != nullptr; }
    const SyncTrashFolder::FoundFile& GetFile() const { return file_; }

    // Releases the copy; `restored`: the served entry is still current and
    // downloaded, so the trash no longer needs to keep it. Once.
    void Finish(bool restored);

private:
    SyncTrashFolder* trash_;
    ByteVector hash_;
    RemovedListener onRemoved_;
    SyncTrashFolder::FoundFile file_;
};
