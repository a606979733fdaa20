// A folder over a real files controller whose folder holds a complete
// file, with peers whose availability records the test sets: the history
// event of a peer that got what it lacked, and the state notifications a
// peer sends.
#include <gtest/gtest.h>

#include <memory>
#include <string>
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
#include "sync/util/sync_serializer.h"
#include "sync/util/util_helpers.h"
#include "tests/fs/controller_thread_test.h"
#include "tests/fs/log_lines.h"
#include "tests/keys/acl_test_support.h"
#include "tests/transfer/merge_test_support.h"
#include "tests/transfer/own_file_folder_test.h"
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
    // The core's services as the folder finds them; none unless set.
    std::shared_ptr<RunContext> context;
    std::shared_ptr<SpeedDiscovery> discovery;

protected:
    const RunContext* GetRunContext() const override { return context.get(); }
    std::shared_ptr<FolderPeerDiscovery> CreateDiscovery() override { return discovery; }
};

class PeerStatisticsTest : public OwnFileFolderTest {
protected:
    void SetUp() override {
        OwnFileFolderTest::SetUp();
        if (HasFatalFailure()) return;
        folder_ = std::make_unique<StatsFolder>();
        folder_->key = key_;
        folder_->settings = settings_;
        folder_->SetFilesController(controller_);
        RefreshCachedClocks();
    }
    void TearDown() override {
        RunOnThread([&] { folder_.reset(); });
        OwnFileFolderTest::TearDown();
    }
    std::shared_ptr<SyncPeer> AddPeer(uint8_t last) {
        std::shared_ptr<SyncPeer> peer;
        RunOnThread([&] {
            folder_->OnPeerFound(OwnFileMakePeer(last), SockAddr::FromIPv4(0x0A000000 + last, 4000),
                                 TRANSPORT_TCP, 0x03010002, ByteVector(), false);
            peer = folder_->FindSyncPeer(OwnFileMakePeer(last));
        });
        return peer;
    }
    void Pass() {
        RunOnThread([&] { folder_->GetFigures().UpdatePeersStat(); });
    }

    std::unique_ptr<StatsFolder> folder_;
};

TEST_F(PeerStatisticsTest, APeerThatGetsWhatItLackedWritesOneHistoryEvent) {
    SyncLogController::Options options;
    options.path = dir_ + "/history.dat";
    auto history = std::make_shared<SyncLogController>(context_->settings, options);
    history->Start();
    history->SetPeerName(OwnFileMakePeer(1).ToByteVector(), "laptop");
    folder_->context = std::make_shared<RunContext>(*context_);
    folder_->context->history = history;
    std::shared_ptr<SyncPeer> lacking = AddPeer(1);
    std::shared_ptr<SyncPeer> holding = AddPeer(2);
    PeerHas(lacking, 0);
    const uint32_t total = OwnFilePieces();
    PeerHas(holding, static_cast<int32_t>(total));
    // The peer that never had anything to exchange writes nothing.
    Pass();
    ASSERT_TRUE(lacking->exchanging());
    PeerHas(lacking, static_cast<int32_t>(total));
    Pass();
    Pass();
    std::vector<std::string> events;
    history->ForEachEvent([&](const SyncEvent& event) {
        events.push_back(event.msg);
        return true;
    });
    EXPECT_EQ(events, std::vector<std::string>{"Finished syncing with laptop"});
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
    key->SetPeerId(OwnFileMakePeer(0x99));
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
    reader->SetPeerId(OwnFileMakePeer(0x99));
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
