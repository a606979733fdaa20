/*
 * Exercises TcpSocket and ListenSocket against a live network thread, over loopback TCP and over
 * Unix socket pairs whose far end the test drives with plain system calls. The fixture starts the
 * thread before a test and stops it afterwards. Test bodies create sockets and call them inside
 * RunOnNetwork, wait with WaitUntil for the thread to make progress, and then check the results,
 * mostly under NetworkLockHolder. Received bytes gather in a string on the socket, while a shared
 * flag reports its destruction, since the raw pointer is dangling from that moment on.
 */
#include "sync/net/tcp_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sync/net/dns_resolver.h"
#include "sync/net/listen_socket.h"
#include "sync/net/network_config.h"
#include "sync/net/network_errors.h"
#include "sync/settings/global_settings.h"
#include "tests/net/network_test_support.h"

namespace {

using Echo = net_test::EchoSocket;
using net_test::LoopbackName;
using net_test::RunOnNetwork;
using net_test::WaitUntil;

const uint8_t kLoopbackV6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// Collects what arrives; closes itself only when told to.
class Collector : public TcpSocket {
public:
    // The flag comes in as a shared pointer because it has to outlive the socket that sets it.
    Collector(NetworkThread& network, std::shared_ptr<std::atomic<bool>> deleted,
              BandwidthChannel* channel = nullptr)
        : TcpSocket(network, channel), deleted_(std::move(deleted)) {}
    ~Collector() override { deleted_->store(true); }
    // While consume is false this returns before touching the input, so bytes pile up in the
    // socket's own buffer. Otherwise the whole input is taken as one contiguous run and appended.
    bool ProcessInput() override {
        if (!consume) return false;
        size_t n = static_cast<size_t>(input_size());
        if (n != 0) received.append(pullup(n), n);
        // Checked after the input has been taken, so bytes that came ahead of the error are in
        // received before the socket closes.
        if (close_on_error && error() != 0) close();
        return false;
    }
    void OnConnected() override {
        TcpSocket::OnConnected();
        connected = true;
        // Noted inside the callback, because the test can't tell afterwards which thread made the
        // call.
        connected_on_network = network().IsNetworkThread();
    }

    std::string received;
    bool connected = false;
    bool connected_on_network = false;
    bool consume = true;
    // Off by default: a failed socket then stays allocated, and the tests can still read its error
    // and state through their raw pointer.
    bool close_on_error = false;

private:
    std::shared_ptr<std::atomic<bool>> deleted_;
};

// Byte i is the low byte of i * 131, XORed with i >> 9. The first term repeats every 256 bytes and
// the second changes every 512, so neighbouring blocks differ: byte 0 is 0, while byte 512 is 0 ^
// 1 = 1. Lost, repeated or reordered blocks therefore show up in a comparison. The whole pattern
// repeats after 256 * 512 = 131072 bytes.
std::string TcpSocketPattern(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 9));
    return data;
}

class TcpSocketTest : public testing::Test {
protected:
    void SetUp() override { network_.Start(); }
    void TearDown() override { network_.Stop(); }

    // A listener that hands each connection to an Echo; its port, 0 when the
    // address cannot be bound.
    uint16_t StartEchoServer(const SockAddr& addr) {
        // Stays 0 unless Open succeeds, which is how callers learn of a failure. It is read after
        // RunOnNetwork returns, so the function passed there must have finished by then.
        uint16_t port = 0;
        RunOnNetwork(network_, [&] {
            // The accept callback captures this and no locals, because it runs for later
            // connections, when the locals of this method are gone.
            listener_ = new ListenSocket(
                network_, [this](int fd, const SockAddr&) { (new Echo(network_))->attach(fd); });
            if (listener_->Open(addr)) {
                // Callers pass port 0 to let the system choose a free one, so the real port has to
                // be read back from the listener.
                port = static_cast<uint16_t>(listener_->get_local_port());
            } else {
                // A listener that failed to open is disposed of here, and the pointer is cleared
                // so that the fixture doesn't keep a dangling one.
                listener_->close_and_delete();
                listener_ = nullptr;
            }
        });
        return port;
    }

