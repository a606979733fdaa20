// What survives an unload of a piece transfer: the chunks of the pieces in
// progress that were already written to the suffix file, kept by the
// folder's partial-pieces storage and restored by the next transfer of the
// unchanged entry; and, for a file whose hash is not known yet, the piece
// hashes computed so far, kept in the folder database under the entry's
// path and signature.
#include <algorithm>
#include <utility>

#include "sync/fs/folder_transfer_gate.h"
#include "sync/fs/jobs/torrent_hasher.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/hash_provider.h"
#include "sync/logging/pnlog.h"
#include "sync/torrent/torrent_file.h"
#include "sync/util/digest/base_hash.h"

namespace {

// Carries a transfer's unfinished work over to the next one in two separate forms. Chunks go from
// the picker's pieces into the partial-pieces storage, and RestorePartialPieces rebuilds picker
// pieces from them, hashing those that turn out complete. Piece hashes are saved as one flat array
// with a digest-sized slot for each piece, in piece order, where an all-zero slot means the hash
// is not known. InitPartialMetadata checks that array against the entry, then feeds it to the
// hasher for a complete file or to the computed hashes for a partial one.
bool IsZero(const uint8_t* bytes, size_t size) {
    return std::all_of(bytes, bytes + size, [](uint8_t byte) { return byte == 0; });
}

}  // namespace

// The record holds bare pointers to this transfer and its entry reference, so it must not be used
// after the transfer is gone.
PartialPiecesStorage::Owner TorrentFile::PartialPiecesOwner() const {
    PartialPiecesStorage::Owner owner;
    owner.folder_key = GetLogKey();
    owner.transfer = this;
    owner.entry = &GetEntryRef();
    return owner;
}

void TorrentFile::StorePartialPieces() {
    if (!partial_pieces_storage_ || !picker_) return;
    const void* entry = GetEntryRef().GetIdentity();
    std::vector<PartialPiece> kept;
    for (const auto& download : picker_->GetDownloadPieces()) {
        PartialPiece piece;
        for (uint64_t chunk = 0; chunk < download->chunk_count; ++chunk) {
            // Only written chunks count: one that was received but not yet written is not in the
            // suffix file and would be lost with the transfer.
            if (!(download->chunks[chunk].flags & PiecePicker::kChunkWritten)) continue;
            LogMessage(LOG_FS, "TF[%O] [%p]: [%p] storing chunk %Lu of partial piece %Lu",
                       GetLogKey(), static_cast<const void*>(this), entry, chunk, download->piece);
            // The loop adds indices in rising order, which RestorePartialPieces requires of a
            // record.
            piece.chunks.push_back(chunk);
        }
        if (piece.chunks.empty()) continue;
        piece.piece = download->piece;
        // Kept with the indices because they have no meaning without it: chunk 3 starts at byte
        // 900 only if chunks are 300 bytes long.
        piece.chunk_size = download->chunk_size;
        kept.push_back(std::move(piece));
    }
    // Runs even when nothing was kept, so the storage is handed an empty list in that case.
    partial_pieces_storage_->Store(PartialPiecesOwner(), std::move(kept));
}

