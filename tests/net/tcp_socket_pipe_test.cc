#include "sync/net/tcp_socket_pipe.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sync/net/dns_resolver.h"
#include "sync/net/listen_socket.h"
#include "sync/net/network_config.h"
#include "sync/net/proxy_handshake.h"
#include "sync/net/proxy_settings.h"
#include "sync/net/tunnel_check_connection.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/sync_error.h"
#include "tests/net/network_test_support.h"
#include "tests/net/pipe_test_support.h"
#include "tests/support/loopback.h"

namespace {

using net_test::RunOnNetwork;
using net_test::WaitUntil;
using pipetest::RecordingTop;
using pipetest::StateReport;
using pipetest::TaskQueue;

std::string Pattern(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 9));
    return data;
}

// Writes everything to a blocking descriptor.
bool SendAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads until `size` bytes came or the peer closed.
std::string ReceiveAll(int fd, size_t size) {
    std::string data;
    char buffer[65536];
    while (data.size() < size) {
        ssize_t n = recv(fd, buffer, std::min(sizeof(buffer), size - data.size()), 0);
        if (n <= 0) break;
        data.append(buffer, static_cast<size_t>(n));
    }
    return data;
}

// A loopback port nobody listens on (it was free a moment ago).
uint16_t ClosedLoopbackPort() {
    uint16_t port = 0;
    int fd = ListenOnLoopback(&port, 1);
    if (fd >= 0) close(fd);
    return port;
}

// Records every span's size besides the data.
class SizedTop : public RecordingTop {
public:
    void DataPipeOnData(DataPipe* source, ArenaSpan span) override {
        span_sizes.push_back(span.size());
        RecordingTop::DataPipeOnData(source, std::move(span));
    }
    std::vector<uint64_t> span_sizes;  // message thread only
};

// Writes its data down in 1 MiB spans while the stack takes them, and again
// each time it hears OnWritable (message thread).
class PumpingTop : public SizedTop {
public:
    explicit PumpingTop(std::string data) : pending_(std::move(data)) {}
    void Pump() {
        constexpr size_t kPumpSpan = 1 << 20;
        while (offered_ < pending_.size()) {
            const size_t size = std::min(kPumpSpan, pending_.size() - offered_);
            ArenaSpan span = ArenaSpan::CopyOf(pending_.data() + offered_, size);
            const bool whole = lower()->Write(this, span);
            offered_ += size - static_cast<size_t>(span.size());
            if (!whole) {
                refusals.fetch_add(1);
                return;
            }
        }
    }
    void OnWritable() override {
        SizedTop::OnWritable();
        Pump();
    }
    size_t offered() const { return offered_.load(); }
    std::atomic<int> refusals{0};

private:
    const std::string pending_;
    std::atomic<size_t> offered_{0};
};

class TcpSocketPipeTest : public testing::Test {
protected:
    void SetUp() override {
        saved_ = Network_GetConfig();
        network_.Start();
        message_.StartThread();
    }
    void TearDown() override {
        Release();
        message_.Stop();
        message_.JoinThread();
        network_.Stop();
        Network_SetConfig(saved_);
        if (listener_ >= 0) close(listener_);
    }

    // The layers above the socket: a recording top on the test's message
    // thread, the thread hop, and the TCP pipe on `socket` (made on the
    // network thread by `make`).
    void Build(const std::function<void(TcpSocketWrapper*)>& connect,
               const SockAddr& remote = SockAddr()) {
        top_ = new SizedTop();
        upper_ = new DataPipeMessageThread(message_.MakeConfig());
        hop_ = new DataPipeNetworkThread(network_);
        upper_->SetLower(hop_);
        top_->SetLower(upper_);
        ASSERT_TRUE(RunOnNetwork(network_, [&] {
            socket_ = new TcpSocketWrapper(network_);
            pipe_ = new TcpSocketPipe(socket_, remote, false);
            hop_->SetLower(pipe_);
            connect(socket_);
        }));
    }

    // Closes the stack from the top the way its owner does, waits for the
    // socket to let go, and deletes the layers.
    void Release() {
        if (top_ == nullptr) return;
        RunOnNetwork(network_,
                     [this] { pipe_->SetState(pipe_, DataPipe::CLOSED, DataPipeError()); });
        // Tasks the layers posted to either thread have run after these.
        RunOnNetwork(network_, [] {});
        auto drained = std::make_shared<std::promise<void>>();
        message_.Post([drained] { drained->set_value(); });
        drained->get_future().wait_for(std::chrono::seconds(10));
        top_->Close();
        delete top_;
        top_ = nullptr;
    }

