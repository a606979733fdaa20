// A piece transfer downloading over real peer connections: blocks from
// seeders held in memory are written to the suffix file by the folder
// drive's pool, each piece is hashed against the metadata, a bad piece is
// fetched again and its senders told.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "sync/keys/sync_secret.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/torrent/peer_connection.h"
#include "sync/torrent/torrent_file.h"
#include "sync/util/files/sync_file_info.h"
#include "sync/util/net/peer_version.h"
#include "sync/util/util_helpers.h"
#include "tests/discovery/in_proc_tunnels.h"
#include "tests/discovery/tunnel_test_support.h"
#include "tests/net/mapping/log_lines.h"
#include "tests/torrent/download_fixture.h"
#include "tests/torrent/memory_transfer.h"
#include "tests/torrent/torrent_test_support.h"

namespace torrenttest {
namespace {

using wiretest::kPieceSize;
using wiretest::TestTransfer;

// The plain path with one seeder and no cache set up by the test: connect, let the download
// settle, then check counters, bytes on disk and the end of the connection. The cases further down
// vary one part of this sequence at a time.
TEST_F(TorrentFileDownloadTest, TheSuffixFileFillsFromASeederAndHashesToTheFile) {
    TorrentFile& file = StartDownload();
    TestTransfer& seeder = NewSeeder();
    Connect(seeder, 0x31);
    ASSERT_TRUE(Settle([&] { return file.GetHaveCount() == kPieces; }));
    EXPECT_EQ(file.GetStateValue(), BaseTorrentFile::POST_DOWNLOAD_WORK);
    EXPECT_EQ(file.GetPercentCompleted(), 100u);
    EXPECT_EQ(file.GetHashFailures(), 0u);
    // Have-bytes counts what is held after verification, downloaded bytes counts what came from
    // peers. They agree here because nothing was fetched twice; a failed hash or a local copy
    // pulls them apart, as later cases show.
    EXPECT_EQ(file.GetHaveBytes(), content_.size());
    EXPECT_EQ(file.GetBytesDownloaded(), content_.size());
    const std::string written = ReadAll(partial_);
    ASSERT_EQ(written.size(), content_.size());
    EXPECT_TRUE(written == content_);
    // The written bytes make the file's own hash.
    EXPECT_EQ(BuildFile(key_, written, kPieceSize).hash, built_.hash);
    // The seeder heard every piece announced and no complaint.
    EXPECT_TRUE(seeder.bad_pieces.empty());
    // Both sides hold everything: the connection ends as a seed's.
    ASSERT_TRUE(Settle([&] { return connections_[0]->IsClosed(); }));
    // The seeder holds the whole file from the start, so the close can only follow once this side
    // has everything too. That is why the test settles a second time instead of checking right
    // after the last piece.
    EXPECT_EQ(connections_[0]->GetDisconnectReason(), "Is seed");
}

// Two seeders share the download, so a piece of two blocks may come from either or from both. The
// counts that depend on this split are written as bounds or derived from what the good seeder
// received.
TEST_F(TorrentFileDownloadTest, ACorruptPieceIsFetchedAgainAndEachSenderToldOnce) {
    TorrentFile& file = StartDownload();
    TestTransfer& bad = NewSeeder();
    bad.corrupt_piece = 2;
    TestTransfer& good = NewSeeder();
    Connect(bad, 0x31);
    Connect(good, 0x32);
    net_test::LogLines log;
    ASSERT_TRUE(Settle([&] { return file.GetHaveCount() == kPieces; })) << log.Joined();
    EXPECT_EQ(file.GetHashFailures(), 1u);
    // The whole piece counts as wasted, not just the block with the bad bytes: the hash covers
    // 65536 bytes and cannot tell which of its two blocks was wrong.
    EXPECT_EQ(file.GetWastedBytes(), kPieceSize);
    // The corrupt bytes never stay in the file.
    EXPECT_TRUE(ReadAll(partial_) == content_);
    // The sender of the bad block heard of it once; the other seeder only
    // if it sent blocks of that piece too, and then once.
    EXPECT_EQ(bad.bad_pieces, std::vector<uint64_t>({2}));
    // Both outcomes are valid. If the bad seeder sent both blocks of piece 2 the good one hears
    // nothing; if each sent one, both are told, since the failed hash does not show whose block
    // was at fault.
    EXPECT_LE(good.bad_pieces.size(), 1u);
    for (uint64_t piece : good.bad_pieces) EXPECT_EQ(piece, 2u);
    EXPECT_EQ(log.Count("FAILED HASH CHECK"), 1);
    // One line for each sender told: 1 + 0 = 1 when the bad seeder sent all of piece 2, 1 + 1 = 2
    // when the good one sent a block of it too.
    EXPECT_EQ(log.Count("sending bad piece 2 to peer"),
              static_cast<int>(1 + good.bad_pieces.size()));
    // The failed piece went back to the picker for a second fetch. Once the download is complete,
    // no half-fetched record of it may be left behind.
    EXPECT_EQ(file.GetPicker()->GetPartialCount(), 0u);
    EXPECT_EQ(file.GetHaveBytes(), content_.size());
}

// With write aggregation the range, not the piece, is the unit that is fetched again. The cost of
// one bad piece therefore includes its good neighbours, and the log and byte counts below pin that
// down.
TEST_F(TorrentFileDownloadTest, AFailedPieceOfAWriteRangeHasTheWholeRangeFetchedAgain) {
    // Two pieces of 65536 bytes make 131072 bytes, which gives the range span of 2 asserted below.
    // The setting is in place before the download starts.
    ASSERT_TRUE(
        settings_->Set<int>(TS_torrent_disk_write_aggregation, static_cast<int>(2 * kPieceSize)));
    TorrentFile& file = StartDownload();
    ASSERT_EQ(file.GetRangeSpan(), 2u);
    EXPECT_EQ(file.GetWriteRangeBytes(), 2 * kPieceSize);
    // The only source, so the second fetch of the range goes to the same seeder that sent the bad
    // piece. A single hash failure in the end means that it sent good bytes the second time.
    TestTransfer& seeder = NewSeeder();
    // The second piece of the range [2, 3], after the first was verified.
    seeder.corrupt_piece = 3;
    net_test::LogLines log;
    Connect(seeder, 0x31);
    ASSERT_TRUE(Settle([&] { return file.GetHaveCount() == kPieces; })) << log.Joined();
    EXPECT_EQ(file.GetHashFailures(), 1u);
    // Only the piece that failed is reported. Piece 2 is fetched again as well, but its bytes were
    // good, so its sender gets no complaint about it.
    EXPECT_EQ(seeder.bad_pieces, std::vector<uint64_t>({3}));
    // Piece 2 was held, given up with its range and verified again.
    EXPECT_EQ(log.Count("piece 2 complete (downloaded)"), 2);
    // Piece 3 failed its first hash and so completes just once, on the second fetch. Piece 1
    // belongs to the range [0, 1], which the failure does not touch.
    EXPECT_EQ(log.Count("piece 3 complete (downloaded)"), 1);
    EXPECT_EQ(log.Count("piece 1 complete (downloaded)"), 1);
    // The range [2, 3] came over the network twice, so the total exceeds the file by 2 * 65536 =
    // 131072 bytes. Have-bytes still ends at the file size, since giving up piece 2 takes its
    // bytes off again.
    EXPECT_EQ(file.GetBytesDownloaded(), content_.size() + 2 * kPieceSize);
    EXPECT_EQ(file.GetHaveBytes(), content_.size());
    EXPECT_TRUE(ReadAll(partial_) == content_);
}

TEST_F(TorrentFileDownloadTest, APieceOfTheSameHashAsAVerifiedOneIsCopiedLocally) {
    // Piece 4 holds the bytes of piece 1.
    std::copy(content_.begin() + kPieceSize, content_.begin() + 2 * kPieceSize,
              content_.begin() + 4 * kPieceSize);
    // The contents changed, so the metadata has to be built again before the download starts. With
    // the old hashes piece 4 would not be seen as equal to piece 1.
    built_ = BuildFile(key_, content_, kPieceSize);
    TorrentFile& file = StartDownload();
    TestTransfer& seeder = NewSeeder();
    // The seeder offers the same duplicate, so a fetch of piece 4 would pass its hash too. Only
    // the log lines and the byte count tell a local copy from a download.
    for (uint64_t i = 0; i < kPieceSize; ++i)
        seeder.content[4 * kPieceSize + i] = seeder.content[kPieceSize + i];
    net_test::LogLines log;
    Connect(seeder, 0x31);
    ASSERT_TRUE(Settle([&] { return file.GetHaveCount() == kPieces; })) << log.Joined();
    EXPECT_EQ(log.Count("found duplicate piece 4"), 1);
    EXPECT_EQ(log.Count("piece 4 complete (dup)"), 1);
    EXPECT_EQ(log.Count("piece 4 complete (downloaded)"), 0);
    // Only the other pieces came over the network.
    EXPECT_EQ(file.GetBytesDownloaded(), content_.size() - kPieceSize);
    EXPECT_EQ(file.GetHaveBytes(), content_.size());
    EXPECT_TRUE(ReadAll(partial_) == content_);
}

// The older local file is searched for the pieces of the new one at any byte offset, not just at
// multiples of the piece size. Piece 0 lies at offset 100 there, piece 1 at 65636, and so on.
TEST_F(TorrentFileDownloadTest, AnOriginalShiftedByAFewBytesLeavesOnlyItsShortLastPieceToFetch) {
    // Four whole pieces and a short one; the older local file is the same
    // bytes behind 100 others.
    const uint64_t pieces = 5;
    // 4 * 65536 + 1000 = 263144 bytes: pieces 0 to 3 are whole and piece 4 has 1000 bytes. The
    // search finds the whole ones and leaves the short one to the network.
    const uint64_t size = (pieces - 1) * kPieceSize + 1000;
    // Bytes without a period: the weak checksums of the pieces all differ.
    std::mt19937 random(5);
    // The resize comes first because the loop below overwrites characters that exist already. The
    // fixed seed gives the same bytes on each run.
    content_.resize(size);
    for (char& c : content_) c = static_cast<char>(random());
    built_ = BuildFile(key_, content_, kPieceSize);
    ASSERT_EQ(built_.pieces, pieces);
    entry_ = MakeEntry("shifted.bin", built_.hash, static_cast<uint32_t>(pieces),
                       static_cast<int64_t>(size));
    partial_ = PartialPath(*entry_);
    // The suffix file starts out empty, so pieces held before a peer connects can only come from
    // the older file.
    Write(partial_, "");
    const std::string original = entry_->GetFullPath();
    Write(original, std::string(100, 'x') + content_);
    // Records the older file's info, read from disk, as the entry's previous version. It has to
    // follow the write above, which creates the file it describes.
    entry_->SetPVInfo(
        SyncFileEntry::PVInfo(SyncFileInfo(original, 0), controller_->Policy().GetPosixAclMode()));
    // The transfer is set up by hand because this file has its own entry, size and metadata. The
    // order is Init, then SetMetadata, then ApplyMetadata, and only then OnMetadataLoaded, which
    // starts the search.
    file_ = std::make_shared<TorrentFile>(settings_);
    file_->Init(*entry_, controller_, nullptr, folder_, nullptr);
    file_->SetMetadata(built_.metadata);
    ASSERT_TRUE(file_->ApplyMetadata());
    // The capture starts before OnMetadataLoaded so that the lines about found pieces are not
    // missed.
    net_test::LogLines log;
    file_->OnMetadataLoaded();
    ASSERT_TRUE(Settle([&] {
        // Reaching DOWNLOAD is not enough: outstanding file work would still hold references.
        // Waiting for zero makes the piece count below final.
        return file_->GetStateValue() == BaseTorrentFile::DOWNLOAD && file_->GetFsRefs() == 0;
    })) << log.Joined();
    EXPECT_EQ(file_->GetHaveCount(), pieces - 1);
    EXPECT_EQ(log.Count("checknextpiece: found piece"), static_cast<int>(pieces - 1));

    std::vector<uint64_t> all;
    // Lists the pieces the seeder holds, 0 to 4. An empty list, as used for the leechers further
    // down, makes a peer that has nothing to offer.
    for (uint64_t piece = 0; piece < pieces; ++piece) all.push_back(piece);
    seeders_.push_back(std::make_unique<TestTransfer>(pieces, all));
    seeders_.back()->metadata_size = static_cast<int64_t>(file_->GetInfoLength());
    // The copy does not grow its target, so the seeder's buffer must already be at least as long
    // as the file.
    std::copy(content_.begin(), content_.end(), seeders_.back()->content.begin());
    Connect(*seeders_.back(), 0x31);
    ASSERT_TRUE(Settle([&] { return file_->GetHaveCount() == pieces; })) << log.Joined();
    // Only the short last piece was requested. A whole piece missed by the search would add 65536
    // to this figure.
    EXPECT_EQ(file_->GetBytesDownloaded(), 1000u);
    EXPECT_EQ(log.Count("piece 4 complete (downloaded)"), 1);
    EXPECT_EQ(file_->GetStateValue(), BaseTorrentFile::POST_DOWNLOAD_WORK);
    EXPECT_TRUE(ReadAll(partial_) == content_);
}

// No peer is connected, so the piece state changes only through the calls made here. A held piece
// is neither requestable nor untouched; losing it must restore both, or the piece would not be
// fetched again.
TEST_F(TorrentFileDownloadTest, AHeldPieceChangesNothingButTheLogAndALostOneIsWantedAgain) {
    TorrentFile& file = StartDownload();
    file.SetHavePiece(1, false);
    ASSERT_TRUE(file.HasPiece(1));
    EXPECT_FALSE(file.IsRequestable(1));
    EXPECT_FALSE(file.IsUntouched(1));
    // Integer division: the percentage is rounded down, not to the nearest value.
    EXPECT_EQ(file.GetPercentCompleted(), 100u / kPieces);
    net_test::LogLines log;
    // Setting a piece that is already held must not count it twice: the have count stays at 1 and
    // the log line is the only effect checked.
    file.SetHavePiece(1, true);
    EXPECT_EQ(log.Count("already have piece 1"), 1);
    EXPECT_EQ(file.GetHaveCount(), 1u);
    // Undoes the piece fully: the count returns to 0 and the piece can be requested as if it had
    // never arrived.
    file.MarkPieceLost(1);
    EXPECT_FALSE(file.HasPiece(1));
    EXPECT_TRUE(file.IsRequestable(1));
    EXPECT_TRUE(file.IsUntouched(1));
    EXPECT_EQ(file.GetHaveCount(), 0u);
}

// ---------------------------------------------------------------------------
// The piece cache

// How a piece gets hashed for each cache limit: from the cache's memory
// when it can hold a piece, else read back from disk, with the miss logged
// unless the cache is off. Whatever the limit, a verified piece leaves the
// cache: a finished download holds none of the memory it took.
struct CacheCase {
    // The cache limit in bytes, handed to UseCache; 0 turns the cache off.
    uint64_t limit;
    // How many pieces are expected to log a miss when they are hashed. It is 0 both when the cache
    // serves each piece and when it is off.
    int misses;
};

// Joins the download fixture with the cache case, so that one test body runs once for each limit.
class TorrentFileCacheLimitTest : public TorrentFileDownloadTest,
                                  public ::testing::WithParamInterface<CacheCase> {};

// The result is the same for each limit: same bytes, no hash failure, an empty cache at the end.
// Only the number of logged misses shows which way the pieces took to the hasher.
TEST_P(TorrentFileCacheLimitTest, PiecesAreHashedFromTheCacheWhenItHoldsThemElseReadBack) {
    const CacheCase& c = GetParam();
    // Cache and pool are set up before the download starts, so the transfer works with both from
    // its first block.
    UseCache(c.limit);
    UsePool();
    TorrentFile& file = StartDownload();
    TestTransfer& seeder = NewSeeder();
    net_test::LogLines log;
    Connect(seeder, 0x31);
    ASSERT_TRUE(Settle([&] { return file.GetHaveCount() == kPieces; })) << log.Joined();
    EXPECT_EQ(log.Count("cache miss (hash)"), c.misses);
    EXPECT_EQ(file.GetHashFailures(), 0u);
    EXPECT_TRUE(ReadAll(partial_) == content_);
    EXPECT_EQ(cache_->GetCount(), 0u);
    EXPECT_EQ(cache_->GetSize(), 0);
    // The pieces were hashed on the folder's worker pool.
    EXPECT_GE(pool_wakes_.load(), 1);
    for (uint64_t piece = 0; piece < kPieces; ++piece)
        EXPECT_EQ(file.FindCachedBlock(piece, 0, kPieceSize), nullptr);
}

// With pieces of 65536 bytes the limits are 0 (off, no miss logged), 32768 (too small for a single
// piece, so each one misses) and 1048576 (room for 16 pieces, so none misses).
INSTANTIATE_TEST_SUITE_P(Limits, TorrentFileCacheLimitTest,
                         ::testing::Values(CacheCase{0, 0},
                                           CacheCase{kPieceSize / 2, static_cast<int>(kPieces)},
                                           CacheCase{16 * kPieceSize, 0}));

// Covers the gap between receiving a piece and hashing it, which happens after its write. If the
// cache entry is gone by then, the hash must come from the bytes read back from disk.
TEST_F(TorrentFileDownloadTest, APieceTheCacheDroppedBeforeItsWriteEndedIsReadBackAndLogged) {
    UseCache(16 * kPieceSize);
    TorrentFile& file = StartDownload();
    TestTransfer& seeder = NewSeeder();
    net_test::LogLines log;
    Connect(seeder, 0x31);
    // Every block arrives while no write has completed yet.
    ASSERT_TRUE(core_.RunUntil([&] { return file.GetBytesDownloaded() == content_.size(); },
                               std::chrono::milliseconds(20000)));
    // No piece counts as held yet although all bytes have arrived: a piece becomes held after its
    // write and its hash, not on receipt.
    EXPECT_EQ(file.GetHaveCount(), 0u);
    ASSERT_EQ(cache_->GetCount(), kPieces);
    // The cache lets the pieces go; the writes still hold their bytes.
    cache_->RemoveOwner(&file);
    ASSERT_TRUE(Settle([&] { return file.GetHaveCount() == kPieces; })) << log.Joined();
    EXPECT_EQ(log.Count("cache miss (hash)"), static_cast<int>(kPieces));
    // The offset is that of piece 2: 2 * 65536 = 131072. The miss is logged with the byte offset
    // and not with the piece index.
    EXPECT_EQ(log.Count("cache miss (hash) for piece at offset 131072"), 1);
    EXPECT_EQ(file.GetHashFailures(), 0u);
    EXPECT_TRUE(ReadAll(partial_) == content_);
}

// Holds back the writes while two seeders deliver the whole file, so more pieces want a place than
// the cache has. It must evict instead of growing, and evicted pieces must still reach the disk.
TEST_F(TorrentFileDownloadTest, TheCacheStaysWithinItsLimitUnderAFloodOfBlocks) {
    const uint64_t limit = 2 * kPieceSize;
    UseCache(limit);
    TorrentFile& file = StartDownload();
    TestTransfer& first = NewSeeder();
    TestTransfer& second = NewSeeder();
    Connect(first, 0x31);
    Connect(second, 0x32);
    int64_t most = 0;
    size_t most_entries = 0;
    // Keeps the highest size and entry count seen. It runs inside the wait conditions below, so
    // the cache is sampled at each poll and not just at the end, when it may have shrunk.
    auto watch = [&] {
        most = std::max(most, cache_->GetSize());
        most_entries = std::max(most_entries, cache_->GetCount());
    };
    // The whole file arrives before any write completes.
    ASSERT_TRUE(core_.RunUntil(
        [&] {
            watch();
            // Accepts more than the file size, since the total need not land exactly on it when
            // two seeders are sending.
            return file.GetBytesDownloaded() >= content_.size();
        },
        std::chrono::milliseconds(20000)));
    ASSERT_TRUE(Settle([&] {
        watch();
        return file.GetHaveCount() == kPieces;
    }));
    EXPECT_LE(most, static_cast<int64_t>(limit));
    // The limit of 131072 bytes is room for two entries of 65536 bytes each.
    EXPECT_LE(most_entries, 2u);
    EXPECT_EQ(file.GetHashFailures(), 0u);
    // Blocks of evicted pieces were still written whole.
    EXPECT_TRUE(ReadAll(partial_) == content_);
}

// With aggregation and a large cache, a range is collected in memory, written in one go and then
// hashed piece by piece from the cache without reading the disk.
TEST_F(TorrentFileDownloadTest, AWriteRangeIsWrittenInOneJobAndHashedFromTheCache) {
    ASSERT_TRUE(
        settings_->Set<int>(TS_torrent_disk_write_aggregation, static_cast<int>(2 * kPieceSize)));
    UseCache(16 * kPieceSize);
    TorrentFile& file = StartDownload();
    ASSERT_EQ(file.GetRangeSpan(), 2u);
    TestTransfer& seeder = NewSeeder();
    net_test::LogLines log;
    Connect(seeder, 0x31);
    ASSERT_TRUE(Settle([&] { return file.GetHaveCount() == kPieces; })) << log.Joined();
    // The first pieces of the ranges, at steps of the span of 2. Each range logs one finish, then
    // one written line for each of its pieces: range 2 gives 2/2 and 2/3.
    for (int start : {0, 2, 4}) {
        SCOPED_TRACE(start);
        EXPECT_EQ(log.Count("finished downloading range " + std::to_string(start)), 1);
        EXPECT_EQ(log.Count(Strfmt_String("written range %d/%d", start, start)), 1);
        EXPECT_EQ(log.Count(Strfmt_String("written range %d/%d", start, start + 1)), 1);
    }
    EXPECT_EQ(log.Count("cache miss (hash)"), 0);
    EXPECT_EQ(file.GetHashFailures(), 0u);
    EXPECT_TRUE(ReadAll(partial_) == content_);
    // Every range is verified: none of its buffers stays pinned.
    for (const auto& entry : cache_->GetLruOrder()) EXPECT_FALSE(entry->IsPinned());
}

// The same failure as in the uncached range case, with the bytes also kept in memory. Both the
// disk and the cache must end up with the second, good fetch.
TEST_F(TorrentFileDownloadTest, ABadPieceOfACachedRangeIsFetchedAgainWithItsRange) {
    ASSERT_TRUE(
        settings_->Set<int>(TS_torrent_disk_write_aggregation, static_cast<int>(2 * kPieceSize)));
    UseCache(16 * kPieceSize);
    TorrentFile& file = StartDownload();
    TestTransfer& seeder = NewSeeder();
    seeder.corrupt_piece = 3;
    net_test::LogLines log;
    Connect(seeder, 0x31);
    ASSERT_TRUE(Settle([&] { return file.GetHaveCount() == kPieces; })) << log.Joined();
    EXPECT_EQ(file.GetHashFailures(), 1u);
    EXPECT_EQ(seeder.bad_pieces, std::vector<uint64_t>({3}));
    // Range 2 is finished twice, once with the bad piece 3 and once after the new fetch. Piece 2
    // passes its hash both times, hence two completions below.
    EXPECT_EQ(log.Count("finished downloading range 2"), 2);
    EXPECT_EQ(log.Count("piece 2 complete (downloaded)"), 2);
    // The bad bytes were not kept for peers.
    ASSERT_NE(file.FindCachedBlock(3, 0, kPieceSize), nullptr);
    EXPECT_EQ(memcmp(file.FindCachedBlock(3, 0, kPieceSize), content_.data() + 3 * kPieceSize,
                     kPieceSize),
              0);
    EXPECT_TRUE(ReadAll(partial_) == content_);
}

TEST_F(TorrentFileDownloadTest, APeerAskingForCachedBlocksIsServedFromMemory) {
    UseCache(16 * kPieceSize);
    // A seeding transfer whose file is not on disk at all: only its cached
    // pieces can answer.
    entry_ = MakeEntry("seeded.bin", built_.hash, static_cast<uint32_t>(kPieces),
                       static_cast<int64_t>(content_.size()));
    MakeLocal(*entry_);
    file_ = std::make_shared<TorrentFile>(settings_);
    // The cache is attached before Init and filled only after the metadata is applied, since its
    // entries are keyed by this transfer and the piece index.
    file_->SetDiskCache(cache_);
    file_->Init(*entry_, controller_, nullptr, folder_, nullptr);
    file_->SetMetadata(built_.metadata);
    ASSERT_TRUE(file_->ApplyMetadata());
    TorrentFile& file = *file_;
    // The entry is marked local, so all pieces count as held without a download. Without this the
    // transfer would have nothing to offer the leecher.
    ASSERT_EQ(file.GetHaveCount(), kPieces);
    for (uint64_t piece = 0; piece < kPieces; ++piece) {
        std::shared_ptr<CachePiece> entry = cache_->GetPiece(&file, piece, kPieceSize);
        ASSERT_NE(entry, nullptr);
        // Marks the range as written and returns where its bytes go, so the entry claims them
        // before they are there. The copy must follow before a reader can look; no peer is
        // connected yet.
        uint8_t* place = entry->MarkWritten(0, kPieceSize);
        ASSERT_NE(place, nullptr);
        memcpy(place, content_.data() + piece * kPieceSize, kPieceSize);
    }
    net_test::LogLines log;
    // The empty list makes a peer without any piece, so it requests the whole file.
    seeders_.push_back(std::make_unique<TestTransfer>(kPieces, std::vector<uint64_t>()));
    TestTransfer& leecher = *seeders_.back();
    leecher.metadata_size = static_cast<int64_t>(file.GetInfoLength());
    Connect(leecher, 0x33);
    ASSERT_TRUE(Settle([&] {
        return leecher.received.size() == kPieces * wiretest::kBlocksPerPiece;
    })) << log.Joined();
    ASSERT_EQ(leecher.content.size(), content_.size());
    EXPECT_EQ(memcmp(leecher.content.data(), content_.data(), content_.size()), 0);
    EXPECT_EQ(log.Count("Got request I have in cache"),
              static_cast<int>(kPieces * wiretest::kBlocksPerPiece));
    // The file does not exist on disk, so a read would fail. The zero shows that no request even
    // tried one.
    EXPECT_EQ(log.Count("ReadFromDisk"), 0);
    // A block past the piece, or of a piece not cached, is not in memory.
    EXPECT_EQ(file.FindCachedBlock(0, kPieceSize - 1, 2), nullptr);
    EXPECT_EQ(file.FindCachedBlock(kPieces, 0, 1), nullptr);
    // Removes one piece only. The next checks show that piece 1 is gone while piece 2 is still
    // found.
    cache_->Remove(&file, 1);
    EXPECT_EQ(file.FindCachedBlock(1, 0, 1), nullptr);
    // The second half ends exactly at the piece's end, 32768 + 32768 = 65536, which is still
    // inside.
    EXPECT_NE(file.FindCachedBlock(2, kPieceSize / 2, kPieceSize / 2), nullptr);
}

TEST_F(TorrentFileDownloadTest, APieceCompleteLogsItsTimingText) {
    TorrentFile& file = StartDownload();
    TestTransfer& seeder = NewSeeder();
    net_test::LogLines log;
    Connect(seeder, 0x31);
    ASSERT_TRUE(Settle([&] { return file.GetHaveCount() == kPieces; }));
    int timed = 0;
    for (const std::string& line : log.Lines()) {
        if (line.find("piece 0 complete (downloaded)") == std::string::npos) continue;
        ++timed;
        // Two 32 KiB blocks from the sender with short id 0x31.
        EXPECT_NE(line.find(" c:32 31:"), std::string::npos) << line;
        EXPECT_NE(line.find("dl:"), std::string::npos) << line;
    }
    // Guards the loop above: without a matching line its checks would not run and the test would
    // pass for nothing.
    EXPECT_EQ(timed, 1);
}

// Without metadata there is no hash to compare with, so the hashes computed on arrival are kept
// for later. They must equal the keyed digest of each piece's plain bytes.
TEST_F(TorrentFileDownloadTest, PiecesHashedBeforeTheMetadataKeepTheirComputedHashes) {
    TorrentFile& file = StartUnverifiedDownload();
    TestTransfer& seeder = NewSeeder();
    net_test::LogLines log;
    Connect(seeder, 0x31);
    ASSERT_TRUE(Settle([&] { return file.GetHaveCount() == kPieces; })) << log.Joined();
    for (uint64_t piece = 0; piece < kPieces; ++piece) {
        const std::string bytes = content_.substr(piece * kPieceSize, kPieceSize);
        EXPECT_EQ(file.GetPieces().GetComputedHash(piece),
                  Digest(*key_, ByteVector(bytes.data(), bytes.size())))
            << piece;
    }
    // All pieces are here but unverified: the metadata is asked for.
    EXPECT_EQ(file.GetStateValue(), BaseTorrentFile::REC_METADATA);
}

// The choke state lives in the peer's record, outside the connection. While it is set, the
// connection may log in and become interested but must not request a block.
TEST_F(TorrentFileDownloadTest, AChokedPeerIsAskedForNothingUntilItsRecordUnchokesIt) {
    TorrentFile& file = StartDownload();
    TestTransfer& seeder = NewSeeder();
    auto record = std::make_shared<wiretest::TestRecord>();
    record->choked = true;
    Connect(seeder, 0x31, record);
    const std::shared_ptr<PeerConnection> outgoing = connections_[0];
    ASSERT_TRUE(Settle([&] { return outgoing->IsLoggedIn() && outgoing->IsInterested(); }));
    // The condition is never true, so this just runs the loop for 100 ms, enough for a wrongly
    // sent request to show up in the checks below. The result is ignored for that reason.
    core_.RunUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_TRUE(outgoing->IsPeerChoking());
    EXPECT_TRUE(file.IsPeerChoked(outgoing->GetPeerInfo()));
    EXPECT_TRUE(outgoing->GetPending().empty());
    EXPECT_EQ(file.GetHaveCount(), 0u);
    record->choked = false;
    EXPECT_FALSE(file.IsPeerChoked(outgoing->GetPeerInfo()));
    // IsPeerChoked follows the record at once, as the line above shows. The connection is ticked
    // by hand so that it takes up the change and begins to request.
    outgoing->OnTick();
    ASSERT_TRUE(Settle([&] { return file.GetHaveCount() == kPieces; }));
    EXPECT_TRUE(ReadAll(partial_) == content_);
    // The record heard of every byte.
    EXPECT_EQ(record->speed->GetPendingDown(), static_cast<int64_t>(content_.size()));
}

// The same downloads in a folder whose key encrypts.
class EncryptedFolderDownloadTest : public TorrentFileDownloadTest {
protected:
    // Replaces the fixture's key with one made from a fresh secret that can encrypt, which the
    // test below asserts before relying on it.
    std::shared_ptr<FolderKey> MakeKey() override {
        return FolderKey::CreateFromSecret(SyncSecret::GenerateD());
    }
};

// The cache holds plain bytes while this peer must receive encrypted ones. Encryption therefore
// has to work on a copy: done in place, it would spoil the cached piece for the next reader.
TEST_F(EncryptedFolderDownloadTest,
       CachedBlocksReachAnEncryptedPeerEncryptedAndStayPlainInTheCache) {
    UseCache(16 * kPieceSize);
    const std::shared_ptr<FolderKey>& key = key_;
    ASSERT_TRUE(key && key->CanEncrypt());
    const BuiltFile built = BuildFile(key, content_, kPieceSize);
    ByteVector encrypted(content_.data(), content_.size());
    // Produces the expected ciphertext. HashBuffer encrypts the buffer in place, so the vector
    // starts as the plain content and ends as what the peer should receive. The 0 is the offset in
    // the file where the buffer begins.
    TorrentHasher hasher(nullptr, key, encrypted.size(), kPieceSize);
    ASSERT_TRUE(hasher.HashBuffer(encrypted.data(), encrypted.size(), 0));
    // Served from the cache alone: the file is not on disk.
    entry_ = MakeEntry("seeded.bin", built.hash, static_cast<uint32_t>(kPieces),
                       static_cast<int64_t>(content_.size()));
    MakeLocal(*entry_);
    file_ = std::make_shared<TorrentFile>(settings_);
    file_->SetDiskCache(cache_);
    file_->Init(*entry_, controller_, nullptr, folder_, nullptr);
    file_->SetMetadata(built.metadata);
    ASSERT_TRUE(file_->ApplyMetadata());
    TorrentFile& file = *file_;
    for (uint64_t piece = 0; piece < kPieces; ++piece) {
        std::shared_ptr<CachePiece> entry = cache_->GetPiece(&file, piece, kPieceSize);
        ASSERT_NE(entry, nullptr);
        uint8_t* place = entry->MarkWritten(0, kPieceSize);
        ASSERT_NE(place, nullptr);
        memcpy(place, content_.data() + piece * kPieceSize, kPieceSize);
    }
    seeders_.push_back(std::make_unique<TestTransfer>(kPieces, std::vector<uint64_t>()));
    TestTransfer& storage = *seeders_.back();
    storage.metadata_size = static_cast<int64_t>(file.GetInfoLength());
    // The last argument marks the peer as an encrypted one, and no record is passed. The plain
    // leecher above leaves both out.
    Connect(storage, 0x33, nullptr, true);
    ASSERT_TRUE(
        Settle([&] { return storage.received.size() == kPieces * wiretest::kBlocksPerPiece; }));
    EXPECT_TRUE(storage.content == encrypted);
    // The cache still holds the file's own bytes for every other reader.
    for (uint64_t piece = 0; piece < kPieces; ++piece) {
        // Read after the transfer is finished, when each block has been served once. Bytes changed
        // by the sending would show up here.
        const uint8_t* cached = file.FindCachedBlock(piece, 0, kPieceSize);
        ASSERT_NE(cached, nullptr);
        EXPECT_EQ(memcmp(cached, content_.data() + piece * kPieceSize, kPieceSize), 0) << piece;
    }
}

}  // namespace
}  // namespace torrenttest
