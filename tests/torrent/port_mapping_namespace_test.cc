// The session's port mapping against the project's fake gateway in a
// network namespace of its own: the real NAT-PMP port, SSDP multicast and
// the system's own view of the addresses.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "net/mapping/fake_nat_pmp_gateway.h"
#include "net/mapping/fake_upnp_device.h"
#include "net/mapping/log_lines.h"
#include "net/test_namespace.h"
#include "sync/core/run_context.h"
#include "sync/net/network_state.h"
#include "sync/net/network_thread.h"
#include "sync/net/udp_socket_managers.h"
#include "sync/settings/global_settings.h"
#include "sync/torrent/peer_session.h"
#include "sync/torrent/torrent_session.h"
#include "sync/util/net/network_lock.h"
#include "sync/utp/utp_engines.h"

namespace {

// Runs a TorrentSession against a fake router and checks that it maps its listening port, and that
// its shutdown removes the mappings or gives up in time. Each test prepares the namespace first,
// then does the rest in a second thread that enters it, because on Linux a network namespace
// belongs to a thread and is inherited by the threads it starts. The fakes come up before the
// SessionRig, whose own network thread drives the session, so the tests wait for its results
// through Eventually.
constexpr uint32_t kGateway = 0x0A4D0001;  // 10.77.0.1
constexpr uint32_t kDevice = 0x0A4D0002;   // 10.77.0.2
constexpr int32_t kPort = 41234;

// Polls up to 6000 times with 10 ms between, so for about a minute. The lock is held for each
// check, since the network thread changes what the check reads, and let go for the sleep, so that
// thread can get on. The last check catches what became true during the final sleep.
template <typename Check>
bool Eventually(Check check) {
    for (int i = 0; i < 6000; ++i) {
        {
            NetworkLockHolder lock;
            if (check()) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    NetworkLockHolder lock;
    return check();
}

// The general settings of a session's core: bound to kPort before, with no
// gateway known.
std::shared_ptr<GeneralSettings> BoundGeneralSettings() {
    auto general = std::make_shared<GeneralSettings>();
    general->actual_bind_port.store(kPort);
    general->upnp_cached_host.Set("");
    return general;
}

// Sets up the namespace's one network: the device and its gateway on the
// renamed loopback, with multicast routed there.
bool SetUpNetwork(net_test::TestNamespace& space) {
    const std::string dev = net_test::TestNamespace::kInterface;
    // The chain stops at the first command that fails. Loopback on Linux has no multicast flag by
    // default, so it is switched on before the multicast block is routed there.
    return space.Ip({"addr", "add", "10.77.0.2/24", "dev", dev}) == 0 &&
           space.Ip({"addr", "add", "10.77.0.1/24", "dev", dev}) == 0 &&
           space.Ip({"link", "set", dev, "multicast", "on"}) == 0 &&
           space.Ip({"route", "add", "224.0.0.0/4", "dev", dev}) == 0;
}

// A session on a network thread of its own, ticked by that thread, in a
// core of `record`.
struct SessionRig {
    // `network` is built from the member `general`, not from the moved-from `record`; this works
    // because `general` is declared before it.
    explicit SessionRig(std::shared_ptr<GeneralSettings> record)
        : general(std::move(record)), network(nullptr, nullptr, general) {
        context.general_settings = general;
        udp = std::make_shared<UdpSocketManagers>(
            context.settings, std::make_shared<NullUtpEngines>(), true, general);
        TorrentSession::Links links;
        links.general = general;
        links.network_state = std::make_shared<NetworkState>();
        links.udp = udp;
        links.primary_ipv4 = [] { return kDevice; };
        session = std::make_shared<TorrentSession>(std::move(links));
        // The tick holds only a weak pointer, so it does not keep the session alive, and a tick
        // that comes after the session is gone does nothing.
        std::weak_ptr<TorrentSession> weak = session;
        network.SetSessionTick([weak](bool due, int64_t) {
            if (auto live = weak.lock()) live->OnNetworkTick(due);
        });
        network.Start();
        // The network thread is already running here, so the session is attached and started under
        // the lock.
        NetworkLockHolder lock;
        session->Attach(&network);
        session->Enable();
        session->StartListening(true);
    }
    // Detaches the session before its thread is stopped. The lock's scope ends before Stop, so
    // this thread does not hold the lock while the network thread winds down.
    ~SessionRig() {
        {
            NetworkLockHolder lock;
            session->Attach(nullptr);
        }
        network.Stop();
        session.reset();
    }

    std::shared_ptr<GeneralSettings> general;
    RunContext context;
    std::shared_ptr<UdpSocketManagers> udp;
    NetworkThread network;
    std::shared_ptr<TorrentSession> session;
};

TEST(PortMappingNamespaceTest, TheFakeGatewayMapsThePortBothWaysAndStopRemovesTheMappings) {
    net_test::TestNamespace space("gw");
    if (!space.ready()) GTEST_SKIP() << space.why();
    ASSERT_TRUE(SetUpNetwork(space));
    std::shared_ptr<GeneralSettings> general = BoundGeneralSettings();
    ASSERT_EQ(GetPeerSessionSettings().port_mapping.load(), 1);
    std::thread inside([&] {
        ASSERT_TRUE(space.Enter());
        fake_gateway::NatPmpGateway nat_pmp(kGateway, 5351);
        ASSERT_TRUE(nat_pmp.ok());
        fake_gateway::UpnpDevice upnp(kGateway, 1900, true);
        ASSERT_TRUE(upnp.ok());
        auto rig = std::make_unique<SessionRig>(general);
        ASSERT_EQ(general->actual_bind_port.load(), kPort);
        TorrentSession& session = *rig->session;
        ASSERT_TRUE(Eventually([&] {
            return session.nat_pmp()->mapped_tcp_port() == kPort &&
                   session.nat_pmp()->mapped_udp_port() == kPort &&
                   session.upnp()->mapped_tcp_port() == kPort &&
                   session.upnp()->mapped_udp_port() == kPort && !session.upnp()->IsActive();
        })) << "searches seen: "
            << upnp.SearchCount();
        EXPECT_EQ(session.GetAnnouncePort(true), kPort);
        EXPECT_EQ(session.GetAnnouncePort(false), kPort);
        EXPECT_EQ(session.GetExternalAddress(), "203.0.113.7");
        EXPECT_TRUE(session.IsExternalAddressConfirmed());
        EXPECT_EQ(upnp.Mappings().size(), 2u);
        EXPECT_EQ(general->upnp_external_ip.Copy(), "203.0.113.7");
        EXPECT_EQ(general->upnp_cached_host.Copy(), upnp.Location());
        // Requests are indexed from 0, so with 4 seen by now, requests[4] below is the first one
        // of the shutdown.
        const size_t before = nat_pmp.RequestCount();

        session.Shutdown();
        EXPECT_TRUE(upnp.Mappings().empty());
        // One deletion for the TCP mapping and one for the UDP mapping.
        EXPECT_EQ(upnp.Count("DeletePortMapping"), 2);
        ASSERT_TRUE(Eventually([&] { return nat_pmp.RequestCount() >= before + 2; }));
        // The deletion of every mapping of the device: port 0, lifetime 0.
        const auto requests = nat_pmp.Requests();
        EXPECT_EQ(requests[before].lifetime(), 0u);
        EXPECT_EQ(requests[before].internal_port(), 0);
        rig.reset();
    });
    inside.join();
}

TEST(PortMappingNamespaceTest, TheShutdownEndsWithinItsBoundWhenTheRouterFallsSilent) {
    net_test::TestNamespace space("silent");
    if (!space.ready()) GTEST_SKIP() << space.why();
    ASSERT_TRUE(SetUpNetwork(space));
    std::shared_ptr<GeneralSettings> general = BoundGeneralSettings();
    std::thread inside([&] {
        ASSERT_TRUE(space.Enter());
        fake_gateway::UpnpDevice upnp(kGateway, 1900, true);
        ASSERT_TRUE(upnp.ok());
        auto rig = std::make_unique<SessionRig>(general);
        TorrentSession& session = *rig->session;
        ASSERT_TRUE(Eventually([&] { return session.upnp()->mapped_tcp_port() == kPort; }));
        // The TCP port can be mapped while UPnP is still busy. The router falls silent only once
        // UPnP is idle, so that the removal is the exchange left without an answer.
        ASSERT_TRUE(Eventually([&] { return !session.upnp()->IsActive(); }));
        fake_gateway::UpnpDevice::Behaviour silent;
        silent.silent = true;
        upnp.SetBehaviour(silent);
        net_test::LogLines log;
        // The removal waits on a router that accepts and never answers; the
        // shutdown goes on after its bound all the same.
        session.Shutdown(std::chrono::milliseconds(300));
        EXPECT_EQ(log.Count("Torrent session shutdown: the router did not answer"), 1)
            << log.Joined();
        EXPECT_EQ(log.Count("Torrent session shutdown: done waiting"), 1);
        // Declared last, so it is released first when the lambda ends; the rig's destructor then
        // takes the lock itself and calls Attach(nullptr) a second time.
        NetworkLockHolder lock;
        EXPECT_EQ(session.upnp(), nullptr);
        rig->session->Attach(nullptr);
    });
    inside.join();
}

}  // namespace