    static std::string Describe(const std::vector<StateReport>& states) {
        std::string text;
        for (const auto& report : states)
            text += "; state " + std::to_string(report.state) + " code " +
                    std::to_string(report.code) + " " + report.message;
        return text;
    }

    std::vector<StateReport> WaitForState(DataPipe::State state) {
        EXPECT_TRUE(WaitUntil(
            [&] {
                for (const auto& report : top_->States())
                    if (report.state == state) return true;
                return false;
            },
            std::chrono::milliseconds(30000)))
            << "no state " << state << Describe(top_->States());
        return top_->States();
    }

    // Waits until the top holds `size` bytes.
    bool WaitForData(size_t size) {
        return WaitUntil(
            [&] {
                std::lock_guard<std::mutex> lock(top_->mutex_);
                return top_->data.size() >= size;
            },
            std::chrono::milliseconds(30000));
    }

    void WriteDown(const std::string& text) {
        message_.Post([this, text] { top_->WriteText(text); });
    }

    // A blocking listener on loopback; its port.
    uint16_t Listen() {
        uint16_t port = 0;
        listener_ = ListenOnLoopback(&port, 16);
        EXPECT_GE(listener_, 0);
        return port;
    }
    int AcceptPeer() {
        int fd = accept(listener_, nullptr, nullptr);
        EXPECT_GE(fd, 0);
        return fd;
    }

    // A stack connected by address to a peer of the test's; the peer's
    // descriptor, once the stack is open.
    int OpenToLoopbackPeer() {
        const uint16_t port = Listen();
        Build([&](TcpSocketWrapper* socket) {
            socket->ConnectTo(SockAddr::FromIPv4(0x7F000001, port));
        });
        const int peer = AcceptPeer();
        WaitForState(DataPipe::OPEN);
        return peer;
    }

    void SetProxy(int type, const std::string& host, uint16_t port, bool resolve) {
        NetworkConfig config = saved_;
        config.proxy_type = type;
        config.proxy_host = host;
        config.proxy_port = port;
        config.proxy_resolve = resolve;
        Network_SetConfig(config);
    }

    std::shared_ptr<DnsResolver> resolver_ = std::make_shared<DnsResolver>();
    // The general settings of the thread's core, which its sockets read.
    std::shared_ptr<GeneralSettings> general_ = std::make_shared<GeneralSettings>();
    NetworkThread network_{resolver_, nullptr, general_};
    TaskQueue message_;
    NetworkConfig saved_;
    int listener_ = -1;
    SizedTop* top_ = nullptr;
    DataPipeMessageThread* upper_ = nullptr;
    DataPipeNetworkThread* hop_ = nullptr;
    TcpSocketPipe* pipe_ = nullptr;
    TcpSocketWrapper* socket_ = nullptr;
};

TEST_F(TcpSocketPipeTest, ByNameGoesOpenCarriesBothWaysAndClosesWithoutErrorOnPeerClose) {
    const uint16_t port = Listen();
    Build([&](TcpSocketWrapper* socket) { socket->Connect(net_test::LoopbackName(), port); });
    const int peer = AcceptPeer();
    auto states = WaitForState(DataPipe::OPEN);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].code, 0);
    EXPECT_EQ(top_->GetTransport(), TRANSPORT_TCP);
    EXPECT_EQ(top_->GetDstAddr().port, port);
    EXPECT_NE(top_->GetLocalAddr().port, 0);
    EXPECT_TRUE(top_->IsOutgoing());

    WriteDown("ping from the stack");
    EXPECT_EQ(ReceiveAll(peer, 19), "ping from the stack");
    const std::string reply = Pattern(300000);
    ASSERT_TRUE(SendAll(peer, reply));
    close(peer);

    states = WaitForState(DataPipe::CLOSED);
    ASSERT_TRUE(WaitForData(reply.size()));
    EXPECT_EQ(top_->Data(), reply);
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[1].code, 0) << states[1].message;
    // The socket let go of the pipe and closed.
    ASSERT_TRUE(WaitUntil([&] { return pipe_->socket() == nullptr; }));
    // The top records a state before it takes it, on its own thread: read it there, after the
    // report that was seen has run to its end.
    auto top_state = std::make_shared<std::promise<DataPipe::State>>();
    message_.Post([this, top_state] { top_state->set_value(top_->state()); });
    EXPECT_EQ(top_state->get_future().get(), DataPipe::CLOSED);
}

