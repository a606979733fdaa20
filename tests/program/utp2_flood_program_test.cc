// A program under a flood of forged second-generation connection requests:
// 12-byte datagrams 0x43 0x00 from many source ports of another loopback
// address, as a sender sends them that never sees the answers. The program
// answers a few, builds nothing for them, writes a few lines and one summary
// instead of lines for each, and a real peer still meets it over the same
// transport.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/program/two_devices.h"

namespace {

using program_test::Device;
using program_test::WaitFor;

constexpr int kPorts = 200;
constexpr int kRequestsPerPort = 25;
constexpr char kFloodAddress[] = "127.0.0.2";

void StartOverUtp2(Device& device, const std::string& secret, const Device& other) {
    program_test::StartWithKnownHost(device, secret, other,
                                     "\"net.enable_utp2\": true, \"tunnel_protocols\": \"utp2\"");
}

// Lines of `log` that name `text`.
size_t LinesWith(const std::string& log, const std::string& text) {
    std::istringstream lines(log);
    size_t count = 0;
    for (std::string line; std::getline(lines, line);)
        count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
}

// The peer port the program says it bound for TCP and UDP; 0 before.
int FloodTargetPort(const std::string& log) {
    static const char kListening[] = "TorrentSession: listening on port ";
    const size_t at = log.find(kListening);
    if (at == std::string::npos) return 0;
    return atoi(log.c_str() + at + sizeof kListening - 1);
}

class Utp2FloodProgramTest : public program_test::TwoDevicesTest {
protected:
    void SetUp() override {
        TwoDevicesTest::SetUp();
        MakeDevices();
    }
    void TearDown() override {
        for (int fd : flood_) close(fd);
        TwoDevicesTest::TearDown();
    }

    // One socket per source port on the flood's address; false when the
    // address cannot be bound here.
    bool OpenFloodSockets() {
        for (int i = 0; i < kPorts; ++i) {
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) return false;
            flood_.push_back(fd);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            inet_pton(AF_INET, kFloodAddress, &local.sin_addr);
            if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return false;
        }
        return true;
    }

    // Every port sends its requests, each with a connection id of its own,
    // so that each would be a new connection; then the answers are counted.
    size_t Flood(int port) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int round = 0; round < kRequestsPerPort; ++round) {
            for (size_t i = 0; i < flood_.size(); ++i) {
                const uint16_t id = static_cast<uint16_t>(2 * round);
                const uint32_t seq = static_cast<uint32_t>(round * 7919 + i);
                const uint8_t syn[12] = {0x43,
                                         0x00,
                                         static_cast<uint8_t>(id >> 8),
                                         static_cast<uint8_t>(id),
                                         static_cast<uint8_t>(seq >> 24),
                                         static_cast<uint8_t>(seq >> 16),
                                         static_cast<uint8_t>(seq >> 8),
                                         static_cast<uint8_t>(seq),
                                         0,
                                         0,
                                         0,
                                         0};
                sendto(flood_[i], syn, sizeof syn, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            }
            // Paced so that the program's socket buffer keeps up.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
        size_t answers = 0;
        uint8_t buffer[64];
        for (int fd : flood_) {
            while (recv(fd, buffer, sizeof buffer, 0) > 0) ++answers;
        }
        return answers;
    }

    static constexpr size_t npos = std::string::npos;
    std::vector<int> flood_;
};

TEST_F(Utp2FloodProgramTest, ForgedConnectionRequestsGetFewAnswersAndFewLinesAndARealPeerGetsIn) {
    if (!OpenFloodSockets()) GTEST_SKIP() << "cannot bind " << kFloodAddress;
    const std::string secret = program_test::DeviceSecret();
    StartOverUtp2(a_, secret, b_);
    ASSERT_TRUE(WaitFor([&] { return !a_.PeerId().empty(); })) << a_.Output();
    // A flood sent before the peer port is bound would reach no one (on a
    // loaded machine the binding can come seconds after the identity). The
    // port is the one the program says it listens on: when another process
    // holds the configured one for UDP it moves on to the next.
    int port = 0;
    ASSERT_TRUE(WaitFor([&] {
        port = FloodTargetPort(a_.Log());
        return port != 0;
    })) << a_.Log();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const size_t lines_before = LinesWith(a_.Log(), "");

    const size_t answers = Flood(port);
    // Each source address gets a few requests answered while they wait for
    // a proof that never comes; the rest are dropped unanswered.
    EXPECT_LE(answers, 16u) << "of " << kPorts * kRequestsPerPort;
    // None at all: the flood went to a port the program does not listen on.
    ASSERT_GT(answers, 0u) << "port " << port << "\n" << a_.Log();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::string after_flood = a_.Log();
    EXPECT_LE(LinesWith(after_flood, kFloodAddress), 40u) << after_flood;
    EXPECT_LE(LinesWith(after_flood, "") - lines_before, 120u) << after_flood;

    // A real peer on the transport still meets the flooded program. (The
    // transport names no local end, so the logs' two ends are not compared.)
    StartOverUtp2(b_, secret, a_);
    auto met = [](const Device& device, const Device& other) {
        const std::string log = device.Log();
        const size_t best = log.rfind("best tunnel now is [");
        return !other.PeerId().empty() &&
               log.find("]: Found peer " + other.PeerId() + " ") != npos && best != npos &&
               log.find("/uTP2 (", best) < log.find('\n', best);
    };
    ASSERT_TRUE(WaitFor([&] { return met(a_, b_) && met(b_, a_); })) << "a:\n"
                                                                     << a_.Log() << "\nb:\n"
                                                                     << b_.Log();

    // The flood is summed up in one line once its interval is over.
    ASSERT_TRUE(WaitFor([&] {
        return a_.Log().find("connection requests not proven in the last") != npos;
    })) << a_.Log();
    const std::string final_log = a_.Log();
    EXPECT_EQ(LinesWith(final_log, "connection requests not proven in the last"), 1u);
    EXPECT_NE(final_log.find(" refused (at most 8 per address)"), npos);
    EXPECT_EQ(final_log.find("assert failed"), npos) << final_log;
    EXPECT_EQ(a_.Stop(), 0) << a_.Output();
}

}  // namespace
