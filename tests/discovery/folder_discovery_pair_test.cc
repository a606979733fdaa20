// Two cores in one process, each with its own message loop, network thread,
// peer listener and a discovery of the same folder, meet over TCP on
// loopback through a known host: the control exchange turns the
// connections into tunnels, both ends keep the same best tunnel, refusals
// come back as error messages, and the folder hears of found and lost
// devices.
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
#include "sync/discovery/tunnel_connection.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/net/connection_pool.h"
#include "sync/net/listen_socket.h"
#include "sync/net/network_thread.h"
#include "sync/net/sync_discovery.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "tests/discovery/loopback_device.h"
#include "tests/discovery/peer_test_support.h"
#include "tests/discovery/tunnel_test_support.h"
#include "tests/net/message_loop.h"
#include "tests/support/gates.h"

namespace {

using discoverytest::LoopbackDevice;
using discoverytest::MakePeer;
using discoverytest::Recorder;

// One device: a core's services for one folder, listening on loopback.
class Device : public LoopbackDevice {
public:
    Device(const std::string& secret, const PeerID& self) {
        key = FolderKey::CreateFromSecret(secret);
        key->SetPeerId(self);
        settings = std::make_unique<DiscoverySettings>(context, policy);
        OnLoop([this] {
            discovery = std::make_unique<FolderDiscovery>(context, loop.config, key, &recorder,
                                                          settings.get());
        });
    }
    ~Device() override {
        OnLoop([this] { discovery.reset(); });
    }

    std::shared_ptr<TunnelConnection> BestTunnel(const PeerID& peer) {
        std::shared_ptr<TunnelConnection> best;
        OnLoop([&] { best = discovery->GetPeerTunnel(peer); });
        return best;
    }

