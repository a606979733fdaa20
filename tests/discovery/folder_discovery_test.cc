// A folder's discovery and its peers without a network: pings and the peer
// limit, tunnel requests refused or over the limit, and the pace of a
// peer's attempts.
#include "sync/discovery/folder_discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sync/discovery/discovery_log.h"
#include "sync/discovery/discovery_settings.h"
#include "sync/discovery/lan_discovery.h"
#include "sync/discovery/peers_policy.h"
#include "sync/discovery/tunnel_connection.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/net/network_state.h"
#include "sync/net/sync_packet.h"
#include "sync/settings/folder_config.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/benc_entity.h"
#include "sync/util/util_helpers.h"
#include "tests/discovery/discovery_test_support.h"
#include "tests/discovery/tunnel_test_support.h"
#include "tests/mocks/fake_http_client.h"
#include "tests/net/pipe_test_support.h"
#include "tests/support/soft_assert.h"

namespace {

using discoverytest::ScopedDebugFeatures;
using discoverytest::ScopedSetting;
using pipetest::RecordingBottom;
using tunneltest::TestCore;

// Two ids made here differ only in byte 19, so a small number such as 0xB stands for one device
// all through these tests, and comparing with a freshly made id is enough to recognise it.
PeerID FolderDiscoveryMakePeer(uint8_t last) {
    PeerID id;
    id.bytes[0] = 0x20;
    id.bytes[19] = last;
    return id;
}

// Takes the place of the folder's listener. The fixture hands its address to the discovery, so it
// has to outlive every peer that may still report to it.
class FolderDiscoveryRecorder : public NullSyncDiscoveryCallback {
public:
    // Keeps only the id and adds an entry for every call, repeats included, so a test can count
    // how often the same device was reported as well as which one.
    void OnPeerFound(const PeerID& peer, const SockAddr&, TRANSPORT, uint32_t, const ByteVector&,
                     bool) override {
        found.push_back(peer);
    }
    void OnTrackerPeers(const SockAddr& ipv4, const SockAddr& ipv6, uint32_t peers) override {
        tracker_answers.push_back({ipv4, ipv6, peers});
    }
    void OnTrackerError(const SockAddr& ipv4, const SockAddr& ipv6,
                        const std::map<int32_t, std::pair<int32_t, std::string>>& errors) override {
        tracker_failures.push_back({ipv4, ipv6, errors});
    }
    struct TrackerAnswer {
        SockAddr ipv4;
        SockAddr ipv6;
        uint32_t peers;
    };
    struct TrackerFailure {
        SockAddr ipv4;
        SockAddr ipv6;
        std::map<int32_t, std::pair<int32_t, std::string>> errors;
    };
    std::vector<PeerID> found;
    std::vector<TrackerAnswer> tracker_answers;
    std::vector<TrackerFailure> tracker_failures;
};

class FolderDiscoveryTest : public testing::Test {
protected:
    // The clock and the context are set up before the folder's discovery is built from them. Time
    // starts at 1000, and the due times in the tests count from there. The network starts as
    // mobile; tests that count outgoing attempts or LAN announcements switch it to wired first.
    FolderDiscoveryTest() {
        SetCachedSteadySeconds(1000);
        // The folder's core keeps general settings of its own.
        core_.context->general_settings = std::make_shared<GeneralSettings>();
        core_.context->discovery = std::make_shared<SyncDiscovery>();
        core_.context->network_state = std::make_shared<NetworkState>();
        core_.context->network_state->SetType(NetworkState::MOBILE_NETWORK);
        key_ = FolderKey::CreateFromSecret(SyncSecret::GenerateA());
        // This makes 0xA the own device in every test: a ping, request or tracker entry carrying
        // that number comes from the folder itself.
        key_->SetPeerId(FolderDiscoveryMakePeer(0xA));
        discovery_ = std::make_unique<FolderDiscovery>(core_.context, core_.config, key_,
                                                       &recorder_, &settings_);
    }
    // Tear-down runs from the outside in: the checks let go of their connections, the folder's
    // discovery goes, whatever is still pending is closed, and only then must the pool drain.
    // Draining earlier would find connections that the checks or the discovery still hold.
    ~FolderDiscoveryTest() override {
        for (auto& check : checks_) check->Release();
        checks_.clear();
        discovery_.reset();
        core_.context->discovery->CloseAllPending();
        EXPECT_TRUE(core_.DrainPool());
        // The cached clock is shared by the whole process, so the value found at the start is put
        // back for the tests that follow.
        SetCachedSteadySeconds(clock_);
    }

    // A ping naming this folder from the device `id` at 192.168.1.`host`.
    bool Ping(const std::string& id, uint8_t host, const char* kind = "ping",
              const SockAddr& local = SockAddr::FromIPv4(0xEFC00000, 3838)) {
        BencodedDict ping;
        ping.SetText("m", kind);
        ping.SetString("peer", id.data(), id.size());
        // The announced port differs from the source port 3838 below, so a test can tell which of
        // the two ended up in the peer's address.
        ping.SetInt("port", 5000);
        ping.SetByteVector("share", key_->GetId());
        PacketSource source;
        // The host number fills the low byte: 5 gives 0xC0A80105, which is 192.168.1.5.
        source.from = SockAddr::FromIPv4(0xC0A80100 | host, 3838);
        source.local = local;
        source.kind = 2;
        return discovery_->HandleLanPacket(ping, source);
    }
    // The id as raw bytes, for fields that hold binary text. The size is given explicitly because
    // an id byte may be zero, and a plain C string would end there.
    static std::string Id(uint8_t last) {
        PeerID id = FolderDiscoveryMakePeer(last);
        return std::string(reinterpret_cast<const char*>(id.bytes), PeerID::kSize);
    }

