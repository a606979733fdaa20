// The piece transfer as its peer connections see it: the blocks chosen by
// its picker, received blocks written to the suffix file, each written
// piece hashed against its expected hash, and what follows: a good piece
// held and announced, a bad one fetched again and its senders told.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "sync/core/work/worker_pool.h"
#include "sync/fs/disk_io_cache.h"
#include "sync/fs/folder_databases.h"
#include "sync/fs/folder_entry_view.h"
#include "sync/fs/jobs/entry_job_controller.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/hash_provider.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/torrent/file_version_id.h"
#include "sync/torrent/peer_connection.h"
#include "sync/torrent/torrent_file.h"
#include "sync/util/digest/base_hash.h"
#include "sync/util/util_helpers.h"

// ---------------------------------------------------------------------------
// What a connection asks of the transfer

int64_t TorrentFile::GetMetadataSize() const {
    return GetInfoLength() > 0 ? static_cast<int64_t>(GetInfoLength()) : -1;
}

bool TorrentFile::OfferMetadataSize(uint64_t size) {
    return SetMetadataSize(size);
}

bool TorrentFile::SeedsPartialFiles() const {
    return GetSettings() && GetSettings()->Get<bool>(TS_seed_partially_completed_files);
}

int64_t TorrentFile::GetSyncedTimeout() const {
    return GetSettings() ? GetSettings()->Get<int>(TS_peer_inactive_synced_timeout) : 0;
}

uint64_t TorrentFile::GetPieceLength(uint64_t piece) const {
    return piece < GetPieceCount() ? file_storage_->GetPieceSize(piece) : 0;
}

size_t TorrentFile::PickChunks(const std::shared_ptr<PeerConnection>& connection,
                               const ByteVector& peer_bits, ChunkID* out, int32_t budget,
                               size_t max, uint64_t hint, int64_t max_request, uint64_t speed,
                               const std::deque<uint64_t>& recent_haves) {
    if (!picker_ || GetStateValue() != DOWNLOAD || GetFileError()) return 0;
    return picker_->PickChunks(connection, peer_bits, out, budget, max, hint, max_request, speed,
                               recent_haves);
}

bool TorrentFile::IsPieceInProgress(uint64_t piece) const {
    return picker_ && picker_->GetDownloadPiece(piece) != nullptr;
}

bool TorrentFile::WantsChunk(const ChunkID& chunk) const {
    return picker_ && picker_->WantsChunk(chunk);
}

void TorrentFile::OnRequestReleased(const ChunkID& chunk, bool rejected) {
    if (picker_) picker_->OnRequestReleased(chunk, rejected);
}

void TorrentFile::AddPeerAvailability(const ByteVector& bits, int delta) {
    if (picker_) picker_->AddPeerAvailability(bits, delta);
}

void TorrentFile::OnPeerHave(uint64_t piece) {
    if (picker_) picker_->OnPeerHave(piece);
}

void TorrentFile::OnDataUploaded(const PeerWirePeer&, uint64_t bytes, bool from_cache) {
    bytes_uploaded_ += bytes;
    if (from_cache) bytes_uploaded_from_cache_ += bytes;
    TouchActivity();
}

void TorrentFile::OnReadError(int32_t status) {
    Log("read for a peer failed: %d", status);
}

void TorrentFile::AttachConnection(const std::shared_ptr<PeerConnection>& connection) {
    if (!connection) return;
    if (std::find(peers_.begin(), peers_.end(), connection) != peers_.end()) return;
    peers_.push_back(connection);
    AttachConnection(std::static_pointer_cast<TorrentConnection>(connection));
}

void TorrentFile::OnPeerConnectionChanged(const PeerWirePeer& peer, bool closed, bool failed,
                                          const std::string& reason, bool disconnect) {
    PostPeerConnectionChange(peer, closed, failed, reason, disconnect);
    if (!closed) return;
    // The connection that closed is among those now marked closed.
    std::erase_if(peers_, [](const auto& peer) { return peer->IsClosed(); });
    std::erase_if(connections_, [](const auto& peer) { return peer->IsClosed(); });
}

