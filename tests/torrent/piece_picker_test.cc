// The choice of blocks to ask a peer for: block sizes, the order in which
// pieces start, pieces of equal hash, and requests given back.
#include "sync/torrent/piece_picker.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace {

// Drives a PiecePicker through made-up peers and a fake host, and checks which blocks come out and
// in what order. Make builds the host from lambdas that read the fixture's fields, so a test
// steers the picker through those fields and then calls Pick with a peer's bitfield. Picks leave
// state behind: a second pick in the same test builds on the blocks already asked for. Calling
// Make again gives a fresh picker but keeps the recorded log, reservations and refresh count.
constexpr int64_t kMaxRequest = 134217728;

class PiecePickerTest : public ::testing::Test {
protected:
    // `pieces` pieces of `length` bytes; the listed ones held.
    void Make(uint64_t pieces, uint64_t length, std::vector<uint64_t> held = {}) {
        count_ = pieces;
        // The bitfield is rounded up to whole 32-bit words: 8 pieces take (8 + 31) / 32 * 4 = 4
        // bytes, 33 pieces take 8.
        have_.assign((pieces + 31) / 32 * 4, 0);
        // Piece 0 is the lowest bit of the first byte, so piece 9 is bit 1 of byte 1. PeerHas uses
        // the same layout.
        for (uint64_t piece : held) have_[piece / 8] |= static_cast<uint8_t>(1u << (piece % 8));
        PiecePicker::Host host;
        host.piece_length = [length](uint64_t) { return length; };
        host.all_peers_complete = [this] { return all_complete_; };
        host.refresh_interest = [this] { ++refreshes_; };
        // Answers the whole group with the piece itself in it, in ascending order because the
        // group is a std::set; a piece without twins is a group of one.
        host.same_hash = [this](uint64_t piece) {
            for (const auto& group : twins_)
                if (group.count(piece)) return std::vector<uint64_t>(group.begin(), group.end());
            return std::vector<uint64_t>{piece};
        };
        host.log = [this](const std::string& text) { log_.push_back(text); };
        // Copied here, unlike the fields the lambdas read at each call: a test has to set span_
        // before Make, while all_complete_ and reserve_ok_ can still change afterwards.
        host.range_span = span_;
        host.reserve_range = [this](uint64_t first, uint64_t end) {
            reserved_.emplace_back(first, end);
            return reserve_ok_;
        };
        picker_ = std::make_unique<PiecePicker>(pieces, &have_, std::move(host));
    }
    ByteVector PeerHas(std::vector<uint64_t> pieces) const {
        ByteVector bits((count_ + 31) / 32 * 4, 0);
        for (uint64_t piece : pieces) bits[piece / 8] |= static_cast<uint8_t>(1u << (piece % 8));
        return bits;
    }
    ByteVector PeerHasAll() const {
        std::vector<uint64_t> all;
        for (uint64_t piece = 0; piece < count_; ++piece) all.push_back(piece);
        return PeerHas(all);
    }
    // Asks for at most `max` blocks and cuts the result to the number PickChunks reports. The
    // default budget of 1 GiB is far above what the pieces of these tests hold, and the all-ones
    // hint names no piece.
    std::vector<ChunkID> Pick(const ByteVector& peer, size_t max, int32_t budget = 1 << 30,
                              std::deque<uint64_t> recent = {}, uint64_t hint = ~uint64_t{0}) {
        std::vector<ChunkID> out(max);
        const size_t n = picker_->PickChunks(nullptr, peer, out.data(), budget, max, hint,
                                             kMaxRequest, 0, recent);
        out.resize(n);
        return out;
    }
    static std::vector<uint64_t> Pieces(const std::vector<ChunkID>& chunks) {
        std::vector<uint64_t> pieces;
        for (const ChunkID& chunk : chunks) pieces.push_back(chunk.piece);
        return pieces;
    }

    uint64_t count_ = 0;
    ByteVector have_;
    bool all_complete_ = false;
    int refreshes_ = 0;
    std::vector<std::set<uint64_t>> twins_;
    std::vector<std::string> log_;
    uint64_t span_ = 0;
    bool reserve_ok_ = true;
    std::vector<std::pair<uint64_t, uint64_t>> reserved_;
    std::unique_ptr<PiecePicker> picker_;
};

