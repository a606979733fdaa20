// The per-file transfer object and the piece transfer: states and their log
// lines, the first error and what the folder hears when the transfer ends,
// connections wanted, unloading, the metadata blocks gathered from peers,
// the pieces held at start and the write ranges of stores that upload in
// parts.
#include "sync/torrent/torrent_file.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sync/core/core_lock.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/torrent/torrent_connection.h"
#include "sync/util/util_helpers.h"
#include "tests/fs/log_lines.h"
#include "tests/support/soft_assert.h"
#include "tests/torrent/torrent_test_support.h"

namespace torrenttest {
namespace {

// A peer connection whose answers are plain public fields: a test sets logged_in, choking or
// last_activity and the transfer sees the new value at its next query, with no notification. In
// the other direction it records what the transfer does to it, counting OnTick and CheckDone calls
// and keeping the text given to Disconnect.
class FakeConnection : public TorrentConnection {
public:
    bool IsClosed() const override { return closed; }
    bool IsLoggedIn() const override { return logged_in; }
    bool IsPeerChoking() const override { return choking; }
    std::shared_ptr<SyncPeer> GetPeer() const override { return nullptr; }
    PeerID GetPeerId() const override { return PeerID(); }
    int64_t GetLastActivity() const override { return last_activity; }
    void OnTick() override { ++ticks; }
    void CheckDone() override { ++done_checks; }
    // Marks the connection closed as well as keeping the text, so IsClosed answers true from here
    // on. The second argument plays no part in these tests.
    void Disconnect(const std::string& text, bool) override {
        closed = true;
        reason = text;
    }

    bool closed = false;
    bool logged_in = true;
    bool choking = false;
    // Taken from the cached clock, the one the timeout test moves by hand, so a new connection
    // counts as active at the moment it is made.
    int64_t last_activity = GetCachedSteadySeconds();
    int ticks = 0;
    int done_checks = 0;
    std::string reason;
};

// Keeps the entries and transfers of a test alive and gives out references to them. Load needs an
// entry that already exists, so tests nest the calls as Load(Entry(...)) or fill in the entry
// first and load it afterwards.
class TorrentFileTest : public TorrentTest {
protected:
    // The transfers go first because they were initialised with the controller and folder of the
    // base fixture, and their end is told to that folder. The cached clock is then put back to the
    // real one, since a test may have moved it ahead and it would stay so for later tests in the
    // same process.
    void TearDown() override {
        files_.clear();
        SetCachedSteadySeconds(GetSteadySeconds());
        TorrentTest::TearDown();
    }
    // Makes a transfer for the entry and keeps it in files_. The reference stays valid while more
    // are loaded, because the vector holds pointers and not the objects; it ends when files_ is
    // cleared. A test that must watch a transfer end cannot use this and makes its own shared_ptr.
    TorrentFile& Load(SyncFileEntry& entry) {
        auto file = std::make_shared<TorrentFile>(settings_);
        file->Init(entry, controller_, nullptr, folder_, nullptr);
        files_.push_back(file);
        return *file;
    }
    // Each entry made here gets the same 20-byte hash of 0x61, so a test that depends on the hash
    // must replace it with SetFileHash before loading. The reference survives later calls because
    // the vector holds pointers.
    SyncFileEntry& Entry(int64_t size, uint32_t pieces, const std::string& name = "t.bin") {
        entries_.push_back(MakeEntry(name, ByteVector(20, 0x61), pieces, size));
        return *entries_.back();
    }

    // A folder database for the controller; null when it cannot open.
    std::shared_ptr<SyncDb> UseDatabase() {
        auto db = std::make_shared<SyncDb>(dir_ + "/folder.db", key_);
        db->Open(false, *settings_);
        // A database that failed to open is not handed to the controller; the callers assert on
        // the null.
        if (db->HasError()) return nullptr;
        SetDb(db);
        return db;
    }

