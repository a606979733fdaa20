// A sending job over a real files controller on the core's thread: its
// commit waits while lazy indexing leaves a file without the hash the
// receivers need, and its files list leaves the system's own entries (the
// commit entry among them) out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/run_context.h"
#include "sync/fs/jobs/entry_job_controller.h"
#include "sync/fs/received_batches.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/jobs/receiving_job.h"
#include "sync/jobs/sending_jobs.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/base64.h"
#include "sync/util/util_helpers.h"
#include "tests/fs/controller_core.h"
#include "tests/fs/scoped_event_ids.h"
#include "tests/support/temp_folder.h"

namespace {

// Runs sending and receiving jobs against a live files controller and checks when a commit takes
// effect and which files are listed. Job and controller calls go mostly through RunOnThread, which
// the tests rely on to have finished before they read the locals its lambda filled. WaitUntil
// covers work that ends later, such as indexing and merging. The core, the job and the event ids
// are shared by the fixture, and TearDown lets go of the job first, then the controller, then the
// core. An ASSERT inside a lambda leaves that lambda alone, so results that matter are checked
// again outside it.
class TransferJobFilesTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        ZuveZoruzedOruruv::Hooks hooks;
        hooks.clock = [] {
            SetCachedSteadySeconds(GetSteadySeconds());
            return GetCachedSteadySeconds();
        };
        core_ = std::make_unique<ControllerCore>(std::move(hooks));
        RefreshCachedClocks();
    }
    void TearDown() override {
        std::shared_ptr<SyncFilesController> files;
        core_->RunOnThread([&] {
            // Taken before the job goes, so that the controller outlives it here and its remaining
            // owners can be counted.
            if (job_) files = job_->GetFilesController();
            job_.reset();
        });
        if (files) {
            // A count of 1 means this local is the last owner, so the reset below is what ends the
            // controller.
            EXPECT_TRUE(core_->WaitUntil([&] { return files.use_count() == 1; }));
            // Read while the controller still counts as live. Read after the reset, it could
            // already be the lower number and the wait below would never end.
            const int64_t live = SyncFilesController::GetLiveCount();
            files.reset();
            // The controller's end may come after reset() returns, so the core has to stay up
            // until the count drops.
            EXPECT_TRUE(
                core_->WaitUntil([&] { return SyncFilesController::GetLiveCount() < live; }));
        }
        core_.reset();
        TempFolderTest::TearDown();
    }

    // A sending job of `source`, committed, with its source indexed.
    MasterTransferJob* StartSending(const std::string& source) {
        // Commit comes after AddPath because a sending job with no path ignores its commit. The
        // source folder and its files must exist before this call.
        core_->RunOnThread([&] {
            std::shared_ptr<FolderKey> key = FolderKey::CreateFromSecret(SyncSecret::GenerateA());
            ASSERT_TRUE(key);
            PeerID peer;
            peer.bytes[0] = 0x51;
            key->SetPeerId(peer);
            job_ = TransferJob::Create(core_->context, TransferJob::kMasterTransferJob, key,
                                       std::string(), nullptr);
            ASSERT_TRUE(job_);
            ASSERT_TRUE(job_->AddPath(source, "src"));
            job_->Commit();
        });
        // Also covers a failed ASSERT in the lambda above: job_ is then null, the cast gives null,
        // and the caller stops at its own check.
        auto* job = dynamic_cast<MasterTransferJob*>(job_.get());
        if (job == nullptr) return nullptr;
        std::shared_ptr<SyncFilesController> files;
        core_->RunOnThread([&] { files = job->GetFilesController(); });
        EXPECT_TRUE(files);
        if (!files) return nullptr;
        // The scan is asked for only once the controller reports itself initialized.
        EXPECT_TRUE(core_->WaitUntil([&] { return files->IsInitialized(); }));
        core_->RunOnThread([&] { files->StartPeriodicScan(); });
        // No scan and an idle queue are also true before the first scan begins, so finding a.bin
        // is what shows that indexing took place. Each caller must therefore put an a.bin at the
        // top of its source, or this wait fails.
        EXPECT_TRUE(core_->WaitUntil([&] {
            return !files->IsScanInProgress() && files->GetJobQueue().IsIdle() &&
                   files->GetTree()->Find("a.bin") != nullptr;
        }));
        return job;
    }

    // Indexed entries are stamped with event numbers.
    ScopedEventIds event_ids_;
    std::unique_ptr<ControllerCore> core_;
    std::unique_ptr<TransferJob> job_;
};

