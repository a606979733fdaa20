// Relay connections against the project's test relay over real TCP on
// loopback. The other device is a plain socket registered with the relay,
// so that the test sees every packet this device's streams cause.
#include "sync/discovery/relay_connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sync/core/core_message_thread.h"
#include "sync/core/run_context.h"
#include "sync/net/connection_pool.h"
#include "sync/net/data_pipe_thread_config.h"
#include "sync/net/network_thread.h"
#include "sync/net/tunnel_check_connection.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/thread_timer.h"
#include "tests/discovery/driven_core.h"
#include "tests/discovery/peer_test_support.h"
#include "tests/fs/log_lines.h"
#include "tests/net/network_test_support.h"
#include "tests/support/test_relay.h"

namespace {

using discoverytest::Bytes;
using discoverytest::MakePeer;
using testserver::RelayPacket;

// The layers above a stream: what reaches them.
class Top : public DataPipe {
public:
    // Counts calls as well as bytes, so that a packet without payload still leaves a trace.
    void DataPipeOnData(DataPipe*, ArenaSpan span) override {
        ++chunks;
        data.append(reinterpret_cast<const char*>(span.data()), span.size());
    }
    // Records the state and its error code at the same index of the two vectors, then lets the
    // base class handle the change as usual.
    void DataPipeOnState(DataPipe* source, State state, const DataPipeError& error) override {
        states.push_back(state);
        codes.push_back(error.code);
        DataPipe::DataPipeOnState(source, state, error);
    }

    std::string data;
    int chunks = 0;
    std::vector<State> states;
    std::vector<int32_t> codes;
};

// Takes relayed streams the relay announces.
class Triage : public TunnelCheckConnection {
public:
    // The address is noted before the answer, so refused streams show up in `asked` too.
    bool RefuseIncomingConnection(const SockAddr& peer) override {
        asked.push_back(peer);
        return refuse;
    }
    void ProcessIncoming(std::unique_ptr<DataPipe> top, bool relayed) override {
        on_core_thread.push_back(relayed);
        streams.push_back(std::move(top));
    }
    // Holds the `relayed` argument of each ProcessIncoming call, in step with `streams`.
    std::vector<bool> on_core_thread;
    std::vector<std::unique_ptr<DataPipe>> streams;
    // Whether streams are refused, and the addresses asked about.
    bool refuse = false;
    std::vector<SockAddr> asked;
};

// The other device: a plain registered socket.
class Remote {
public:
    // Registers at once, but sending does not mean that the relay has read it. MakeRemote waits
    // for that; a Remote built directly could be addressed too early.
    Remote(uint16_t port, const PeerID& id) : fd_(net_test::ConnectLoopback(port)) {
        RelayPacket registration;
        registration.type = RELAY_REGISTER;
        registration.peer = Bytes(id);
        Send(registration.Bytes());
    }
    ~Remote() { close(fd_); }
    void Send(const std::string& bytes) {
        // MSG_NOSIGNAL turns a connection closed by the relay into a failed expectation instead of
        // a SIGPIPE that would end the test program.
        EXPECT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Packets that arrived so far (without waiting).
    std::vector<RelayPacket> Poll() {
        char buffer[8192];
        for (;;) {
            const ssize_t got = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            // Stops both when nothing is waiting (-1) and when the relay has closed the connection
            // (0).
            if (got <= 0) break;
            unread_.append(buffer, static_cast<size_t>(got));
        }
        // TCP may deliver a packet in pieces, so bytes are gathered in `unread_` across calls and
        // only then cut into packets.
        for (RelayPacket& packet : RelayPacket::Take(unread_)) received.push_back(packet);
        return received;
    }
    // Polls first and then counts over everything received since the start, not just what is new.
    // A condition such as CountOf(...) == 1 therefore stays true on later calls, and
    // `received.back()` afterwards is the latest packet of any type.
    size_t CountOf(uint8_t type) {
        size_t count = 0;
        for (const RelayPacket& packet : Poll()) count += packet.type == type;
        return count;
    }

    std::vector<RelayPacket> received;

private:
    int fd_;
    std::string unread_;
};

// Runs a registry for this device, whose id is MakePeer(1), against a test relay on loopback. The
// device's side moves on only while a test drives it with RunUntil or Passes, so a condition that
// depends on it has to be awaited that way.
class RelayTest : public ::testing::Test, protected discoverytest::DrivenCore {
protected:
    RelayTest() {
        registry = std::make_shared<RelayRegistry>(context, config, [] { return MakePeer(1); });
        registry->SetIncoming(triage);
        EXPECT_TRUE(relay.Start());
    }
    // The order matters: streams are closed while their connections still exist, then the registry
    // closes the connections and is let go, and only then can the pool be expected to have
    // everything back. The relay, a member, is still there throughout.
    ~RelayTest() override {
        for (auto& top : tops) Close(*top);
        triage->streams.clear();
        registry->CloseAll();
        registry.reset();
        EXPECT_TRUE(RunUntil([this] { return pool->CheckReleased(); }));
    }

