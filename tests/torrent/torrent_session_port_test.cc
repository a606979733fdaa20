#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "net/mapping/log_lines.h"
#include "net/network_test_support.h"
#include "sync/core/run_context.h"
#include "sync/net/listen_socket.h"
#include "sync/net/network_state.h"
#include "sync/net/network_thread.h"
#include "sync/net/udp_socket_manager.h"
#include "sync/net/udp_socket_managers.h"
#include "sync/settings/global_settings.h"
#include "sync/torrent/peer_session.h"
#include "sync/torrent/torrent_session.h"
#include "sync/util/net/network_lock.h"
#include "sync/utp/utp_engines.h"

namespace {

// A plain socket of the test holding a port of the any address.
class PortHolder {
public:
    // `reuse` lets a TCP bind pass over connections of the port still in
    // TIME_WAIT, so that only a listener makes the port taken.
    PortHolder(int family, int type, uint16_t port, bool reuse = false) {
        fd_ = socket(family, type | SOCK_CLOEXEC, 0);
        int one = 1;
        if (reuse) setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        if (family == AF_INET6) setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
        sockaddr_storage storage = {};
        socklen_t length;
        if (family == AF_INET) {
            auto* address = reinterpret_cast<sockaddr_in*>(&storage);
            address->sin_family = AF_INET;
            address->sin_port = htons(port);
            length = sizeof(sockaddr_in);
        } else {
            auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
            address->sin6_family = AF_INET6;
            address->sin6_port = htons(port);
            length = sizeof(sockaddr_in6);
        }
        held_ = bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) == 0 &&
                (type != SOCK_STREAM || listen(fd_, 1) == 0);
        if (held_ && getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) == 0)
            port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                            : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    }
    ~PortHolder() { close(fd_); }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    bool held() const { return held_; }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    bool held_ = false;
    uint16_t port_ = 0;
};

bool HostHasIPv6() {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// A port the system hands out, free on TCP and UDP of both families a
// moment ago, and within the range the session keeps.
uint16_t FreePort() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        PortHolder probe(AF_INET, SOCK_STREAM, 0);
        const uint16_t port = probe.port();
        if (port < TorrentSession::kFirstChosenPort || port > TorrentSession::kLastChosenPort - 10)
            continue;
        PortHolder udp(AF_INET, SOCK_DGRAM, port);
        if (!udp.held()) continue;
        if (HostHasIPv6()) {
            PortHolder tcp6(AF_INET6, SOCK_STREAM, port);
            PortHolder udp6(AF_INET6, SOCK_DGRAM, port);
            if (!tcp6.held() || !udp6.held()) continue;
        }
        return port;
    }
    return 0;
}

class TorrentSessionPortTest : public testing::Test {
protected:
    TorrentSessionPortTest() {
        general_->bind_port.store(0);
        general_->actual_bind_port.store(0);
        context_.general_settings = general_;
    }
    void SetUp() override {
        network_.Start();
        MakeSession(nullptr);
    }
    void TearDown() override {
        {
            NetworkLockHolder lock;
            session_.reset();
        }
        udp_.reset();
        network_.Stop();
    }

    void MakeSession(std::function<uint32_t()> random,
                     const std::function<void(TorrentSession::Links&)>& adjust = nullptr) {
        {
            NetworkLockHolder lock;
            session_.reset();
        }
        udp_ = std::make_shared<UdpSocketManagers>(
            context_.settings, std::make_shared<NullUtpEngines>(),
            !general_->net_disable_incoming_ipv6.load(), general_);
        TorrentSession::Links links;
        links.general = general_;
        links.network_state = state_;
        links.udp = udp_;
        links.random = std::move(random);
        links.primary_ipv4 = [] { return 0x7F000002u; };
        links.on_listening_port = [this](uint16_t port) { told_ports_.push_back(port); };
        if (adjust) adjust(links);
        NetworkLockHolder lock;
        session_ = std::make_unique<TorrentSession>(std::move(links));
        session_->Attach(&network_);
        session_->Enable();
    }