    // An accepted, open check connection over a stand-in socket.
    std::shared_ptr<TunnelCheckPipe> Incoming() {
        auto check = core_.context->connection_pool->MakeConnectionInt(
            new TunnelCheckPipe(core_.config, core_.context));
        bottom_ = new RecordingBottom(nullptr, true);
        check->SetLower(bottom_);
        // The open report comes after the socket is attached, because a report travels up to
        // whatever is above it at that moment.
        bottom_->Report(DataPipe::OPEN);
        // The extra reference keeps the check alive after the discovery is done with it, so a test
        // can still look at its state. The destructor releases it.
        checks_.push_back(check);
        return check;
    }
    // The smallest request the tests need: kind, version and the sender's id. It claims no address
    // and says nothing about encryption; a test that cares about those adds the fields itself.
    static BencodedDict Request(uint8_t last) {
        BencodedDict request;
        request.SetText("m", "tunnel_connect");
        request.SetText("v", "3.1.2");
        const std::string id = Id(last);
        request.SetString("p", id.data(), id.size());
        return request;
    }

    // Initialised before the constructor's body runs, so it holds the clock's value from before
    // the test set it to 1000.
    int64_t clock_ = GetCachedSteadySeconds();
    TestCore core_;
    std::shared_ptr<FolderKey> key_;
    std::shared_ptr<PeersPolicy> policy_ = std::make_shared<PeersPolicy>();
    // Built from the context and the policy, so it must stay declared after both. The same holds
    // for the discovery below, which gets pointers to these settings and to the recorder; members
    // are destroyed in reverse order, so the pointers stay valid for its whole life.
    DiscoverySettings settings_{core_.context, policy_};
    FolderDiscoveryRecorder recorder_;
    std::unique_ptr<FolderDiscovery> discovery_;
    RecordingBottom* bottom_ = nullptr;
    std::vector<std::shared_ptr<TunnelCheckPipe>> checks_;
};

TEST_F(FolderDiscoveryTest, APingMakesAPeerAtItsSourceWithTheAnnouncedPort) {
    // A false return means the packet was not handled as a ping. The own ping further down returns
    // true although it adds no peer, so the result says nothing about whether a peer was made.
    EXPECT_FALSE(Ping(Id(0xB), 5, "pong"));
    EXPECT_TRUE(discovery_->peers().empty());
    EXPECT_TRUE(Ping(Id(0xB), 5));
    ASSERT_EQ(discovery_->peers().size(), 1u);
    const auto& peer = discovery_->peers()[0];
    EXPECT_EQ(peer->peer_id(), FolderDiscoveryMakePeer(0xB));
    // The ping carries no version, and this is the one such a peer ends up with.
    EXPECT_EQ(peer->version(), 0x02050000u);
    ASSERT_EQ(peer->addresses().size(), 1u);
    EXPECT_EQ(peer->addresses()[0]->address(), SockAddr::FromIPv4(0xC0A80105, 5000));
    EXPECT_EQ(peer->log()->records().begin()->second.sources, DiscoveryLog::kLan);
    // Our own ping coming back makes no peer.
    EXPECT_TRUE(Ping(Id(0xA), 6));
    EXPECT_EQ(discovery_->peers().size(), 1u);
}

TEST_F(FolderDiscoveryTest, ANewDeviceAtAKnownAddressReplacesTheOlderPeer) {
    Ping(Id(0xB), 5);
    Ping(Id(0xC), 5);
    ASSERT_EQ(discovery_->peers().size(), 1u);
    EXPECT_EQ(discovery_->peers()[0]->peer_id(), FolderDiscoveryMakePeer(0xC));
}

TEST_F(FolderDiscoveryTest, PingsThatDoNotParseOrAreRefusedMakeNoPeer) {
    {
        ExpectSoftAssert assertion("folder_discovery.cc");
        // The id is 19 bytes, one short of the full size. The packet still counts as handled; it
        // only raises the soft assert and makes no peer.
        EXPECT_TRUE(Ping(std::string(19, 'x'), 5));
    }
    // A broadcast-only folder refuses a multicast ping.
    core_.context->settings->Set<int>(TS_folder_defaults_lan_discovery_mode, 2);
    Ping(Id(0xB), 5);
    core_.context->settings->Set<int>(TS_folder_defaults_lan_discovery_mode, 3);
    // Once the policy lists a device it works as an allow list: with only 0xC in it, the next ping
    // from 0xB is turned away even though the discovery mode now accepts multicast.
    policy_->Insert(FolderDiscoveryMakePeer(0xC), 0);
    Ping(Id(0xB), 6);
    {
        // With this debug feature on, even the listed device's ping is not handled and returns
        // false. The same ping is sent again after the scope ends and makes the peer, which shows
        // that the feature alone stopped it.
        ScopedDebugFeatures no_lan(1);
        EXPECT_FALSE(Ping(Id(0xC), 7));
    }
    EXPECT_TRUE(discovery_->peers().empty());
    EXPECT_TRUE(Ping(Id(0xC), 7));
    EXPECT_EQ(discovery_->peers().size(), 1u);
}

// With a limit of 2, the third ping still makes a peer because the count is then at the limit and
// not yet above it. The fourth finds three peers and adds nothing.
TEST_F(FolderDiscoveryTest, ThePeersLimitLetsPingsReachOneMoreAndRefusesTunnelRequests) {
    ScopedSetting<int32_t> limit(core_.context->general_settings->transfer_peers_limit, 2);
    Ping(Id(0xB), 2);
    Ping(Id(0xC), 3);
    Ping(Id(0xD), 4);
    EXPECT_EQ(discovery_->peers().size(), 3u);
    Ping(Id(0xE), 5);
    EXPECT_EQ(discovery_->peers().size(), 3u);
    EXPECT_FALSE(discovery_->FindPeer(FolderDiscoveryMakePeer(0xE)));

    auto check = Incoming();
    // Three peers already exist, so the request is refused without a word: the connection is
    // closed, nothing is written and no peer is made.
    discovery_->OnCheckPacket(check.get(), Request(0xF));
    EXPECT_EQ(check->state(), DataPipe::CLOSED);
    EXPECT_TRUE(bottom_->Written().empty());
    EXPECT_FALSE(discovery_->FindPeer(FolderDiscoveryMakePeer(0xF)));
}

TEST_F(FolderDiscoveryTest, ADisallowedDeviceGetsTheErrorMessageAndNoTunnel) {
    // Only 0xC is listed, so the request from 0xB falls outside the policy.
    policy_->Insert(FolderDiscoveryMakePeer(0xC), 0);
    auto check = Incoming();
    discovery_->OnCheckPacket(check.get(), Request(0xB));
    BencodedDict error;
    error.SetText("m", "error");
    error.SetInt("code", SE_NET_PEER_DISALLOWED);
    error.SetText("message", SyncErrorToText(SE_NET_PEER_DISALLOWED).c_str());
    const std::string body = error.SerializeToString();
    std::string frame;
    // A message on the wire is its length in four big-endian bytes followed by the bencoded body.
    // Comparing all that was written also proves that nothing else was sent.
    tunneltest::PutBE(frame, body.size(), 4);
    EXPECT_EQ(bottom_->Written(), frame + body);
    EXPECT_TRUE(discovery_->peers().empty());
}

// A request over a transport the settings turn off gets the refusal and
// nothing else: no answer, no peer, no tunnel, whoever sends it.
TEST_F(FolderDiscoveryTest, ARequestOverADisabledTransportGetsOnlyTheRefusal) {
    core_.context->settings->Set<std::string>(TS_tunnel_protocols, "utp");
    BencodedDict error;
    error.SetText("m", "error");
    error.SetInt("code", SE_NET_PROTOCOL_DISABLED);
    error.SetText("message", "Protocol TCP is disabled");
    const std::string body = error.SerializeToString();
    std::string frame;
    tunneltest::PutBE(frame, body.size(), 4);
    frame += body;
    // Another device, this device's own id, and a device the policy lists.
    policy_->Insert(MakePeer(0xC), 0);
    // Each sender would meet a different fate over an allowed transport: 0xB is outside the
    // policy, 0xA is dropped without an answer and 0xC is welcome. Getting the same refusal for
    // all three shows that the transport is checked before the sender is looked at.
    for (const uint8_t device : {uint8_t{0xB}, uint8_t{0xA}, uint8_t{0xC}}) {
        auto check = Incoming();
        discovery_->OnCheckPacket(check.get(), Request(device));
        EXPECT_EQ(bottom_->Written(), frame) << int{device};
        // Connection states are ordered, and FAILED and those after it mean the connection has
        // ended, so the test does not depend on which of them it reached.
        EXPECT_GE(check->state(), DataPipe::FAILED) << int{device};
        EXPECT_FALSE(check->adopted()) << int{device};
        EXPECT_FALSE(discovery_->FindPeer(MakePeer(device))) << int{device};
    }
    EXPECT_TRUE(discovery_->peers().empty());
    EXPECT_TRUE(recorder_.found.empty());
}

// The own id means the folder has reached itself. No error is sent, unlike for a device the policy
// refuses, which is told why.
TEST_F(FolderDiscoveryTest, ARequestCarryingOurOwnIdIsReleasedWithoutAnswer) {
    auto check = Incoming();
    discovery_->OnCheckPacket(check.get(), Request(0xA));
    EXPECT_EQ(check->state(), DataPipe::CLOSED);
    EXPECT_TRUE(bottom_->Written().empty());
    EXPECT_TRUE(discovery_->peers().empty());
}

TEST_F(FolderDiscoveryTest, AnAcceptedRequestIsAnsweredAndBecomesATunnel) {
    auto check = Incoming();
    discovery_->OnCheckPacket(check.get(), Request(0xB));
    std::shared_ptr<DiscoveryPeer> peer = discovery_->FindPeer(FolderDiscoveryMakePeer(0xB));
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->GetBestTunnel());
    const std::string written = bottom_->Written();
    ASSERT_GT(written.size(), 4u);
    BencEntity answer;
    // Parsing starts after the four length bytes and is given the end of the data as its bound. A
    // null result means the body is not valid bencoding.
    ASSERT_NE(BencEntity::Parse(reinterpret_cast<const uint8_t*>(written.data()) + 4, &answer,
                                reinterpret_cast<const uint8_t*>(written.data()) + written.size()),
              nullptr);
    EXPECT_EQ(answer.AsDict()->GetText("m"), "tunnel_accept");
    EXPECT_EQ(answer.AsDict()->GetText("v"), "3.1.2");
    EXPECT_EQ(PeerID(answer.AsDict()->Find("p")), FolderDiscoveryMakePeer(0xA));
    // The default of -1 is returned when the field is absent, so a missing value cannot pass for
    // the expected one.
    EXPECT_EQ(answer.AsDict()->GetInt("ifp", -1), 100);
    ASSERT_EQ(recorder_.found.size(), 1u);
    EXPECT_EQ(recorder_.found[0], FolderDiscoveryMakePeer(0xB));
    peer->GetBestTunnel()->Close();
}

