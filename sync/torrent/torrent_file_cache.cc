// The piece transfer's use of the process-wide piece cache: received blocks
// are assembled in their piece's cache entry and written from there, a
// piece whole in the cache is hashed without reading it back, a write range
// is gathered in one buffer and written in one job, and peers' requests for
// cached blocks are answered from memory.
//
// The cache's accounted size stays within its limit: entries past it are
// evicted, and an evicted entry lives on only while a write or a hash of
// its bytes is under way. Range buffers are pinned until their pieces are
// verified.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "sync/fs/disk_io_cache.h"
#include "sync/fs/folder_entry_view.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/torrent/peer_connection.h"
#include "sync/torrent/torrent_file.h"
#include "sync/util/posix/thrsync_posix.h"
#include "sync/util/util_helpers.h"

namespace {

// A view of `length` cached bytes at `place`, keeping `keep` alive. An
// unbuffered write may move whole pages, as far as the cache's buffer goes.
std::shared_ptr<DiskBuffer> MakeView(const std::shared_ptr<AlignedBuf>& buffer, uint8_t* place,
                                     uint64_t length, std::shared_ptr<const void> keep) {
    uint64_t capacity = length;
    if (buffer && buffer->GetMemory() && place >= buffer->GetMemory()) {
        const uint64_t used = static_cast<uint64_t>(place - buffer->GetMemory());
        const uint64_t room = buffer->GetCapacity() > used ? buffer->GetCapacity() - used : 0;
        capacity = std::max(length, std::min(AlignedBuf::RoundToPages(length), room));
    }
    return std::make_shared<DiskBuffer>(place, length, capacity, std::move(keep));
}

// Where a cache entry's bytes start; null for an entry without memory.
uint8_t* BaseOf(const std::shared_ptr<CachePiece>& entry) {
    return entry ? entry->MarkWritten(0, 0) : nullptr;
}

}  // namespace

std::shared_ptr<CachePiece> TorrentFile::FindCachedPiece(uint64_t piece) const {
    return disk_cache_ ? disk_cache_->Find(this, piece) : nullptr;
}

std::shared_ptr<MappingPool> TorrentFile::GetBufferPool() const {
    return disk_cache_ ? disk_cache_->GetBufferPool() : nullptr;
}

bool TorrentFile::CachesPieces() const {
    return disk_cache_ && GetPieceSize() != 0 && disk_cache_->GetLimit() >= GetPieceSize();
}

const uint8_t* TorrentFile::FindCachedBlock(uint64_t piece, uint64_t begin, uint64_t length) {
    if (piece >= GetPieceCount() || length == 0) return nullptr;
    std::shared_ptr<CachePiece> entry = FindCachedPiece(piece);
    // The bytes are shared with the writes and hashes of the piece: the
    // caller copies them out and never changes them.
    return entry ? entry->GetIfComplete(begin, length) : nullptr;
}

void TorrentFile::AnnounceCachedPiece(uint64_t piece, const PeerConnection* sender) {
    const auto peers = peers_;
    for (const std::shared_ptr<PeerConnection>& peer : peers) {
        if (peer.get() == sender || peer->IsClosed() || !peer->IsLoggedIn()) continue;
        peer->SendHave(piece);
    }
}