    // Entries outlive the transfers that refer to them.
    std::vector<std::unique_ptr<SyncFileEntry>> entries_;
    // Declared after entries_, so it is also destroyed before it, which keeps the transfers from
    // outliving their entries even without the clear in TearDown.
    std::vector<std::shared_ptr<TorrentFile>> files_;
};

TEST_F(TorrentFileTest, StateChangesAreLoggedOnceAndNamed) {
    TorrentFile& file = Load(Entry(10000, 3));
    // Takes the lines written while loading out of the way, so the counts below cover the two
    // SetState calls alone.
    NewLogLines();
    file.SetState(BaseTorrentFile::DOWNLOAD);
    file.SetState(BaseTorrentFile::DOWNLOAD);
    const std::vector<std::string> lines = NewLogLines();
    EXPECT_EQ(CountLines(lines, "change state from \"INVALID\" to \"DOWNLOAD\""), 1);
    // The same count without the state names: the repeated call must not have logged a change of
    // any kind, such as one from DOWNLOAD to DOWNLOAD.
    EXPECT_EQ(CountLines(lines, "change state from"), 1);
    struct Row {
        int32_t state;
        const char* name;
    } const rows[] = {{0, "INVALID"}, {1, "LOAD"},     {5, "RECHECK"},
                      {9, "SEED"},    {10, "INVALID"}, {-3, "INVALID"}};
    for (const Row& row : rows) {
        EXPECT_STREQ(BaseTorrentFile::GetStateName(row.state), row.name) << row.state;
    }
    file.SetPriority(4);
    file.SetPriority(4);
    EXPECT_EQ(CountLines(NewLogLines(), "change prio from 0 to 4"), 1);
}

TEST_F(TorrentFileTest, OnlyTheFirstErrorIsKeptAndTold) {
    TorrentFile& file = Load(Entry(10000, 3));
    file.SetFileError(28);
    // The later code is ignored completely: the stored code stays 28 and the folder's list of
    // errors does not grow to two.
    file.SetFileError(5);
    EXPECT_EQ(file.GetErrorCode(), 28);
    ASSERT_EQ(folder_->errors.size(), 1u);
    EXPECT_EQ(folder_->errors[0]->GetCode(), 28);
    EXPECT_EQ(file.GetFsRefs(), 0);
    EXPECT_TRUE(file.IsIdleUnloadAllowed());
    // A transfer without connections normally wants some, so it is the error that makes this
    // false.
    EXPECT_FALSE(file.WantsConnections());
}

TEST_F(TorrentFileTest, ATransferEndingWithAccessDeniedReportsALockedFile) {
    // A transfer's "deleted" line is one of the per-file lines.
    const LogCategoryLines lines(LOG_FS | LOG_DETAIL3);
    SyncFileEntry& entry = Entry(10000, 3);
    {
        // Made here and not through Load, because files_ would hold a second reference. The
        // closing brace drops the last one, and the destruction of the transfer is what adds an
        // item to folder_->ended.
        auto file = std::make_shared<TorrentFile>(settings_);
        file->Init(entry, controller_, nullptr, folder_, nullptr);
        file->SetFileError(13);
    }
    ASSERT_EQ(folder_->ended.size(), 1u);
    EXPECT_EQ(folder_->ended[0]->GetKind(), ERROR_FILE_LOCKED);
    EXPECT_EQ(folder_->ended[0]->GetCode(), 13);
    // The mark is on the entry and is read after the transfer has gone, so the folder can still
    // tell that the file was locked.
    EXPECT_NE(entry.GetFSErrorType() & 2u, 0u);

    // No error and a failed move of 13 give the same.
    {
        auto file = std::make_shared<TorrentFile>(settings_);
        file->Init(entry, controller_, nullptr, folder_, nullptr);
        file->SetLastErrorCode(13);
    }
    // The list keeps growing across the three blocks, so each block looks at its own index: 0, 1,
    // then 2.
    ASSERT_EQ(folder_->ended.size(), 2u);
    EXPECT_EQ(folder_->ended[1]->GetKind(), ERROR_FILE_LOCKED);
    // A clean end carries kind 0, code 0.
    {
        auto file = std::make_shared<TorrentFile>(settings_);
        file->Init(entry, controller_, nullptr, folder_, nullptr);
    }
    ASSERT_EQ(folder_->ended.size(), 3u);
    EXPECT_EQ(folder_->ended[2]->GetKind(), ERROR_NO_ERROR);
    EXPECT_EQ(folder_->ended[2]->GetCode(), 0);
    EXPECT_TRUE(LogHasLine("]: deleted"));
}

TEST_F(TorrentFileTest, TheRequiredSpaceIsNoneOnceSeeding) {
    TorrentFile& file = Load(Entry(10000, 3));
    // No piece is held yet, so the whole 10000 bytes are still to be found on the disk.
    EXPECT_EQ(file.GetRequiredSpace(), 10000u);
    file.SetState(BaseTorrentFile::SEED);
    EXPECT_EQ(file.GetRequiredSpace(), 0u);
}

// Both rows use 1024-byte pieces and one attached connection. With 7 pieces a single usable peer
// is enough and the answer is false; with 8 it is true and further peers are looked for.
TEST_F(TorrentFileTest, MoreConnectionsAreWantedFromEightPiecesOn) {
    struct Row {
        uint32_t pieces;
        bool wanted;
    } const rows[] = {{7, false}, {8, true}};
    for (const Row& row : rows) {
        TorrentFile& file = Load(Entry(row.pieces * 1024, row.pieces));
        EXPECT_TRUE(file.WantsConnections()) << "no connection yet";
        auto connection = std::make_shared<FakeConnection>();
        file.AttachConnection(connection);
        EXPECT_EQ(file.WantsConnections(), row.wanted) << row.pieces;
        connection->choking = true;
        // A choking peer does not count as a usable one, so even the 7-piece file wants
        // connections again.
        EXPECT_TRUE(file.WantsConnections()) << "only a choking peer";
        file.SetState(BaseTorrentFile::POST_DOWNLOAD_WORK);
        // The state overrules the peers: the only one is still choking, which gave true a line
        // earlier.
        EXPECT_FALSE(file.WantsConnections());
        file.Remove("done");
        // Removing a transfer closes its connections and puts its own prefix before the text given
        // to Remove.
        EXPECT_EQ(connection->reason, "torrent removed: done");
    }
}

// The clock is moved relative to the transfer's own last activity, and the limit is read from the
// settings, so the test holds for any configured timeout.
TEST_F(TorrentFileTest, AConnectedTransferUnloadsOnlyAfterItsInactiveTimeout) {
    TorrentFile& file = Load(Entry(10000, 3));
    EXPECT_FALSE(file.CanUnload()) << "never connected: it waits for its timeout";
    auto connection = std::make_shared<FakeConnection>();
    file.AttachConnection(connection);
    EXPECT_FALSE(file.CanUnload());
    const int64_t timeout = settings_->Get<int>(TS_torrent_inactive_timeout);
    SetCachedSteadySeconds(file.GetLastActivity() + timeout);
    // The comparison is strict: idle for exactly the timeout is still allowed, and one second more
    // is too much.
    EXPECT_FALSE(file.CanUnload());
    SetCachedSteadySeconds(file.GetLastActivity() + timeout + 1);
    EXPECT_TRUE(file.CanUnload());
    EXPECT_TRUE(LogHasLine("]: unloading torrent by timeout"));
    // An idle downloading transfer is stopped with the timeout error.
    file.SetState(BaseTorrentFile::DOWNLOAD);
    // The clock still stands one second past the limit, so this tick finds the transfer idle and
    // turns that into an error by itself, without a call to CanUnload from the test.
    file.OnTick();
    ASSERT_NE(file.GetFileError(), nullptr);
    EXPECT_EQ(file.GetFileError()->GetKind(), ERROR_INACTIVE_TIMEOUT);
}

TEST_F(TorrentFileTest, EnteringADownloadTicksTheLoggedInConnections) {
    TorrentFile& file = Load(Entry(10000, 3));
    auto logged_in = std::make_shared<FakeConnection>();
    auto waiting = std::make_shared<FakeConnection>();
    waiting->logged_in = false;
    file.AttachConnection(logged_in);
    file.AttachConnection(waiting);
    file.EnterState(BaseTorrentFile::DOWNLOAD);
    // The tick comes from EnterState itself, as nothing here calls OnTick, and it passes over the
    // connection that has not logged in.
    EXPECT_EQ(logged_in->ticks, 1);
    EXPECT_EQ(waiting->ticks, 0);
    file.Remove("gone");
    // A removed transfer no longer changes state: SEED is refused and DOWNLOAD stays. Remove is
    // likewise done once, so the second text never reaches the log.
    file.EnterState(BaseTorrentFile::SEED);
    EXPECT_EQ(file.GetStateValue(), BaseTorrentFile::DOWNLOAD);
    file.Remove("again");
    EXPECT_EQ(LogLineCount("removing torrent for file: again"), 0);
}

TEST_F(TorrentFileTest, MetadataOfOneBlockFillsTheFramedBuffer) {
    // An entry without a hash: the blocks are kept without being checked.
    entries_.push_back(MakeEntry("lazy.bin", ByteVector(), 3, 10000));
    TorrentFile& file = Load(*entries_.back());
    // Nothing is being expected for this entry, which is why blocks of a constant byte can be
    // stored here without the transfer rejecting them.
    ASSERT_FALSE(file.IsMetadataExpected());
    uint64_t picked[4] = {};
    // The size is not known yet: block 0 once, then nothing.
    EXPECT_EQ(file.PickMetadataBlocks(picked, 4), 1u);
    EXPECT_EQ(picked[0], 0u);
    EXPECT_EQ(file.PickMetadataBlocks(picked, 4), 0u);

    // Exactly one block of 16384 bytes. Block 0 was already requested before the size was known,
    // and that request still stands, so nothing is left to pick.
    file.SetMetadataSize(16384);
    EXPECT_EQ(file.PickMetadataBlocks(picked, 4), 0u) << "its only block is asked for";
    const std::vector<uint8_t> block(16384, 0x42);
    file.StoreMetadataBlock(3, block.data(), block.size());
    EXPECT_EQ(file.GetMetadataBlocksReceived(), 0u) << "never requested";
    // One byte longer than the block can be. The data is thrown away together with the mark that
    // block 0 was requested; if the mark stayed, the block could never be picked again and the
    // metadata would never be complete.
    const std::vector<uint8_t> too_long(16385, 1);
    file.StoreMetadataBlock(0, too_long.data(), too_long.size());
    EXPECT_TRUE(file.GetMetadataBlocks().empty()) << "dropped to be asked again";
    EXPECT_EQ(file.PickMetadataBlocks(picked, 4), 1u);

    file.StoreMetadataBlock(0, block.data(), block.size());
    // A duplicate of a block already held changes nothing: the count stays 1.
    file.StoreMetadataBlock(0, block.data(), block.size());
    EXPECT_EQ(file.GetMetadataBlocksReceived(), 1u);
    const ByteVector& buffer = file.GetMetadata();
    // The blocks carry only the info part, and the buffer wraps it as a bencoded dictionary: 7
    // bytes of "d4:info", 16384 bytes of data and a closing 'e' give 16392. The data therefore
    // fills indexes 7 to 16390.
    ASSERT_EQ(buffer.size(), 16392u);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 7), "d4:info");
    EXPECT_EQ(buffer[7], 0x42);
    EXPECT_EQ(buffer[16390], 0x42);
    EXPECT_EQ(buffer[16391], 'e');
}

