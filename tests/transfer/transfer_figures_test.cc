// The figures of a folder over a real files controller whose folder holds a
// complete file, with peers whose availability records the test sets: the
// pass over the tree (what each peer still needs, when it counts as synced,
// the files no peer can provide, the priority peers' upload work), the data
// status and its events, the speeds and the priority list read from its
// setting. The figures are driven alone, through a fake of what they ask of
// their folder.
#include "sync/transfer/transfer_figures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sync/core/core_listener_list.h"
#include "sync/core/sync_core_listener.h"
#include "sync/folder_status/folder_state.h"
#include "sync/folder_status/folder_state_owner.h"
#include "sync/folder_status/transfer_warning.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/folder_key.h"
#include "sync/settings/transfer_settings.h"
#include "sync/transfer/sync_peer.h"
#include "sync/util/base64.h"
#include "sync/util/speed_counter.h"
#include "sync/util/util_helpers.h"
#include "tests/transfer/merge_test_support.h"
#include "tests/transfer/own_file_folder_test.h"

namespace {

// What the figures ask of their folder, answered as the test sets it and
// recorded.
class FakeFiguresFolder : public TransferFiguresFolder {
public:
    SyncFilesController* GetLoadedFilesController() const override {
        return loaded ? controller : nullptr;
    }
    std::shared_ptr<TransferSettings> GetFiguresSettings() const override { return settings; }
    const FolderKey* GetFiguresKey() const override { return key; }
    uint64_t GetTunnelSpeeds() const override { return uint64_t{down} << 32 | up; }
    void OnSizeOnDiskChanged() override { ++size_changes; }
    void OnSyncedWithPeer(const SyncPeer& peer) override {
        synced.push_back(peer.peer_id().bytes[PeerID::kSize - 1]);
    }
    void ScheduleFiguresPass(const char* reason) override { passes_asked.emplace_back(reason); }
    std::string GetFiguresLogName() const override { return "figures"; }

    SyncFilesController* controller = nullptr;
    bool loaded = true;
    std::shared_ptr<TransferSettings> settings;
    const FolderKey* key = nullptr;
    uint32_t down = 0;
    uint32_t up = 0;
    int size_changes = 0;
    std::vector<int> synced;
    std::vector<std::string> passes_asked;
};

// The state the figures count the files without a source into.
class FiguresStateOwner : public NullFolderStateOwner {
public:
    std::shared_ptr<TransferSettings> GetStateSettings() const override { return settings; }
    std::shared_ptr<TransferSettings> settings;
};

// The folder events the figures send.
class FiguresEvents : public SyncCoreListener {
public:
    void OnDataTransferStarted(BaseTransfer*) override { ++started; }
    void OnDataTransferFinished(BaseTransfer*) override { ++finished; }
    void OnTransferSpeedChanged(BaseTransfer*) override { ++speed_changes; }
    void OnUploadFinished(BaseTransfer*) override { ++priority_synced; }

    int started = 0;
    int finished = 0;
    int speed_changes = 0;
    int priority_synced = 0;
};

class TransferFiguresTest : public OwnFileFolderTest {
protected:
    void SetUp() override {
        OwnFileFolderTest::SetUp();
        if (HasFatalFailure()) return;
        folder_.controller = controller_.get();
        folder_.settings = settings_;
        folder_.key = key_.get();
        owner_.settings = settings_;
        state_ = std::make_unique<FolderState>(&owner_);
        figures_ = std::make_unique<TransferFigures>(folder_, *state_, peers_, listeners_, nullptr);
        listeners_.Add(CoreListenerEntry(&events_, "events"));
        RefreshCachedClocks();
    }
    void TearDown() override {
        RunOnThread([&] {
            figures_.reset();
            peers_.clear();
            state_.reset();
        });
        OwnFileFolderTest::TearDown();
    }
    // A peer found at an address of its own, as the folder's list holds it.
    std::shared_ptr<SyncPeer> AddPeer(uint8_t last) {
        auto peer = std::make_shared<SyncPeer>(settings_, OwnFileMakePeer(last),
                                               static_cast<int32_t>(peers_.size()), nullptr,
                                               context_->general_settings);
        peer->UpdateConnectionInfo(SockAddr::FromIPv4(0x0A000000 + last, 4000), TRANSPORT_TCP,
                                   0x03010002, ByteVector(), false);
        peers_.push_back(peer);
        return peer;
    }
    void Pass() {
        RunOnThread([&] { figures_->UpdatePeersStat(); });
    }
    int32_t Status() {
        int32_t status = 0;
        RunOnThread([&] { status = figures_->ComputeStatus(); });
        return status;
    }

