#include "sync/net/outgoing_connection_builder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "sync/core/core_message_thread.h"
#include "sync/core/run_context.h"
#include "sync/net/connection_pool.h"
#include "sync/net/dns_resolver.h"
#include "sync/net/encrypt_handler.h"
#include "sync/net/encrypt_handler_pipe.h"
#include "sync/net/in_proc_pipe.h"
#include "sync/net/network_thread.h"
#include "sync/net/relay_connector.h"
#include "sync/net/tcp_socket_pipe.h"
#include "sync/net/udp_socket_managers.h"
#include "sync/net/udp_stream_socket.h"
#include "sync/util/net/network_lock.h"
#include "tests/net/fake_utp_engines.h"
#include "tests/net/network_test_support.h"
#include "tests/net/pipe_test_support.h"
#include "tests/support/gates.h"

namespace {

// A handler that never runs here: the tests look at the stack's layers.
class IdleHandler : public EncryptHandler {
public:
    const char* GetProtocolName() const override { return "IDLE"; }
    bool Encrypt(const uint8_t*, size_t, EncryptHandlerReturnPipe*) override { return false; }
    bool Decrypt(const uint8_t*, size_t*, EncryptHandlerReturnPipe*) override { return false; }
    bool Handshake(EncryptHandlerReturnPipe*) override { return false; }
};

class FakeRelays : public RelayConnector {
public:
    DataPipe* GetRelayedSocket(const SockAddr& relay_server, const PeerID& peer) override {
        server = relay_server;
        asked = peer;
        // A bottom that knows no remote address of its own yet.
        return new DataPipe();
    }
    void CloseAll() override {}
    SockAddr server;
    PeerID asked;
};

// The thread a built layer is bound to; layers keep it to themselves.
struct BoundThread : DataPipe {
    static std::shared_ptr<DataPipeThreadConfig> Of(DataPipe* pipe) {
        return (pipe->*(&BoundThread::thread_config))();
    }
};

class OutgoingConnectionBuilderTest : public ::testing::Test {
protected:
    OutgoingConnectionBuilderTest() {
        message_.StartThread();
        config_ = message_.MakeConfig();
        context_->connection_pool = std::make_shared<ConnectionPool>();
        context_->udp_managers =
            std::make_shared<UdpSocketManagers>(context_->settings, engines_, true);
    }
    ~OutgoingConnectionBuilderTest() override {
        // Closed on the stacks' upper thread, the message thread, as their
        // layers require: closed from this one, the encryption layer's end of
        // its handshake wait raced with the same end for the state the lower
        // layers handed up there.
        std::promise<void> closed;
        const bool posted = message_.Post([&] {
            for (auto& connection : connections_) {
                connection->SetState(connection.get(), DataPipe::CLOSED, DataPipeError());
            }
            closed.set_value();
        });
        EXPECT_TRUE(posted);
        if (posted) {
            EXPECT_EQ(closed.get_future().wait_for(std::chrono::seconds(30)),
                      std::future_status::ready);
        }
        connections_.clear();
        EXPECT_TRUE(gates::WaitUntil([&] { return context_->connection_pool->CheckReleased(); }));
        context_->connection_pool->StopCleanupThread();
        context_->udp_managers.reset();
        if (context_->network_thread) context_->network_thread->Stop();
        message_.JoinThread();
    }

    void Listen() {
        ASSERT_EQ(context_->udp_managers->ipv4()->StartListening(SockAddr::Parse("127.0.0.1:0")),
                  0);
        ASSERT_EQ(context_->udp_managers->ipv6()->StartListening(SockAddr::Parse("[::1]:0")), 0);
        ASSERT_TRUE(
            gates::WaitUntil([&] { return context_->udp_managers->ipv6()->IsLoopRunning(); }));
    }
    // The pool owns a built stack from now on.
    DataPipe* Keep(std::unique_ptr<DataPipe> top) {
        DataPipe* raw = top.release();
        connections_.push_back(context_->connection_pool->MakeConnectionInt<DataPipe>(raw));
        return raw;
    }

