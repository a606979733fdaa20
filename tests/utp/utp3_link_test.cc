#include "tests/utp/utp3_link.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Utp3::SocketState;
using utp3_test::Endpoint;
using utp3_test::Link;
using utp3_test::Recorder;

// Writes the pattern stream of `total` bytes whenever the socket reports
// room.
struct Stream {
    Stream(Utp3::ISocket* socket_, Recorder* events_, uint64_t total_)
        : socket(socket_), events(events_), total(total_) {}

    Utp3::ISocket* socket = nullptr;
    Recorder* events = nullptr;
    uint64_t total = 0;
    uint64_t written = 0;
    int writable_used = 0;
    std::vector<uint8_t> chunk;

    void Pump() {
        if (socket == nullptr || written == total || events->writable == writable_used) return;
        writable_used = events->writable;
        const uint64_t length = std::min<uint64_t>(64 * 1024, total - written);
        chunk.resize(length);
        for (uint64_t i = 0; i < length; ++i) chunk[i] = Recorder::Pattern(written + i);
        written += socket->Write(Utp3::UserData{chunk.data(), chunk.size()});
    }
};

class LinkTest : public testing::Test {
protected:
    explicit LinkTest(double loss = 0.0, int64_t jitter = 0)
        : link_(loss, 5000, jitter, 7), client_(&link_, 1000), server_(&link_, 2000) {
        link_.Attach(&client_);
        link_.Attach(&server_);
    }

    // A client socket connecting to the server's listener; the accepted
    // socket reports to server_events_.
    void Connect() {
        listener_ = server_.Listener();
        listener_->SetEventHandler(listener_events_);
        listener_events_->on_accept = [this](const std::shared_ptr<Utp3::ISocket>& socket) {
            socket->SetEventHandler(server_events_);
        };
        client_socket_ = client_.Open(server_.address(), 4660);
        client_socket_->SetEventHandler(client_events_);
        client_socket_->Connect(server_.address());
    }
    Utp3::Socket* Accepted() {
        for (const auto& socket : server_.sockets()) {
            if (!socket->listening()) return socket.get();
        }
        return nullptr;
    }
    // Steps until `done` or `limit` steps passed; whether it was done.
    template <typename Done>
    bool StepUntil(const Done& done, int limit) {
        for (int i = 0; i < limit; ++i) {
            if (done()) return true;
            link_.Step();
        }
        return done();
    }

    Link link_;
    Endpoint client_;
    Endpoint server_;
    std::shared_ptr<Utp3::Socket> listener_;
    std::shared_ptr<Utp3::Socket> client_socket_;
    std::shared_ptr<Recorder> listener_events_ = std::make_shared<Recorder>();
    std::shared_ptr<Recorder> client_events_ = std::make_shared<Recorder>();
    std::shared_ptr<Recorder> server_events_ = std::make_shared<Recorder>();
};

class LossyLinkTest : public LinkTest {
protected:
    LossyLinkTest() : LinkTest(0.05, 4000) {}
};

TEST_F(LinkTest, HandshakeConnectsBothEnds) {
    Connect();
    ASSERT_TRUE(StepUntil(
        [&] {
            return client_socket_->state() == SocketState::Connected() && Accepted() != nullptr &&
                   Accepted()->state() == SocketState::Connected();
        },
        2000));
    EXPECT_EQ(listener_->state(), SocketState::Listen());
    ASSERT_EQ(listener_events_->accepted_from.size(), 1u);
    EXPECT_TRUE(listener_events_->accepted_from[0] == client_.address());
    EXPECT_EQ(Accepted()->conn_id(), 4660);
    EXPECT_GE(client_events_->writable, 1);
    EXPECT_GE(server_events_->writable, 1);
    EXPECT_TRUE(client_events_->errors.empty());
    EXPECT_TRUE(server_events_->errors.empty());
}

TEST_F(LinkTest, BothEndsClosingAtOnceBothReportClosed) {
    Connect();
    ASSERT_TRUE(StepUntil(
        [&] {
            return client_socket_->state() == SocketState::Connected() && Accepted() != nullptr &&
                   Accepted()->state() == SocketState::Connected();
        },
        2000));
    // Each end's data before its Fin still arrives.
    std::vector<uint8_t> stream(3000);
    for (size_t i = 0; i < stream.size(); ++i) stream[i] = Recorder::Pattern(i);
    ASSERT_EQ(client_socket_->Write(Utp3::UserData{stream.data(), stream.size()}), stream.size());
    ASSERT_EQ(Accepted()->Write(Utp3::UserData{stream.data(), stream.size()}), stream.size());
    client_socket_->Close();
    Accepted()->Close();
    EXPECT_EQ(client_socket_->state(), SocketState::Disconnecting());
    ASSERT_TRUE(StepUntil(
        [&] { return client_events_->closed != 0 && server_events_->closed != 0; }, 20000));
    link_.Step();
    EXPECT_EQ(client_events_->closed, 1);
    EXPECT_EQ(server_events_->closed, 1);
    EXPECT_EQ(client_events_->received, stream.size());
    EXPECT_EQ(server_events_->received, stream.size());
    EXPECT_EQ(client_events_->mismatches + server_events_->mismatches, 0u);
    EXPECT_EQ(client_socket_->state(), SocketState::Disconnected());
    EXPECT_EQ(Accepted()->state(), SocketState::Disconnected());
}

