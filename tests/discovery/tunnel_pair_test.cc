// Two tunnels talking to each other: over an in-process pipe pair on a
// message thread the test drives, and over encrypted TCP on loopback with
// the real network thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "sync/discovery/tunnel_compressor.h"
#include "sync/discovery/tunnel_connection.h"
#include "sync/discovery/tunnelled_socket.h"
#include "sync/keys/folder_key.h"
#include "sync/net/cross_thread_data_pipe.h"
#include "sync/net/encrypt_handler_factory.h"
#include "sync/net/encrypt_handler_pipe.h"
#include "sync/net/in_proc_pipe.h"
#include "sync/net/listen_socket.h"
#include "sync/net/network_thread.h"
#include "sync/net/tcp_socket_pipe.h"
#include "sync/settings/sync_error.h"
#include "tests/discovery/in_proc_tunnels.h"
#include "tests/discovery/tunnel_streams.h"
#include "tests/discovery/tunnel_test_support.h"
#include "tests/net/message_loop.h"
#include "tests/net/tls_test_support.h"
#include "tests/support/gates.h"

namespace {

using tunneltest::InProcTunnels;
using tunneltest::StreamTraffic;
using tunneltest::TestCore;

constexpr uint32_t kVersion = 0x03010002;
// 5 MiB, given to StreamTraffic by the in-process tests and the TCP test alike.
constexpr uint64_t kStreamBytes = 5 << 20;

// Only the first byte is set, so peers differ by that byte alone: 0x20 is the connecting side and
// 0x30 the accepting one.
PeerID TunnelPairMakePeer(uint8_t first) {
    PeerID id;
    id.bytes[0] = first;
    return id;
}

// Shared by the plain and the compressed in-process tests. Both tunnels are served before a stream
// is opened, since each is the receiving end for the streams of the other. The limit of ~0 is the
// largest 64-bit value, so it never holds the traffic back.
void MoveStreamsBothWays(TestCore& core, InProcTunnels& tunnels) {
    StreamTraffic traffic(kStreamBytes, ~uint64_t{0});
    traffic.Serve(tunnels.a.get());
    traffic.Serve(tunnels.b.get());
    for (int k = 0; k < 8; ++k) {
        TunnelConnection* opener = k % 2 == 0 ? tunnels.a.get() : tunnels.b.get();
        // Even k opens from a, odd k from b. The size grows with k, from 16 KiB at k = 0 to 128
        // KiB at k = 7, so no two streams use the same one.
        traffic.Open(opener, std::make_shared<TunnelledSocket>(core.config, core.context),
                     uint64_t{16 << 10} * (k + 1));
    }
    ASSERT_TRUE(tunneltest::WhileMoving(
        [&] {
            // The condition does work too: each time it is asked, it moves the traffic one step
            // and then looks whether all is done. The count of received bytes below serves as the
            // measure of progress.
            return core.RunUntil([&] {
                traffic.Step();
                return traffic.Done();
            });
        },
        [&] { return traffic.all_received(); }));
    traffic.Check();
    // Finished streams must also have left their tunnels, on both sides.
    EXPECT_EQ(tunnels.a->GetStreamCount(), 0u);
    EXPECT_EQ(tunnels.b->GetStreamCount(), 0u);
}

TEST(TunnelPairTest, EightStreamsOpenedFromBothSidesMoveTheirDataInOrderInProcess) {
    TestCore core;
    InProcTunnels tunnels(core);
    MoveStreamsBothWays(core, tunnels);
}

TEST(TunnelPairTest, CompressedTunnelsMoveTheSameStreams) {
    TestCore core;
    InProcTunnels tunnels(core, true);
    MoveStreamsBothWays(core, tunnels);
}

TEST(TunnelPairTest, AFailureBelowReachesEveryStreamBeforeTheOwnerInProcess) {
    TestCore core;
    InProcTunnels tunnels(core);
    std::vector<std::shared_ptr<TunnelledSocket>> streams;
    tunneltest::StreamRecorder recorders[3];
    for (auto& recorder : recorders) {
        auto stream = std::make_shared<TunnelledSocket>(core.config, core.context);
        stream->SetListener(&recorder);
        ASSERT_TRUE(tunnels.a->OpenStream(stream));
        streams.push_back(stream);
    }
    ASSERT_TRUE(core.RunUntil([&] { return streams.back()->state() == DataPipe::OPEN; }));
    std::vector<DataPipe::State> at_close;
    int closed = 0;
    // The states are copied at the moment the owner is told, because looking at the streams later
    // could not prove the order. A count of 0 here means that the tunnel had already let go of
    // them.
    tunnels.a->SetClosedCallback([&](TunnelConnection* tunnel) {
        ++closed;
        EXPECT_EQ(tunnel->GetStreamCount(), 0u);
        for (auto& stream : streams) at_close.push_back(stream->state());
    });
    // The in-process pipe under the tunnel fails.
    DataPipe* pipe = tunnels.a->lower();
    // The loop is not run between this call and the checks, so the streams and the owner must both
    // hear of the failure before RaiseError returns.
    pipe->RaiseError(DataPipeError(SE_NET_STREAM_ERROR, "InProcPipe", "gone"));
    EXPECT_EQ(closed, 1);
    // Comparing the whole vector also catches a second callback, which would leave six entries
    // instead of three.
    EXPECT_EQ(at_close, std::vector<DataPipe::State>(3, DataPipe::FAILED));
    for (auto& recorder : recorders) EXPECT_EQ(recorder.codes.back(), SE_NET_STREAM_ERROR);
    // The recorders are declared after the streams and so are destroyed first; a stream must not
    // keep a pointer to one.
    for (auto& stream : streams) stream->SetListener(nullptr);
}

// ---------------------------------------------------------------------------
// Encrypted TCP on loopback

// Two tunnels over TLS with a folder's key: the peer listener's accepted
// stack on one side, a connecting stack on the other, both on one message
// loop.
class TcpTunnels {
public:
    TcpTunnels() {
        // The context gets its pools before the network thread starts and before a stack is built
        // with it.
        folder_.context->worker_pool = loop_.pool();
        folder_.context->connection_pool = pool_;
        network_.Start();
        auto triage = std::make_shared<IncomingEncryptionTriage>(
            folder_.context, loop_.config, [this](std::unique_ptr<DataPipe> stack) {
                // release() gives up the unique_ptr's ownership, so the posted task carries a bare
                // pointer until Make puts the stack under a tunnel. The hop through Post is needed
                // because accepted is set and read on the loop.
                DataPipe* top = stack.release();
                loop_.config->Post([this, top] {
                    accepted = Make(top, TunnelPairMakePeer(0x30), TunnelPairMakePeer(0x20));
                });
            });
        std::promise<uint16_t> listening;
        network_.Post([&] {
            listener_ = new PeerListenConnection(network_, loop_.config, triage);
            // Port 0 lets the system pick a free port, which is then read back. A failed Listen
            // gives 0, which the check below reports.
            listening.set_value(listener_->Listen(SockAddr::FromIPv4(0x7F000001, 0))
                                    ? static_cast<uint16_t>(listener_->get_local_port())
                                    : 0);
        });
        const uint16_t port = listening.get_future().get();
        EXPECT_NE(port, 0);
        OnLoop([&] {
            // From top to bottom the stack is encryption, message thread pipe, network thread pipe
            // and TCP socket. The upper parts are joined here on the loop, the socket on the
            // network thread.
            auto* encryption = new EncryptHandlerPipe(
                folder_.context,
                CreateEncryptHandler(folder_.context, folder_.key, TunnelPairMakePeer(0x30), true,
                                     EncryptHandler::kRoleConnecting),
                loop_.config);
            auto* upper = new DataPipeMessageThread(loop_.config);
            auto* hop = new DataPipeNetworkThread(network_);
            upper->SetLower(hop);
            encryption->SetLower(upper);
            connecting = Make(encryption, TunnelPairMakePeer(0x20), TunnelPairMakePeer(0x30));
            // Posted last, so the pipes above are joined before the socket exists. hop and port
            // are captured by value because this task may run after the enclosing one has
            // returned. The socket goes under hop before ConnectTo, so its first event finds the
            // stack in place.
            network_.Post([this, hop, port] {
                auto* socket = new TcpSocketWrapper(network_);
                const SockAddr to = SockAddr::FromIPv4(0x7F000001, port);
                hop->SetLower(new TcpSocketPipe(socket, to, false));
                socket->ConnectTo(to);
            });
        });
        // accepted is null until the triage callback's task has run, so it is tested before its
        // state is read.
        EXPECT_TRUE(WaitOnLoop([this] {
            return accepted && connecting->state() == DataPipe::OPEN &&
                   accepted->state() == DataPipe::OPEN;
        }));
    }
    // Takes things down from the top: tunnels on the loop, then the pool, then the listener, then
    // the network thread. The listener is closed by a task on that thread, so Stop has to come
    // after it.
    ~TcpTunnels() {
        OnLoop([this] {
            for (auto* tunnel : {&connecting, &accepted}) {
                // accepted is still null if the connection never came up.
                if (*tunnel) (*tunnel)->Close();
                tunnel->reset();
            }
        });
        EXPECT_TRUE(gates::WaitUntil([this] { return pool_->CheckReleased(); }));
        pool_->StopCleanupThread();
        std::promise<void> closed;
        network_.Post([&] {
            listener_->close_and_delete();
            closed.set_value();
        });
        closed.get_future().wait();
        network_.Stop();
    }