// The metadata a transfer takes is bounded by its folder's core: 1 MiB
// there, whatever the process's record allows.
TEST_F(TorrentFileTest, TheMetadataLimitIsTheOneOfTheFoldersCore) {
    context_->general_settings = std::make_shared<GeneralSettings>();
    // The setting counts in MiB, so 1 means 1048576 bytes: that size is accepted and one byte more
    // is refused.
    context_->general_settings->max_torrent_metadata_size.store(1);
    TorrentFile& file = Load(Entry(10000, 3));
    uint64_t picked[4] = {};
    ASSERT_EQ(file.PickMetadataBlocks(picked, 4), 1u);
    EXPECT_FALSE(file.SetMetadataSize(1048577));
    EXPECT_EQ(file.GetInfoLength(), 0u);
    EXPECT_TRUE(file.SetMetadataSize(1048576));
}

TEST_F(TorrentFileTest, MetadataUpToTheGlobalLimitIsTakenAndOneByteMoreRefused) {
    ASSERT_EQ(context_->general_settings->max_torrent_metadata_size.load(), 128);
    const uint64_t limit = 128ull * 1048576;
    TorrentFile& file = Load(Entry(10000, 3));
    uint64_t picked[4] = {};
    // Block 0 has to be requested before the refusal. Otherwise the block stored further down
    // would be turned away for not having been asked for, and the case of a missing size would go
    // untested.
    ASSERT_EQ(file.PickMetadataBlocks(picked, 4), 1u);
    EXPECT_FALSE(file.SetMetadataSize(limit + 1));
    EXPECT_TRUE(LogHasLine("]: Got metadata with too large size 134217729"));
    // A refused size leaves the length at 0, meaning unknown, so a later acceptable size can still
    // be taken.
    EXPECT_EQ(file.GetInfoLength(), 0u);
    // The block asked for cannot be placed: nothing is kept or grown.
    const std::vector<uint8_t> block(16384, 0x42);
    file.StoreMetadataBlock(0, block.data(), block.size());
    EXPECT_EQ(file.GetMetadataBlocksReceived(), 0u);
    EXPECT_TRUE(file.GetMetadata().empty());
    EXPECT_TRUE(file.SetMetadataSize(limit));
    // 134217728 bytes in blocks of 16384 make 8192 blocks.
    EXPECT_TRUE(LogHasLine("]: got metadata size 134217728, pieces 8192"));
    EXPECT_TRUE(file.IsMetadataExpected());
    // Once known, only the same size is taken while the metadata is expected.
    EXPECT_TRUE(file.SetMetadataSize(limit));
    EXPECT_FALSE(file.SetMetadataSize(limit - 1));
    EXPECT_TRUE(LogHasLine("when I already thought it was 134217728"));
}