    SockAddr RelayAddress(const testserver::TcpServer& server) const {
        // 0x7F000001 is 127.0.0.1.
        return SockAddr::FromIPv4(0x7F000001, server.port());
    }
    // A stream through the relay to the peer, under a recording top layer.
    Top* Open(const SockAddr& relay_address, const PeerID& peer) {
        DataPipe* stream = registry->GetRelayedSocket(relay_address, peer);
        EXPECT_NE(stream, nullptr);
        if (stream == nullptr) return nullptr;
        tops.push_back(std::make_unique<Top>());
        tops.back()->SetLower(stream);
        // `tops` owns the layer; the pointer is good only until the test pops or clears it.
        return tops.back().get();
    }
    // As the layers above do: close the stream, then let go of the stack.
    static void Close(Top& top) {
        top.SetState(nullptr, DataPipe::CLOSED, DataPipeError());
        top.Close();
    }
    // The cast holds because Open puts the relayed stream directly below the top layer, with
    // nothing in between.
    RelayedSocket* StreamOf(Top* top) const { return static_cast<RelayedSocket*>(top->lower()); }
    static void Write(Top* top, const std::string& bytes) {
        ArenaSpan span = ArenaSpan::CopyOf(bytes.data(), bytes.size());
        EXPECT_TRUE(top->lower()->Write(top, span));
    }
    // A remote registered and seen by the relay.
    std::unique_ptr<Remote> MakeRemote(const PeerID& id) {
        auto remote = std::make_unique<Remote>(relay.port(), id);
        // An id the relay does not know yet gives a negative connection. Waiting here ensures that
        // a stream opened next finds its peer registered.
        EXPECT_TRUE(
            testserver::TcpServer::WaitFor([&] { return relay.ConnectionOf(Bytes(id)) >= 0; }));
        return remote;
    }
    // This device's connection at the relay, once registered.
    int OwnConnection() {
        // Needs an earlier Open, since no connection to the relay is made before a stream asks for
        // one. The result is the relay's descriptor for that connection, to be used with RawFrom
        // and Send.
        int fd = -1;
        EXPECT_TRUE(RunUntil([&] { return (fd = relay.ConnectionOf(Bytes(MakePeer(1)))) >= 0; }));
        return fd;
    }