void TorrentFile::RefreshInterest() {
    const auto peers = peers_;
    for (const std::shared_ptr<PeerConnection>& peer : peers)
        if (peer->IsLoggedIn() && !peer->IsClosed()) peer->UpdateInterest();
}

// ---------------------------------------------------------------------------
// Received blocks to verified pieces

void TorrentFile::GotChunk(const ChunkID& chunk, const uint8_t* data,
                           const std::shared_ptr<PeerConnection>& connection) {
    const PeerID sender = connection->GetPeerInfo().id;
    if (!picker_ || !picker_->RecordChunk(chunk, sender.GetShortId())) {
        // A block already here: its request is over, the bytes go.
        connection->OnChunkDone(chunk.piece, chunk.begin, chunk.length);
        return;
    }
    std::vector<PeerID>& senders = piece_senders_[chunk.piece];
    if (std::find(senders.begin(), senders.end(), sender) == senders.end())
        senders.push_back(sender);
    have_bytes_ += chunk.length;
    bytes_downloaded_ += chunk.length;
    if (range_span_ && disk_cache_) {
        // The range is written in one job once every block of it is in.
        if (!BufferRangeChunk(chunk, data, connection.get())) {
            SetFileEntryErrorInternal(MakePieceError(true, chunk.piece, ENOMEM));
            return;
        }
        WriteRangeIfComplete(chunk.piece);
        return;
    }
    std::shared_ptr<DiskBuffer> buffer = BufferChunk(chunk, data, connection.get());
    if (!buffer) {
        SetFileEntryErrorInternal(MakePieceError(true, chunk.piece, ENOMEM));
        return;
    }
    const uint64_t piece = chunk.piece;
    const uint64_t block = chunk.block;
    // The job keeps the sender and the cached bytes alive until the block
    // is on disk.
    QueueDiskJob(std::make_unique<WriteChunkJob>(
        this,
        [this, piece, block, keep = connection](uint32_t error) {
            OnDoneWriteToDisk(piece, error, block);
        },
        piece * GetPieceSize() + chunk.begin, buffer));
}

std::shared_ptr<BaseFileEntryError> TorrentFile::MakePieceError(bool write, uint64_t piece,
                                                                uint32_t error) {
    std::shared_ptr<TransferSettings> settings =
        GetController() ? GetController()->GetSettings() : GetSettings();
    const FileEntryLink file = MakeFileEntryLink(GetEntryRef());
    const int32_t code = static_cast<int32_t>(error);
    if (write) return std::make_shared<WritePieceFileEntryError>(settings, file, piece, code);
    return std::make_shared<BadPieceFileEntryError>(settings, file, piece, code);
}

void TorrentFile::OnDoneWriteToDisk(uint64_t piece, uint32_t error, uint64_t block) {
    if (GetFileError()) return;
    if (!picker_ || !picker_->GetDownloadPiece(piece)) {
        Log("piece download aborted while writing chunk %z/%z", piece, block);
        return;
    }
    if (error == ENOENT) {
        // The suffix file went: the files controller looks at the entry
        // again and the download waits for it rather than failing.
        if (SyncFileEntry* live = GetEntryRef().Get(); live && GetController())
            GetController()->Reports().NotifyEntryChanged(live);
        Log("missing or broken suffix file on WriteToDisk");
        return;
    }
    if (error != 0) {
        if (error == ESTALE) ForgetLostSuffix();
        SetFileEntryErrorInternal(MakePieceError(true, piece, error));
        return;
    }
    if (IsRemoved()) return;
    if (!picker_->OnChunkWritten(piece, block)) return;
    // Hashed from the cache when it still holds the whole piece.
    QueueHashJob(piece * GetPieceSize(), GetPieceLength(piece), CachedPieceBuffer(piece),
                 kFileStorageSuffix,
                 [this, piece](const ByteVector& hash, uint32_t hash_error,
                               const std::shared_ptr<DiskBuffer>&) {
                     OnPieceHashed(piece, hash, hash_error);
                 });
}

