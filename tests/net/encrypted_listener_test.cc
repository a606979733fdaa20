// The peer listener with the encryption triage over real TCP: the `openssl`
// command-line client connects with the folder's pre-shared key, the
// accepted stack picks TLS-PSK from its first bytes and serves it; a peer
// that never finishes its handshake loses the connection at the deadline,
// and only so many connections may be in their handshake at once.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sync/core/run_context.h"
#include "sync/core/work/worker_pool.h"
#include "sync/keys/folder_key.h"
#include "sync/net/data_pipe_thread_config.h"
#include "sync/net/encrypt_handler_pipe.h"
#include "sync/net/folder_encryption_key.h"
#include "sync/net/listen_socket.h"
#include "sync/net/tcp_socket_pipe.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/base64.h"
#include "tests/net/message_loop.h"
#include "tests/net/network_test_support.h"
#include "tests/net/pipe_test_support.h"
#include "tests/net/tls_test_support.h"

namespace {

using net_test::ConnectLoopback;
using net_test::RunOnNetwork;
using net_test::WaitUntil;
using pipetest::MessageLoop;
using pipetest::RecordingTop;

// Settings with the handshake deadline (net_default_timeout) at `seconds`.
std::shared_ptr<TransferSettings> SettingsWithDeadline(int seconds) {
    auto root = std::make_shared<TransferSettings>();
    TransferSettings::InitDefinitions(root);
    auto settings = std::make_shared<TransferSettings>(root);
    settings->Set<int>(TS_net_default_timeout, seconds);
    return settings;
}

// Whether the other side ended the connection within `limit`.
bool EndedByServer(int fd, std::chrono::milliseconds limit) {
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, static_cast<int>(limit.count())) != 1) return false;
    char byte;
    return recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// A listener with the encryption triage; the stacks it hands on are kept.
