// The ends of a piece transfer: a finished download is flushed, checked again
// when the folder asks for it, and handed to the files controller to be moved
// into place; a file transferred before its hash was known gets its hash and
// metadata from the piece hashes; and a file that another local file already
// holds is copied from it, each block checked against its piece hash, instead
// of being downloaded.
#include <cerrno>
#include <utility>

#include "sync/core/work/job_activity_monitor.h"
#include "sync/fs/folder_transfer_gate.h"
#include "sync/fs/fs_bridge.h"
#include "sync/fs/global_file_lookup.h"
#include "sync/fs/jobs/torrent_hasher.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/hash_provider.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/torrent/peer_connection.h"
#include "sync/torrent/torrent_file.h"
#include "sync/util/digest/base_hash.h"
#include "sync/util/files/file_io.h"
#include "sync/util/util_helpers.h"

// ---------------------------------------------------------------------------
// Post-download work

bool TorrentFile::HoldsWholeFile() const {
    return have_count_ == GetPieceCount() && (metadata_loaded_ || !IsHashRequired());
}

bool TorrentFile::WantsVerification(bool verified) const {
    if (verified || !IsHashRequired()) return false;
    const std::shared_ptr<TransferSettings>& settings = GetSettings();
    if (!settings || !settings->Get<bool>(TS_transfer_job_verify_downloaded_files)) return false;
    if (const std::shared_ptr<SyncFilesController>& controller = GetController()) {
        std::shared_ptr<FSBridgeImplBase> bridge = FSBridge::Create(controller->GetRootPath());
        if (bridge && bridge->SkipsVerification()) return false;
    }
    return true;
}

void TorrentFile::SetupPostDownloadWork(bool verified) {
    SetState(POST_DOWNLOAD_WORK);
    if (WantsVerification(verified)) {
        LogDetail("will verify downloaded file");
        QueueAnonJob([this] { FlushSuffix(); }, [this] { StartVerification(); });
        return;
    }
    QueueAnonJob([this] { ReleaseHandles(); }, [this] { DoPostDownloadWork(); });
}

std::shared_ptr<SyncHandle> TorrentFile::OpenSuffixForPostDownload(int32_t mode) {
    int32_t error = 0;
    std::shared_ptr<SyncHandle> handle = file_storage_->OpenFile(mode, &error);
    if (handle && handle->IsOpen()) return handle;
    // The download is all in this file: without it there is nothing to check
    // or hand over.
    flush_failed_ = true;
    flush_error_ = error != 0 ? error : (handle ? handle->GetLastError() : ENOENT);
    Log("unable to open suffix file - %d", flush_error_);
    return nullptr;
}

void TorrentFile::FlushSuffix() {
    std::shared_ptr<SyncHandle> handle = OpenSuffixForPostDownload(kOpenRead);
    if (!handle) return;
    LogDetail("flushing suffix file buffers..");
    int32_t flush_error = 0;
    if (handle->Flush(&flush_error)) {
        file_storage_->CloseHandle();
        LogDetail("suffix file buffers were flushed");
        return;
    }
    if (flush_error == 0) flush_error = handle->GetLastError();
    Log("unable to flush buffers on suffix file - %u", static_cast<uint32_t>(flush_error));
    flush_failed_ = true;
    flush_error_ = flush_error;
}

void TorrentFile::StartVerification() {
    if (flush_failed_) {
        SetFileError(ERROR_FIX_SUFFIX_FILE, flush_error_);
        flush_failed_ = false;
    }
    if (GetFileError() || IsRemoved()) return;
    // Every piece is read back from the suffix file in place and counts
    // again only when it matches its hash (the scan reads it whatever the
    // wish to prefer the network says: only the disk can tell).
    recheck_result_.suffix_size = file_storage_->GetFileSize();
    ForgetHeldPieces();
    BeginRescan(false, [this](State) { VerificationDone(); });
}