    // A session whose UPnP searches and NAT-PMP gateway (127.0.0.1 of the
    // address 127.0.0.2) are loopback sockets of the test.
    void MakeLoopbackMappingSession(uint16_t search_port, uint16_t gateway_port) {
        MakeSession(nullptr, [&](TorrentSession::Links& links) {
            links.adjust_upnp = [search_port](UpnpClient::Environment& environment) {
                environment.netmask = [](uint32_t) { return 0xFF000000u; };
                environment.local_ipv4s = [](std::vector<uint32_t>& out) {
                    out.assign(1, INADDR_LOOPBACK);
                    return true;
                };
                environment.search_to = SockAddr::FromIPv4(INADDR_LOOPBACK, search_port);
                environment.notify_port = 0;
            };
            links.adjust_nat_pmp = [gateway_port](NatPmpClient::Environment& environment) {
                environment.netmask = [](uint32_t) { return 0xFF000000u; };
                environment.gateway_port = gateway_port;
                environment.local_port = 0;
            };
        });
    }

    void Listen(bool force) {
        NetworkLockHolder lock;
        session_->StartListening(force);
    }

    int32_t Bound() const { return general_->actual_bind_port.load(); }

    // Every socket of the peer port listens on `port`.
    void ExpectAllOn(uint16_t port) {
        NetworkLockHolder lock;
        EXPECT_TRUE(session_->HasListener(false));
        EXPECT_EQ(udp_->ipv4()->GetBoundPort(), port);
        if (HostHasIPv6() && udp_->ipv6() != nullptr) {
            EXPECT_TRUE(session_->HasListener(true));
            EXPECT_EQ(udp_->ipv6()->GetBoundPort(), port);
        }
        PortHolder tcp(AF_INET, SOCK_STREAM, port);
        EXPECT_FALSE(tcp.held()) << "no TCP listener on " << port;
    }

    // The general settings of the session's core.
    std::shared_ptr<GeneralSettings> general_ = std::make_shared<GeneralSettings>();
    RunContext context_;
    std::shared_ptr<NetworkState> state_ = std::make_shared<NetworkState>();
    NetworkThread network_{nullptr, nullptr, general_};
    std::shared_ptr<UdpSocketManagers> udp_;
    std::unique_ptr<TorrentSession> session_;
    std::vector<uint16_t> told_ports_;
};

TEST_F(TorrentSessionPortTest, ThePreviousPortIsBoundFirstOnTcpAndUdpOfBothFamilies) {
    const uint16_t port = FreePort();
    ASSERT_NE(port, 0);
    general_->actual_bind_port.store(port);
    Listen(true);
    EXPECT_EQ(Bound(), port);
    ExpectAllOn(port);
    ASSERT_FALSE(told_ports_.empty());
    EXPECT_EQ(told_ports_.back(), port);
    const int fd = net_test::ConnectLoopback(port);
    EXPECT_GE(fd, 0);
    close(fd);

    // Unchanged settings leave the sockets as they are; closing the
    // listeners lets the TCP port go, the shutdown the UDP one too.
    Listen(false);
    EXPECT_EQ(Bound(), port);
    {
        NetworkLockHolder lock;
        session_->CloseListeners();
        EXPECT_FALSE(session_->HasListener(false));
    }
    // The connection above may leave the port in TIME_WAIT.
    PortHolder tcp(AF_INET, SOCK_STREAM, port, true);
    EXPECT_TRUE(tcp.held());
    session_->Shutdown();
    PortHolder udp(AF_INET, SOCK_DGRAM, port);
    EXPECT_TRUE(udp.held());
}

TEST_F(TorrentSessionPortTest, ABusyPortOfAnySocketMovesTheBindToTheNextPort) {
    struct Case {
        const char* name;
        int family;
        int type;
    };
    std::vector<Case> cases = {{"IPv4 TCP", AF_INET, SOCK_STREAM},
                               {"IPv4 UDP", AF_INET, SOCK_DGRAM}};
    if (HostHasIPv6()) {
        cases.push_back({"IPv6 TCP", AF_INET6, SOCK_STREAM});
        cases.push_back({"IPv6 UDP", AF_INET6, SOCK_DGRAM});
    }
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        const uint16_t port = FreePort();
        ASSERT_NE(port, 0);
        PortHolder busy(item.family, item.type, port);
        ASSERT_TRUE(busy.held());
        general_->actual_bind_port.store(port);
        Listen(true);
        EXPECT_GT(Bound(), port);
        ExpectAllOn(static_cast<uint16_t>(Bound()));
        NetworkLockHolder lock;
        session_->CloseListeners();
    }
}

