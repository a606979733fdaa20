// The message channel over a real pair of in-process tunnels driven by the
// test's own message thread: side A writes raw bytes (or runs a connection
// of its own), side B's stream is taken over by the connection under test.
#include "sync/transfer/peer_message_connection.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "sync/discovery/tunnel_connection.h"
#include "sync/net/in_proc_pipe.h"
#include "sync/settings/global_settings.h"
#include "sync/transfer/folder_peer_discovery.h"
#include "sync/transfer/sync_peer.h"
#include "sync/util/benc_entity.h"
#include "tests/discovery/tunnel_test_support.h"
#include "tests/transfer/raw_stream_reader.h"

namespace {

using tunneltest::TestCore;

constexpr uint32_t kTunnelVersion = 0x02070000;

PeerID MakeConnectionPeer(uint8_t first) {
    PeerID id;
    id.bytes[0] = first;
    return id;
}

// Both ends of an in-process tunnel; streams A opens arrive at B.
class Tunnels {
public:
    explicit Tunnels(TestCore& core) : core_(core) { Open(); }
    ~Tunnels() { Close(); }
    // New tunnels in place of the old ones (which a refusal may have ended).
    void Renew() {
        Close();
        Open();
    }

    // A stream from A to B that carries `first`; B's end once it arrived.
    std::shared_ptr<TunnelledSocket> OpenPair(const std::string& first,
                                              std::shared_ptr<TunnelledSocket>* at_a) {
        *at_a = std::make_shared<TunnelledSocket>(core_.config, core_.context);
        const size_t before = incoming.size();
        EXPECT_TRUE(a->OpenStream(*at_a));
        // The peer learns of the stream with its first bytes.
        EXPECT_TRUE(core_.RunUntil([&] { return (*at_a)->state() == DataPipe::OPEN; }));
        Send(**at_a, first);
        EXPECT_TRUE(core_.RunUntil([&] { return incoming.size() > before; }));
        return incoming.size() > before ? incoming.back() : nullptr;
    }

    static void Send(TunnelledSocket& stream, const std::string& bytes) {
        if (bytes.empty()) return;
        ArenaSpan span = stream.AllocateSpan(bytes.size());
        memcpy(span.data(), bytes.data(), bytes.size());
        stream.Send(std::move(span));
    }

    std::shared_ptr<TunnelConnection> a;
    std::shared_ptr<TunnelConnection> b;
    std::vector<std::shared_ptr<TunnelledSocket>> incoming;
    std::vector<std::shared_ptr<TunnelledSocket>> incoming_at_a;
    // How often B's owner heard that its tunnel ended.
    int b_closed = 0;

private:
    void Open() {
        const SockAddr address = SockAddr::FromIPv4(0x7F000001, 3838);
        a = Make(address, MakeConnectionPeer(0x20), MakeConnectionPeer(0x30));
        b = Make(address, MakeConnectionPeer(0x30), MakeConnectionPeer(0x20));
        EXPECT_TRUE(core_.RunUntil(
            [this] { return a->state() == DataPipe::OPEN && b->state() == DataPipe::OPEN; }));
        b->SetIncomingStreamCallback(
            [this](TunnelConnection*, const std::shared_ptr<TunnelledSocket>& stream) {
                incoming.push_back(stream);
            });
        // As a peer's discovery does: an ended tunnel is closed, and with it
        // the connection below.
        b_closed = 0;
        b->SetClosedCallback([this](TunnelConnection* tunnel) {
            ++b_closed;
            tunnel->Close();
        });
        a->SetIncomingStreamCallback(
            [this](TunnelConnection*, const std::shared_ptr<TunnelledSocket>& stream) {
                incoming_at_a.push_back(stream);
            });
    }
    void Close() {
        for (auto* tunnel : {&a, &b}) {
            (*tunnel)->Close();
            tunnel->reset();
        }
        incoming.clear();
        incoming_at_a.clear();
        EXPECT_TRUE(core_.DrainPool());
    }
    std::shared_ptr<TunnelConnection> Make(const SockAddr& address, const PeerID& local,
                                           const PeerID& remote) {
        auto* tunnel = new TunnelConnection(core_.config, core_.context, remote, local,
                                            kTunnelVersion, 0, SockAddr());
        tunnel->SetLower(new InProcPipe(core_.context, address, local.bytes[0] == 0x30));
        return core_.context->connection_pool->MakeConnectionInt(tunnel);
    }