// Looks at the job just after indexing, then turns the two settings one at a time to show that the
// commit is held only while both are on.
TEST_F(TransferJobFilesTest, TheCommitWaitsForTheOwnersHashesWhereLazyIndexingLeftThemOut) {
    const std::string source = dir_ + "/src";
    ASSERT_EQ(mkdir(source.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((source + "/sub").c_str(), 0700), 0);
    std::ofstream(source + "/a.bin", std::ios::binary) << std::string(5000, 'a');
    std::ofstream(source + "/sub/b.txt") << "b";
    MasterTransferJob* job = StartSending(source);
    ASSERT_NE(job, nullptr);
    std::shared_ptr<TransferSettings> settings = job->GetSettings();
    ASSERT_TRUE(settings);

    // Each flag starts as the opposite of what is expected, so a lambda that left early could not
    // pass for a right answer.
    bool unhashed = false;
    bool ready = true;
    bool applied = true;
    core_->RunOnThread([&] {
        EXPECT_EQ(job->GetState(), TransferJob::kWorking);
        const SyncNode* node = job->GetFilesController()->GetTree()->Find("a.bin");
        unhashed = node != nullptr && node->GetEntry() != nullptr &&
                   node->GetEntry()->GetFileHash().IsEmpty();
        ready = job->AreOwnerHashesReady();
        // Tried while the hash is missing: it must return false and, as checked below, leave no
        // commit entry behind.
        applied = job->ApplyCommit();
    });
    // Found lazily: no hash until a peer asks, and no commit before it.
    ASSERT_TRUE(settings->Get<bool>(TS_lazy_indexing));
    // The two refusals below mean something only if lazy indexing is on and the file has no hash,
    // so the test stops here otherwise.
    ASSERT_TRUE(unhashed);
    EXPECT_FALSE(ready);
    EXPECT_FALSE(applied);
    core_->RunOnThread([&] { EXPECT_FALSE(job->HasCommitEntry()); });

    // Either switch off lets the commit go.
    struct Case {
        bool lazy;
        bool force;
        // Only lazy and force together hold the commit back. The order of the rows matters too:
        // the last one leaves lazy on and force off, and ApplyCommit further down runs under those
        // values.
        bool ready;
    } cases[] = {{true, true, false}, {false, true, true}, {true, false, true}};
    for (const Case& c : cases) {
        ASSERT_TRUE(settings->Set<bool>(TS_lazy_indexing, c.lazy));
        ASSERT_TRUE(settings->Set<bool>(TS_transfer_job_force_owner_to_hash_file, c.force));
        core_->RunOnThread([&] { ready = job->AreOwnerHashesReady(); });
        EXPECT_EQ(ready, c.ready) << c.lazy << c.force;
    }
    // ApplyCommit is called again until it returns true, since one call may come too early.
    EXPECT_TRUE(core_->WaitUntil([&] { return job->ApplyCommit(); }));
    core_->RunOnThread([&] {
        EXPECT_TRUE(job->HasCommitEntry());
        // Applying the commit is also what moves the sender from working to seeding.
        EXPECT_EQ(job->GetState(), TransferJob::kSeeding);
    });
}

TEST_F(TransferJobFilesTest, TheFilesListNamesTheTopLevelEntriesLessTheSystemsOwn) {
    const std::string source = dir_ + "/src";
    ASSERT_EQ(mkdir(source.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((source + "/sub").c_str(), 0700), 0);
    std::ofstream(source + "/a.bin", std::ios::binary) << std::string(100, 'a');
    std::ofstream(source + "/sub/b.txt") << "b";
    MasterTransferJob* job = StartSending(source);
    ASSERT_NE(job, nullptr);
    // With this off the commit need not wait for the hash of a.bin, which this test has no
    // interest in.
    ASSERT_TRUE(job->GetSettings()->Set<bool>(TS_transfer_job_force_owner_to_hash_file, false));
    EXPECT_TRUE(core_->WaitUntil([&] { return job->ApplyCommit(); }));

    std::vector<std::string> files;
    TransferJob::DownloadedFiles downloaded;
    bool has_commit = false;
    core_->RunOnThread([&] {
        has_commit = job->GetFilesController()->GetTree()->Find("transfer_job_commit") != nullptr;
        files = job->GetFiles();
        downloaded = job->GetDownloadedFiles();
    });
    // Shows that the commit entry is in the tree, so its absence from the lists below comes from
    // filtering and not from a missing entry.
    ASSERT_TRUE(has_commit);
    // Sorted because the order of the list is not part of what is checked.
    std::sort(files.begin(), files.end());
    // GetFiles gives full paths on disk. The folder sub stands for its content, so sub/b.txt does
    // not appear, nor does the tree path "src" given to AddPath.
    EXPECT_EQ(files, (std::vector<std::string>{source + "/a.bin", source + "/sub"}));
    // Here the folder is given once, and the names are relative to it.
    EXPECT_EQ(downloaded.path, source);
    std::sort(downloaded.names.begin(), downloaded.names.end());
    EXPECT_EQ(downloaded.names, (std::vector<std::string>{"a.bin", "sub"}));
}

// The sender's device, as a receiving job's files controller hears of it.
class CommitSenderOrigin : public EntryOrigin {
public:
    bool IsEncrypted() const override { return false; }
    PeerID GetPeerId() const override {
        PeerID peer;
        // The same id that the receive helper below sets as owner of each entry, so sender and
        // owner agree.
        peer.bytes[0] = 0x52;
        return peer;
    }
    SockAddr GetAddress() const override { return SockAddr(0x7F000001, 3839); }
};

// Takes the receiver through two commits over one unchanged tree: the first brings it to seeding,
// the second sends it back to waiting and then to seeding with the later expiration.
TEST_F(TransferJobFilesTest, ASeedingReceiverReadsACommitWrittenAgainWithANewExpiration) {
    const std::string destination = dir_ + "/dest";
    ASSERT_EQ(mkdir(destination.c_str(), 0700), 0);
    std::shared_ptr<FolderKey> key = FolderKey::CreateFromSecret(SyncSecret::GenerateA());
    ASSERT_TRUE(key);
    SlaveTransferJob* job = nullptr;
    std::shared_ptr<SyncFilesController> files;
    core_->RunOnThread([&] {
        job_ = TransferJob::Create(core_->context, TransferJob::kSlaveTransferJob, key, destination,
                                   nullptr);
        ASSERT_TRUE(job_);
        job = dynamic_cast<SlaveTransferJob*>(job_.get());
        files = job_->GetFilesController();
    });
    ASSERT_NE(job, nullptr);
    ASSERT_TRUE(files);
    ASSERT_TRUE(core_->WaitUntil([&] { return files->IsInitialized(); }));
    // Each entry as the sender's: signed anew, so each version counts as
    // the newer one.
    auto receive = [&](std::unique_ptr<SyncFileEntry> entry) {
        PeerID owner;
        owner.bytes[0] = 0x52;
        entry->SetOwnerId(owner, *key);
        ASSERT_TRUE(key->SignFile(*entry, true));
        std::vector<std::unique_ptr<SyncFileEntry>> batch;
        batch.push_back(std::move(entry));
        // Queues a batch of one entry and closes it with Finish.
        core_->RunOnThread([&] {
            files->AddRemoteFiles(batch, std::make_shared<CommitSenderOrigin>());
            files->GetReceivedBatches().Finish();
        });
        // Merging goes on after the call above returns. With no batch pending, no batch job left
        // and an idle queue, the entry has been dealt with and the next step can rely on the tree.
        ASSERT_TRUE(core_->WaitUntil([&] {
            return files->GetReceivedBatches().Pending().size() == 0 &&
                   files->GetReceivedBatches().GetJobCount() == 0 && files->GetJobQueue().IsIdle();
        }));
    };
    // The sender committed one folder.
    auto folder = std::make_unique<SyncFileEntry>(*key, PathVector(std::string("album"), '/'),
                                                  destination, kEntryFolder);
    folder->SetMTime(1700000000);
    folder->SetPerm(0755);
    receive(std::move(folder));
    ByteVector committed;
    // Taken once the folder is merged and before any commit arrives. Both commits carry this hash,
    // as the folder does not change between them.
    core_->RunOnThread([&] { committed = CurrentTreeHash(*files->GetTree()); });
    ASSERT_FALSE(committed.empty());
    // A commit written again keeps the time of the first, as the sender
    // writes it.
    auto receive_commit = [&](int64_t expiration) {
        // The expiration is an absolute time in seconds, and the tree hash goes in as Base32 text.
        // The whole payload travels as the link content of a symlink entry.
        const std::string payload =
            "{\"command\":{},\"complete_command\":{},\"expiration\":" + std::to_string(expiration) +
            ",\"tree_hash\":\"" + Base32Encode(committed) + "\"}";
        auto entry = std::make_unique<SyncFileEntry>(
            *key, PathVector(std::string("transfer_job_commit"), '/'), destination, kEntrySymlink);
        // Both commits have equal times, so the receiver can't tell the second from the first by
        // its date; the content and the signature differ.
        entry->SetTime(1700000000);
        entry->SetMTime(1700000000);
        entry->SetLinkContent(payload);
        receive(std::move(entry));
    };
    // An hour ahead of the wall clock, so that the job does not expire during the test.
    const int64_t first = static_cast<int64_t>(time(nullptr)) + 3600;
    receive_commit(first);
    // The job is asked to check again on each try, until it finds its tree matching the commit.
    EXPECT_TRUE(core_->WaitUntil([&] {
        job->CheckCompletion();
        return job->GetState() == TransferJob::kSeeding;
    }));
    // The value is taken as it stands in the payload, with no current time added to it.
    core_->RunOnThread([&] { EXPECT_EQ(job->GetExpiration(), first); });

    // The commit written again while the receiver seeds: it waits for the
    // commit anew and takes the new end.
    const int64_t second = first + 86400;
    receive_commit(second);
    int32_t state = -1;
    // Read before the test calls CheckCompletion again, which would carry the job on to seeding
    // and hide this state.
    core_->RunOnThread([&] { state = job->GetState(); });
    EXPECT_EQ(state, TransferJob::kWaitingCommit);
    EXPECT_TRUE(core_->WaitUntil([&] {
        job->CheckCompletion();
        // Both are needed: seeding alone was already true under the first commit, with the old
        // expiration.
        return job->GetState() == TransferJob::kSeeding && job->GetExpiration() == second;
    }));
}

// No path is added and nothing is committed, so the job has no controller to ask. Both lists must
// come back empty instead of failing.
TEST_F(TransferJobFilesTest, AJobWithoutAFilesControllerListsNothing) {
    core_->RunOnThread([&] {
        std::shared_ptr<FolderKey> key = FolderKey::CreateFromSecret(SyncSecret::GenerateA());
        job_ = TransferJob::Create(core_->context, TransferJob::kMasterTransferJob, key,
                                   std::string(), nullptr);
        ASSERT_TRUE(job_);
        EXPECT_TRUE(job_->GetFiles().empty());
        EXPECT_TRUE(job_->GetDownloadedFiles().names.empty());
    });
}

}  // namespace