TEST_F(TorrentSessionPortTest, AfterTheLastPortTheSearchGoesOnFromTheFirst) {
    PortHolder busy(AF_INET, SOCK_STREAM, TorrentSession::kLastChosenPort);
    if (!busy.held()) GTEST_SKIP() << "port 65000 is in use on this host";
    {
        PortHolder first(AF_INET, SOCK_STREAM, TorrentSession::kFirstChosenPort);
        if (!first.held()) GTEST_SKIP() << "port 10000 is in use on this host";
    }
    general_->actual_bind_port.store(TorrentSession::kLastChosenPort);
    Listen(true);
    EXPECT_GE(Bound(), TorrentSession::kFirstChosenPort);
    EXPECT_LT(Bound(), TorrentSession::kFirstChosenPort + 100);
    ExpectAllOn(static_cast<uint16_t>(Bound()));
}

TEST_F(TorrentSessionPortTest, APreviousPortOutsideTheRangeStartsFromARandomOne) {
    for (int32_t previous : {5000, 70000, 0}) {
        SCOPED_TRACE(previous);
        const uint16_t port = FreePort();
        ASSERT_NE(port, 0);
        // The random source is asked for a number that lands on `port`.
        const uint32_t drawn = static_cast<uint32_t>(port - TorrentSession::kFirstChosenPort) +
                               3u * TorrentSession::kChosenPortSpan;
        MakeSession([drawn] { return drawn; });
        general_->actual_bind_port.store(previous);
        Listen(true);
        EXPECT_EQ(Bound(), port);
    }
}

TEST_F(TorrentSessionPortTest, AConfiguredPortIsBoundAndAChangeOfItRebinds) {
    const uint16_t first = FreePort();
    ASSERT_NE(first, 0);
    general_->bind_port.store(first);
    Listen(false);
    EXPECT_EQ(Bound(), first);
    const uint16_t second = FreePort();
    ASSERT_NE(second, 0);
    general_->bind_port.store(second);
    Listen(false);
    EXPECT_EQ(Bound(), second);
    ExpectAllOn(second);
    PortHolder released(AF_INET, SOCK_STREAM, first);
    EXPECT_TRUE(released.held());
}

// A session given its core's general settings binds the port they ask for
// and keeps the bound one there, leaving another core's and the process's
// settings alone.
TEST_F(TorrentSessionPortTest, ASessionOnItsCoresSettingsBindsAndKeepsThePortThere) {
    const int32_t process_bound = ProcessGeneralSettings()->actual_bind_port.load();
    auto general = std::make_shared<GeneralSettings>();
    const uint16_t port = FreePort();
    ASSERT_NE(port, 0);
    general->bind_port.store(port);
    MakeSession(nullptr, [&](TorrentSession::Links& links) { links.general = general; });
    Listen(false);
    EXPECT_EQ(general->actual_bind_port.load(), port);
    EXPECT_EQ(Bound(), 0);
    EXPECT_EQ(ProcessGeneralSettings()->actual_bind_port.load(), process_bound);
    ExpectAllOn(port);
    ASSERT_FALSE(told_ports_.empty());
    EXPECT_EQ(told_ports_.back(), port);
}

// Incoming IPv6 off leaves the IPv6 TCP listener out; IPv6 refused
// altogether leaves a family without sockets, which is no reason to move to
// another port either.
TEST_F(TorrentSessionPortTest, WithoutIPv6TheIPv4SocketsKeepThePort) {
    struct Case {
        const char* name;
        std::atomic<bool> GeneralSettings::*setting;
    };
    const Case cases[] = {
        {"incoming IPv6 off", &GeneralSettings::net_disable_incoming_ipv6},
        {"IPv6 off", &GeneralSettings::net_disable_ipv6},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        net_test::SettingOverride off((*general_).*item.setting, true);
        MakeSession(nullptr);
        const uint16_t port = FreePort();
        ASSERT_NE(port, 0);
        general_->actual_bind_port.store(port);
        Listen(true);
        EXPECT_EQ(Bound(), port);
        NetworkLockHolder lock;
        EXPECT_TRUE(session_->HasListener(false));
        EXPECT_FALSE(session_->HasListener(true));
    }
}

TEST_F(TorrentSessionPortTest, ASessionNotEnabledBindsNothing) {
    {
        NetworkLockHolder lock;
        session_->Attach(nullptr);
        session_->Attach(&network_);
    }
    general_->actual_bind_port.store(FreePort());
    const int32_t before = Bound();
    Listen(true);
    EXPECT_EQ(Bound(), before);
    NetworkLockHolder lock;
    EXPECT_FALSE(session_->HasListener(false));
    EXPECT_EQ(udp_->ipv4()->GetBoundPort(), -1);
}

