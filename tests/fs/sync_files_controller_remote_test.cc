// Entries received from peers, on a real controller in a temporary folder
// with its queue, pools and message thread: batches checked on the worker
// pool and applied in the order received, a batch with a bad signature
// dropped whole, the intake held at the live-job limit, batches that come
// before the controller is ready, outdated job paths and the archiving of
// replaced versions.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sync/core/work/worker_pool.h"
#include "sync/fs/folder_entry_trees.h"
#include "sync/fs/folder_upkeep.h"
#include "sync/fs/received_batches.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/mem_allocator.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/keys/folder_key.h"
#include "sync/util/base64.h"
#include "sync/util/util_helpers.h"
#include "tests/fs/controller_thread_test.h"
#include "tests/fs/gated_job.h"
#include "tests/fs/log_lines.h"
#include "tests/mocks/files_controller_listener_stub.h"
#include "tests/support/soft_assert.h"

namespace {

// The peer a batch came from.
class TestOrigin : public EntryOrigin {
public:
    TestOrigin(const PeerID& peer, const SockAddr& address) : peer_(peer), address_(address) {}
    bool IsEncrypted() const override { return false; }
    PeerID GetPeerId() const override { return peer_; }
    SockAddr GetAddress() const override { return address_; }

private:
    PeerID peer_;
    SockAddr address_;
};

// What the folder hears of received entries.
class SyncFilesControllerRemoteRecordingListener : public FilesControllerListenerStub {
public:
    struct BadSignature {
        PeerID peer;
        std::string path;
        uint32_t batch;
    };
    struct Archived {
        std::string path;
        ByteVector hash;
        uint64_t size;
    };
    void OnBadSignature(const PeerID& peer, SyncFileEntry* entry, uint32_t batch) override {
        bad.push_back(BadSignature{peer, entry ? entry->GetPath() : std::string(), batch});
    }
    void OnRemoteWorkDone() override { ++done; }
    void OnVersionArchived(const std::string& path, const ByteVector& hash,
                           uint64_t size) override {
        archived.push_back(Archived{path, hash, size});
    }

    std::vector<BadSignature> bad;
    int done = 0;
    std::vector<Archived> archived;
};

// Records the paths of the received entries' jobs in the order they are
// queued, then queues them as usual.
// Notes the description of each merge job (activity 3) set up.
class RemoteAppliedWatch : public EntryJobWatch {
public:
    bool OnJobSetUp(int32_t activity, std::unique_ptr<FilesControllerJob>& job,
                    const EntryJobOptions&) override {
        if (activity == 3 && job) applied.push_back(job->GetDescription());
        return false;
    }
    std::vector<std::string> applied;
};

// Whether the oldest pending batch has been checked.
bool IsHeadBatchChecked(SyncFilesController& controller) {
    const auto& pending = controller.GetReceivedBatches().Pending();
    return !pending.empty() && pending.front()->done;
}

size_t CountCheckedRemoteBatches(SyncFilesController& controller) {
    size_t checked = 0;
    for (const std::shared_ptr<ReceivedBatch>& batch : controller.GetReceivedBatches().Pending()) {
        checked += batch->done ? 1 : 0;
    }
    return checked;
}

PeerID PeerOf(uint8_t last) {
    PeerID peer;
    peer.bytes[0] = 0x20;
    peer.bytes[18] = 0xAB;
    peer.bytes[19] = last;
    return peer;
}

class RemoteFilesTest : public ControllerThreadTest {
protected:
    void SetUp() override {
        ControllerThreadTest::SetUp();
        settings_ = PrivateDriveSettings();
        key_ = FolderKey::CreateFromSecret(
            std::string("A").append(Base32Encode(ByteVector(std::string(20, '\x21').data(), 20))));
        ASSERT_TRUE(key_);
        root_ = dir_ + "/folder";
        ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
        controller_ = MakeController(&applied_);
        ASSERT_TRUE(Start(*controller_, root_));
        RefreshCachedClocks();
    }
    void TearDown() override {
        StopController(controller_);
        ControllerThreadTest::TearDown();
    }

