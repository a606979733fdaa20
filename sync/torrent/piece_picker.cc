/*
 * Chooses the blocks to request from a peer and tracks them until their piece is finished or given
 * up. PickChunks serves the hinted piece, then started and new pieces in an order that depends on
 * progress, and fills the output through RequestFromPiece. Blocks come back through RecordChunk
 * and OnChunkWritten, or through OnRequestReleased when they will not be served. partial_ owns the
 * records of pieces in progress while states_ holds raw pointers to them, so the two must change
 * together.
 */
#include "sync/torrent/piece_picker.h"

#include <algorithm>
#include <cstdlib>
#include <random>
#include <utility>

#include "sync/torrent/peer_connection.h"
#include "sync/util/posix/thrsync_posix.h"
#include "sync/util/strfmt.h"
#include "sync/util/util_helpers.h"

PiecePicker::PiecePicker(uint64_t piece_count, const ByteVector* have_bits, Host host)
    : piece_count_(piece_count), have_(have_bits), host_(std::move(host)) {
    states_.resize(piece_count);
    const size_t bytes = (piece_count + 31) / 32 * 4;
    requestable_.assign(bytes, 0);
    untouched_.assign(bytes, 0);
    for (uint64_t piece = 0; piece < piece_count; ++piece) {
        if (HasPiece(piece)) continue;
        SetBit(requestable_, piece, true);
        SetBit(untouched_, piece, true);
    }
}

// Bits run from the lowest of each byte, so index 10 is bit 2 of byte 1. An index past the end
// reads as off, which lets a peer's bitfield be short; SetBit has no such check.
bool PiecePicker::GetBit(const ByteVector& bits, uint64_t index) {
    return index / 8 < bits.size() && (bits[index / 8] >> (index % 8) & 1);
}

void PiecePicker::SetBit(ByteVector& bits, uint64_t index, bool on) {
    const uint8_t mask = static_cast<uint8_t>(1u << (index % 8));
    if (on)
        bits[index / 8] |= mask;
    else
        bits[index / 8] &= static_cast<uint8_t>(~mask);
}

uint64_t PiecePicker::ChunkSize(int64_t max_request, uint64_t speed, uint64_t piece_size) const {
    // A peer whose largest request is not known yet would get blocks of no
    // bytes at all: it gets the smallest block instead.
    const uint64_t peer_max = max_request > 0 ? static_cast<uint64_t>(max_request) : kBaseRequest;
    if (host_.max_chunk_size <= 0) return std::min(peer_max, piece_size);
    const uint64_t max_chunk = static_cast<uint64_t>(host_.max_chunk_size);
    if (max_chunk >= speed) return std::min(kBaseRequest, piece_size);
    const uint64_t cap = std::min({peer_max, max_chunk, piece_size});
    if (2 * kBaseRequest > cap) return std::min(kBaseRequest, piece_size);
    // Doubles from 65536 while the result fits the cap: a cap of 200000 gives 131072, because
    // 262144 would exceed it.
    uint64_t size = 2 * kBaseRequest;
    while (size * 2 <= cap) size *= 2;
    return size;
}

// A record in progress is not freed here; RemoveDownloadPiece does that and tells the requesters.
void PiecePicker::SetPieceHad(uint64_t piece) {
    if (piece >= piece_count_) return;
    SetBit(requestable_, piece, false);
    SetBit(untouched_, piece, false);
    states_[piece].flags &= static_cast<uint8_t>(~kInProgress);
}

void PiecePicker::SetPieceLost(uint64_t piece) {
    if (piece >= piece_count_) return;
    SetBit(requestable_, piece, true);
    SetBit(untouched_, piece, true);
}

PiecePicker::DownloadPiece* PiecePicker::RestartPiece(uint64_t piece, uint64_t chunk_size) {
    if (piece >= piece_count_) return nullptr;
    // An existing record is returned as it stands, with its own block size, and chunk_size is
    // ignored.
    if (DownloadPiece* download = states_[piece].download) return download;
    return CreateDownloadPiece(piece, chunk_size);
}

void PiecePicker::TakeUntouched(uint64_t piece) {
    if (piece >= piece_count_) return;
    SetBit(requestable_, piece, false);
    SetBit(untouched_, piece, false);
}