TEST_F(TorrentSessionPortTest, WithoutANetworkNothingIsBound) {
    state_->SetType(NetworkState::NO_NETWORK);
    general_->actual_bind_port.store(FreePort());
    const int32_t before = Bound();
    Listen(true);
    EXPECT_EQ(Bound(), before);
    NetworkLockHolder lock;
    EXPECT_FALSE(session_->HasListener(false));
}

TEST(PeerListenConnectionPortTest, ATakenPortIsAFailureNotAnotherPort) {
    NetworkThread network;
    network.Start();
    PortHolder busy(AF_INET, SOCK_STREAM, 0);
    ASSERT_TRUE(busy.held());
    {
        NetworkLockHolder lock;
        auto* listener = new PeerListenConnection(network, nullptr,
                                                  std::make_shared<NullTunnelCheckConnection>());
        EXPECT_FALSE(listener->Listen(SockAddr::FromIPv4(0, busy.port())));
        EXPECT_FALSE(listener->family_missing());
        EXPECT_EQ(listener->fd(), -1);
        EXPECT_TRUE(listener->Listen(SockAddr::FromIPv4(0, 0)));
        listener->close_and_delete();
    }
    network.Stop();
}

TEST(TorrentSessionAddressTest, OnlyAPublicAddressIsKeptAndAConfirmedOneWins) {
    TorrentSession session(TorrentSession::Links{});
    struct Step {
        const char* address;
        bool confirmed;
        const char* expected;
        bool expected_confirmed;
    };
    const Step steps[] = {
        {"192.168.1.5:0", true, "", false},  // a private address
        {"0.0.0.0:0", true, "", false},      // unspecified
        {"10.1.2.3:0", false, "", false},    // private again
        {"198.51.100.1:0", false, "198.51.100.1", false},
        {"203.0.113.9:0", true, "203.0.113.9", true},
        {"198.51.100.1:0", false, "203.0.113.9", true},  // unconfirmed after a confirmed one
        {"203.0.113.10:0", true, "203.0.113.10", true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.address);
        session.SetExternalAddress(SockAddr::Parse(step.address), step.confirmed);
        EXPECT_EQ(session.GetExternalAddress(), step.expected);
        EXPECT_EQ(session.IsExternalAddressConfirmed(), step.expected_confirmed);
    }
}

TEST_F(TorrentSessionPortTest, WithNothingMappedThePublicPortIsTheBoundOne) {
    const uint16_t port = FreePort();
    ASSERT_NE(port, 0);
    general_->actual_bind_port.store(port);
    Listen(true);
    NetworkLockHolder lock;
    EXPECT_EQ(session_->GetAnnouncePort(true), 0);
    EXPECT_EQ(session_->GetAnnouncePort(false), 0);
    EXPECT_EQ(session_->GetPublicPort(true), port);
    EXPECT_EQ(session_->GetPublicPort(false), port);
}