// Each tunnel's inactivity time-out ends that tunnel alone: a spare one
// that times out leaves the best one first, open and still the device's
// way in; only the best one's own time-out takes it away.
TEST_F(FolderDiscoveryTest, ASpareTunnelsTimeOutLeavesTheBestOne) {
    // The three checks differ only in their remote port on 127.0.0.1. All of them carry the same
    // device id, so they end up as three tunnels of one peer.
    for (uint16_t port : {40001, 40002, 40003}) {
        auto check = Incoming();
        check->SetEndpoints(SockAddr::FromIPv4(0x7F000001, 3000),
                            SockAddr::FromIPv4(0x7F000001, port));
        discovery_->OnCheckPacket(check.get(), Request(0xB));
    }
    std::shared_ptr<DiscoveryPeer> peer = discovery_->FindPeer(FolderDiscoveryMakePeer(0xB));
    ASSERT_TRUE(peer);
    ASSERT_EQ(peer->tunnels().size(), 3u);
    const std::shared_ptr<TunnelConnection> best = peer->GetBestTunnel();
    // Accepting the three requests has already produced reports, so the later count is taken
    // relative to this number.
    const size_t found = recorder_.found.size();
    // The spares are ended from the back, index 2 and then 1, so the best tunnel at index 0 never
    // moves and the index is also the number of tunnels left afterwards. Stopping at 1 also keeps
    // the unsigned counter from wrapping below zero.
    for (size_t spare = 2; spare >= 1; --spare) {
        // This copy keeps the tunnel alive after the peer has dropped it; the state read after the
        // time-out depends on that.
        std::shared_ptr<TunnelConnection> timed_out = peer->tunnels()[spare];
        ASSERT_NE(timed_out, best);
        timed_out->OnTimeout();
        EXPECT_GE(timed_out->state(), DataPipe::FAILED);
        EXPECT_EQ(peer->tunnels().size(), spare);
        EXPECT_EQ(peer->GetBestTunnel(), best);
        EXPECT_LT(best->state(), DataPipe::FAILED);
    }
    // The device stayed found through both losses, each time on the best.
    EXPECT_EQ(recorder_.found.size(), found + 2);
    EXPECT_EQ(recorder_.found.back(), FolderDiscoveryMakePeer(0xB));
    best->OnTimeout();
    EXPECT_FALSE(peer->GetBestTunnel());
}

