// A tunnel over TCP on loopback to a peer that stops reading: what its
// streams send waits in the tunnel, where they can see it, and the socket
// below holds no more than its bound; once the peer reads, everything goes
// out and the streams hear that there is room.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <vector>

#include "sync/discovery/tunnel_connection.h"
#include "sync/discovery/tunnelled_socket.h"
#include "sync/net/connection_pool.h"
#include "sync/net/cross_thread_data_pipe.h"
#include "sync/net/network_thread.h"
#include "sync/net/tcp_socket_pipe.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "tests/net/message_loop.h"
#include "tests/net/tls_test_support.h"
#include "tests/support/gates.h"

namespace {

constexpr uint32_t kBacklogTunnelVersion = 0x03010002;
// Below the tunnel: the socket's and the thread hop's bounds, the kernel's
// buffers of both ends (a few MiB on loopback) and a span.
constexpr uint64_t kBelowAtMost =
    DataPipeFromDifferentThread::kMaxQueuedBytes + TcpSocketWrapper::kMaxQueuedOutput + (16 << 20);

// Counts the tunnel's word that its streams may send again.
class RoomListener : public TunnelledSocket::Listener {
public:
    void OnDataReceived(TunnelledSocket*) override {}
    void OnStateChanged(TunnelledSocket*) override {}
    void OnSendRoom(TunnelledSocket*) override { ++rooms; }
    int rooms = 0;
};

// A peer on loopback that accepts one connection and reads only when told.
class SilentPeer {
public:
    SilentPeer() {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        // A small window: the peer's kernel holds little of what it does not
        // read.
        const int small = 64 << 10;
        setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(listen(listener_, 1), 0);
        socklen_t length = sizeof(address);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~SilentPeer() {
        if (accepted_ >= 0) close(accepted_);
        close(listener_);
    }
    bool Accept() {
        pollfd waiting{listener_, POLLIN, 0};
        if (poll(&waiting, 1, 30000) != 1) return false;
        accepted_ = accept(listener_, nullptr, nullptr);
        return accepted_ >= 0;
    }
    // Reads what arrived within a short wait; the bytes are counted.
    void ReadSome() {
        pollfd readable{accepted_, POLLIN, 0};
        if (poll(&readable, 1, 10) != 1) return;
        std::vector<char> buffer(1 << 20);
        const ssize_t n = read(accepted_, buffer.data(), buffer.size());
        if (n > 0) received += static_cast<uint64_t>(n);
        if (n == 0) ended = true;
    }

    uint16_t port = 0;
    uint64_t received = 0;
    // The other end closed, and everything before the close was read.
    bool ended = false;

private:
    int listener_ = -1;
    int accepted_ = -1;
};

class TunnelBacklogTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_.context->worker_pool = loop_.pool();
        // The peer stays silent for a while: the tunnel's time-out is not
        // what is tested.
        folder_.context->settings->Set<int>(TS_net_default_timeout, 600);
        folder_.context->connection_pool = pool_;
        network_.Start();
        OnLoop([this] {
            PeerID local;
            local.bytes[0] = 0x20;
            PeerID remote;
            remote.bytes[0] = 0x30;
            auto* tunnel = new TunnelConnection(loop_.config, folder_.context, remote, local,
                                                kBacklogTunnelVersion, 0, SockAddr());
            auto* upper = new DataPipeMessageThread(loop_.config);
            auto* hop = new DataPipeNetworkThread(network_);
            upper->SetLower(hop);
            tunnel->SetLower(upper);
            tunnel_ = pool_->MakeConnectionInt(tunnel);
            const uint16_t port = peer_.port;
            network_.Post([this, hop, port] {
                auto* socket = new TcpSocketWrapper(network_);
                const SockAddr to = SockAddr::FromIPv4(0x7F000001, port);
                hop->SetLower(new TcpSocketPipe(socket, to, false));
                socket->ConnectTo(to);
            });
        });
        ASSERT_TRUE(peer_.Accept());
        ASSERT_TRUE(WaitOnLoop([this] { return tunnel_->state() == DataPipe::OPEN; }));
    }
    void TearDown() override {
        OnLoop([this] {
            if (stream_) stream_->SetListener(nullptr);
            stream_.reset();
            if (tunnel_) tunnel_->Close();
            tunnel_.reset();
        });
        EXPECT_TRUE(gates::WaitUntil([this] { return pool_->CheckReleased(); }));
        pool_->StopCleanupThread();
        network_.Stop();
    }