void TorrentFile::QueueHashJob(uint64_t offset, uint64_t length, std::shared_ptr<DiskBuffer> buffer,
                               FileStorageFileType type, HashDone done) {
    auto hash = [this, offset, done](const std::shared_ptr<DiskBuffer>& bytes) {
        std::unique_ptr<BaseHash> hasher =
            GetFolderKeyPtr() ? GetFolderKeyPtr()->GetHashProvider().CreateHash2() : nullptr;
        if (!hasher) {
            done(ByteVector(), EINVAL, bytes);
            return;
        }
        auto job = std::make_unique<HashJob>(this, std::move(hasher), offset, bytes, done);
        // Hashing is the folder's worker pool's work, so that the drive's
        // threads keep writing; a folder without a running pool hashes on
        // its drive's.
        std::shared_ptr<WorkerPool> pool = GetHashPool();
        if (!pool) {
            QueueDiskJob(std::move(job));
        } else if (!IsRemoved()) {
            pool->QueueJob(std::move(job));
        }
    };
    if (buffer) {
        hash(buffer);
        return;
    }
    if (disk_cache_ && disk_cache_->GetLimit() != 0)
        Log("cache miss (hash) for piece at offset %Lu", offset);
    std::shared_ptr<DiskBuffer> read = AllocateDiskBuffer(length, GetBufferPool());
    if (!read) {
        done(ByteVector(), ENOMEM, nullptr);
        return;
    }
    QueueDiskJob(std::make_unique<ReadJob>(
        this,
        [this, read, hash, done](uint32_t error) {
            if (IsRemoved()) return;
            if (error != 0) {
                done(ByteVector(), error, read);
                return;
            }
            hash(read);
        },
        offset, read, type));
}

std::shared_ptr<WorkerPool> TorrentFile::GetHashPool() const {
    if (!GetController()) return nullptr;
    std::shared_ptr<EntryJobServices> services = GetController()->GetServices();
    std::shared_ptr<WorkerPool> pool = services ? services->worker_pool.lock() : nullptr;
    if (!pool || !pool->IsRunning() || pool->GetDefaultCompletionQueue() < 0) return nullptr;
    return pool;
}

void TorrentFile::OnPieceHashed(uint64_t piece, const ByteVector& hash, uint32_t error) {
    // A removed transfer's jobs end unrun: their results mean nothing.
    if (GetFileError() || IsRemoved()) return;
    PiecePicker::DownloadPiece* download = picker_ ? picker_->GetDownloadPiece(piece) : nullptr;
    if (!download) {
        Log("piece download aborted while hashing piece %z", piece);
        return;
    }
    // The piece's range was reset while it was hashed: it comes again.
    if (range_span_ && download->unrequested > 0) return;
    if (error != 0) {
        SetFileEntryErrorInternal(MakePieceError(false, piece, error));
        return;
    }
    const ByteVector expected = GetPieces().GetHash(piece);
    if (!expected.empty() && expected != hash) {
        Log("*** PIECE %d FAILED HASH CHECK, %O != %O", static_cast<int32_t>(piece), &hash,
            &expected);
        ++hash_failures_;
        wasted_bytes_ += download->length;
        auto senders = piece_senders_.find(piece);
        if (senders != piece_senders_.end()) {
            const auto peers = peers_;
            for (const PeerID& id : senders->second) {
                for (const std::shared_ptr<PeerConnection>& peer : peers) {
                    if (peer->IsClosed() || !peer->IsLoggedIn() || !(peer->GetPeerInfo().id == id))
                        continue;
                    Log("sending bad piece %u to peer [%4X]", static_cast<uint32_t>(piece),
                        id.GetShortId());
                    peer->SendBadPiece(piece);
                }
            }
        }
        ResetPieceForRedownload(download);
        return;
    }
    // Without its expected hash the piece's own is kept, to be saved with
    // the partial metadata and compared once the metadata arrives.
    if (expected.empty()) MutablePieces().SetComputedHash(piece, hash);
    piece_senders_.erase(piece);
    // A line of each piece: out of the default log (LOG_DETAIL3).
    if (IsDebugLogEnabled(LOG_FS | LOG_DETAIL3))
        Log("piece %z complete (downloaded) %s %s", piece, GetLoadText().c_str(),
            GetTimingText(*download).c_str());
    picker_->RemoveDownloadPiece(piece);
    SetHavePiece(piece, true);
    // Verified and on disk, the piece needs no memory of ours: the system
    // keeps what was just written at hand for a peer who asks for it, and
    // the cache would otherwise fill to its limit with every large download.
    if (!range_span_) DropCachedPiece(piece);
    if (range_span_) {
        // A verified range no longer needs its buffer pinned; its pieces
        // stay cached for peers until the cache needs the room.
        const uint64_t start = piece - piece % range_span_;
        const uint64_t end = std::min(start + range_span_, GetPieceCount());
        bool all = true;
        for (uint64_t other = start; other < end && all; ++other) all = HasPiece(other);
        if (all && disk_cache_)
            for (uint64_t other = start; other < end; ++other) disk_cache_->Invalidate(this, other);
    }
    // A twin copied into a range still being fetched would be overwritten.
    if (range_span_ > 1) return;
    CheckDuplicatePieces(piece);
}