// Each folder's peers are updated every second: the relay servers are
// chosen (a hash over the server list) only while relays may be used.
class FolderDiscoveryCountingRelays : public RelayAssignment {
public:
    // Counts the question and answers with blank addresses, so the peer is given no relay it could
    // connect to.
    void GetRelayAddresses(const PeerID&, const PeerID&, SockAddr* v4, SockAddr* v6) override {
        ++asked;
        *v4 = SockAddr(false);
        *v6 = SockAddr(true);
    }
    int asked = 0;
};

TEST_F(FolderDiscoveryTest, APeersUpdateChoosesRelaysOnlyWhileRelaysAreUsed) {
    for (const bool relay : {false, true}) {
        SCOPED_TRACE(relay ? "relays used" : "relays off");
        core_.context->settings->Set<bool>(TS_folder_defaults_use_relay, relay);
        // Declared before the peer, so it is still there when the peer, which holds a pointer to
        // it, is destroyed at the end of the pass.
        FolderDiscoveryCountingRelays relays;
        auto peer = std::make_shared<DiscoveryPeer>(core_.context, core_.config,
                                                    FolderDiscoveryMakePeer(0xB), key_, &recorder_,
                                                    &settings_, &relays);
        peer->Update();
        peer->Update();
        // Two updates ask twice, once each, because the choice is made anew on every update. With
        // relays off the assignment is not consulted at all.
        EXPECT_EQ(relays.asked, relay ? 2 : 0);
    }
}

TEST_F(FolderDiscoveryTest, AttemptsAreTenSecondsApartAndEndAfterTheFourth) {
    core_.context->network_state->SetType(NetworkState::WIRED_NETWORK);
    // With TCP as the only allowed protocol, a single attempt counter tells the whole story, and
    // uTP serves as the example of a transport that is turned off.
    core_.context->settings->Set<std::string>(TS_tunnel_protocols, "tcp");
    const SockAddr address = SockAddr::FromIPv4(0xC0A80102, 4000);
    std::shared_ptr<DiscoveryPeer> peer = discovery_->AddKnownHost(address);
    ASSERT_TRUE(peer);
    auto attempts = [&] {
        // The value 99 stands for an address that is gone, so a peer that drops it too early fails
        // the comparison instead of reading past an empty list.
        return peer->addresses().empty() ? uint64_t{99}
                                         : peer->addresses()[0]->State(TRANSPORT_TCP).attempts;
    };
    // The first attempt is made at 1000. At 1005 and 1009 fewer than ten seconds have passed and
    // the count stays at 1; 1010, 1020 and 1030 each add one, up to 4.
    const struct {
        int64_t now;
        uint64_t attempts;
    } steps[] = {{1000, 1}, {1005, 1}, {1009, 1}, {1010, 2}, {1020, 3}, {1030, 4}};
    for (const auto& step : steps) {
        SetCachedSteadySeconds(step.now);
        peer->Update();
        EXPECT_EQ(attempts(), step.attempts) << "at " << step.now;
    }
    // A transport that is turned off still gets an entry in the log, so the reason it was not
    // tried can be seen.
    const DiscoveryLog::Attempt* disabled =
        peer->log()->Find(address, TRANSPORT_UTP, DiscoveryLog::kOut);
    ASSERT_NE(disabled, nullptr);
    EXPECT_EQ(disabled->code, SE_NET_PROTOCOL_DISABLED);
    EXPECT_EQ(disabled->message, "Disabled");
    // Every transport is done: the next step drops the address, and the
    // peer expires.
    SetCachedSteadySeconds(1040);
    peer->Update();
    EXPECT_TRUE(peer->addresses().empty());
    EXPECT_TRUE(peer->IsExpired());
}

// A peer without this folder's secret closes the connection before it
// answers: the attempt is recorded with that as its reason, not as an
// error without a name.
TEST_F(FolderDiscoveryTest, AnAttemptClosedBeforeAnyAnswerIsRecordedWithItsReason) {
    // A stand-in socket of an outgoing TCP connection.
    class TcpBottom : public RecordingBottom {
    public:
        TcpBottom() { info().set_transport(TRANSPORT_TCP); }
    };
    const SockAddr address = SockAddr::FromIPv4(0xC0A80102, 4000);
    std::shared_ptr<DiscoveryPeer> peer = discovery_->AddKnownHost(address);
    ASSERT_TRUE(peer);
    ASSERT_FALSE(peer->addresses().empty());
    // Built by hand in place of the check the peer would start itself. The empty id is right here:
    // a known host is only an address, and which device answers there is not known beforehand.
    auto check = core_.context->connection_pool->MakeConnectionInt(
        new TunnelCheckPipe(core_.config, core_.context, peer.get(), key_, PeerID()));
    auto* bottom = new TcpBottom;
    check->SetLower(bottom);
    check->SetEndpoints(SockAddr::FromIPv4(0xC0A80101, 3000), address);
    // The check is put where the peer keeps the connection of a running attempt, so that its end
    // is taken as the end of this address's TCP attempt.
    peer->addresses()[0]->State(TRANSPORT_TCP).outgoing = check;
    bottom->Report(DataPipe::OPEN);
    // The connection opens and closes with no byte received in between, which is the case that has
    // to be told apart from an ordinary error.
    bottom->Report(DataPipe::CLOSED);
    const DiscoveryLog::Attempt* attempt =
        peer->log()->Find(address, TRANSPORT_TCP, DiscoveryLog::kOut);
    ASSERT_NE(attempt, nullptr);
    EXPECT_EQ(attempt->code, SE_ENC_FORBIDDEN_BY_REMOTE);
    EXPECT_NE(attempt->message.find("closed the connection before answering"), std::string::npos)
        << attempt->message;
    EXPECT_EQ(attempt->message.find("SE_NO_ERROR"), std::string::npos) << attempt->message;
}

