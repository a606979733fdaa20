/*
 * Serves a file entry from a copy kept in the trash folder. OnMetadataLoaded reserves the copy by
 * its hash and queues CheckCopy together with OnCopyChecked; the first leaves its verdict in
 * check_failed_ and check_error_, the second acts on it and removes the torrent. The reservation
 * is given back in the destructor.
 */
#include "sync/torrent/archive_torrent.h"

#include <cstdlib>
#include <utility>

#include "sync/fs/files_controller_listener.h"
#include "sync/fs/folder_transfer_gate.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/logging/pnlog.h"
#include "sync/util/files/sync_file_info.h"

ArchiveTorrent::ArchiveTorrent(std::shared_ptr<TransferSettings> settings)
    : BaseTorrentFile(std::move(settings)) {}

ArchiveTorrent::~ArchiveTorrent() {
    if (!found_.record || !trash_) return;
    trash_->ReleaseFile(found_);
    SyncFileEntry* live = GetEntryRef().Get();
    // The archived copy is dropped, and its removal reported, only if the live entry counts as
    // downloaded by now.
    if (live && live->IsDownloaded(true)) {
        const ByteVector hash = GetEntryCopy().GetFileHash().ToByteVector();
        trash_->RemoveFile(hash, found_);
        if (GetController()) GetController()->Reports().GetListener().OnFileRemoved(hash);
    }
}

void ArchiveTorrent::OnMetadataLoaded() {
    if (GetController()) trash_ = GetController()->Disk().GetTrashFolder();
    const ByteVector hash = GetEntryCopy().GetFileHash().ToByteVector();
    // With no trash folder or an empty hash no reservation is tried, and the test below ends the
    // torrent.
    if (trash_ && !hash.empty()) found_ = trash_->ReserveFileByHash(hash);
    if (!found_.record) {
        Remove("invalid deleted file");
        return;
    }
    archive_path_ = found_.path;
    archived_size_ = static_cast<uint64_t>(found_.size);
    archived_mtime_ = found_.mtime;
    SetState(RECHECK);
    QueueAnonJob([this] { CheckCopy(); }, [this] { OnCopyChecked(); });
}

void ArchiveTorrent::CheckCopy() {
    const SyncFileInfo info(archive_path_, SyncFileInfo::kResolveFinalPath);
    if (info.GetError() != 0 || !info.Exists()) {
        // ENOENT stands in when the query gave no error but the file does not exist.
        check_error_ = static_cast<uint32_t>(info.GetError() != 0 ? info.GetError() : ENOENT);
        Log("unable to obtain file \"%s\" stat, error %u", archive_path_.c_str(), check_error_);
        check_failed_ = true;
        return;
    }
    // A negative resolution or a missing controller means the times must be equal. With 2, a
    // recorded time of 100 accepts 98 to 102.
    const int32_t resolution =
        GetController() ? std::max(GetController()->Policy().GetMTimeResolution(), 0) : 0;
    const bool same = info.IsFile() && info.GetSize() == archived_size_ &&
                      std::llabs(info.GetModificationTime() - archived_mtime_) <= resolution;
    if (!same) {
        const SyncFileEntry::PVInfo disk(info, 0);
        const SyncFileEntry::PVInfo recorded(kEntryFile, static_cast<int64_t>(archived_size_),
                                             archived_mtime_);
        Log("file \"%s\" was modified, %O != %O", archive_path_.c_str(), &disk, &recorded);
        // A changed file has no system error to report, which is why check_failed_ is a separate
        // flag.
        check_error_ = 0;
        check_failed_ = true;
    }
}

void ArchiveTorrent::OnCopyChecked() {
    if (check_failed_) {
        check_failed_ = false;
        BaseTorrentFile::SetFileError(static_cast<int32_t>(check_error_));
    } else if (SyncFileEntry* live = GetEntryRef().Get()) {
        SetState(POST_DOWNLOAD_WORK);
        // Passing shared_from_this() keeps this object, and with it the reservation, alive for as
        // long as the gate holds the pointer.
        if (GetController())
            GetController()->GetTransferGate().OnTorrentFinished(live, shared_from_this());
    } else {
        Log("Won't move file from archive, entry has changed");
    }
    // All three outcomes end here, a failed check included.
    Remove("work complete");
}

void ArchiveTorrent::Remove(const std::string& reason) {
    if (IsRemoved()) return;
    LogDetail("removing archive torrent for file: %s, io: %d", reason.c_str(), GetFsRefs());
    MarkRemoved();
}

void ArchiveTorrent::LogStatus() {
    const std::string error = GetErrorName();
    LogDetail("state: '%S' error: '%s', refs: %d, %s", GetStateName(GetStateValue()), error.c_str(),
              GetFsRefs(), GetLoadText().c_str());
}
