// A folder's record saved and read back outside a running core: the folder
// keeps its id and its peers, and a record without an id (or with 0) gets
// a new one that the next save writes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sync/core/run_context.h"
#include "sync/core/sync_log_controller.h"
#include "sync/core/transfer_event_handler.h"
#include "sync/discovery/known_hosts.h"
#include "sync/discovery/peers_policy.h"
#include "sync/keys/peer_id.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/transfer/sync_folder.h"
#include "sync/transfer/sync_peer.h"
#include "sync/util/base64.h"
#include "sync/util/benc_entity.h"
#include "sync/util/sync_serializer.h"
#include "sync/util/util_helpers.h"
#include "tests/support/temp_folder.h"
#include "tests/transfer/folder_record_support.h"

namespace {

using transfertest::Saved;

// A core's settings without its threads: the folder makes no controller
// that would index.
class SyncFolderRecordTest : public TempFolderTest {
protected:
    // GoogleTest makes a new fixture object for each test, so settings or a history put into this
    // context do not reach the next test.
    std::shared_ptr<RunContext> context_ = std::make_shared<RunContext>();
};

TEST_F(SyncFolderRecordTest, TheRecordKeepsTheFolderIdAndPeersAndAZeroIdIsReplaced) {
    RefreshCachedClocks();
    const std::string secret =
        std::string("A").append(Base32Encode(ByteVector(std::string(20, '\x61').data(), 20)));
    PeerID peer;
    // Setting a byte at each end makes the lookup depend on the whole width of the id.
    peer.bytes[0] = 0x21;
    peer.bytes[19] = 0x07;
    struct Case {
        // The flag tells a record without the key from one that holds 0. Both must lead to a new
        // id, but they take different ways through the load.
        const char* what;
        bool has_id;
        int64_t id;
    } cases[] = {{"no id", false, 0}, {"id 0", true, 0}, {"an id", true, 123456789}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BencodedDict record;
        record.SetText("path", dir_);
        record.SetText("secret", secret);
        if (c.has_id) record.SetInt64("folder_id", c.id);
        // The returned dictionary lies inside the record's list, so the fields set through this
        // pointer become part of the record.
        BencodedDict* stored = record.AddList("peers")->AsList()->AppendDict();
        stored->SetString("id", peer.bytes, PeerID::kSize);
        // A peer last seen long ago is dropped on load, so the current time is needed to keep this
        // one.
        stored->SetInt64("last_seen", GetCachedWallSeconds());
        stored->SetText("name", "laptop");

        SyncFolder folder(context_);
        ASSERT_TRUE(folder.LoadFromDict(record));
        if (c.id != 0) {
            EXPECT_EQ(folder.GetFolderId(), static_cast<uint64_t>(c.id));
        } else {
            EXPECT_NE(folder.GetFolderId(), 0u);
        }
        ASSERT_NE(folder.FindSyncPeer(peer), nullptr);

        const BencodedDict saved = Saved(folder);
        // The record holds a signed number and the folder an unsigned one. The cast lets a new id
        // with its top bit set, which reads as negative in the record, still compare equal.
        EXPECT_EQ(static_cast<uint64_t>(saved.GetInt64("folder_id", 0)), folder.GetFolderId());
        SyncFolder again(context_);
        ASSERT_TRUE(again.LoadFromDict(saved));
        // For the first two cases this is the real point: the id made during the first load has to
        // come back, not be made a second time.
        EXPECT_EQ(again.GetFolderId(), folder.GetFolderId());
        ASSERT_NE(again.FindSyncPeer(peer), nullptr);
        EXPECT_EQ(again.FindSyncPeer(peer)->name(), "laptop");
        EXPECT_EQ(again.GetPath(), folder.GetPath());
    }
}

TEST_F(SyncFolderRecordTest, TheFolderSFiguresAndSettingsComeBackAfterARestart) {
    RefreshCachedClocks();
    const std::string secret =
        std::string("A").append(Base32Encode(ByteVector(std::string(20, '\x62').data(), 20)));
    BencodedDict record;
    record.SetText("path", dir_);
    record.SetText("secret", secret);
    // The folder's own settings and its size figures sit in nested dictionaries of the record,
    // under "sett" and "size".
    record.AddDict("sett")->AsDict()->SetInt("merge_max_message_files", 7);
    record.AddDict("size")->AsDict()->SetInt64("treeSize_files", 3);
    SyncFolder folder(context_);
    ASSERT_TRUE(folder.LoadFromDict(record));
    EXPECT_EQ(folder.GetSettings()->Get<int>(TS_merge_max_message_files), 7);
    EXPECT_EQ(folder.GetSizeStats().GetTreeSize().GetFiles(), 3u);
    // The record holds no peers and no mark of a connection, so the folder starts as never
    // connected.
    EXPECT_FALSE(folder.IsEverConnected());
    EXPECT_EQ(folder.GetLastSyncCompleted(), 0);

    // What the statistics pass counted since is what the next save keeps.
    BencodedDict counted;
    counted.SetInt64("treeSize_files", 12);
    counted.SetInt64("treeSize_size", 3400);
    counted.SetInt64("currentSizeOnDisk_size", 3000);
    // This replaces the figures loaded from the record: 12 files take the place of 3, and the
    // second folder must show 12.
    folder.GetSizeStats().Load(counted);
    BencodedDict accumulated;
    accumulated.SetInt64("treeSize_files", 2);
    folder.GetSizeStatsAccum().Load(accumulated);
    folder.SetLastSyncCompleted(1700001234);
    folder.SetEverConnected(true);
    // The first number is what came down and the second what went up; they differ so that a swap
    // would show.
    folder.SetTransferred(5000, 7000);

    SyncFolder again(context_);
    ASSERT_TRUE(again.LoadFromDict(Saved(folder)));
    EXPECT_EQ(again.GetSettings()->Get<int>(TS_merge_max_message_files), 7);
    EXPECT_EQ(again.GetSizeStats().GetTreeSize().GetFiles(), 12u);
    EXPECT_EQ(again.GetSizeStats().GetTreeSize().GetSize(), 3400u);
    EXPECT_EQ(again.GetSizeStats().GetCurrentSizeOnDisk().GetSize(), 3000u);
    EXPECT_EQ(again.GetSizeStatsAccum().GetTreeSize().GetFiles(), 2u);
    // The tree count is the sum of both sets of figures: 12 files counted plus 2 accumulated.
    EXPECT_EQ(again.GetTreeFileCount(), 14u);
    EXPECT_EQ(again.GetLastSyncCompleted(), 1700001234);
    EXPECT_TRUE(again.IsEverConnected());
    EXPECT_EQ(again.GetDownTransferred(), 5000u);
    EXPECT_EQ(again.GetUpTransferred(), 7000u);
}

TEST_F(SyncFolderRecordTest, StoredPeersThatAreKeptGiveTheirNamesToTheHistory) {
    RefreshCachedClocks();
    SyncLogController::Options options;
    options.path = dir_ + "/history.dat";
    auto history = std::make_shared<SyncLogController>(context_->settings, options);
    // The history has to be in the context before the load, because it is during the load that the
    // stored peers' names are passed on.
    context_->history = history;
    BencodedDict record;
    record.SetText("path", dir_);
    record.SetText("secret", std::string("A").append(
                                 Base32Encode(ByteVector(std::string(20, '\x64').data(), 20))));
    BencodedList* peers = record.AddList("peers")->AsList();
    // The three peers are one with a name, one without and one last seen 30 days ago. Their ids
    // differ only in the last byte, by which name_of finds them again.
    struct Stored {
        uint8_t last;
        const char* name;
        int64_t age_days;
    } stored[] = {{1, "laptop", 0}, {2, "", 0}, {3, "old phone", 30}};
    for (const Stored& s : stored) {
        PeerID peer;
        peer.bytes[0] = 0x23;
        peer.bytes[19] = s.last;
        BencodedDict* entry = peers->AppendDict();
        entry->SetString("id", peer.bytes, PeerID::kSize);
        // Thirty days are 30 * 86400 = 2592000 seconds back, which is past the age at which a
        // stored peer is dropped.
        entry->SetInt64("last_seen", GetCachedWallSeconds() - s.age_days * 86400);
        // An empty name leaves the key out, so the record looks like that of a peer whose name was
        // not stored.
        if (*s.name != 0) entry->SetText("name", s.name);
    }
    SyncFolder folder(context_);
    ASSERT_TRUE(folder.LoadFromDict(record));
    auto name_of = [&](uint8_t last) {
        PeerID peer;
        peer.bytes[0] = 0x23;
        peer.bytes[19] = last;
        return history->GetPeerName(peer.ToByteVector(), false);
    };
    // No stored peer has an id ending in 99, so this is whatever the history answers for a
    // stranger. The nameless and the expired peer are measured against it instead of a fixed text.
    const std::string unknown = name_of(99);
    EXPECT_EQ(name_of(1), "laptop");
    EXPECT_EQ(name_of(2), unknown);
    // An expired peer is let go without a word to the history.
    EXPECT_EQ(name_of(3), unknown);
}

// Records what the folder tells its events log.
class RecordingEventHandler : public TransferEventHandler {
public:
    // The vector belongs to the test and is only borrowed, so it has to be alive whenever a level
    // comes in.
    explicit RecordingEventHandler(std::vector<int32_t>* levels) : levels_(levels) {}
    void SetIdentity(uint64_t folder_id, const std::string& job_id,
                     const std::string& name) override {
        // The three parts are joined by slashes so that one comparison checks them all. Each call
        // overwrites the last, so only the latest identity is kept.
        identity = std::to_string(folder_id) + "/" + job_id + "/" + name;
    }
    void SetLoggingLevel(int32_t level) override { levels_->push_back(level); }
    std::string GetCurrentLogFilePath() const override { return std::string(); }
    void CloseIfIdle() override { ++idle_checks; }
    void Stop() override {}
    void ArchiveAll() override {}