TEST_F(TcpSocketPipeTest, ReadsGoUpInChunksOfAtMostOneMebibyteInOrder) {
    const int peer = OpenToLoopbackPeer();
    const std::string data = Pattern(3 * 1048576 + 524288);
    std::thread sender([&] {
        SendAll(peer, data);
        close(peer);
    });
    WaitForState(DataPipe::CLOSED);
    sender.join();
    ASSERT_TRUE(WaitForData(data.size()));
    EXPECT_TRUE(top_->Data() == data);
    auto sizes = std::make_shared<std::vector<uint64_t>>();
    auto copied = std::make_shared<std::promise<void>>();
    message_.Post([this, sizes, copied] {
        *sizes = top_->span_sizes;
        copied->set_value();
    });
    copied->get_future().wait();
    uint64_t total = 0;
    for (uint64_t size : *sizes) {
        EXPECT_LE(size, TcpSocketWrapper::kMaxReadChunk);
        EXPECT_GT(size, 0u);
        total += size;
    }
    EXPECT_EQ(total, data.size());
    NetworkLockHolder lock;
    EXPECT_EQ(top_->States().back().code, 0);
}

TEST_F(TcpSocketPipeTest, RefusedConnectRaisesTheSocketErrorOnce) {
    const uint16_t port = ClosedLoopbackPort();
    Build(
        [&](TcpSocketWrapper* socket) { socket->ConnectTo(SockAddr::FromIPv4(0x7F000001, port)); });
    auto states = WaitForState(DataPipe::CLOSED);
    // A moment for any second report to arrive.
    RunOnNetwork(network_, [] {});
    RunOnNetwork(network_, [] {});
    states = top_->States();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].code, SE_NET_TCP_ERROR);
    EXPECT_EQ(states[0].message,
              std::string(strerror(ECONNREFUSED)) + "(" + std::to_string(ECONNREFUSED) + ")");
    NetworkLockHolder lock;
    EXPECT_EQ(pipe_->error().code, SE_NET_TCP_ERROR);
    EXPECT_EQ(pipe_->socket(), nullptr);
}

}  // namespace

namespace {

// A SOCKS5 proxy without authentication for one connection: it records the
// request's address part, answers success and then echoes the tunnel, or
// reads the greeting and closes when `refuse`.
class FakeSocks5 {
public:
    FakeSocks5(int listener, bool refuse) {
        thread_ = std::thread([this, listener, refuse] {
            int fd = accept(listener, nullptr, nullptr);
            if (fd < 0) return;
            if (refuse) {
                ReceiveAll(fd, 3);
            } else {
                Serve(fd);
            }
            close(fd);
        });
    }
    ~FakeSocks5() { thread_.join(); }
    // Address type and address bytes of the CONNECT request.
    std::string request;

private:
    void Serve(int fd) {
        if (ReceiveAll(fd, 3) != std::string("\x05\x01\x00", 3)) return;
        if (!SendAll(fd, std::string("\x05\x00", 2))) return;
        std::string head = ReceiveAll(fd, 4);
        if (head.size() != 4) return;
        size_t rest = head[3] == 1 ? 4 : head[3] == 4 ? 16 : 0;
        if (head[3] == 3) {
            std::string length = ReceiveAll(fd, 1);
            if (length.empty()) return;
            head += length;
            rest = static_cast<uint8_t>(length[0]);
        }
        request = head.substr(3) + ReceiveAll(fd, rest + 2);
        if (!SendAll(fd, std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10))) return;
        char buffer[4096];
        for (;;) {
            ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0 || !SendAll(fd, std::string(buffer, static_cast<size_t>(n)))) return;
        }
    }
    std::thread thread_;
};

}  // namespace

