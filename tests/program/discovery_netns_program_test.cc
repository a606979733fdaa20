// Two real programs in two network namespaces joined by a veth pair, with no
// known host: each hears the other's local-network ping and they form a
// tunnel from it alone. Where network namespaces cannot be made (not root,
// or a sandbox refuses them) the test reports itself skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/program/two_devices.h"

namespace {

using program_test::Device;
using program_test::WaitFor;

constexpr int kNetnsDiscoveryPort = 41111;

using program_test::Ip;

// Two namespaces, each holding one end of a veth pair on 10.77.0.0/24.
class NamespacePair {
public:
    bool Make() {
        if (!spaces_.Make()) return false;
        if (!Ip("link add name " + spaces_.name(0) + " netns " + spaces_.name(0) +
                " type veth peer name " + spaces_.name(1) + " netns " + spaces_.name(1)))
            return false;
        for (size_t i = 0; i < 2; ++i) {
            const std::string& name = spaces_.name(i);
            const std::string in = "-n " + name + " ";
            if (!Ip(in + "addr add 10.77.0." + std::to_string(i + 1) + "/24 dev " + name) ||
                !Ip(in + "link set " + name + " up") || !Ip(in + "link set lo up") ||
                !Ip(in + "route add default dev " + name))
                return false;
        }
        return spaces_.Open();
    }
    int fd(size_t index) const { return spaces_.fd(index); }

private:
    program_test::Namespaces spaces_{"vd", {"a", "b"}};
};

using DiscoveryNamespaceProgramTest = program_test::TwoDevicesTest;

TEST_F(DiscoveryNamespaceProgramTest, ProgramsOnOneNetworkFindEachOtherByPingsAlone) {
    NamespacePair network;
    if (geteuid() != 0 || !network.Make()) GTEST_SKIP() << "network namespaces are refused here";
    ASSERT_TRUE(a_.MakeFolders(dir_, "a"));
    ASSERT_TRUE(b_.MakeFolders(dir_, "b"));
    a_.netns = network.fd(0);
    b_.netns = network.fd(1);
    a_.port = b_.port = kNetnsDiscoveryPort;
    // Both ends of the tunnel are checked by address, which a TCP
    // connection knows on each side.
    for (Device* device : {&a_, &b_}) device->global_extra = "\"tunnel_protocols\": \"tcp\"";
    const std::string secret = program_test::DeviceSecret();
    a_.Start(secret, true, "");
    b_.Start(secret, true, "");
    ASSERT_TRUE(WaitFor([&] { return !a_.PeerId().empty() && !b_.PeerId().empty(); }))
        << a_.Output() << b_.Output();
    // One ping heard is enough to meet. A folder pings only in its first few
    // ticks, so on a loaded machine the first program's pings may all go out
    // before the other listens: only one of the two needs to have heard the
    // other.
    const std::string kPing = "]: Got ping from peer 10.77.0.";
    ASSERT_TRUE(WaitFor([&] {
        return a_.Log().find(kPing + "2:" + std::to_string(kNetnsDiscoveryPort) + " (" +
                             b_.PeerId() + ")") != std::string::npos ||
               b_.Log().find(kPing + "1:" + std::to_string(kNetnsDiscoveryPort) + " (" +
                             a_.PeerId() + ")") != std::string::npos;
    })) << "a:\n"
        << a_.Log() << "\nb:\n"
        << b_.Log();
    ASSERT_TRUE(WaitFor([&] { return program_test::MetEachOther(a_, b_); })) << "a:\n"
                                                                             << a_.Log() << "\nb:\n"
                                                                             << b_.Log();
    const auto at_a = a_.BestTunnel();
    EXPECT_NE(at_a.first.find("10.77.0.2:"), std::string::npos) << at_a.first;
    EXPECT_NE(at_a.second.find("10.77.0.1:"), std::string::npos) << at_a.second;
    EXPECT_EQ(a_.Stop(), 0) << a_.Output();
    EXPECT_EQ(b_.Stop(), 0) << b_.Output();
}

}  // namespace
