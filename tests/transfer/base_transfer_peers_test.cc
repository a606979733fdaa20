// A folder's life cycle, scheduled tasks, peers and incoming streams, with a
// fake discovery standing in for the network.
#include <gtest/gtest.h>
#include <zlib.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/agent_tags.h"
#include "sync/core/core_listener_list.h"
#include "sync/core/core_lock.h"
#include "sync/core/core_message_thread.h"
#include "sync/core/run_context.h"
#include "sync/core/scheduled_task.h"
#include "sync/core/sync_core_listener.h"
#include "sync/discovery/tunnelled_socket.h"
#include "sync/keys/folder_key.h"
#include "sync/net/data_pipe_thread_config.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_settings.h"
#include "sync/transfer/base_transfer.h"
#include "sync/transfer/folder_peer_discovery.h"
#include "sync/transfer/sync_peer.h"
#include "sync/util/benc_entity.h"
#include "sync/util/sync_serializer.h"
#include "sync/util/util_helpers.h"
#include "tests/fs/log_lines.h"
#include "tests/support/gates.h"
#include "tests/transfer/raw_stream_reader.h"

namespace {

// A folder key with fixed answers: it has no secret, signs nothing and verifies nothing. Only
// IsInvitation varies, and that is what the link-only test turns on. The key is its own hash
// provider, so the reference from GetHashProvider lives as long as the key does.
class BaseTransferPeersTestKey final : public FolderKey, public HashProvider {
public:
    explicit BaseTransferPeersTestKey(bool link_only)
        : id_(std::string(20, 'k').data(), 20), link_(link_only) {}
    bool IsValid() const override { return true; }
    int GetKeyType() const override { return 0; }
    const ByteVector& GetId() const override { return id_; }
    bool CanWrite() const override { return true; }
    bool CanEncrypt() const override { return true; }
    bool IsEncryptedFolder() const override { return false; }
    std::shared_ptr<SyncSecret> GetSecret() const override { return nullptr; }
    bool IsInvitation() const override { return link_; }
    const HashProvider& GetHashProvider() const override { return *this; }
    ByteVector SignEntryData(const ByteVector&) const override { return {}; }
    bool VerifyEntryData(const ByteVector&, const ByteVector&) const override { return false; }
    // The id is the same for all these keys, so the link flag is the one thing a clone has to
    // carry over.
    std::shared_ptr<FolderKey> Clone() const override {
        return std::make_shared<BaseTransferPeersTestKey>(link_);
    }

private:
    ByteVector id_;
    bool link_;
};

// A discovery that opens no streams and no tunnels. A folder holding one counts as having
// discovery, yet peers appear only when a test calls OnPeerFound itself.
class FakeDiscovery : public FolderPeerDiscovery {
public:
    std::shared_ptr<TunnelledSocket> MakeStream() override { return nullptr; }
    bool OpenTunneledConnection(const PeerID&, const std::shared_ptr<TunnelledSocket>&) override {
        return false;
    }
    void RemovePeer(const PeerID&) override {}
    KnownHostTarget* GetKnownHostTarget() override { return nullptr; }
    uint64_t GetTotalSpeed() const override { return 0; }
};

// The folder under test: the real base class with its hooks replaced by counters and switches that
// a test reads or sets directly.
class BaseTransferPeersTestFolder : public BaseTransfer {
public:
    explicit BaseTransferPeersTestFolder(bool link_only = false)
        : key(std::make_shared<BaseTransferPeersTestKey>(link_only)) {}
    ~BaseTransferPeersTestFolder() override = default;

    bool CanUnload() override { return true; }
    bool RemoveSelf(bool, bool) override { return true; }
    bool Serialize(SyncSerializer&) const override { return true; }
    const FolderKey* GetFolderKey() const override { return key.get(); }
    std::shared_ptr<TransferSettings> GetStateSettings() const override { return settings; }
    // Answers from a plain flag, so a test can put the folder back into the state of a controller
    // that is still loading.
    bool IsFilesControllerLoaded() const override { return loaded; }