void TorrentFile::RestorePartialPieces() {
    if (!partial_pieces_storage_ || !picker_) return;
    const std::vector<PartialPiece>* stored = partial_pieces_storage_->Find(GetEntryRef());
    if (!stored) return;
    const void* entry = GetEntryRef().GetIdentity();
    for (const PartialPiece& record : *stored) {
        const uint64_t length = GetPieceLength(record.piece);
        // Rounds up so that a short last chunk counts: a piece of 1000 bytes in chunks of 300 has
        // (1000 + 299) / 300 = 4. A chunk size of zero gives 0 and fails the test below.
        const uint64_t count =
            record.chunk_size == 0 ? 0 : (length + record.chunk_size - 1) / record.chunk_size;
        // Sorted, distinct indices below count are what the code below relies on: they keep the
        // subtraction for left from wrapping and each access to chunks in range.
        const bool fits =
            count != 0 && record.chunks.size() <= count &&
            std::is_sorted(record.chunks.begin(), record.chunks.end()) &&
            std::adjacent_find(record.chunks.begin(), record.chunks.end()) == record.chunks.end() &&
            std::all_of(record.chunks.begin(), record.chunks.end(),
                        [count](uint64_t chunk) { return chunk < count; });
        // A record that does not fit the file's pieces is not applied: its
        // chunks are fetched again.
        if (!fits || HasPiece(record.piece) || picker_->GetDownloadPiece(record.piece)) {
            Log("dropping partial piece %Lu that does not fit the file", record.piece);
            continue;
        }
        auto download = std::make_unique<PiecePicker::DownloadPiece>();
        download->piece = record.piece;
        download->length = length;
        download->chunk_size = record.chunk_size;
        download->chunk_count = count;
        download->chunks.resize(count);
        // Each restored chunk is requested, received and written at once, so the three counters
        // start equal: with 4 chunks and 2 stored, all are 2.
        const uint64_t left = count - record.chunks.size();
        download->unrequested = left;
        download->unwritten = left;
        download->unreceived = left;
        // The last chunk may be short. In a piece of 1000 bytes with chunks of 300, chunk 3 adds
        // min(300, 1000 - 900) = 100 bytes.
        for (uint64_t chunk : record.chunks) {
            LogMessage(LOG_FS, "TF[%O] [%p]: [%p] loading chunk %z of partial piece %z",
                       GetLogKey(), static_cast<const void*>(this), entry, chunk, record.piece);
            download->chunks[chunk].flags = PiecePicker::kChunkRequested |
                                            PiecePicker::kChunkWritten |
                                            PiecePicker::kChunkReceived;
            // Received bytes count as held until the piece is verified or
            // reset, as those of a block that arrives.
            have_bytes_ += std::min(record.chunk_size, length - chunk * record.chunk_size);
        }
        PiecePicker::DownloadPiece* adopted = picker_->AdoptDownloadPiece(std::move(download));
        // A piece with chunks still to be requested goes on as a normal download. A complete one
        // has no block left to arrive, so its hash check is started here.
        if (!adopted || adopted->unrequested != 0) continue;
        const uint64_t piece = record.piece;
        QueueHashJob(piece * GetPieceSize(), length, nullptr, kFileStorageSuffix,
                     [this, piece](const ByteVector& hash, uint32_t error,
                                   const std::shared_ptr<DiskBuffer>&) {
                         OnPieceHashed(piece, hash, error);
                     });
    }
}

// ---------------------------------------------------------------------------
// Partial metadata

size_t TorrentFile::GetDigestSize() const {
    // Zero stands for a missing folder key; SavePartialMetadata then stores nothing and
    // InitPartialMetadata treats no saved hashes as usable.
    const std::shared_ptr<FolderKey>& key = GetFolderKeyPtr();
    return key ? static_cast<size_t>(key->GetHashProvider().CreateHash2()->GetDigestSize()) : 0;
}

void TorrentFile::SavePartialMetadata() {
    const std::shared_ptr<SyncFilesController>& controller = GetController();
    const size_t digest_size = GetDigestSize();
    if (!controller || digest_size == 0) return;
    // A file indexed here keeps its hashes in its hasher.
    if (hasher_) {
        controller->GetTransferGate().PutPartialMetadata(GetEntryCopy(),
                                                         hasher_->GetPieceDigests());
        return;
    }
    // Starts zeroed so that pieces without a computed hash keep an empty slot. With 3 pieces and
    // 20-byte digests the array has 60 bytes, and piece 2 fills bytes 40 to 59.
    ByteVector bytes(static_cast<size_t>(GetPieceCount()) * digest_size, 0);
    for (uint64_t piece = 0; piece < GetPieceCount(); ++piece) {
        const ByteVector hash = GetPieces().GetComputedHash(piece);
        if (hash.empty()) continue;
        // A hash of another length would run into the next piece's slot or leave its own partly
        // zero.
        HARD_ASSERT(hash.size() == digest_size);
        std::copy(hash.begin(), hash.end(), bytes.begin() + piece * digest_size);
    }
    controller->GetTransferGate().PutPartialMetadata(GetEntryCopy(), bytes);
}