    std::shared_ptr<Triage> triage = std::make_shared<Triage>();
    std::shared_ptr<RelayRegistry> registry;
    testserver::TestRelay relay;
    std::vector<std::unique_ptr<Top>> tops;
};

TEST(RelayPacketHeader, WritesAndReadsTheThirtyFourBytes) {
    RelayPacketHeader header;
    // The size covers header and payload: 34 + 1400.
    header.size = 1434;
    header.type = RELAY_DATA;
    header.peer = MakePeer(9);
    // Four different bytes, so that a wrong byte order cannot go unnoticed.
    header.connection_id = 0x01020304;
    uint8_t bytes[RelayPacketHeader::kSize];
    header.WriteTo(bytes);
    RelayPacket expected;
    expected.size = 1434;
    expected.type = RELAY_DATA;
    expected.peer = Bytes(MakePeer(9));
    expected.id = 0x01020304;
    // The relay's packet type supplies the expected bytes, because the round trip below would not
    // notice a field misplaced the same way in WriteTo and ReadFrom.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), sizeof bytes), expected.Bytes());
    const RelayPacketHeader back = RelayPacketHeader::ReadFrom(bytes);
    EXPECT_EQ(back.size, 1434);
    // The test never set a version, so this 1 comes from the header code itself.
    EXPECT_EQ(back.version, 1);
    EXPECT_EQ(back.type, RELAY_DATA);
    EXPECT_EQ(Bytes(back.peer), Bytes(MakePeer(9)));
    EXPECT_EQ(back.connection_id, 0x01020304u);
}

TEST_F(RelayTest, AStreamRegistersOpensCarriesDataAndClosesOnce) {
    std::unique_ptr<Remote> remote = MakeRemote(MakePeer(2));
    Top* top = Open(RelayAddress(relay), MakePeer(2));
    ASSERT_NE(top, nullptr);
    const int own = OwnConnection();
    // The registration is the first thing on the connection, byte for byte.
    const std::string raw = relay.RawFrom(own);
    ASSERT_GE(raw.size(), 34u);
    // The size 0x0022 is 34 in network order, followed by two bytes of 1 for version and type, six
    // zero bytes, the 20-byte id and a zero connection id: 4 + 6 + 20 + 4 = 34. The explicit
    // length 4 is needed because the literal starts with a zero byte.
    EXPECT_EQ(raw.substr(0, 34), std::string("\x00\x22\x01\x01", 4) + std::string(6, '\0') +
                                     Bytes(MakePeer(1)) + std::string(4, '\0'));

    // The remote sees the open under this device's id and accepts it.
    ASSERT_TRUE(RunUntil([&] { return remote->CountOf(RELAY_OPEN) == 1; }));
    RelayPacket open = remote->received.back();
    EXPECT_EQ(open.peer, Bytes(MakePeer(1)));
    EXPECT_EQ(open.id, StreamOf(top)->connection_id());
    EXPECT_EQ(StreamOf(top)->state(), DataPipe::INITIAL);
    // Only the type has to change. The peer field names the sender in a packet received from the
    // relay and the destination in one sent to it, so the copy already points back to this device,
    // with the id that its stream goes by.
    RelayPacket accept = open;
    accept.type = RELAY_ACCEPT;
    remote->Send(accept.Bytes());
    ASSERT_TRUE(RunUntil([&] { return StreamOf(top)->state() == DataPipe::OPEN; }));

    // 3,000 bytes go out as 1400, 1400 and 200 payload bytes.
    std::string payload(3000, '\0');
    // The pattern repeats every 256 bytes and 1400 is not a multiple of that, so the second block
    // starts with 72 where the first starts with 0. Swapped blocks would fail the comparison
    // below.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
    Write(top, payload);
    // An empty write is accepted but makes no packet, so the sizes below remain three.
    Write(top, "");
    ASSERT_TRUE(RunUntil([&] { return remote->CountOf(RELAY_DATA) == 3; }));
    std::vector<uint16_t> sizes;
    std::string carried;
    for (const RelayPacket& packet : remote->received) {
        if (packet.type != RELAY_DATA) continue;
        sizes.push_back(packet.size);
        carried += packet.payload;
    }
    EXPECT_EQ(sizes, (std::vector<uint16_t>{1434, 1434, 234}));
    EXPECT_EQ(carried, payload);

    // Data back, including an empty packet.
    RelayPacket data = open;
    data.type = RELAY_DATA;
    data.payload = "hello";
    // 34 header bytes plus the 5 of "hello".
    data.size = 39;
    RelayPacket empty = open;
    empty.type = RELAY_DATA;
    remote->Send(data.Bytes() + empty.Bytes());
    // Two chunks but only five bytes of data: the empty packet is passed up as a chunk of its own.
    ASSERT_TRUE(RunUntil([&] { return top->chunks == 2; }));
    EXPECT_EQ(top->data, "hello");

    Close(*tops.back());
    tops.pop_back();
    ASSERT_TRUE(RunUntil([&] { return remote->CountOf(RELAY_CLOSE) == 1; }));
    // Extra passes give a second close the chance to appear before the count is checked again.
    Passes(20);
    EXPECT_EQ(remote->CountOf(RELAY_CLOSE), 1u);
    EXPECT_EQ(remote->received.back().id, open.id);
}

TEST_F(RelayTest, StreamsToOneRelayShareOneConnection) {
    testserver::TestRelay other;
    ASSERT_TRUE(other.Start());
    Top* first = Open(RelayAddress(relay), MakePeer(2));
    Top* second = Open(RelayAddress(relay), MakePeer(3));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(registry->size(), 1u);
    EXPECT_EQ(StreamOf(first)->connection(), StreamOf(second)->connection());
    Top* third = Open(RelayAddress(other), MakePeer(2));
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(registry->size(), 2u);
    EXPECT_NE(StreamOf(third)->connection(), StreamOf(first)->connection());
    // Each relay sees the opens of its own streams only, two here and one there, although the
    // peers were never registered.
    ASSERT_TRUE(
        RunUntil([&] { return relay.CountOf(RELAY_OPEN) == 2 && other.CountOf(RELAY_OPEN) == 1; }));
    EXPECT_EQ(relay.accepted(), 1u);
    EXPECT_EQ(other.accepted(), 1u);
    // `other` is local and goes away before the fixture's destructor runs, so everything that uses
    // it has to be closed here. Clearing `tops` keeps the destructor from closing the same streams
    // twice.
    for (auto& top : tops) Close(*top);
    tops.clear();
    registry->CloseAll();
    other.Stop();
}

TEST_F(RelayTest, TheRemoteClosingAStreamClosesItHere) {
    std::unique_ptr<Remote> remote = MakeRemote(MakePeer(2));
    Top* top = Open(RelayAddress(relay), MakePeer(2));
    ASSERT_TRUE(RunUntil([&] { return remote->CountOf(RELAY_OPEN) == 1; }));
    RelayPacket close = remote->received.back();
    close.type = RELAY_CLOSE;
    remote->Send(close.Bytes());
    ASSERT_TRUE(RunUntil([&] { return StreamOf(top)->state() == DataPipe::CLOSED; }));
    // The stream has let go of its connection, which leaves it nothing to send a close through.
    EXPECT_EQ(StreamOf(top)->connection(), nullptr);
    // Closing from above now sends nothing more.
    Close(*tops.back());
    tops.pop_back();
    Passes(20);
    // The relay's count includes the close sent by the remote, so 1 means that this device added
    // none.
    EXPECT_EQ(relay.CountOf(RELAY_CLOSE), 1u);
}

TEST_F(RelayTest, AnIncomingStreamIsAcceptedAndHandedToTheTriage) {
    std::unique_ptr<Remote> remote = MakeRemote(MakePeer(2));
    // The connection exists only once a stream of this device needed it.
    Top* outgoing = Open(RelayAddress(relay), MakePeer(3));
    ASSERT_NE(outgoing, nullptr);
    // The relay can pass the open on only once this device has registered.
    OwnConnection();
    RelayPacket open;
    open.type = RELAY_OPEN;
    open.peer = Bytes(MakePeer(1));
    open.id = 77;
    remote->Send(open.Bytes());
    ASSERT_TRUE(RunUntil([&] { return triage->streams.size() == 1; }));
    EXPECT_EQ(triage->on_core_thread, std::vector<bool>{true});
    // The triage gets the relayed stream itself, with no layer on top, which is what allows the
    // cast.
    auto* stream = static_cast<RelayedSocket*>(triage->streams[0].get());
    EXPECT_EQ(stream->state(), DataPipe::OPEN);
    EXPECT_EQ(Bytes(stream->peer()), Bytes(MakePeer(2)));
    // The side that opens a stream picks its id; this device adopts the 77 instead of choosing its
    // own.
    EXPECT_EQ(stream->connection_id(), 77u);
    EXPECT_FALSE(stream->IsOutgoing());
    ASSERT_TRUE(RunUntil([&] { return remote->CountOf(RELAY_ACCEPT) == 1; }));
    EXPECT_EQ(remote->received.back().id, 77u);
    // Streams held by the triage are not in `tops`, so the fixture only destroys them; the test
    // has to close this one itself.
    stream->SetState(nullptr, DataPipe::CLOSED, DataPipeError());
}

// While the triage takes no more connections (too many in their handshake),
// a stream the relay announces is turned away as an accepted connection
// would be: the relay hears a close instead of an accept, and nothing is
// made for it.
TEST_F(RelayTest, AnOpenWhileTheTriageRefusesIsAnsweredWithACloseAndMakesNoStream) {
    std::unique_ptr<Remote> remote = MakeRemote(MakePeer(2));
    // A stream of this device's own, to the registered remote, stays listed.
    Top* outgoing = Open(RelayAddress(relay), MakePeer(2));
    ASSERT_NE(outgoing, nullptr);
    OwnConnection();
    triage->refuse = true;
    RelayPacket open;
    open.type = RELAY_OPEN;
    open.peer = Bytes(MakePeer(1));
    open.id = 78;
    remote->Send(open.Bytes());
    ASSERT_TRUE(RunUntil([&] { return remote->CountOf(RELAY_CLOSE) == 1; }));
    const RelayPacket close = remote->received.back();
    EXPECT_EQ(close.id, 78u);
    EXPECT_EQ(close.size, 34);
    EXPECT_EQ(remote->CountOf(RELAY_ACCEPT), 0u);
    EXPECT_TRUE(triage->streams.empty());
    ASSERT_EQ(triage->asked.size(), 1u);
    EXPECT_EQ(triage->asked[0], RelayAddress(relay));
    // Only this device's own stream is listed.
    EXPECT_EQ(registry->Find(RelayAddress(relay))->stream_count(), 1u);

    // Once the triage takes connections again, the next open is accepted.
    triage->refuse = false;
    open.id = 79;
    remote->Send(open.Bytes());
    ASSERT_TRUE(RunUntil([&] { return triage->streams.size() == 1; }));
    ASSERT_TRUE(RunUntil([&] { return remote->CountOf(RELAY_ACCEPT) == 1; }));
    EXPECT_EQ(remote->received.back().id, 79u);
    triage->streams[0]->SetState(nullptr, DataPipe::CLOSED, DataPipeError());
}

TEST_F(RelayTest, PacketsForUnknownStreamsAreAnsweredWithOneCloseExceptACloseItself) {
    std::unique_ptr<Remote> remote = MakeRemote(MakePeer(2));
    Top* outgoing = Open(RelayAddress(relay), MakePeer(3));
    ASSERT_NE(outgoing, nullptr);
    OwnConnection();
    RelayPacket stray;
    stray.type = RELAY_DATA;
    stray.peer = Bytes(MakePeer(1));
    stray.id = 0xA1B2C3D4;
    stray.payload = "x";
    stray.size = 35;
    RelayPacket stray_close = stray;
    stray_close.type = RELAY_CLOSE;
    stray_close.payload.clear();
    stray_close.size = 34;
    stray_close.id = 5;
    // Both go out together, the data first, so the answer to the data alone is what the next line
    // waits for.
    remote->Send(stray.Bytes() + stray_close.Bytes());
    ASSERT_TRUE(RunUntil([&] { return remote->CountOf(RELAY_CLOSE) == 1; }));
    Passes(30);
    // Still one: the stray close got no reply. Answering closes with closes could go back and
    // forth without end.
    EXPECT_EQ(remote->CountOf(RELAY_CLOSE), 1u);
    const RelayPacket answer = remote->received.back();
    EXPECT_EQ(answer.peer, Bytes(MakePeer(1)));
    // The answer repeats the unknown id, so that the sender can tell which stream is gone.
    EXPECT_EQ(answer.id, 0xA1B2C3D4u);
    EXPECT_EQ(answer.size, 34);
}

TEST_F(RelayTest, AHeaderSplitAcrossChunksWaitsAndTwoPacketsInOneChunkAreBothHandled) {
    std::unique_ptr<Remote> remote = MakeRemote(MakePeer(2));
    Top* top = Open(RelayAddress(relay), MakePeer(2));
    ASSERT_TRUE(RunUntil([&] { return remote->CountOf(RELAY_OPEN) == 1; }));
    // Written straight to this device's connection, as the relay forwards:
    // under the remote's id.
    RelayPacket accept = remote->received.back();
    accept.type = RELAY_ACCEPT;
    accept.peer = Bytes(MakePeer(2));
    RelayPacket data = accept;
    data.type = RELAY_DATA;
    data.payload = "abc";
    data.size = 37;
    const int own = OwnConnection();
    const std::string bytes = accept.Bytes() + data.Bytes();
    // 20 bytes are less than the 34 of a header, so nothing can be acted on yet and the stream
    // stays INITIAL.
    ASSERT_TRUE(relay.Send(own, bytes.substr(0, 20)));
    Passes(20);
    EXPECT_EQ(StreamOf(top)->state(), DataPipe::INITIAL);
    // The two packets are 34 + 37 = 71 bytes, so 51 remain: 14 that complete the accept and the
    // whole data packet behind it.
    ASSERT_TRUE(relay.Send(own, bytes.substr(20)));
    ASSERT_TRUE(RunUntil([&] { return top->data == "abc"; }));
    EXPECT_EQ(StreamOf(top)->state(), DataPipe::OPEN);
}

struct BadHeader {
    const char* label;
    uint16_t size;
    uint8_t version;
    bool bad;
};

TEST_F(RelayTest, BadHeadersEndTheConnectionAndFailItsStreams) {
    // The sizes probe both edges: 33 fails, 1499 passes and 1500 fails. The version 2 case has the
    // valid size 34, so that only its version can be at fault.
    const BadHeader cases[] = {
        {"size 0", 0, 1, true},     {"size below the header", 20, 1, true},
        {"size 33", 33, 1, true},   {"size 1500", 1500, 1, true},
        {"version 2", 34, 2, true}, {"size 1499", 1499, 1, false},
    };
    LogCategoryLines lines(LOG_NET);
    for (const BadHeader& c : cases) {
        SCOPED_TRACE(c.label);
        // Drops the lines logged by earlier cases, so that the counts below belong to this one.
        NewLogLines();
        std::unique_ptr<Remote> remote = MakeRemote(MakePeer(2));
        Top* top = Open(RelayAddress(relay), MakePeer(2));
        ASSERT_TRUE(RunUntil([&] { return remote->CountOf(RELAY_OPEN) == 1; }));
        RelayPacket packet = remote->received.back();
        packet.type = RELAY_DATA;
        packet.peer = Bytes(MakePeer(2));
        packet.size = c.size;
        packet.version = c.version;
        // Sizes below 34 need the guard: 20 - 34u would wrap to a huge unsigned length. For 1499
        // it gives the 1465 bytes expected further down.
        packet.payload = std::string(c.size > 34 ? c.size - 34u : 0u, 'p');
        const int own = OwnConnection();
        RelayedSocket* stream = StreamOf(top);
        // A weak pointer, so that the test does not itself keep alive the connection whose release
        // it checks.
        std::weak_ptr<RelayConnection> connection = registry->Find(RelayAddress(relay));
        ASSERT_TRUE(relay.Send(own, packet.Bytes()));
        if (c.bad) {
            ASSERT_TRUE(RunUntil([&] { return stream->state() == DataPipe::FAILED; }));
            EXPECT_EQ(stream->error().code, SE_NET_STREAM_ERROR);
            EXPECT_EQ(stream->error().message, "received invalid packet");
            EXPECT_EQ(CountLines(NewLogLines(),
                                 "Relay: Got bad packet from relay size=" + std::to_string(c.size)),
                      1);
            EXPECT_EQ(registry->size(), 0u);
            EXPECT_EQ(top->data, "");
            // Closing the failed stream sends nothing.
            Close(*tops.back());
            tops.pop_back();
            Passes(20);
            EXPECT_EQ(remote->CountOf(RELAY_CLOSE), 0u);
            EXPECT_TRUE(RunUntil([&] { return connection.expired(); }));
        } else {
            ASSERT_TRUE(RunUntil([&] { return top->data.size() == 1465u; }));
            EXPECT_EQ(registry->size(), 1u);
            EXPECT_EQ(CountLines(NewLogLines(), "Relay: Got bad packet"), 0);
            Close(*tops.back());
            tops.pop_back();
            // The healthy connection would otherwise stay in the registry and be reused by a case
            // that counts on a new one.
            registry->CloseAll();
        }
        // One connection may remain, that of the remote, which lives until the end of the loop
        // body.
        ASSERT_TRUE(RunUntil([this] { return relay.open_connections() <= 1; }));
        ASSERT_TRUE(RunUntil([this] { return pool->CheckReleased(); }));
    }
}

TEST_F(RelayTest, ALostRelayFailsItsStreamsAndTheNextStreamMakesANewConnection) {
    std::unique_ptr<Remote> remote = MakeRemote(MakePeer(2));
    Top* top = Open(RelayAddress(relay), MakePeer(2));
    OwnConnection();
    ASSERT_TRUE(RunUntil([&] { return remote->CountOf(RELAY_OPEN) == 1; }));
    RelayedSocket* stream = StreamOf(top);
    // This cuts off the remote as well, so the stream opened later has no registered peer to
    // reach.
    relay.DropAll();
    // `>=` also accepts the states ordered after FAILED, as the stream may have moved on by the
    // time it is looked at.
    ASSERT_TRUE(RunUntil([&] { return stream->state() >= DataPipe::FAILED; }));
    EXPECT_EQ(registry->size(), 0u);
    EXPECT_NE(stream->error().code, 0);
    Close(*tops.back());
    tops.pop_back();
    Top* again = Open(RelayAddress(relay), MakePeer(2));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(registry->size(), 1u);
    // Three in all: the remote, this device's first connection and the one that replaced it.
    EXPECT_TRUE(RunUntil([this] { return relay.accepted() == 3; }));
}

TEST_F(RelayTest, CloseAllEndsEveryConnectionWithShuttingDown) {
    Top* top = Open(RelayAddress(relay), MakePeer(2));
    RelayedSocket* stream = StreamOf(top);
    registry->CloseAll();
    // Checked without running the loop in between: CloseAll has to fail the streams and empty the
    // registry before it returns.
    EXPECT_EQ(registry->size(), 0u);
    EXPECT_GE(stream->state(), DataPipe::FAILED);
    EXPECT_EQ(stream->error().code, SE_SHUTTING_DOWN);
    EXPECT_EQ(stream->connection(), nullptr);
}

TEST_F(RelayTest, ARelayThatSaysNothingForTheTimeOutFailsItsStreams) {
    // Set before the stream is opened, so that the new connection finds the short time-out in
    // place.
    context->settings->Set<int>(TS_net_default_timeout, 1);
    std::unique_ptr<Remote> remote = MakeRemote(MakePeer(2));
    Top* top = Open(RelayAddress(relay), MakePeer(2));
    // The remote sees the open but never answers it, and the relay stays connected, so only the
    // time-out can end the stream.
    ASSERT_TRUE(RunUntil([&] { return remote->CountOf(RELAY_OPEN) == 1; }));
    RelayedSocket* stream = StreamOf(top);
    ASSERT_TRUE(RunUntil([&] { return stream->state() >= DataPipe::FAILED; }));
    EXPECT_EQ(stream->error().code, SE_NET_TIMEOUT);
    EXPECT_EQ(stream->connection(), nullptr);
    EXPECT_EQ(registry->size(), 0u);
    // Nothing is said for the stream: the relay just sees the connection go.
    ASSERT_TRUE(RunUntil([this] { return relay.open_connections() <= 1; }));
    EXPECT_EQ(remote->CountOf(RELAY_CLOSE), 0u);
}

}  // namespace
