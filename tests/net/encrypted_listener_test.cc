// The peer listener with the encryption triage over real TCP: the `openssl`
// command-line client connects with the folder's pre-shared key, the
// accepted stack picks TLS-PSK from its first bytes and serves it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sync/core/folder_key.h"
#include "sync/core/run_context.h"
#include "sync/core/work/worker_pool.h"
#include "sync/net/data_pipe_thread_config.h"
#include "sync/net/encrypt_handler_pipe.h"
#include "sync/net/folder_encryption_key.h"
#include "sync/net/listen_socket.h"
#include "sync/net/tcp_socket_pipe.h"
#include "sync/util/base64.h"
#include "tests/net/message_loop.h"
#include "tests/net/network_test_support.h"
#include "tests/net/pipe_test_support.h"
#include "tests/net/tls_test_support.h"

namespace {

using net_test::RunOnNetwork;
using net_test::WaitUntil;
using pipetest::MessageLoop;
using pipetest::RecordingTop;

TEST(EncryptedListenerTest, TheCommandLinePskClientIsServedThroughTheWholeAcceptedStack) {
    tlstest::RegisteredFolder registered;
    ASSERT_NE(registered.key, nullptr);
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