// Every transport is switched on, so a count of zero below comes from the tunnel that already
// exists and not from a disabled protocol.
TEST_F(FolderDiscoveryTest, ALocalTcpTunnelStopsTheWeakerLocalAttempts) {
    ScopedSetting<bool> utp2(core_.context->general_settings->net_enable_utp2, true);
    core_.context->network_state->SetType(NetworkState::WIRED_NETWORK);
    core_.context->settings->Set<std::string>(TS_tunnel_protocols, "");
    core_.context->settings->Set<bool>(TS_net_enable_utp3, true);
    core_.context->settings->Set<bool>(TS_prefer_utp2_lan, false);
    auto check = Incoming();
    discovery_->OnCheckPacket(check.get(), Request(0xB));
    std::shared_ptr<DiscoveryPeer> peer = discovery_->FindPeer(FolderDiscoveryMakePeer(0xB));
    ASSERT_TRUE(peer && peer->GetBestTunnel());
    // The incoming tunnel's priority is what the transports of the new address are measured
    // against.
    EXPECT_EQ(peer->GetBestTunnel()->GetPriority(), 8);
    std::shared_ptr<DiscoveryPeer::PeerAddr> address =
        peer->AddAddress(SockAddr::FromIPv4(0x0A000002, 4000), false);
    peer->Update();
    EXPECT_EQ(address->State(TRANSPORT_TCP).attempts, 0u);
    EXPECT_EQ(address->State(TRANSPORT_UTP).attempts, 0u);
    EXPECT_EQ(address->State(TRANSPORT_UTP2).attempts, 0u);
    // One update leaves TCP, uTP and uTP2 untried and starts uTP3 alone, the one transport here
    // that could still improve on a local TCP tunnel.
    EXPECT_EQ(address->State(TRANSPORT_UTP3).attempts, 1u);
    peer->GetBestTunnel()->Close();
}

}  // namespace

// A request may leave the connection unencrypted only when the address it
// claims and the connection's real remote address are both local, it asks
// for no encryption and neither does the folder. The answer tells the
// requester what this side decided, so both ends agree.
TEST_F(FolderDiscoveryTest, ARequestGoesUnencryptedOnlyOnATrulyLocalConnection) {
    const SockAddr local_claim = SockAddr::FromIPv4(0x0A000002, 5000);
    const SockAddr local_remote = SockAddr::FromIPv4(0x0A000001, 4000);
    const SockAddr public_address = SockAddr::FromIPv4(0x08080808, 4000);
    // The first case meets every condition. Each of the others breaks exactly one of them, so a
    // failing case points straight at the rule that was lost.
    const struct {
        SockAddr claimed;
        SockAddr remote;
        int encryption_required;
        bool lan_encrypt;
        bool plain;
    } cases[] = {
        {local_claim, local_remote, 0, false, true},
        // The claim alone is the remote's word: a remote on the internet
        // that claims a local address stays encrypted.
        {local_claim, public_address, 0, false, false},
        {public_address, local_remote, 0, false, false},
        {local_claim, local_remote, 1, false, false},
        {local_claim, local_remote, 0, true, false},
    };
    // Every case uses a new device, so a peer or tunnel left by an earlier case cannot satisfy the
    // checks of a later one.
    uint8_t device = 0xB;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (device - 0xB));
        core_.context->settings->Set<bool>(TS_lan_encrypt_data, c.lan_encrypt);
        auto check = Incoming();
        // The connection's real ends, in place of the stand-in socket's.
        check->SetEndpoints(SockAddr::FromIPv4(0x0A000003, 3000), c.remote);
        ASSERT_EQ(check->GetDstAddr(), c.remote);
        // The check is registered as pending, so one that stays adopted without a tunnel is still
        // closed when the fixture closes everything pending.
        core_.context->discovery->AddPending(check);
        BencodedDict request = Request(device);
        ByteVector compact;
        // The claimed address travels as compact bytes in the field "a", separate from the real
        // remote address set on the check above.
        c.claimed.AppendCompact(compact, true);
        request.SetByteVector("a", compact);
        request.SetInt("encryption_required", c.encryption_required);
        discovery_->OnCheckPacket(check.get(), request);
        std::shared_ptr<DiscoveryPeer> peer = discovery_->FindPeer(FolderDiscoveryMakePeer(device));
        ASSERT_TRUE(peer);
        // Unencrypted, the connection waits adopted for the tunnel's first
        // bytes; encrypted, the tunnel is made at once.
        EXPECT_EQ(check->adopted(), c.plain);
        EXPECT_EQ(peer->GetBestTunnel() != nullptr, !c.plain);
        const std::string written = bottom_->Written();
        ASSERT_GT(written.size(), 4u);
        BencEntity answer;
        ASSERT_NE(
            BencEntity::Parse(reinterpret_cast<const uint8_t*>(written.data()) + 4, &answer,
                              reinterpret_cast<const uint8_t*>(written.data()) + written.size()),
            nullptr);
        EXPECT_EQ(answer.AsDict()->GetText("m"), "tunnel_accept");
        // The answer carries the decision and not an echo of the request: in the last case the
        // request asks for 0, but the folder's own setting turns the answer into 1.
        EXPECT_EQ(answer.AsDict()->GetInt("encryption_required", -1), c.plain ? 0 : 1);
        // An unencrypted case has no tunnel yet, so there is nothing to close for it here.
        if (auto tunnel = peer->GetBestTunnel()) tunnel->Close();
        ++device;
    }
}

