// A folder over a real files controller whose folder holds a complete
// file, with peers whose availability records the test sets: the
// statistics pass (what each peer still needs, when it counts as synced,
// one history event per change, the priority peers' upload work, the
// priority list read from its setting) and the state notifications a peer
// sends.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sync/core/core_listener_list.h"
#include "sync/core/run_context.h"
#include "sync/core/scheduled_task.h"
#include "sync/core/sync_core_listener.h"
#include "sync/core/sync_event.h"
#include "sync/core/sync_log_controller.h"
#include "sync/folder_status/transfer_warning.h"
#include "sync/fs/folder_entry_trees.h"
#include "sync/fs/jobs/torrent_hash_controller.h"
#include "sync/fs/received_batches.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/folder_acl.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/transfer/base_transfer.h"
#include "sync/transfer/concurrent_merge_controller.h"
#include "sync/transfer/folder_peer_discovery.h"
#include "sync/transfer/peer_message_connection.h"
#include "sync/transfer/sync_folder_merge_controller.h"
#include "sync/transfer/sync_peer.h"
#include "sync/util/base64.h"
#include "sync/util/speed_counter.h"
#include "sync/util/sync_serializer.h"
#include "sync/util/util_helpers.h"
#include "tests/fs/controller_thread_test.h"
#include "tests/fs/log_lines.h"
#include "tests/keys/acl_test_support.h"
#include "tests/transfer/merge_test_support.h"
#include "tests/transfer/test_folder.h"

namespace {

// A discovery whose tunnels run at the speeds the test sets.
class SpeedDiscovery : public NullFolderPeerDiscovery {
public:
    uint64_t GetTotalSpeed() const override { return uint64_t{down} << 32 | up; }

    uint32_t down = 0;
    uint32_t up = 0;
};

class StatsFolder : public TestFolder {
public:
    void RecordSyncedWithPeer(const SyncPeer& peer) override {
        synced.push_back(peer.peer_id().bytes[PeerID::kSize - 1]);
        BaseTransfer::RecordSyncedWithPeer(peer);
    }
    using BaseTransfer::UpdatePeersStat;

    std::vector<int> synced;
    // The core's services as the folder finds them; none unless set.
    std::shared_ptr<RunContext> context;
    std::shared_ptr<SpeedDiscovery> discovery;

protected:
    const RunContext* GetRunContext() const override { return context.get(); }
    std::shared_ptr<FolderPeerDiscovery> CreateDiscovery() override { return discovery; }
};

// The folder events the statistics send.
class EventCounter : public SyncCoreListener {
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

PeerID PeerStatisticsMakePeer(uint8_t last) {
    PeerID id;
    id.bytes[0] = 0x40;
    id.bytes[PeerID::kSize - 1] = last;
    return id;
}

class PeerStatisticsTest : public ScannedFolderTest {
protected:
    void SetUp() override {
        ScannedFolderTest::SetUp();
        hash_ = std::make_shared<TorrentHashController>(context_);
        context_->hash_controller = hash_;
        key_ = FolderKey::CreateFromSecret(
            std::string("A").append(Base32Encode(ByteVector(std::string(20, '\x33').data(), 20))));
        ASSERT_TRUE(key_);
        key_->SetPeerId(PeerStatisticsMakePeer(0x99));
        root_ = dir_ + "/folder";
        ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
        Put(root_ + "/own.bin", std::string(1000, 'o'));
        settings_ = PrivateDriveSettings();
        controller_ = std::make_shared<SyncFilesController>(settings_, context_);
        ASSERT_TRUE(StartScanned(*controller_, root_, key_, "/own.bin"));
        folder_ = std::make_unique<StatsFolder>();
        folder_->key = key_;
        folder_->settings = settings_;
        folder_->SetFilesController(controller_);
        RefreshCachedClocks();
    }
    void TearDown() override {
        RunOnThread([&] { folder_.reset(); });
        StopController(controller_);
        context_->hash_controller.reset();
        hash_.reset();
        ScannedFolderTest::TearDown();
    }
    std::shared_ptr<SyncPeer> AddPeer(uint8_t last) {
        std::shared_ptr<SyncPeer> peer;
        RunOnThread([&] {
            folder_->OnPeerFound(PeerStatisticsMakePeer(last),
                                 SockAddr::FromIPv4(0x0A000000 + last, 4000), TRANSPORT_TCP,
                                 0x03010002, ByteVector(), false);
            peer = folder_->FindSyncPeer(PeerStatisticsMakePeer(last));
        });
        return peer;
    }
    // The peer holds `have` of the pieces of the file at `path`.
    void PeerHas(const std::shared_ptr<SyncPeer>& peer, int32_t have,
                 const std::string& path = "/own.bin") {
        RunOnThread([&] {
            const SyncNode* node = controller_->GetTree()->Find(path);
            ASSERT_TRUE(node && node->GetEntry());
            const SyncFileEntry& entry = *node->GetEntry();
            controller_->Trees().Availability().UpdatePeerFile(
                peer->index(), entry.GetSerial(), have, nullptr, 0, entry.GetTotalPieces(),
                &key_->GetHashProvider());
        });
    }
    void Pass() {
        RunOnThread([&] { folder_->UpdatePeersStat(); });
    }
    uint32_t OwnFilePieces() {
        uint32_t total = 0;
        RunOnThread([&] {
            total = controller_->GetTree()->Find("/own.bin")->GetEntry()->GetTotalPieces();
        });
        return total;
    }