PiecePicker::DownloadPiece* PiecePicker::AdoptDownloadPiece(
    std::unique_ptr<DownloadPiece> download) {
    if (!download || download->piece >= piece_count_) return nullptr;
    const uint64_t piece = download->piece;
    if (states_[piece].download) return nullptr;
    SetBit(untouched_, piece, false);
    SetBit(requestable_, piece, true);
    states_[piece].flags |= kInProgress;
    states_[piece].download = download.get();
    // With a span of 4, piece 13 gets range start 12, from which ReleaseChunk later finds its
    // neighbours.
    if (host_.range_span) download->range_start = piece - piece % host_.range_span;
    partial_.push_back(std::move(download));
    return partial_.back().get();
}

PiecePicker::DownloadPiece* PiecePicker::GetDownloadPiece(uint64_t piece) {
    if (piece >= piece_count_) return nullptr;
    return states_[piece].download;
}

PiecePicker::DownloadPiece* PiecePicker::CreateDownloadPiece(uint64_t piece, uint64_t chunk_size) {
    auto download = std::make_unique<DownloadPiece>();
    download->piece = piece;
    download->length = host_.piece_length(piece);
    // A piece shorter than the block size becomes a single block: 50000 bytes at 65536 give one of
    // 50000, and 10000 bytes give one of nominal size 32768, which RequestFromPiece cuts to the
    // real length.
    if (download->length < chunk_size) chunk_size = std::max(kBaseRequest, download->length);
    download->chunk_size = chunk_size;
    // Rounds up: 100000 bytes at 32768 make 4 blocks.
    download->chunk_count = (download->length + chunk_size - 1) / chunk_size;
    download->unrequested = download->chunk_count;
    download->unwritten = download->chunk_count;
    download->unreceived = download->chunk_count;
    download->chunks.resize(download->chunk_count);
    return AdoptDownloadPiece(std::move(download));
}

// Takes free blocks in index order until the pick is full. The budget may end below zero: 40000
// with blocks of 32768 leaves 7232 after the first, which still admits a second.
void PiecePicker::RequestFromPiece(Pick& pick, DownloadPiece* download) {
    download->last_request_time = GetCachedSteadySeconds();
    for (uint64_t i = 0; i < download->chunk_count && !pick.Full(); ++i) {
        ChunkState& chunk = download->chunks[i];
        if (chunk.flags & kChunkRequested) continue;
        ChunkID& id = pick.out[pick.count++];
        id = ChunkID();
        id.piece = download->piece;
        id.block = i;
        id.begin = i * download->chunk_size;
        id.length = std::min(download->chunk_size, download->length - id.begin);
        pick.budget -= static_cast<int32_t>(id.length);
        if (chunk.first_request_time == 0)
            chunk.first_request_time = static_cast<int64_t>(GetMicroseconds());
        chunk.flags = static_cast<uint8_t>((chunk.flags | kChunkRequested) & ~kChunkReleased);
        chunk.requester = pick.peer;
        // The last free block takes the piece off the requestable bits; ReleaseChunk puts it back
        // when a block is returned.
        if (--download->unrequested == 0) {
            SetBit(requestable_, download->piece, false);
            if (host_.refresh_interest) host_.refresh_interest();
            return;
        }
    }
}

// True only when the pick is full. partial_ is in starting order, so the pointers are copied and
// sorted to finish low piece numbers first.
bool PiecePicker::ContinuePartialPieces(Pick& pick, const ByteVector& peer_bits) {
    std::vector<DownloadPiece*> pieces;
    for (const auto& download : partial_)
        if (download->unrequested > 0 && GetBit(peer_bits, download->piece))
            pieces.push_back(download.get());
    std::sort(pieces.begin(), pieces.end(),
              [](const DownloadPiece* a, const DownloadPiece* b) { return a->piece < b->piece; });
    for (DownloadPiece* download : pieces) {
        RequestFromPiece(pick, download);
        if (pick.Full()) return true;
    }
    return false;
}

// If pieces 4 and 9 share a hash, starting 4 marks 9, and PickChunks then passes over 9 even when
// it is already in the candidate list. The mark stays for the life of the picker.
void PiecePicker::MarkDuplicatesOf(uint64_t piece) {
    if (!host_.same_hash) return;
    for (uint64_t other : host_.same_hash(piece)) {
        if (other == piece || other >= piece_count_) continue;
        if (states_[other].flags & kSkipDuplicate) continue;
        if (host_.log)
            host_.log(Strfmt_String("Will not request piece %z, same as %z", other, piece));
        states_[other].flags |= kSkipDuplicate;
    }
}