// Which of the engine's seconds ticks announce a folder on the local
// network: its first three ticks after it starts and again after a network
// reload, one batch a tick, however the ticks fall in wall time.
TEST_F(FolderDiscoveryTest, AFolderIsAnnouncedOnItsFirstThreeTicksAndAgainAfterAReload) {
    ScopedSetting<bool> lan(core_.context->general_settings->net_allow_lan_connections, true);
    core_.context->network_state->SetType(NetworkState::WIRED_NETWORK);
    auto lan_discovery = std::make_shared<LANDiscovery>(core_.context->general_settings);
    core_.context->lan_discovery = lan_discovery;
    std::shared_ptr<FolderKey> second = FolderKey::CreateFromSecret(SyncSecret::GenerateA());
    ASSERT_TRUE(second);
    std::unique_ptr<FolderDiscovery> later;
    // What the batch at the end of each tick named: bit 1 this folder,
    // bit 2 the folder started before tick 4; -1 when no batch went out.
    std::vector<int> named;
    // Looks for the folder's raw id bytes anywhere in the packet, so the test does not depend on
    // how a batch is laid out.
    auto names = [](const ByteVector& packet, const ByteVector& id) {
        return !packet.empty() &&
               std::search(packet.begin(), packet.end(), id.begin(), id.end()) != packet.end();
    };
    // The hook runs at the end of every tick and takes the pings gathered during it. Emptying the
    // batch each time is what ties an entry in the list to a single tick.
    core_.context->discovery->SetAfterTick([&] {
        if (lan_discovery->PendingPings() == 0) {
            named.push_back(-1);
            return;
        }
        const auto [multicast, broadcast] =
            lan_discovery->TakePingBatch(FolderDiscoveryMakePeer(0xA), 4000);
        EXPECT_EQ(multicast.empty(), broadcast.empty());  // mode 3: both ways
        named.push_back((names(multicast, key_->GetId()) ? 1 : 0) |
                        (names(multicast, second->GetId()) ? 2 : 0));
    });
    // The first folder is announced on ticks 1 to 3. The second is created just before tick 4 and
    // gets ticks 4 to 6, which leaves tick 7 silent. The reload before tick 8 starts both counts
    // again, so ticks 8 to 10 name both: 1 | 2 = 3.
    for (int tick = 1; tick <= 10; ++tick) {
        if (tick == 4)
            later = std::make_unique<FolderDiscovery>(core_.context, core_.config, second,
                                                      &recorder_, &settings_);
        if (tick == 8) core_.context->discovery->ResetAll();  // a network reload
        core_.context->discovery->TickAll();
    }
    // The hook refers to local variables of this test, so it is removed before they go out of
    // scope.
    core_.context->discovery->SetAfterTick(nullptr);
    //                    tick: 1  2  3  4  5  6   7  8  9  10
    EXPECT_EQ(named, (std::vector<int>{1, 1, 1, 2, 2, 2, -1, 3, 3, 3}));
    // Six announcements went out for this folder, but the count reads 3 because the reload set it
    // back to zero.
    EXPECT_EQ(discovery_->lan_ping_count(), 3u);
    later.reset();
}

TEST_F(FolderDiscoveryTest, TicksAskTheConfigurationServerWhileTrackersOrRelaysAreUsed) {
    auto http = std::make_shared<FakeHttpClient>();
    core_.context->http_client = http;
    // Either use is reason enough to ask. Debug feature 8 takes away only the relay reason: with
    // relays alone the folder then stays quiet, while with trackers on as well it still asks.
    const struct {
        bool tracker;
        bool relay;
        uint32_t debug_features;
        bool asks;
    } cases[] = {
        {true, false, 0, true},
        {false, true, 0, true},
        // Debug feature 8 keeps the folder off relays.
        {false, true, 8, false},
        {true, true, 8, true},
        {false, false, 0, false},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << index);
        core_.context->settings->Set<bool>(TS_folder_defaults_use_tracker, c.tracker);
        core_.context->settings->Set<bool>(TS_folder_defaults_use_relay, c.relay);
        ScopedDebugFeatures features(c.debug_features);
        // A folder whose secret names its own configuration server.
        const std::string host = "conf" + std::to_string(index++) + ".example";
        std::shared_ptr<FolderKey> key =
            FolderKey::CreateFromSecret(SyncSecret::GenerateA() + "@" + host);
        ASSERT_TRUE(key);
        FolderDiscovery discovery(core_.context, core_.config, key, &recorder_, &settings_);
        // The client keeps the exchanges of all cases, so only the growth since this point belongs
        // to the current one.
        const size_t before = http->exchanges.size();
        discovery.Tick();
        discovery.Tick();
        // The second tick finds the first one's request in flight.
        ASSERT_EQ(http->exchanges.size() - before, c.asks ? 1u : 0u);
        if (c.asks) {
            EXPECT_EQ(http->exchanges.back()->request.url.ToString(),
                      "https://" + host + "/sync.conf");
        }
    }
}

TEST_F(FolderDiscoveryTest, TheServersAnswerGivesTheFolderItsTrackersAndItsNextRequestTime) {
    auto http = std::make_shared<FakeHttpClient>();
    core_.context->http_client = http;
    discovery_->Tick();
    ASSERT_EQ(http->exchanges.size(), 1u);
    EXPECT_EQ(http->exchanges[0]->request.url.ToString(),
              "https://" + std::string(FolderConfig::kBuiltInHost) + "/sync.conf");
    // The answer names one tracker and asks for a refresh after 600 seconds. The request started
    // at 1000, so the next one is due at 1600, and a tick at 1599 must send nothing.
    ASSERT_TRUE(
        http->AnswerLast(200, "{\"trackers\": [{\"addr\": \"10.0.0.7:4000\"}], \"refresh\": 600}"));
    // The configuration is looked up by key rather than through the discovery, so this also shows
    // that the answer landed in the one kept for that key.
    const ServerAddressList& trackers = FolderConfig::GetForKey(key_)->GetTrackers();
    ASSERT_EQ(trackers.Size(), 1u);
    EXPECT_TRUE(trackers.Entries()[0].ipv4 == SockAddr::FromIPv4(0x0A000007, 4000));

    // The next request is due the refresh after the last one started.
    SetCachedSteadySeconds(1599);
    discovery_->Tick();
    EXPECT_EQ(http->exchanges.size(), 1u);
    SetCachedSteadySeconds(1600);
    discovery_->Tick();
    EXPECT_EQ(http->exchanges.size(), 2u);
}