// A UDP socket of the test on loopback that counts the datagrams sent to it.
class DatagramCounter {
public:
    DatagramCounter() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~DatagramCounter() { close(fd_); }
    DatagramCounter(const DatagramCounter&) = delete;
    DatagramCounter& operator=(const DatagramCounter&) = delete;
    uint16_t port() const { return port_; }
    // The datagrams that arrived since the last call.
    int Take() {
        char buffer[2048];
        int n = 0;
        while (recv(fd_, buffer, sizeof buffer, 0) >= 0) ++n;
        return n;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Port mapping switched on while it lives.
struct PortMappingOn {
    PortMappingOn() { setting.store(1); }
    ~PortMappingOn() { setting.store(old); }
    PortMappingOn(const PortMappingOn&) = delete;
    PortMappingOn& operator=(const PortMappingOn&) = delete;
    std::atomic<uint8_t>& setting = GetPeerSessionSettings().port_mapping;
    uint8_t old = setting.load();
};

// A session with port mapping on, bound to a free port, whose UPnP searches
// and NAT-PMP gateway are the test's loopback sockets.
class LoopbackMappingTest : public TorrentSessionPortTest {
protected:
    void StartMapping() {
        ASSERT_NE(searches_.port(), 0);
        ASSERT_NE(gateway_.port(), 0);
        const uint16_t port = FreePort();
        ASSERT_NE(port, 0);
        general_->bind_port.store(port);
        MakeLoopbackMappingSession(searches_.port(), gateway_.port());
    }

    DatagramCounter searches_;
    DatagramCounter gateway_;
    PortMappingOn mapping_;
};

// With no router on the network, the UPnP client gives up after its passes
// and waits for the next address check. The network change at start closes
// the port-mapping sockets and re-listens with force while the first round
// still runs: onto the same port, that round is the mapping asked for; onto
// another port, one more round follows for the new port. Either way the
// searches then stop.
struct RelistenCase {
    const char* name;
    bool new_port;
    int passes;
};

class UpnpRelistenTest : public LoopbackMappingTest,
                         public testing::WithParamInterface<RelistenCase> {};

TEST_P(UpnpRelistenTest, WithNoRouterTheSearchesStopAfterTheRounds) {
    ASSERT_NO_FATAL_FAILURE(StartMapping());
    std::vector<int> per_tick;
    auto run = [&](int seconds) {
        for (int i = 0; i < seconds; ++i) {
            {
                NetworkLockHolder lock;
                session_->OnNetworkTick(true);
            }
            per_tick.push_back(searches_.Take());
        }
    };
    Listen(true);
    run(3);
    {
        NetworkLockHolder lock;
        session_->ShutdownPortMapping();
        session_->CloseListeners();
    }
    if (GetParam().new_port) general_->bind_port.store(FreePort());
    Listen(true);
    run(300);

    std::string shown;
    int passes = 0;
    size_t last = 0;
    for (size_t i = 0; i < per_tick.size(); ++i) {
        if (per_tick[i] == 0) continue;
        ++passes;
        last = i;
        shown += std::to_string(i) + ":" + std::to_string(per_tick[i]) + " ";
    }
    EXPECT_EQ(passes, GetParam().passes) << "second:searches " << shown;
    EXPECT_LT(last, 60u) << "second:searches " << shown;
    NetworkLockHolder lock;
    EXPECT_FALSE(session_->upnp()->IsActive());
}

INSTANTIATE_TEST_SUITE_P(ForcedRelisten, UpnpRelistenTest,
                         testing::Values(RelistenCase{"SamePort", false, UpnpClient::kPasses},
                                         RelistenCase{"NewPort", true, 2 * UpnpClient::kPasses}),
                         [](const testing::TestParamInfo<RelistenCase>& info) {
                             return info.param.name;
                         });

// NAT-PMP counts its cycle in the session's seconds ticks, whatever listens
// come between them: the start's network reloads re-listen two or three
// times before the first tick. The first tick deletes earlier mappings, the
// second maps and asks for the external address, and with a gateway that
// never answers the report comes eleven ticks after the mapping requests.
TEST_F(LoopbackMappingTest, NatPmpRequestsAndItsReportFollowTheTicksNotTheListens) {
    ASSERT_NO_FATAL_FAILURE(StartMapping());
    net_test::LogLines log;
    const std::string report = "NAT-PMP: Unable to map port with NAT-PMP.";
    for (int reload = 0; reload < 3; ++reload) {
        if (reload > 0) {
            NetworkLockHolder lock;
            session_->ShutdownPortMapping();
            session_->CloseListeners();
        }
        Listen(true);
    }
    EXPECT_EQ(gateway_.Take(), 0) << "a listen sent NAT-PMP requests before the first tick";
    EXPECT_EQ(log.Count(report), 0);

    // Tick (from 1) -> datagrams to the gateway on it, and whether the
    // report was written on it.
    struct Expected {
        int datagrams;
        bool report;
    };
    std::vector<Expected> expected(20, Expected{0, false});
    int reported = 0;
    expected[0] = {2, false};  // deletions of TCP and UDP
    expected[1] = {3, false};  // TCP, UDP and the external address
    expected[12] = {0, true};  // eleven ticks after the mapping requests
    for (size_t tick = 0; tick < expected.size(); ++tick) {
        {
            NetworkLockHolder lock;
            session_->OnNetworkTick(true);
        }
        const int reports = log.Count(report);
        EXPECT_EQ(gateway_.Take(), expected[tick].datagrams) << "tick " << tick + 1;
        EXPECT_EQ(reports - reported, expected[tick].report ? 1 : 0) << "tick " << tick + 1;
        reported = reports;
    }
    EXPECT_EQ(log.Count(report), 1);
    // Ticks that are not the second's (passes between them) move nothing.
    {
        NetworkLockHolder lock;
        session_->OnNetworkTick(false);
    }
    EXPECT_EQ(gateway_.Take(), 0);
}

}  // namespace
