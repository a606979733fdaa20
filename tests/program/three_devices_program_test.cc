// Three real programs on loopback share one folder, each the other two's
// known host: what one of them writes reaches both others, which by then
// also exchange it among themselves.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "tests/program/two_devices.h"

namespace {

using program_test::Bytes;
using program_test::Device;
using program_test::ReadFile;
using program_test::WaitFor;

size_t ThreeDevicesCountLines(const std::string& log, const std::string& text) {
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
}

class ThreeDevicesProgramTest : public program_test::TwoDevicesTest {
protected:
    void SetUp() override {
        TwoDevicesTest::SetUp();
        MakeDevices();
        ASSERT_TRUE(c_.MakeFolders(dir_, "c"));
        do c_.port = program_test::FreePort();
        while (c_.port == a_.port || c_.port == b_.port);
        ASSERT_GT(c_.port, 0);
        for (Device* device : Devices()) {
            // A change is announced to a peer within a second.
            device->global_extra = "\"state_notify_interval\": 1";
            // The folder's download lines are debug lines.
            std::ofstream(device->dir + "/store/debug.txt") << "FFFFFFFF\n0\n";
        }
    }
    void TearDown() override {
        c_.Kill();
        TwoDevicesTest::TearDown();
    }

    std::vector<Device*> Devices() { return {&a_, &b_, &c_}; }
    std::string Logs() {
        std::string logs;
        for (Device* device : Devices()) logs += device->dir + ":\n" + device->Log() + "\n";
        return logs;
    }
    static std::string Host(const Device& device) {
        return "127.0.0.1:" + std::to_string(device.port);
    }

    // Each device with the other two as its known hosts; true once every
    // folder found both its peers.
    bool StartAll() {
        const std::string secret = program_test::DeviceSecret();
        for (Device* device : Devices()) {
            std::vector<std::string> others;
            for (Device* other : Devices())
                if (other != device) others.push_back(Host(*other));
            device->more_known_hosts = {others[1]};
            device->Start(secret, false, others[0]);
        }
        return WaitFor([&] {
            for (Device* device : Devices()) {
                for (Device* other : Devices()) {
                    if (other == device) continue;
                    const std::string id = other->PeerId();
                    if (id.empty() ||
                        device->Log().find("]: Found peer " + id + " ") == std::string::npos)
                        return false;
                }
            }
            return true;
        });
    }

    Device c_;
};

// The third device hears of each new file from both others and may be told
// of it twice; every download it starts still ends with the file, none is
// given up as failed and left for the retry a minute later.
TEST_F(ThreeDevicesProgramTest, ManyNewFilesReachBothOtherDevicesWithoutAFailedDownload) {
    ASSERT_TRUE(StartAll()) << Logs();
    constexpr int kFiles = 300;
    const std::string folder = a_.dir + "/folder";
    for (int i = 0; i < kFiles; ++i)
        std::ofstream(folder + "/f" + std::to_string(i) + ".bin", std::ios::binary)
            << Bytes(100 + i, static_cast<uint32_t>(i));
    for (Device* device : {&b_, &c_}) {
        EXPECT_TRUE(WaitFor([&] {
            for (int i = 0; i < kFiles; ++i) {
                const std::string name = "/folder/f" + std::to_string(i) + ".bin";
                if (ReadFile(device->dir + name) != Bytes(100 + i, static_cast<uint32_t>(i)))
                    return false;
            }
            return true;
        })) << device->dir
            << "\n"
            << Logs();
    }
    for (Device* device : Devices()) {
        const std::string log = device->Log();
        EXPECT_EQ(ThreeDevicesCountLines(log, "Error downloading file"), 0u) << device->dir << "\n"
                                                                             << log;
        EXPECT_EQ(ThreeDevicesCountLines(log, "assert failed"), 0u) << device->dir << "\n" << log;
    }
    for (Device* device : Devices()) EXPECT_EQ(device->Stop(), 0) << device->Output();
}

// The lines a transfer writes for each file, connection and block are detail
// lines: at the mask a first start writes, three devices that share a
// folder log about as little for each file as two do, whoever serves whom.
TEST_F(ThreeDevicesProgramTest, AtTheDefaultMaskTheLogsGrowByLittleMoreThanALineAFile) {
    for (Device* device : Devices()) unlink((device->dir + "/store/debug.txt").c_str());
    ASSERT_TRUE(StartAll()) << Logs();
    std::vector<size_t> before;
    for (Device* device : Devices()) before.push_back(device->Log().size());
    constexpr int kFiles = 200;
    const std::string folder = a_.dir + "/folder";
    for (int i = 0; i < kFiles; ++i)
        std::ofstream(folder + "/f" + std::to_string(i) + ".bin", std::ios::binary)
            << Bytes(3000 + i, static_cast<uint32_t>(i));
    for (Device* device : {&b_, &c_}) {
        EXPECT_TRUE(WaitFor([&] {
            for (int i = 0; i < kFiles; ++i) {
                const std::string name = "/folder/f" + std::to_string(i) + ".bin";
                if (ReadFile(device->dir + name) != Bytes(3000 + i, static_cast<uint32_t>(i)))
                    return false;
            }
            return true;
        })) << device->dir
            << "\n"
            << Logs();
    }
    for (Device* device : Devices()) EXPECT_EQ(device->Stop(), 0) << device->Output();
    const std::vector<Device*> devices = Devices();
    for (size_t d = 0; d < devices.size(); ++d) {
        const std::string log = devices[d]->Log();
        const std::string grown = log.substr(std::min(before[d], log.size()));
        SCOPED_TRACE(devices[d]->dir);
        // The kinds of line each file's transfer and connections wrote.
        for (const char* kind :
             {"] created\n", "] deleted\n", "disconnect - reason", "send login", "unloading up",
              "change state from", "removing torrent for file", "PeerMsgConn[", "Rejecting "})
            EXPECT_EQ(ThreeDevicesCountLines(grown, kind), 0u) << kind << "\n" << grown;
        // Two devices' aim was a megabyte for 10,000 files, about 100 bytes
        // a file on each side; a file's own lines ("added", "updated") and
        // a merge's are most of that.
        EXPECT_LT(grown.size(), kFiles * 400u) << grown;
    }
}

}  // namespace