// Tracker answers, built as the tracker writes them.
class TrackerAnswerTest : public FolderDiscoveryTest {
protected:
    // Four address bytes and two port bytes, both in big-endian order: 0x01020304 with port 5000
    // becomes 01 02 03 04 13 88.
    static std::string Compact(uint32_t ip, uint16_t port) {
        const uint8_t bytes[6] = {uint8_t(ip >> 24), uint8_t(ip >> 16),  uint8_t(ip >> 8),
                                  uint8_t(ip),       uint8_t(port >> 8), uint8_t(port)};
        // The length is given explicitly because an address or port can contain zero bytes.
        return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
    }
    // The list is created even when there are no items, which gives an entry with an empty address
    // list.
    static void AddList(BencodedDict& entry, const char* key,
                        const std::vector<std::string>& items) {
        BencodedList* list = entry.AddList(key)->AsList();
        for (const std::string& item : items) list->AppendString(item.data(), item.size());
    }
    // Starts with an empty list of peers, which the helper for entries below needs to be present.
    // A test about a missing list removes it afterwards.
    BencodedDict Answer() const {
        BencodedDict answer;
        answer.SetByteVector("share", key_->GetId());
        answer.AddList("peers");
        return answer;
    }
    // The reference points into the answer itself, so changes made through it are part of what is
    // sent. Each test completes one entry before it appends the next.
    static BencodedDict& Entry(BencodedDict& answer, uint8_t last) {
        BencodedDict* entry = answer.GetList("peers")->AppendDict();
        const std::string id = Id(last);
        entry->SetString("p", id.data(), id.size());
        return *entry;
    }
    // False for an unknown device as well as for a missing address, so a test that expects no
    // address must check separately that the device exists.
    bool Has(uint8_t last, const char* address) const {
        std::shared_ptr<DiscoveryPeer> peer = discovery_->FindPeer(FolderDiscoveryMakePeer(last));
        return peer && peer->HasAddress(SockAddr::Parse(address));
    }
    std::vector<PeerID> Order() const {
        std::vector<PeerID> ids;
        for (const auto& peer : discovery_->peers()) ids.push_back(peer->peer_id());
        return ids;
    }
};

TEST_F(TrackerAnswerTest, EachListedDeviceGetsItsUsableAddresses) {
    BencodedDict answer = Answer();
    // uTP addresses keep their port and, for IPv4, come again with "up".
    BencodedDict& utp = Entry(answer, 1);
    AddList(utp, "utp_list", {Compact(0x01020304, 5000)});
    utp.SetInt("up", 6000);
    utp.SetInt("lp", 7000);
    // TCP addresses take "lp"; without it they are useless.
    BencodedDict& tcp = Entry(answer, 2);
    AddList(tcp, "tcp_list", {Compact(0x01020305, 80)});
    // Port 0 counts as no port. The device is still added, just without an address.
    tcp.SetInt("lp", 0);
    BencodedDict& tcp_port = Entry(answer, 3);
    AddList(tcp_port, "tcp_list", {Compact(0x01020306, 80)});
    tcp_port.SetInt("lp", 9000);
    // Loopback, unspecified and short addresses add nothing; "la" and the
    // list inside "la_list" do.
    BencodedDict& local = Entry(answer, 4);
    // The last item is three bytes long, too short for an address. Its length is spelled out
    // because two of those bytes are zero.
    AddList(local, "utp_list",
            {Compact(0x7F000001, 5000), Compact(0, 5000), std::string("\x0a\x00\x00", 3)});
    const std::string la = Compact(0x0A000009, 4000);
    local.SetString("la", la.data(), la.size());
    BencodedList la_list;
    la_list.MakeList();
    const std::string listed = Compact(0x0A00000A, 4001);
    la_list.AppendString(listed.data(), listed.size());
    // The list travels as a byte string that holds its own bencoding, so it is serialized first
    // and then stored as a plain value.
    local.SetByteVector("la_list", BencEntity::SerializeToByteVector(la_list));
    // This device itself is skipped.
    Entry(answer, 0xA);

    discovery_->OnTrackerMessage({}, answer);
    EXPECT_TRUE(Has(1, "1.2.3.4:5000"));
    EXPECT_TRUE(Has(1, "1.2.3.4:6000"));
    EXPECT_FALSE(Has(1, "1.2.3.4:7000"));
    // The device has to exist for the two checks after this one to mean anything, as they would
    // also hold for an unknown device.
    ASSERT_NE(discovery_->FindPeer(FolderDiscoveryMakePeer(2)), nullptr);
    EXPECT_FALSE(Has(2, "1.2.3.5:80"));
    EXPECT_FALSE(Has(2, "1.2.3.5:0"));
    EXPECT_TRUE(Has(3, "1.2.3.6:9000"));
    EXPECT_FALSE(Has(3, "1.2.3.6:80"));
    EXPECT_FALSE(Has(4, "127.0.0.1:5000"));
    EXPECT_FALSE(Has(4, "0.0.0.0:5000"));
    EXPECT_TRUE(Has(4, "10.0.0.9:4000"));
    EXPECT_TRUE(Has(4, "10.0.0.10:4001"));
    EXPECT_EQ(discovery_->FindPeer(FolderDiscoveryMakePeer(0xA)), nullptr);
    // Devices 1 to 4 remain, including the one without any address.
    EXPECT_EQ(discovery_->peers().size(), 4u);
}

TEST_F(TrackerAnswerTest, AListedKnownDeviceMovesToTheEndAndBadEntriesAreSkipped) {
    BencodedDict first = Answer();
    AddList(Entry(first, 1), "utp_list", {Compact(0x01020304, 5000)});
    AddList(Entry(first, 2), "utp_list", {Compact(0x01020305, 5000)});
    discovery_->OnTrackerMessage({}, first);
    ASSERT_EQ(Order(),
              (std::vector<PeerID>{FolderDiscoveryMakePeer(1), FolderDiscoveryMakePeer(2)}));

    BencodedDict second = Answer();
    // An entry of the wrong type and one with an id of five bytes stand before a good one. Each
    // raises a soft assert of its own, hence the count of 2, and the good entry after them is
    // still processed.
    second.GetList("peers")->AppendText("not a dictionary");
    BencodedDict* short_id = second.GetList("peers")->AppendDict();
    short_id->SetText("p", "short");
    AddList(Entry(second, 1), "utp_list", {Compact(0x01020304, 5000)});
    {
        ExpectSoftAssert assertion("folder_discovery.cc");
        discovery_->OnTrackerMessage({}, second);
        EXPECT_EQ(assertion.count(), 2);
    }
    // Device 1 was listed again and moved behind device 2. Device 2 was not in the second answer
    // and still stays: an answer adds or refreshes peers and removes none.
    EXPECT_EQ(Order(),
              (std::vector<PeerID>{FolderDiscoveryMakePeer(2), FolderDiscoveryMakePeer(1)}));
}