    pipetest::TaskQueue message_;
    std::shared_ptr<DataPipeThreadConfig> config_;
    std::shared_ptr<net_test::FakeUtpEngines> engines_ =
        std::make_shared<net_test::FakeUtpEngines>();
    std::shared_ptr<RunContext> context_ = std::make_shared<RunContext>();
    std::vector<std::shared_ptr<DataPipe>> connections_;
};

TEST_F(OutgoingConnectionBuilderTest, AHostNameOverTcpWithAHandlerGivesFourLayers) {
    // Names are looked up on the resolver's thread: the socket waits meanwhile.
    context_->network_thread = std::make_shared<NetworkThread>(std::make_shared<DnsResolver>());
    context_->network_thread->Start();
    // The network thread waits until the check below is queued behind the
    // construction task, so that both run in one pass, before the name's
    // lookup can complete.
    gates::Gate queued;
    context_->network_thread->Post([&queued] { queued.Wait(); });
    OutgoingConnectionBuilder builder(context_, config_);
    builder.SetHost("localhost", 443, TRANSPORT_TCP)
        .SetEncryptHandler(std::make_unique<IdleHandler>());
    DataPipe* top = Keep(builder.Build());
    ASSERT_NE(dynamic_cast<EncryptHandlerPipe*>(top), nullptr);
    EXPECT_FALSE(builder.has_handler());
    ASSERT_NE(dynamic_cast<DataPipeMessageThread*>(top->lower()), nullptr);
    auto* hop = dynamic_cast<DataPipeNetworkThread*>(top->lower()->lower());
    ASSERT_NE(hop, nullptr);
    std::string host;
    uint16_t port = 0;
    bool bottom = false;
    std::promise<void> checked;
    context_->network_thread->Post([&] {
        auto* pipe = dynamic_cast<TcpSocketPipe*>(hop->lower());
        bottom = pipe != nullptr;
        if (pipe != nullptr && pipe->socket() != nullptr) {
            host = pipe->socket()->host_name();
            port = pipe->socket()->destination().port;
        }
        checked.set_value();
    });
    queued.Open();
    ASSERT_EQ(checked.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(bottom);
    EXPECT_EQ(host, "localhost");
    EXPECT_EQ(port, 443);
}

TEST_F(OutgoingConnectionBuilderTest, AnIpv6AddressOverTheThirdGenerationUsesTheIpv6Manager) {
    Listen();
    OutgoingConnectionBuilder builder(context_, config_);
    builder.SetAddress(SockAddr::Parse("[::1]:9"), TRANSPORT_UTP3);
    DataPipe* top = Keep(builder.Build());
    ASSERT_NE(dynamic_cast<DataPipeMessageThread*>(top), nullptr);
    auto* hop = dynamic_cast<DataPipeUdpThread*>(top->lower());
    ASSERT_NE(hop, nullptr);
    EXPECT_EQ(hop->manager(), context_->udp_managers->ipv6());
    // The construction task went first; this one sees its outcome.
    std::promise<std::string> name;
    hop->manager()->PostTask([&] {
        auto* stream = dynamic_cast<UDPStreamSocket*>(hop->lower());
        UDPSocketBase* wrapper = stream != nullptr ? stream->wrapper() : nullptr;
        name.set_value(wrapper != nullptr && wrapper->GetTransport() == TRANSPORT_UTP3
                           ? wrapper->GetName()
                           : std::string("no third-generation stream"));
    });
    EXPECT_EQ(name.get_future().get(), "O1");
}

TEST_F(OutgoingConnectionBuilderTest, BuildsThatCannotConnectReturnNullAndKeepTheHandler) {
    Listen();
    struct Case {
        const char* label;
        SockAddr destination;
        TRANSPORT transport;
    };
    const Case cases[] = {
        {"unspecified over the first generation", SockAddr(), TRANSPORT_UTP},
        {"unspecified IPv4 over the third", SockAddr(false), TRANSPORT_UTP3},
        {"no transport set", SockAddr::Parse("10.0.0.1:5"), TRANSPORT_UNKNOWN},
    };
    for (const Case& c : cases) {
        OutgoingConnectionBuilder builder(context_, config_);
        builder.SetAddress(c.destination, c.transport)
            .SetEncryptHandler(std::make_unique<IdleHandler>());
        EXPECT_EQ(builder.Build(), nullptr) << c.label;
        EXPECT_TRUE(builder.has_handler()) << c.label;
    }
    // A family without a manager.
    context_->udp_managers =
        std::make_shared<UdpSocketManagers>(context_->settings, engines_, false);
    OutgoingConnectionBuilder builder(context_, config_);
    builder.SetAddress(SockAddr::Parse("[2001:db8::1]:5"), TRANSPORT_UTP2);
    EXPECT_EQ(builder.Build(), nullptr);
    // No relay subsystem: no relayed stream.
    OutgoingConnectionBuilder relayed(context_, config_);
    relayed.SetRelay(SockAddr::Parse("10.0.0.2:3000"), PeerID());
    EXPECT_EQ(relayed.Build(), nullptr);
}

TEST_F(OutgoingConnectionBuilderTest, AnInProcessAddressWithoutAHandlerIsTheInProcessPipeItself) {
    SockAddr address = SockAddr::FromIPv4(0x7F000001, 7);
    address.family = SockAddr::kInProcFamily;
    OutgoingConnectionBuilder builder(context_, config_);
    builder.SetAddress(address, TRANSPORT_INPROC);
    DataPipe* top = Keep(builder.Build());
    EXPECT_NE(dynamic_cast<InProcPipe*>(top), nullptr);
    EXPECT_EQ(top->lower(), nullptr);
}

TEST_F(OutgoingConnectionBuilderTest, ARelayedStreamIsOutgoingToTheRelayServerUnderItsHandler) {
    auto relays = std::make_shared<FakeRelays>();
    context_->relays = relays;
    // A core message thread this test runs pass by pass, besides the
    // builder's own thread.
    context_->message_thread = std::make_shared<ZuveZoruzedOruruv>();
    const SockAddr server = SockAddr::Parse("10.0.0.2:3000");
    PeerID peer;
    peer.bytes[0] = 0x20;
    OutgoingConnectionBuilder builder(context_, config_);
    builder.SetRelay(server, peer).SetEncryptHandler(std::make_unique<IdleHandler>());
    DataPipe* top = Keep(builder.Build());
    ASSERT_NE(dynamic_cast<EncryptHandlerPipe*>(top), nullptr);
    DataPipe* relayed = top->lower();
    ASSERT_NE(relayed, nullptr);
    EXPECT_EQ(relayed->lower(), nullptr);
    EXPECT_EQ(relays->server, server);
    EXPECT_EQ(relays->asked.bytes[0], 0x20);
    EXPECT_TRUE(relayed->IsOutgoing());
    EXPECT_EQ(relayed->GetDstAddr(), server);

    // Relay connections live on the core's message thread: the encryption
    // layer posts its work there, not to the thread the builder was given.
    std::promise<std::thread::id> ran_on;
    ASSERT_TRUE(BoundThread::Of(top)->Post([&] { ran_on.set_value(std::this_thread::get_id()); }));
    context_->message_thread->RunPass();
    std::future<std::thread::id> where = ran_on.get_future();
    ASSERT_EQ(where.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(where.get(), std::this_thread::get_id());

    // The stack's release goes through the core's message thread too.
    for (auto& connection : connections_) {
        connection->SetState(connection.get(), DataPipe::CLOSED, DataPipeError());
    }
    connections_.clear();
    EXPECT_TRUE(gates::WaitUntil([&] {
        context_->message_thread->RunPass();
        return context_->connection_pool->CheckReleased();
    }));
}

}  // namespace
