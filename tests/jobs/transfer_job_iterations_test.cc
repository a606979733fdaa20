// The iteration record of a sending job that works in iterations, the
// receiver's rule that only its own sender starts a new iteration (the
// record's signed writer, never a read-only peer passing a number on), and
// the receiver asking for a fresh exchange of pieces once it holds an
// iteration whole.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "sync/core/run_context.h"
#include "sync/fs/folder_tree_changes.h"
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
#include "sync/transfer/sync_peer.h"
#include "sync/util/files/path_vector.h"
#include "sync/util/files/sync_file_info.h"
#include "sync/util/net/sock_addr.h"
#include "sync/util/util_helpers.h"
#include "tests/fs/controller_core.h"
#include "tests/fs/scoped_event_ids.h"
#include "tests/support/temp_folder.h"

namespace {

TEST(TransferJobPrefsTest, TheRecordReadsBackAndRefusesWhatIsOutOfRange) {
    const TransferJobPrefs written{true, 7, 123456789012LL, 42};
    const TransferJobPrefs read = TransferJobPrefs::FromJson(written.ToJson());
    EXPECT_TRUE(read.valid);
    EXPECT_EQ(read.iteration, 7);
    EXPECT_EQ(read.accum_size, 123456789012LL);
    EXPECT_EQ(read.accum_count, 42);

    struct Case {
        const char* text;
        bool valid;
        int32_t iteration;
    } cases[] = {
        {"{\"iteration\":3}", true, 3},
        {"{\"accum_count\":1,\"accum_size\":2,\"iteration\":0}", true, 0},
        {"{\"accum_count\":1}", false, 0},
        {"{\"iteration\":-1}", false, 0},
        {"{\"iteration\":2147483648}", false, 0},
        {"{\"iteration\":1,\"accum_size\":-5}", false, 0},
        {"[1,2]", false, 0},
        {"not json", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        const TransferJobPrefs prefs = TransferJobPrefs::FromJson(c.text);
        EXPECT_EQ(prefs.valid, c.valid) << c.text;
        EXPECT_EQ(prefs.iteration, c.iteration) << c.text;
    }
}

class TransferJobIterationsTest : public TempFolderTest {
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
            if (job_) files = job_->GetFilesController();
            job_.reset();
        });
        if (files) {
            EXPECT_TRUE(core_->WaitUntil([&] { return files.use_count() == 1; }));
            files.reset();
        }
        core_.reset();
        TempFolderTest::TearDown();
    }

    // A receiving job at a new "dest" folder with the read-only form of
    // `secret`, its controller ready; null when it was refused.
    SlaveTransferJob* MakeReceiver(const std::string& secret,
                                   std::shared_ptr<SyncFilesController>* files) {
        const std::string dest = dir_ + "/dest";
        if (mkdir(dest.c_str(), 0700) != 0) return nullptr;
        SlaveTransferJob* job = nullptr;
        core_->RunOnThread([&] {
            std::shared_ptr<FolderKey> key =
                FolderKey::CreateFromSecret(SyncSecret::Create(secret)->GetReadOnlySecretText());
            if (!key) return;
            job_ = TransferJob::Create(core_->context, TransferJob::kSlaveTransferJob, key, dest,
                                       nullptr);
            job = dynamic_cast<SlaveTransferJob*>(job_.get());
            if (job != nullptr) *files = job->GetFilesController();
        });
        if (job == nullptr || !*files ||
            !core_->WaitUntil([&] { return (*files)->IsInitialized() && (*files)->IsIdle(); }))
            return nullptr;
        return job;
    }
    // The sender's iteration record as a merge leaves it: a service entry
    // signed by the writing key, owned by `sender`.
    void PlaceSenderRecord(SyncFilesController& files, const std::string& secret,
                           const PeerID& sender, const TransferJobPrefs& prefs) {
        core_->RunOnThread([&] {
            std::shared_ptr<FolderKey> writer = FolderKey::CreateFromSecret(secret);
            ASSERT_TRUE(writer);
            writer->SetPeerId(sender);
            SyncFileEntry entry(*writer, PathVector(std::string(kTransferJobPrefsName), '/'),
                                files.GetRootPath(), kEntrySymlink);
            entry.SetPermissions(0755);
            entry.SetTime(GetCachedWallSeconds());
            entry.SetMTime(GetCachedWallSeconds());
            entry.SetLinkContent(prefs.ToJson());
            SyncFileEntry* placed = files.Changes().AddEntry(entry);
            ASSERT_NE(placed, nullptr);
            writer->SignFile(*placed, true);
            EXPECT_EQ(placed->GetOwner(), sender);
        });
    }

    ScopedEventIds event_ids_;
    std::unique_ptr<ControllerCore> core_;
    std::unique_ptr<TransferJob> job_;
};