    // The count shows whether a discovery was asked for at all, and how often one was made anew
    // after a stop.
    std::shared_ptr<FolderPeerDiscovery> CreateDiscovery() override {
        ++discoveries_made;
        return std::make_shared<FakeDiscovery>();
    }
    void NotifyPermissionChanged() override { ++permission_changes; }
    // The overrides below count under their own method names; the task test looks the counts up by
    // the same strings.
    void ConnectMorePeers() override { ++runs["ConnectMorePeers"]; }
    void UpdatePeersStat() override { ++runs["UpdatePeersStat"]; }
    void ResetFileError() override { ++runs["ResetFileError"]; }
    // Unlike the other counted tasks this one also runs the base class version and passes on its
    // result.
    bool ExpireFailedDownloads() override {
        ++runs["ExpireFailedDownloads"];
        return BaseTransfer::ExpireFailedDownloads();
    }
    bool ChangeStrategy() override {
        ++runs["ChangeStrategy"];
        return true;
    }

    std::shared_ptr<BaseTransferPeersTestKey> key;
    std::shared_ptr<TransferSettings> settings =
        std::make_shared<TransferSettings>(RunContext().settings);
    bool loaded = true;
    int discoveries_made = 0;
    int permission_changes = 0;
    std::map<std::string, int> runs;
};

// Writes down each event as a short text in the order it comes, so that one comparison checks
// which events came, how many and in what order.
class Events : public SyncCoreListener {
public:
    void OnTransferPaused(BaseTransfer*) override { told.push_back("paused"); }
    void OnTransferResumed(BaseTransfer*) override { told.push_back("resumed"); }
    void OnPeerConnected(BaseTransfer*) override { told.push_back("peer connected"); }
    void OnPeerDisconnected(BaseTransfer*) override { told.push_back("peer disconnected"); }
    void OnPeerError(BaseTransfer*, int32_t code) override {
        told.push_back("peer error " + std::to_string(code));
    }
    void OnTransferStatusChanged(BaseTransfer*) override { told.push_back("status"); }
    // Hands over the events and leaves the list empty, so each check sees only what happened since
    // the last Take. A test that wants to ignore events calls it and drops the result.
    std::vector<std::string> Take() {
        std::vector<std::string> out;
        out.swap(told);
        return out;
    }
    std::vector<std::string> told;
};

// Peers differ only in their last byte, which is also the byte PeerOrder reads back: MakePeer(2)
// shows up there as 2.
PeerID MakePeer(uint8_t last) {
    PeerID id;
    id.bytes[0] = 0x20;
    id.bytes[PeerID::kSize - 1] = last;
    return id;
}

// The first two addresses are public, the third lies in a private IPv4 range. That difference is
// what makes a peer sort as a local one.
const SockAddr kInternet = SockAddr::FromIPv4(0x08080808, 4000);
const SockAddr kInternet2 = SockAddr::FromIPv4(0x08080404, 4000);
const SockAddr kLan = SockAddr::FromIPv4(0xC0A80010, 4000);

class BaseTransferPeersTest : public ::testing::Test {
protected:
    // The folder keeps a pointer to the events member, so the destructor has to take it out again:
    // events is declared after the folder and is destroyed before it.
    BaseTransferPeersTest() { folder.AddListener(CoreListenerEntry(&events, "events")); }
    ~BaseTransferPeersTest() override { folder.RemoveListener(&events); }

    // Keeps all but the peer and the address the same, so two calls for one peer differ only in
    // where it was found. A test that needs another transport calls OnPeerFound directly.
    void Found(uint8_t peer, const SockAddr& address) {
        folder.OnPeerFound(MakePeer(peer), address, TRANSPORT_TCP, 0x02070000, ByteVector(), false);
    }
    // Gives the peers in the folder's own list order, each as its last id byte.
    std::vector<uint8_t> PeerOrder() const {
        std::vector<uint8_t> order;
        for (const auto& peer : folder.GetPeers())
            order.push_back(peer->peer_id().bytes[PeerID::kSize - 1]);
        return order;
    }

