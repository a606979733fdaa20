// Two real programs move a folder of one large file and many small ones over
// each tunnel transport alone (TCP, also unencrypted and compressed, the
// three UDP stream generations, the test relay): every file arrives byte for byte, so that a
// transport whose layers hold data back without saying when they take it again shows here as a
// transfer that never ends, with its logs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/program/two_devices.h"
#include "tests/support/test_relay.h"
#include "tests/support/test_tracker.h"

namespace {

using program_test::Device;
using program_test::WaitFor;

// Large enough to fill every queue between the two programs many times over.
constexpr size_t kTransportLargeBytes = size_t(48) << 20;
constexpr int kTransportSmallFiles = 300;
constexpr std::chrono::seconds kTransportLimit(5 * 60);

struct TransportCase {
    const char* name;
    // Top-level settings that leave only this transport.
    const char* settings;
    bool relay;
};

const TransportCase kTransportCases[] = {
    {"Tcp", "\"tunnel_protocols\": \"tcp\"", false},
    // Unencrypted on the local network, and compressed: other layers between
    // the tunnel and the socket.
    {"TcpUnencrypted", "\"tunnel_protocols\": \"tcp\", \"lan_encrypt_data\": false", false},
    {"TcpCompressed", "\"tunnel_protocols\": \"tcp\", \"tunnel_compress_stream\": true", false},
    {"Utp", "\"tunnel_protocols\": \"utp\"", false},
    {"Utp2", "\"tunnel_protocols\": \"utp2\"", false},
    {"Utp3", "\"net.enable_utp3\": true, \"tunnel_protocols\": \"utp3\"", false},
    {"Relay", "\"tunnel_protocols\": \"relay\", \"tracker_protocols\": \"tcp\"", true},
};

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return in ? out.str() : std::string("\x01missing");
}

class TransportTransferProgramTest : public program_test::TwoDevicesTest,
                                     public testing::WithParamInterface<TransportCase> {
protected:
    void SetUp() override {
        TwoDevicesTest::SetUp();
        MakeDevices();
        if (HasFatalFailure()) return;
        // The transfer's own lines (a held peer among them) are debug lines.
        for (Device* device : {&a_, &b_})
            std::ofstream(device->dir + "/store/debug.txt") << "FFFFFFFF\n0\n";
    }
    std::string Logs() {
        auto tail = [](const std::string& log) {
            constexpr size_t kTail = 64 * 1024;
            return log.size() > kTail ? log.substr(log.size() - kTail) : log;
        };
        return "a:\n" + tail(a_.Log()) + "\nb:\n" + tail(b_.Log());
    }
};

TEST_P(TransportTransferProgramTest, ALargeFileAndManySmallOnesArriveByteForByte) {
    const TransportCase& transport = GetParam();
    testserver::TestTracker tracker;
    testserver::TestRelay relay;
    const std::string secret = program_test::DeviceSecret();
    std::vector<std::pair<std::string, std::string>> files;
    files.emplace_back("large.bin", program_test::Bytes(kTransportLargeBytes, 7));
    ASSERT_EQ(mkdir((a_.dir + "/folder/small").c_str(), 0700), 0);
    for (int i = 0; i < kTransportSmallFiles; ++i)
        files.emplace_back("small/" + std::to_string(i) + ".dat",
                           program_test::Bytes(size_t(1 + (i * 7919) % 65536), uint32_t(100 + i)));
    for (const auto& [name, bytes] : files)
        ASSERT_TRUE(program_test::WriteWhole(a_.dir + "/folder/" + name, bytes));

    if (transport.relay) {
        ASSERT_TRUE(tracker.Start());
        ASSERT_TRUE(relay.Start());
        const std::string servers =
            std::string(transport.settings) +
            ", \"folder_config\": {\"trackers\": [{\"addr\": "
            "\"127.0.0.1:" +
            std::to_string(tracker.port()) +
            "\"}], \"relays\": [{\"addr\": \"127.0.0.1:" + std::to_string(relay.port()) + "\"}]}";
        for (Device* device : {&a_, &b_}) {
            device->global_extra = servers;
            device->use_tracker = true;
            device->use_relay = true;
            device->Start(secret, false, "");
        }
    } else {
        program_test::StartWithKnownHost(a_, secret, b_, transport.settings);
        program_test::StartWithKnownHost(b_, secret, a_, transport.settings);
    }
    const bool arrived = WaitFor(
        [&] {
            for (const auto& [name, bytes] : files) {
                struct stat info;
                const std::string path = b_.dir + "/folder/" + name;
                if (stat(path.c_str(), &info) != 0 || size_t(info.st_size) != bytes.size())
                    return false;
            }
            return true;
        },
        kTransportLimit);
    ASSERT_TRUE(arrived) << Logs();
    for (const auto& [name, bytes] : files)
        EXPECT_TRUE(ReadWhole(b_.dir + "/folder/" + name) == bytes) << name;
    const std::string logs = a_.Log() + b_.Log();
    EXPECT_EQ(logs.find("assert failed"), std::string::npos) << program_test::AssertContext(logs);
    EXPECT_EQ(a_.Stop(), 0) << a_.Output();
    EXPECT_EQ(b_.Stop(), 0) << b_.Output();
}

INSTANTIATE_TEST_SUITE_P(EachTransport, TransportTransferProgramTest,
                         testing::ValuesIn(kTransportCases),
                         [](const testing::TestParamInfo<TransportCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
