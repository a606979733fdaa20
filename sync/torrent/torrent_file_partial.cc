// What survives an unload of a piece transfer: the chunks of the pieces in
// progress that were already written to the suffix file, kept by the
// folder's partial-pieces storage and restored by the next transfer of the
// unchanged entry.
#include <algorithm>
#include <utility>

#include "sync/logging/pnlog.h"
#include "sync/torrent/torrent_file.h"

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
            if (!(download->chunks[chunk].flags & PiecePicker::kChunkWritten)) continue;
            LogMessage(LOG_FS, "TF[%O] [%p]: [%p] storing chunk %Lu of partial piece %Lu",
                       GetLogKey(), static_cast<const void*>(this), entry, chunk, download->piece);
            piece.chunks.push_back(chunk);
        }
        if (piece.chunks.empty()) continue;
        piece.piece = download->piece;
        piece.chunk_size = download->chunk_size;
        kept.push_back(std::move(piece));
    }
    partial_pieces_storage_->Store(PartialPiecesOwner(), std::move(kept));
}

void TorrentFile::RestorePartialPieces() {
    if (!partial_pieces_storage_ || !picker_) return;
    const std::vector<PartialPiece>* stored = partial_pieces_storage_->Find(GetEntryRef());
    if (!stored) return;
    const void* entry = GetEntryRef().GetIdentity();
    for (const PartialPiece& record : *stored) {
        const uint64_t length = GetPieceLength(record.piece);
        const uint64_t count =
            record.chunk_size == 0 ? 0 : (length + record.chunk_size - 1) / record.chunk_size;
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
        const uint64_t left = count - record.chunks.size();
        download->unrequested = left;
        download->unwritten = left;
        download->unreceived = left;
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
        if (!adopted || adopted->unrequested != 0) continue;
        const uint64_t piece = record.piece;
        QueueHashJob(piece * GetPieceSize(), length, nullptr, kFileStorageSuffix,
                     [this, piece](const ByteVector& hash, uint32_t error,
                                   const std::shared_ptr<DiskBuffer>&) {
                         OnPieceHashed(piece, hash, error);
                     });
    }
}