TEST_F(TcpSocketPipeTest, ProxyDecidesByTheDestinationAndReportsOpenOnlyOnceTheTunnelStands) {
    const uint16_t proxy_port = Listen();
    SetProxy(2, "127.0.0.1", proxy_port, false);
    // A local destination goes directly, whatever the proxy.
    ASSERT_TRUE(RunOnNetwork(network_, [&] {
        auto* direct = new TcpSocketWrapper(network_);
        direct->ConnectTo(SockAddr::FromIPv4(0xC0A80101, 5000));  // 192.168.1.1
        EXPECT_EQ(direct->proxy_step(), 0);
        EXPECT_EQ(direct->remote_address(), SockAddr::FromIPv4(0xC0A80101, 5000));
        direct->close_and_delete();
    }));

    FakeSocks5 proxy(listener_, false);
    const SockAddr outside = SockAddr::FromIPv4(0xCB007105, 5000);  // 203.0.113.5
    Build([&](TcpSocketWrapper* socket) {
        socket->ConnectTo(outside);
        EXPECT_EQ(socket->proxy_step(), 2);
    });
    const auto states = WaitForState(DataPipe::OPEN);
    ASSERT_EQ(states.size(), 1u) << Describe(states);
    WriteDown("through the tunnel");
    ASSERT_TRUE(WaitForData(18));
    EXPECT_EQ(top_->Data(), "through the tunnel");
    Release();
    // IPv4 type, the address and the port in network order.
    EXPECT_EQ(proxy.request.size(), 7u);
    EXPECT_EQ(proxy.request.substr(0, 5), std::string("\x01\xCB\x00\x71\x05", 5));
}

TEST_F(TcpSocketPipeTest, ProxyThatResolvesNamesIsSentTheNameWhenLocalLookUpsAreForbidden) {
    const uint16_t proxy_port = Listen();
    SetProxy(2, "127.0.0.1", proxy_port, true);
    net_test::SettingOverride no_local_dns(general_->no_local_dns, true);
    FakeSocks5 proxy(listener_, false);
    Build([&](TcpSocketWrapper* socket) { socket->Connect("peer.example", 4242); });
    WaitForState(DataPipe::OPEN);
    Release();
    EXPECT_EQ(proxy.request, std::string("\x03\x0cpeer.example\x10\x92", 16));
}

TEST_F(TcpSocketPipeTest, FailuresOfNameAndProxyCloseTheStackWithTheSocketText) {
    struct Case {
        const char* name;
        bool resolve;
        bool no_local_dns;
        bool proxy_refuses;
        std::string message;
    };
    const std::string aborted = "(" + std::to_string(ECONNABORTED) + ")";
    const std::string refused =
        std::string(strerror(ECONNREFUSED)) + "(" + std::to_string(ECONNREFUSED) + ")";
    const Case cases[] = {
        // The name is looked up to decide on the proxy, and does not resolve.
        {"no-such-host.invalid", true, false, false, "failed to resolve DNS name" + aborted},
        {"no-such-host.invalid", false, false, false, "failed to resolve DNS name" + aborted},
        // A proxy that does not resolve names cannot be sent one.
        {"peer.example", false, true, false, "failed to resolve DNS name" + aborted},
        // The proxy ends the connection during the handshake.
        {"peer.example", true, true, true, refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.resolve ? " resolve" : "") +
                     (c.no_local_dns ? " no-local-dns" : ""));
        const uint16_t proxy_port = Listen();
        SetProxy(2, "127.0.0.1", proxy_port, c.resolve);
        net_test::SettingOverride no_local_dns(general_->no_local_dns, c.no_local_dns);
        std::unique_ptr<FakeSocks5> proxy;
        if (c.proxy_refuses) proxy = std::make_unique<FakeSocks5>(listener_, true);
        Build([&](TcpSocketWrapper* socket) { socket->Connect(c.name, 4242); });
        WaitForState(DataPipe::CLOSED);
        RunOnNetwork(network_, [] {});
        const auto states = top_->States();
        ASSERT_EQ(states.size(), 1u);
        EXPECT_EQ(states[0].code, SE_NET_TCP_ERROR);
        EXPECT_EQ(states[0].message, c.message);
        Release();
        proxy.reset();
        close(listener_);
        listener_ = -1;
    }
}