TEST_F(TorrentFileTest, MetadataBlocksArePickedInOrderUpToTheAskedCount) {
    TorrentFile& file = Load(Entry(10000, 3));
    // 49153 bytes: three full blocks and a fourth holding a single byte, so the count must be
    // rounded up.
    file.SetMetadataSize(16384 * 3 + 1);
    uint64_t picked[8] = {};
    ASSERT_EQ(file.PickMetadataBlocks(picked, 2), 2u);
    EXPECT_EQ(picked[0], 0u);
    EXPECT_EQ(picked[1], 1u);
    // Room for 8 is offered but only blocks 2 and 3 are left. The return value tells how many
    // slots were filled; the rest of the array is not to be read.
    ASSERT_EQ(file.PickMetadataBlocks(picked, 8), 2u);
    EXPECT_EQ(picked[0], 2u);
    EXPECT_EQ(picked[1], 3u);
    EXPECT_EQ(file.PickMetadataBlocks(picked, 8), 0u);
}

TEST_F(TorrentFileTest, AnInconsistentStoredHaveCountStartsEmpty) {
    SyncFileEntry& entry = Entry(8 * 1024, 8);
    ByteVector bitmap(SyncFileEntry::GetPieceBitmapSize(8), 0);
    bitmap[0] = 0x07;  // pieces 0 to 2
    // The entry itself accepts a count of 5 with a bitmap of 3 pieces. The mismatch is found only
    // when a transfer is loaded from it.
    ASSERT_TRUE(entry.SetHavePieces(5, &bitmap));
    NewLogLines();
    TorrentFile& file = Load(entry);
    EXPECT_EQ(CountLines(NewLogLines(), "inconsistent number of pieces (3/5), reset"), 1);
    EXPECT_EQ(file.GetHaveCount(), 0u);
    // Neither number is believed after a mismatch. Even piece 0, whose bit is set, counts as
    // missing and can be requested again.
    EXPECT_FALSE(file.HasPiece(0));
    EXPECT_TRUE(file.IsRequestable(0));
    EXPECT_TRUE(file.IsUntouched(1));

    SyncFileEntry& consistent = Entry(8 * 1024, 8, "c.bin");
    // The same bitmap with a count that agrees with it: the pieces are kept and are not requested
    // again.
    ASSERT_TRUE(consistent.SetHavePieces(3, &bitmap));
    TorrentFile& kept = Load(consistent);
    EXPECT_EQ(kept.GetHaveCount(), 3u);
    EXPECT_TRUE(kept.HasPiece(2));
    EXPECT_FALSE(kept.IsRequestable(2));
    EXPECT_EQ(kept.GetHaveBytes(), 3u * 1024u);
}