std::shared_ptr<DiskBuffer> TorrentFile::BufferChunk(const ChunkID& chunk, const uint8_t* data,
                                                     const PeerConnection* sender) {
    // The cache tracks whole blocks of up to 32 KiB: a block of another
    // size would mark bytes present that never came.
    const uint64_t block = std::min(GetPieceSize(), CachePiece::kMaxBlockSize);
    const uint64_t piece_length = GetPieceLength(chunk.piece);
    const bool aligned = block != 0 && chunk.begin % block == 0 &&
                         (chunk.length % block == 0 || chunk.begin + chunk.length == piece_length);
    if (CachesPieces() && aligned) {
        std::shared_ptr<CachePiece> entry =
            disk_cache_->GetPiece(this, chunk.piece, GetPieceSize());
        if (uint8_t* place = entry ? entry->MarkWritten(chunk.begin, chunk.length) : nullptr) {
            memcpy(place, data, chunk.length);
            std::shared_ptr<DiskBuffer> view =
                MakeView(entry->GetBuffer(), place, chunk.length, entry);
            if (entry->GetIfComplete(0, piece_length)) AnnounceCachedPiece(chunk.piece, sender);
            return view;
        }
    }
    std::shared_ptr<DiskBuffer> buffer = AllocateDiskBuffer(chunk.length, GetBufferPool());
    if (buffer) memcpy(buffer->GetMemory(), data, chunk.length);
    return buffer;
}

bool TorrentFile::ReserveRange(uint64_t first, uint64_t end) {
    // Without a cache each block is written alone.
    if (!disk_cache_) return true;
    return disk_cache_->AddPieces(this, first, end, GetPieceSize());
}

bool TorrentFile::BufferRangeChunk(const ChunkID& chunk, const uint8_t* data,
                                   const PeerConnection* sender) {
    std::shared_ptr<CachePiece> entry = FindCachedPiece(chunk.piece);
    // A piece given up and fetched again lost its place: it gets one of
    // its own, pinned as the range's is.
    if (!entry && disk_cache_->AddPieces(this, chunk.piece, chunk.piece + 1, GetPieceSize()))
        entry = FindCachedPiece(chunk.piece);
    uint8_t* base = BaseOf(entry);
    if (!base || chunk.begin + chunk.length > entry->GetSize()) return false;
    const uint64_t block = entry->GetBlockSize();
    const uint64_t piece_length = GetPieceLength(chunk.piece);
    // Blocks the cache cannot track whole are still copied; only the
    // range's counts say when it is complete.
    if (block != 0 && chunk.begin % block == 0 &&
        (chunk.length % block == 0 || chunk.begin + chunk.length == piece_length))
        entry->MarkWritten(chunk.begin, chunk.length);
    memcpy(base + chunk.begin, data, chunk.length);
    if (entry->GetIfComplete(0, piece_length)) AnnounceCachedPiece(chunk.piece, sender);
    return true;
}

void TorrentFile::WriteRangeIfComplete(uint64_t piece) {
    const uint64_t start = piece - piece % range_span_;
    const uint64_t end = std::min(start + range_span_, GetPieceCount());
    uint64_t length = 0;
    for (uint64_t other = start; other < end; ++other) {
        const PiecePicker::DownloadPiece* download = picker_->GetDownloadPiece(other);
        if (!download || download->unreceived != 0) return;
        length += download->length;
    }
    LogDetail("finished downloading range %d", static_cast<int32_t>(start));
    auto entries = std::make_shared<std::vector<std::shared_ptr<CachePiece>>>();
    bool contiguous = true;
    uint8_t* first = nullptr;
    for (uint64_t other = start; other < end; ++other) {
        std::shared_ptr<CachePiece> entry = FindCachedPiece(other);
        uint8_t* base = BaseOf(entry);
        if (!base) {
            SetFileEntryErrorInternal(MakePieceError(true, other, ENOMEM));
            return;
        }
        if (other == start) first = base;
        // One buffer, each piece at its place in it: the range is one view.
        if (base != first + (other - start) * GetPieceSize() ||
            (!entries->empty() && entry->GetBuffer() != entries->front()->GetBuffer()))
            contiguous = false;
        entries->push_back(std::move(entry));
    }
    std::shared_ptr<DiskBuffer> buffer;
    if (contiguous) {
        buffer = MakeView(entries->front()->GetBuffer(), first, length, entries);
    } else {
        // Pieces cached apart (one was fetched again) are gathered first.
        buffer = AllocateDiskBuffer(length);
        if (!buffer) {
            SetFileEntryErrorInternal(MakePieceError(true, start, ENOMEM));
            return;
        }
        uint64_t at = 0;
        for (uint64_t other = start; other < end; ++other) {
            const uint64_t piece_length = GetPieceLength(other);
            memcpy(buffer->GetMemory() + at, BaseOf((*entries)[other - start]), piece_length);
            at += piece_length;
        }
    }
    QueueDiskJob(std::make_unique<WriteChunkJob>(
        this, [this, start](uint32_t error) { OnDoneWriteRangeToDisk(start, error); },
        start * GetPieceSize(), buffer));
}