void TorrentFile::VerificationDone() {
    if (GetFileError() || IsRemoved()) return;
    if (HoldsWholeFile()) {
        LogDetail("successfully verified downloaded file");
        SetupPostDownloadWork(true);
        return;
    }
    Log("file verification failed, have %z of %z pieces", have_count_, GetPieceCount());
    SetFileError(ERROR_BAD_FILE_HASH, 2);
    SyncFileEntry* live = GetEntryRef().Get();
    if (!live) return;
    const bool sized =
        (live->GetType() == kEntryFile || live->GetType() == kEntryStream) && live->GetSize() > 0;
    const int64_t previous = sized ? live->GetHaveCount() : 0;
    live->SetHavePieces(static_cast<uint32_t>(have_count_), &have_bits_);
    if (GetController())
        GetController()->Reports().GetListener().OnEntryPiecesChanged(live, previous);
}

void TorrentFile::ReleaseHandles() {
    // Opened only if it exists: a suffix file created here would be empty
    // and be handed over as the download.
    std::shared_ptr<SyncHandle> handle = OpenSuffixForPostDownload(kOpenReadWrite);
    if (!handle) return;
    // A cloud store's upload is finished later by the files controller.
    if (!handle->IsUploading()) file_storage_->CloseHandle();
}

void TorrentFile::DoPostDownloadWork() {
    if (flush_failed_) {
        SetFileError(ERROR_FIX_SUFFIX_FILE, flush_error_);
        flush_failed_ = false;
    }
    if (GetFileError() || IsRemoved()) {
        const std::string error = GetErrorName();
        Log("error occurred during DoPostDownloadWork - tf error: %s, tf has pieces: %d, tf was "
            "deleted: %d",
            error.c_str(), HoldsWholeFile() ? 1 : 0, IsRemoved() ? 1 : 0);
        return;
    }
    HARD_ASSERT(HoldsWholeFile());
    Remove("work complete");
    SyncFileEntry* live = GetEntryRef().Get();
    if (!live) return;
    if (!live->GetFileHash().IsEmpty() || GetEntryCopy().GetFileHash().IsEmpty()) {
        FinishPostDownload();
        return;
    }
    // The hash that lazy indexing gave the copy is still on its way to the
    // tree entry: the hand-over waits behind it.
    QueueFCJob(nullptr, [this] { FinishPostDownload(); });
}

void TorrentFile::FinishPostDownload() {
    SyncFileEntry* live = GetEntryRef().Get();
    const std::shared_ptr<SyncFilesController>& controller = GetController();
    if (!live || !controller) return;
    if (controller->Policy().IsOwnerHashForced(*live)) {
        Log("tried to complete file with empty hash which is required");
        SetFileError(ERROR_BAD_FILE_HASH, 0);
        return;
    }
    controller->GetTransferGate().OnTorrentFinished(live, shared_from_this());
}

// ---------------------------------------------------------------------------
// Lazy indexing

void TorrentFile::CompleteIndexing(std::function<void()> done) {
    auto metadata = std::make_shared<ByteVector>();
    auto hash = std::make_shared<ByteVector>();
    std::shared_ptr<TorrentHasher> hasher = hasher_;
    auto finish = [this, metadata, hash, done = std::move(done)] {
        done();
        if (!GetEntryRef().Get()) {
            KillPeers("entry changed");
            return;
        }
        if (hash->empty()) {
            Log("unable to compute the file hash from the piece hashes");
            SetFileError(ERROR_BAD_FILE_HASH, 0);
            return;
        }
        Log("last piece indexed");
        SetMetadata(*metadata);
        SyncFileEntry& copy = GetEntryCopy();
        const std::shared_ptr<FolderKey>& key = GetFolderKeyPtr();
        if (key) {
            copy.SetFileHash(*key, *hash, copy.GetSize(), static_cast<uint32_t>(GetPieceCount()));
            copy.SetOwner(*key);
            key->SignFile(copy, true);
        }
        file_hash_ = *hash;
        has_file_hash_ = true;
        if (!IsRemoved()) {
            HARD_ASSERT(ApplyMetadata());
            SendFileInfoToPeers();
        }
        UpdateSyncTreeFileEntry(nullptr, 0);
        lazy_indexing_ = false;
    };
    // The hash list is only put together here; the pieces were hashed as
    // they came.
    auto work = [hasher, metadata, hash] {
        if (!hasher || !hasher->IsDone() || !hasher->BuildMetadata(metadata.get(), hash.get())) {
            metadata->clear();
            hash->clear();
        }
    };
    AddFsRef();
    auto complete = [this, finish] {
        ReleaseFsRef();
        finish();
    };
    if (RunOnFolderWorker(work, complete)) return;
    // No pool takes it (a removed transfer's drive pool refuses work): the
    // little work there is runs here.
    work();
    complete();
}