TEST_F(TorrentFileTest, UnwrittenBytesEstimateTheHighestPieceHeld) {
    const uint64_t piece = 4096;
    TorrentFile& file = Load(Entry(10 * piece, 10));
    // As long as no recheck result is set, the full 40960 bytes are reported.
    EXPECT_EQ(file.GetUnwrittenBytes(), 10 * piece) << "before the recheck";
    for (uint64_t i = 0; i < 4; ++i) file.MarkPieceHave(i);
    InitialRecheckJob::Result result;
    result.suffix_size = 2 * piece;
    file.SetRecheckResult(result);
    file.SetState(BaseTorrentFile::DOWNLOAD);
    // With pieces 0 to 3 held, the estimate of what is in place is 16384 bytes plus half a piece,
    // 2048, which leaves 40960 - 18432 = 22528 bytes unwritten.
    EXPECT_EQ(file.GetUnwrittenBytes(), 10 * piece - (4 * piece + piece / 2));
}

// The calculation is static and works on plain numbers, so no transfer or folder is needed. In
// these rows the largest of three demands wins: the setting, the smallest part the store takes,
// and the file size divided by the allowed number of parts. The span is that many bytes in pieces,
// rounded up. A smallest part of 1 without a setting gives 0, meaning no ranges.
TEST(TorrentWriteAggregationTest, WriteRangesFollowTheStoresUploadParts) {
    constexpr uint64_t kMiB = 1 << 20;
    struct Row {
        const char* what;
        uint64_t setting;
        int64_t min_part;
        int64_t max_parts;
        uint64_t size;
        uint64_t piece;
        uint64_t bytes;
        uint64_t span;
    } const rows[] = {
        {"local folder", 0, 1, -1, 100 * kMiB, kMiB, 0, 0},
        {"local folder with the setting", 3 * kMiB / 2, 1, -1, 100 * kMiB, kMiB, 3 * kMiB / 2, 2},
        {"5 MiB parts", 0, 5 * kMiB, 10000, 100 * kMiB, kMiB, 5 * kMiB, 5},
        {"more than 10000 parts", 0, 5 * kMiB, 10000, 100 * 1024 * kMiB, 4 * kMiB,
         (100 * 1024 * kMiB + 9999) / 10000, 3},
        {"a setting above the part", 8 * kMiB, 5 * kMiB, 10000, 100 * kMiB, kMiB, 8 * kMiB, 8},
    };
    for (const Row& row : rows) {
        const TorrentFile::WriteAggregation result = TorrentFile::CalcWriteAggregation(
            row.setting, row.min_part, row.max_parts, row.size, row.piece);
        EXPECT_EQ(result.bytes, row.bytes) << row.what;
        EXPECT_EQ(result.range_span, row.span) << row.what;
    }
}