void TorrentFile::ResetDownloadPiece(PiecePicker::DownloadPiece* download) {
    // Only what arrived of the piece was counted.
    uint64_t received = 0;
    for (uint64_t block = 0; block < download->chunk_count; ++block) {
        if (!(download->chunks[block].flags & PiecePicker::kChunkReceived)) continue;
        const uint64_t begin = block * download->chunk_size;
        received += std::min(download->chunk_size, download->length - begin);
    }
    have_bytes_ -= std::min(have_bytes_, received);
    piece_senders_.erase(download->piece);
    // The cached bytes failed or were given up: none of them is served or
    // hashed again.
    DropCachedPiece(download->piece);
    picker_->ResetDownloadPiece(download);
}

void TorrentFile::ResetPieceForRedownload(PiecePicker::DownloadPiece* download) {
    if (range_span_ == 0) {
        ResetDownloadPiece(download);
    } else {
        // The range is written as a whole: every piece of it comes again,
        // those already verified included.
        const uint64_t chunk_size = download->chunk_size;
        const uint64_t start = download->piece - download->piece % range_span_;
        const uint64_t end = std::min(start + range_span_, GetPieceCount());
        for (uint64_t piece = start; piece < end; ++piece) {
            if (PiecePicker::DownloadPiece* other = picker_->GetDownloadPiece(piece)) {
                ResetDownloadPiece(other);
            } else if (HasPiece(piece)) {
                MarkPieceLost(piece);
                picker_->RestartPiece(piece, chunk_size);
            }
        }
    }
    // Every block of the piece is wanted again; a connection whose window
    // is idle asks for them now rather than on its next traffic.
    const auto peers = peers_;
    for (const std::shared_ptr<PeerConnection>& peer : peers)
        if (peer->IsLoggedIn() && !peer->IsClosed()) peer->RequestMore();
}

void TorrentFile::SetHavePiece(uint64_t piece, bool check_complete) {
    if (piece >= GetPieceCount()) return;
    if (HasPiece(piece)) {
        Log("already have piece %z", piece);
        return;
    }
    TouchActivity();
    SetBit(have_bits_, piece, true);
    if (picker_) picker_->SetPieceHad(piece);
    SetHaveCount(have_count_ + 1);
    // A part the upload now holds is recorded at once, not at the folder's
    // next save minutes away: a restart that finds no held pieces for a
    // stored upload abandons it with every part it held, after a kill as
    // after a stop whose last save never came.
    if (uploads_in_parts_ && have_count_ != GetPieceCount() && HasRange(piece) && GetController())
        GetController()->Databases().SaveFiles(true, true);
    const auto peers = peers_;
    for (const std::shared_ptr<PeerConnection>& peer : peers)
        if (peer->IsLoggedIn() && !peer->IsClosed()) peer->SendHave(piece);
    DropFinishedPeers();
    UpdatePercentCompleted();
    if (!check_complete || have_count_ != GetPieceCount()) return;
    if (metadata_loaded_ || !IsHashRequired()) {
        SetupPostDownloadWork(false);
    } else if (file_hash_.empty()) {
        Log("Have all pieces, waiting for file entry with non-empty file hash to request and "
            "verify metadata");
    } else {
        metadata_expected_ = true;
        SetState(REC_METADATA);
        // The metadata is asked for now, not at each connection's next
        // tick a second away: the last piece is the whole file's wait.
        const auto peers = peers_;
        for (const std::shared_ptr<PeerConnection>& peer : peers)
            if (peer->IsLoggedIn() && !peer->IsClosed()) peer->MaybeRequestMetadata();
    }
}