    // `applied` is given the descriptions of the merge jobs it sets up.
    std::shared_ptr<SyncFilesController> MakeController(RemoteAppliedWatch** applied) {
        auto controller = std::make_shared<SyncFilesController>(settings_, context_);
        auto watch = std::make_unique<RemoteAppliedWatch>();
        *applied = watch.get();
        controller->SetJobWatch(std::move(watch));
        return controller;
    }
    bool Start(SyncFilesController& controller, const std::string& root) {
        if (!controller.Init(root, key_, {}, false, &listener_, disk_, nullptr, monitor_)) {
            return false;
        }
        return WaitUntil([&] {
            for (const char* name :
                 {"CheckMutex", "RecheckLockedFiles", "FixFSErrors", "CleanupLocalFiles"}) {
                if (controller.GetUpkeep().FindTask(name)->IsRequested()) return false;
            }
            return controller.IsInitialized() && controller.GetJobQueue().IsIdle();
        });
    }
    // A peer's folder entry, signed with the folder key.
    std::unique_ptr<SyncFileEntry> Signed(const std::string& path, const std::string& root) {
        auto entry =
            std::make_unique<SyncFileEntry>(*key_, PathVector(path, '/'), root, kEntryFolder);
        entry->SetMTime(1500000000);
        entry->SetPerm(0755);
        entry->SetOwnerId(PeerOf(0x01), *key_);
        EXPECT_TRUE(key_->SignFile(*entry, false));
        return entry;
    }
    std::vector<std::unique_ptr<SyncFileEntry>> Batch(const std::string& prefix, int count,
                                                      const std::string& root = std::string()) {
        std::vector<std::unique_ptr<SyncFileEntry>> files;
        for (int i = 0; i < count; ++i) {
            files.push_back(Signed(prefix + std::to_string(i), root.empty() ? root_ : root));
        }
        return files;
    }
    std::shared_ptr<EntryOrigin> Origin(uint8_t last = 0x01) {
        return std::make_shared<TestOrigin>(PeerOf(last), SockAddr(0x0A000001, 3838));
    }
    void Add(std::vector<std::unique_ptr<SyncFileEntry>> files,
             std::shared_ptr<EntryOrigin> origin) {
        RunOnThread([&] {
            controller_->AddRemoteFiles(files, std::move(origin));
            // The entries were taken.
            EXPECT_TRUE(files.empty());
        });
    }
    bool WaitApplied(size_t count) {
        return WaitUntil([&] {
            return applied_->applied.size() >= count && controller_->GetJobQueue().IsIdle() &&
                   controller_->GetReceivedBatches().GetJobCount() == 0;
        });
    }
    bool InTree(const std::string& path) {
        bool found = false;
        RunOnThread([&] { found = controller_->Trees().FindEntry(path) != nullptr; });
        return found;
    }
    // Slabs the tree's allocator holds, reserved ones included.
    size_t TreeSlabs() {
        size_t slabs = 0;
        RunOnThread([&] {
            auto* allocator = dynamic_cast<TreeAllocator*>(controller_->GetTree()->GetAllocator());
            ASSERT_NE(allocator, nullptr);
            slabs = allocator->GetSlabCount();
        });
        return slabs;
    }
    // Entries never signed: cheap to make in numbers, and every one fails.
    std::vector<std::unique_ptr<SyncFileEntry>> Unsigned(const std::string& prefix, int count) {
        std::vector<std::unique_ptr<SyncFileEntry>> files;
        for (int i = 0; i < count; ++i) {
            files.push_back(std::make_unique<SyncFileEntry>(
                *key_, PathVector(prefix + std::to_string(i), '/'), root_, kEntryFolder));
        }
        return files;
    }
    std::vector<std::string> Paths(const std::string& prefix, int count) {
        std::vector<std::string> paths;
        for (int i = 0; i < count; ++i) paths.push_back(root_ + "/" + prefix + std::to_string(i));
        return paths;
    }

