// Two devices in one process that reach each other only through the test
// relay: with "relay" as the only tunnel protocol and each other's ids
// learned from a ping, both connect to the relay that the folder
// configuration assigns to the pair, and the stream one opens becomes a
// tunnel at both ends. A device outside the other's peers policy gets none.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sync/core/run_context.h"
#include "sync/discovery/discovery_log.h"
#include "sync/discovery/discovery_settings.h"
#include "sync/discovery/discovery_triage.h"
#include "sync/discovery/folder_discovery.h"
#include "sync/discovery/peers_policy.h"
#include "sync/discovery/relay_connection.h"
#include "sync/discovery/tunnel_connection.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/net/connection_pool.h"
#include "sync/net/network_thread.h"
#include "sync/net/sync_discovery.h"
#include "sync/net/sync_packet.h"
#include "sync/settings/folder_config.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/benc_entity.h"
#include "sync/util/net/server_address_list.h"
#include "sync/util/util_helpers.h"
#include "tests/discovery/peer_test_support.h"
#include "tests/net/message_loop.h"
#include "tests/support/gates.h"
#include "tests/support/test_relay.h"

namespace {

using discoverytest::Bytes;
using discoverytest::MakePeer;
using discoverytest::Recorder;

// Both devices run on one message loop: the folder configurations are the
// process's, read on one thread.
class RelayPairTest : public ::testing::Test {
protected:
    // One device: a core's services for one folder, with no listener of
    // its own; relayed streams are all it can make or take.
    struct Device {
        Device(RelayPairTest* test, const std::string& secret, const PeerID& self)
            : loop(test->loop_), id(self) {
            context->worker_pool = loop.pool();
            context->connection_pool = pool;
            context->discovery = std::make_shared<SyncDiscovery>();
            context->network_thread = test->network_;
            context->settings->Set<std::string>(TS_tunnel_protocols, "relay");
            pool->Enable(true);
            key = FolderKey::CreateFromSecret(secret);
            key->SetPeerId(self);
            settings = std::make_unique<DiscoverySettings>(context, policy);
            test->OnLoop([&] {
                triage = std::make_shared<DiscoveryTriage>(context, loop.config);
                registry =
                    std::make_shared<RelayRegistry>(context, loop.config, [self] { return self; });
                registry->SetIncoming(triage);
                context->relays = registry;
                discovery = std::make_unique<FolderDiscovery>(context, loop.config, key, &recorder,
                                                              settings.get());
            });
        }

        // A ping from the other device on the local network tells this one
        // its id; the address it names takes no connection ("relay" only).
        void HearPingFrom(const PeerID& other) {
            BencodedDict ping;
            ping.SetText("m", "ping");
            ping.SetString("peer", reinterpret_cast<const char*>(other.bytes), PeerID::kSize);
            ping.SetInt("port", 5000);
            ping.SetByteVector("share", key->GetId());
            PacketSource source;
            source.from = SockAddr::FromIPv4(0xC0A80100 | other.bytes[19], 3838);
            source.local = SockAddr::FromIPv4(0xEFC00000, 3838);
            source.kind = 2;
            EXPECT_TRUE(discovery->HandleLanPacket(ping, source));
        }

        std::shared_ptr<TunnelConnection> Tunnel(const PeerID& peer) const {
            return discovery->GetPeerTunnel(peer);
        }

        // On the loop.
        void Release() {
            discovery.reset();
            context->discovery->CloseAllPending();
            registry->CloseAll();
            registry->SetIncoming(nullptr);
            if (own_stream)
                own_stream->SetState(own_stream.get(), DataPipe::CLOSED, DataPipeError());
            own_stream.reset();
        }