    std::shared_ptr<TorrentHashController> hash_;
    std::shared_ptr<FolderKey> key_;
    std::string root_;
    std::shared_ptr<TransferSettings> settings_;
    std::shared_ptr<SyncFilesController> controller_;
    std::unique_ptr<StatsFolder> folder_;
};

TEST_F(PeerStatisticsTest, AFolderWithoutPeersHasNothingLeftToExchange) {
    Pass();
    EXPECT_EQ(folder_->GetDownRemaining(), 0u);
    EXPECT_EQ(folder_->GetUpRemaining(), 0u);
    EXPECT_EQ(folder_->GetBusyPeers(), 0);
    EXPECT_EQ(folder_->GetSizeStats().GetTreeSize().GetFiles(), 1u);
}

// The folder learns of a file a peer made and whose content it lacks; the
// number of files of the no-source warning after one pass (0: no warning).
class NoSourceTest : public PeerStatisticsTest {
protected:
    void SetUp() override {
        PeerStatisticsTest::SetUp();
        RunOnThread([&] {
            auto entry = std::make_unique<SyncFileEntry>(
                *key_, PathVector("remote.bin", '/'), root_,
                ByteVector(std::string(20, 'r').data(), 20), 1, 5000, kEntryFile);
            entry->SetMTime(1690000000);
            entry->SetPerm(0644);
            entry->SetTime(1700000000);
            entry->SetOwnerId(PeerStatisticsMakePeer(0x55), *key_);
            ASSERT_TRUE(key_->SignFile(*entry, false));
            std::vector<std::unique_ptr<SyncFileEntry>> batch;
            batch.push_back(std::move(entry));
            controller_->AddRemoteFiles(
                batch, std::make_shared<mergetest::PeerOrigin>(PeerStatisticsMakePeer(0x55)));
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
            for (const auto& record : folder_->GetFolderState().GetRecords()) {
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
    EXPECT_EQ(folder_->GetDownRemaining(), 0u);
}

TEST_F(NoSourceTest, UploadingBesidesDownloadingSendsNoDataTransferEvent) {
    EventCounter events;
    RunOnThread([&] { folder_->AddListener(CoreListenerEntry(&events, "events")); });
    std::shared_ptr<SyncPeer> holder = AddPeer(1);
    PeerHas(holder, static_cast<int32_t>(OwnFilePieces()));
    PeerHas(holder, 1, "/remote.bin");
    Pass();
    int32_t status = 0;
    RunOnThread([&] { status = folder_->ComputeStatus(); });
    EXPECT_EQ(status, BaseTransfer::kStatusDownloading);
    EXPECT_EQ(events.started, 1);

    // A second peer lacks the own file: the folder now also uploads.
    std::shared_ptr<SyncPeer> lacking = AddPeer(2);
    PeerHas(lacking, 0);
    Pass();
    RunOnThread([&] { status = folder_->ComputeStatus(); });
    EXPECT_EQ(status, BaseTransfer::kStatusDownloadingAndUploading);
    EXPECT_EQ(events.started, 1);
    EXPECT_EQ(events.finished, 0);
    RunOnThread([&] { folder_->RemoveListener(&events); });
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

TEST_F(PeerStatisticsTest, APeerThatGetsWhatItLackedWritesOneHistoryEvent) {
    SyncLogController::Options options;
    options.path = dir_ + "/history.dat";
    auto history = std::make_shared<SyncLogController>(context_->settings, options);
    history->Start();
    history->SetPeerName(PeerStatisticsMakePeer(1).ToByteVector(), "laptop");
    folder_->context = std::make_shared<RunContext>(*context_);
    folder_->context->history = history;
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
    EXPECT_EQ(folder_->GetUpRemaining(), 1000u);
    EXPECT_EQ(folder_->GetBusyPeers(), 1);
    // The peer that never had anything to exchange is synced without an
    // event.
    EXPECT_NE(holding->synced_since(), 0);
    EXPECT_TRUE(folder_->synced.empty());

    PeerHas(lacking, static_cast<int32_t>(total));
    Pass();
    Pass();
    EXPECT_EQ(folder_->synced, std::vector<int>{1});
    std::vector<std::string> events;
    history->ForEachEvent([&](const SyncEvent& event) {
        events.push_back(event.msg);
        return true;
    });
    EXPECT_EQ(events, std::vector<std::string>{"Finished syncing with laptop"});
    EXPECT_FALSE(lacking->exchanging());
    EXPECT_EQ(folder_->GetUpRemaining(), 0u);
    EXPECT_GE(folder_->GetLastSyncCompleted(), lacking->synced_since());
}

TEST_F(PeerStatisticsTest, TheDataTransferEventsFollowTheFolderStatus) {
    EventCounter events;
    RunOnThread([&] { folder_->AddListener(CoreListenerEntry(&events, "events")); });
    std::shared_ptr<SyncPeer> lacking = AddPeer(1);
    const int32_t total = static_cast<int32_t>(OwnFilePieces());
    // The peer lacks the file, then holds it; a pass that changes nothing
    // sends nothing.
    struct Step {
        int32_t peer_has;
        int32_t status;
        int started;
        int finished;
    } steps[] = {{0, BaseTransfer::kStatusUploading, 1, 0},
                 {0, BaseTransfer::kStatusUploading, 1, 0},
                 {total, BaseTransfer::kStatusIdle, 1, 1},
                 {total, BaseTransfer::kStatusIdle, 1, 1}};
    for (const Step& step : steps) {
        PeerHas(lacking, step.peer_has);
        Pass();
        int32_t status = 0;
        RunOnThread([&] { status = folder_->ComputeStatus(); });
        EXPECT_EQ(status, step.status);
        EXPECT_EQ(events.started, step.started);
        EXPECT_EQ(events.finished, step.finished);
    }
    RunOnThread([&] { folder_->RemoveListener(&events); });
}

TEST_F(PeerStatisticsTest, SpeedsComeFromTheTunnelsAndTheMeterGivesTheTotalsAndTimesLeft) {
    EventCounter events;
    folder_->discovery = std::make_shared<SpeedDiscovery>();
    RunOnThread([&] {
        folder_->AddListener(CoreListenerEntry(&events, "events"));
        folder_->StartDiscovery();
    });
    std::shared_ptr<SyncPeer> lacking = AddPeer(1);
    PeerHas(lacking, 0);
    Pass();
    ASSERT_EQ(folder_->GetUpRemaining(), 1000u);

    folder_->discovery->down = 3000;
    folder_->discovery->up = 1000;
    RunOnThread([&] { folder_->UpdateSpeeds(); });
    EXPECT_EQ(folder_->GetDownSpeed(), 3000u);
    EXPECT_EQ(folder_->GetUpSpeed(), 1000u);
    EXPECT_EQ(events.speed_changes, 1);
    // Nothing counted yet: no time left can be told.
    EXPECT_EQ(folder_->GetUpEta(), 0u);
    RunOnThread([&] { folder_->UpdateSpeeds(); });
    EXPECT_EQ(events.speed_changes, 1);

    // The meter takes a sample once its period is long enough.
    folder_->GetTraffic().Add(0, 400);
    std::this_thread::sleep_for(std::chrono::milliseconds(SpeedCounter::kMinSampleMs + 50));
    RunOnThread([&] { folder_->UpdateSpeeds(); });
    EXPECT_EQ(folder_->GetUpTransferred(), 400u);
    EXPECT_EQ(folder_->GetDownTransferred(), 0u);
    const uint64_t rate = folder_->GetTraffic().GetUpSpeed();
    ASSERT_GT(rate, 0u);
    EXPECT_EQ(folder_->GetUpEta(), 1000u / rate);
    EXPECT_GT(folder_->GetUpEta(), 0u);
    EXPECT_EQ(folder_->GetDownEta(), 0u);

    folder_->discovery->up = 0;
    RunOnThread([&] { folder_->UpdateSpeeds(); });
    EXPECT_EQ(folder_->GetUpSpeed(), 0u);
    EXPECT_EQ(events.speed_changes, 2);
    RunOnThread([&] {
        folder_->RemoveListener(&events);
        folder_->StopDiscovery();
    });
}

TEST_F(PeerStatisticsTest, PriorityPeersDecideTheUploadWork) {
    std::shared_ptr<SyncPeer> priority = AddPeer(1);
    std::shared_ptr<SyncPeer> other = AddPeer(2);
    PeerHas(priority, 0);
    PeerHas(other, 0);
    RunOnThread([&] { folder_->ApplyReferencePeers(PeerStatisticsMakePeer(1).ToHex(), nullptr); });
    Pass();
    EXPECT_TRUE(priority->is_priority_peer());
    EXPECT_FALSE(other->is_priority_peer());
    EXPECT_EQ(folder_->GetUpRemaining(), 2000u);
    EXPECT_EQ(folder_->GetUpWorkLeft(), 1000u);
    EXPECT_EQ(folder_->GetUpWorkTotal(), 1000u);

    // Once the priority peer holds everything, the listeners hear it once,
    // though the other peer still lacks the file.
    EventCounter events;
    RunOnThread([&] { folder_->AddListener(CoreListenerEntry(&events, "events")); });
    const uint32_t total = OwnFilePieces();
    PeerHas(priority, static_cast<int32_t>(total));
    Pass();
    EXPECT_EQ(folder_->GetUpRemaining(), 1000u);
    EXPECT_EQ(folder_->GetUpWorkLeft(), 0u);
    EXPECT_EQ(events.priority_synced, 1);
    Pass();
    EXPECT_EQ(events.priority_synced, 1);
    RunOnThread([&] { folder_->RemoveListener(&events); });
}

TEST_F(PeerStatisticsTest, ThePriorityListKeepsOnlyOtherPeers) {
    const std::string own = PeerStatisticsMakePeer(0x99).ToHex();
    const std::string one = PeerStatisticsMakePeer(1).ToHex();
    struct Case {
        std::string text;
        size_t count;
    } cases[] = {
        {own, 0},
        {";;", 0},
        {one + ";" + one, 2},
        {one + ";;" + own + ";" + std::string(40, '0'), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        RunOnThread([&] { folder_->ApplyReferencePeers(c.text, nullptr); });
        EXPECT_EQ(folder_->GetPriorityPeers().size(), c.count);
    }
}

}  // namespace

namespace {

class FolderMessagesTest : public PeerStatisticsTest {
protected:
    void SetUp() override {
        PeerStatisticsTest::SetUp();
        // The peer's state sync task: this device's id is the greater.
        RunOnThread([&] { folder_->CreateTasks(*thread_); });
        peer_ = AddPeer(1);
        ASSERT_TRUE(peer_->state_sync_task());
        RunOnThread([&] {
            tree_hash_ = controller_->GetTree()->GetTreeHash();
            peer_->set_last_have_pieces_hash(ByteVector(std::string(20, 'p').data(), 20));
        });
    }
    // The reason the peer's task was last scheduled with, after a notice;
    // "(at once)" follows when the task runs in the next pass rather than at
    // the end of its interval.
    std::string Notify(const BencodedDict& message) {
        std::string reason;
        RunOnThread([&] {
            peer_->state_sync_task()->Schedule("before");
            auto connection = std::make_shared<PeerMessageConnection>(peer_, folder_.get(), "in");
            folder_->OnPeerMessage(connection.get(), message);
            reason = peer_->state_sync_task()->GetReason();
            if (peer_->state_sync_task()->GetDue() == 0) reason += " (at once)";
        });
        return reason;
    }

    std::shared_ptr<SyncPeer> peer_;
    ByteVector tree_hash_;
};

TEST_F(FolderMessagesTest, OnlyAChangedStateNotifyRunsTheStateSyncAtOnce) {
    const ByteVector pieces(std::string(20, 'p').data(), 20);
    const ByteVector other(std::string(20, 'o').data(), 20);
    struct Case {
        const char* what;
        const ByteVector* tree;
        const ByteVector* pieces;
        const char* reason;
    };
    const ByteVector empty;
    const Case cases[] = {
        {"unchanged", &tree_hash_, &pieces, "before"},
        {"another tree", &other, &pieces, "OnReceivedStateNotify (at once)"},
        {"other pieces", &tree_hash_, &other, "OnReceivedStateNotify (at once)"},
        {"no tree hash", nullptr, &pieces, "OnReceivedStateNotify (at once)"},
        {"empty pieces hash", &tree_hash_, &empty, "OnReceivedStateNotify (at once)"},
        {"no hashes at all", nullptr, nullptr, "OnReceivedStateNotify (at once)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BencodedDict message;
        message.SetText("m", "state_notify");
        if (c.tree) message.SetString("tree_hash", c.tree->data(), c.tree->size());
        if (c.pieces) message.SetString("have_pieces_hash", c.pieces->data(), c.pieces->size());
        EXPECT_EQ(Notify(message), c.reason);
    }
}

}  // namespace

namespace {

// In a folder with an access list, a notice whose tree and pieces are as
// stored but whose access-list hash differs (or is missing) is a change.
TEST_F(FolderMessagesTest, AChangedAccessListHashAloneRunsTheStateSyncAtOnce) {
    acltest::Folder managed;
    std::shared_ptr<FolderACL> list(managed.NewList());
    std::shared_ptr<ManagedFolderKey> key = managed.Key(0, list);
    ASSERT_TRUE(key && list);
    key->SetPeerId(PeerStatisticsMakePeer(0x99));
    const ByteVector pieces(std::string(20, 'p').data(), 20);
    const ByteVector other(std::string(20, 'a').data(), 20);
    struct Case {
        const char* what;
        const ByteVector* acl;
        const char* reason;
    };
    const Case cases[] = {
        {"the same list", &list->GetHash(), "before"},
        {"another list", &other, "OnReceivedStateNotify (at once)"},
        {"no list hash", nullptr, "OnReceivedStateNotify (at once)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BencodedDict message;
        message.SetText("m", "state_notify");
        message.SetByteVector("tree_hash", tree_hash_);
        message.SetByteVector("have_pieces_hash", pieces);
        if (c.acl) message.SetByteVector("acl_hash", *c.acl);
        RunOnThread([&] { folder_->key = key; });
        EXPECT_EQ(Notify(message), c.reason);
        RunOnThread([&] { folder_->key = key_; });
    }
}

// A read-only device takes the folder's public key from a peer's "id" when
// it is the share's; a key of another share or of the wrong size is not kept.
TEST_F(FolderMessagesTest, AReadOnlyFolderLearnsTheSharesPublicKeyFromAnId) {
    std::shared_ptr<FolderKey> writer = FolderKey::CreateFromSecret(SyncSecret::GenerateA());
    std::shared_ptr<FolderKey> other = FolderKey::CreateFromSecret(SyncSecret::GenerateA());
    ASSERT_TRUE(writer && other);
    const ByteVector public_key = writer->GetSecret()->GetPubKey();
    ASSERT_EQ(public_key.size(), 32u);
    std::shared_ptr<FolderKey> reader =
        FolderKey::CreateFromSecret(writer->GetSecret()->FormatReadOnlySecret());
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->GetSecret()->GetPubKey().empty());
    reader->SetPeerId(PeerStatisticsMakePeer(0x99));
    struct Case {
        const char* what;
        ByteVector offered;
        bool kept;
    };
    const Case cases[] = {
        {"too short", ByteVector(public_key.data(), 31), false},
        {"another share's", other->GetSecret()->GetPubKey(), false},
        {"the share's", public_key, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunOnThread([&] {
            folder_->key = reader;
            BencodedDict id;
            id.SetText("m", "id");
            id.SetText("name", "writer");
            id.SetByteVector("pk", c.offered);
            auto connection = std::make_shared<PeerMessageConnection>(peer_, folder_.get(), "out");
            folder_->OnPeerMessage(connection.get(), id);
            EXPECT_EQ(reader->GetSecret()->GetPubKey() == public_key, c.kept);
            EXPECT_EQ(peer_->name(), "writer");
            folder_->key = key_;
        });
    }
    EXPECT_TRUE(LogHasLine("Got pk with wrong size 31"));
}

TEST_F(FolderMessagesTest, MergeMessagesStartAMergeWaitInTheQueueOrEndOnAnUnknownPeer) {
    BencodedDict get_root;
    get_root.SetText("m", "get_root");
    get_root.SetInt64("time", GetCachedWallSeconds());
    RunOnThread([&] {
        // A connection that never named its peer is closed, nothing more.
        auto stranger = std::make_shared<PeerMessageConnection>(nullptr, folder_.get(), "in");
        folder_->OnPeerMessage(stranger.get(), get_root);
        EXPECT_FALSE(stranger->HasListener());
        EXPECT_EQ(stranger->merge_controller(), nullptr);
        EXPECT_EQ(folder_->GetMergeQueue().active_count(), 0u);

        // With no merge slot free the message waits with its connection.
        ASSERT_TRUE(settings_->Set<int>(TS_merge_max_concurrent, 0));
        auto waiting = std::make_shared<PeerMessageConnection>(peer_, folder_.get(), "in");
        folder_->OnPeerMessage(waiting.get(), get_root);
        EXPECT_TRUE(waiting->HasListener());
        EXPECT_EQ(waiting->merge_controller(), nullptr);
        EXPECT_EQ(folder_->GetMergeQueue().waiting_count(), 1u);

        // With a slot the peer's first merge message starts the merge.
        ASSERT_TRUE(settings_->Set<int>(TS_merge_max_concurrent, 5));
        auto merging = std::make_shared<PeerMessageConnection>(peer_, folder_.get(), "in");
        folder_->OnPeerMessage(merging.get(), get_root);
        ASSERT_NE(merging->merge_controller(), nullptr);
        EXPECT_FALSE(merging->merge_controller()->is_master());
        EXPECT_GE(folder_->GetMergeQueue().active_count(), 1u);
        for (auto* connection : {waiting.get(), merging.get()}) connection->Close();
        folder_->GetMergeQueue().CloseAll();
    });
}

// While its first indexing holds the folder back, it neither starts a merge,
// nor answers one, nor tells a peer of its state; each refusal says so.
TEST_F(FolderMessagesTest, TheInitialIndexingPolicyHoldsBackMergesAndNotifications) {
    LogCategoryLines lines(LOG_CORE | LOG_NORMAL);
    folder_->discovery = std::make_shared<SpeedDiscovery>();
    // Its id is above this device's: this device only notifies it.
    std::shared_ptr<SyncPeer> notified = AddPeer(0xF0);
    ASSERT_TRUE(notified->state_sync_task());
    BencodedDict get_root;
    get_root.SetText("m", "get_root");
    get_root.SetInt64("time", GetCachedWallSeconds());
    auto run = [](const std::shared_ptr<SyncPeer>& peer) {
        peer->state_sync_task()->RunNow("test");
        peer->state_sync_task()->RunIfRequested();
    };
    const struct {
        const char* what;
        int mode;
        bool blocked;
    } cases[] = {
        // Bit 2 holds while the rescan is on; bit 4 whether or not the
        // folder indexes lazily.
        {"held back", 2 | 4, true},
        {"policy off", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RunOnThread([&] {
            folder_->StartDiscovery();
            ASSERT_TRUE(settings_->Set<bool>(TS_prioritize_initial_indexing, true));
            ASSERT_TRUE(settings_->Set<int>(TS_prioritize_initial_indexing_mode, c.mode));
            ASSERT_EQ(folder_->IsBlockedByInitialIndexing(), c.blocked);
            NewLogLines();

            run(peer_);
            std::vector<std::string> log = NewLogLines();
            EXPECT_EQ(CountLines(log, "SyncStateWithPeer - blocked by initial indexing policy"),
                      c.blocked ? 1 : 0);
            EXPECT_EQ(CountLines(log, "Going to sync state with peer"), c.blocked ? 0 : 1);

            run(notified);
            log = NewLogLines();
            EXPECT_EQ(CountLines(log, "SendStateNotifyToPeer - blocked by initial indexing policy"),
                      c.blocked ? 1 : 0);
            EXPECT_EQ(CountLines(log, "Going to send state notify to peer"), c.blocked ? 0 : 1);

            auto connection = std::make_shared<PeerMessageConnection>(peer_, folder_.get(), "in");
            folder_->OnPeerMessage(connection.get(), get_root);
            log = NewLogLines();
            EXPECT_EQ(CountLines(log, "decline merge request due to initial indexing policy"),
                      c.blocked ? 1 : 0);
            EXPECT_EQ(connection->merge_controller() != nullptr, !c.blocked);
            EXPECT_EQ(connection->HasListener(), !c.blocked) << "a refusal ends the state sync";
            connection->Close();
            folder_->GetMergeQueue().CloseAll();
        });
    }
}

}  // namespace
