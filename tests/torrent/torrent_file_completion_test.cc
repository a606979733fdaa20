// The ends of a piece transfer: the finished file checked again when the
// folder asks for it and handed to the files controller, which puts it in
// place; errors that stop the hand-over; the hash and signature that a file
// transferred without one gets from its piece hashes; and a file copied from
// an identical local file instead of being downloaded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/core_lock.h"
#include "sync/folder_status/file_entry_error.h"
#include "sync/fs/disk_io_buffer.h"
#include "sync/fs/files_controller_listener.h"
#include "sync/fs/global_file_lookup.h"
#include "sync/fs/handles/file_handle.h"
#include "sync/fs/jobs/torrent_hasher.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/hash_provider.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/torrent/torrent_file.h"
#include "sync/util/digest/base_hash.h"
#include "tests/mocks/files_controller_listener_stub.h"
#include "tests/net/mapping/log_lines.h"
#include "tests/torrent/download_fixture.h"

namespace torrenttest {
namespace {

// An index of local copies that holds one copy in memory and hands it out
// block by block, as the process-wide index reads one from disk.
class FakeLookup final : public GlobalFileLookup {
public:
    // Calls back once per block, in order and before it returns; a false from the callback ends
    // the reading at that block. Each given block comes with a hash taken over the copy's own
    // bytes, so a spoilt copy shows up as a hash that does not match the piece, not as a read
    // error.
    void LookupFile(const ByteVector& file_hash, uint64_t block_size, HashFactory make_hash,
                    BlockCallback callback) override {
        ++lookups;
        asked_hash = file_hash;
        asked_block = block_size;
        if (!found) {
            // A null buffer with error 0 means that no copy is indexed. The read failure below
            // passes a null buffer too, but with EIO, so the receiver has to look at the error to
            // tell the two apart.
            callback(0, nullptr, ByteVector(), 0);
            return;
        }
        for (uint64_t offset = 0;; offset += block_size) {
            // Tested before the end of the copy, so that a failure can be placed at any block
            // start, the first included. If the callback answers true, reading goes on with the
            // next block.
            if (offset == fail_at) {
                if (!callback(offset, nullptr, ByteVector(), EIO)) return;
                continue;
            }
            // The end of the copy is not announced by a callback. The receiver has to know from
            // the size it expects that the last block has come.
            if (offset >= copy.size()) return;
            // The last block may be short: a copy of five blocks and 10 bytes gives five full
            // blocks and then one of 10 bytes, hashed over those 10 bytes alone.
            const uint64_t length = std::min<uint64_t>(block_size, copy.size() - offset);
            auto buffer = std::make_shared<DiskBuffer>(length);
            std::copy(copy.begin() + static_cast<std::ptrdiff_t>(offset),
                      copy.begin() + static_cast<std::ptrdiff_t>(offset + length),
                      buffer->GetMemory());
            const ByteVector hash = make_hash()->Update(buffer->GetMemory(), length).Final();
            // Counted before the callback answers, so a block that the transfer turns down is in
            // the count as well.
            ++blocks_given;
            if (!callback(offset, buffer, hash, 0)) return;
        }
    }
    // Only records the hash. The copy stays available, so a test sees the report itself and not a
    // change in later lookups.
    void OnFileRemoved(BaseTransfer*, const ByteVector& file_hash) override {
        removed.push_back(file_hash);
    }