    // A Collector adopting one end of a socket pair; the other end is the
    // test's, non-blocking.
    Collector* AttachPair(int* peer, BandwidthChannel* channel = nullptr) {
        // fds[0] goes to the Collector and fds[1] to the test, which must close it itself.
        int fds[2];
        // An EXPECT, since the fatal ASSERT macros need a function returning void.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // Non-blocking, so a full or empty kernel buffer shows up as EAGAIN instead of hanging the
        // test. ReadToEnd and the loops that fill the buffer depend on this.
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
        *peer = fds[1];
        Collector* socket = nullptr;
        RunOnNetwork(network_, [&] {
            socket = new Collector(network_, deleted_, channel);
            socket->attach(fds[0]);
        });
        return socket;
    }

    // Declared ahead of network_, as is general_: members are built in order of declaration, and
    // the thread's constructor takes both.
    std::shared_ptr<DnsResolver> resolver_ = std::make_shared<DnsResolver>();
    // The general settings of the thread's core, which its sockets read.
    std::shared_ptr<GeneralSettings> general_ = std::make_shared<GeneralSettings>();
    NetworkThread network_{resolver_, nullptr, general_};
    ListenSocket* listener_ = nullptr;
    // One flag for all the Collectors of a test: it turns true when the first of them is
    // destroyed.
    std::shared_ptr<std::atomic<bool>> deleted_ = std::make_shared<std::atomic<bool>>(false);
};

// The parameter picks the address family: true for IPv6, false for IPv4.
class TcpSocketEchoTest : public TcpSocketTest, public testing::WithParamInterface<bool> {};

TEST_P(TcpSocketEchoTest, ListenerEchoesForAClient) {
    const bool v6 = GetParam();
    // 0x7F000001 is 127.0.0.1. The port starts as 0 and is replaced by the one the listener got,
    // so that server can serve both as the connect target and as the expected remote address.
    SockAddr server = v6 ? SockAddr::FromIPv6(kLoopbackV6, 0) : SockAddr::FromIPv4(0x7F000001, 0);
    server.port = StartEchoServer(server);
    // A host may lack a loopback address for one family, IPv6 above all, and that says nothing
    // about the socket code.
    if (server.port == 0) GTEST_SKIP() << "no loopback for this family";
    const std::string data = TcpSocketPattern(700000);
    Collector* client = nullptr;
    ASSERT_TRUE(RunOnNetwork(network_, [&] {
        client = new Collector(network_, deleted_);
        client->connect(server);
        EXPECT_TRUE(client->outgoing());
        // Written straight after connect, before the connection is known to be up: the write must
        // be accepted and its bytes sent later.
        EXPECT_TRUE(client->write(data.data(), data.size()));
    }));
    ASSERT_TRUE(WaitUntil([&] { return client->received.size() >= data.size(); }));
    // Held to the end of the test, so the network thread can't change the client between the
    // checks.
    NetworkLockHolder lock;
    // A plain comparison in EXPECT_TRUE keeps a failure from printing 700000 bytes, as EXPECT_EQ
    // would.
    EXPECT_TRUE(client->received == data);
    EXPECT_TRUE(client->connected);
    EXPECT_EQ(client->state(), TcpSocket::kConnected);
    EXPECT_EQ(client->error(), 0);
    EXPECT_GT(client->get_connect_time(), 0u);
    EXPECT_EQ(client->remote_address(), server);
    EXPECT_EQ(client->output_size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Families, TcpSocketEchoTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "IPv6" : "IPv4");
                         });