    // Runs `task` on the loop and waits for it.
    void OnLoop(std::function<void()> task) {
        // The task is captured by reference, which holds only because this call waits for it to
        // finish. Do not call it from the loop itself, where the wait would block the thread that
        // has to run the task.
        std::promise<void> done;
        loop_.config->Post([&] {
            task();
            done.set_value();
        });
        done.get_future().wait();
    }
    // Asks `check` on the loop until it holds.
    bool WaitOnLoop(const std::function<bool()>& check) {
        // Each try is a task of its own, so the loop is free to handle traffic between tries.
        return gates::WaitUntil([&] {
            bool result = false;
            OnLoop([&] { result = check(); });
            return result;
        });
    }
    const std::shared_ptr<DataPipeThreadConfig>& config() const { return loop_.config; }
    const std::shared_ptr<RunContext>& context() const { return folder_.context; }

    // Set on the loop.
    std::shared_ptr<TunnelConnection> connecting;
    std::shared_ptr<TunnelConnection> accepted;

private:
    std::shared_ptr<TunnelConnection> Make(DataPipe* stack, const PeerID& local,
                                           const PeerID& remote) {
        // The constructor takes the remote peer before the local one, the reverse of Make's own
        // order.
        auto* tunnel = new TunnelConnection(loop_.config, folder_.context, remote, local, kVersion,
                                            0, SockAddr());
        tunnel->SetLower(stack);
        return pool_->MakeConnectionInt(tunnel);
    }