    bool found = true;
    std::string copy;
    // The largest value stands for no failure: the loop returns at the end of the copy long before
    // an offset could reach it.
    uint64_t fail_at = ~uint64_t{0};
    int lookups = 0;
    int blocks_given = 0;
    ByteVector asked_hash;
    uint64_t asked_block = 0;
    std::vector<ByteVector> removed;
};

// Tests that need no peer start here at the post-download work, with the piece map and the suffix
// file set by hand. That lets the two disagree, which a normal download would not allow.
class TorrentFileCompletionTest : public TorrentFileDownloadTest {
protected:
    // Every piece held, the suffix file holding `bytes`, and the transfer at
    // its post-download work.
    void FinishWith(const std::string& bytes) {
        // The bytes go to disk before the state changes, because entering the state starts the
        // work that opens the suffix file. Both partial_ and file_ must already belong to the
        // transfer under test.
        Write(partial_, bytes);
        for (uint64_t piece = 0; piece < kPieces; ++piece) file_->SetHavePiece(piece, false);
        // A failed assertion leaves only this helper, so the state is then never entered and the
        // caller's own wait reports the failure.
        ASSERT_EQ(file_->GetHaveCount(), kPieces);
        file_->EnterState(BaseTorrentFile::POST_DOWNLOAD_WORK);
    }
    // Returns the result instead of asserting it, so that the caller can print its log when no
    // error is stored in time.
    bool SettleOnError() {
        return DrainUntil([&] { return file_->GetFileError() != nullptr; });
    }
    // The tests call this before they load the transfer, so the setting is in place whenever the
    // post-download work looks at it.
    void Verify(bool on) {
        ASSERT_TRUE(settings_->Set<bool>(TS_transfer_job_verify_downloaded_files, on));
    }
};

TEST_F(TorrentFileCompletionTest, ADownloadIsHandedOverAndEndsInPlaceByteIdentical) {
    TorrentFile& file = StartDownload();
    TestTransfer& seeder = NewSeeder();
    net_test::LogLines log;
    Connect(seeder, 0x31);
    // The hand-over job is kept in a list instead of being run. This gives the test a moment
    // between the end of the transfer and the move of the file; RunHandOver below then does the
    // move.
    ASSERT_TRUE(Settle([&] { return kept_->jobs.size() == 1; })) << log.Joined();
    EXPECT_TRUE(file.IsRemoved());
    EXPECT_EQ(file.GetFileError(), nullptr);
    EXPECT_EQ(log.Count("removing torrent for file: work complete"), 1);
    // Verification is off by default: the file is not read back.
    EXPECT_EQ(log.Count("will verify downloaded file"), 0);
    EXPECT_EQ(log.Count("flushing suffix file buffers"), 0);
    EXPECT_FALSE(file.HasOpenHandle()) << "the handles are released before the hand-over";
    // The job that moves the file holds the transfer.
    EXPECT_GE(file.GetFsRefs(), 1);

    RunHandOver();
    const std::string placed = ReadAll(live_->GetFullPath());
    ASSERT_EQ(placed.size(), content_.size());
    // Compared inside EXPECT_TRUE so that a mismatch prints a plain false and not the whole binary
    // content.
    EXPECT_TRUE(placed == content_);
    // SizeOf gives -1 for a file that does not exist, which differs from the 0 of an empty one.
    EXPECT_EQ(SizeOf(partial_), -1) << "the suffix file became the file";
}

TEST_F(TorrentFileCompletionTest, VerificationReadsTheFileBackOnceBeforeTheHandOver) {
    Verify(true);
    TorrentFile& file = StartDownload();
    TestTransfer& seeder = NewSeeder();
    net_test::LogLines log;
    Connect(seeder, 0x31);
    ASSERT_TRUE(Settle([&] { return kept_->jobs.size() == 1; })) << log.Joined();
    EXPECT_EQ(file.GetFileError(), nullptr);
    EXPECT_EQ(log.Count("will verify downloaded file"), 1);
    EXPECT_EQ(log.Count("flushing suffix file buffers.."), 1);
    EXPECT_EQ(log.Count("suffix file buffers were flushed"), 1);
    EXPECT_EQ(log.Count("successfully verified downloaded file"), 1);
    EXPECT_EQ(log.Count("removing torrent for file: work complete"), 1);
    EXPECT_EQ(file.GetHaveCount(), kPieces);
    RunHandOver();
    EXPECT_TRUE(ReadAll(live_->GetFullPath()) == content_);
}

TEST_F(TorrentFileCompletionTest, AVerificationThatFindsABadPieceStoresTheHashErrorAndWhatItFound) {
    Verify(true);
    TorrentFile& file = LoadDownload();
    std::string damaged = content_;
    // Flipping a bit always changes the byte, and offset 17 past three whole pieces lies in piece
    // 3. Exactly one of the six pieces is therefore bad, hence the 5 of 6 expected in the log.
    damaged[3 * kPieceSize + 17] ^= 0x40;
    net_test::LogLines log;
    // All six pieces are marked held here although piece 3 is damaged, so its loss below can only
    // come from the verification.
    FinishWith(damaged);
    ASSERT_TRUE(SettleOnError()) << log.Joined();
    EXPECT_EQ(file.GetFileError()->GetKind(), ERROR_BAD_FILE_HASH);
    EXPECT_EQ(file.GetFileError()->GetCode(), 2);
    EXPECT_EQ(log.Count("file verification failed, have 5 of 6 pieces"), 1);
    EXPECT_EQ(log.Count("successfully verified"), 0);
    EXPECT_FALSE(file.HasPiece(3));
    // The entry records what the verification found.
    EXPECT_EQ(live_->GetHaveCount(), 5u);
    EXPECT_FALSE(live_->HasPiece(3));
    // Piece 4 lies behind the bad one and is still held: the check goes on past the first mismatch
    // and judges each piece by itself.
    EXPECT_TRUE(live_->HasPiece(4));
    EXPECT_TRUE(kept_->jobs.empty()) << "nothing is handed over";
    EXPECT_FALSE(file.IsRemoved());
}

TEST_F(TorrentFileCompletionTest, VerificationRunsWhateverTheWishToPreferTheNetwork) {
    ASSERT_TRUE(settings_->Set<bool>(TS_prefer_net_over_disk_operations, true));
    Verify(true);
    TorrentFile& file = LoadDownload();
    net_test::LogLines log;
    FinishWith(content_);
    ASSERT_TRUE(DrainUntil([&] { return kept_->jobs.size() == 1; })) << log.Joined();
    EXPECT_EQ(file.GetFileError(), nullptr);
    EXPECT_EQ(log.Count("successfully verified downloaded file"), 1);
}

TEST_F(TorrentFileCompletionTest, ASuffixFileGoneBeforeTheHandOverStopsItWithTheOpenError) {
    for (bool verify : {false, true}) {
        SCOPED_TRACE(verify ? "verification on" : "verification off");
        Verify(verify);
        TorrentFile& file = LoadDownload();
        // FinishWith cannot be used here, since it would write the suffix file that has to be
        // absent.
        for (uint64_t piece = 0; piece < kPieces; ++piece) file.SetHavePiece(piece, false);
        // Also guards the second round: a file left by the first would let the open succeed and
        // the test would prove nothing.
        ASSERT_EQ(SizeOf(partial_), -1);
        net_test::LogLines log;
        file.EnterState(BaseTorrentFile::POST_DOWNLOAD_WORK);
        ASSERT_TRUE(SettleOnError()) << log.Joined();
        EXPECT_EQ(file.GetFileError()->GetKind(), ERROR_FIX_SUFFIX_FILE);
        EXPECT_EQ(file.GetFileError()->GetCode(), ENOENT);
        EXPECT_EQ(SizeOf(partial_), -1) << "no empty file is made to be handed over";
        EXPECT_TRUE(kept_->jobs.empty());
        EXPECT_EQ(log.Count("successfully verified"), 0);
        // The transfer is removed and its file work drained before the next round loads another
        // one for the same paths, so that no late job of this round touches the files of the next.
        file.Remove("test over");
        ASSERT_TRUE(DrainUntil([&] { return file.GetFsRefs() == 0; }));
    }
}

// The suffix file on disk, whose flush fails as a failing disk makes it.
class UnflushableHandle final : public FileHandle {
public:
    using FileHandle::FileHandle;
    // Fails every call and counts it, so the test can tell a flush that was tried once from one
    // that was retried or skipped. The error pointer may be null.
    bool Flush(int32_t* error) override {
        ++flushes;
        if (error) *error = EIO;
        return false;
    }
    int flushes = 0;
};

TEST_F(TorrentFileCompletionTest, AFlushThatFailsStopsTheVerificationWithTheSuffixFileError) {
    Verify(true);
    TorrentFile& file = LoadDownload();
    // The test shares ownership of the handle with the storage, so the flush count can still be
    // read after the transfer has stopped on its error.
    auto suffix = std::make_shared<UnflushableHandle>(partial_);
    file.GetFileStorage()->SetHandlesForTesting(std::make_shared<FileHandle>(live_->GetFullPath()),
                                                suffix);
    net_test::LogLines log;
    FinishWith(content_);
    ASSERT_TRUE(SettleOnError()) << log.Joined();
    EXPECT_EQ(suffix->flushes, 1);
    EXPECT_EQ(file.GetFileError()->GetKind(), ERROR_FIX_SUFFIX_FILE);
    EXPECT_EQ(file.GetFileError()->GetCode(), EIO);
    // The 5 in the message is EIO as Linux numbers it, the error set by the handle above.
    EXPECT_EQ(log.Count("unable to flush buffers on suffix file - 5"), 1);
    EXPECT_EQ(log.Count("performing full rescan"), 0) << "nothing is verified";
    EXPECT_TRUE(kept_->jobs.empty());
    EXPECT_FALSE(file.IsRemoved());
    file.GetFileStorage()->CloseHandle();
}

TEST_F(TorrentFileCompletionTest, AFileItsOwnerMustHashIsNotHandedOverWithoutAHash) {
    ASSERT_TRUE(settings_->Set<bool>(TS_transfer_job_force_owner_to_hash_file, true));
    entry_ = MakeEntry("unhashed.bin", ByteVector(), static_cast<uint32_t>(kPieces),
                       static_cast<int64_t>(content_.size()));
    file_ = std::make_shared<TorrentFile>(settings_);
    file_->Init(*entry_, controller_, nullptr, folder_, nullptr);
    // The transfer itself is told that no hash is required, yet the hand-over fails: the setting
    // turned on above is enough to demand one.
    file_->SetHashRequired(false);
    // FinishWith writes to partial_, which must follow the new entry; otherwise the bytes would
    // land beside the fixture's first file.
    partial_ = PartialPath(*entry_);
    net_test::LogLines log;
    FinishWith(content_);
    ASSERT_TRUE(SettleOnError()) << log.Joined();
    EXPECT_EQ(file_->GetFileError()->GetKind(), ERROR_BAD_FILE_HASH);
    // A failed verification stores the same kind of error with code 2, so the code is what tells a
    // missing hash from a wrong one.
    EXPECT_EQ(file_->GetFileError()->GetCode(), 0);
    EXPECT_EQ(log.Count("tried to complete file with empty hash which is required"), 1);
    EXPECT_TRUE(kept_->jobs.empty());
}

// ---------------------------------------------------------------------------
// Lazy indexing

class LazyIndexingTest : public TorrentFileCompletionTest {
protected:
    // A file with no hash yet whose pieces were all hashed as they came.
    TorrentFile& LoadUnhashed() {
        entry_ = MakeEntry("lazy.bin", ByteVector(), static_cast<uint32_t>(kPieces),
                           static_cast<int64_t>(content_.size()));
        // Written by another device.
        PeerID other;
        // Starting from a foreign owner makes the later ownership check meaningful: if the entry
        // were this device's own from the start, IsOwnedBy would hold without any indexing.
        other.bytes[0] = 0x77;
        entry_->SetOwnerId(other, *key_);
        EXPECT_FALSE(entry_->IsOwnedBy(*key_));
        return StartOn(*entry_);
    }
    // The transfer of `entry`, its pieces all hashed as they came.
    TorrentFile& StartOn(SyncFileEntry& entry) {
        // Builds the transfer on the entry passed in and not on entry_, because one test has to
        // run it on the entry inside the tree.
        file_ = std::make_shared<TorrentFile>(settings_);
        file_->Init(entry, controller_, nullptr, folder_, nullptr);
        EXPECT_TRUE(file_->IsLazyIndexing());
        auto hasher = std::make_shared<TorrentHasher>(settings_, key_, content_.size(), kPieceSize);
        ByteVector bytes(content_.data(), content_.size());
        // One call from offset 0 covers the whole content, so every piece hash is known and
        // CompleteIndexing has only the file's hash, owner and signature left to work out.
        EXPECT_TRUE(hasher->HashBuffer(bytes.data(), bytes.size(), 0));
        file_->SetHasher(hasher);
        return *file_;
    }
};

TEST_F(LazyIndexingTest, TheLastPieceIndexedGivesHashOwnerAndSignatureAndThePeersHearOfIt) {
    TorrentFile& file = LoadUnhashed();
    file.EnterState(BaseTorrentFile::DOWNLOAD);
    // A peer that holds nothing: the connection only carries messages.
    seeders_.push_back(std::make_unique<TestTransfer>(kPieces, std::vector<uint64_t>()));
    TestTransfer& peer = *seeders_.back();
    Connect(peer, 0x31);
    ASSERT_TRUE(Settle([&] { return connections_[0]->IsLoggedIn(); }));
    // Sizes offered around the login are dropped, so whatever is in the list afterwards was sent
    // because of the indexing.
    peer.offered_sizes.clear();

    int done = 0;
    net_test::LogLines log;
    file.CompleteIndexing([&] { ++done; });
    ASSERT_TRUE(Settle([&] { return !peer.offered_sizes.empty(); })) << log.Joined();
    EXPECT_EQ(done, 1);
    EXPECT_EQ(log.Count("last piece indexed"), 1);
    const SyncFileEntry& copy = file.GetEntryCopy();
    // The fixture built this hash from the same content in advance. Equality shows that hashing
    // piece by piece gives the same result as building the file's metadata in one go.
    EXPECT_EQ(copy.GetFileHash().ToByteVector(), built_.hash);
    EXPECT_TRUE(copy.IsOwnedBy(*key_));
    EXPECT_TRUE(key_->VerifyFileSignature(copy));
    EXPECT_TRUE(file.IsMetadataLoaded());
    EXPECT_EQ(file.GetMetadata(), built_.metadata);
    EXPECT_FALSE(file.IsLazyIndexing());
    EXPECT_EQ(file.GetFileHash(), built_.hash);
    // The peer heard the metadata's size with the new entry.
    EXPECT_EQ(peer.offered_sizes, std::vector<uint64_t>({file.GetInfoLength()}));
    EXPECT_GT(file.GetInfoLength(), 0u);
    // The tree entry gets the copy through the files controller.
    EXPECT_EQ(kept_->jobs.size(), 1u);
}

TEST_F(LazyIndexingTest, AnEntryChangedMeanwhileDisconnectsThePeersAndStoresNothing) {
    TorrentFile& file = LoadUnhashed();
    file.EnterState(BaseTorrentFile::DOWNLOAD);
    seeders_.push_back(std::make_unique<TestTransfer>(kPieces, std::vector<uint64_t>()));
    Connect(*seeders_.back(), 0x31);
    ASSERT_TRUE(Settle([&] { return connections_[0]->IsLoggedIn(); }));
    int done = 0;
    file.CompleteIndexing([&] { ++done; });
    // The change is made after the indexing was asked for but before the queues are drained, so it
    // falls between the start of the work and the moment its result would be stored.
    entry_->SetTime(entry_->GetTime() + 100);
    // The callback still comes when the result is thrown away, so a caller that waits for it is
    // not left hanging.
    ASSERT_TRUE(DrainUntil([&] { return done == 1; }));
    EXPECT_TRUE(file.GetEntryCopy().GetFileHash().IsEmpty());
    EXPECT_TRUE(file.IsLazyIndexing());
    EXPECT_EQ(file.GetConnectionCount(), 0u);
    EXPECT_EQ(connections_[0]->GetDisconnectReason(), "entry changed");
    EXPECT_TRUE(kept_->jobs.empty());
}

// What the folder hears of entries its files controller stores, and what the
// entry held at that moment.
class UpdatesListener final : public FilesControllerListenerStub {
public:
    void OnLocalFileUpdated(SyncFileEntry* entry) override {
        updated.push_back(entry);
        // The hash is copied at the time of the call. The pointer leads to a live entry, and
        // reading it later could not show whether the hash was there before the folder was told.
        hashes.push_back(entry->GetFileHash().ToByteVector());
        downloaded.push_back(entry->IsDownloaded(true));
    }
    std::vector<SyncFileEntry*> updated;
    std::vector<ByteVector> hashes;
    std::vector<bool> downloaded;
};

TEST_F(LazyIndexingTest, TheFolderHearsOfTheLocalFileOnceItsHashIsInTheTree) {
    // A local file indexed lazily: every piece here, no hash yet.
    entry_ = MakeEntry("local.bin", ByteVector(), static_cast<uint32_t>(kPieces),
                       static_cast<int64_t>(content_.size()));
    MakeLocal(*entry_);
    SyncFileEntry* tree = nullptr;
    {
        CoreLock lock;
        tree = controller_->GetTree()->Insert(*entry_);
    }
    ASSERT_NE(tree, nullptr);
    // Runs on the entry that the tree owns, not on entry_, so that the update has a place in the
    // tree to go to.
    TorrentFile& file = StartOn(*tree);
    UpdatesListener listener;
    controller_->SetListener(&listener);

    int done = 0;
    file.CompleteIndexing([&] { ++done; });
    ASSERT_TRUE(DrainUntil([&] { return done == 1 && !kept_->jobs.empty(); }));
    // The tree takes the hashed copy in the controller's job, and only then
    // is the folder told.
    EXPECT_TRUE(listener.updated.empty());
    ASSERT_EQ(kept_->jobs.size(), 1u);
    // Taken out of the list before it runs, so the list holds no emptied pointer while the job
    // works on the controller.
    std::unique_ptr<FilesControllerJob> job = std::move(kept_->jobs[0]);
    kept_->jobs.clear();
    job->Complete(*controller_);
    job.reset();
    // The listener lives on this test's stack, so the controller must let go of it before the test
    // returns. The job is destroyed first, while the listener can still hear it.
    controller_->SetListener(nullptr);

    // Compares pointers: the folder is told once, and of the tree's own entry, not of the
    // transfer's copy.
    ASSERT_EQ(listener.updated, std::vector<SyncFileEntry*>{tree});
    EXPECT_EQ(listener.hashes[0], built_.hash);
    EXPECT_TRUE(listener.downloaded[0]);
}

// ---------------------------------------------------------------------------
// The global cache

class GlobalCacheTest : public TorrentFileCompletionTest {
protected:
    void SetUp() override {
        TorrentFileCompletionTest::SetUp();
        lookup_ = std::make_shared<FakeLookup>();
        // Starts as an exact copy of the content. Tests that need a different one change it before
        // they enter the lookup state.
        lookup_->copy = content_;
    }
    std::shared_ptr<FakeLookup> lookup_;
};

TEST_F(GlobalCacheTest, AnIdenticalLocalFileFillsEveryPieceWithNoPeer) {
    TorrentFile& file = LoadDownload(lookup_);
    net_test::LogLines log;
    file.EnterState(BaseTorrentFile::LOOKUP_LOCAL_COPY);
    ASSERT_TRUE(DrainUntil([&] { return kept_->jobs.size() == 1; })) << log.Joined();
    EXPECT_EQ(lookup_->asked_hash, built_.hash);
    EXPECT_EQ(lookup_->asked_block, kPieceSize);
    // One block is asked for per piece, so six blocks fill the file. The transfer must refuse more
    // after the sixth or find the copy at its end.
    EXPECT_EQ(lookup_->blocks_given, static_cast<int>(kPieces)) << "no block past the last";
    EXPECT_EQ(log.Count("file was found in global storage"), 1);
    for (uint64_t piece = 0; piece < kPieces; ++piece)
        EXPECT_EQ(log.Count("piece " + std::to_string(piece) + " complete (gs)"), 1);
    // Bytes copied from a local file are not counted as downloaded, even though all the pieces are
    // now held.
    EXPECT_EQ(file.GetBytesDownloaded(), 0u);
    EXPECT_EQ(file.GetConnectionCount(), 0u);
    EXPECT_TRUE(lookup_->removed.empty());
    EXPECT_EQ(log.Count("removing torrent for file: work complete"), 1);
    RunHandOver();
    EXPECT_TRUE(ReadAll(live_->GetFullPath()) == content_);
}

TEST_F(GlobalCacheTest, ACopyWhoseSecondBlockDiffersIsDroppedFromTheIndex) {
    // Offset 5 past the first piece lies in block 1, so block 0 still matches and is kept while
    // block 1 fails its hash.
    lookup_->copy[kPieceSize + 5] ^= 0x01;
    TorrentFile& file = LoadDownload(lookup_);
    net_test::LogLines log;
    file.EnterState(BaseTorrentFile::LOOKUP_LOCAL_COPY);
    ASSERT_TRUE(DrainUntil([&] { return file.HasPiece(0); })) << log.Joined();
    // Block 0 is accepted and block 1 is counted, then refused. The callback's false ends the
    // reading, so blocks 2 to 5 are never read.
    EXPECT_EQ(lookup_->blocks_given, 2) << "the copy stops at the first block that differs";
    EXPECT_EQ(lookup_->removed, std::vector<ByteVector>({built_.hash}));
    // Error 0 with an invalid hash means that the block was read well but held other bytes, which
    // is what sets this case apart from a disk failure.
    EXPECT_EQ(log.Count("notifying global storage about removed file, err = 0, hash valid = 0"), 1);
    EXPECT_EQ(log.Count("file was not found in storage, offset = " + std::to_string(kPieceSize)),
              1);
    // What was copied stays; the rest is fetched.
    EXPECT_EQ(file.GetStateValue(), BaseTorrentFile::DOWNLOAD);
    EXPECT_FALSE(file.HasPiece(1));
    EXPECT_EQ(file.GetHaveCount(), 1u);
    EXPECT_EQ(ReadAll(partial_).substr(0, kPieceSize), content_.substr(0, kPieceSize));
    EXPECT_EQ(file.GetFileError(), nullptr);
}

TEST_F(GlobalCacheTest, WithoutAUsableCopyTheTransferGoesOnToDownload) {
    const struct {
        const char* name;
        std::function<void()> arrange;
        // Expected calls to the index and expected removals. A missing copy is looked up but not
        // reported, as there is nothing to drop; with deduplication off the index is not even
        // asked. An unreadable first block and a short copy are each reported once. In the short
        // one five blocks match and the sixth has only 10 bytes, so its hash cannot match the last
        // piece.
        int lookups;
        size_t removed;
    } cases[] = {
        {"nothing indexed", [this] { lookup_->found = false; }, 1, 0},
        {"deduplication off",
         [this] { ASSERT_TRUE(settings_->Set<bool>(TS_file_deduplication, false)); }, 0, 0},
        {"the first block cannot be read", [this] { lookup_->fail_at = 0; }, 1, 1},
        {"the copy is shorter", [this] { lookup_->copy.resize(kPieceSize * 5 + 10); }, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new index for each case starts the counters at zero. The arrange functions reach it
        // through this, so they must run after it has been replaced.
        lookup_ = std::make_shared<FakeLookup>();
        lookup_->copy = content_;
        // Turned on again each time, because the case that switches it off would otherwise also
        // switch it off for the cases after it.
        ASSERT_TRUE(settings_->Set<bool>(TS_file_deduplication, true));
        c.arrange();
        TorrentFile& file = LoadDownload(lookup_);
        file.EnterState(BaseTorrentFile::LOOKUP_LOCAL_COPY);
        ASSERT_TRUE(DrainUntil([&] { return file.GetStateValue() == BaseTorrentFile::DOWNLOAD; }));
        EXPECT_EQ(lookup_->lookups, c.lookups);
        EXPECT_EQ(lookup_->removed.size(), c.removed);
        // The last piece is missing in every case, even with the short copy, whose first five
        // pieces were good.
        EXPECT_FALSE(file.HasPiece(kPieces - 1));
        EXPECT_EQ(file.GetFileError(), nullptr);
        file.Remove("case over");
        ASSERT_TRUE(DrainUntil([&] { return file.GetFsRefs() == 0; }));
        // Pieces copied in one case must not be on disk when the next begins. Deleted only once no
        // file work holds the transfer, so that a late write cannot bring the file back.
        unlink(partial_.c_str());
    }
}

}  // namespace
}  // namespace torrenttest