TEST_F(TcpSocketTest, ConnectByNameResolvesOffTheThreadAndCompletesOnIt) {
    SockAddr server = SockAddr::FromIPv4(0x7F000001, 0);
    server.port = StartEchoServer(server);
    ASSERT_NE(server.port, 0);
    Collector* client = nullptr;
    ASSERT_TRUE(RunOnNetwork(network_, [&] {
        client = new Collector(network_, deleted_);
        client->connect(LoopbackName(), server.port);
        // The look-up runs on the resolver's thread: nothing waits here.
        EXPECT_EQ(client->state(), TcpSocket::kResolving);
        // Accepted while there is no address yet: the seven bytes must survive both the look-up
        // and the connect.
        EXPECT_TRUE(client->write("by name", 7));
    }));
    // An error also ends the wait, so a failed connection is reported by the checks below and not
    // as a mere time-out.
    ASSERT_TRUE(WaitUntil([&] { return client->received.size() >= 7 || client->error() != 0; }));
    NetworkLockHolder lock;
    EXPECT_EQ(client->error(), 0);
    EXPECT_EQ(client->received, "by name");
    // The look-up finishes on another thread, yet the callback has to arrive on the network
    // thread, where socket code runs.
    EXPECT_TRUE(client->connected_on_network);
    EXPECT_EQ(client->remote_address(), server);
}

TEST_F(TcpSocketTest, NameThatDoesNotResolveFailsTheConnection) {
    Collector* client = nullptr;
    ASSERT_TRUE(RunOnNetwork(network_, [&] {
        client = new Collector(network_, deleted_);
        // The .invalid top-level domain is reserved and never resolves in the public DNS.
        client->connect("no-such-host.invalid", 80);
    }));
    // A generous limit, since a system resolver may retry its servers for a while before giving
    // up.
    ASSERT_TRUE(WaitUntil([&] { return client->error() != 0; }, std::chrono::milliseconds(30000)));
    NetworkLockHolder lock;
    EXPECT_EQ(client->error(), kErrorNameNotResolved);
    EXPECT_EQ(client->state(), TcpSocket::kIdle);
    EXPECT_FALSE(Network_ErrorText(client->error()).empty());
    EXPECT_FALSE(client->connected);
}

TEST_F(TcpSocketTest, ProxyThatResolvesNamesRefusesLookingUpAnyOtherHost) {
    // The configuration is not tied to this fixture's thread, so it is saved here and put back at
    // the end, or later tests would run with the proxy set.
    const NetworkConfig saved = Network_GetConfig();
    NetworkConfig config = saved;
    config.proxy_type = 2;
    config.proxy_host = "proxy.example";
    config.proxy_resolve = true;
    Network_SetConfig(config);
    net_test::SettingOverride no_local_dns(general_->no_local_dns, true);
    ASSERT_TRUE(RunOnNetwork(network_, [&] {
        auto* client = new Collector(network_, deleted_);
        client->connect("elsewhere.example", 80);
        // Checked right after connect, with no wait: the refusal happens inside the call, before
        // any look-up starts.
        EXPECT_EQ(client->error(), ECONNABORTED);
        EXPECT_EQ(client->error_text(), nullptr);
        EXPECT_EQ(client->state(), TcpSocket::kIdle);
        // The proxy's own name is the exception. It has to be looked up locally, or there would be
        // no address to reach the proxy at.
        auto* proxy = new Collector(network_, deleted_);
        proxy->connect("proxy.example", 80);
        EXPECT_EQ(proxy->state(), TcpSocket::kResolving);
        // Closed while still in kResolving, so this also covers a socket that goes away before its
        // look-up is answered.
        proxy->close_and_delete();
        client->close_and_delete();
    }));
    Network_SetConfig(saved);
}