    // Declared first, so it is constructed before the folder and destroyed after it.
    CoreLock lock;
    BaseTransferPeersTestFolder folder;
    Events events;
};

// Pause reasons add up: the listeners hear of the first one set and of the last one removed, and
// nothing in between. Removing a reason that is no longer set is silent too.
TEST_F(BaseTransferPeersTest, PauseResumeStartAndStopTellTheListenersOnce) {
    folder.Pause(BaseTransfer::kCorePauseReason, "core");
    folder.Pause(BaseTransfer::kUserPauseReason, "user");
    EXPECT_EQ(events.Take(), (std::vector<std::string>{"paused"}))
        << "a second pause reason tells no one";
    folder.Unpause(BaseTransfer::kCorePauseReason);
    EXPECT_TRUE(events.Take().empty()) << "the user's reason still holds the folder";
    folder.Unpause(BaseTransfer::kUserPauseReason);
    EXPECT_EQ(events.Take(), (std::vector<std::string>{"resumed"}));
    folder.Unpause(BaseTransfer::kUserPauseReason);
    EXPECT_TRUE(events.Take().empty());

    // Starting a folder that is not stopped does nothing.
    folder.Start(0);
    EXPECT_EQ(folder.discoveries_made, 0);
    EXPECT_FALSE(folder.HasDiscovery());

    // Start did nothing above, so discovery is begun directly. This makes the first of the two
    // discoveries counted further down.
    folder.StartDiscovery();
    Found(1, kInternet);
    folder.Stop(0);
    EXPECT_TRUE(folder.GetFolderState().IsStopped());
    EXPECT_FALSE(folder.HasDiscovery());
    EXPECT_FALSE(folder.GetPeers()[0]->IsOnline()) << "every peer goes offline";
    EXPECT_EQ(folder.GetOnlinePeers(), 0);

    folder.Start(0);
    EXPECT_FALSE(folder.GetFolderState().IsStopped());
    EXPECT_TRUE(folder.HasDiscovery());
    // One came from StartDiscovery, one from Start after the stop: a stopped folder gets a new
    // discovery, not its old one back.
    EXPECT_EQ(folder.discoveries_made, 2);

    // A folder whose controller is still loading finds no peers yet.
    folder.Stop(0);
    // Changed only after the stop, since Start has no effect on a running folder and the check
    // would then prove nothing.
    folder.loaded = false;
    folder.Start(0);
    EXPECT_FALSE(folder.HasDiscovery());
}

// Tries both ways to a discovery: asking for it directly, and a stop followed by a start. A
// separate folder is needed because the key's link flag is set when the folder is constructed.
TEST_F(BaseTransferPeersTest, ALinkOnlyKeyGetsNoDiscovery) {
    BaseTransferPeersTestFolder link(true);
    link.StartDiscovery();
    link.Stop(0);
    link.Start(0);
    EXPECT_EQ(link.discoveries_made, 0);
    EXPECT_FALSE(link.HasDiscovery());
}

TEST(BaseTransferTasksTest, TheFiveTasksRunAtMostOncePerInterval) {
    // The thread reads its time from this variable through the clock hook, so the test moves time
    // on by assigning to it and never has to wait.
    int64_t now = 10000;
    ZuveZoruzedOruruv::Hooks hooks;
    hooks.clock = [&now] { return now; };
    ZuveZoruzedOruruv thread(std::move(hooks));
    // Made after the thread, so that its tasks leave the thread first.
    BaseTransferPeersTestFolder folder;
    // Set before the tasks are made; the 30 is the interval the table below expects for
    // ResetFileError.
    ASSERT_TRUE(folder.settings->Set<int>(TS_reset_file_error_interval, 30));
    folder.CreateTasks(thread);
    // The tasks come in the order of the table below, and both are walked with one index. A new
    // task needs its row at the same place.
    const std::vector<ScheduledTask*> tasks = folder.GetTasks();
    const struct {
        const char* name;
        int interval;
    } expected[] = {{"ConnectMorePeers", 1},
                    {"UpdatePeersStat", 5},
                    {"ResetFileError", 30},
                    {"ExpireFailedDownloads", 30},
                    {"ChangeStrategy", 10}};
    ASSERT_EQ(tasks.size(), 5u);
    for (size_t i = 0; i < tasks.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        // Two requests before one pass must end in a single run. The clock stands still through
        // this loop, so tasks handled earlier, which are already waiting for their due time, do
        // not run again in later passes.
        tasks[i]->Schedule("first");
        tasks[i]->Schedule("again");
        thread.RunPass();
        EXPECT_EQ(folder.runs[expected[i].name], 1);
        // Scheduled within the interval: it waits for its due time.
        tasks[i]->Schedule("soon");
        // The due time counts from the run just made: at 10000 that is 10001 for ConnectMorePeers
        // and 10010 for ChangeStrategy.
        EXPECT_EQ(tasks[i]->GetDue(), now + expected[i].interval);
    }
    // Thirty seconds cover the longest interval. The waiting request runs in the pass at its due
    // second and not before, and as nothing schedules the task again the count stays at two:
    // ChangeStrategy has 1 at second 9, then 2 from second 10 to the end.
    for (int second = 1; second <= 30; ++second) {
        now = 10000 + second;
        thread.RunPass();
        for (size_t i = 0; i < tasks.size(); ++i) {
            const int runs = folder.runs[expected[i].name];
            EXPECT_EQ(runs, second >= expected[i].interval ? 2 : 1)
                << expected[i].name << " at second " << second;
        }
    }
    // Made again, the five replace the old ones.
    folder.CreateTasks(thread);
    EXPECT_EQ(folder.GetTasks().size(), 5u);
}

TEST_F(BaseTransferPeersTest, LocalPeersSortFirstAndKnownPeersKeepTheirRecord) {
    Found(1, kInternet);
    Found(2, kInternet2);
    // The status event comes with the first peer only, ahead of that peer's own event; the second
    // peer brings just its connection.
    EXPECT_EQ(events.Take(),
              (std::vector<std::string>{"status", "peer connected", "peer connected"}));
    EXPECT_EQ(folder.GetOnlinePeers(), 2);
    EXPECT_TRUE(folder.IsEverConnected());
    // The index follows the order in which peers were first found, starting at 0, and not their
    // place in the list. Peer 3 below gets index 2 although it sorts ahead of peer 1.
    EXPECT_EQ(folder.FindSyncPeer(MakePeer(2))->index(), 1);

    // Found again where it was: no event.
    Found(2, kInternet2);
    EXPECT_TRUE(events.Take().empty());
    EXPECT_EQ(folder.GetPeers().size(), 2u);

    // Found again on the local network: ahead of the others, and announced.
    Found(2, kLan);
    EXPECT_EQ(PeerOrder(), (std::vector<uint8_t>{2, 1}));
    EXPECT_EQ(events.Take(), (std::vector<std::string>{"peer connected"}));
    Found(3, kLan);
    EXPECT_EQ(PeerOrder()[2], 1) << "the Internet peer stays last";
    EXPECT_EQ(folder.FindSyncPeer(MakePeer(3))->index(), 2);

    folder.OnPeerLost(MakePeer(1));
    std::shared_ptr<SyncPeer> lost = folder.FindSyncPeer(MakePeer(1));
    ASSERT_NE(lost, nullptr) << "a lost peer keeps its record";
    EXPECT_FALSE(lost->IsOnline());
    EXPECT_EQ(folder.GetOnlinePeers(), 2);
    // Drops the events of losing peer 1, so the check below sees only what the unknown peer
    // causes.
    events.Take();
    folder.OnPeerLost(MakePeer(9));
    EXPECT_TRUE(events.Take().empty()) << "an unknown peer is nothing to lose";
}

// The session statistics tell a folder whose traffic runs only over relays
// from what each of its peers moves: online or not, over which transport, at
// what speed each way.
TEST_F(BaseTransferPeersTest, EachPeerReportsItsTransportAndTheSpeedsItsMeterShows) {
    // Called directly because Found reports TCP for each peer.
    folder.OnPeerFound(MakePeer(1), kInternet, TRANSPORT_RELAY, 0x02070000, ByteVector(), false);
    Found(2, kInternet2);
    Found(3, kLan);
    folder.OnPeerLost(MakePeer(3));
    std::shared_ptr<SyncPeer> relayed = folder.FindSyncPeer(MakePeer(1));
    ASSERT_NE(relayed, nullptr);
    // The download amount comes first, the upload second. They are unequal so that a mix-up of the
    // two directions would fail the comparison of speeds below.
    relayed->speed().Add(64 * 1024, 16 * 1024);
    // The meter turns its counts into speeds at its next sample.
    ASSERT_TRUE(gates::WaitUntil([&] { return relayed->speed().Update().first != 0; }));

    // The entries stand in the order of GetPeers, and the loop pairs them by index. Keying them by
    // peer is needed because the list order is not the order of finding: local peers move ahead.
    const std::vector<PeerTraffic> traffic = folder.GetPeerTraffic();
    ASSERT_EQ(traffic.size(), folder.GetPeers().size());
    std::map<uint8_t, PeerTraffic> by_peer;
    for (size_t i = 0; i < traffic.size(); ++i)
        by_peer[folder.GetPeers()[i]->peer_id().bytes[PeerID::kSize - 1]] = traffic[i];
    // Checked before the lookups, since operator[] on the map would quietly add a default entry
    // for a missing peer.
    ASSERT_EQ(by_peer.size(), 3u);
    const PeerTraffic& one = by_peer[1];
    EXPECT_TRUE(one.online && one.has_download && one.has_upload);
    EXPECT_EQ(one.transport, TRANSPORT_RELAY);
    EXPECT_GT(one.down_speed, one.up_speed);
    EXPECT_GT(one.up_speed, 0u);
    const PeerTraffic& two = by_peer[2];
    EXPECT_TRUE(two.online);
    EXPECT_EQ(two.transport, TRANSPORT_TCP);
    EXPECT_EQ(two.down_speed, 0u);
    EXPECT_EQ(two.up_speed, 0u);
    const PeerTraffic& three = by_peer[3];
    EXPECT_FALSE(three.online || three.has_download || three.has_upload);
}

TEST_F(BaseTransferPeersTest, RefusalsFromEveryPeerRevokeAccessAndAFoundPeerClearsIt) {
    folder.StartDiscovery();
    Found(1, kInternet);
    Found(2, kInternet2);
    // With peer 2 offline, peer 1 is the only one left online, so its refusal alone amounts to a
    // refusal by every peer.
    folder.OnPeerLost(MakePeer(2));
    events.Take();
    // A tunnel compression mismatch is the peer's error, no refusal.
    folder.OnPeerError(MakePeer(1), kInternet, TRANSPORT_TCP, SE_NET_TUNNEL_COMPRESSION_MISCONFIG,
                       "compression");
    // The number is the decimal value of the error code passed in, as Events writes it.
    EXPECT_EQ(events.Take(), (std::vector<std::string>{"peer error 32771"}));
    EXPECT_EQ(folder.GetFolderState().GetScopeErrorCode(2), SE_NO_ERROR);
    EXPECT_TRUE(folder.HasDiscovery());

    folder.OnPeerError(MakePeer(1), kInternet, TRANSPORT_TCP, SE_ENC_FORBIDDEN_BY_REMOTE, "");
    EXPECT_EQ(folder.FindSyncPeer(MakePeer(1))->error(), SE_ENC_FORBIDDEN_BY_REMOTE);
    // Scope 2 holds the revoked access error; it showed no error after the compression mismatch
    // above.
    EXPECT_EQ(folder.GetFolderState().GetScopeErrorCode(2), SE_FS_ACCESS_REVOKED);
    EXPECT_EQ(folder.permission_changes, 1);
    EXPECT_FALSE(folder.HasDiscovery()) << "revoked access stops discovery";
    // Told again: nothing more happens.
    folder.OnPeerError(MakePeer(1), kInternet, TRANSPORT_TCP, SE_ENC_FORBIDDEN_BY_REMOTE, "");
    EXPECT_EQ(folder.permission_changes, 1);

    // Peer 1 has not been found again since its refusal, so one usable peer is enough to lift the
    // error for the whole folder.
    Found(2, kInternet2);
    EXPECT_EQ(folder.GetFolderState().GetScopeErrorCode(2), SE_NO_ERROR)
        << "a usable peer found again gives access back";
}

TEST_F(BaseTransferPeersTest, StoredPeersLoadWithoutUnusableOrExpiredRecords) {
    Found(1, kInternet);
    // The local address puts peer 2 at the head of the list, so it is stored first. The indexes
    // checked after loading depend on this.
    Found(2, kLan);
    SyncSerializer out;
    folder.SavePeers(out);
    BencEntity saved;
    const uint8_t* begin = out.Data();
    // Parse gives null when the bytes are no complete value, and the asserts that follow guard the
    // direct use of the list and its first record.
    ASSERT_NE(BencEntity::Parse(begin, &saved, begin + out.Length()), nullptr);
    ASSERT_TRUE(saved.IsList());
    BencodedList& list = *saved.AsList();
    ASSERT_EQ(list.GetCount(), 2u);
    // Records with no id, a short id, not seen for longer than the
    // expiration, and a second record of a peer already read.
    BencodedDict no_id;
    no_id.SetText("name", "x");
    BencodedDict short_id;
    short_id.SetString("id", "abc", 3);
    short_id.SetInt64("last_seen", GetCachedWallSeconds());
    BencodedDict old;
    old.SetString("id", std::string(20, 'o').data(), 20);
    // The id is a full 20 bytes, so the age of eight days, 691200 seconds, is the only ground for
    // dropping this record.
    old.SetInt64("last_seen", GetCachedWallSeconds() - 8 * 86400);
    BencodedDict again;
    // A copy of the first stored record, which is peer 2, so the list names that peer twice.
    again.CopyFrom(*list.GetDictAt(0));
    for (BencodedDict* record : {&no_id, &short_id, &old, &again}) list.Append(*record);
    // An entry that is not a dictionary at all. The list now has seven entries, of which two may
    // load.
    list.AppendInt(5);

    BaseTransferPeersTestFolder loaded;
    loaded.LoadPeers(list);
    ASSERT_EQ(loaded.GetPeers().size(), 2u);
    // A stored peer's index is its place in the stored list.
    ASSERT_NE(loaded.FindSyncPeer(MakePeer(2)), nullptr);
    ASSERT_NE(loaded.FindSyncPeer(MakePeer(1)), nullptr);
    EXPECT_EQ(loaded.FindSyncPeer(MakePeer(2))->index(), 0);
    EXPECT_EQ(loaded.FindSyncPeer(MakePeer(1))->index(), 1);
    // Being stored says nothing about being reachable: loaded peers start offline until they are
    // found.
    EXPECT_EQ(loaded.GetOnlinePeers(), 0);
    EXPECT_FALSE(loaded.GetPeers()[0]->IsOnline());
}

TEST_F(BaseTransferPeersTest, APeerLastSeenExactlyTheExpirationDaysAgoIsDropped) {
    // The limit of the general settings the folder reads.
    const int64_t days =
        BaseTransferPeersTestFolder().GetGeneralSettings().peer_expiration_days.load();
    // The limit itself is already too old, so a record is kept only while its age is below it.
    // With a limit of 7 days, 604800 seconds is dropped and 604799 is kept.
    struct Case {
        int64_t age;
        bool kept;
    } cases[] = {{days * 86400, false}, {days * 86400 - 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.age);
        BencodedList stored;
        BencodedDict* record = stored.AppendDict();
        // An id and a last-seen time are enough for a record to load, so nothing but the age
        // decides here.
        record->SetString("id", MakePeer(7).bytes, PeerID::kSize);
        record->SetInt64("last_seen", GetCachedWallSeconds() - c.age);
        BaseTransferPeersTestFolder loaded;
        loaded.LoadPeers(stored);
        EXPECT_EQ(loaded.FindSyncPeer(MakePeer(7)) != nullptr, c.kept);
    }
}

// Streams whose bytes the test puts in their receive queue itself.
class IncomingStreamsTest : public BaseTransferPeersTest {
protected:
    // The whole-file stream's line is a detail line.
    IncomingStreamsTest() : lines_(LOG_CORE | LOG_NORMAL | LOG_DETAIL3) {
        // Streams of no tunnel arm no timers.
        config_->AddTimer = [](std::shared_ptr<ThreadTimer>) {};
        // The streams below are made for peer 1, which therefore needs a record in the folder
        // first.
        Found(1, kLan);
        // Throws away the lines logged during the setup, so each count covers only what a test's
        // own streams cause.
        NewLogLines();
    }
    // Puts the bytes in before the folder sees the stream, so OnIncomingConnection can deal with
    // them at once. An empty text makes a stream that says nothing.
    std::shared_ptr<TunnelledSocket> Stream(const std::string& bytes) {
        auto stream = std::make_shared<TunnelledSocket>(config_, context_, MakePeer(1), 7);
        FeedStream(*stream, bytes);
        return stream;
    }
    bool Closed(const TunnelledSocket& stream) { return stream.state() == DataPipe::CLOSED; }