    TestCore& core_;
};

class Recorder : public PeerMessageConnectionCallback {
public:
    void OnPeerMessage(PeerMessageConnection* connection, const BencodedDict& message) override {
        messages.push_back(message.SerializeToString());
        if (close_on_message) connection->Close();
    }
    void OnPeerConnected(PeerMessageConnection*) override { ++connected; }

    std::vector<std::string> messages;
    int connected = 0;
    bool close_on_message = false;
};

std::string Frame(const std::string& payload) {
    std::string out;
    tunneltest::PutBE(out, payload.size(), 4);
    return out + payload;
}

std::string Deflate(const std::string& bytes) {
    uLongf length = compressBound(bytes.size());
    std::string out(length, '\0');
    EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data()), &length,
                       reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()),
              Z_OK);
    out.resize(length);
    return out;
}

// A dictionary whose one value is `size` bytes of a repeating text.
BencodedDict BigDict(size_t size) {
    BencodedDict dict;
    std::string value(size, '\0');
    for (size_t i = 0; i < size; ++i) value[i] = "abcdefgh"[i % 8];
    dict.SetString("v", value.data(), value.size());
    return dict;
}

class PeerMessageConnectionTest : public ::testing::Test {
protected:
    ~PeerMessageConnectionTest() override {
        if (connection) connection->Close();
    }
    // B's end of a new stream that carried `first`, taken over by a
    // connection for a peer of `version`, made by a core of `general` (null:
    // the process's).
    void Accept(const std::string& first, uint32_t version = 0x02070000,
                std::shared_ptr<GeneralSettings> general = nullptr) {
        if (connection) connection->Close();
        peer = std::make_shared<SyncPeer>(nullptr, MakeConnectionPeer(0x20), 0, nullptr);
        peer->set_version(version);
        connection = std::make_shared<PeerMessageConnection>(peer, &recorder, "incoming merge",
                                                             std::move(general));
        peer->AddConnection(connection);
        std::shared_ptr<TunnelledSocket> at_b = tunnels.OpenPair(first, &at_a);
        ASSERT_NE(at_b, nullptr);
        at_a->SetListener(&raw);
        connection->AcceptIncoming(at_b);
    }
    bool WaitForMessages(size_t count) {
        return core.RunUntil([&] { return recorder.messages.size() >= count; });
    }

    TestCore core;
    // Listeners of the streams outlive the tunnels, which tell them of the
    // end.
    Recorder recorder;
    RawStreamReader raw;
    Tunnels tunnels{core};
    std::shared_ptr<SyncPeer> peer;
    std::shared_ptr<PeerMessageConnection> connection;
    std::shared_ptr<TunnelledSocket> at_a;
};

TEST_F(PeerMessageConnectionTest, SplitAndCoalescedMessagesArriveWholeAndInOrder) {
    const std::string one = "d1:mi1ee", two = "d1:mi2ee", three = "d1:m5:threee";
    // Two frames and a zero length (no message) in one write.
    Accept(Frame(one) + Frame("") + Frame(two));
    // One frame a byte or three at a time.
    const std::string split = Frame(three);
    for (size_t at = 0; at < split.size(); at += 3) Tunnels::Send(*at_a, split.substr(at, 3));
    ASSERT_TRUE(WaitForMessages(3));
    EXPECT_EQ(recorder.messages, (std::vector<std::string>{one, two, three}));
    EXPECT_EQ(connection->received_count(), 3);
    EXPECT_TRUE(connection->HasListener());
}

TEST_F(PeerMessageConnectionTest, CompressedMessagesAreInflatedWhateverTheSendersVersion) {
    const std::string big = BigDict(3 << 20).SerializeToString();
    const std::string small = "d1:ai1ee";
    Accept(Frame(Deflate(small)) + Frame(Deflate(big)), 0x01020000);
    ASSERT_TRUE(WaitForMessages(2));
    ASSERT_EQ(recorder.messages.size(), 2u);
    EXPECT_EQ(recorder.messages[0], small);
    EXPECT_EQ(recorder.messages[1], big) << "3 MiB, inflated past several steps";
}