TEST_F(TransferJobIterationsTest, AReceiverFollowsOnlyTheIterationsOfItsRecordsWriter) {
    const std::string secret = SyncSecret::GenerateA();
    const std::string dest = dir_ + "/dest";
    std::shared_ptr<SyncFilesController> files;
    SlaveTransferJob* job = MakeReceiver(secret, &files);
    ASSERT_NE(job, nullptr);
    PeerID sender_id;
    sender_id.bytes[0] = 0x51;
    PeerID reader_id;
    reader_id.bytes[0] = 0x77;
    PlaceSenderRecord(*files, secret, sender_id, TransferJobPrefs{true, 0, 0, 0});

    BencodedDict extra;
    TransferJobPrefs{true, 1, 1000, 2}.FillDict(*extra.AddDict(kTransferJobPrefsName)->AsDict());
    struct Case {
        const PeerID* peer;
        bool ends;
        int32_t iteration;
        bool record_kept;
    } cases[] = {
        // A read-only peer's number is not followed, whatever it says.
        {&reader_id, false, 0, true},
        // The sender's is: the tree starts over and this state sync ends.
        {&sender_id, true, 1, false},
        // The same number again changes nothing.
        {&sender_id, false, 1, false},
    };
    for (const Case& c : cases) {
        core_->RunOnThread([&] {
            auto peer = std::make_shared<SyncPeer>(job->GetSettings(), *c.peer, 0, job);
            bool end = false;
            job->ProcessStateSyncExtra(peer, extra, &end);
            EXPECT_EQ(end, c.ends);
            EXPECT_EQ(job->GetIteration(), c.iteration);
            EXPECT_EQ(files->GetTree()->Find(kTransferJobPrefsName) != nullptr, c.record_kept);
        });
    }
    // A record out of range from the sender is none.
    BencodedDict wrapped;
    wrapped.AddDict(kTransferJobPrefsName)->AsDict()->SetInt64("iteration", -4);
    core_->RunOnThread([&] {
        auto peer = std::make_shared<SyncPeer>(job->GetSettings(), sender_id, 0, job);
        bool end = false;
        job->ProcessStateSyncExtra(peer, wrapped, &end);
        EXPECT_FALSE(end);
        EXPECT_EQ(job->GetIteration(), 1);
    });

    // The tree now holds the new iteration alone: a download that ends with
    // unknown files to be removed keeps what the earlier iterations brought.
    std::ofstream(dest + "/earlier.txt") << "delivered before";
    ASSERT_TRUE(job->GetSettings()->Set<bool>(TS_folder_defaults_delete_unknown_files, true));
    core_->RunOnThread([&] { job->FinishDownload(); });
    struct stat kept {};
    EXPECT_EQ(stat((dest + "/earlier.txt").c_str(), &kept), 0);
}

}  // namespace

namespace {

// A receiver whose tree is whole tells its peers once per tree: the next
// merge with each exchanges the pieces again (the sender waits on them to
// start its next iteration), whenever the last exchange was.
TEST_F(TransferJobIterationsTest, AReceiverHoldingAnIterationWholeAsksForAFreshPiecesExchange) {
    const std::string secret = SyncSecret::GenerateA();
    std::shared_ptr<SyncFilesController> files;
    SlaveTransferJob* job = MakeReceiver(secret, &files);
    ASSERT_NE(job, nullptr);
    PeerID sender_id;
    sender_id.bytes[0] = 0x52;
    const int64_t learnt = 1000;
    std::shared_ptr<SyncPeer> peer;
    core_->RunOnThread([&] {
        job->OnPeerFound(sender_id, SockAddr::FromIPv4(0x7F000001, 4000), TRANSPORT_TCP, 0x03010002,
                         ByteVector(), false);
        peer = job->FindSyncPeer(sender_id);
        ASSERT_TRUE(peer);
        peer->set_last_availability_time(learnt);
        // A tree without the sender's iteration record: no sender waits.
        job->TellPeersOfIterationHeld();
        EXPECT_EQ(peer->last_availability_time(), learnt);
    });
    ASSERT_TRUE(peer);
    PlaceSenderRecord(*files, secret, sender_id, TransferJobPrefs{true, 2, 0, 0});
    ASSERT_TRUE(core_->WaitUntil([&] { return files->IsIdle(); }));
    core_->RunOnThread([&] {
        // The iteration's tree is whole here: the next merge asks anew.
        job->TellPeersOfIterationHeld();
        EXPECT_EQ(peer->last_availability_time(), 0);
        // Once per tree: an exchange learnt since is not asked for again.
        peer->set_last_availability_time(learnt);
        job->TellPeersOfIterationHeld();
        EXPECT_EQ(peer->last_availability_time(), learnt);
    });
}

}  // namespace