TEST_F(TorrentFileTest, ALocalFolderWritesWithoutRanges) {
    // The same numbers as the first row of the table above, 100 pieces of 1 MiB, but taken through
    // a loaded transfer and its folder.
    TorrentFile& file = Load(Entry(100 << 20, 100));
    EXPECT_EQ(file.GetAggregation(), 0u);
    EXPECT_EQ(file.GetRangeSpan(), 0u);
    EXPECT_TRUE(LogHasLine("aggregation=0, range_span=0, piece_size=1048576, have=0/100"));
}

TEST_F(TorrentFileTest, LoadingWithoutStoredMetadataExpectsItFromPeers) {
    SyncFileEntry& entry = Entry(10000, 3);
    auto file = std::make_shared<TorrentFile>(settings_);
    file->Init(entry, controller_, nullptr, folder_, nullptr);
    files_.push_back(file);
    // The read is only queued: it lands in kept_->jobs, and the transfer stays in LOAD until the
    // test runs the job by hand.
    file->StartLoading();
    EXPECT_EQ(file->GetStateValue(), BaseTorrentFile::LOAD);
    ASSERT_EQ(kept_->jobs.size(), 1u);
    EXPECT_EQ(file->GetFsRefs(), 1) << "the read holds the transfer";
    // The folder's database has nothing: the metadata must come from peers.
    std::unique_ptr<FilesControllerJob> job = std::move(kept_->jobs[0]);
    kept_->jobs.clear();
    job->Perform(*controller_);
    job->Complete(*controller_);
    // The reference counted in GetFsRefs is checked only once the job is destroyed, since the job
    // is what holds the transfer.
    job.reset();
    EXPECT_EQ(file->GetFsRefs(), 0);
    EXPECT_TRUE(file->IsMetadataExpected());
    EXPECT_EQ(file->GetStateValue(), BaseTorrentFile::REC_METADATA);
}

TEST_F(TorrentFileTest, ARemovedTransferQueuesOnlyForcedWorkAndClosesItsHandlesOnce) {
    // Here queued work really runs on a pool, unlike in the tests that take jobs out of
    // kept_->jobs, so the results have to be waited for.
    StartDiskPool();
    SyncFileEntry& entry = Entry(10000, 3);
    TorrentFile& file = Load(entry);
    const std::string partial = PartialPath(entry);
    int32_t error = 0;
    ASSERT_NE(file.OpenStoredFile(&error), nullptr);
    ASSERT_TRUE(file.HasOpenHandle());
    NewLogLines();
    file.Remove("test");
    file.Remove("test");
    // The handle is closed by work on the pool, so Remove returns before it is done. Waiting for
    // both conditions also makes sure the closing line is in the log before it is counted.
    EXPECT_TRUE(DrainUntil([&] { return file.GetFsRefs() == 0 && !file.HasOpenHandle(); }));
    const std::vector<std::string> lines = NewLogLines();
    EXPECT_EQ(CountLines(lines, "removing torrent for file: test"), 1);
    EXPECT_EQ(CountLines(lines, "closed all handles, fs_refs = 0"), 1);

    int ran = 0;
    // An ordinary job is refused after removal. It must also give back the reference it took, or
    // the transfer would appear busy for good.
    EXPECT_FALSE(file.QueueAnonJob([&ran] { ++ran; }, nullptr));
    EXPECT_EQ(file.GetFsRefs(), 0) << "dropped unrun";
    bool completed = false;
    // The last argument forces the job through in spite of the removal. As ran ends at 1, the
    // refused job above did not run later either.
    EXPECT_TRUE(file.QueueAnonJob([&ran] { ++ran; }, [&completed] { completed = true; }, true));
    // The lambdas refer to local variables, so the test has to see the completion before it leaves
    // this scope.
    EXPECT_TRUE(DrainUntil([&] { return completed; }));
    EXPECT_EQ(ran, 1);
}