// The events loop that checks the retransmission timer may not run for a
// while on a loaded machine, while the dispatch thread sends and the peer
// acknowledges. A check that then finds both sends and acknowledgements on
// a timer an idle moment had disarmed must still arm it: otherwise the tail
// of what was sent, lost with no later packet to reveal the loss, waits for
// a retransmission that never comes and the stream stops without an error.
TEST_F(LinkTest, ALostTailIsResentWhenTheTimerFirstSawSendsTogetherWithAcknowledgements) {
    Connect();
    ASSERT_TRUE(StepUntil(
        [&] {
            return client_socket_->state() == SocketState::Connected() && Accepted() != nullptr &&
                   Accepted()->state() == SocketState::Connected();
        },
        2000));
    // Whole packets only: a partial one would go later by itself, and its
    // send alone would arm the timer.
    const size_t payload = client_socket_->send_queue().packet_size() - Utp3::kHeaderSize;
    std::vector<uint8_t> stream(150 * payload);
    for (size_t i = 0; i < stream.size(); ++i) stream[i] = Recorder::Pattern(i);
    // A first piece, all acknowledged: the stream goes idle and its timer
    // is disarmed.
    const size_t first = 2 * payload;
    ASSERT_EQ(client_socket_->Write(Utp3::UserData{stream.data(), first}), first);
    ASSERT_TRUE(StepUntil(
        [&] {
            return server_events_->received == first && client_socket_->send_queue().Size() == 0;
        },
        5000));
    ASSERT_TRUE(StepUntil([&] { return !client_socket_->retransmit_timer().armed(); }, 100));

    // The rest goes while the client's tick is held up; once part of it is
    // acknowledged, everything the client sends is lost for a moment.
    client_.ticking = false;
    const size_t rest = stream.size() - first;
    ASSERT_EQ(client_socket_->Write(Utp3::UserData{stream.data() + first, rest}), rest);
    ASSERT_TRUE(StepUntil([&] { return server_events_->received >= first + 20 * payload; }, 2000));
    // Lost until all of it went once: no later packet shows the loss.
    bool losing = true;
    link_.drop = [&](const Link::Datagram& datagram) {
        return losing && datagram.from == client_.address();
    };
    Utp3::SendQueue& queue = client_socket_->send_queue();
    ASSERT_TRUE(StepUntil(
        [&] {
            for (uint64_t i = 0; i < queue.Size(); ++i) {
                if (queue.At(i).send_count == 0) return false;
            }
            return true;
        },
        5000));
    link_.Step();
    losing = false;
    ASSERT_LT(server_events_->received, stream.size());
    client_.ticking = true;

    EXPECT_TRUE(StepUntil([&] { return server_events_->received == stream.size(); }, 20000))
        << server_events_->received << " of " << stream.size();
    EXPECT_EQ(server_events_->mismatches, 0u);
    EXPECT_TRUE(client_events_->errors.empty());
    EXPECT_TRUE(server_events_->errors.empty());
}

TEST_F(LossyLinkTest, TwentyMegabytesBothWaysInOrderThenClose) {
    constexpr uint64_t kTotal = 20 * 1000 * 1000;
    Connect();
    ASSERT_TRUE(StepUntil([&] { return Accepted() != nullptr; }, 5000));
    Stream up{client_socket_.get(), client_events_.get(), kTotal};
    Stream down{Accepted(), server_events_.get(), kTotal};
    bool closing = false;
    const bool done = StepUntil(
        [&] {
            up.Pump();
            down.Pump();
            if (!closing && client_events_->received == kTotal &&
                server_events_->received == kTotal && client_socket_->send_queue().Size() == 0) {
                closing = true;
                client_socket_->Close();
            }
            return client_events_->closed == 1 && server_events_->closed == 1;
        },
        600000);
    ASSERT_TRUE(done) << "up " << server_events_->received << " down " << client_events_->received
                      << " at " << link_.now();
    EXPECT_EQ(server_events_->received, kTotal);
    EXPECT_EQ(client_events_->received, kTotal);
    EXPECT_EQ(server_events_->mismatches, 0u);
    EXPECT_EQ(client_events_->mismatches, 0u);
    EXPECT_TRUE(client_events_->errors.empty());
    EXPECT_TRUE(server_events_->errors.empty());
    EXPECT_EQ(client_socket_->state(), SocketState::Disconnected());
    EXPECT_EQ(Accepted()->state(), SocketState::Disconnected());
}

}  // namespace