namespace {

// Keeps every stack it is handed under a recording top, or refuses them all.
class RecordingTriage : public TunnelCheckConnection {
public:
    bool RefuseIncomingConnection(const SockAddr& /*peer*/) override { return refuse; }
    void ProcessIncoming(std::unique_ptr<DataPipe> top, bool relayed) override {
        EXPECT_FALSE(relayed);
        auto* recorder = new RecordingTop();
        recorder->SetLower(top.release());
        stacks.push_back(recorder);
    }
    std::atomic<bool> refuse{false};
    std::vector<RecordingTop*> stacks;  // network thread
};

}  // namespace

class PeerListenConnectionTest : public TcpSocketPipeTest {
protected:
    void TearDown() override {
        RunOnNetwork(network_, [this] {
            for (RecordingTop* stack : triage_->stacks) {
                DataPipe* bottom = stack;
                while (bottom->lower() != nullptr) bottom = bottom->lower();
                static_cast<TcpSocketPipe*>(bottom)->DetachSocket();
            }
            if (listener_socket_ != nullptr) listener_socket_->close_and_delete();
        });
        RunOnNetwork(network_, [] {});
        auto drained = std::make_shared<std::promise<void>>();
        message_.Post([drained] { drained->set_value(); });
        drained->get_future().wait_for(std::chrono::seconds(10));
        for (RecordingTop* stack : triage_->stacks) {
            stack->Close();
            delete stack;
        }
        TcpSocketPipeTest::TearDown();
    }

    uint16_t StartListening() {
        uint16_t port = 0;
        RunOnNetwork(network_, [&] {
            listener_socket_ = new PeerListenConnection(network_, message_.MakeConfig(), triage_);
            if (listener_socket_->Listen(SockAddr::FromIPv4(0x7F000001, 0)))
                port = static_cast<uint16_t>(listener_socket_->get_local_port());
        });
        return port;
    }

    int ConnectClient(uint16_t port) { return net_test::ConnectLoopback(port); }

    std::shared_ptr<RecordingTriage> triage_ = std::make_shared<RecordingTriage>();
    PeerListenConnection* listener_socket_ = nullptr;
};

TEST_F(PeerListenConnectionTest, AcceptedConnectionsGoToTheTriageOpenWithTheirEarlyInput) {
    const uint16_t port = StartListening();
    ASSERT_NE(port, 0);
    const int client = ConnectClient(port);
    ASSERT_TRUE(SendAll(client, "hello before the stack"));
    ASSERT_TRUE(WaitUntil(
        [&] { return triage_->stacks.size() == 1 && triage_->stacks[0]->Data().size() == 22; }));
    RecordingTop* stack = nullptr;
    {
        NetworkLockHolder lock;
        stack = triage_->stacks[0];
    }
    EXPECT_EQ(stack->Data(), "hello before the stack");
    const auto states = stack->States();
    ASSERT_GE(states.size(), 1u);
    EXPECT_EQ(states[0].state, DataPipe::OPEN);
    EXPECT_FALSE(stack->IsOutgoing());
    EXPECT_EQ(stack->GetTransport(), TRANSPORT_TCP);
    EXPECT_EQ(stack->GetLocalAddr().port, port);
    // Replies go back down the accepted stack.
    message_.Post([stack] { stack->WriteText("welcome"); });
    EXPECT_EQ(ReceiveAll(client, 7), "welcome");
    close(client);
    ASSERT_TRUE(WaitUntil([&] { return stack->States().size() == 2; }));
    EXPECT_EQ(stack->States()[1].state, DataPipe::CLOSED);
    EXPECT_EQ(stack->States()[1].code, 0);
}

TEST_F(PeerListenConnectionTest, ManyConnectionsAreAllAcceptedAndARefusingTriageClosesThem) {
    const uint16_t port = StartListening();
    ASSERT_NE(port, 0);
    std::vector<int> clients;
    for (int i = 0; i < 40; ++i) clients.push_back(ConnectClient(port));
    EXPECT_TRUE(WaitUntil([&] { return triage_->stacks.size() == clients.size(); }));
    for (int fd : clients) close(fd);

    triage_->refuse = true;
    const int refused = ConnectClient(port);
    char byte;
    // Closed by the listener without a stack.
    EXPECT_EQ(recv(refused, &byte, 1, 0), 0);
    close(refused);
    NetworkLockHolder lock;
    EXPECT_EQ(triage_->stacks.size(), clients.size());
}