// The expected sizes are powers of two that fit both limits: a 98304 byte request limit gives
// 65536, a 49152 byte piece gives 32768. The slow peer stays at 32768 despite its large limit, and
// a 16384 byte piece caps even that.
TEST_F(PiecePickerTest, ChunkSizesFollowSpeedRequestLimitAndPieceSize) {
    Make(1, 1);
    const struct {
        const char* label;
        int64_t max_request;
        uint64_t speed;
        uint64_t piece_size;
        uint64_t chunk;
    } cases[] = {
        {"slow peer", kMaxRequest, 200000, 1048576, 32768},
        {"fast peer, 128 KiB requests", 131072, 10000000, 1048576, 131072},
        {"fast peer, small pieces", 131072, 10000000, 49152, 32768},
        {"fast peer, large requests", kMaxRequest, 10000000, 4194304, 262144},
        {"fast peer, 96 KiB requests", 98304, 10000000, 1048576, 65536},
        {"slow peer, tiny piece", kMaxRequest, 0, 16384, 16384},
    };
    for (const auto& c : cases)
        EXPECT_EQ(picker_->ChunkSize(c.max_request, c.speed, c.piece_size), c.chunk) << c.label;
}

// A max_chunk_size of 0 turns the speed-based sizes off: the size is the peer's limit capped by
// the piece. The picker is built by hand because Make leaves max_chunk_size at its default.
TEST_F(PiecePickerTest, WithoutGrowthChunksAreThePeersLargestRequest) {
    count_ = 1;
    have_.assign(4, 0);
    PiecePicker::Host host;
    host.piece_length = [](uint64_t) { return uint64_t{1048576}; };
    host.max_chunk_size = 0;
    PiecePicker picker(1, &have_, std::move(host));
    EXPECT_EQ(picker.ChunkSize(65536, 0, 1048576), 65536u);
    EXPECT_EQ(picker.ChunkSize(kMaxRequest, 0, 1048576), 1048576u);
    // Before the peer's limit is known, blocks are never empty.
    EXPECT_EQ(picker.ChunkSize(0, 0, 1048576), 32768u);
    EXPECT_EQ(picker.ChunkSize(0, 0, 16384), 16384u);
}

TEST_F(PiecePickerTest, PiecesAreCutIntoChunksWithAShortLastOne) {
    Make(2, 100000);
    const auto chunks = Pick(PeerHas({0}), 10);
    ASSERT_EQ(chunks.size(), 4u);
    for (uint64_t i = 0; i < 4; ++i) {
        EXPECT_EQ(chunks[i].piece, 0u);
        EXPECT_EQ(chunks[i].block, i);
        EXPECT_EQ(chunks[i].begin, i * 32768);
    }
    EXPECT_EQ(chunks[3].length, 100000u - 3 * 32768);
    // Every block asked for: the piece is no longer requestable.
    EXPECT_FALSE(picker_->IsRequestable(0));
    EXPECT_FALSE(picker_->IsUntouched(0));
    EXPECT_GT(refreshes_, 0);

    Make(2, 20000);
    const auto short_piece = Pick(PeerHas({1}), 10);
    ASSERT_EQ(short_piece.size(), 1u);
    EXPECT_EQ(short_piece[0].length, 20000u);
    EXPECT_EQ(picker_->GetDownloadPiece(1)->chunk_count, 1u);
}

TEST_F(PiecePickerTest, PiecesComeInOrderWhenEveryPeerIsComplete) {
    Make(8, 32768, {3});
    all_complete_ = true;
    EXPECT_EQ(Pieces(Pick(PeerHasAll(), 5)), std::vector<uint64_t>({0, 1, 2, 4, 5}));
}

TEST_F(PiecePickerTest, AnnouncedPiecesStartFirst) {
    Make(8, 32768, {0, 1, 2, 3});
    // Piece 7 is the most common, yet the peer just announced it.
    for (int i = 0; i < 5; ++i) picker_->OnPeerHave(7);
    EXPECT_EQ(picker_->GetAvailability(7), 5);
    // Nobody reported pieces 4 to 6, so their availability is 0 against 5 for piece 7; by rarity
    // alone it would come last.
    const auto chunks = Pick(PeerHasAll(), 4, 1 << 30, {7});
    ASSERT_EQ(chunks.size(), 4u);
    EXPECT_EQ(chunks[0].piece, 7u);
}

// The counts become 2, 1 and 0 for pieces 0, 1 and 2, hence the order 2, 1, 0. The pick itself
// leaves the counts alone, so taking one peer away gives 1 and 0.
TEST_F(PiecePickerTest, RarePiecesStartBeforeCommonOnes) {
    Make(3, 32768, {});
    picker_->AddPeerAvailability(PeerHas({0, 1}), +1);
    picker_->AddPeerAvailability(PeerHas({0}), +1);
    EXPECT_EQ(picker_->GetAvailability(0), 2);
    all_complete_ = false;
    EXPECT_EQ(Pieces(Pick(PeerHasAll(), 3)), std::vector<uint64_t>({2, 1, 0}));
    picker_->AddPeerAvailability(PeerHas({0, 1}), -1);
    EXPECT_EQ(picker_->GetAvailability(0), 1);
    EXPECT_EQ(picker_->GetAvailability(1), 0);
}