TEST_F(TcpSocketTest, ClosedPortIsRefusedWithItsText) {
    // A port that was just free.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in bound = {};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(0x7F000001);
    // The port in bound is still zero, so the kernel picks a free one. getsockname then tells
    // which, and closing the probe leaves that port with no listener, so a connect is refused.
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)), 0);
    socklen_t length = sizeof(bound);
    getsockname(probe, reinterpret_cast<sockaddr*>(&bound), &length);
    ::close(probe);
    Collector* client = nullptr;
    ASSERT_TRUE(RunOnNetwork(network_, [&] {
        client = new Collector(network_, deleted_);
        // getsockname gives the port in network byte order, while FromIPv4 takes it in host order.
        client->connect(SockAddr::FromIPv4(0x7F000001, ntohs(bound.sin_port)));
    }));
    ASSERT_TRUE(WaitUntil([&] { return client->error() != 0; }));
    NetworkLockHolder lock;
    EXPECT_EQ(client->error(), ECONNREFUSED);
    // A plain system error carries no text of its own; its wording comes from Network_ErrorText,
    // checked next.
    EXPECT_EQ(client->error_text(), nullptr);
    EXPECT_EQ(Network_ErrorText(client->error()), std::string(strerror(ECONNREFUSED)));
    EXPECT_EQ(client->state(), TcpSocket::kIdle);
    EXPECT_EQ(client->fd(), -1);
    EXPECT_FALSE(client->connected);
}

TEST_F(TcpSocketTest, PortZeroAndTheUnspecifiedAddressAreInvalid) {
    const SockAddr cases[] = {SockAddr::FromIPv4(0x7F000001, 0), SockAddr::FromIPv4(0, 80),
                              SockAddr::FromIPv6(kLoopbackV6, 0), SockAddr()};
    for (const SockAddr& addr : cases) {
        ASSERT_TRUE(RunOnNetwork(network_, [&] {
            auto* client = new Collector(network_, deleted_);
            client->connect(addr);
            EXPECT_EQ(client->error(), ECONNABORTED);
            EXPECT_STREQ(client->error_text(), "invalid address");
            EXPECT_EQ(client->fd(), -1);
            client->close_and_delete();
        }));
    }
}

TEST_F(TcpSocketTest, EndOfStreamRefusesWritesAndEndsWithEof) {
    int peer = -1;
    Collector* socket = AttachPair(&peer);
    // The peer closes right after writing, so data and end of stream can be waiting together. The
    // ten bytes must still be delivered before the socket reports its end.
    ASSERT_EQ(::write(peer, "last words", 10), 10);
    ::close(peer);
    ASSERT_TRUE(WaitUntil([&] { return socket->error() != 0; }));
    NetworkLockHolder lock;
    EXPECT_EQ(socket->received, "last words");
    EXPECT_EQ(socket->state(), TcpSocket::kEndOfStream);
    EXPECT_EQ(socket->error(), ECONNABORTED);
    EXPECT_STREQ(socket->error_text(), "EOF");
    EXPECT_FALSE(socket->write("x", 1));
    // The refused byte must not linger in the queue, where it could never be sent.
    EXPECT_EQ(socket->output_size(), 0u);
    EXPECT_FALSE(socket->write("", 0));
}

// Reads everything the peer end gives until end of stream.
std::string ReadToEnd(int fd, bool* ended) {
    std::string all;
    char buffer[65536];
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    *ended = false;
    while (std::chrono::steady_clock::now() < end) {
        ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n > 0) {
            all.append(buffer, static_cast<size_t>(n));
        } else if (n == 0) {
            *ended = true;
            break;
        } else if (errno == EAGAIN) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else {
            break;
        }
    }
    return all;
}

TEST_F(TcpSocketTest, CloseAfterWriteSendsEverythingThenDeletes) {
    int peer = -1;
    Collector* socket = AttachPair(&peer);
    // 4 << 20 is 4194304 bytes, meant to exceed what the kernel buffers for the pair, so output is
    // still queued when close_after_write is called.
    const std::string data = TcpSocketPattern(4 << 20);
    ASSERT_TRUE(RunOnNetwork(network_, [&] {
        EXPECT_TRUE(socket->write(data.data(), data.size()));
        socket->close_after_write();
    }));
    // The peer has not read yet: the output cannot all have gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Deletion at this point would mean that the queued output had been thrown away.
    EXPECT_FALSE(deleted_->load());
    bool ended = false;
    std::string got = ReadToEnd(peer, &ended);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(got == data);
    EXPECT_TRUE(WaitUntil([&] { return deleted_->load(); }));
    ::close(peer);
}