    std::shared_ptr<FolderKey> key;
    std::shared_ptr<PeersPolicy> policy = std::make_shared<PeersPolicy>();
    std::unique_ptr<DiscoverySettings> settings;
    Recorder recorder;
    std::unique_ptr<FolderDiscovery> discovery;
};

// Ticks both devices' discoveries until `done` holds on the test thread.
bool TickUntil(std::vector<Device*> devices, const std::function<bool()>& done) {
    return gates::WaitUntil([&] {
        for (Device* device : devices) device->OnLoop([device] { device->discovery->Tick(); });
        return done();
    });
}

TEST(FolderDiscoveryPairTest, KnownHostMakesOneTunnelThatBothEndsRankAlikeAndLosingItIsTold) {
    const std::string secret = SyncSecret::GenerateA();
    Device a(secret, MakePeer(0xA));
    auto b = std::make_unique<Device>(secret, MakePeer(0xB));
    a.OnLoop([&] { a.discovery->AddKnownHost(b->Address()); });
    ASSERT_TRUE(TickUntil({&a, b.get()}, [&] {
        return a.BestTunnel(MakePeer(0xB)) && b->BestTunnel(MakePeer(0xA));
    }));
    std::shared_ptr<TunnelConnection> at_a = a.BestTunnel(MakePeer(0xB));
    std::shared_ptr<TunnelConnection> at_b = b->BestTunnel(MakePeer(0xA));
    a.OnLoop([&] {
        // The peer of unknown identity learned it from the answer.
        ASSERT_EQ(a.discovery->peers().size(), 1u);
        EXPECT_EQ(a.discovery->peers()[0]->peer_id(), MakePeer(0xB));
        EXPECT_EQ(at_a->address(), b->Address());
        EXPECT_EQ(at_a->GetTransport(), TRANSPORT_TCP);
        EXPECT_TRUE(at_a->IsOutgoing());
        const DiscoveryLog::Attempt* attempt =
            a.discovery->peers()[0]->log()->Find(b->Address(), TRANSPORT_TCP, DiscoveryLog::kOut);
        ASSERT_NE(attempt, nullptr);
        EXPECT_EQ(attempt->code, 0);
    });
    b->OnLoop([&] {
        // The same address, the same interface sum and the same initiator.
        EXPECT_EQ(at_b->address(), at_a->address());
        EXPECT_EQ(at_b->ifp(), at_a->ifp());
        EXPECT_FALSE(at_b->IsOutgoing());
    });
    EXPECT_FALSE(a.recorder.found.empty());
    EXPECT_FALSE(b->recorder.found.empty());
    EXPECT_EQ(a.recorder.found.back(), MakePeer(0xB));
    EXPECT_EQ(b->recorder.found.back(), MakePeer(0xA));
    at_a.reset();
    at_b.reset();

    b.reset();
    ASSERT_TRUE(TickUntil({&a}, [&] { return !a.recorder.lost.empty(); }));
    EXPECT_EQ(a.recorder.lost.front(), MakePeer(0xB));
}

TEST(FolderDiscoveryPairTest, ADeviceOutsideThePeersPolicyGetsNoTunnel) {
    const std::string secret = SyncSecret::GenerateA();
    Device a(secret, MakePeer(0xA));
    Device b(secret, MakePeer(0xB));
    b.OnLoop([&] { b.policy->Insert(MakePeer(0xC), 0); });
    a.OnLoop([&] { a.discovery->AddKnownHost(b.Address()); });
    ASSERT_TRUE(TickUntil({&a, &b}, [&] {
        return a.Query([&] {
            return !a.discovery->peers().empty() &&
                   a.discovery->peers()[0]->log()->Find(b.Address(), TRANSPORT_TCP,
                                                        DiscoveryLog::kOut) != nullptr;
        });
    }));
    a.OnLoop([&] {
        EXPECT_FALSE(a.discovery->peers()[0]->GetBestTunnel());
        // The refusal itself came back through the encrypted connection,
        // ahead of its close.
        const DiscoveryLog::Attempt* attempt =
            a.discovery->peers()[0]->log()->Find(b.Address(), TRANSPORT_TCP, DiscoveryLog::kOut);
        EXPECT_EQ(attempt->code, SE_NET_PEER_DISALLOWED) << attempt->message;
        EXPECT_NE(attempt->message.find(SyncErrorToText(SE_NET_PEER_DISALLOWED)), std::string::npos)
            << attempt->message;
    });
    b.OnLoop([&] { EXPECT_TRUE(b.discovery->peers().empty()); });
    EXPECT_TRUE(a.recorder.found.empty());
    EXPECT_TRUE(b.recorder.found.empty());
}

TEST(FolderDiscoveryPairTest, ADeviceThatReachesItselfMakesNoTunnel) {
    Device a(SyncSecret::GenerateA(), MakePeer(0xA));
    a.OnLoop([&] { a.discovery->AddKnownHost(a.Address()); });
    ASSERT_TRUE(TickUntil({&a}, [&] {
        return a.Query([&] {
            const DiscoveryLog::Attempt* attempt =
                a.discovery->peers().empty() ? nullptr
                                             : a.discovery->peers()[0]->log()->Find(
                                                   a.Address(), TRANSPORT_TCP, DiscoveryLog::kOut);
            return attempt != nullptr;
        });
    }));
    a.OnLoop([&] {
        EXPECT_FALSE(a.discovery->peers()[0]->GetBestTunnel());
        EXPECT_FALSE(a.discovery->peers()[0]->HasPeerId());
    });
    EXPECT_TRUE(a.recorder.found.empty());
}

// The same folder twice in one process (a second copy under its own peer
// id): the twins pair through an in-process address that both dial, and
// the one connection they share becomes one lasting tunnel at each end.
TEST(FolderDiscoveryPairTest, TwinsOfOneFolderShareOneInProcessTunnel) {
    tunneltest::TestCore core;
    core.context->discovery = std::make_shared<SyncDiscovery>();
    core.context->settings->Set<std::string>(TS_tunnel_protocols, "inproc");
    std::shared_ptr<FolderKey> key = FolderKey::CreateFromSecret(SyncSecret::GenerateA());
    key->SetPeerId(MakePeer(0xA));
    std::shared_ptr<FolderKey> twin_key = key->Clone();
    ASSERT_NE(twin_key, nullptr);
    twin_key->SetPeerId(MakePeer(0xB));
    DiscoverySettings settings(core.context, std::make_shared<PeersPolicy>());
    Recorder first_side;
    Recorder twin_side;
    auto first =
        std::make_unique<FolderDiscovery>(core.context, core.config, key, &first_side, &settings);
    auto twin = std::make_unique<FolderDiscovery>(core.context, core.config, twin_key, &twin_side,
                                                  &settings);
    ASSERT_EQ(first->peers().size(), 1u);
    ASSERT_EQ(twin->peers().size(), 1u);
    EXPECT_EQ(first->peers()[0]->addresses()[0]->address(),
              twin->peers()[0]->addresses()[0]->address());
    auto tick = [&] {
        first->Tick();
        twin->Tick();
    };
    ASSERT_TRUE(core.RunUntil([&] {
        tick();
        return first->GetPeerTunnel(MakePeer(0xB)) && twin->GetPeerTunnel(MakePeer(0xA));
    }));
    std::shared_ptr<TunnelConnection> at_first = first->GetPeerTunnel(MakePeer(0xB));
    std::shared_ptr<TunnelConnection> at_twin = twin->GetPeerTunnel(MakePeer(0xA));
    EXPECT_EQ(at_first->GetTransport(), TRANSPORT_INPROC);
    EXPECT_EQ(first->peers()[0]->tunnels().size(), 1u);
    EXPECT_EQ(twin->peers()[0]->tunnels().size(), 1u);
    // A control message left over inside a tunnel would fail it: both ends
    // keep their tunnel over more passes, ticks and keep-alives.
    for (int i = 0; i < 50; ++i) {
        tick();
        core.Run();
    }
    EXPECT_LT(at_first->state(), DataPipe::FAILED);
    EXPECT_LT(at_twin->state(), DataPipe::FAILED);
    EXPECT_EQ(first->GetPeerTunnel(MakePeer(0xB)), at_first);
    EXPECT_EQ(twin->GetPeerTunnel(MakePeer(0xA)), at_twin);
    EXPECT_TRUE(first_side.lost.empty());
    EXPECT_TRUE(twin_side.lost.empty());
    ASSERT_FALSE(first_side.found.empty());
    ASSERT_FALSE(twin_side.found.empty());
    EXPECT_EQ(first_side.found.back(), MakePeer(0xB));
    EXPECT_EQ(twin_side.found.back(), MakePeer(0xA));
    at_first.reset();
    at_twin.reset();
    first.reset();
    twin.reset();
    core.context->discovery->CloseAllPending();
    EXPECT_TRUE(core.DrainPool());
}

}  // namespace