// No availability is reported, so the pieces tie. Only the first two of three trade places, which
// leaves two orders, and 200 fresh pickers give both a chance to show. With two pieces the first
// has nothing to swap with.
TEST_F(PiecePickerTest, EqualCandidatesSpreadButTheLastKeepsItsPlace) {
    std::set<std::vector<uint64_t>> orders;
    srand(7);
    for (int round = 0; round < 200; ++round) {
        Make(3, 32768);
        const auto pieces = Pieces(Pick(PeerHasAll(), 3));
        ASSERT_EQ(pieces.size(), 3u);
        EXPECT_EQ(pieces[2], 2u);
        orders.insert(pieces);
    }
    EXPECT_EQ(orders, (std::set<std::vector<uint64_t>>{{0, 1, 2}, {1, 0, 2}}));
    for (int round = 0; round < 50; ++round) {
        Make(2, 32768);
        EXPECT_EQ(Pieces(Pick(PeerHasAll(), 2)), std::vector<uint64_t>({0, 1}));
    }
}

// The first pick takes piece 0 and marks its twin 3 as skipped, without a DownloadPiece for it.
// The second is empty: 0 to 2 are already asked for and 3 stays skipped.
TEST_F(PiecePickerTest, PiecesOfEqualHashAreFetchedOnce) {
    Make(4, 32768, {});
    twins_ = {{0, 3}};
    all_complete_ = true;
    EXPECT_EQ(Pieces(Pick(PeerHasAll(), 10)), std::vector<uint64_t>({0, 1, 2}));
    EXPECT_TRUE(picker_->IsSkippedDuplicate(3));
    EXPECT_EQ(picker_->GetDownloadPiece(3), nullptr);
    EXPECT_EQ(log_, std::vector<std::string>({"Will not request piece 3, same as 0"}));
    EXPECT_TRUE(Pick(PeerHasAll(), 10).empty());
}

// The switch lies between three and four held pieces. With three, the picker goes on with block 1
// of piece 9, as block 0 went out in the first pick; with four, it starts another piece although 9
// is still partial.
TEST_F(PiecePickerTest, StartedPiecesComeFirstWhileFewAreHeld) {
    for (bool few : {true, false}) {
        SCOPED_TRACE(few);
        Make(10, 4 * 32768,
             few ? std::vector<uint64_t>{5, 6, 7} : std::vector<uint64_t>{4, 5, 6, 7});
        // One block of piece 9 from a peer that has only it.
        ASSERT_EQ(Pieces(Pick(PeerHas({9}), 1)), std::vector<uint64_t>({9}));
        const auto next = Pick(PeerHasAll(), 2);
        ASSERT_EQ(next.size(), 2u);
        if (few) {
            EXPECT_EQ(next[0].piece, 9u);
            EXPECT_EQ(next[0].block, 1u);
        } else {
            EXPECT_NE(next[0].piece, 9u);
        }
    }
}

// The budget counts bytes and the last block may overshoot it: after two blocks 70000 - 65536 =
// 4464 is left, so a third is still given. A budget of 1 gives one block, 0 gives none.
TEST_F(PiecePickerTest, TheBudgetEndsThePick) {
    Make(4, 4 * 32768);
    EXPECT_EQ(Pick(PeerHasAll(), 100, 70000).size(), 3u);
    EXPECT_EQ(Pick(PeerHasAll(), 100, 1).size(), 1u);
    EXPECT_TRUE(Pick(PeerHasAll(), 100, 0).empty());
}

TEST_F(PiecePickerTest, GivenBackRequestsKeepTheirFirstTime) {
    Make(2, 2 * 32768);
    const auto first = Pick(PeerHas({0}), 2);
    ASSERT_EQ(first.size(), 2u);
    const int64_t asked = picker_->GetDownloadPiece(0)->chunks[1].first_request_time;
    EXPECT_NE(asked, 0);
    // Only block 1 is given back. Block 0 is still asked for, so the DownloadPiece stays and the
    // piece is requestable again through its one free block.
    picker_->OnRequestReleased(first[1], true);
    const PiecePicker::ChunkState& state = picker_->GetDownloadPiece(0)->chunks[1];
    EXPECT_TRUE(state.flags & PiecePicker::kChunkReleased);
    EXPECT_FALSE(state.flags & PiecePicker::kChunkRequested);
    EXPECT_TRUE(picker_->IsRequestable(0));
    // Asked again through the hint: the same block, the first time kept.
    const auto again = Pick(PeerHas({0}), 2, 1 << 30, {}, 0);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].block, 1u);
    EXPECT_EQ(picker_->GetDownloadPiece(0)->chunks[1].first_request_time, asked);
    EXPECT_FALSE(picker_->GetDownloadPiece(0)->chunks[1].flags & PiecePicker::kChunkReleased);
    // Every block given back: the piece is untouched again.
    picker_->OnRequestReleased(first[0], false);
    picker_->OnRequestReleased(again[0], false);
    EXPECT_EQ(picker_->GetDownloadPiece(0), nullptr);
    EXPECT_TRUE(picker_->IsUntouched(0));
    EXPECT_EQ(picker_->GetPartialCount(), 0u);
}