        pipetest::MessageLoop& loop;
        PeerID id;
        std::shared_ptr<ConnectionPool> pool = std::make_shared<ConnectionPool>();
        std::shared_ptr<RunContext> context = std::make_shared<RunContext>();
        std::shared_ptr<FolderKey> key;
        std::shared_ptr<PeersPolicy> policy = std::make_shared<PeersPolicy>();
        std::unique_ptr<DiscoverySettings> settings;
        std::shared_ptr<DiscoveryTriage> triage;
        std::shared_ptr<RelayRegistry> registry;
        Recorder recorder;
        std::unique_ptr<FolderDiscovery> discovery;
        // A stream of the device's own, when a test opens one.
        std::unique_ptr<DataPipe> own_stream;
    };

    RelayPairTest() {
        EXPECT_TRUE(relay_.Start());
        network_->Start();
        clock_ = GetCachedSteadySeconds();
        SetCachedSteadySeconds(50000);
        relay_address_ = SockAddr::FromIPv4(0x7F000001, relay_.port());
        // The configuration file's relay list: the test relay alone.
        auto file = std::make_shared<FolderConfig>(FolderConfig::kSourceConfigFile);
        ServerAddressList relays;
        relays.SetFromStrings({{"127.0.0.1:" + std::to_string(relay_.port()), ""}},
                              FolderConfig::kDefaultPort);
        file->SetLists(ServerAddressList(), relays, ServerAddressList());
        EXPECT_TRUE(FolderConfig::SetDefaultConfig(file));
    }
    ~RelayPairTest() override {
        OnLoop([this] {
            for (auto& device : devices_) device->Release();
        });
        for (auto& device : devices_) {
            EXPECT_TRUE(gates::WaitUntil([&] { return device->pool->CheckReleased(); }));
            device->pool->StopCleanupThread();
        }
        OnLoop([this] {
            for (auto& device : devices_) device->context->relays.reset();
            devices_.clear();
        });
        network_->Stop();
        relay_.Stop();
        FolderConfig::ResetAll();
        SetCachedSteadySeconds(clock_);
    }

    void OnLoop(const std::function<void()>& task) {
        std::promise<void> done;
        loop_.config->Post([&] {
            task();
            done.set_value();
        });
        done.get_future().wait();
    }

    Device* AddDevice(const std::string& secret, const PeerID& self) {
        devices_.push_back(std::make_unique<Device>(this, secret, self));
        return devices_.back().get();
    }

    // Ticks every device, a second of the cached clock apart (relays wait
    // six seconds after a peer is made), until `done` holds.
    bool TickUntil(const std::function<bool()>& done) {
        return gates::WaitUntil([&] {
            bool held = false;
            OnLoop([&] {
                SetCachedSteadySeconds(GetCachedSteadySeconds() + 1);
                for (auto& device : devices_) device->discovery->Tick();
                held = done();
            });
            return held;
        });
    }