    // Members are destroyed from the last to the first, so folder_, whose context the stacks and
    // tunnels use, goes last.
    tlstest::RegisteredFolder folder_;
    pipetest::MessageLoop loop_;
    std::shared_ptr<ConnectionPool> pool_ = std::make_shared<ConnectionPool>();
    NetworkThread network_;
    // Created and closed on the network thread; close_and_delete ends its life, so there is no
    // delete here.
    PeerListenConnection* listener_ = nullptr;
};

TEST(TunnelPairTest, EightStreamsOpenedFromBothSidesMoveTheirDataInOrderOverEncryptedTcp) {
    TcpTunnels tunnels;
    // What is on its way stays within what the stack below buffers.
    StreamTraffic traffic(kStreamBytes, 8 << 20);
    tunnels.OnLoop([&] {
        traffic.Serve(tunnels.connecting.get());
        traffic.Serve(tunnels.accepted.get());
        for (int k = 0; k < 8; ++k) {
            TunnelConnection* opener =
                k % 2 == 0 ? tunnels.connecting.get() : tunnels.accepted.get();
            traffic.Open(opener,
                         std::make_shared<TunnelledSocket>(tunnels.config(), tunnels.context()),
                         uint64_t{16 << 10} * (k + 1));
        }
    });
    ASSERT_TRUE(tunneltest::WhileMoving(
        [&] {
            return tunnels.WaitOnLoop([&] {
                // Each try costs a round trip between threads, so eight steps are taken per trip.
                for (int i = 0; i < 8; ++i) traffic.Step();
                return traffic.Done();
            });
        },
        [&] {
            uint64_t received = 0;
            // The traffic is in use on the loop, so even its counter is read there.
            tunnels.OnLoop([&] { received = traffic.all_received(); });
            return received;
        }));
    tunnels.OnLoop([&] {
        traffic.Check();
        EXPECT_EQ(tunnels.connecting->GetStreamCount(), 0u);
        EXPECT_EQ(tunnels.accepted->GetStreamCount(), 0u);
    });
}

TEST(TunnelPairTest, ThePeerGoingAwayReachesEveryStreamBeforeTheOwnerOverEncryptedTcp) {
    TcpTunnels tunnels;
    std::vector<std::shared_ptr<TunnelledSocket>> streams;
    std::vector<DataPipe::State> at_close;
    std::atomic<int> closed{0};
    tunnels.OnLoop([&] {
        // The accepting side takes the streams and does nothing with them; only the connecting
        // side's streams are checked.
        tunnels.accepted->SetIncomingStreamCallback(
            [](TunnelConnection*, const std::shared_ptr<TunnelledSocket>&) {});
        for (int i = 0; i < 3; ++i) {
            auto stream = std::make_shared<TunnelledSocket>(tunnels.config(), tunnels.context());
            ASSERT_TRUE(tunnels.connecting->OpenStream(stream));
            streams.push_back(stream);
        }
        tunnels.connecting->SetClosedCallback([&](TunnelConnection* tunnel) {
            EXPECT_EQ(tunnel->GetStreamCount(), 0u);
            // The vector of streams keeps them alive after the tunnel drops them, so their states
            // can still be read here and below.
            for (auto& stream : streams) at_close.push_back(stream->state());
            ++closed;
        });
    });
    ASSERT_TRUE(tunnels.WaitOnLoop([&] { return streams.back()->state() == DataPipe::OPEN; }));
    tunnels.OnLoop([&] { tunnels.accepted->Close(); });
    ASSERT_TRUE(tunnels.WaitOnLoop([&] { return closed.load() == 1; }));
    tunnels.OnLoop([&] {
        ASSERT_EQ(at_close.size(), 3u);
        // FAILED or a state ordered after it will do, whereas the in-process test demands FAILED
        // itself.
        for (DataPipe::State state : at_close) EXPECT_GE(state, DataPipe::FAILED);
        for (auto& stream : streams) EXPECT_FALSE(stream->IsAttached());
    });
}

}  // namespace