TEST_F(TcpSocketTest, WriteThroughSendsAtOnceAndQueuesACopyOfWhatTheKernelLeft) {
    int peer = -1;
    Collector* socket = AttachPair(&peer);
    // A write can go straight to the kernel only once the thread has seen the socket writable, so
    // the test waits for that flag first.
    ASSERT_TRUE(WaitUntil([&] { return socket->has_flags(Socket::kWritable); }));
    const std::string small = "hello";
    const std::string large = TcpSocketPattern(8 << 20);
    // A second copy to lend out: it gets overwritten below, while large stays intact for the final
    // comparison.
    std::string lent = large;
    uint64_t queued_after_large = 0;
    ASSERT_TRUE(RunOnNetwork(network_, [&] {
        // Nothing waits and the socket is writable: straight to the kernel.
        EXPECT_TRUE(socket->write_through(small.data(), small.size()));
        EXPECT_EQ(socket->output_size(), 0u);
        // More than the kernel holds: the rest is queued as a copy, so the
        // caller may reuse its memory at once.
        EXPECT_TRUE(socket->write_through(lent.data(), lent.size()));
        queued_after_large = socket->output_size();
        // Had the socket kept a pointer into lent instead of copying, these x bytes would turn up
        // in what the peer reads.
        std::fill(lent.begin(), lent.end(), 'x');
        // Behind queued bytes a write goes to the queue, in order.
        EXPECT_TRUE(socket->write_through("!", 1));
        EXPECT_EQ(socket->output_size(), queued_after_large + 1);
        EXPECT_FALSE(socket->write_through("", 0));
        socket->close_after_write();
    }));
    EXPECT_GT(queued_after_large, 0u);
    // Less than the full size proves that part of the large write reached the kernel during the
    // call.
    EXPECT_LT(queued_after_large, large.size());
    bool ended = false;
    const std::string got = ReadToEnd(peer, &ended);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(got == small + large + "!");
    EXPECT_TRUE(WaitUntil([&] { return deleted_->load(); }));
    ::close(peer);
}

TEST_F(TcpSocketTest, CloseAfterWriteWithNothingQueuedClosesAtOnce) {
    int peer = -1;
    Collector* socket = AttachPair(&peer);
    ASSERT_TRUE(RunOnNetwork(network_, [&] {
        socket->close_after_write();
        EXPECT_EQ(socket->fd(), -1);
        EXPECT_EQ(socket->state(), TcpSocket::kClosed);
    }));
    EXPECT_TRUE(WaitUntil([&] { return deleted_->load(); }));
    char byte;
    // The peer is non-blocking, so 0 means that end of stream is already there; a socket still
    // open would give -1 with EAGAIN.
    EXPECT_EQ(::read(peer, &byte, 1), 0);
    ::close(peer);
}

