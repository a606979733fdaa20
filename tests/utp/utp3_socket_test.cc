/*
 * Feeds hand-built datagrams to sockets and checks what follows: state, recorded events, queue
 * sizes and the datagrams sent in answer. A delivery queues Syn, Reset and Ack; they take effect
 * in a later processing step, so a test delivers first, then runs link_.Step() or calls
 * ProcessServiceQueue and ProcessAcks by hand, and checks last. SocketTest joins a client and a
 * server endpoint over one link and can take them through a real handshake. TransmitTest skips the
 * handshake, fills the send queue directly and looks at how ProcessAcks spreads the packets over
 * the send rings.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/utp/utp3_link.h"

namespace {

using Utp3::PacketHeader;
using Utp3::PktType;
using Utp3::Socket;
using Utp3::SocketState;
using utp3_test::Endpoint;
using utp3_test::Link;
using utp3_test::Recorder;

// Names and dumps end in this number ("O7:4660", "O1:4660: idata="), and the tests spell those
// strings out, so a new value has to go there too.
constexpr uint16_t kConn = 4660;

// The buffer starts as header size plus payload, filled with 0x11; the header then overwrites its
// front, so the filler is left in the payload.
std::vector<uint8_t> Bytes(const PacketHeader& header, size_t payload = 0) {
    std::vector<uint8_t> bytes(Utp3::kHeaderSize + payload, 0x11);
    header.Write(bytes.data());
    return bytes;
}

// A data packet of the connection kConn. The length goes into the header as 16 bits, so a payload
// above 65535 would no longer agree with the buffer's size. The sample identifier is stamped in
// last, since Bytes creates the buffer.
std::vector<uint8_t> DataBytes(Utp3::SequenceNumber seq, uint32_t sample, size_t payload = 8) {
    std::vector<uint8_t> bytes =
        Bytes(PacketHeader::Data(kConn, seq, static_cast<uint16_t>(payload)), payload);
    Utp3::WriteSampleId(bytes.data(), sample);
    return bytes;
}

// Both endpoints are attached to the link up front, but no socket exists until a test opens one.
// Each side reports to a recorder of its own, so an event can be told apart by the socket it came
// from.
class SocketTest : public testing::Test {
protected:
    SocketTest() : client_(&link_, 1000), server_(&link_, 2000) {
        link_.Attach(&client_);
        link_.Attach(&server_);
    }

    // Returns with the Syn in the send queue and the state SynSent; the Syn goes out with the next
    // link_.Step(). The handler is set before Connect so that no event of the attempt can be
    // missed.
    std::shared_ptr<Socket> Connecting(const Utp3::SocketConfig& config = Utp3::SocketConfig()) {
        auto socket = client_.Open(server_.address(), kConn, config);
        socket->SetEventHandler(client_events_);
        socket->Connect(server_.address());
        return socket;
    }
    // A client connected to the server's listener, the accepted socket
    // reporting to server_events_.
    std::shared_ptr<Socket> Connected() {
        listener_ = server_.Listener();
        listener_->SetEventHandler(listener_events_);
        // The accepted socket gets its recorder inside the accept event, so that its later events
        // are recorded from the start.
        listener_events_->on_accept = [this](const std::shared_ptr<Utp3::ISocket>& socket) {
            socket->SetEventHandler(server_events_);
        };
        auto socket = Connecting();
        // Waits for both ends, because the client is Connected as soon as it has the SynAck, while
        // the accepted socket still waits for the client's answer. The bound of 2000 steps ends
        // the loop if the handshake never completes.
        for (int i = 0;
             i < 2000 && !(socket->state() == SocketState::Connected() && Accepted() != nullptr &&
                           Accepted()->state() == SocketState::Connected());
             ++i) {
            link_.Step();
        }
        EXPECT_EQ(socket->state(), SocketState::Connected());
        return socket;
    }
    // Returns the first socket of the server that is not a listener, or null before one was
    // accepted. The server's list owns it, so the pointer is good while the socket stays there.
    Socket* Accepted() {
        for (const auto& socket : server_.sockets()) {
            if (!socket->listening()) return socket.get();
        }
        return nullptr;
    }
    // The datagrams of a type sent to `to`.
    std::vector<Link::Datagram> Sent(PktType type, const Utp3::SockAddr& to) {
        // Copies the matches, so the result outlives a later ClearSent. Tests that count answers
        // call ClearSent first, or the packets of the handshake would be counted too.
        std::vector<Link::Datagram> found;
        for (const Link::Datagram& datagram : link_.sent()) {
            if (datagram.to == to && PacketHeader::Read(datagram.bytes.data()).kind() == type) {
                found.push_back(datagram);
            }
        }
        return found;
    }
    // Hands the datagram straight to the given socket, past the endpoint's Receive, so the socket
    // itself has to judge whether it is meant. Each call makes its own ReceiveContext and is
    // therefore a delivery run of one; tests about longer runs keep one context themselves.
    int Deliver(Socket& socket, const Utp3::SockAddr& from, const std::vector<uint8_t>& bytes) {
        Socket::ReceiveContext context(&socket);
        return socket.Deliver(context, from, ArenaSpan::CopyOf(bytes.data(), bytes.size()),
                              link_.now());
    }

    // Declared before the endpoints, which take its address in their constructors, and so
    // destroyed after them.
    Link link_;
    Endpoint client_;
    Endpoint server_;
    std::shared_ptr<Socket> listener_;
    std::shared_ptr<Recorder> client_events_ = std::make_shared<Recorder>();
    std::shared_ptr<Recorder> listener_events_ = std::make_shared<Recorder>();
    std::shared_ptr<Recorder> server_events_ = std::make_shared<Recorder>();
};

TEST_F(SocketTest, ResetToAListenerChangesNothing) {
    listener_ = server_.Listener();
    listener_->SetEventHandler(listener_events_);
    const auto stranger = Utp3::SockAddr::FromIPv4(0x0A000001, 9);
    // The listener has no connection 5, yet it takes the Reset: it is queued, and the step then
    // drops it without an event or an answer.
    EXPECT_EQ(Deliver(*listener_, stranger, Bytes(PacketHeader::Reset(5))), Socket::kTaken);
    link_.Step();
    EXPECT_EQ(listener_->state(), SocketState::Listen());
    EXPECT_TRUE(listener_events_->errors.empty());
    EXPECT_EQ(listener_events_->closed, 0);
    EXPECT_TRUE(link_.sent().empty());
}

TEST_F(SocketTest, ResetToAConnectingSocketReportsItAndEmptiesTheQueue) {
    auto socket = Connecting();
    // The one entry is the unacknowledged Syn, which the Reset has to clear away along with the
    // attempt.
    ASSERT_EQ(socket->send_queue().Size(), 1u);
    EXPECT_EQ(client_.Receive(server_.address(), Bytes(PacketHeader::Reset(kConn))),
              Socket::kTaken);
    // Receive has merely queued the Reset; the error and the change of state come with this step.
    link_.Step();
    ASSERT_EQ(client_events_->errors.size(), 1u);
    EXPECT_EQ(client_events_->errors[0].first, 102);
    EXPECT_EQ(client_events_->errors[0].second, "Connection reset by peer");
    EXPECT_EQ(socket->state(), SocketState::Disconnected());
    EXPECT_EQ(socket->send_queue().Size(), 0u);
}

TEST_F(SocketTest, SimultaneousOpenIsAnsweredWithAReset) {
    auto socket = Connecting();
    // Sends the socket's own Syn, which ClearSent then forgets, so that the answer to the peer's
    // Syn is all that is left to find.
    link_.Step();
    link_.ClearSent();
    EXPECT_EQ(client_.Receive(server_.address(), Bytes(PacketHeader::Syn(kConn, 77, 1472))),
              Socket::kTaken);
    link_.Step();
    const auto resets = Sent(PktType::Reset, server_.address());
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(PacketHeader::Read(resets[0].bytes.data()).conn_id, kConn);
    // The Reset goes to the peer alone: the socket's own attempt carries on and its user hears
    // nothing.
    EXPECT_EQ(socket->state(), SocketState::SynSent());
    EXPECT_TRUE(client_events_->errors.empty());
}

TEST_F(SocketTest, SynToAConnectedSocketIsIgnored) {
    auto socket = Connected();
    link_.ClearSent();
    // The same Syn that draws a Reset from a connecting socket is taken here as well, but it is
    // dropped in the step without an answer.
    EXPECT_EQ(client_.Receive(server_.address(), Bytes(PacketHeader::Syn(kConn, 77, 1472))),
              Socket::kTaken);
    link_.Step();
    EXPECT_TRUE(Sent(PktType::Reset, server_.address()).empty());
    EXPECT_EQ(socket->state(), SocketState::Connected());
}

TEST_F(SocketTest, ConnectingSocketTimesOutAtTheSixthExpiryAtAConstantInterval) {
    // Nothing listens on the server: the Syn is never answered.
    auto socket = Connecting();
    int64_t error_step = 0;
    for (int i = 0; i < 3000 && client_events_->errors.empty(); ++i) {
        // Read before the step, so that after the loop it holds the time at which the failing step
        // began.
        error_step = link_.now();
        link_.Step(10000);
    }
    ASSERT_EQ(client_events_->errors.size(), 1u);
    EXPECT_EQ(client_events_->errors[0].first, 101);
    EXPECT_EQ(client_events_->errors[0].second, "Connection timed out");
    EXPECT_EQ(socket->state(), SocketState::Disconnected());
    std::vector<int64_t> syns;
    for (const Link::Datagram& datagram : Sent(PktType::Syn, server_.address())) {
        // Leaves out a Syn that falls due in the failing step or later, so the count covers the
        // time before the error.
        if (datagram.due < error_step) syns.push_back(datagram.due);
    }
    // The first transmission and one after each of five expiries.
    ASSERT_EQ(syns.size(), 6u);
    // The first gap is the yardstick for the other four, which is why the loop starts at 2. The
    // tolerance equals the step of 10000, since an expiry can be noticed no finer than that.
    for (size_t i = 2; i < syns.size(); ++i) {
        EXPECT_NEAR(syns[i] - syns[i - 1], syns[1] - syns[0], 10000) << i;
    }
    // The sixth expiry comes one more interval after the last Syn and reports the error: six Syns,
    // five gaps between them, then this one.
    EXPECT_NEAR(error_step - syns.back(), syns[1] - syns[0], 10000);
}

TEST_F(SocketTest, AcceptedSocketTimesOutAtTheSecondExpiry) {
    listener_ = server_.Listener();
    listener_->SetEventHandler(listener_events_);
    listener_events_->on_accept = [this](const std::shared_ptr<Utp3::ISocket>& socket) {
        socket->SetEventHandler(server_events_);
    };
    // A connector that never completes the handshake.
    const auto stranger = Utp3::SockAddr::FromIPv4(0x0A000001, 9);
    EXPECT_EQ(server_.Receive(stranger, Bytes(PacketHeader::Syn(99, 5000, 1472))), Socket::kTaken);
    int64_t error_step = 0;
    for (int i = 0; i < 3000 && server_events_->errors.empty(); ++i) {
        error_step = link_.now();
        link_.Step(10000);
    }
    ASSERT_EQ(listener_events_->accepted.size(), 1u);
    ASSERT_EQ(server_events_->errors.size(), 1u);
    EXPECT_EQ(server_events_->errors[0].first, 101);
    // The code is the same 101 as for a connecting socket; the message tells the two apart.
    EXPECT_EQ(server_events_->errors[0].second, "Incoming connection timed out");
    size_t synacks = 0;
    for (const Link::Datagram& datagram : Sent(PktType::SynAck, stranger)) {
        if (datagram.due < error_step) ++synacks;
    }
    // The first SynAck and one repeat after the first expiry; the second expiry gives up. A
    // connecting socket repeats five times.
    EXPECT_EQ(synacks, 2u);
    // The timed-out socket is still in the server's list, so it can be found here; the listener
    // beside it is not affected.
    EXPECT_EQ(Accepted()->state(), SocketState::Disconnected());
    EXPECT_EQ(listener_->state(), SocketState::Listen());
}

TEST_F(SocketTest, ClosingAListenerReportsClosedAndKeepsListening) {
    listener_ = server_.Listener();
    listener_->SetEventHandler(listener_events_);
    listener_->Close();
    // The event is there as soon as Close returns, with no step in between.
    EXPECT_EQ(listener_events_->closed, 1);
    EXPECT_EQ(listener_->state(), SocketState::Listen());
    EXPECT_TRUE(listener_->listening());
}

TEST_F(SocketTest, WriteWithoutConnectionAcceptsNothing) {
    const uint8_t bytes[100] = {};
    auto fresh = client_.Open(server_.address(), kConn);
    auto connecting = Connecting();
    // One socket never tried to connect and the other is in SynSent. In both, Write takes none of
    // the 100 bytes, and no request for a writable event is left pending afterwards.
    for (Socket* socket : {fresh.get(), connecting.get()}) {
        socket->RequestWritable();
        EXPECT_EQ(socket->Write(Utp3::UserData{bytes, sizeof(bytes)}), 0u);
        EXPECT_FALSE(socket->wants_writable());
    }
}

TEST_F(SocketTest, ConnectOutsideDisconnectedThrows) {
    auto socket = Connecting();
    EXPECT_THROW(socket->Connect(server_.address()), std::runtime_error);
    EXPECT_EQ(socket->state(), SocketState::SynSent());
    // Still the one Syn of the first Connect: the refused call queued nothing before it threw.
    EXPECT_EQ(socket->send_queue().Size(), 1u);
}

TEST_F(SocketTest, SynAckSettlesThePacketSizeDownwardOnly) {
    struct Case {
        uint16_t offered;
        uint64_t settled;
    };
    // An offer of 9000 is held to the socket's own 1472, and 1472 stays as it is. An offer of 1000
    // lowers the size, and it settles at 992, a little below the offer.
    for (const Case& c : {Case{9000, 1472}, Case{1000, 992}, Case{1472, 1472}}) {
        SCOPED_TRACE(c.offered);
        // Each case opens a socket with the same peer and identifier, so the previous one must go
        // before the SynAck is received.
        client_.sockets().clear();
        auto socket = Connecting();
        EXPECT_EQ(client_.Receive(server_.address(),
                                  Bytes(PacketHeader::SynAck(kConn, 300, c.offered, 2))),
                  Socket::kTaken);
        link_.Step();
        EXPECT_EQ(socket->state(), SocketState::Connected());
        EXPECT_EQ(socket->send_queue().packet_size(), c.settled);
        // The settled size lives in the send queue; the configuration keeps what the user asked
        // for.
        EXPECT_EQ(socket->config().packet_size, 1472u);
        ASSERT_TRUE(socket->controller().peer_rate_limit().has_value());
        // The SynAck carried a rate of 2, which the controller holds as 2000, a thousand times the
        // number on the wire.
        EXPECT_DOUBLE_EQ(*socket->controller().peer_rate_limit(), 2000.0);
    }
}

TEST_F(SocketTest, SynAckWithAnUnusablePacketSizeIsRefusedWithAReset) {
    auto socket = Connecting();
    // Gets the Syn out of the way, so that the Reset counted below can only be an answer to the
    // SynAck.
    link_.Step();
    link_.ClearSent();
    client_.Receive(server_.address(), Bytes(PacketHeader::SynAck(kConn, 300, 0, 0)));
    link_.Step();
    // A refused SynAck leaves the attempt as it was, with the old packet size, so a usable one
    // could still complete it.
    EXPECT_EQ(socket->state(), SocketState::SynSent());
    EXPECT_EQ(socket->send_queue().packet_size(), 1472u);
    EXPECT_EQ(Sent(PktType::Reset, server_.address()).size(), 1u);
}

TEST_F(SocketTest, FortyServicePacketsTakeTwoTicks) {
    auto socket = Connected();
    for (int i = 0; i < 40; ++i) {
        // A connected socket ignores a Syn, so forty of them fill the service queue without
        // changing the state under the count.
        ASSERT_EQ(Deliver(*socket, server_.address(), Bytes(PacketHeader::Syn(kConn, 1, 1472))),
                  Socket::kTaken);
    }
    EXPECT_EQ(socket->service_queue_size(), 40u);
    socket->ProcessServiceQueue(link_.now());
    // One call handles at most 32 packets: 40 - 32 leaves 8 for the second.
    EXPECT_EQ(socket->service_queue_size(), 8u);
    socket->ProcessServiceQueue(link_.now());
    EXPECT_EQ(socket->service_queue_size(), 0u);
}

TEST_F(SocketTest, StrayDatagramsGetOneResetPerAddressAndRun) {
    listener_ = server_.Listener();
    struct Case {
        std::vector<uint32_t> addresses;
        size_t entries;
    };
    // A refused datagram is merged with the entry before it when both have the same address. So 1,
    // 1, 1 makes one entry, while 1, 2, 1 makes three: the earlier 1 is no longer the latest and
    // is not searched for.
    for (const Case& c : {Case{{1, 1, 1}, 1}, Case{{1, 2, 3}, 3}, Case{{1, 2, 1}, 3}}) {
        {
            // One context spans all the addresses of a case, which makes them a single run;
            // separate contexts, as Deliver makes them, would not test the merging.
            Socket::ReceiveContext context(listener_.get());
            for (uint32_t host : c.addresses) {
                const std::vector<uint8_t> bytes = DataBytes(5, 0);
                EXPECT_EQ(
                    listener_->Deliver(context, Utp3::SockAddr::FromIPv4(0x0A000000 + host, 9),
                                       ArenaSpan::CopyOf(bytes.data(), bytes.size()), link_.now()),
                    Socket::kRefused);
            }
        }
        EXPECT_EQ(listener_->service_queue_size(), c.entries);
        link_.ClearSent();
        link_.Step();
        EXPECT_EQ(listener_->service_queue_size(), 0u);
        size_t resets = 0;
        for (const Link::Datagram& datagram : link_.sent()) {
            // The comparison adds 1 for a Reset and 0 for anything else.
            resets += PacketHeader::Read(datagram.bytes.data()).kind() == PktType::Reset;
        }
        EXPECT_EQ(resets, c.entries);
    }
}

TEST_F(SocketTest, DatagramsOfAnotherConnection) {
    auto socket = Connected();
    const std::vector<uint8_t> other = Bytes(PacketHeader::Data(kConn + 1, 1, 0));
    EXPECT_EQ(Deliver(*socket, server_.address(), other), Socket::kNotThisSocket);
    // This one carries the right identifier but comes from another address. A connected socket
    // wants both to match; with either wrong it says the datagram is not its own instead of
    // refusing it.
    EXPECT_EQ(Deliver(*socket, Utp3::SockAddr::FromIPv4(0x0A000001, 2000), DataBytes(1, 0)),
              Socket::kNotThisSocket);
    // A listener takes any identifier: Syn and Reset go to its service
    // queue, anything else is refused.
    EXPECT_EQ(Deliver(*listener_, client_.address(), Bytes(PacketHeader::Syn(kConn + 1, 1, 1472))),
              Socket::kTaken);
    EXPECT_EQ(Deliver(*listener_, client_.address(), other), Socket::kRefused);
}

TEST_F(SocketTest, DuplicateDataIsRefusedButCountsTowardItsSample) {
    auto socket = Connected();
    // The number the peer would send next is the one the client expects, so the first delivery is
    // sure to be new.
    const Utp3::SequenceNumber next = Accepted()->send_queue().next_seq();
    EXPECT_EQ(Deliver(*socket, server_.address(), DataBytes(next, 40)), Socket::kTaken);
    EXPECT_EQ(Deliver(*socket, server_.address(), DataBytes(next, 40)), Socket::kRefused);
    // This packet belongs to sample 41 and must not raise the count of sample 40, which stays at
    // 2: one packet taken and its duplicate refused.
    EXPECT_EQ(Deliver(*socket, server_.address(), DataBytes(next + 1, 41)), Socket::kTaken);
    const auto summary = socket->bitmap().Summary();
    std::array<Utp3::RateSample, Utp3::kMaxSamples> samples{};
    Utp3::ReadSamples(summary.data(), summary.size(), &samples);
    // Stays 0 if the summary has no sample 40, so a missing record fails the check as well.
    uint32_t counted = 0;
    for (const Utp3::RateSample& sample : samples) {
        if (sample.sample == 40) counted = sample.count;
    }
    EXPECT_EQ(counted, 2u);
}

TEST_F(SocketTest, ResetReachesTheSendQueueAndTheState) {
    auto socket = Connected();
    // 1456 bytes of data fill one packet, so these 4368 bytes take three.
    const std::vector<uint8_t> bytes(3 * 1456, 1);
    ASSERT_EQ(socket->Write(Utp3::UserData{bytes.data(), bytes.size()}), bytes.size());
    ASSERT_GE(socket->send_queue().Size(), 3u);
    EXPECT_EQ(client_.Receive(server_.address(), Bytes(PacketHeader::Reset(kConn))),
              Socket::kTaken);
    // The two processing steps are called by hand instead of link_.Step(), first the service queue
    // and then the acknowledgements. Both have run before the checks on the send queue and the
    // error.
    socket->ProcessServiceQueue(link_.now());
    Utp3::DispatchAssignment assignment;
    socket->ProcessAcks(link_.now(), assignment);
    EXPECT_EQ(socket->send_queue().Size(), 0u);
    ASSERT_EQ(client_events_->errors.size(), 1u);
    EXPECT_EQ(client_events_->errors[0].first, 102);
}

TEST_F(SocketTest, NameIsThePrefixAndTheIdentifier) {
    auto socket = client_.Open(server_.address(), kConn);
    socket->SetName("O7");
    EXPECT_EQ(socket->GetName(), "O7:4660");
    // The send queue carries the full name too, so SetName has to reach it and not just the
    // socket.
    EXPECT_EQ(socket->send_queue().name(), "O7:4660");
}

TEST_F(SocketTest, DumpOfAListenerPrintsNothing) {
    listener_ = server_.Listener();
    std::ostringstream out;
    EXPECT_FALSE(listener_->Dump(out));
    EXPECT_TRUE(out.str().empty());
    auto socket = client_.Open(server_.address(), kConn);
    socket->SetName("O1");
    EXPECT_TRUE(socket->Dump(out));
    // Searching backwards from position 0 can match there and nowhere else, so this asks whether
    // the dump starts with the text. What idata holds is not compared.
    EXPECT_EQ(out.str().rfind("O1:4660: idata={ ", 0), 0u) << out.str();
    EXPECT_NE(out.str().find(" } dq={ maxsz=0 noq=0 nopkt=0 runs=0 } urun={ cwnd=0 spd=0 }"),
              std::string::npos)
        << out.str();
}

TEST_F(SocketTest, TooManySendThreadsFailConstruction) {
    Utp3::SocketConfig config;
    config.send_threads = 11;
    try {
        client_.Open(server_.address(), kConn, config);
        // Without this the test would pass if Open did not throw.
        FAIL() << "made a socket with 11 send threads";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "that many threads not supported");
    }
}

TEST_F(SocketTest, ForceCloseReportsTheContextRemoved) {
    auto socket = Connected();
    // Takes effect at once: the state and the error are there without a step of the link.
    socket->ForceClose();
    EXPECT_EQ(socket->state(), SocketState::Disconnected());
    ASSERT_EQ(client_events_->errors.size(), 1u);
    EXPECT_EQ(client_events_->errors[0].first, 103);
    EXPECT_EQ(client_events_->errors[0].second, "Socket context removed");
}

TEST_F(SocketTest, ResetsInEveryStateChangeOnlyWhatTheStateSays) {
    // What a Reset leads to from one state: an error of 0 means that none may be reported, and
    // closed is the expected number of closed events.
    struct Case {
        const SocketState* state;
        const SocketState* after;
        int32_t error;
        int closed;
    };
    const std::vector<Case> cases = {
        {SocketState::Disconnected(), SocketState::Disconnected(), 0, 0},
        {SocketState::SynSent(), SocketState::Disconnected(), 102, 0},
        {SocketState::SynAcked(), SocketState::Disconnected(), 102, 0},
        {SocketState::Connected(), SocketState::Disconnected(), 102, 0},
        {SocketState::Disconnecting(), SocketState::Disconnected(), 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state->name());
        client_.sockets().clear();
        // A new recorder for each case, so the counts start at zero.
        auto events = std::make_shared<Recorder>();
        auto socket = client_.Open(server_.address(), kConn);
        socket->SetEventHandler(events);
        // Puts the socket straight into the state under test, without the handshake or the close
        // that would lead there.
        socket->SetStateQuietly(c.state);
        // A run of Resets: the first decides, the others find the result.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(Deliver(*socket, server_.address(), Bytes(PacketHeader::Reset(kConn))),
                      Socket::kTaken);
        }
        // Three entries are below the 32 that one call handles, so this call sees them all. The
        // first Reset leaves the socket Disconnected, where the next two change nothing, so there
        // is one event and not three.
        socket->ProcessServiceQueue(link_.now());
        EXPECT_EQ(socket->state(), c.after);
        EXPECT_EQ(events->closed, c.closed);
        if (c.error == 0) {
            EXPECT_TRUE(events->errors.empty());
        } else {
            ASSERT_EQ(events->errors.size(), 1u);
            EXPECT_EQ(events->errors[0].first, c.error);
        }
    }
}

TEST_F(SocketTest, FloodedQueuesDropBeyondTheirBound) {
    Utp3::SocketConfig config;
    config.initial_recv_buf_pkts = 4;
    // With a maximum of 16, 15 packets fit, as one place stays empty. That is more than the
    // initial 4, so the maximum sets the bound, not the starting size.
    config.max_recv_buf_pkts = 16;
    auto socket = client_.Open(server_.address(), kConn, config);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    const std::vector<Case> cases = {
        {"Syn", Bytes(PacketHeader::Syn(kConn, 1, 1472))},
        {"Ack", Bytes(PacketHeader::Acknowledgement(PktType::Ack, kConn, 0, 5, 0, 0))},
    };
    for (const Case& c : cases) {
        int taken = 0;
        {
            // One delivery run: nothing drains the queues meanwhile.
            Socket::ReceiveContext context(socket.get());
            for (int i = 0; i < 200; ++i) {
                const int answer =
                    socket->Deliver(context, server_.address(),
                                    ArenaSpan::CopyOf(c.bytes.data(), c.bytes.size()), link_.now());
                // A packet dropped for lack of room is still this socket's own, so the answer must
                // not send the caller looking for another one.
                ASSERT_NE(answer, Socket::kNotThisSocket) << c.name;
                taken += answer == Socket::kTaken ? 1 : 0;
            }
        }
        EXPECT_EQ(taken, 15) << c.name;
    }
    // Still 15 after the Acks, which wait in a queue of their own: a flood of one kind takes no
    // room from the other.
    EXPECT_EQ(socket->service_queue_size(), 15u);
}

TEST_F(SocketTest, DataFarBeyondTheWindowIsRefused) {
    auto socket = Connected();
    const Utp3::SequenceNumber next = Accepted()->send_queue().next_seq();
    // One number is far ahead and one lies behind the expected one. Neither refusal may move the
    // window, which is why the expected number itself is tried last and has to be taken.
    EXPECT_EQ(Deliver(*socket, server_.address(), DataBytes(next + 10000000, 1)), Socket::kRefused);
    EXPECT_EQ(Deliver(*socket, server_.address(), DataBytes(next - 5, 1)), Socket::kRefused);
    EXPECT_EQ(Deliver(*socket, server_.address(), DataBytes(next, 1)), Socket::kTaken);
}

// The transmit step on a socket whose send rings nobody empties.
class TransmitTest : public testing::Test {
protected:
    // Returns an unconnected socket with the given number of full packets waiting. They are
    // written to the send queue directly, because Socket::Write accepts nothing without a
    // connection. The endpoint is a member, so it outlives this call, and it is not attached to
    // the link.
    std::shared_ptr<Socket> Make(size_t threads, Utp3::ContextConfig context, uint64_t packets) {
        Utp3::SocketConfig config;
        config.send_threads = threads;
        endpoint_ = std::make_unique<Endpoint>(&link_, 1000, context);
        auto socket = endpoint_->Open(Utp3::SockAddr::FromIPv4(0x7F000001, 2000), kConn, config);
        const std::vector<uint8_t> bytes(packets * 1456, 3);
        EXPECT_EQ(socket->send_queue().Write(Utp3::UserData{bytes.data(), bytes.size()}, kConn,
                                             link_.now()),
                  bytes.size());
        // A first interval, then a rate far above what the test sends.
        socket->controller().GetAllowance(1, link_.now(), 0);
        socket->controller().JumpStart();
        return socket;
    }
    // Slot i leads to ring i, so a ring's size tells what its slot was given. A count above the
    // room in slots would write past its end.
    Utp3::DispatchAssignment Assignment(size_t count) {
        Utp3::DispatchAssignment assignment;
        assignment.count = count;
        for (size_t i = 0; i < count; ++i) assignment.slots[i] = i;
        return assignment;
    }
    std::vector<uint64_t> RingSizes(Socket& socket) {
        std::vector<uint64_t> sizes;
        for (size_t i = 0; i < socket.send_ring_count(); ++i) {
            sizes.push_back(socket.send_ring(i).Size());
        }
        return sizes;
    }
    std::string Dump(Socket& socket) {
        std::ostringstream out;
        socket.Dump(out);
        return out.str();
    }

    Link link_;
    std::unique_ptr<Endpoint> endpoint_;
};

TEST_F(TransmitTest, EachSlotGetsItsShareOfTheAllowance) {
    auto socket = Make(3, Utp3::ContextConfig(), 10);
    Utp3::DispatchAssignment assignment = Assignment(3);
    EXPECT_TRUE(socket->ProcessAcks(link_.now(), assignment));
    std::vector<uint64_t> sizes = RingSizes(*socket);
    // Sorted because the test leaves open which ring gets the short share: a quota of 4 hands out
    // 4 and 4, and 2 remain for the last.
    std::sort(sizes.begin(), sizes.end());
    // 10 packets, 3 slots: a quota of 4 each.
    EXPECT_EQ(sizes, (std::vector<uint64_t>{2, 4, 4}));
    EXPECT_EQ(assignment.start, 1u);
    // The space after the number keeps 100 from matching.
    EXPECT_NE(Dump(*socket).find("maxsz=10 "), std::string::npos);
}

TEST_F(TransmitTest, NothingQueuedHandsNothingOver) {
    auto socket = Make(2, Utp3::ContextConfig(), 0);
    Utp3::DispatchAssignment assignment = Assignment(2);
    EXPECT_FALSE(socket->ProcessAcks(link_.now(), assignment));
    EXPECT_EQ(RingSizes(*socket), (std::vector<uint64_t>{0, 0}));
    // The call counts as a run even though it had nothing to send.
    EXPECT_NE(Dump(*socket).find("runs=1 "), std::string::npos);
    // The timer heard that nothing is outstanding.
    EXPECT_FALSE(socket->retransmit_timer().Check(2, link_.now() + 10000000));
    EXPECT_FALSE(socket->retransmit_timer().armed());
}

TEST_F(TransmitTest, AFullSlotLeavesTheRotationAndTheOthersTakeItsPackets) {
    Utp3::ContextConfig context;
    // Send rings of four places, three usable.
    context.speed_per_worker = 1;
    context.mmsg_buffer_factor = 4;
    auto socket = Make(2, context, 10);
    Utp3::DispatchAssignment assignment = Assignment(2);
    EXPECT_TRUE(socket->ProcessAcks(link_.now(), assignment));
    // Of 10 packets each slot would get 5, but a ring holds 3, so 6 go out and 4 wait in the send
    // queue.
    EXPECT_EQ(RingSizes(*socket), (std::vector<uint64_t>{3, 3}));
    EXPECT_NE(Dump(*socket).find("noq=1 "), std::string::npos);
    // Ring 1's thread sends; ring 0's does not.
    Utp3::SendRing& ring = socket->send_ring(1);
    // Marks all three packets of ring 1 as sent, which frees its places while ring 0 stays full.
    ring.MarkSent(ring.PeekBatch().count);
    link_.Advance(1000);
    EXPECT_TRUE(socket->ProcessAcks(link_.now(), assignment));
    // Ring 1 is full again. An even split of the 4 waiting packets would have given it 2; it holds
    // 3, so it also took one that would have been ring 0's.
    EXPECT_EQ(RingSizes(*socket), (std::vector<uint64_t>{3, 3}));
    // 6 from the first call and 3 from the second; the tenth packet found no room.
    EXPECT_EQ(socket->send_queue().in_flight(), 9u);
}

TEST_F(TransmitTest, OnlyTheNewestOfARunOfAcksIsProcessed) {
    Utp3::SocketConfig config;
    endpoint_ = std::make_unique<Endpoint>(&link_, 1000);
    const auto peer = Utp3::SockAddr::FromIPv4(0x7F000001, 2000);
    auto socket = endpoint_->Open(peer, kConn, config);
    const std::vector<uint8_t> bytes(3 * 1456, 3);
    ASSERT_EQ(
        socket->send_queue().Write(Utp3::UserData{bytes.data(), bytes.size()}, kConn, link_.now()),
        bytes.size());
    // Read while the packets are still queued, since the acknowledgements below empty the queue.
    const Utp3::SequenceNumber s = socket->send_queue().At(0).seq;
    Utp3::DispatchAssignment assignment = Assignment(2);
    ASSERT_TRUE(socket->ProcessAcks(link_.now(), assignment));
    // All three packets went in the current interval, so the reports below can name it by its
    // identifier.
    ASSERT_EQ(socket->controller().current().sent, 3u);
    // Three cumulative acknowledgements in order, each reporting another
    // count for the interval the packets went in.
    struct Report {
        Utp3::SequenceNumber seq;
        uint32_t count;
    };
    for (const Report& report : {Report{s, 9}, Report{s + 1, 7}, Report{s + 2, 3}}) {
        std::vector<uint8_t> ack =
            Bytes(PacketHeader::Acknowledgement(PktType::Ack, kConn, 0, report.seq,
                                                Utp3::kSampleRecordSize, 0),
                  Utp3::kSampleRecordSize);
        // The payload is a single sample record directly behind the header, which gives its size
        // as the length.
        Utp3::WriteSample(ack.data() + Utp3::kHeaderSize,
                          Utp3::RateSample{socket->controller().current().id, 0, report.count});
        Socket::ReceiveContext context(socket.get());
        ASSERT_EQ(
            socket->Deliver(context, peer, ArenaSpan::CopyOf(ack.data(), ack.size()), link_.now()),
            Socket::kTaken);
    }
    link_.Advance(1000);
    socket->ProcessAcks(link_.now(), assignment);
    // The newest acknowledgement is for s + 2 and is cumulative, so by itself it releases all
    // three packets.
    EXPECT_EQ(socket->send_queue().Size(), 0u);
    // Processing every one would have kept the largest count, 9.
    EXPECT_EQ(socket->controller().current().acked, 3u);
}

}  // namespace