    std::shared_ptr<RunContext> context_ = std::make_shared<RunContext>();
    std::shared_ptr<DataPipeThreadConfig> config_ = std::make_shared<DataPipeThreadConfig>();
    LogCategoryLines lines_;
};

// The folder's tick closes a stream that waited too long for its ident.
TEST_F(IncomingStreamsTest, TheFolderSTickEndsTheWaitForAnIdent) {
    // The cached clock is shared by the whole process, so its value is put back at the end for the
    // tests that follow.
    const int64_t saved = GetCachedSteadySeconds();
    SetCachedSteadySeconds(50000);
    auto silent = Stream("");
    folder.OnIncomingConnection(MakePeer(1), silent);
    EXPECT_EQ(folder.GetPendingStreamCount(), 1u);
    // Exactly the timeout, not a second more: the wait ends once the full time has passed. Moving
    // the clock closes nothing by itself, that takes the tick.
    SetCachedSteadySeconds(50000 + BaseTransfer::kIdentTimeoutSeconds);
    folder.SecondsTick();
    EXPECT_EQ(silent->state(), DataPipe::CLOSED);
    EXPECT_EQ(folder.GetPendingStreamCount(), 0u);
    SetCachedSteadySeconds(saved);
}

TEST_F(IncomingStreamsTest, AnIdMessageIdentifiesThePeerOrEndsTheStateSync) {
    // Builds an id message as it travels: the payload's length in four bytes, highest first, then
    // the bencoded dictionary. A payload of 70 bytes starts with 00 00 00 46. A null version or
    // name leaves that key out.
    auto id_message = [](const PeerID& peer, const char* version, const char* name) {
        BencodedDict message;
        message.SetText("m", "id");
        message.SetString("peer", peer.bytes, PeerID::kSize);
        if (version != nullptr) message.SetText("v", version);
        if (name != nullptr) message.SetText("name", name);
        const std::string bytes = message.SerializeToString();
        std::string out;
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<char>(bytes.size() >> shift));
        return out + bytes;
    };
    // Rows meant to fail a later check carry a version that passes, so they also show what is
    // accepted: five numbers, commas as separators and surrounding white space. The lower limit
    // sits between the first row and the last: 1.0.89 is refused, 1.0.90 is taken.
    const struct {
        const char* what;
        std::string bytes;
        const char* line;
        bool ends;
    } cases[] = {
        {"too old", id_message(MakePeer(1), "1.0.89", "x"), "from unsupported peer version", true},
        {"no version", id_message(MakePeer(1), nullptr, "x"), "from unsupported peer version",
         true},
        {"version text too long", id_message(MakePeer(1), "3.1.2.3.4.5.6.7.8.9.10", "x"),
         "from unsupported peer version", true},
        {"trailing text", id_message(MakePeer(1), "3.1.2-beta", "x"),
         "from unsupported peer version", true},
        {"trailing letter", id_message(MakePeer(1), "3x", "x"), "from unsupported peer version",
         true},
        {"major of 128", id_message(MakePeer(1), "128.0.0", "x"), "from unsupported peer version",
         true},
        {"digit after a fifth point", id_message(MakePeer(1), "3.1.2.4.5.6", "x"),
         "from unsupported peer version", true},
        {"unknown device", id_message(MakePeer(42), "3.1.2.4.5", "x"),
         "Got id message from unknown peer", true},
        {"no name", id_message(MakePeer(1), " 3,1,2\n", nullptr), "Got id message without name",
         true},
        {"identified", id_message(MakePeer(1), "1.0.90", "laptop"), "Got state sync request",
         false},
    };
    // One peer record serves all rows. The accepted row has to stay last, because the checks after
    // the loop use the connection it leaves open.
    std::shared_ptr<SyncPeer> peer = folder.FindSyncPeer(MakePeer(1));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto stream = Stream(c.bytes);
        // The stream belongs to peer 1 in each row, so in the unknown device row it is the id
        // inside the message that gets refused.
        folder.OnIncomingConnection(MakePeer(1), stream);
        EXPECT_EQ(CountLines(NewLogLines(), c.line), 1);
        EXPECT_EQ(Closed(*stream), c.ends);
        EXPECT_EQ(peer->sync_connection() != nullptr, !c.ends);
    }
    EXPECT_EQ(peer->name(), "laptop");
    EXPECT_EQ(peer->sync_connection()->name(), "incoming merge");
    // The other side ends it: the peer forgets the connection.
    peer->sync_connection()->socket()->DataPipeOnState(nullptr, DataPipe::CLOSED, DataPipeError());
    // The connection has to go from both places, the peer's current sync connection and its list
    // of open ones.
    EXPECT_EQ(peer->sync_connection(), nullptr);
    EXPECT_TRUE(peer->open_connections().empty());
}