// ---------------------------------------------------------------------------
// The global cache

void TorrentFile::EnterStateAfterLookup() {
    EnterState(!recheck_result_.file_exists || prefer_net_over_disk_ ? DOWNLOAD : RECHECK);
}

void TorrentFile::CheckGlobalCache() {
    const std::shared_ptr<TransferSettings>& settings = GetSettings();
    const bool dedup = !settings || settings->Get<bool>(TS_file_deduplication);
    if (!dedup || !global_storage_ || GetPieceCount() == 0) {
        EnterStateAfterLookup();
        return;
    }
    std::shared_ptr<FolderKey> key = GetFolderKeyPtr();
    if (!key) {
        EnterStateAfterLookup();
        return;
    }
    AddFsRef();
    global_storage_->LookupFile(
        GetEntryCopy().GetFileHash().ToByteVector(), file_storage_->GetPieceSize(0),
        [key] { return key->GetHashProvider().CreateHash2(); },
        [this](uint64_t offset, const std::shared_ptr<DiskBuffer>& buffer, const ByteVector& hash,
               int32_t error) { return OnGlobalCacheBlock(offset, buffer, hash, error); });
}

bool TorrentFile::OnGlobalCacheBlock(uint64_t offset, const std::shared_ptr<DiskBuffer>& buffer,
                                     const ByteVector& hash, int32_t error) {
    const uint64_t piece_size = GetPieceSize();
    const uint64_t piece = piece_size == 0 ? 0 : offset / piece_size;
    const ByteVector expected = piece < GetPieceCount() ? GetPieces().GetHash(piece) : ByteVector();
    // A block of another length than the piece's cannot be that piece.
    const bool hash_ok = buffer && !expected.empty() && expected == hash &&
                         buffer->GetSize() == GetPieceLength(piece);
    if (IsRemoved() || GetFileError()) {
        ReleaseFsRef();
        return false;
    }
    if (hash_ok) {
        if (offset < piece_size) Log("file was found in global storage");
        const uint64_t length = buffer->GetSize();
        QueueDiskJob(std::make_unique<WritePieceJob>(
            this, offset, buffer, [this, piece, offset, length](uint32_t write_error) {
                OnGlobalCacheWritten(piece, offset, length, write_error);
            }));
        if (piece + 1 >= GetPieceCount()) {
            ReleaseFsRef();
            return false;
        }
        return true;
    }
    ReleaseFsRef();
    if (buffer || error != 0) {
        Log("notifying global storage about removed file, err = %d, hash valid = %d", error,
            hash_ok ? 1 : 0);
        global_storage_->OnFileRemoved(nullptr, GetEntryCopy().GetFileHash().ToByteVector());
    }
    LogDetail("file was not found in storage, offset = %Lu", offset);
    EnterStateAfterLookup();
    return false;
}

void TorrentFile::OnGlobalCacheWritten(uint64_t piece, uint64_t offset, uint64_t length,
                                       uint32_t error) {
    if (IsRemoved() || GetFileError()) return;
    if (error != 0) {
        Log("LookupFile - write piece failed");
        SetFileEntryErrorInternal(MakePieceError(true, piece, error));
        return;
    }
    if (const std::shared_ptr<SyncFilesController>& controller = GetController()) {
        if (std::shared_ptr<JobActivityMonitor> monitor = controller->GetActivityMonitor()) {
            monitor->SetJobInfo(2, FormatJobDescription(2, GetEntryCopy().GetFullPath(),
                                                        static_cast<int64_t>(offset + length)));
        }
    }
    Log("piece %Lu complete (gs)", piece);
    if (HasPiece(piece)) return;
    have_bytes_ += length;
    SetHavePiece(piece, false);
    if (HoldsWholeFile() && GetStateValue() != POST_DOWNLOAD_WORK) EnterState(POST_DOWNLOAD_WORK);
}