void TorrentFile::OnDoneWriteRangeToDisk(uint64_t start, uint32_t error) {
    if (GetFileError()) return;
    const uint64_t end = std::min(start + range_span_, GetPieceCount());
    if (error == ENOENT) {
        if (SyncFileEntry* live = GetEntryRef().Get(); live && GetController())
            GetController()->Reports().NotifyEntryChanged(live);
        Log("missing or broken suffix file on WriteRangeToDisk");
        return;
    }
    if (error != 0) {
        if (error == ESTALE) ForgetLostSuffix();
        std::shared_ptr<BaseFileEntryError> failure = MakePieceError(true, start, error);
        if (auto* pieces = dynamic_cast<PieceFileEntryError*>(failure.get())) {
            const FileEntryLink file = MakeFileEntryLink(GetEntryRef());
            for (uint64_t piece = start + 1; piece < end; ++piece)
                pieces->AddPiece(file, piece, static_cast<int32_t>(error));
        }
        SetFileEntryErrorInternal(failure);
        return;
    }
    if (IsRemoved() || !picker_) return;
    for (uint64_t piece = start; piece < end; ++piece) {
        PiecePicker::DownloadPiece* download = picker_->GetDownloadPiece(piece);
        if (!download) continue;
        for (uint64_t block = 0; block < download->chunk_count; ++block)
            picker_->OnChunkWritten(piece, block);
        LogDetail("written range %d/%d", static_cast<int32_t>(start), static_cast<int32_t>(piece));
        QueueHashJob(piece * GetPieceSize(), GetPieceLength(piece), CachedPieceBuffer(piece),
                     kFileStorageSuffix,
                     [this, piece](const ByteVector& hash, uint32_t hash_error,
                                   const std::shared_ptr<DiskBuffer>&) {
                         OnPieceHashed(piece, hash, hash_error);
                     });
    }
}

std::shared_ptr<DiskBuffer> TorrentFile::CachedPieceBuffer(uint64_t piece) {
    std::shared_ptr<CachePiece> entry = FindCachedPiece(piece);
    const uint64_t length = GetPieceLength(piece);
    uint8_t* place = entry ? entry->GetIfComplete(0, length) : nullptr;
    if (!place) return nullptr;
    return MakeView(entry->GetBuffer(), place, length, entry);
}

void TorrentFile::DropCachedPiece(uint64_t piece) {
    if (disk_cache_) disk_cache_->Remove(this, piece);
}

std::string TorrentFile::GetTimingText(const PiecePicker::DownloadPiece& download) const {
    int64_t earliest = 0;
    int64_t latest = 0;
    std::string chunks;
    for (const PiecePicker::ChunkState& chunk : download.chunks) {
        if (chunk.first_request_time != 0 && (earliest == 0 || chunk.first_request_time < earliest))
            earliest = chunk.first_request_time;
        latest = std::max(latest, chunk.received_time);
        chunks += Strfmt_String(
            " %02X:%d", static_cast<uint32_t>(chunk.sender),
            static_cast<int32_t>((chunk.received_time - chunk.first_request_time) / 1000));
    }
    const int64_t now = static_cast<int64_t>(GetMicroseconds());
    return Strfmt_String("dl:%d t:%d c:%d%s", static_cast<int32_t>((latest - earliest) / 1000),
                         static_cast<int32_t>((now - earliest) / 1000),
                         static_cast<int32_t>(download.chunk_size / 1024), chunks.c_str());
}
