// Two real programs that find each other only through the project's test
// tracker: in network namespaces with the tracker at a third address on a
// bridge (reported skipped where namespaces are refused), and on loopback
// with the relay as the only tunnel transport, meeting at the test relay.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/program/two_devices.h"
#include "tests/support/test_relay.h"
#include "tests/support/test_tracker.h"

namespace {

using program_test::Hex;
using program_test::WaitFor;

constexpr int kTrackerRelayPort = 41211;

using program_test::Ip;

// Three namespaces: two devices and the tracker's, joined by a bridge in the
// tracker's namespace on 10.78.0.0/24 (devices .1 and .2, tracker .3).
class TrackerNetwork {
public:
    bool Make() {
        if (!spaces_.Make()) return false;
        const std::string in_t = "-n " + spaces_.name(2) + " ";
        if (!Ip(in_t + "link add br0 type bridge") || !Ip(in_t + "link set br0 up") ||
            !Ip(in_t + "link set lo up") || !Ip(in_t + "addr add 10.78.0.3/24 dev br0"))
            return false;
        for (size_t i = 0; i < 2; ++i) {
            const std::string& device = spaces_.name(i);
            const std::string port = device + "p";
            const std::string in = "-n " + device + " ";
            if (!Ip("link add name " + device + " netns " + device + " type veth peer name " +
                    port + " netns " + spaces_.name(2)) ||
                !Ip(in_t + "link set " + port + " master br0") ||
                !Ip(in_t + "link set " + port + " up") ||
                !Ip(in + "addr add 10.78.0." + std::to_string(i + 1) + "/24 dev " + device) ||
                !Ip(in + "link set " + device + " up") || !Ip(in + "link set lo up") ||
                !Ip(in + "route add default dev " + device))
                return false;
        }
        return spaces_.Open();
    }
    int fd(size_t index) const { return spaces_.fd(index); }

private:
    program_test::Namespaces spaces_{"vt", {"a", "b", "t"}};
};

using TrackerProgramTest = program_test::TwoDevicesTest;

TEST_F(TrackerProgramTest, DevicesOnTwoAddressesFindEachOtherThroughTheTracker) {
    TrackerNetwork network;
    if (geteuid() != 0 || !network.Make()) GTEST_SKIP() << "network namespaces are refused here";
    // The tracker's socket is made inside its namespace.
    testserver::TestTracker tracker;
    bool listening = false;
    std::thread([&] {
        if (setns(network.fd(2), CLONE_NEWNET) == 0) listening = tracker.Start("10.78.0.3", 0);
    }).join();
    ASSERT_TRUE(listening);

    ASSERT_TRUE(a_.MakeFolders(dir_, "a"));
    ASSERT_TRUE(b_.MakeFolders(dir_, "b"));
    a_.netns = network.fd(0);
    b_.netns = network.fd(1);
    a_.port = b_.port = kTrackerRelayPort;
    const std::string trackers = "\"folder_config\": {\"trackers\": [{\"addr\": \"10.78.0.3:" +
                                 std::to_string(tracker.port()) + "\"}]}";
    for (program_test::Device* device : {&a_, &b_}) {
        device->global_extra = trackers;
        device->use_tracker = true;
    }
    const std::string secret = program_test::DeviceSecret();
    a_.Start(secret, false, "");
    b_.Start(secret, false, "");
    ASSERT_TRUE(WaitFor([&] { return !a_.PeerId().empty() && !b_.PeerId().empty(); }))
        << a_.Output() << b_.Output();
    ASSERT_TRUE(WaitFor([&] { return program_test::MetEachOther(a_, b_); })) << "a:\n"
                                                                             << a_.Log() << "\nb:\n"
                                                                             << b_.Log();

    // The tracker heard each device from its own address.
    std::vector<std::string> seen;
    for (const auto& request : tracker.Requests())
        seen.push_back(request.from_ip + " " + Hex(request.message.StrOf("peer")));
    EXPECT_NE(std::find(seen.begin(), seen.end(), "10.78.0.1 " + a_.PeerId()), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), "10.78.0.2 " + b_.PeerId()), seen.end());
    const auto at_a = a_.BestTunnel();
    EXPECT_NE(at_a.first.find("10.78.0.2:"), std::string::npos) << at_a.first;
    EXPECT_EQ(a_.Stop(), 0) << a_.Output();
    EXPECT_EQ(b_.Stop(), 0) << b_.Output();
    tracker.Stop();
}

TEST_F(TrackerProgramTest, WithOnlyTheRelayAllowedDevicesMeetAtTheRelay) {
    testserver::TestTracker tracker;
    testserver::TestRelay relay;
    ASSERT_TRUE(tracker.Start());
    ASSERT_TRUE(relay.Start());
    ASSERT_TRUE(a_.MakeFolders(dir_, "a"));
    ASSERT_TRUE(b_.MakeFolders(dir_, "b"));
    a_.port = program_test::FreePort();
    do b_.port = program_test::FreePort();
    while (b_.port == a_.port);
    const std::string servers =
        "\"tunnel_protocols\": \"relay\", \"tracker_protocols\": \"tcp\", "
        "\"folder_config\": {\"trackers\": [{\"addr\": \"127.0.0.1:" +
        std::to_string(tracker.port()) +
        "\"}], \"relays\": [{\"addr\": \"127.0.0.1:" + std::to_string(relay.port()) + "\"}]}";
    for (program_test::Device* device : {&a_, &b_}) {
        device->global_extra = servers;
        device->use_tracker = true;
        device->use_relay = true;
    }
    const std::string secret = program_test::DeviceSecret();
    a_.Start(secret, false, "");
    b_.Start(secret, false, "");
    ASSERT_TRUE(WaitFor([&] { return !a_.PeerId().empty() && !b_.PeerId().empty(); }))
        << a_.Output() << b_.Output();
    auto relayed = [&relay] {
        std::string text;
        for (const auto& received : relay.Packets())
            text += std::to_string(received.fd) + ":" + std::to_string(received.packet.type) + "/" +
                    std::to_string(received.packet.size) + " ";
        return text;
    };
    // Both ends of a relayed tunnel name the relay as the remote end, so the
    // tunnel ends do not tell the two sides apart: each must have found the
    // other over the relay.
    auto found_over_relay = [](const program_test::Device& at, const program_test::Device& other) {
        const std::string log = at.Log();
        const size_t found = log.find("]: Found peer " + other.PeerId() + " ");
        return found != std::string::npos &&
               log.substr(found, log.find('\n', found) - found).find("transport:relay") !=
                   std::string::npos;
    };
    ASSERT_TRUE(WaitFor([&] { return found_over_relay(a_, b_) && found_over_relay(b_, a_); }))
        << "relay: " << relayed() << "\na:\n"
        << a_.Log() << "\nb:\n"
        << b_.Log();
    // Both registered at the relay, and the tunnel runs through it.
    EXPECT_EQ(relay.registered(), 2u);
    EXPECT_GE(relay.CountOf(2), 1u);
    EXPECT_GE(relay.CountOf(4), 1u);
    const std::string log = a_.Log();
    const size_t best = log.rfind("best tunnel now is [");
    ASSERT_NE(best, std::string::npos);
    const std::string line = log.substr(best, log.find('\n', best) - best);
    EXPECT_NE(line.find("/RELAY"), std::string::npos) << line;
    EXPECT_EQ(a_.Stop(), 0) << a_.Output();
    EXPECT_EQ(b_.Stop(), 0) << b_.Output();
}

}  // namespace