TEST_F(PeerListenConnectionTest, ListenFailsWhenNoSocketOfTheFamilyCanBeMade) {
    net_test::SettingOverride no_ipv6(general_->net_disable_ipv6, true);
    const uint8_t loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    RunOnNetwork(network_, [&] {
        listener_socket_ = new PeerListenConnection(network_, message_.MakeConfig(), triage_);
        EXPECT_FALSE(listener_socket_->Listen(SockAddr::FromIPv6(loopback6, 0)));
        EXPECT_EQ(listener_socket_->fd(), -1);
        // The same object listens once given a family it may use.
        EXPECT_TRUE(listener_socket_->Listen(SockAddr::FromIPv4(0x7F000001, 0)));
        EXPECT_GE(listener_socket_->fd(), 0);
    });
}

TEST_F(TcpSocketPipeTest, AStalledReaderHoldsABoundedReadBufferThatIsReportedAndThenDrained) {
    const int peer = OpenToLoopbackPeer();
    // The message thread stops taking data.
    auto resume = std::make_shared<std::promise<void>>();
    std::shared_future<void> resumed = resume->get_future().share();
    message_.Post([resumed] { resumed.wait(); });

    const uint64_t bound = TcpSocketWrapper::kMaxUpwardBytes;
    const std::string data = Pattern(static_cast<size_t>(bound * 3));
    std::thread sender([&] { SendAll(peer, data); });
    ASSERT_TRUE(WaitUntil([&] { return socket_->read_buffer_size() >= bound; },
                          std::chrono::milliseconds(60000)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        NetworkLockHolder lock;
        const uint64_t held = socket_->read_buffer_size();
        EXPECT_GE(held, bound);
        EXPECT_LE(held, bound + TcpSocketWrapper::kMaxReadChunk + TcpSocket::kMaxBufferedInput +
                            TcpSocket::kReadBatch);
        EXPECT_LT(socket_->bytes_received(), data.size());
    }
    resume->set_value();
    sender.join();
    ASSERT_TRUE(WaitForData(data.size()));
    EXPECT_TRUE(top_->Data() == data);
    close(peer);
    WaitForState(DataPipe::CLOSED);
}

TEST_F(TcpSocketPipeTest, AStackClosedWithOutputQueuedLetsTheSocketSendItAllBeforeClosing) {
    const int peer = OpenToLoopbackPeer();
    const std::string data = Pattern(10 << 20);
    WriteDown(data);
    // The peer reads nothing yet, so most of it waits in the socket.
    ASSERT_TRUE(WaitUntil([&] { return socket_->bytes_sent() == data.size(); }));
    auto closed = std::make_shared<std::promise<void>>();
    message_.Post([this, closed] {
        top_->SetState(nullptr, DataPipe::CLOSED, DataPipeError());
        closed->set_value();
    });
    closed->get_future().wait();
    // The pipe lets go at once; the socket goes on sending.
    ASSERT_TRUE(WaitUntil([&] { return pipe_->socket() == nullptr; }));
    EXPECT_TRUE(ReceiveAll(peer, data.size() + 1) == data);
    close(peer);
}

TEST_F(TcpSocketPipeTest, QueuedOutputStaysInItsSpansUntilTheStackLetsGoOfTheSocket) {
    const int peer = OpenToLoopbackPeer();
    constexpr uint64_t kSpan = 1 << 20;
    const std::string data = Pattern(32 * kSpan);
    // The blocks of a layer above, which go with the stack.
    auto blocks = std::make_unique<Utp3::SpanAlloc>("above", kSpan);
    Utp3::Arena::Block* last = nullptr;
    ASSERT_TRUE(RunOnNetwork(network_, [&] {
        for (uint64_t at = 0; at < data.size(); at += kSpan) {
            ArenaSpan span = ArenaSpan::Allocate(*blocks, kSpan);
            blocks->FlushPending();
            std::memcpy(span.data(), data.data() + at, kSpan);
            last = span.block();
            EXPECT_TRUE(pipe_->Write(nullptr, span));
            EXPECT_TRUE(span.empty());
        }
        // The peer reads nothing: the last span waits in the socket as it
        // came, beside the allocator's own hold on its block.
        EXPECT_EQ(last->useCount.load(), 2u);
        EXPECT_EQ(socket_->bytes_sent(), data.size());
        // A span that owns nothing is copied at once.
        std::string lent = "!";
        ArenaSpan borrowed = ArenaSpan::Borrow(lent.data(), lent.size());
        EXPECT_TRUE(pipe_->Write(nullptr, borrowed));
        lent[0] = 'x';
        pipe_->SetState(pipe_, DataPipe::CLOSED, DataPipeError());
        // Letting go, the socket copied what it still sends out of them.
        EXPECT_EQ(pipe_->socket(), nullptr);
        EXPECT_EQ(last->useCount.load(), 1u);
    }));
    blocks.reset();  // the stack's cleanup frees its blocks
    EXPECT_TRUE(ReceiveAll(peer, data.size() + 2) == data + "!");
    close(peer);
}

// With bounded writes a reader that takes nothing holds the writer back: the
// socket and the hop each keep at most their bounded-writes bound (and one
// span), and once the reader reads, the writer resumes and every byte
// arrives in order.
TEST_F(TcpSocketPipeTest, WithBoundedWritesASlowReaderKeepsTheQueuesWithinTheirBounds) {
    const int peer = OpenToLoopbackPeer();
    const std::string data = Pattern(96 << 20);
    auto* pump = new PumpingTop(data);
    message_.Post([this, pump] {
        pump->SetLower(top_->DetachLower());
        delete top_;
        top_ = pump;
        pump->SetOpt(kPipeOptBoundedWrites, 1);
        pump->Pump();
    });
    // The reader takes nothing: the writer stops short.
    ASSERT_TRUE(
        WaitUntil([&] { return pump->refusals.load() > 0; }, std::chrono::milliseconds(60000)));
    size_t offered = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
            const size_t now = pump->offered();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            offered = pump->offered();
            return offered == now;
        },
        std::chrono::milliseconds(60000)));
    EXPECT_LT(offered, data.size());
    ASSERT_TRUE(RunOnNetwork(network_, [&] {
        EXPECT_LE(socket_->output_size(), TcpSocketWrapper::kMaxQueuedOutput + (1 << 20));
        EXPECT_LE(hop_->queued_bytes(),
                  DataPipeFromDifferentThread::kBoundedQueuedBytes + (1 << 20));
    }));
    const std::string received = ReceiveAll(peer, data.size());
    EXPECT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data);
    EXPECT_GT(pump->writable.load(), 0);
    close(peer);
}