TEST_F(TorrentFileTest, BrokenStoredMetadataIsDroppedAndAskedOfPeers) {
    std::shared_ptr<SyncDb> db = UseDatabase();
    ASSERT_NE(db, nullptr);
    const BuiltFile built = BuildFile(key_, std::string(3000, 'b'), 1024);
    ByteVector broken = built.metadata;
    // Half of a valid record: it is found under the right hash but cannot be parsed.
    broken.resize(broken.size() / 2);

    // Not here yet: the download goes on with metadata from peers.
    SyncFileEntry& missing = Entry(3000, 3, "missing.bin");
    // Replaces the default hash with that of the built file, because stored metadata is looked up
    // by hash and the broken record must be the one found.
    missing.SetFileHash(*key_, built.hash, 3000, 3);
    ASSERT_TRUE(db->PutMetadata(built.hash, broken));
    TorrentFile& file = Load(missing);
    {
        // A damaged record raises a soft assert in the transfer's source. The scope keeps the
        // expectation to this one load, so an assert elsewhere in the test is not covered by it.
        ExpectSoftAssert expected("torrent_file.cc");
        file.StartLoading();
    }
    EXPECT_TRUE(LogHasLine("unable to parse meta of size"));
    EXPECT_TRUE(LogHasLine("looks like meta is broken, will be redownloaded"));
    EXPECT_EQ(file.GetStateValue(), BaseTorrentFile::REC_METADATA);
    EXPECT_TRUE(file.GetMetadata().empty());
    EXPECT_FALSE(file.IsRemoved());

    // Here already: the file is indexed again and the transfer removed.
    SyncFileEntry& local = Entry(3000, 3, "local.bin");
    local.SetFileHash(*key_, built.hash, 3000, 3);
    // This is what separates the two halves: the hash, the size and the broken record are the
    // same, but this file is already on the disk.
    MakeLocal(local);
    // Stored anew, so this half does not depend on what the first load left in the database.
    ASSERT_TRUE(db->PutMetadata(built.hash, broken));
    TorrentFile& held = Load(local);
    {
        ExpectSoftAssert expected("torrent_file.cc");
        held.StartLoading();
    }
    EXPECT_TRUE(held.IsRemoved());
    EXPECT_TRUE(LogHasLine("removing torrent for file: metadata not loaded"));
    // The transfers and any jobs still queued are let go before the database is taken from the
    // controller.
    files_.clear();
    kept_->jobs.clear();
    SetDb(nullptr);
}

// The device that holds the file and serves it, indexed without its hash,
// hears of the hash from a peer: its transfer keeps serving instead of
// waiting for metadata like a download, and the entry replaces it in the
// tree as any other version does.
TEST_F(TorrentFileTest, ATransferServingTheWholeFileIsNotTurnedIntoADownloadByAPeersHash) {
    const BuiltFile built = BuildFile(key_, std::string(3000, 's'), 1024);
    // Held until the end of the test, over the change to the controller's tree and the update of
    // the entry.
    CoreLock lock;
    SyncFileEntry& detached = Entry(3000, 3, "served.bin");
    detached.SetFileHash(*key_, ByteVector(), 3000, 3);
    SyncFileEntry* tree = controller_->Changes().AddEntry(detached);
    ASSERT_NE(tree, nullptr);
    TorrentFile& file = Load(*tree);
    file.SetState(BaseTorrentFile::SEED);
    // A copy of the tree's entry, so the hash is the only thing the peer's version adds.
    SyncFileEntry hashed(*tree);
    hashed.SetFileHash(*key_, built.hash, 3000, 3);

    // A refusal must leave no trace: the state, the hashless entry, the job list and the error are
    // all checked to be as before.
    EXPECT_FALSE(file.UpdateEntryFromPeer(nullptr, hashed));
    EXPECT_EQ(file.GetStateValue(), BaseTorrentFile::SEED);
    EXPECT_TRUE(file.GetEntryCopy().GetFileHash().IsEmpty());
    EXPECT_TRUE(kept_->jobs.empty());
    EXPECT_FALSE(file.GetFileError());
}