bool TorrentFile::HasRange(uint64_t piece) const {
    const uint64_t span = std::max<uint64_t>(range_span_, 1);
    const uint64_t start = piece - piece % span;
    const uint64_t end = std::min(start + span, GetPieceCount());
    for (uint64_t other = start; other < end; ++other)
        if (!HasPiece(other)) return false;
    return true;
}

void TorrentFile::MarkPieceLost(uint64_t piece) {
    if (!HasPiece(piece)) return;
    SetBit(have_bits_, piece, false);
    if (picker_) picker_->SetPieceLost(piece);
    have_bytes_ -= std::min(have_bytes_, GetPieceLength(piece));
    SetHaveCount(have_count_ - 1);
    RefreshInterest();
    DropCachedPiece(piece);
}

void TorrentFile::DropFinishedPeers() {
    const auto peers = peers_;
    for (const std::shared_ptr<PeerConnection>& peer : peers)
        if (peer->IsLoggedIn() && !peer->IsClosed()) peer->CheckDone();
    std::erase_if(peers_, [](const auto& peer) { return peer->IsClosed(); });
    std::erase_if(connections_, [](const auto& peer) { return peer->IsClosed(); });
}

void TorrentFile::UpdatePercentCompleted() {
    const uint64_t count = GetPieceCount();
    percent_completed_ = count == 0 ? 0 : have_count_ * 100 / count;
}

void TorrentFile::CheckDuplicatePieces(uint64_t piece) {
    if (prefer_net_over_disk_ || !picker_) return;
    const ByteVector hash = GetPieces().GetHash(piece);
    if (hash.empty()) return;
    const bool downloading = picker_->GetDownloadPiece(piece) != nullptr;
    std::vector<uint64_t> taken;
    for (uint64_t other : GetPieces().FindByHash(hash)) {
        if (other == piece || other >= GetPieceCount() || HasPiece(other)) continue;
        if (downloading) {
            picker_->RemoveDownloadPiece(other);
        } else if (!picker_->IsUntouched(other)) {
            continue;
        }
        picker_->TakeUntouched(other);
        Log("found duplicate piece %d", static_cast<int32_t>(other));
        taken.push_back(other);
    }
    if (taken.empty()) return;
    std::shared_ptr<DiskBuffer> buffer = AllocateDiskBuffer(GetPieceLength(piece));
    if (!buffer) {
        SetFileError(ENOMEM);
        return;
    }
    QueueDiskJob(std::make_unique<ReadJob>(
        this,
        [this, buffer, taken](uint32_t error) {
            if (IsRemoved()) return;
            if (error != 0) {
                Log("CheckDuplicatePieces - read piece failed");
                SetFileError(static_cast<int32_t>(error));
                return;
            }
            for (uint64_t copy : taken) {
                QueueDiskJob(std::make_unique<WritePieceJob>(
                    this, copy * GetPieceSize(), buffer, [this, copy](uint32_t write_error) {
                        if (IsRemoved() || GetFileError()) return;
                        if (write_error != 0) {
                            Log("CheckDuplicatePieces - write piece failed");
                            SetFileEntryErrorInternal(MakePieceError(true, copy, write_error));
                            return;
                        }
                        Log("piece %z complete (dup)", copy);
                        have_bytes_ += GetPieceLength(copy);
                        SetHavePiece(copy, true);
                    }));
            }
        },
        piece * GetPieceSize(), buffer, kFileStorageSuffix));
}
