// Which blocks of a file a piece transfer asks each peer for: the pieces'
// availability among the connected peers, the pieces in progress with the
// state of each of their blocks, the choice and order of new pieces, and the
// bookkeeping of requests given back. The transfer owns one per download;
// its peer connections reach it through the transfer.
//
// Threads: core message thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "sync/torrent/peer_wire_transfer.h"
#include "sync/util/byte_vector.h"

class PeerConnection;

class PiecePicker {
public:
    // Smallest block, and the step by which blocks grow with the speed.
    static constexpr uint64_t kBaseRequest = 32768;
    // More pieces in progress than this: started pieces are finished first.
    static constexpr size_t kPartialPiecesThreshold = 20;
    // Fewer pieces held than this: the same.
    static constexpr uint64_t kInitialPiecesThreshold = 4;

    enum ChunkFlag : uint8_t {
        kChunkRequested = 1,
        kChunkWritten = 8,
        kChunkReleased = 16,
        kChunkReceived = 128,
    };
    struct ChunkState {
        uint8_t flags = 0;
        int64_t received_time = 0;
        // Kept across requests given back and made again.
        int64_t first_request_time = 0;
        uint16_t sender = 0;
        std::weak_ptr<PeerConnection> requester;
    };
    struct DownloadPiece {
        uint64_t piece = 0;
        uint64_t length = 0;
        uint64_t chunk_size = 0;
        uint64_t chunk_count = 0;
        uint64_t unrequested = 0;
        uint64_t unwritten = 0;
        uint64_t unreceived = 0;
        uint64_t range_start = ~uint64_t{0};
        std::vector<ChunkState> chunks;
        int64_t last_request_time = 0;
    };

    // What the picker asks of its transfer.
    struct Host {
        // The length of a piece (the last one may be shorter).
        std::function<uint64_t(uint64_t piece)> piece_length;
        // Every piece with the same expected hash, the piece itself included;
        // null: no piece has a twin.
        std::function<std::vector<uint64_t>(uint64_t piece)> same_hash;
        // Every connected peer has the whole file.
        std::function<bool()> all_peers_complete;
        // Reserves the write buffer of pieces [first, end); false refuses.
        std::function<bool(uint64_t first, uint64_t end)> reserve_range;
        // The requestable bits changed: connections re-evaluate interest.
        std::function<void()> refresh_interest;
        // A line of the transfer's log.
        std::function<void(const std::string& text)> log;
        // Pieces of equal hash are each fetched from the network.
        bool prefer_net_over_disk = false;
        // Duplicates are only known once the metadata is.
        bool metadata_loaded = true;
        bool sequential = false;
        // The global setting: 0 keeps blocks at the peer's largest request.
        int64_t max_chunk_size = 262144;
        // Consecutive pieces written together; 0: each piece alone.
        uint64_t range_span = 0;
    };

    // `have_bits` (one bit per piece) belongs to the transfer and outlives
    // the picker; every piece not held starts wanted and untouched.
    PiecePicker(uint64_t piece_count, const ByteVector* have_bits, Host host);
    PiecePicker(const PiecePicker&) = delete;
    PiecePicker& operator=(const PiecePicker&) = delete;

    // Fills up to `max` blocks for the peer; see PeerWireTransfer.
    size_t PickChunks(const std::shared_ptr<PeerConnection>& peer, const ByteVector& peer_bits,
                      ChunkID* out, int32_t budget, size_t max, uint64_t hint, int64_t max_request,
                      uint64_t speed, const std::deque<uint64_t>& recent);
    // The block size for a peer.
    uint64_t ChunkSize(int64_t max_request, uint64_t speed, uint64_t piece_size) const;

    // A request that will not be served; `rejected` marks the block first.
    void OnRequestReleased(const ChunkID& chunk, bool rejected);
    void AddPeerAvailability(const ByteVector& bits, int delta);
    void OnPeerHave(uint64_t piece);

    // ---- blocks on their way to the disk ----
    // The block is still to be received.
    bool WantsChunk(const ChunkID& chunk) const;
    // Records a received block from the peer of `sender` (its short id);
    // false when it was already received, and the data is to be dropped.
    bool RecordChunk(const ChunkID& chunk, uint16_t sender);
    // The block is on disk: its requester is told, and true once the whole
    // piece is written and is to be hashed.
    bool OnChunkWritten(uint64_t piece, uint64_t block);
    // Tells the block's requester, while it lives, that the block is done.
    void CancelChunkRequest(DownloadPiece* download, uint64_t block);
    // The piece failed its hash: every block is to be fetched again; the
    // times and senders of the blocks stay.
    void ResetDownloadPiece(DownloadPiece* download);
    // The piece is done with: requesters still waiting are told.
    void RemoveDownloadPiece(uint64_t piece);