TEST_F(TcpSocketTest, ThrottledSocketResumesOnlyAboveTheThreshold) {
    // A channel of the test's own whose statistics thread never runs: only
    // the test moves the quota.
    BandwidthChannel channel;
    channel.SetRateLimits(0, 100000);
    int peer = -1;
    Collector* socket = AttachPair(&peer, &channel);
    const std::string data = TcpSocketPattern(5000);
    ASSERT_EQ(::write(peer, data.data(), data.size()), 5000);
    // A new limited record may take its starting quota.
    ASSERT_TRUE(WaitUntil([&] { return socket->has_flags(Socket::kReadThrottled); }));
    {
        NetworkLockHolder lock;
        // Of the 5000 bytes sent, the starting quota of 512 lets through just that many, leaving
        // 4488 to come.
        EXPECT_EQ(socket->received.size(), static_cast<size_t>(SocketRate::kStartQuota));
        // Below the resume threshold (500): the socket stays throttled.
        socket->rate()->AddDownloadQuota(400);
    }
    // Gives the thread time to resume if it were going to, so that the unchanged size below means
    // something.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        NetworkLockHolder lock;
        EXPECT_TRUE(socket->has_flags(Socket::kReadThrottled));
        EXPECT_EQ(socket->received.size(), static_cast<size_t>(SocketRate::kStartQuota));
        // The quota is now 400 + 200 = 600, above 500, so reading resumes and takes 600 more: 512
        // + 600 = 1112 bytes in all.
        socket->rate()->AddDownloadQuota(200);
    }
    ASSERT_TRUE(WaitUntil([&] { return socket->received.size() == 512 + 600; }));
    // Lifts the limits, so the remaining 3888 bytes arrive without further quota from the test.
    channel.SetRateLimits(0, 0);
    ASSERT_TRUE(WaitUntil([&] { return socket->received.size() == data.size(); }));
    {
        NetworkLockHolder lock;
        EXPECT_TRUE(socket->received == data);
        SocketRate& download = socket->rate()->download;
        // Counted bytes may sit in pending or already be in total. Their sum has to be 5000 either
        // way, with none missed or counted twice.
        EXPECT_EQ(download.pending.load() + download.total.load(), data.size());
    }
    ::close(peer);
    // The socket and its record must go before the channel does.
    ASSERT_TRUE(RunOnNetwork(network_, [&] { socket->close(); }));
    ASSERT_TRUE(WaitUntil([&] { return deleted_->load(); }));
    EXPECT_EQ(channel.Count(), 0u);
}