// Stands below a stream as its tunnel and keeps every byte sent down.
class SentBytes : public DataPipe {
public:
    // Copies the bytes before emptying the span, then returns true, so the stream above sees the
    // whole write as taken.
    bool Write(DataPipe*, ArenaSpan& span) override {
        bytes.append(reinterpret_cast<const char*>(span.data()), span.size());
        span = ArenaSpan();
        return true;
    }
    // The payload of the first framed message, inflated when it came
    // compressed (a dictionary starts with 'd').
    std::string FirstMessage() const {
        // An empty text stands for each failure here: a cut-off length, a cut-off payload or data
        // that does not inflate. The searches in the test then fail instead of reading past the
        // end.
        if (bytes.size() < 4) return std::string();
        size_t length = 0;
        // The cast to an unsigned byte matters where char is signed: a byte of 0x80 or more would
        // otherwise fill the upper bits. The bytes 00 00 01 2C give 300.
        for (int i = 0; i < 4; ++i) length = length << 8 | static_cast<uint8_t>(bytes[i]);
        if (bytes.size() < 4 + length) return std::string();
        std::string payload = bytes.substr(4, length);
        if (payload.empty() || payload[0] == 'd') return payload;
        std::string inflated(64 * 1024, '\0');
        // Goes in as the room available and comes back as the true length, to which the text is
        // then cut. A message that inflates to more than 64 KiB makes uncompress fail.
        uLongf size = inflated.size();
        if (uncompress(reinterpret_cast<Bytef*>(inflated.data()), &size,
                       reinterpret_cast<const Bytef*>(payload.data()), payload.size()) != Z_OK)
            return std::string();
        inflated.resize(size);
        return inflated;
    }
    std::string bytes;
};

