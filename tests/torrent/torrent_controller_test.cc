// The one owner of every loaded transfer: registration, the highest
// priority, the once-a-second pass that unloads and deletes, and what the
// files controllers read of it before they make a transfer.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "sync/fs/file_transfers.h"
#include "sync/fs/folder_transfer_gate.h"
#include "sync/settings/global_settings.h"
#include "sync/torrent/torrent_controller_impl.h"
#include "sync/torrent/torrent_file.h"
#include "sync/torrent/torrent_jobs.h"
#include "sync/util/util_helpers.h"
#include "tests/fs/log_lines.h"
#include "tests/torrent/torrent_test_support.h"

namespace torrenttest {
namespace {

class TorrentControllerTest : public TorrentTest {
protected:
    void SetUp() override {
        TorrentTest::SetUp();
        torrents_ = std::make_unique<TorrentControllerImpl>(context_);
    }
    void TearDown() override {
        kept_->jobs.clear();
        if (torrents_) {
            torrents_->UnloadAll();
            torrents_->ForceUnload();
            EXPECT_TRUE(torrents_->IsEmpty());
        }
        torrents_.reset();
        controller_->GetTransferGate().SetTransfers(nullptr);
        TorrentTest::TearDown();
    }

    // A transfer of a new entry, of a folder at the priority.
    std::shared_ptr<TorrentFile> Add(int32_t priority, const std::string& name,
                                     bool local = false) {
        entries_.push_back(MakeEntry(name, ByteVector(20, 0x71), 3, 10000));
        if (local) MakeLocal(*entries_.back());
        auto folder = std::make_shared<RecordingFolder>();
        folder->priority = priority;
        folders_.push_back(folder);
        auto file = std::make_shared<TorrentFile>(settings_);
        file->Init(*entries_.back(), controller_, nullptr, folder, nullptr);
        torrents_->AddTorrent(file);
        return file;
    }