    std::string identity;
    int idle_checks = 0;

private:
    std::vector<int32_t>* levels_;
};

TEST_F(SyncFolderRecordTest, SettingsThatChangeReachTheFolderSKnownHostsPeersLogAndPriorities) {
    SyncFolder folder(context_);
    // This is the folder's own layer of settings. A value set in it reaches the folder's parts at
    // once, without any save or load between.
    std::shared_ptr<TransferSettings> layer = folder.GetSettings();

    // Known hosts: a list replaces the hosts and switches them on; an empty
    // one empties them and leaves the switch as it was.
    KnownHosts& hosts = folder.GetKnownHosts();
    ASSERT_TRUE(layer->Set<std::string>(TS_folder_defaults_known_hosts,
                                        "one.example:4000,two.example:5000"));
    EXPECT_EQ(hosts.GetCount(), 2u);
    EXPECT_TRUE(hosts.Contains("two.example", 5000));
    EXPECT_TRUE(hosts.IsEnabled());
    // Switched off by hand first, so that the empty list below can be seen not to switch the hosts
    // on again.
    hosts.SetEnabled(false);
    ASSERT_TRUE(layer->Set<std::string>(TS_folder_defaults_known_hosts, ""));
    EXPECT_EQ(hosts.GetCount(), 0u);
    EXPECT_FALSE(hosts.IsEnabled());
    // A value of the layer above reaches a folder that holds none of its own.
    layer->Reset(TS_folder_defaults_known_hosts);
    ASSERT_TRUE(
        context_->settings->Set<std::string>(TS_folder_defaults_known_hosts, "above.example:7"));
    EXPECT_TRUE(hosts.Contains("above.example", 7));
    // The switch was still off from above, so a list inherited from the upper layer turns the
    // hosts on just as one of the folder's own does.
    EXPECT_TRUE(hosts.IsEnabled());

    // The devices the folder deals with.
    PeerID one;
    one.bytes[0] = 0x31;
    PeerID two;
    two.bytes[0] = 0x32;
    PeerID three;
    three.bytes[0] = 0x33;
    ASSERT_TRUE(layer->Set<TransferSettings::StringList>(TS_folder_defaults_limit_peers_to,
                                                         {one.ToHex(), two.ToHex()}));
    // Held by reference, so the checks after the second change read the policy the folder has
    // then.
    const std::shared_ptr<PeersPolicy>& policy = folder.GetPeersPolicy();
    EXPECT_TRUE(policy->IsListed(one));
    EXPECT_TRUE(policy->IsListed(two));
    EXPECT_FALSE(policy->IsListed(three));
    ASSERT_TRUE(layer->Set<TransferSettings::StringList>(TS_folder_defaults_limit_peers_to,
                                                         {three.ToHex()}));
    // The new list replaces the old one instead of adding to it.
    EXPECT_FALSE(policy->IsListed(one));
    EXPECT_TRUE(policy->IsListed(three));

    // The events log hears the level when it comes and when it changes.
    std::vector<int32_t> levels;
    auto handler = std::make_unique<RecordingEventHandler>(&levels);
    // The folder takes over the handler in the next step, so the plain pointer is taken first. It
    // stays good as long as the folder keeps this handler.
    RecordingEventHandler* seen = handler.get();
    folder.SetEventHandler(std::move(handler));
    // Setting the handler tells it the current level straight away, before any setting changes.
    ASSERT_EQ(levels.size(), 1u);
    ASSERT_TRUE(layer->Set<int>(TS_transfer_events_logging_level, 3));
    // Setting the same value again succeeds but must not reach the log, so the list below holds
    // two levels and not three.
    ASSERT_TRUE(layer->Set<int>(TS_transfer_events_logging_level, 3));
    EXPECT_EQ(levels, (std::vector<int32_t>{levels.front(), 3}));
    // The folder has no job id and no name yet, so both places after the first slash are empty.
    EXPECT_EQ(seen->identity, std::to_string(folder.GetFolderId()) + "//");

    // Priority peers follow their setting.
    ASSERT_TRUE(layer->Set<std::string>(TS_priority_peers, one.ToHex() + ";" + two.ToHex()));
    // The setting is a list of hex ids parted by semicolons, and the order in it is kept.
    EXPECT_EQ(folder.GetPriorityPeers(), (std::vector<PeerID>{one, two}));
    ASSERT_TRUE(layer->Set<std::string>(TS_priority_peers, ""));
    EXPECT_TRUE(folder.GetPriorityPeers().empty());
}

TEST_F(SyncFolderRecordTest, ALoadedFolderTellsItsEventsLogWhoItIs) {
    BencodedDict record;
    record.SetText("path", dir_);
    record.SetText("secret", std::string("A").append(
                                 Base32Encode(ByteVector(std::string(20, '\x65').data(), 20))));
    record.SetInt64("folder_id", 4321);
    record.SetText("job_id", "job-7");
    record.SetText("name", "photos");
    std::vector<int32_t> levels;
    auto handler = std::make_unique<RecordingEventHandler>(&levels);
    RecordingEventHandler* seen = handler.get();
    SyncFolder folder(context_);
    // The handler comes before the record, so it is the load itself that has to pass the identity
    // on.
    folder.SetEventHandler(std::move(handler));
    ASSERT_TRUE(folder.LoadFromDict(record));
    EXPECT_EQ(seen->identity, "4321/job-7/photos");

    // A new display name reaches the log; the same name again tells nothing.
    folder.SetName("holiday");
    EXPECT_EQ(folder.GetName(), "holiday");
    EXPECT_EQ(seen->identity, "4321/job-7/holiday");
    // Emptied so that another call, even one with the same identity, would be seen.
    seen->identity.clear();
    folder.SetName("holiday");
    EXPECT_EQ(seen->identity, "");

    // The tick lets the log close its idle file.
    folder.SecondsTick();
    EXPECT_EQ(seen->idle_checks, 1);
}

TEST_F(SyncFolderRecordTest, ThePolicysEventMetaIsKeptWithTheFolder) {
    BencodedDict record;
    record.SetText("path", dir_);
    record.SetText("secret", std::string("A").append(
                                 Base32Encode(ByteVector(std::string(20, '\x66').data(), 20))));
    SyncFolder folder(context_);
    ASSERT_TRUE(folder.LoadFromDict(record));
    EXPECT_EQ(folder.GetEventMeta(), "");
    folder.SetEventMeta("site=berlin");
    SyncFolder again(context_);
    ASSERT_TRUE(again.LoadFromDict(Saved(folder)));
    EXPECT_EQ(again.GetEventMeta(), "site=berlin");
    // Clearing is checked through a save as well: an empty text must not let the earlier value
    // come back on the next load.
    again.SetEventMeta("");
    SyncFolder cleared(context_);
    ASSERT_TRUE(cleared.LoadFromDict(Saved(again)));
    EXPECT_EQ(cleared.GetEventMeta(), "");
}

TEST_F(SyncFolderRecordTest, ARecordWithoutItsLastSyncTakesTheLatestOfItsPeers) {
    RefreshCachedClocks();
    BencodedDict record;
    record.SetText("path", dir_);
    record.SetText("secret", std::string("A").append(
                                 Base32Encode(ByteVector(std::string(20, '\x63').data(), 20))));
    BencodedList* peers = record.AddList("peers")->AsList();
    // The latest time stands in the middle, so taking simply the first or the last peer's would
    // fail.
    const int64_t times[] = {1700000100, 1700000300, 1700000200};
    for (int i = 0; i < 3; ++i) {
        PeerID peer;
        peer.bytes[0] = 0x22;
        // Ids ending in 1, 2 and 3 keep these three as separate peers.
        peer.bytes[19] = static_cast<uint8_t>(i + 1);
        BencodedDict* stored = peers->AppendDict();
        stored->SetString("id", peer.bytes, PeerID::kSize);
        stored->SetInt64("last_seen", GetCachedWallSeconds());
        stored->SetInt64("last_sync_completed", times[i]);
    }
    SyncFolder folder(context_);
    ASSERT_TRUE(folder.LoadFromDict(record));
    EXPECT_EQ(folder.GetLastSyncCompleted(), 1700000300);
    // A folder with stored peers met them once.
    EXPECT_TRUE(folder.IsEverConnected());
}

TEST_F(SyncFolderRecordTest, NewFoldersDifferInTheirIds) {
    SyncFolder one(context_);
    SyncFolder two(context_);
    // A folder has its id from construction on, without a record being loaded.
    EXPECT_NE(one.GetFolderId(), 0u);
    EXPECT_NE(one.GetFolderId(), two.GetFolderId());
}

}  // namespace