TEST_F(PiecePickerTest, WriteRangesStartWholeOrNotAtAll) {
    // Make copies the span, so it is set first. A span of 2 groups the pieces as 0-1, 2-3 and 4-5.
    // The ranges passed to reserve_range exclude their end: {0, 2} stands for pieces 0 and 1.
    span_ = 2;
    Make(6, 32768);
    all_complete_ = true;
    // The peer lacks piece 3: the range of pieces 2 and 3 is no candidate.
    const auto chunks = Pick(PeerHas({0, 1, 2, 4, 5}), 10);
    EXPECT_EQ(Pieces(chunks), std::vector<uint64_t>({0, 1, 4, 5}));
    EXPECT_EQ(reserved_, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 2}, {4, 6}}));
    EXPECT_EQ(picker_->GetDownloadPiece(1)->range_start, 0u);
    EXPECT_EQ(picker_->GetDownloadPiece(5)->range_start, 4u);
    // A range is dropped only once every request of it is given back.
    picker_->OnRequestReleased(chunks[0], false);
    EXPECT_NE(picker_->GetDownloadPiece(0), nullptr);
    picker_->OnRequestReleased(chunks[1], false);
    EXPECT_EQ(picker_->GetDownloadPiece(0), nullptr);
    EXPECT_EQ(picker_->GetDownloadPiece(1), nullptr);

    // The cache refusing a range's buffer ends the pick.
    reserve_ok_ = false;
    Make(6, 32768);
    EXPECT_TRUE(Pick(PeerHasAll(), 10).empty());
    EXPECT_EQ(picker_->GetPartialCount(), 0u);
}

TEST_F(PiecePickerTest, ReceivedBlocksAreCountedOnceAndAResetAsksForAllAgain) {
    Make(2, 2 * 32768);
    const auto chunks = Pick(PeerHas({1}), 2);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_TRUE(picker_->WantsChunk(chunks[0]));
    EXPECT_TRUE(picker_->RecordChunk(chunks[0], 0x1234));
    EXPECT_FALSE(picker_->RecordChunk(chunks[0], 0x1234));
    EXPECT_FALSE(picker_->WantsChunk(chunks[0]));
    PiecePicker::DownloadPiece* download = picker_->GetDownloadPiece(1);
    EXPECT_EQ(download->unreceived, 1u);
    EXPECT_EQ(download->chunks[0].sender, 0x1234);
    EXPECT_FALSE(picker_->OnChunkWritten(1, 0));
    // The repeated report must not count: if it took unwritten from 1 to 0, the call would answer
    // true while block 1 is still to be written.
    EXPECT_FALSE(picker_->OnChunkWritten(1, 0));
    EXPECT_TRUE(picker_->RecordChunk(chunks[1], 0x1234));
    EXPECT_TRUE(picker_->OnChunkWritten(1, 1));
    EXPECT_FALSE(picker_->IsRequestable(1));

    const int64_t first_asked = download->chunks[1].first_request_time;
    // The reset clears the flags and sets all three counters back to 2, but keeps each block's
    // sender and first request time. It works in place: `download` is read again below, even after
    // the next pick.
    picker_->ResetDownloadPiece(download);
    EXPECT_TRUE(picker_->IsRequestable(1));
    EXPECT_EQ(download->unrequested, 2u);
    EXPECT_EQ(download->unwritten, 2u);
    EXPECT_EQ(download->unreceived, 2u);
    EXPECT_EQ(download->chunks[1].flags, 0);
    EXPECT_EQ(download->chunks[1].sender, 0x1234);
    EXPECT_EQ(Pick(PeerHas({1}), 2).size(), 2u);
    EXPECT_EQ(download->chunks[1].first_request_time, first_asked);

    picker_->RemoveDownloadPiece(1);
    EXPECT_EQ(picker_->GetDownloadPiece(1), nullptr);
    EXPECT_EQ(picker_->GetPartialCount(), 0u);
}

}  // namespace