    void OnLoop(std::function<void()> task) {
        std::promise<void> done;
        loop_.config->Post([&] {
            task();
            done.set_value();
        });
        done.get_future().wait();
    }
    bool WaitOnLoop(const std::function<bool()>& check) {
        return gates::WaitUntil([&] {
            bool result = false;
            OnLoop([&] { result = check(); });
            return result;
        });
    }

    // A new stream on the tunnel sends `total` bytes at once, in spans.
    void SendOnNewStream(uint64_t total) {
        constexpr uint64_t kSpan = 256 << 10;
        OnLoop([this, total] {
            stream_ = std::make_shared<TunnelledSocket>(loop_.config, folder_.context);
            stream_->SetListener(&room_);
            ASSERT_TRUE(tunnel_->OpenStream(stream_));
            for (uint64_t sent = 0; sent < total; sent += kSpan) {
                ArenaSpan span = stream_->AllocateSpan(kSpan);
                std::memset(span.data(), 'p', kSpan);
                stream_->Send(std::move(span));
            }
        });
    }

    tlstest::RegisteredFolder folder_;
    pipetest::MessageLoop loop_;
    std::shared_ptr<ConnectionPool> pool_ = std::make_shared<ConnectionPool>();
    NetworkThread network_;
    SilentPeer peer_;
    std::shared_ptr<TunnelConnection> tunnel_;
    std::shared_ptr<TunnelledSocket> stream_;
    RoomListener room_;
};

TEST_F(TunnelBacklogTest, WhatAPeerDoesNotReadWaitsInTheTunnelAndGoesOnceItReads) {
    constexpr uint64_t kSent = 128 << 20;
    SendOnNewStream(kSent);
    uint64_t unsent = 0;
    EXPECT_TRUE(WaitOnLoop([&] {
        unsent = tunnel_->GetUnsentBytes();
        return unsent >= kSent - kBelowAtMost;
    })) << "unsent "
        << unsent;
    EXPECT_EQ(stream_->GetUnsentBytes(), unsent);
    OnLoop([&] { EXPECT_EQ(room_.rooms, 0); });

    // The peer reads: the tunnel's queue empties and the stream hears of it.
    ASSERT_TRUE(gates::WaitUntil(
        [&] {
            peer_.ReadSome();
            return peer_.received >= kSent;
        },
        std::chrono::seconds(120)));
    ASSERT_TRUE(WaitOnLoop([&] { return tunnel_->GetUnsentBytes() == 0 && room_.rooms > 0; }));
}

// The owner closes the tunnel while the peer is behind: what the stream sent
// before the close still reaches the peer, then the connection ends.
TEST_F(TunnelBacklogTest, WhatWaitsInAClosedTunnelStillReachesThePeerBeforeTheEnd) {
    constexpr uint64_t kSent = 96 << 20;
    SendOnNewStream(kSent);
    EXPECT_TRUE(WaitOnLoop([&] { return tunnel_->GetUnsentBytes() >= kSent - kBelowAtMost; }));
    OnLoop([this] {
        stream_->SetListener(nullptr);
        stream_.reset();
        tunnel_->Close();
        tunnel_.reset();
    });
    ASSERT_TRUE(gates::WaitUntil(
        [&] {
            peer_.ReadSome();
            return peer_.ended;
        },
        std::chrono::seconds(120)))
        << peer_.received;
    // The payload alone; the packets' headers come on top.
    EXPECT_GE(peer_.received, kSent);
}

}  // namespace