// A connection takes the largest message from the settings of the core that
// made it: a 2 MiB message reaches the listener on the process's default of
// 32 MiB and is refused by a core set to 1 MiB.
TEST_F(PeerMessageConnectionTest, TheLimitIsTheOneOfTheMakersCore) {
    ASSERT_EQ(ProcessGeneralSettings()->max_packet_size.load(), 32);
    const std::string big = BigDict(2 << 20).SerializeToString();
    Accept(Frame(big));
    ASSERT_TRUE(WaitForMessages(1));
    EXPECT_EQ(recorder.messages, (std::vector<std::string>{big}));

    auto general = std::make_shared<GeneralSettings>();
    general->max_packet_size.store(1);
    recorder.messages.clear();
    connection->Close();
    tunnels.Renew();
    Accept(Frame(big), 0x02070000, general);
    ASSERT_TRUE(WaitForMessages(1));
    EXPECT_EQ(recorder.messages, (std::vector<std::string>{"de"}));
    EXPECT_FALSE(connection->HasListener());
}

// A message that must be refused ends the peer's whole tunnel, not just the
// stream: what the peer sends after it on that stream would otherwise reach
// a tunnel that no longer knows the stream, packet after packet.
TEST_F(PeerMessageConnectionTest, BadInputClosesWithTheEmptyDictionaryNoticeAndEndsTheTunnel) {
    std::string huge_inflated;
    {
        // Deflates to a small frame, but inflates beyond the message limit.
        const uint64_t limit =
            std::make_shared<PeerMessageConnection>(nullptr, nullptr, "limit")->MaxMessageBytes();
        std::string zeros(limit + 1, '0');
        huge_inflated = Deflate("d1:v" + std::to_string(zeros.size()) + ":" + zeros + "e");
    }
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"not a dictionary", Frame("i42e")},
        {"not bencoded", Frame("hello")},
        {"broken compression", Frame(std::string("\x78\x9C\x01\x02\x03", 5))},
        {"compressed stream cut short", Frame(Deflate("d1:ai1ee").substr(0, 6))},
        {"inflates beyond the limit", Frame(huge_inflated)},
        {"length beyond the limit", std::string("\xFF\xFF\xFF\xFF", 4) + "d1:ai1ee"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder.messages.clear();
        if (connection) connection->Close();
        tunnels.Renew();
        Accept(c.bytes);
        ASSERT_TRUE(WaitForMessages(1));
        EXPECT_EQ(recorder.messages, (std::vector<std::string>{"de"}));
        EXPECT_FALSE(connection->HasListener());
        EXPECT_EQ(connection->socket(), nullptr);
        EXPECT_EQ(connection->peer(), nullptr);
        EXPECT_TRUE(peer->open_connections().empty()) << "the peer forgets the connection";
        EXPECT_GE(tunnels.b->state(), DataPipe::FAILED) << "the receiver's tunnel ended";
        EXPECT_EQ(tunnels.b_closed, 1) << "its owner heard of it once";
        EXPECT_EQ(tunnels.b->GetStreamCount(), 0u) << "with all its streams";
        // Later data changes nothing.
        Tunnels::Send(*at_a, Frame("d1:ai1ee"));
        core.Run();
        EXPECT_EQ(recorder.messages.size(), 1u);
    }
}

// A message that is read goes on over the same tunnel: only refusals end it.
TEST_F(PeerMessageConnectionTest, AGoodMessageKeepsTheTunnel) {
    Accept(Frame("d1:ai1ee"));
    ASSERT_TRUE(WaitForMessages(1));
    EXPECT_EQ(tunnels.b->state(), DataPipe::OPEN);
    EXPECT_EQ(tunnels.b_closed, 0);
    EXPECT_NE(connection->socket(), nullptr);
}