    // ---- pieces held and lost ----
    // The piece is held: it is neither wanted nor untouched any more.
    void SetPieceHad(uint64_t piece);
    // A held piece is gone: it is wanted and untouched again.
    void SetPieceLost(uint64_t piece);
    // The metadata arrived: pieces of equal hash are known from now on.
    void SetMetadataLoaded(bool loaded) { host_.metadata_loaded = loaded; }
    // A piece to be fetched again in blocks of `chunk_size`, its record made
    // afresh when it has none (a held piece of a write range that failed).
    DownloadPiece* RestartPiece(uint64_t piece, uint64_t chunk_size);
    // The piece will come from a local copy of its twin, not from a peer.
    void TakeUntouched(uint64_t piece);

    // A piece restored from what an earlier transfer of the file wrote: it
    // is in progress and requestable, no longer untouched. Null (and nothing
    // taken) for a piece out of range or already in progress.
    DownloadPiece* AdoptDownloadPiece(std::unique_ptr<DownloadPiece> download);
    // The pieces in progress, in the order they were started.
    const std::list<std::unique_ptr<DownloadPiece>>& GetDownloadPieces() const { return partial_; }

    DownloadPiece* GetDownloadPiece(uint64_t piece);
    const DownloadPiece* GetDownloadPiece(uint64_t piece) const {
        return piece < piece_count_ ? states_[piece].download : nullptr;
    }
    uint16_t GetAvailability(uint64_t piece) const { return states_[piece].availability; }
    bool IsRequestable(uint64_t piece) const { return GetBit(requestable_, piece); }
    bool IsUntouched(uint64_t piece) const { return GetBit(untouched_, piece); }
    bool IsSkippedDuplicate(uint64_t piece) const { return states_[piece].flags & kSkipDuplicate; }
    const ByteVector& GetRequestableBits() const { return requestable_; }
    size_t GetPartialCount() const { return partial_.size(); }
    uint64_t RangeSize() const { return host_.range_span ? host_.range_span : 1; }

private:
    enum PieceFlag : uint8_t { kInProgress = 1, kSkipDuplicate = 2 };
    struct PieceState {
        uint16_t availability = 0;
        uint8_t flags = 0;
        DownloadPiece* download = nullptr;
    };
    struct Candidate {
        uint64_t start = 0;
        bool preferred = false;
        uint64_t key = 0;
    };
    struct Pick {
        const std::shared_ptr<PeerConnection>& peer;
        ChunkID* out;
        int32_t budget;
        size_t max;
        size_t count = 0;
        bool Full() const { return count >= max || budget <= 0; }
    };

    DownloadPiece* CreateDownloadPiece(uint64_t piece, uint64_t chunk_size);
    void RequestFromPiece(Pick& pick, DownloadPiece* download);
    bool ContinuePartialPieces(Pick& pick, const ByteVector& peer_bits);
    void MarkDuplicatesOf(uint64_t piece);
    void ReleaseChunk(DownloadPiece* download, uint64_t chunk);
    struct Done {
        std::weak_ptr<PeerConnection> requester;
        uint64_t piece;
        uint64_t begin;
        uint64_t length;
    };
    void TakeRequester(DownloadPiece* download, uint64_t block, std::vector<Done>* done);
    static void NotifyDone(const std::vector<Done>& done);
    // Drops a piece nobody is asked for any more: it is untouched again.
    void DropDownloadPiece(DownloadPiece* download);
    std::vector<Candidate> Candidates(const ByteVector& peer_bits,
                                      const std::deque<uint64_t>& recent) const;
    void OrderCandidates(std::vector<Candidate>& candidates, bool sequential) const;
    bool HasPiece(uint64_t piece) const { return GetBit(*have_, piece); }
    static bool GetBit(const ByteVector& bits, uint64_t index);
    static void SetBit(ByteVector& bits, uint64_t index, bool on);

    uint64_t piece_count_;
    const ByteVector* have_;
    Host host_;
    std::vector<PieceState> states_;
    ByteVector requestable_;
    ByteVector untouched_;
    std::list<std::unique_ptr<DownloadPiece>> partial_;
    bool all_peers_complete_ = true;
};