class TriagedListener {
public:
    TriagedListener(const tlstest::RegisteredFolder& registered, MessageLoop& loop,
                    int32_t max_handshakes = IncomingEncryptionTriage::kMaxHandshakes) {
        network_.Start();
        triage = std::make_shared<IncomingEncryptionTriage>(
            registered.context, loop.config,
            [this](std::unique_ptr<DataPipe> stack) {
                std::lock_guard<std::mutex> lock(mutex_);
                auto* top = new RecordingTop();
                top->SetLower(stack.release());
                tops_.push_back(top);
            },
            max_handshakes);
        RunOnNetwork(network_, [&] {
            listener_ = new PeerListenConnection(network_, loop.config, triage);
            if (listener_->Listen(SockAddr::FromIPv4(0x7F000001, 0)))
                port = static_cast<uint16_t>(listener_->get_local_port());
        });
    }
    ~TriagedListener() {
        std::vector<RecordingTop*> tops;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            tops.swap(tops_);
        }
        // Every test ends its clients: each stack ends, then is stopped as
        // its owner would.
        for (RecordingTop* top : tops) {
            EXPECT_TRUE(WaitUntil([&] { return top->state() >= DataPipe::FAILED; }));
            pipetest::StopAndDelete(
                top, [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
        }
        RunOnNetwork(network_, [&] { listener_->close_and_delete(); });
        network_.Stop();
    }
    size_t Stacks() {
        std::lock_guard<std::mutex> lock(mutex_);
        return tops_.size();
    }
    RecordingTop* Stack(size_t index) {
        std::lock_guard<std::mutex> lock(mutex_);
        return tops_[index];
    }

    std::shared_ptr<IncomingEncryptionTriage> triage;
    uint16_t port = 0;

private:
    NetworkThread network_;
    PeerListenConnection* listener_ = nullptr;
    std::mutex mutex_;
    std::vector<RecordingTop*> tops_;
};

// A peer that opens a connection and then sends nothing, the start of an
// SRP opening, or part of the 48 bytes the triage chooses the encryption by:
// each loses its connection once the handshake deadline passes, with the
// time-out as the reason, and gives back its place among the handshakes.
TEST(EncryptedListenerTest, AHandshakeThatIsNotDoneByTheDeadlineEndsItsConnection) {
    tlstest::RegisteredFolder registered;
    ASSERT_NE(registered.key, nullptr);
    registered.context->settings = SettingsWithDeadline(1);
    MessageLoop loop;
    registered.context->worker_pool = loop.pool();
    TriagedListener listening(registered, loop);
    ASSERT_NE(listening.port, 0);

    const std::string openings[] = {"", std::string("VANSN", 5), std::string(12, '\x16')};
    std::vector<int> clients;
    for (const std::string& opening : openings) {
        clients.push_back(ConnectLoopback(listening.port));
        if (!opening.empty()) {
            ASSERT_EQ(send(clients.back(), opening.data(), opening.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(opening.size()));
        }
    }
    ASSERT_TRUE(WaitUntil([&] { return listening.Stacks() == clients.size(); }));
    EXPECT_EQ(listening.triage->handshakes(), 3);
    for (int fd : clients) {
        EXPECT_TRUE(EndedByServer(fd, std::chrono::seconds(15)));
        close(fd);
    }
    for (size_t i = 0; i < clients.size(); ++i) {
        RecordingTop* top = listening.Stack(i);
        ASSERT_TRUE(WaitUntil([&] {
            const auto states = top->States();
            return !states.empty() && states.back().state >= DataPipe::FAILED;
        }));
        const auto states = top->States();
        EXPECT_EQ(states.back().state, DataPipe::FAILED) << i;
        EXPECT_EQ(states.back().code, SE_NET_TIMEOUT) << i;
        EXPECT_EQ(states.back().message, "no handshake within 1 seconds") << i;
    }
    EXPECT_TRUE(WaitUntil([&] { return listening.triage->handshakes() == 0; }));
}

// Connections in their handshake are bounded: beyond the bound a new one is
// closed at once, without a stack; once one of them ends, one more is taken.
TEST(EncryptedListenerTest, OnlySoManyConnectionsMayBeInTheirHandshakeAtOnce) {
    tlstest::RegisteredFolder registered;
    MessageLoop loop;
    registered.context->worker_pool = loop.pool();
    TriagedListener listening(registered, loop, 2);
    ASSERT_NE(listening.port, 0);
    std::vector<int> waiting = {ConnectLoopback(listening.port), ConnectLoopback(listening.port)};
    ASSERT_TRUE(WaitUntil([&] { return listening.triage->handshakes() == 2; }));

    const int refused = ConnectLoopback(listening.port);
    EXPECT_TRUE(EndedByServer(refused, std::chrono::seconds(10)));
    close(refused);
    EXPECT_EQ(listening.Stacks(), 2u);

    // One leaves: its place is free again.
    close(waiting[0]);
    ASSERT_TRUE(WaitUntil([&] { return listening.triage->handshakes() == 1; }));
    const int taken = ConnectLoopback(listening.port);
    ASSERT_TRUE(WaitUntil([&] { return listening.Stacks() == 3; }));
    EXPECT_FALSE(EndedByServer(taken, std::chrono::milliseconds(200)));
    EXPECT_EQ(listening.triage->handshakes(), 2);
    close(taken);
    close(waiting[1]);
}

TEST(EncryptedListenerTest, TheCommandLinePskClientIsServedThroughTheWholeAcceptedStack) {
    tlstest::RegisteredFolder registered;
    ASSERT_NE(registered.key, nullptr);
    // A handshake done in time is not cut at the deadline.
    registered.context->settings = SettingsWithDeadline(1);
    MessageLoop loop;
    registered.context->worker_pool = loop.pool();
    NetworkThread network;
    network.Start();

    std::mutex mutex;
    RecordingTop* top = nullptr;
    auto triage = std::make_shared<IncomingEncryptionTriage>(
        registered.context, loop.config, [&](std::unique_ptr<DataPipe> stack) {
            std::lock_guard<std::mutex> lock(mutex);
            top = new RecordingTop();
            top->SetLower(stack.release());
        });
    PeerListenConnection* listener = nullptr;
    uint16_t port = 0;
    ASSERT_TRUE(RunOnNetwork(network, [&] {
        listener = new PeerListenConnection(network, loop.config, triage);
        if (listener->Listen(SockAddr::FromIPv4(0x7F000001, 0)))
            port = static_cast<uint16_t>(listener->get_local_port());
    }));
    ASSERT_NE(port, 0);

    FolderEncryptionKey key(registered.key, FolderEncryptionKey::kTypeRegular);
    tlstest::OpenSslTool client({"s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                 "-quiet", "-psk", key.GetKeyBytes().to_hex_string<std::string>(),
                                 "-psk_identity", Base32Encode(registered.key->GetId()), "-tls1_2",
                                 "-cipher", "DHE-PSK-AES128-GCM-SHA256"});
    ASSERT_TRUE(client.Started());
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return top != nullptr;
    }));
    auto* encryption = static_cast<EncryptHandlerPipe*>(top->lower());
    // Written once the first bytes have chosen the handler; it goes out
    // after the handshake.
    auto written = std::make_shared<std::atomic<bool>>(false);
    std::function<void()> write_when_chosen;
    write_when_chosen = [&, written] {
        if (encryption->handler() == nullptr) {
            loop.config->Post(write_when_chosen);
            return;
        }
        top->WriteText("welcome over tcp\n");
        written->store(true);
    };
    loop.config->Post(write_when_chosen);
    EXPECT_TRUE(client.WaitFor("welcome over tcp")) << client.Output();
    ASSERT_TRUE(written->load());
    EXPECT_STREQ(top->GetEncryptionProtocolStr(), "TLS-PSK");
    EXPECT_EQ(top->GetTransport(), TRANSPORT_TCP);
    EXPECT_FALSE(top->IsOutgoing());
    EXPECT_EQ(triage->handshakes(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(top->States().back().state, DataPipe::OPEN);
    loop.config->Post([top] { top->WriteText("still there\n"); });
    EXPECT_TRUE(client.WaitFor("still there")) << client.Output();

    client.Stop();
    // The client's end closes the whole stack.
    ASSERT_TRUE(WaitUntil([&] {
        const auto states = top->States();
        return !states.empty() && states.back().state >= DataPipe::FAILED;
    }));
    pipetest::StopAndDelete(top, [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    RunOnNetwork(network, [&] { listener->close_and_delete(); });
    network.Stop();
}

}  // namespace