TEST_F(PeerMessageConnectionTest, CompressionFollowsThePeersVersion) {
    const std::string small = "d1:ai1ee";
    const std::string big = BigDict(100000).SerializeToString();
    const struct {
        uint32_t version;
        bool compressed;
    } cases[] = {{0x0104001A, false}, {0x0104001B, true}, {0x02070000, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        Accept(Frame("d1:ai0ee"), c.version);
        raw.data.clear();
        BencodedDict small_dict;
        small_dict.SetInt("a", 1);
        connection->SendMessage(small_dict);
        connection->SendMessage(BigDict(100000));
        const size_t big_frame = 4 + (c.compressed ? Deflate(big).size() : big.size());
        ASSERT_TRUE(core.RunUntil([&] { return raw.data.size() >= 4 + small.size() + big_frame; }));
        // Compressing the small one would make it longer: it goes as it is.
        EXPECT_EQ(raw.data.substr(0, 4 + small.size()), Frame(small));
        const std::string second = raw.data.substr(4 + small.size());
        EXPECT_EQ(second, Frame(c.compressed ? Deflate(big) : big));
    }
}

TEST_F(PeerMessageConnectionTest, ClosingFromInsideTheCallbackIsSafe) {
    recorder.close_on_message = true;
    // The peer holds the only other reference, and lets it go in Close,
    // while the message is handled.
    peer = std::make_shared<SyncPeer>(nullptr, MakeConnectionPeer(0x20), 0, nullptr);
    auto held = std::make_shared<PeerMessageConnection>(peer, &recorder, "incoming merge");
    peer->AddConnection(held);
    std::weak_ptr<PeerMessageConnection> weak = held;
    std::shared_ptr<TunnelledSocket> at_b =
        tunnels.OpenPair(Frame("d1:ai1ee") + Frame("d1:ai2ee"), &at_a);
    ASSERT_NE(at_b, nullptr);
    held.reset();
    weak.lock()->AcceptIncoming(at_b);
    core.Run();
    EXPECT_EQ(recorder.messages, (std::vector<std::string>{"d1:ai1ee"}));
    EXPECT_TRUE(weak.expired());
}

// A discovery that opens streams on tunnel A.
class TunnelDiscovery : public FolderPeerDiscovery {
public:
    TunnelDiscovery(TestCore& core, Tunnels& tunnels) : core_(core), tunnels_(tunnels) {}
    std::shared_ptr<TunnelledSocket> MakeStream() override {
        return std::make_shared<TunnelledSocket>(core_.config, core_.context);
    }
    bool OpenTunneledConnection(const PeerID& peer,
                                const std::shared_ptr<TunnelledSocket>& stream) override {
        return peer == MakeConnectionPeer(0x30) && tunnels_.a->OpenStream(stream);
    }
    void RemovePeer(const PeerID&) override {}
    KnownHostTarget* GetKnownHostTarget() override { return nullptr; }
    uint64_t GetTotalSpeed() const override { return 0; }

private:
    TestCore& core_;
    Tunnels& tunnels_;
};

TEST_F(PeerMessageConnectionTest, TwoConnectionsTalkAfterAnOutgoingOpen) {
    TunnelDiscovery discovery(core, tunnels);
    auto remote = std::make_shared<SyncPeer>(nullptr, MakeConnectionPeer(0x30), 0, nullptr);
    remote->set_version(0x02070000);
    Recorder sender;
    auto outgoing = std::make_shared<PeerMessageConnection>(remote, &sender, "outgoing merge");
    bool opened = false;
    ASSERT_TRUE(outgoing->Connect(discovery, [&](PeerMessageConnection* connection) {
        opened = true;
        connection->SendMessage(BigDict(50000));
    }));

    auto unknown = std::make_shared<SyncPeer>(nullptr, MakeConnectionPeer(0x40), 0, nullptr);
    auto nowhere = std::make_shared<PeerMessageConnection>(unknown, &sender, "outgoing merge");
    EXPECT_FALSE(nowhere->Connect(discovery, nullptr)) << "no tunnel to that device";
    EXPECT_EQ(nowhere->socket(), nullptr);

    // B takes the stream over once its first message is there.
    ASSERT_TRUE(core.RunUntil([&] { return !tunnels.incoming.empty(); }));
    Recorder receiver;
    auto incoming = std::make_shared<PeerMessageConnection>(nullptr, &receiver, "incoming merge");
    incoming->AcceptIncoming(tunnels.incoming.back());
    ASSERT_TRUE(core.RunUntil([&] { return !receiver.messages.empty(); }));
    EXPECT_TRUE(opened);
    EXPECT_EQ(sender.connected, 0) << "the open handler stands in for the listener";
    EXPECT_EQ(receiver.messages[0], BigDict(50000).SerializeToString());
    EXPECT_TRUE(incoming->IsIncoming());

    // The answer comes back; then the sender closes and the receiver hears
    // the end.
    BencodedDict answer;
    answer.SetText("m", "ok");
    incoming->SendMessage(answer);
    ASSERT_TRUE(core.RunUntil([&] { return !sender.messages.empty(); }));
    EXPECT_EQ(sender.messages[0], "d1:m2:oke");
    outgoing->Close();
    ASSERT_TRUE(core.RunUntil([&] { return receiver.messages.size() == 2; }));
    EXPECT_EQ(receiver.messages[1], "de");
}

}  // namespace