std::vector<PiecePicker::Candidate> PiecePicker::Candidates(
    const ByteVector& peer_bits, const std::deque<uint64_t>& recent) const {
    ByteVector announced((piece_count_ + 7) / 8, 0);
    for (uint64_t piece : recent)
        if (piece < piece_count_) SetBit(announced, piece, true);
    std::vector<Candidate> candidates;
    const uint64_t span = RangeSize();
    for (uint64_t start = 0; start < piece_count_; start += span) {
        const uint64_t end = std::min(piece_count_, start + span);
        Candidate candidate{start, false, ~uint64_t{0}};
        bool usable = true;
        // A range is offered only if the peer has all of it and none of its pieces is held or has
        // a record; one failing piece ends the scan.
        for (uint64_t piece = start; piece < end && usable; ++piece) {
            const PieceState& state = states_[piece];
            usable = GetBit(peer_bits, piece) && !HasPiece(piece) && !state.download;
            candidate.preferred |= GetBit(announced, piece);
            // A range counts as rare as its rarest piece. Doubling leaves the low bit for
            // kInProgress: availability 3 gives 6, or 7 when flagged, still below the 8 of
            // availability 4.
            candidate.key = std::min<uint64_t>(
                candidate.key, 2 * uint64_t{state.availability} + (state.flags & kInProgress));
        }
        if (usable) candidates.push_back(candidate);
    }
    return candidates;
}

void PiecePicker::OrderCandidates(std::vector<Candidate>& candidates, bool sequential) const {
    if (sequential) return;
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) {
                         if (a.preferred != b.preferred) return a.preferred;
                         if (a.key != b.key) return a.key < b.key;
                         return a.start < b.start;
                     });
    // Equal candidates spread over the peers, but the last of each run keeps
    // its place.
    for (size_t at = 0; at < candidates.size();) {
        size_t end = at + 1;
        while (end < candidates.size() && candidates[end].preferred == candidates[at].preferred &&
               candidates[end].key == candidates[at].key)
            ++end;
        if (end - at >= 3) {
            int seed = static_cast<int>(static_cast<unsigned>(rand()) % 2147483647u);
            std::minstd_rand random(static_cast<std::minstd_rand::result_type>(seed ? seed : 1));
            // A run of 4 mixes positions 0 to 2 only. The draw includes i, so an entry can also
            // stay put; a run of 2 would have nothing to mix, hence the minimum of 3.
            const size_t n = end - at - 1;
            for (size_t i = n - 1; i > 0; --i) {
                std::uniform_int_distribution<size_t> draw(0, i);
                std::swap(candidates[at + i], candidates[at + draw(random)]);
            }
        }
        at = end;
    }
}