    std::shared_ptr<TransferSettings> settings_;
    std::shared_ptr<FolderKey> key_;
    std::string root_;
    SyncFilesControllerRemoteRecordingListener listener_;
    std::shared_ptr<SyncFilesController> controller_;
    RemoteAppliedWatch* applied_ = nullptr;
};

// ---- applying batches ----------------------------------------------------------------

TEST_F(RemoteFilesTest, BatchesAreAppliedInTheOrderReceivedWhateverOrderTheirChecksEnd) {
    // Both workers are held, so that the second batch's check can be let
    // finish before the first one's: the pool gives each job to the worker
    // with the least load, the first on a tie.
    ASSERT_EQ(core_->pool->GetWorkerCount(), 2u);
    auto first_gate = std::make_shared<Gate>();
    auto second_gate = std::make_shared<Gate>();
    core_->pool->RunAsync([first_gate] { first_gate->Wait(); }, [] {});
    ASSERT_TRUE(first_gate->WaitForWaiters(1));
    core_->pool->RunAsync([second_gate] { second_gate->Wait(); }, [] {});
    ASSERT_TRUE(second_gate->WaitForWaiters(1));
    // First and third behind the first gate, second behind the second.
    Add(Batch("a", 3), Origin());
    Add(Batch("b", 2), Origin());
    Add(Batch("c", 2), Origin());
    second_gate->Open();
    ASSERT_TRUE(WaitUntil([&] { return CountCheckedRemoteBatches(*controller_) == 1; }));
    // The second batch is checked, and still waits for the first.
    RunOnThread([&] {
        EXPECT_TRUE(applied_->applied.empty());
        EXPECT_FALSE(IsHeadBatchChecked(*controller_));
    });
    first_gate->Open();
    ASSERT_TRUE(WaitApplied(7));
    std::vector<std::string> expected = Paths("a", 3);
    for (const std::string& path : Paths("b", 2)) expected.push_back(path);
    for (const std::string& path : Paths("c", 2)) expected.push_back(path);
    EXPECT_EQ(applied_->applied, expected);
    for (const char* path : {"a0", "a2", "b1", "c0"}) EXPECT_TRUE(InTree(path)) << path;
    struct stat status;
    EXPECT_EQ(stat((root_ + "/b1").c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
}

// One bad entry never holds back the rest of its batch: the peer would send
// the same batch at every merge and nothing of it would ever arrive.
TEST_F(RemoteFilesTest, OneBadSignatureRefusesThatEntryAloneAndAppliesTheRest) {
    std::vector<std::unique_ptr<SyncFileEntry>> files = Batch("x", 4);
    // Changed after it was signed.
    files[2]->SetPerm(0700);
    NewLogLines();
    Add(std::move(files), Origin(0x07));
    ASSERT_TRUE(WaitUntil([&] { return controller_->GetReceivedBatches().Pending().size() == 0; }));
    ASSERT_EQ(listener_.bad.size(), 1u);
    EXPECT_EQ(listener_.bad[0].path, "x2");
    EXPECT_EQ(listener_.bad[0].peer, PeerOf(0x07));
    EXPECT_EQ(listener_.bad[0].batch, 1u);
    ASSERT_TRUE(WaitApplied(3));
    std::vector<std::string> expected = Paths("x", 4);
    expected.erase(expected.begin() + 2);
    EXPECT_EQ(applied_->applied, expected);
    for (const char* path : {"x0", "x1", "x3"}) EXPECT_TRUE(InTree(path)) << path;
    EXPECT_FALSE(InTree("x2"));
    const std::vector<std::string> lines = NewLogLines();
    EXPECT_EQ(CountLines(lines, "got 4 files from remote (10.0.0.1:3838)"), 1);
    EXPECT_EQ(CountLines(lines, "failed to verify signature of remote file"), 1);
    EXPECT_EQ(CountLines(lines, "refused remote entry \"/x2\": its signature failed"), 1);

    // The next batch is its own: it is applied, and nothing more is reported.
    Add(Batch("y", 2), Origin(0x07));
    ASSERT_TRUE(WaitApplied(5));
    EXPECT_TRUE(InTree("y1"));
    EXPECT_EQ(listener_.bad.size(), 1u);
}

TEST_F(RemoteFilesTest, ALargeBatchIsCheckedInPartsAndEveryBadEntryIsFound) {
    // Spread over the pool: the bad entries stand in the first and the last
    // part.
    constexpr int kCount = 2000;
    std::vector<std::unique_ptr<SyncFileEntry>> files = Batch("n", kCount);
    files[0]->SetPerm(0700);
    files[kCount - 1]->SetPerm(0700);
    Add(std::move(files), Origin());
    ASSERT_TRUE(WaitUntil([&] { return controller_->GetReceivedBatches().Pending().size() == 0; }));
    ASSERT_EQ(listener_.bad.size(), 2u);
    EXPECT_EQ(listener_.bad[0].path, "n0");
    EXPECT_EQ(listener_.bad[1].path, "n" + std::to_string(kCount - 1));
    // The others are applied, in order.
    std::vector<std::string> expected = Paths("n", kCount);
    expected.pop_back();
    expected.erase(expected.begin());
    ASSERT_TRUE(WaitApplied(expected.size()));
    EXPECT_EQ(applied_->applied, expected);

    // A good batch of three parts is applied whole, in order.
    constexpr int kGood = 600;
    Add(Batch("m", kGood), Origin());
    for (const std::string& path : Paths("m", kGood)) expected.push_back(path);
    ASSERT_TRUE(WaitApplied(expected.size()));
    EXPECT_EQ(applied_->applied, expected);
    EXPECT_TRUE(InTree("m599"));
    EXPECT_EQ(listener_.bad.size(), 2u);
}

TEST_F(RemoteFilesTest, TheIntakeWaitsAtTheJobLimitAndGoesOnAsJobsEnd) {
    // As many live remote entry jobs as the limit allows.
    RunOnThread(
        [&] { controller_->OnFileEntryJobCountChanged(ReceivedBatches::kRemoteEntryJobLimit); });
    Add(Batch("w", 3), Origin());
    ASSERT_TRUE(WaitUntil([&] { return IsHeadBatchChecked(*controller_); }));
    RunOnThread([&] {
        controller_->GetReceivedBatches().ProcessVerified();
        EXPECT_TRUE(applied_->applied.empty());
        EXPECT_EQ(controller_->GetReceivedBatches().Pending().size(), 1u);
    });
    // One job ends: the batch goes on.
    RunOnThread([&] { controller_->OnFileEntryJobCountChanged(-1); });
    ASSERT_TRUE(WaitUntil([&] { return applied_->applied.size() == 3; }));
    EXPECT_EQ(applied_->applied, Paths("w", 3));
    RunOnThread([&] {
        controller_->OnFileEntryJobCountChanged(1 - ReceivedBatches::kRemoteEntryJobLimit);
    });
    ASSERT_TRUE(WaitApplied(3));
    EXPECT_TRUE(InTree("w2"));
}

TEST_F(RemoteFilesTest, TheRemoteWorkEndsWhenTheLastJobOfTheLastBatchIsGone) {
    RunOnThread([&] {
        EXPECT_TRUE(controller_->GetReceivedBatches().HasActivity());
        // A batch of nothing is only logged.
        std::vector<std::unique_ptr<SyncFileEntry>> none;
        controller_->AddRemoteFiles(none, Origin());
        EXPECT_FALSE(controller_->GetReceivedBatches().IsAdding());
    });
    Add(Batch("d", 5), Origin());
    RunOnThread([&] { EXPECT_TRUE(controller_->GetReceivedBatches().IsAdding()); });
    ASSERT_TRUE(WaitApplied(5));
    ASSERT_TRUE(WaitUntil([&] { return listener_.done > 0; }));
    RunOnThread([&] {
        EXPECT_FALSE(controller_->GetReceivedBatches().HasActivity());
        controller_->GetReceivedBatches().Finish();
        EXPECT_FALSE(controller_->GetReceivedBatches().IsAdding());
        // Asked without a notice: the listener hears nothing more.
        const int heard = listener_.done;
        controller_->GetReceivedBatches().CheckDone(false);
        EXPECT_EQ(listener_.done, heard);
        controller_->GetReceivedBatches().CheckDone(true);
        EXPECT_EQ(listener_.done, heard + 1);
    });
    // A job count that falls below zero is a fault, reported.
    RunOnThread([&] {
        ExpectSoftAssert expected("received_batches.cc");
        controller_->OnFileEntryJobCountChanged(-1);
        controller_->OnFileEntryJobCountChanged(1);
    });
}

// ---- the tree's memory for a large batch -------------------------------------------

// A batch this large has the tree's room for it faulted in while it is
// checked (the tree itself is still in its first chunk, off the slabs).
constexpr int kLargeBatch = 20000;

TEST_F(RemoteFilesTest, ALargeBatchsTreeMemoryIsGivenBackWhenTheBatchIsDropped) {
    ASSERT_EQ(TreeSlabs(), 0u);
    // A small batch gets no room.
    Add(Batch("s", 3), Origin());
    ASSERT_TRUE(WaitApplied(3));
    EXPECT_EQ(TreeSlabs(), 0u);

    // Both workers held: the large batch waits for its check.
    auto gate = std::make_shared<Gate>();
    for (int i = 0; i < 2; ++i) core_->pool->RunAsync([gate] { gate->Wait(); }, [] {});
    ASSERT_TRUE(gate->WaitForWaiters(2));
    std::vector<std::unique_ptr<SyncFileEntry>> files = Unsigned("u", kLargeBatch);
    Add(std::move(files), Origin());
    EXPECT_GE(TreeSlabs(), 1u);
    gate->Open();
    ASSERT_TRUE(WaitUntil([&] { return controller_->GetReceivedBatches().Pending().size() == 0; }));
    EXPECT_EQ(listener_.bad.size(), static_cast<size_t>(kLargeBatch));
    EXPECT_EQ(applied_->applied.size(), 3u);
    // No chunk came from the room: all of it went with the batch.
    EXPECT_EQ(TreeSlabs(), 0u);

    // The next batch is applied as usual.
    Add(Batch("t", 2), Origin());
    ASSERT_TRUE(WaitApplied(5));
    EXPECT_TRUE(InTree("t1"));
}

TEST_F(RemoteFilesTest, StoppingWhileALargeBatchIsCheckedGivesItsTreeMemoryBack) {
    auto gate = std::make_shared<Gate>();
    for (int i = 0; i < 2; ++i) core_->pool->RunAsync([gate] { gate->Wait(); }, [] {});
    ASSERT_TRUE(gate->WaitForWaiters(2));
    Add(Unsigned("v", kLargeBatch), Origin());
    EXPECT_GE(TreeSlabs(), 1u);
    RunOnThread([&] { controller_->Stop(); });
    EXPECT_EQ(TreeSlabs(), 0u);
    // The check that ends after the stop applies and reports nothing.
    gate->Open();
    ASSERT_TRUE(WaitUntil([&] { return IsHeadBatchChecked(*controller_); }));
    EXPECT_TRUE(listener_.bad.empty());
    EXPECT_TRUE(applied_->applied.empty());
}

TEST_F(RemoteFilesTest, ABatchBeforeTheControllerIsReadyWaitsAndIsAppliedOnceItIs) {
    const std::string root = dir_ + "/second";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    RemoteAppliedWatch* applied = nullptr;
    auto controller = MakeController(&applied);
    NewLogLines();
    RunOnThread([&] {
        std::vector<std::unique_ptr<SyncFileEntry>> files = Batch("early", 2, root);
        controller->AddRemoteFiles(files, Origin());
        EXPECT_TRUE(files.empty());
        EXPECT_EQ(controller->GetReceivedBatches().GetDeferredCount(), 1u);
        EXPECT_EQ(controller->GetReceivedBatches().Pending().size(), 0u);
    });
    EXPECT_EQ(CountLines(NewLogLines(), "got 2 files from remote"), 0);
    ASSERT_TRUE(Start(*controller, root));
    ASSERT_TRUE(WaitUntil([&] {
        return applied->applied.size() == 2 && controller->GetJobQueue().IsIdle() &&
               controller->GetReceivedBatches().GetJobCount() == 0;
    }));
    EXPECT_EQ(applied->applied, (std::vector<std::string>{root + "/early0", root + "/early1"}));
    RunOnThread([&] {
        EXPECT_EQ(controller->GetReceivedBatches().GetDeferredCount(), 0u);
        EXPECT_NE(controller->Trees().FindEntry("early1"), nullptr);
    });
    EXPECT_EQ(CountLines(NewLogLines(), "got 2 files from remote (10.0.0.1:3838)"), 1);
    StopController(controller);
}

// ---- outdated job paths ----------------------------------------------------------------

TEST_F(RemoteFilesTest, AJobPathIsOutdatedWhenAnAncestorsNameChangedEvenToOneOfTheSameLength) {
    RunOnThread([&] {
        for (const char* path : {"ab", "ab/cd", "ab/cd/file"}) {
            SyncFileEntry entry(*key_, PathVector(path, '/'), root_,
                                std::string(path) == "ab/cd/file" ? kEntryFile : kEntryFolder);
            entry.SetState(SyncFileEntry::kStateCreated);
            ASSERT_NE(controller_->Changes().AddEntry(entry), nullptr);
        }
        SyncFileEntryRef file(controller_->Trees().FindEntry("ab/cd/file"));
        struct Row {
            const char* path;
            bool strict;
            bool outdated;
        };
        const Row rows[] = {
            {"ab/cd/file", true, false},
            {"xy/cd/file", true, true},
            {"ab/zz/file", true, true},
            {"ab/c/file", true, true},
            // Not strict: a live entry is never outdated.
            {"xy/cd/file", false, false},
        };
        for (const Row& row : rows) {
            EXPECT_EQ(IsEntryOutdated(*controller_, file, PathVector(row.path, '/'), row.strict),
                      row.outdated)
                << row.path << (row.strict ? " strict" : "");
        }
        EXPECT_FALSE(IsEntryOutdated(*controller_, file, PathVector(), true));
        // Without an entry: outdated once an entry stands at the path.
        EXPECT_TRUE(
            IsEntryOutdated(*controller_, SyncFileEntryRef(), PathVector("ab/cd", '/'), true));
        EXPECT_FALSE(
            IsEntryOutdated(*controller_, SyncFileEntryRef(), PathVector("ab/ce", '/'), false));
        // An entry that is gone.
        controller_->Changes().RemoveEntryNode(controller_->Trees().FindEntry("ab/cd/file"));
        EXPECT_TRUE(IsEntryOutdated(*controller_, file, PathVector("ab/cd/file", '/'), false));
    });
}

// ---- archiving ---------------------------------------------------------------------------

TEST_F(RemoteFilesTest, ArchivingTellsTheListenerOfAKeptVersionAndLogsAFailure) {
    {
        std::ofstream out(root_ + "/old.txt");
        out << "old version";
    }
    const ByteVector hash(20, 0x5A);
    NewLogLines();
    bool moved = false;
    RunOnThread([&] { moved = controller_->Disk().ArchiveFile("old.txt", hash, 11); });
    ASSERT_TRUE(moved);
    ASSERT_TRUE(WaitUntil([&] { return !listener_.archived.empty(); }));
    ASSERT_EQ(listener_.archived.size(), 1u);
    const std::string& archived = listener_.archived[0].path;
    EXPECT_EQ(archived.rfind(".sync/Archive/", 0), 0u) << archived;
    EXPECT_NE(archived.find("old"), std::string::npos) << archived;
    EXPECT_EQ(listener_.archived[0].hash, hash);
    EXPECT_EQ(listener_.archived[0].size, 11u);
    struct stat status;
    EXPECT_NE(stat((root_ + "/old.txt").c_str(), &status), 0);
    EXPECT_EQ(stat((root_ + "/" + archived).c_str(), &status), 0);

    // Without a size the version is kept but not announced.
    {
        std::ofstream out(root_ + "/unsized.txt");
        out << "x";
    }
    RunOnThread([&] { moved = controller_->Disk().ArchiveFile("unsized.txt", hash, -1); });
    EXPECT_TRUE(moved);

    int error = 0;
    RunOnThread([&] {
        moved = controller_->Disk().ArchiveFile("missing.txt", hash, 3);
        error = errno;
    });
    EXPECT_FALSE(moved);
    const std::vector<std::string> lines = NewLogLines();
    EXPECT_EQ(CountLines(lines, "unable to move file \"missing.txt\" to trash, error: " +
                                    std::to_string(error)),
              1);
    ASSERT_TRUE(WaitUntil([&] { return controller_->GetJobQueue().IsIdle(); }));
    EXPECT_EQ(listener_.archived.size(), 1u);
}

}  // namespace