TEST_F(TrackerAnswerTest, DevicesOutsideThePeersPolicyAndAnswersWithoutPeersAddNothing) {
    policy_->Insert(FolderDiscoveryMakePeer(1), 0);
    BencodedDict answer = Answer();
    AddList(Entry(answer, 1), "utp_list", {Compact(0x01020304, 5000)});
    AddList(Entry(answer, 2), "utp_list", {Compact(0x01020305, 5000)});
    discovery_->OnTrackerMessage({}, answer);
    EXPECT_NE(discovery_->FindPeer(FolderDiscoveryMakePeer(1)), nullptr);
    EXPECT_EQ(discovery_->FindPeer(FolderDiscoveryMakePeer(2)), nullptr);

    BencodedDict without;
    without.SetByteVector("share", key_->GetId());
    // A missing list is treated as a malformed answer and raises the soft assert. The peer made by
    // the earlier answer is left alone.
    ExpectSoftAssert assertion("folder_discovery.cc");
    discovery_->OnTrackerMessage({}, without);
    EXPECT_EQ(discovery_->peers().size(), 1u);
}

TEST_F(TrackerAnswerTest, TheFolderHearsWhichTrackerAnsweredWithHowManyPeersAndWhichFailed) {
    ScopedSetting<int32_t> limit(core_.context->general_settings->transfer_peers_limit, 2);
    const Tracker::ServerKey tracker{SockAddr::Parse("10.1.2.3:3000"),
                                     SockAddr::Parse("[2001:db8::3]:3000")};
    // The number told is that of the listed devices without this one, cut at the limit of 2: {0xA,
    // 3} gives 1 and {4, 5, 6, 7} gives 2. An answer listing only this device still reports 0,
    // while one without a list reports nothing.
    const struct {
        const char* name;
        std::vector<uint8_t> listed;  // 0xA is this device
        bool with_peers;
        int32_t told;  // -1: no answer told
    } cases[] = {
        {"two devices", {1, 2}, true, 2},
        {"this device is not counted", {0xA, 3}, true, 1},
        {"counted after the peers limit", {4, 5, 6, 7}, true, 2},
        {"only this device: none found", {0xA}, true, 0},
        {"no peers list: nothing told", {}, false, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder_.tracker_answers.clear();
        BencodedDict answer = Answer();
        if (!c.with_peers) answer.Erase("peers");
        for (uint8_t last : c.listed) AddList(Entry(answer, last), "utp_list", {});
        {
            // The soft assert is expected only in the case without a list; the second argument
            // turns the expectation off for the others.
            ExpectSoftAssert assertion("folder_discovery.cc", !c.with_peers);
            discovery_->OnTrackerMessage(tracker, answer);
        }
        if (c.told < 0) {
            EXPECT_TRUE(recorder_.tracker_answers.empty());
            continue;
        }
        ASSERT_EQ(recorder_.tracker_answers.size(), 1u);
        EXPECT_EQ(recorder_.tracker_answers[0].ipv4, tracker.ipv4);
        EXPECT_EQ(recorder_.tracker_answers[0].ipv6, tracker.ipv6);
        EXPECT_EQ(recorder_.tracker_answers[0].peers, static_cast<uint32_t>(c.told));
    }

    // Errors are passed on unchanged, so two entries with different keys, codes and texts show
    // that none is merged or lost.
    const Tracker::ErrorMap errors = {{0, {SE_NET_TIMEOUT, "timed out"}},
                                      {3, {SE_TRACKER_CONNECTION_CLOSED, "closed"}}};
    discovery_->OnTrackerError(tracker, errors);
    ASSERT_EQ(recorder_.tracker_failures.size(), 1u);
    EXPECT_EQ(recorder_.tracker_failures[0].ipv4, tracker.ipv4);
    EXPECT_EQ(recorder_.tracker_failures[0].ipv6, tracker.ipv6);
    EXPECT_EQ(recorder_.tracker_failures[0].errors, errors);
}

TEST_F(TrackerAnswerTest, TheAddressATrackerSawGivesTheCoreItsExternalPort) {
    std::vector<uint16_t> ports;
    Tracker::Controller::Hooks hooks;
    // The hook writes into a local vector by reference, so the tracker that holds it is dropped at
    // the end of the test, before the vector goes away.
    hooks.external_port = [&ports](uint16_t port) { ports.push_back(port); };
    core_.context->tracker =
        std::make_shared<Tracker::Controller>(core_.context, core_.config, std::move(hooks));
    // Only the six-byte form, an IPv4 address with its port, yields a port. The value 0xFE01 would
    // come out as 0x01FE if the bytes were swapped. The 18-byte IPv6 form and a bare four-byte
    // address record nothing.
    const struct {
        const char* name;
        std::string ea;  // empty: no "ea" at all
        // Wider than a port, so that -1 can mark the cases that record nothing while 0xFE01 stays
        // positive.
        int32_t port;    // -1: nothing recorded
    } cases[] = {
        {"IPv4 with port", Compact(0xCB007105, 40001), 40001},
        {"high port byte order", Compact(0xCB007105, 0xFE01), 0xFE01},
        {"IPv6 form", std::string(16, '\x20') + "\x9c\x41", -1},
        {"address without port", Compact(0xCB007105, 1).substr(0, 4), -1},
        {"absent", "", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ports.clear();
        BencodedDict answer = Answer();
        if (!c.ea.empty()) answer.SetString("ea", c.ea.data(), c.ea.size());
        discovery_->OnTrackerMessage({}, answer);
        if (c.port < 0) {
            EXPECT_TRUE(ports.empty());
        } else {
            EXPECT_EQ(ports, std::vector<uint16_t>{static_cast<uint16_t>(c.port)});
        }
    }
    core_.context->tracker.reset();
}