size_t PiecePicker::PickChunks(const std::shared_ptr<PeerConnection>& peer,
                               const ByteVector& peer_bits, ChunkID* out, int32_t budget,
                               size_t max, uint64_t hint, int64_t max_request, uint64_t speed,
                               const std::deque<uint64_t>& recent) {
    if (piece_count_ == 0 || max == 0) return 0;
    // Piece 0 stands for the common length, as the last piece may be shorter; CreateDownloadPiece
    // adjusts for that.
    const uint64_t chunk_size = ChunkSize(max_request, speed, host_.piece_length(0));
    Pick pick{peer, out, budget, max};
    // A hint at or past piece_count_ counts as none. With a span of 4, hint 13 covers pieces 12 to
    // 15, otherwise 13 alone. Pieces without a record are left to the candidate pass.
    if (hint < piece_count_) {
        const uint64_t start = hint - hint % RangeSize();
        const uint64_t end = std::min(piece_count_, start + RangeSize());
        const uint64_t first = host_.range_span ? start : hint;
        const uint64_t last = host_.range_span ? end : hint + 1;
        for (uint64_t piece = first; piece < last; ++piece) {
            DownloadPiece* download = states_[piece].download;
            if (download && download->unrequested > 0) RequestFromPiece(pick, download);
            if (pick.Full()) return pick.count;
        }
    }
    // One-way latch: it starts true and falls for good the first time the host reports that not
    // every peer is complete. Until then pieces go in order, since rarity tells nothing when all
    // peers have everything.
    if (all_peers_complete_ && host_.all_peers_complete && !host_.all_peers_complete())
        all_peers_complete_ = false;
    const bool sequential = host_.sequential || all_peers_complete_;
    uint64_t have_count = 0;
    for (uint64_t piece = 0; piece < piece_count_; ++piece) have_count += HasPiece(piece);
    // With 21 pieces in progress the started ones go first; with 20 in progress, 4 held and no
    // sequential mode they come after the new ones.
    const bool finish_first = partial_.size() > kPartialPiecesThreshold || sequential ||
                              have_count < kInitialPiecesThreshold;
    if (finish_first && ContinuePartialPieces(pick, peer_bits)) return pick.count;

    std::vector<Candidate> candidates = Candidates(peer_bits, recent);
    OrderCandidates(candidates, sequential);
    for (const Candidate& candidate : candidates) {
        const uint64_t end = std::min(piece_count_, candidate.start + RangeSize());
        if (host_.range_span && host_.reserve_range && !host_.reserve_range(candidate.start, end))
            return pick.count;
        // Every record of the range is made before the first request. If the pick fills up at the
        // first piece, ContinuePartialPieces can still reach the rest; without records they would
        // be stranded, because Candidates rejects a range with a started piece.
        for (uint64_t piece = candidate.start; piece < end; ++piece) {
            if (states_[piece].flags & kSkipDuplicate) continue;
            CreateDownloadPiece(piece, chunk_size);
            if (!host_.range_span && host_.metadata_loaded && !host_.prefer_net_over_disk)
                MarkDuplicatesOf(piece);
        }
        for (uint64_t piece = candidate.start; piece < end; ++piece) {
            if (states_[piece].flags & kSkipDuplicate) continue;
            RequestFromPiece(pick, states_[piece].download);
            if (pick.Full()) return pick.count;
        }
    }
    if (!finish_first) ContinuePartialPieces(pick, peer_bits);
    return pick.count;
}

// Frees the record, so the pointer is dead on return. No requester is told, which is why
// ReleaseChunk comes here only when every block is unrequested.
void PiecePicker::DropDownloadPiece(DownloadPiece* download) {
    const uint64_t piece = download->piece;
    states_[piece].download = nullptr;
    states_[piece].flags &= static_cast<uint8_t>(~kInProgress);
    SetBit(untouched_, piece, true);
    partial_.remove_if([download](const auto& item) { return item.get() == download; });
}

void PiecePicker::ReleaseChunk(DownloadPiece* download, uint64_t chunk) {
    ChunkState& state = download->chunks[chunk];
    state.flags &= static_cast<uint8_t>(~kChunkRequested);
    state.requester.reset();
    if (download->unrequested++ == 0) {
        SetBit(requestable_, download->piece, true);
        if (host_.refresh_interest) host_.refresh_interest();
    }
    if (!host_.range_span) {
        if (download->unrequested == download->chunk_count) DropDownloadPiece(download);
        return;
    }
    // Records of a range are dropped together, once none has a requested block: with 12 to 15
    // started, one block out on 14 keeps all four. The bounds are copied first because the last
    // loop frees download itself.
    const uint64_t start = download->range_start;
    const uint64_t end = std::min(piece_count_, start + host_.range_span);
    for (uint64_t piece = start; piece < end; ++piece) {
        const DownloadPiece* other = states_[piece].download;
        if (other && other->unrequested != other->chunk_count) return;
    }
    for (uint64_t piece = start; piece < end; ++piece)
        if (DownloadPiece* other = states_[piece].download) DropDownloadPiece(other);
}

// A release for a piece whose record is gone is ignored. The rejected mark is set first because
// ReleaseChunk may free the record.
void PiecePicker::OnRequestReleased(const ChunkID& chunk, bool rejected) {
    DownloadPiece* download = GetDownloadPiece(chunk.piece);
    if (!download || chunk.block >= download->chunk_count) return;
    if (rejected) download->chunks[chunk.block].flags |= kChunkReleased;
    ReleaseChunk(download, chunk.block);
}

void PiecePicker::AddPeerAvailability(const ByteVector& bits, int delta) {
    for (uint64_t piece = 0; piece < piece_count_ && piece / 8 < bits.size(); ++piece) {
        if (!GetBit(bits, piece)) continue;
        // Signed arithmetic with a clamp: taking 1 from 0 stays 0 instead of wrapping to 65535.
        int value = states_[piece].availability + delta;
        states_[piece].availability = static_cast<uint16_t>(std::clamp(value, 0, 0xFFFF));
    }
}