    std::vector<std::unique_ptr<SyncFileEntry>> entries_;
    std::vector<std::shared_ptr<RecordingFolder>> folders_;
    std::unique_ptr<TorrentControllerImpl> torrents_;
};

TEST_F(TorrentControllerTest, TheHighestPriorityFollowsTheLoadedTransfers) {
    EXPECT_EQ(torrents_->GetMaxPriority(), INT_MIN);
    std::shared_ptr<TorrentFile> low = Add(1, "low.bin");
    std::shared_ptr<TorrentFile> high = Add(5, "high.bin");
    std::shared_ptr<TorrentFile> twin = Add(5, "twin.bin");
    EXPECT_EQ(torrents_->GetMaxPriority(), 5);
    EXPECT_TRUE(LogHasLine("TC: change prio from 1 to 5 (tf load)"));

    // One of two at the top goes: nothing changes, nothing is logged.
    NewLogLines();
    twin->Remove("test");
    twin.reset();
    torrents_->ForceUnload();
    EXPECT_EQ(torrents_->GetCount(), 2u);
    EXPECT_EQ(torrents_->GetMaxPriority(), 5);
    EXPECT_EQ(CountLines(NewLogLines(), "(tf unload)"), 0);

    // The only one at the top goes: the next highest takes over.
    high->Remove("test");
    high.reset();
    torrents_->ForceUnload();
    EXPECT_EQ(torrents_->GetMaxPriority(), 1);
    EXPECT_EQ(CountLines(NewLogLines(), "TC: change prio from 5 to 1 (tf unload)"), 1);

    low->Remove("test");
    low.reset();
    torrents_->ForceUnload();
    EXPECT_TRUE(torrents_->IsEmpty());
    EXPECT_EQ(torrents_->GetMaxPriority(), INT_MIN);
}

TEST_F(TorrentControllerTest, ADownloadBelowTheHighestPriorityIsRemoved) {
    std::shared_ptr<TorrentFile> low = Add(1, "low.bin");
    std::shared_ptr<TorrentFile> seeding = Add(1, "seed.bin");
    std::shared_ptr<TorrentFile> high = Add(3, "high.bin");
    low->SetState(BaseTorrentFile::DOWNLOAD);
    seeding->SetState(BaseTorrentFile::SEED);
    high->SetState(BaseTorrentFile::DOWNLOAD);
    torrents_->ForceUnload();
    EXPECT_TRUE(low->IsRemoved());
    EXPECT_TRUE(LogHasLine("removing torrent for file: priority"));
    EXPECT_FALSE(seeding->IsRemoved());
    EXPECT_FALSE(high->IsRemoved());
    EXPECT_EQ(torrents_->GetCount(), 2u) << "the removed one was deleted";

    // A folder's new priority reaches its transfers and the maximum.
    const ByteVector folder_id = seeding->GetFolderId();
    torrents_->SetSharePriority(7, folder_id);
    EXPECT_EQ(torrents_->GetMaxPriority(), 7);
    EXPECT_TRUE(torrents_->HasShare(folder_id));
    EXPECT_TRUE(LogHasLine("(force change)"));
}

TEST_F(TorrentControllerTest, ATransferIsDeletedOnlyOnceNothingRefersToIt) {
    // The clean-up's line of each transfer is one of the per-file lines.
    const LogCategoryLines lines(LOG_FS | LOG_DETAIL3);
    std::shared_ptr<TorrentFile> file = Add(0, "held.bin");
    std::weak_ptr<TorrentFile> watch = file;
    {
        AnonJob pending(file.get(), nullptr, nullptr);
        file->Remove("test");
        file.reset();
        torrents_->ForceUnload();
        EXPECT_FALSE(watch.expired());
        EXPECT_EQ(torrents_->GetCount(), 1u);
        EXPECT_TRUE(LogHasLine("check can delete: fs_refs = 1"));
    }
    torrents_->ForceUnload();
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(torrents_->IsEmpty());
}

TEST_F(TorrentControllerTest, AnIdleTransferWithoutWorkIsUnloaded) {
    const LogCategoryLines lines(LOG_FS | LOG_DETAIL3);
    std::shared_ptr<TorrentFile> file = Add(0, "idle.bin");
    file->SetIdleUnloadAllowed(true);
    torrents_->ForceUnload();
    EXPECT_TRUE(LogHasLine("TC: Force unloading torrent"));
    EXPECT_TRUE(file->IsRemoved());
}

TEST_F(TorrentControllerTest, TheFilesControllerSkipsALoadAtTheUploadLimit) {
    controller_->GetTransferGate().SetTransfers(torrents_->ForFolder(controller_, folder_));
    context_->general_settings->max_active_uploads.store(1);
    Add(0, "first.bin", true);
    EXPECT_EQ(torrents_->GetUploadCount(), 1u);
    std::unique_ptr<SyncFileEntry> entry = MakeEntry("second.bin", ByteVector(20, 2), 3, 10000);
    MakeLocal(*entry);
    EXPECT_EQ(controller_->GetTransferGate().Create(entry.get(), kFileTransferPieces, 0), nullptr);
    EXPECT_TRUE(LogHasLine("skipping load torrent for file"));
    EXPECT_TRUE(LogHasLine("- max number of uploads reached (1/1)"));
}

TEST_F(TorrentControllerTest, TheFilesControllerSkipsALoadWithoutDiskSpace) {
    controller_->GetTransferGate().SetTransfers(torrents_->ForFolder(controller_, folder_));
    // More than any disk holds.
    std::unique_ptr<SyncFileEntry> entry =
        MakeEntry("huge.bin", ByteVector(20, 3), 1u << 20, int64_t{1} << 60);
    EXPECT_EQ(controller_->GetTransferGate().Create(entry.get(), kFileTransferPieces, 0), nullptr);
    EXPECT_TRUE(LogHasLine("- no disk space, tf_unwritten = 0, fe_unwritten = "));
}

TEST_F(TorrentControllerTest, AFolderMakesAndFindsItsTransfersThroughTheController) {
    controller_->GetTransferGate().SetTransfers(torrents_->ForFolder(controller_, folder_));
    folder_->priority = 2;
    std::unique_ptr<SyncFileEntry> entry = MakeEntry("made.bin", ByteVector(20, 4), 3, 10000);
    std::shared_ptr<FileTransfer> made =
        controller_->GetTransferGate().Create(entry.get(), kFileTransferPieces, 0);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(torrents_->GetCount(), 1u);
    EXPECT_NE(torrents_->FindTorrent(*entry), nullptr);
    EXPECT_EQ(torrents_->FindByPath(entry->GetFullPath()), made);
    EXPECT_EQ(torrents_->GetMaxPriority(), 2);
    // Loading started: the metadata read waits in the controller's queue.
    EXPECT_EQ(made->GetState(), BaseTorrentFile::LOAD);
    kept_->jobs.clear();
    made.reset();
    torrents_->UnloadByShareId(key_->GetId());
    torrents_->ForceUnload();
    EXPECT_TRUE(torrents_->IsEmpty());
}

// The buffers a burst of transfers freed are given back once no transfer
// has been loaded for a while, and again at doubling waits for what goes
// later, a few times per burst; never while a transfer is loaded.
TEST_F(TorrentControllerTest, TheHeapIsReleasedAtDoublingWaitsAfterTheLastTransferWent) {
    const int64_t start = GetCachedSteadySeconds();
    const int64_t first = TorrentControllerImpl::kHeapReleaseIdleSeconds;
    const int64_t last = first << (TorrentControllerImpl::kHeapReleasesPerBurst - 1);
    // The passes of every second from `from` to `to`; answers the idle
    // seconds (since `idle_from`) of the passes that released.
    auto passes = [&](int64_t from, int64_t to, int64_t idle_from) {
        std::vector<int64_t> released;
        for (int64_t second = from; second <= to; ++second) {
            const uint32_t before = torrents_->GetHeapReleases();
            SetCachedSteadySeconds(start + second);
            torrents_->ForceUnload();
            if (torrents_->GetHeapReleases() != before) released.push_back(second - idle_from);
        }
        return released;
    };
    EXPECT_TRUE(passes(0, 2 * last, 0).empty()) << "nothing was ever loaded";

    std::shared_ptr<TorrentFile> file = Add(1, "one.bin");
    const int64_t loaded = 2 * last + 1;
    EXPECT_TRUE(passes(loaded, loaded + 2 * first, 0).empty()) << "a transfer is loaded";
    ASSERT_EQ(torrents_->GetCount(), 1u);
    file->Remove("test");
    file.reset();
    NewLogLines();
    // The transfer goes in the first of these passes.
    const int64_t gone = loaded + 2 * first + 1;
    std::vector<int64_t> expected;
    for (int64_t wait = first; wait <= last; wait *= 2) expected.push_back(wait);
    EXPECT_EQ(passes(gone, gone + 4 * last, gone), expected);
    EXPECT_TRUE(torrents_->IsEmpty());
    EXPECT_EQ(CountLines(NewLogLines(), "gave free heap memory back"),
              static_cast<int>(expected.size()));

    // A transfer loaded and gone between two passes is a burst too.
    std::shared_ptr<TorrentFile> quick = Add(1, "quick.bin");
    quick->Remove("test");
    torrents_->DeleteIfDone(quick.get());
    quick.reset();
    ASSERT_TRUE(torrents_->IsEmpty());
    const int64_t again = gone + 4 * last + 1;
    EXPECT_EQ(passes(again, again + first, again), std::vector<int64_t>{first});
    SetCachedSteadySeconds(start);
}

}  // namespace
}  // namespace torrenttest
