// Two real programs, each with its own storage folder and configuration,
// share one folder secret and know each other only as a known host on
// loopback (local discovery off): each forms a tunnel, both keep the same
// best tunnel, each folder hears of the other device, and stopping one
// gives the other a lost device.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tests/program/two_devices.h"

namespace {

using program_test::Device;
using program_test::WaitFor;

class DiscoveryProgramTest : public program_test::TwoDevicesTest {
protected:
    void SetUp() override {
        TwoDevicesTest::SetUp();
        MakeDevices();
    }
};

TEST_F(DiscoveryProgramTest, TwoProgramsMeetThroughKnownHostsAndAgreeOnTheBestTunnel) {
    const std::string secret = program_test::DeviceSecret();
    a_.Start(secret, false, "127.0.0.1:" + std::to_string(b_.port));
    b_.Start(secret, false, "127.0.0.1:" + std::to_string(a_.port));
    ASSERT_TRUE(WaitFor([&] { return !a_.PeerId().empty() && !b_.PeerId().empty(); }))
        << a_.Output() << b_.Output();
    ASSERT_TRUE(WaitFor([&] { return program_test::MetEachOther(a_, b_); })) << "a:\n"
                                                                             << a_.Log() << "\nb:\n"
                                                                             << b_.Log();
    for (Device* device : {&a_, &b_}) {
        const std::string log = device->Log();
        EXPECT_NE(log.find("Got tunnel["), std::string::npos) << log;
        EXPECT_EQ(log.find("assert failed"), std::string::npos) << log;
        EXPECT_EQ(log.find("Got ping from peer"), std::string::npos) << log;
    }
    // The tunnel runs between one program's listening port and a connection
    // the other dialled.
    const auto at_a = a_.BestTunnel();
    EXPECT_TRUE(at_a.first == "127.0.0.1:" + std::to_string(b_.port) ||
                at_a.second == "127.0.0.1:" + std::to_string(a_.port))
        << at_a.first << " " << at_a.second;

    const std::string lost = "[" + b_.PeerId().substr(36) + "]: peer lost";
    EXPECT_EQ(b_.Stop(), 0) << b_.Output();
    EXPECT_TRUE(WaitFor([&] { return a_.Log().find(lost) != std::string::npos; })) << a_.Log();
    EXPECT_EQ(a_.Stop(), 0) << a_.Output();
}

// Each folder records the other device as its peer, and the device with
// the greater id opens a folder message connection over which both
// identify themselves.
TEST_F(DiscoveryProgramTest, TwoProgramsRecordEachOtherAsFolderPeersAndOpenAMessageConnection) {
    const std::string secret = program_test::DeviceSecret();
    a_.Start(secret, false, "127.0.0.1:" + std::to_string(b_.port));
    b_.Start(secret, false, "127.0.0.1:" + std::to_string(a_.port));
    ASSERT_TRUE(WaitFor([&] { return !a_.PeerId().empty() && !b_.PeerId().empty(); }))
        << a_.Output() << b_.Output();
    auto identified = [](const Device& device, const Device& other) {
        return device.Log().find("[" + other.PeerId().substr(36) + "]: identified peer \"") !=
               std::string::npos;
    };
    ASSERT_TRUE(WaitFor([&] { return identified(a_, b_) && identified(b_, a_); }))
        << "a:\n"
        << a_.Log() << "\nb:\n"
        << b_.Log();
    // One side opened the connection, the other took it as a message stream.
    const std::string logs = a_.Log() + b_.Log();
    EXPECT_NE(logs.find("recognized incoming PeerMessageConnection"), std::string::npos) << logs;
    EXPECT_EQ(logs.find("assert failed"), std::string::npos) << program_test::AssertContext(logs);
    EXPECT_EQ(b_.Stop(), 0) << b_.Output();
    EXPECT_EQ(a_.Stop(), 0) << a_.Output();
}

}  // namespace