void PiecePicker::OnPeerHave(uint64_t piece) {
    if (piece < piece_count_ && states_[piece].availability < 0xFFFF) ++states_[piece].availability;
}

bool PiecePicker::WantsChunk(const ChunkID& chunk) const {
    if (chunk.piece >= piece_count_) return false;
    const DownloadPiece* download = states_[chunk.piece].download;
    return download && chunk.block < download->chunk_count &&
           !(download->chunks[chunk.block].flags & kChunkReceived);
}

bool PiecePicker::RecordChunk(const ChunkID& chunk, uint16_t sender) {
    // A repeated block is turned away here, so unreceived drops once per block.
    if (!WantsChunk(chunk)) return false;
    DownloadPiece* download = states_[chunk.piece].download;
    ChunkState& state = download->chunks[chunk.block];
    state.received_time = static_cast<int64_t>(GetMicroseconds());
    state.sender = sender;
    state.flags |= kChunkReceived;
    --download->unreceived;
    return true;
}

void PiecePicker::CancelChunkRequest(DownloadPiece* download, uint64_t block) {
    std::vector<Done> done;
    TakeRequester(download, block, &done);
    NotifyDone(done);
}

// Collects instead of calling out, so that callers can finish their changes first. A connection
// that is gone adds nothing. The last block is cut to the piece: block 3 of 100000 bytes at 32768
// begins at 98304 and has 1696.
void PiecePicker::TakeRequester(DownloadPiece* download, uint64_t block, std::vector<Done>* done) {
    ChunkState& state = download->chunks[block];
    const uint64_t begin = block * download->chunk_size;
    if (!state.requester.expired())
        done->push_back(Done{state.requester, download->piece, begin,
                             std::min(download->chunk_size, download->length - begin)});
    state.requester.reset();
}

// Told last: a connection told that a block is done may ask for more at once.
void PiecePicker::NotifyDone(const std::vector<Done>& done) {
    for (const Done& item : done)
        if (auto requester = item.requester.lock())
            requester->OnChunkDone(item.piece, item.begin, item.length);
}

bool PiecePicker::OnChunkWritten(uint64_t piece, uint64_t block) {
    DownloadPiece* download = GetDownloadPiece(piece);
    if (!download || block >= download->chunk_count) return false;
    ChunkState& state = download->chunks[block];
    if (state.flags & kChunkWritten) return false;
    std::vector<Done> done;
    TakeRequester(download, block, &done);
    state.flags |= kChunkWritten;
    const bool complete = --download->unwritten == 0;
    // Data is accepted even for blocks whose requests were given back, so a fully written piece
    // may still be marked requestable; clearing the bit stops further interest.
    if (complete && GetBit(requestable_, piece)) {
        SetBit(requestable_, piece, false);
        if (host_.refresh_interest) host_.refresh_interest();
    }
    NotifyDone(done);
    return complete;
}

// Flags, counters and requesters are reset before anyone is told, so a connection that asks for
// more from within OnChunkDone finds the blocks free.
void PiecePicker::ResetDownloadPiece(DownloadPiece* download) {
    SetBit(requestable_, download->piece, true);
    download->unrequested = download->chunk_count;
    download->unwritten = download->chunk_count;
    download->unreceived = download->chunk_count;
    std::vector<Done> done;
    for (uint64_t block = 0; block < download->chunk_count; ++block) {
        download->chunks[block].flags = 0;
        TakeRequester(download, block, &done);
    }
    if (host_.refresh_interest) host_.refresh_interest();
    NotifyDone(done);
}

// Block lengths come from the record, so requesters are collected before it is freed and told
// afterwards. Unlike DropDownloadPiece, this leaves untouched_ and requestable_ alone; SetPieceHad
// and SetPieceLost set those.
void PiecePicker::RemoveDownloadPiece(uint64_t piece) {
    DownloadPiece* download = GetDownloadPiece(piece);
    if (!download) return;
    std::vector<Done> done;
    for (uint64_t block = 0; block < download->chunk_count; ++block)
        TakeRequester(download, block, &done);
    states_[piece].download = nullptr;
    states_[piece].flags &= static_cast<uint8_t>(~kInProgress);
    partial_.remove_if([download](const auto& item) { return item.get() == download; });
    NotifyDone(done);
}