TEST_F(TorrentFileTest, APeersHashedEntryOfTheSameVersionIsTakenIntoTheTree) {
    std::shared_ptr<SyncDb> db = UseDatabase();
    ASSERT_NE(db, nullptr);
    const BuiltFile built = BuildFile(key_, std::string(3000, 'p'), 1024);
    CoreLock lock;
    // Ours is not indexed yet: no file hash.
    SyncFileEntry& detached = Entry(3000, 3, "lazy.bin");
    detached.SetFileHash(*key_, ByteVector(), 3000, 3);
    detached.SetMTime(1690000000);
    const PeerID owner("2011223344556677889900112233445566778899");
    detached.SetOwnerId(owner, *key_);
    SyncFileEntry* tree = controller_->Changes().AddEntry(detached);
    ASSERT_NE(tree, nullptr);
    ASSERT_TRUE(tree->GetFileHash().IsEmpty());
    TorrentFile& file = Load(*tree);
    // The metadata is given to the transfer before the hash is known. Once the hash is taken, this
    // is what gets stored under it and is found by FindPendingMetadata below.
    file.SetMetadata(built.metadata);

    // Starts from the tree's entry, so size, time and owner agree. Each refused row then spoils
    // one property of this otherwise acceptable offer.
    SyncFileEntry hashed(*tree);
    hashed.SetFileHash(*key_, built.hash, 3000, 3);
    struct Row {
        const char* what;
        int64_t size;
        bool with_hash;
    } const refused[] = {{"another size", 3001, true}, {"no hash either", 3000, false}};
    for (const Row& row : refused) {
        SyncFileEntry other(hashed);
        other.SetSize(row.size);
        if (!row.with_hash) other.SetFileHash(*key_, ByteVector(), 3000, 3);
        EXPECT_FALSE(file.UpdateEntryFromPeer(nullptr, other)) << row.what;
    }
    EXPECT_TRUE(kept_->jobs.empty());

    // Taking the entry happens in two steps: the transfer has the new hash on return, while the
    // tree is brought up to date by the queued job.
    ASSERT_TRUE(file.UpdateEntryFromPeer(nullptr, hashed));
    ASSERT_EQ(kept_->jobs.size(), 1u);
    EXPECT_EQ(file.GetFsRefs(), 1) << "the tree's job holds the transfer";
    EXPECT_EQ(file.GetFileHashBytes(), built.hash);
    std::unique_ptr<FilesControllerJob> job = std::move(kept_->jobs[0]);
    kept_->jobs.clear();
    // Complete alone is enough for this job; the test runs no Perform, unlike for the metadata
    // read.
    job->Complete(*controller_);
    job.reset();
    EXPECT_EQ(file.GetFsRefs(), 0);
    EXPECT_EQ(tree->GetFileHash().ToByteVector(), built.hash);
    EXPECT_EQ(db->FindPendingMetadata(built.hash), std::optional<ByteVector>(built.metadata));
    EXPECT_TRUE(LogHasLine("insert file entry from peer [0000]"));
    // Our entry has its hash now: a second offer is not taken.
    EXPECT_FALSE(file.UpdateEntryFromPeer(nullptr, hashed));

    // From another peer nothing is learnt of who holds it; from the owner
    // itself, the tree learns that the owner holds it.
    const PeerID other("2099887766554433221100998877665544332211");
    // Both calls succeed, so the return value says only that the entry was inserted. Whether the
    // remote copy flags are set depends on the peer's id being the owner id set above.
    EXPECT_TRUE(file.InsertFileEntryFromPeer(&other, 0));
    EXPECT_FALSE(tree->HasFlag(SyncFileEntry::kHasRemoteCopy));
    EXPECT_TRUE(file.InsertFileEntryFromPeer(&owner, 0));
    EXPECT_TRUE(tree->HasFlag(SyncFileEntry::kHasRemoteCopy));
    EXPECT_TRUE(tree->HasFlag(SyncFileEntry::kEverHadRemoteCopy));
    // An entry that changed meanwhile is left as it is.
    tree->SetTime(tree->GetTime() + 100);
    EXPECT_FALSE(file.InsertFileEntryFromPeer(nullptr, 0));
}

TEST_F(TorrentFileTest, MetadataFromPeersThatIsNotTheFilesIsDroppedAndAskedForAgain) {
    // Another file's metadata, sent whole by a peer.
    const BuiltFile other = BuildFile(key_, std::string(3000, 'o'), 1024);
    // The built metadata is framed by 7 bytes in front and 1 behind, while peers send only the
    // info part between them. That is why 8 is subtracted here and the block sent below starts at
    // offset 7.
    const uint64_t info_length = other.metadata.size() - 8;
    SyncFileEntry& entry = Entry(3000, 3);
    auto file = std::make_shared<TorrentFile>(settings_);
    file->Init(entry, controller_, nullptr, folder_, nullptr);
    files_.push_back(file);
    file->StartLoading();
    // The queued read is run by hand, as there is nothing stored for this entry, to bring the
    // transfer to the point where it waits for peers.
    std::unique_ptr<FilesControllerJob> job = std::move(kept_->jobs[0]);
    kept_->jobs.clear();
    job->Perform(*controller_);
    job->Complete(*controller_);
    job.reset();
    ASSERT_EQ(file->GetStateValue(), BaseTorrentFile::REC_METADATA);

    ASSERT_TRUE(file->SetMetadataSize(info_length));
    uint64_t picked[4] = {};
    ASSERT_EQ(file->PickMetadataBlocks(picked, 4), 1u);
    // What a peer sends is refused without taking it for a damaged store.
    file->StoreMetadataBlock(0, other.metadata.data() + 7, info_length);
    EXPECT_TRUE(LogHasLine("]: Metadata could not be loaded!"));
    EXPECT_FALSE(file->IsRemoved());
    EXPECT_FALSE(file->IsMetadataLoaded());
    EXPECT_EQ(file->GetStateValue(), BaseTorrentFile::REC_METADATA);
    // Everything starts again: the size is asked for with the first block.
    EXPECT_EQ(file->GetInfoLength(), 0u);
    EXPECT_EQ(file->GetMetadataBlocksReceived(), 0u);
    EXPECT_TRUE(file->GetMetadata().empty());
    // The request mark of block 0 was cleared along with the data, so it can be picked again at
    // once.
    EXPECT_EQ(file->PickMetadataBlocks(picked, 4), 1u);
    EXPECT_EQ(picked[0], 0u);
    EXPECT_EQ(file->GetFsRefs(), 0);
}

}  // namespace
}  // namespace torrenttest