    FakeFiguresFolder folder_;
    FiguresStateOwner owner_;
    std::unique_ptr<FolderState> state_;
    std::vector<std::shared_ptr<SyncPeer>> peers_;
    CoreListenerList listeners_;
    FiguresEvents events_;
    std::unique_ptr<TransferFigures> figures_;
};

TEST_F(TransferFiguresTest, AFolderWithoutPeersHasNothingLeftToExchange) {
    Pass();
    EXPECT_EQ(figures_->GetDownRemaining(), 0u);
    EXPECT_EQ(figures_->GetUpRemaining(), 0u);
    EXPECT_EQ(figures_->GetBusyPeers(), 0);
    EXPECT_EQ(figures_->GetSizeStats().GetTreeSize().GetFiles(), 1u);
    EXPECT_EQ(figures_->ComputeStatus(), TransferFigures::kStatusIdle);
}

TEST_F(TransferFiguresTest, NothingIsCountedBeforeTheControllerFinishedLoading) {
    folder_.loaded = false;
    AddPeer(1);
    PeerHas(peers_[0], 0);
    Pass();
    EXPECT_EQ(figures_->GetUpRemaining(), 0u);
    EXPECT_EQ(figures_->GetSizeStats().GetTreeSize().GetFiles(), 0u);
    EXPECT_EQ(folder_.size_changes, 0);
    folder_.loaded = true;
    Pass();
    EXPECT_EQ(figures_->GetUpRemaining(), 1000u);
    EXPECT_EQ(folder_.size_changes, 1) << "the file's size on disk was counted";
}

// The folder learns of a file a peer made and whose content it lacks; the
// number of files of the no-source warning after one pass (0: no warning).
class NoSourceTest : public TransferFiguresTest {
protected:
    void SetUp() override {
        TransferFiguresTest::SetUp();
        RunOnThread([&] {
            auto entry = std::make_unique<SyncFileEntry>(
                *key_, PathVector("remote.bin", '/'), root_,
                ByteVector(std::string(20, 'r').data(), 20), 1, 5000, kEntryFile);
            entry->SetMTime(1690000000);
            entry->SetPerm(0644);
            entry->SetTime(1700000000);
            entry->SetOwnerId(OwnFileMakePeer(0x55), *key_);
            ASSERT_TRUE(key_->SignFile(*entry, false));
            std::vector<std::unique_ptr<SyncFileEntry>> batch;
            batch.push_back(std::move(entry));
            controller_->AddRemoteFiles(
                batch, std::make_shared<mergetest::PeerOrigin>(OwnFileMakePeer(0x55)));
            controller_->GetReceivedBatches().Finish();
        });
        ASSERT_TRUE(WaitUntil([&] {
            const SyncNode* node = controller_->GetTree()->Find("/remote.bin");
            return node != nullptr && node->GetEntry() != nullptr &&
                   controller_->GetJobQueue().IsIdle();
        }));
    }
    int64_t NoSourceFiles() {
        int64_t count = 0;
        RunOnThread([&] {
            for (const auto& record : state_->GetRecords()) {
                auto* warning = dynamic_cast<TransferWarning*>(record.get());
                if (warning && warning->GetWarningType() == kWarningNoSource)
                    count = warning->GetCount();
            }
        });
        return count;
    }
};

TEST_F(NoSourceTest, WithoutPeersAFileThisDeviceLacksHasNoSource) {
    Pass();
    EXPECT_EQ(NoSourceFiles(), 1);
    EXPECT_EQ(figures_->GetDownRemaining(), 0u);
}

TEST_F(NoSourceTest, UploadingBesidesDownloadingSendsNoDataTransferEvent) {
    std::shared_ptr<SyncPeer> holder = AddPeer(1);
    PeerHas(holder, static_cast<int32_t>(OwnFilePieces()));
    PeerHas(holder, 1, "/remote.bin");
    Pass();
    EXPECT_EQ(Status(), TransferFigures::kStatusDownloading);
    EXPECT_EQ(events_.started, 1);

    // A second peer lacks the own file: the folder now also uploads.
    std::shared_ptr<SyncPeer> lacking = AddPeer(2);
    PeerHas(lacking, 0);
    Pass();
    EXPECT_EQ(Status(), TransferFigures::kStatusDownloadingAndUploading);
    EXPECT_EQ(events_.started, 1);
    EXPECT_EQ(events_.finished, 0);
}

TEST_F(NoSourceTest, APeerAnnouncingAnotherRootLeavesTheNoSourceWarningEmpty) {
    std::shared_ptr<SyncPeer> peer = AddPeer(1);
    ByteVector root;
    RunOnThread([&] { root = controller_->GetTree()->GetTreeHash(); });
    // A peer whose tree differs may still bring the file: no warning.
    RunOnThread(
        [&] { peer->set_announced_root_hash(ByteVector(std::string(20, 'x').data(), 20)); });
    Pass();
    EXPECT_EQ(NoSourceFiles(), 0);
    // The same peer with this device's tree cannot bring it.
    RunOnThread([&] { peer->set_announced_root_hash(root); });
    Pass();
    EXPECT_EQ(NoSourceFiles(), 1);
}

TEST_F(TransferFiguresTest, APeerThatGetsWhatItLackedIsToldToTheFolderOnce) {
    std::shared_ptr<SyncPeer> lacking = AddPeer(1);
    std::shared_ptr<SyncPeer> holding = AddPeer(2);
    PeerHas(lacking, 0);
    const uint32_t total = OwnFilePieces();
    PeerHas(holding, static_cast<int32_t>(total));
    Pass();
    EXPECT_EQ(lacking->figures().up_bytes, 1000u);
    EXPECT_EQ(lacking->figures().up_own_bytes, 1000u);
    EXPECT_EQ(lacking->figures().up_files, 1u);
    EXPECT_TRUE(lacking->exchanging());
    EXPECT_EQ(holding->figures().synced_files, 1u);
    EXPECT_EQ(holding->figures().synced_bytes, 1000u);
    EXPECT_EQ(figures_->GetUpRemaining(), 1000u);
    EXPECT_EQ(figures_->GetBusyPeers(), 1);
    // The peer that never had anything to exchange is synced without being
    // told.
    EXPECT_NE(holding->synced_since(), 0);
    EXPECT_TRUE(folder_.synced.empty());

    PeerHas(lacking, static_cast<int32_t>(total));
    Pass();
    Pass();
    EXPECT_EQ(folder_.synced, std::vector<int>{1});
    EXPECT_FALSE(lacking->exchanging());
    EXPECT_EQ(figures_->GetUpRemaining(), 0u);
    EXPECT_GE(figures_->GetLastSyncCompleted(), lacking->synced_since());
}

TEST_F(TransferFiguresTest, TheDataTransferEventsFollowTheFolderStatus) {
    std::shared_ptr<SyncPeer> lacking = AddPeer(1);
    const int32_t total = static_cast<int32_t>(OwnFilePieces());
    // The peer lacks the file, then holds it; a pass that changes nothing
    // sends nothing.
    struct Step {
        int32_t peer_has;
        int32_t status;
        int started;
        int finished;
    } steps[] = {{0, TransferFigures::kStatusUploading, 1, 0},
                 {0, TransferFigures::kStatusUploading, 1, 0},
                 {total, TransferFigures::kStatusIdle, 1, 1},
                 {total, TransferFigures::kStatusIdle, 1, 1}};
    for (const Step& step : steps) {
        PeerHas(lacking, step.peer_has);
        Pass();
        EXPECT_EQ(Status(), step.status);
        EXPECT_EQ(events_.started, step.started);
        EXPECT_EQ(events_.finished, step.finished);
    }
}

TEST_F(TransferFiguresTest, SpeedsComeFromTheTunnelsAndTheMeterGivesTheTotalsAndTimesLeft) {
    std::shared_ptr<SyncPeer> lacking = AddPeer(1);
    PeerHas(lacking, 0);
    Pass();
    ASSERT_EQ(figures_->GetUpRemaining(), 1000u);

    folder_.down = 3000;
    folder_.up = 1000;
    RunOnThread([&] { figures_->UpdateSpeeds(); });
    EXPECT_EQ(figures_->GetDownSpeed(), 3000u);
    EXPECT_EQ(figures_->GetUpSpeed(), 1000u);
    EXPECT_EQ(events_.speed_changes, 1);
    // Nothing counted yet: no time left can be told.
    EXPECT_EQ(figures_->GetUpEta(), 0u);
    RunOnThread([&] { figures_->UpdateSpeeds(); });
    EXPECT_EQ(events_.speed_changes, 1);

    // The meter takes a sample once its period is long enough.
    figures_->GetTraffic().Add(0, 400);
    std::this_thread::sleep_for(std::chrono::milliseconds(SpeedCounter::kMinSampleMs + 50));
    RunOnThread([&] { figures_->UpdateSpeeds(); });
    EXPECT_EQ(figures_->GetUpTransferred(), 400u);
    EXPECT_EQ(figures_->GetDownTransferred(), 0u);
    const uint64_t rate = figures_->GetTraffic().GetUpSpeed();
    ASSERT_GT(rate, 0u);
    EXPECT_EQ(figures_->GetUpEta(), 1000u / rate);
    EXPECT_GT(figures_->GetUpEta(), 0u);
    EXPECT_EQ(figures_->GetDownEta(), 0u);

    folder_.up = 0;
    RunOnThread([&] { figures_->UpdateSpeeds(); });
    EXPECT_EQ(figures_->GetUpSpeed(), 0u);
    EXPECT_EQ(events_.speed_changes, 2);
}

TEST_F(TransferFiguresTest, PriorityPeersDecideTheUploadWork) {
    std::shared_ptr<SyncPeer> priority = AddPeer(1);
    std::shared_ptr<SyncPeer> other = AddPeer(2);
    PeerHas(priority, 0);
    PeerHas(other, 0);
    RunOnThread([&] { figures_->ApplyReferencePeers(OwnFileMakePeer(1).ToHex(), nullptr); });
    Pass();
    EXPECT_TRUE(priority->is_priority_peer());
    EXPECT_FALSE(other->is_priority_peer());
    EXPECT_EQ(figures_->GetUpRemaining(), 2000u);
    EXPECT_EQ(figures_->GetUpWorkLeft(), 1000u);
    EXPECT_EQ(figures_->GetUpWorkTotal(), 1000u);
    EXPECT_EQ(figures_->GetProgressPercent(), 0);

    // Once the priority peer holds everything, the listeners hear it once,
    // though the other peer still lacks the file.
    const uint32_t total = OwnFilePieces();
    PeerHas(priority, static_cast<int32_t>(total));
    Pass();
    EXPECT_EQ(figures_->GetUpRemaining(), 1000u);
    EXPECT_EQ(figures_->GetUpWorkLeft(), 0u);
    EXPECT_EQ(events_.priority_synced, 1);
    Pass();
    EXPECT_EQ(events_.priority_synced, 1);
}

TEST_F(TransferFiguresTest, ThePriorityListKeepsOnlyOtherPeers) {
    const std::string own = OwnFileMakePeer(0x99).ToHex();
    const std::string one = OwnFileMakePeer(1).ToHex();
    struct Case {
        std::string text;
        size_t count;
    } cases[] = {
        {own, 0},
        {";;", 0},
        {one + ";" + one, 2},
        {one + ";;" + own + ";" + std::string(40, '0'), 1},
        {Base32Encode(OwnFileMakePeer(2).ToByteVector()), 1},
        {"#!?", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        RunOnThread([&] { figures_->ApplyReferencePeers(c.text, nullptr); });
        EXPECT_EQ(figures_->GetPriorityPeers().size(), c.count);
    }
    // The same text as before changes nothing and asks for no pass.
    const size_t asked = folder_.passes_asked.size();
    const std::string text = one;
    RunOnThread([&] { figures_->ApplyReferencePeers(one, &text); });
    EXPECT_EQ(folder_.passes_asked.size(), asked);
    EXPECT_EQ(figures_->GetPriorityPeers().size(), 0u);
}

}  // namespace