    pipetest::MessageLoop loop_;
    std::shared_ptr<NetworkThread> network_ = std::make_shared<NetworkThread>(nullptr, nullptr);
    testserver::TestRelay relay_;
    SockAddr relay_address_;
    int64_t clock_ = 0;
    std::vector<std::unique_ptr<Device>> devices_;
};

TEST_F(RelayPairTest, DevicesThatKnowEachOthersIdsMeetAtTheRelayAndFormOneTunnel) {
    const std::string secret = SyncSecret::GenerateA();
    Device* a = AddDevice(secret, MakePeer(0xA));
    Device* b = AddDevice(secret, MakePeer(0xB));
    OnLoop([&] {
        a->HearPingFrom(b->id);
        b->HearPingFrom(a->id);
    });
    // Both may open a stream at once; the ends settle on the same tunnel,
    // which one of them made and the other took.
    ASSERT_TRUE(TickUntil([&] {
        std::shared_ptr<TunnelConnection> at_a = a->Tunnel(b->id);
        std::shared_ptr<TunnelConnection> at_b = b->Tunnel(a->id);
        return at_a && at_b && at_a->IsOutgoing() != at_b->IsOutgoing();
    }));

    OnLoop([&] {
        std::shared_ptr<TunnelConnection> at_a = a->Tunnel(b->id);
        std::shared_ptr<TunnelConnection> at_b = b->Tunnel(a->id);
        EXPECT_EQ(at_a->GetTransport(), TRANSPORT_RELAY);
        EXPECT_EQ(at_b->GetTransport(), TRANSPORT_RELAY);
        EXPECT_EQ(at_a->address(), relay_address_);
        EXPECT_EQ(at_b->address(), relay_address_);
        // Each device keeps one connection to the relay for all its streams.
        EXPECT_EQ(a->registry->size(), 1u);
        EXPECT_EQ(b->registry->size(), 1u);
    });
    EXPECT_EQ(relay_.registered(), 2u);
    EXPECT_EQ(relay_.accepted(), 2u);
    // Both registrations named their devices.
    size_t registrations = 0;
    for (const auto& received : relay_.Packets()) {
        if (received.packet.type != RELAY_REGISTER) continue;
        ++registrations;
        EXPECT_TRUE(received.packet.peer == Bytes(a->id) || received.packet.peer == Bytes(b->id));
    }
    EXPECT_EQ(registrations, 2u);
    EXPECT_GE(relay_.CountOf(RELAY_ACCEPT), 1u);
    EXPECT_GE(relay_.CountOf(RELAY_DATA), 2u);
    ASSERT_GE(a->recorder.found.size(), 1u);
    ASSERT_GE(b->recorder.found.size(), 1u);
    EXPECT_EQ(a->recorder.found.back(), b->id);
    EXPECT_EQ(a->recorder.found_transport, TRANSPORT_RELAY);
    EXPECT_EQ(b->recorder.found.back(), a->id);
}

TEST_F(RelayPairTest, ARelayedStreamFromADeviceOutsideThePeersPolicyFormsNoTunnel) {
    const std::string secret = SyncSecret::GenerateA();
    Device* a = AddDevice(secret, MakePeer(0xA));
    Device* b = AddDevice(secret, MakePeer(0xB));
    // B takes tunnels from C alone, and so never looks for A itself: A's
    // stream through the relay is the only way in.
    OnLoop([&] {
        b->policy->Insert(MakePeer(0xC), 0);
        a->HearPingFrom(b->id);
    });
    // B holds a connection to the relay (made for a stream to C), which is
    // how a relay's streams reach a device.
    OnLoop([&] {
        b->own_stream.reset(b->registry->GetRelayedSocket(relay_address_, MakePeer(0xC)));
        ASSERT_NE(b->own_stream, nullptr);
    });
    ASSERT_TRUE(gates::WaitUntil([&] { return relay_.ConnectionOf(Bytes(b->id)) >= 0; }));
    ASSERT_TRUE(TickUntil([&] {
        const DiscoveryLog::Attempt* attempt =
            a->discovery->peers().empty()
                ? nullptr
                : a->discovery->peers()[0]->log()->Find(relay_address_, TRANSPORT_RELAY,
                                                        DiscoveryLog::kOut);
        return attempt != nullptr && attempt->code != 0;
    }));
    OnLoop([&] {
        EXPECT_FALSE(a->Tunnel(b->id));
        EXPECT_FALSE(b->Tunnel(a->id));
        EXPECT_TRUE(b->discovery->peers().empty());
        const DiscoveryLog::Attempt* attempt = a->discovery->peers()[0]->log()->Find(
            relay_address_, TRANSPORT_RELAY, DiscoveryLog::kOut);
        EXPECT_EQ(attempt->code, SE_NET_PEER_DISALLOWED) << attempt->message;
    });
    // The stream did reach B through the relay before it was refused.
    EXPECT_GE(relay_.CountOf(RELAY_ACCEPT), 1u);
    EXPECT_EQ(b->recorder.found.size(), 0u);
    EXPECT_EQ(a->recorder.found.size(), 0u);
}

}  // namespace