// Decides what the saved hashes are worth. A size other than one digest for each piece rules them
// out, and for a partial file so does a single slot that disagrees with the entry.
void TorrentFile::InitPartialMetadata() {
    if (!lazy_indexing_) return;
    const size_t digest_size = GetDigestSize();
    const size_t expected = digest_size * static_cast<size_t>(GetPieceCount());
    const ByteVector& partial = GetPartialMetadata();
    bool usable = false;
    if (partial.empty()) {
        LogDetail("partial meta not found or out of date");
    } else if (partial.size() != expected) {
        Log("invalid partial meta, wrong size: %z != %z", partial.size(), expected);
    } else {
        usable = digest_size != 0;
    }
    const SyncFileEntry& entry = GetEntryCopy();
    // A complete file may have been indexed only in part, so empty slots are normal there and the
    // comparison with held pieces below is skipped.
    if (entry.IsDownloaded(true)) {
        IndexFromPartialMetadata(usable);
        return;
    }
    for (uint64_t piece = 0; usable && piece < GetPieceCount(); ++piece) {
        const uint8_t* slot = partial.data() + piece * digest_size;
        const bool has = entry.HasPiece(static_cast<uint32_t>(piece));
        // A slot must be filled exactly when the entry holds the piece. A held piece without a
        // hash, or a hash for a piece not held, rejects the whole array.
        if (has == !IsZero(slot, digest_size)) continue;
        const ByteVector bytes(slot, digest_size);
        Log("invalid partial meta, wrong state of piece %z, %d %O", piece, has ? 1 : 0, &bytes);
        usable = false;
    }
    if (usable) {
        // A second pass, so that no hash is applied before every slot has been checked.
        for (uint64_t piece = 0; piece < GetPieceCount(); ++piece) {
            if (!entry.HasPiece(static_cast<uint32_t>(piece))) continue;
            MutablePieces().SetComputedHash(
                piece, ByteVector(partial.data() + piece * digest_size, digest_size));
        }
        return;
    }
    // Held pieces whose hashes are not known cannot be trusted.
    const bool sized =
        (entry.GetType() == kEntryFile || entry.GetType() == kEntryStream) && entry.GetSize() > 0;
    if (sized && entry.GetHaveCount() != 0) ResetHave();
}

void TorrentFile::IndexFromPartialMetadata(bool usable) {
    // The file here is indexed by its own transfer; the hashes known from an
    // earlier one are not computed again.
    const int64_t size = GetEntryCopy().GetSize();
    // Created even when the saved hashes are unusable; indexing then starts from nothing.
    hasher_ =
        std::make_shared<TorrentHasher>(GetSettings(), GetFolderKeyPtr(),
                                        size > 0 ? static_cast<uint64_t>(size) : 0, GetPieceSize());
    if (!usable || !hasher_->AdoptPieceDigests(GetPartialMetadata())) return;
    const ByteVector& partial = GetPartialMetadata();
    const size_t digest_size = GetDigestSize();
    // The table and its counter are reset together, since the loop below counts each known piece
    // from zero.
    index_states_.assign(GetPieceCount(), 0);
    indexed_pieces_ = 0;
    for (uint64_t piece = 0; piece < GetPieceCount(); ++piece) {
        // An unknown piece stays at 0, so the first request at its start makes ReadChunk read it
        // whole and hash it.
        if (IsZero(partial.data() + piece * digest_size, digest_size)) continue;
        index_states_[piece] = 3;
        ++indexed_pieces_;
    }
    // With every hash known, no IndexPiece call is left to finish the indexing, so it is done
    // here. The step passed is empty because all pieces are already counted.
    if (indexed_pieces_ == GetPieceCount()) CompleteIndexing([] {});
}
