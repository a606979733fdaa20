// Two real programs in one network namespace of their own, joined over its
// loopback: an address added to its other link while their connections are up makes both
// reload the network. Every connection is let go before the reload ends (the
// connection pool's release check holds, no soft assertion is logged) and the
// folders sync again afterwards. Where network namespaces cannot be made the
// test reports itself skipped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/program/two_devices.h"

namespace {

using program_test::Device;
using program_test::WaitFor;

constexpr int kReloadPortA = 41311;
constexpr int kReloadPortB = 41312;
constexpr char kReloaded[] = "Network reloaded";
constexpr size_t kLargeFileBytes = 64u << 20;

class NetworkReloadProgramTest : public program_test::TwoDevicesTest {
protected:
    // The namespace with its loopback and a veth pair up, which gives the
    // programs a network (loopback alone is none); false where it cannot be
    // made.
    bool MakeNamespace() {
        if (geteuid() != 0 || !spaces_.Make()) return false;
        const std::string in = "-n " + spaces_.name(0) + " ";
        if (!program_test::Ip(in + "link set lo up") ||
            !program_test::Ip(in + "link add vra type veth peer name vrb") ||
            !program_test::Ip(in + "addr add 10.79.0.1/24 dev vra") ||
            !program_test::Ip(in + "link set vra up") ||
            !program_test::Ip(in + "link set vrb up") ||
            !program_test::Ip(in + "route add default dev vra"))
            return false;
        return spaces_.Open();
    }
    program_test::Namespaces spaces_{"vr", {"n"}};
};

TEST_F(NetworkReloadProgramTest, AnAddressChangeReloadsTheNetworkWithEveryConnectionLetGo) {
    if (!MakeNamespace()) GTEST_SKIP() << "network namespaces are refused here";
    ASSERT_TRUE(a_.MakeFolders(dir_, "a"));
    ASSERT_TRUE(b_.MakeFolders(dir_, "b"));
    a_.netns = b_.netns = spaces_.fd(0);
    a_.port = kReloadPortA;
    b_.port = kReloadPortB;
    const std::string secret = program_test::DeviceSecret();
    for (Device* device : {&a_, &b_}) {
        const Device& other = device == &a_ ? b_ : a_;
        program_test::StartWithKnownHost(*device, secret, other, "\"tunnel_protocols\": \"tcp\"");
    }
    ASSERT_TRUE(WaitFor([&] { return program_test::MetEachOther(a_, b_); })) << "a:\n"
                                                                             << a_.Log() << "\nb:\n"
                                                                             << b_.Log();
    // Folder connections up and in use.
    ASSERT_TRUE(program_test::WriteWhole(a_.dir + "/folder/before.txt", "before the reload"));
    ASSERT_TRUE(WaitFor([&] {
        return program_test::ReadFile(b_.dir + "/folder/before.txt") == "before the reload";
    })) << b_.Log();

    // A large file on its way while the network goes and comes back.
    const std::string large = program_test::Bytes(kLargeFileBytes, 7);
    ASSERT_TRUE(program_test::WriteWhole(a_.dir + "/folder/large.bin", large));
    ASSERT_TRUE(WaitFor([&] { return b_.Log().find("large.bin") != std::string::npos; }))
        << b_.Log();
    const size_t reloads_a = program_test::CountOf(a_.Log(), kReloaded);
    const size_t reloads_b = program_test::CountOf(b_.Log(), kReloaded);
    ASSERT_TRUE(program_test::Ip("-n " + spaces_.name(0) + " addr add 10.79.1.1/24 dev vra"));
    ASSERT_TRUE(WaitFor([&] {
        return program_test::CountOf(a_.Log(), kReloaded) > reloads_a &&
               program_test::CountOf(b_.Log(), kReloaded) > reloads_b;
    })) << "a:\n"
        << a_.Log() << "\nb:\n"
        << b_.Log();

    // The programs meet again and sync what came after, and the file whole.
    ASSERT_TRUE(program_test::WriteWhole(a_.dir + "/folder/after.txt", "after the reload"));
    ASSERT_TRUE(WaitFor([&] {
        return program_test::ReadFile(b_.dir + "/folder/after.txt") == "after the reload" &&
               program_test::ReadFile(b_.dir + "/folder/large.bin") == large;
    })) << "a:\n"
        << a_.Log() << "\nb:\n"
        << b_.Log();
    EXPECT_EQ(a_.Stop(), 0) << a_.Output();
    EXPECT_EQ(b_.Stop(), 0) << b_.Output();
    for (const Device* device : {&a_, &b_}) {
        const std::string log = device->Log();
        EXPECT_EQ(log.find("assert failed"), std::string::npos) << device->dir << "\n"
                                                                << program_test::AssertContext(log);
    }
}

}  // namespace