// The answer to an "id" always names the device's agent tags, as an empty
// list when it has none.
TEST_F(IncomingStreamsTest, TheIdAnswerAlwaysCarriesTheDevicesTags) {
    BencodedDict id;
    id.SetText("m", "id");
    id.SetString("peer", MakePeer(1).bytes, PeerID::kSize);
    id.SetText("v", "3.1.2");
    id.SetText("name", "laptop");
    const std::string message = id.SerializeToString();
    std::string framed;
    // The same frame as in the test above: four length bytes, highest first, then the payload.
    for (int shift = 24; shift >= 0; shift -= 8)
        framed.push_back(static_cast<char>(message.size() >> shift));
    framed += message;

    // Set with site first, while the expected text has role first, so the order on the wire is not
    // the order of setting.
    AgentTags two;
    two.SetTag(AgentTag{"site", "north", 1700000000});
    two.SetTag(AgentTag{"role", "edge", 1700000001});
    const struct {
        const char* what;
        AgentTags tags;
        const char* expected;  // the list as it goes on the wire
    } cases[] = {
        {"no tags", AgentTags(), "4:tagsle"},
        {"two tags", two,
         "4:tagsld8:modifiedi1700000001e4:name4:role5:value4:edgeed8:modifiedi1700000000e"
         "4:name4:site5:value5:northee"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The tags must be in place before the stream is handed over, since the answer goes out
        // during OnIncomingConnection.
        folder.CheckAgentTags(c.tags);
        SentBytes sent;
        auto stream = std::make_shared<TunnelledSocket>(config_, context_, MakePeer(1), 7);
        // Linked before the hand-over as well, or the answer would have nowhere to be kept.
        stream->SetLowerLink(&sent);
        FeedStream(*stream, framed);
        folder.OnIncomingConnection(MakePeer(1), stream);
        std::shared_ptr<SyncPeer> peer = folder.FindSyncPeer(MakePeer(1));
        ASSERT_NE(peer->sync_connection(), nullptr);
        const std::string answer = sent.FirstMessage();
        // The answer is itself an id message: key m with the value id.
        EXPECT_NE(answer.find("1:m2:id"), std::string::npos) << answer;
        EXPECT_NE(answer.find(c.expected), std::string::npos) << answer;
        // Ends this row's connection so the next row starts anew. Clearing the link afterwards
        // keeps the stream from pointing at sent once that is destroyed, should anything still
        // share the stream.
        peer->sync_connection()->Close();
        stream->SetLowerLink(nullptr);
    }
}

}  // namespace