TEST_F(TcpSocketPipeTest, SpeedsAreMeasuredAndAnIdleDirectionReadsZeroAtOnce) {
    const int peer = OpenToLoopbackPeer();
    ASSERT_TRUE(SendAll(peer, Pattern(4 << 20)));
    ASSERT_TRUE(WaitForData(4 << 20));
    // Measured once a second: the busy second shows, then the idle one
    // reads 0 rather than a decaying average.
    EXPECT_TRUE(WaitUntil(
        [&] {
            const uint32_t speed = top_->GetDownSpeed();
            return speed != 0 && speed != DataPipeInfo::kUnsetSpeed;
        },
        std::chrono::milliseconds(30000)));
    EXPECT_TRUE(
        WaitUntil([&] { return top_->GetDownSpeed() == 0; }, std::chrono::milliseconds(30000)));
    EXPECT_EQ(top_->GetSendBufSize(), 0u);
    close(peer);
}

TEST(ProxySettingsCopy, TheProxySettingsReachTheNetworkConfiguration) {
    const int32_t type = g_proxy.type.load();
    const int32_t port = g_proxy.port.load();
    const bool resolve = g_proxy.resolve.load();
    const bool had_host = !g_proxy.proxy.IsNull();
    const std::string host = g_proxy.proxy.Copy();
    g_proxy.type = 3;
    g_proxy.port = 3128;
    g_proxy.resolve = true;
    g_proxy.proxy.Set("proxy.example");
    NetworkConfig config;
    CopyProxySettings(&config);
    EXPECT_EQ(config.proxy_type, 3);
    EXPECT_EQ(config.proxy_port, 3128);
    EXPECT_TRUE(config.proxy_resolve);
    EXPECT_EQ(config.proxy_host, "proxy.example");
    EXPECT_FALSE(config.proxy_auth);
    g_proxy.type = type;
    g_proxy.port = port;
    g_proxy.resolve = resolve;
    if (!had_host) {
        g_proxy.proxy.SetNull();
    } else {
        g_proxy.proxy.Set(host);
    }
}
