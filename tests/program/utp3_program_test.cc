// Two real programs that may reach each other only over the third-generation
// UDP stream transport ("net.enable_utp3" on, "tunnel_protocols" naming it
// alone) meet through known hosts on loopback: the tunnel between them runs
// over an engine connection named as outgoing on one side and accepted on
// the other, and both programs stop cleanly, joining the engine's threads.
#include <gtest/gtest.h>

#include <string>

#include "tests/program/two_devices.h"

namespace {

using program_test::Device;
using program_test::WaitFor;

void StartOverUtp3(Device& device, const std::string& secret, const Device& other) {
    program_test::StartWithKnownHost(device, secret, other,
                                     "\"net.enable_utp3\": true, \"tunnel_protocols\": \"utp3\"");
}

class Utp3ProgramTest : public program_test::TwoDevicesTest {
protected:
    void SetUp() override {
        TwoDevicesTest::SetUp();
        ASSERT_TRUE(a_.MakeFolders(dir_, "a"));
        ASSERT_TRUE(b_.MakeFolders(dir_, "b"));
        a_.port = program_test::FreePort();
        do b_.port = program_test::FreePort();
        while (b_.port == a_.port);
        ASSERT_GT(a_.port, 0);
        ASSERT_GT(b_.port, 0);
    }
};

TEST_F(Utp3ProgramTest, TwoProgramsMeetOverAThirdGenerationTunnelAndStopCleanly) {
    const std::string secret = program_test::DeviceSecret();
    StartOverUtp3(a_, secret, b_);
    StartOverUtp3(b_, secret, a_);
    ASSERT_TRUE(WaitFor([&] { return !a_.PeerId().empty() && !b_.PeerId().empty(); }))
        << a_.Output() << b_.Output();
    // Each device found the other, its best tunnel running over the engine.
    auto met = [](const Device& device, const Device& other) {
        const std::string log = device.Log();
        const size_t best = log.rfind("best tunnel now is [");
        return log.find("]: Found peer " + other.PeerId() + " ") != std::string::npos &&
               best != std::string::npos && log.find("/uTP3 (", best) < log.find('\n', best);
    };
    ASSERT_TRUE(WaitFor([&] { return met(a_, b_) && met(b_, a_); })) << "a:\n"
                                                                     << a_.Log() << "\nb:\n"
                                                                     << b_.Log();
    const std::string logs = a_.Log() + b_.Log();
    // The dialling side's engine socket is outgoing ("O"), the other's
    // accepted ("I").
    EXPECT_NE(logs.find(" O1:"), std::string::npos) << logs;
    EXPECT_NE(logs.find(" I0:"), std::string::npos) << logs;
    EXPECT_EQ(logs.find("assert failed"), std::string::npos) << program_test::AssertContext(logs);
    EXPECT_EQ(logs.find("UDPSocketManagerEventsLoop terminated"), std::string::npos) << logs;

    const std::string lost = "[" + b_.PeerId().substr(36) + "]: peer lost";
    EXPECT_EQ(b_.Stop(), 0) << b_.Output();
    EXPECT_TRUE(WaitFor([&] { return a_.Log().find(lost) != std::string::npos; })) << a_.Log();
    EXPECT_EQ(a_.Stop(), 0) << a_.Output();
}

}  // namespace