TEST_F(TcpSocketTest, HeldSocketOutlivesItsCloseUntilReleased) {
    int peer = -1;
    Collector* socket = AttachPair(&peer);
    ASSERT_TRUE(RunOnNetwork(network_, [&] {
        // Taken before close, because without a hold the thread would be free to delete the socket
        // as soon as it is closed.
        socket->AddHold();
        socket->close();
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(deleted_->load());
    // Called from the test's own thread. After this line the pointer must not be used, as the
    // deletion may follow at any moment.
    socket->Release();
    EXPECT_TRUE(WaitUntil([&] { return deleted_->load(); }));
    ::close(peer);
}

TEST_F(TcpSocketTest, TimeoutEndsTheConnectionWithItsText) {
    int peer = -1;
    Collector* socket = AttachPair(&peer);
    ASSERT_TRUE(RunOnNetwork(network_, [&] { socket->set_timeout_seconds(1); }));
    // Neither side sends anything, so the one-second timeout is the only thing that can end this
    // connection.
    ASSERT_TRUE(WaitUntil([&] { return socket->error() != 0; }));
    NetworkLockHolder lock;
    EXPECT_EQ(socket->error(), ECONNABORTED);
    EXPECT_STREQ(socket->error_text(), "application protocol level timeout");
    ::close(peer);
}

TEST_F(TcpSocketTest, PeerSendingFasterThanTheSocketIsReadWaitsInTheKernel) {
    int peer = -1;
    Collector* socket = AttachPair(&peer);
    ASSERT_TRUE(RunOnNetwork(network_, [&] { socket->consume = false; }));
    const std::string block = TcpSocketPattern(1 << 16);
    uint64_t sent = 0;
    // Moved forward by each successful write, so the loop ends after 500 ms without progress. The
    // 256 MiB cap ends it too if the sender is never blocked.
    auto stalled_since = std::chrono::steady_clock::now();
    // Send until the peer has been blocked for half a second.
    while (std::chrono::steady_clock::now() - stalled_since < std::chrono::milliseconds(500) &&
           sent < (256u << 20)) {
        ssize_t n = ::write(peer, block.data(), block.size());
        if (n > 0) {
            sent += static_cast<uint64_t>(n);
            stalled_since = std::chrono::steady_clock::now();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ASSERT_LT(sent, 256u << 20) << "the sender was never held back";
    {
        NetworkLockHolder lock;
        EXPECT_GE(socket->input_size(), TcpSocket::kMaxBufferedInput);
        // The buffer may pass its limit by up to one chunk, so the test allows for that much on
        // top.
        EXPECT_LE(socket->input_size(), TcpSocket::kMaxBufferedInput + ChunkPool::kChunkSize);
        socket->consume = true;
        // The test changed consume behind the socket's back. Raising the flag asks the thread to
        // serve the socket again, so that the buffered input gets taken.
        socket->add_flags(Socket::kNeedsService);
    }
    ::shutdown(peer, SHUT_WR);
    // Equality with sent shows that the stall lost nothing, neither in the socket's buffer nor in
    // the kernel's.
    EXPECT_TRUE(WaitUntil([&] { return socket->received.size() == sent; }));
    ::close(peer);
}

// Counts the bytes read from the kernel before the subclass is asked again.
class BatchWatcher : public Collector {
public:
    using Collector::Collector;
    // Adds up successful reads until ProcessInput clears the sum, keeping the highest value. Two
    // reads of 1000 bytes followed by ProcessInput leave largest_unseen at 2000 and unseen at 0.
    long ProcessIncomingData(size_t max) override {
        long n = Collector::ProcessIncomingData(max);
        if (n > 0) {
            unseen += static_cast<uint64_t>(n);
            largest_unseen = std::max(largest_unseen, unseen);
        }
        return n;
    }
    bool ProcessInput() override {
        unseen = 0;
        return Collector::ProcessInput();
    }

    uint64_t unseen = 0;
    uint64_t largest_unseen = 0;
};

TEST_F(TcpSocketTest, AFastStreamIsHandedToTheSubclassInBoundedRounds) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const int peer = fds[1];
    fcntl(peer, F_SETFL, O_NONBLOCK);
    int wanted = 4 << 20;
    // The system caps SO_SNDBUF, while SO_SNDBUFFORCE passes the cap but needs privileges. Both
    // results are ignored, because the amount actually buffered is measured below.
    setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &wanted, sizeof(wanted));
    setsockopt(peer, SOL_SOCKET, SO_SNDBUFFORCE, &wanted, sizeof(wanted));
    BatchWatcher* socket = nullptr;
    ASSERT_TRUE(RunOnNetwork(network_, [&] {
        socket = new BatchWatcher(network_, deleted_);
        socket->attach(fds[0]);
    }));
    const std::string data = TcpSocketPattern(12 << 20);
    size_t sent = 0;
    {
        // The network thread waits while the peer fills the kernel's buffer,
        // so that far more than one round's worth is waiting at once.
        NetworkLockHolder lock;
        for (;;) {
            ssize_t n =
                ::write(peer, data.data() + sent, std::min<size_t>(1 << 16, data.size() - sent));
            // Ends the loop when the buffer is full (-1), and also when all data has gone, since
            // the write is then of zero bytes.
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
    }
    // With less than two full rounds waiting, the bound could hold without the socket ever having
    // to stop, so the test would prove nothing.
    if (sent < 2 * (TcpSocket::kReadBatch + ChunkPool::kChunkSize))
        GTEST_SKIP() << "the kernel holds only " << sent << " bytes for a socket pair";
    // The rest follows as the socket makes room.
    while (sent < data.size()) {
        ssize_t n = ::write(peer, data.data() + sent, data.size() - sent);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ::shutdown(peer, SHUT_WR);
    ASSERT_TRUE(WaitUntil([&] {
        // Taken afresh for each check and released in between, so the network thread can go on
        // reading.
        NetworkLockHolder lock;
        return socket->received.size() == data.size();
    }));
    NetworkLockHolder lock;
    EXPECT_TRUE(socket->received == data);
    // Guards the upper bound below, which would hold trivially if the overridden read had never
    // been called.
    EXPECT_GT(socket->largest_unseen, 0u);
    EXPECT_LE(socket->largest_unseen, TcpSocket::kReadBatch + ChunkPool::kChunkSize);
    ::close(peer);
}

TEST_F(TcpSocketTest, PeerResettingInTheMiddleOfAWriteEndsWithAnError) {
    int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(0x7F000001);
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(server, 1), 0);
    socklen_t length = sizeof(addr);
    getsockname(server, reinterpret_cast<sockaddr*>(&addr), &length);
    Collector* client = nullptr;
    // 32 MiB, far more than the first read takes, so that plenty of output is still to be sent
    // when the reset arrives.
    const std::string data = TcpSocketPattern(32 << 20);
    ASSERT_TRUE(RunOnNetwork(network_, [&] {
        client = new Collector(network_, deleted_);
        // Makes the client close itself on the error. From then on it may be deleted at any time,
        // so the test looks at the shared flag and not at the client.
        client->close_on_error = true;
        client->connect(SockAddr::FromIPv4(0x7F000001, ntohs(addr.sin_port)));
        client->write(data.data(), data.size());
    }));
    int peer = ::accept(server, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    char buffer[65536];
    // Bytes arriving here show that the client's write is under way before the connection is
    // broken.
    ASSERT_GT(::read(peer, buffer, sizeof(buffer)), 0);
    // Linger switched on with zero seconds makes close send a reset instead of an orderly end of
    // stream.
    linger reset = {1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    ::close(peer);
    ::close(server);
    // The error closes the client, which then goes with its queued output.
    EXPECT_TRUE(WaitUntil([&] { return deleted_->load(); }));
}

// A listener whose first accepts find the descriptor table full. The whole
// process cannot be run out of descriptors here: the sanitizers' own checks
// need some.
class CrowdedListener : public ListenSocket {
public:
    CrowdedListener(NetworkThread& network, AcceptFunction on_accept, int failures)
        : ListenSocket(network, std::move(on_accept)), failures_(failures) {}
    int attempts = 0;

protected:
    // Fails the first failures_ calls as accept would, with -1 and errno set to EMFILE, then
    // passes on to the real accept. Failed calls count in attempts as well.
    int AcceptOne(SockAddr& peer) override {
        ++attempts;
        if (failures_ > 0) {
            --failures_;
            errno = EMFILE;
            return -1;
        }
        return ListenSocket::AcceptOne(peer);
    }

private:
    int failures_;
};

TEST_F(TcpSocketTest, ListenerOutOfDescriptorsPausesAndKeepsAccepting) {
    CrowdedListener* listener = nullptr;
    SockAddr server = SockAddr::FromIPv4(0x7F000001, 0);
    ASSERT_TRUE(RunOnNetwork(network_, [&] {
        listener = new CrowdedListener(
            network_, [this](int fd, const SockAddr&) { (new Echo(network_))->attach(fd); }, 1);
        ASSERT_TRUE(listener->Open(server));
        server.port = static_cast<uint16_t>(listener->get_local_port());
    }));
    int client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(0x7F000001);
    addr.sin_port = htons(server.port);
    // Succeeds although nothing has been accepted yet: the kernel completes the handshake and
    // keeps the connection in the listener's backlog.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_TRUE(WaitUntil([&] { return listener->accept_failures() == 1; }));
    // Long enough for a listener that kept retrying to show more than one attempt, yet within its
    // pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        NetworkLockHolder lock;
        // Paused: the waiting connection does not make it try again and again.
        EXPECT_EQ(listener->attempts, 1);
        // With no events asked for, the connection still waiting in the backlog can't wake the
        // listener.
        EXPECT_EQ(listener->event_mask(), 0u);
    }
    ASSERT_EQ(::write(client, "ping", 4), 4);
    char reply[4] = {};
    size_t got = 0;
    // This descriptor blocks, so the first read waits until the listener has resumed and the Echo
    // has answered. The loop is there because the four bytes may come in pieces.
    while (got < 4) {
        ssize_t n = ::read(client, reply + got, 4 - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    EXPECT_EQ(std::string(reply, got), "ping");
    NetworkLockHolder lock;
    // Still one failure: the attempt after the pause succeeded, and the listener watches for
    // connections again.
    EXPECT_EQ(listener->accept_failures(), 1u);
    EXPECT_EQ(listener->event_mask(), Socket::kEventReadable);
    ::close(client);
}

}  // namespace
