// Two real programs on loopback, one of them run as a faulty or hostile peer
// (the peer driver: the program with a step that spoils entries of its own
// tree, which its merges then send): the other device refuses what is bad,
// stays up and keeps syncing everything else.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <string>

#include "tests/program/two_devices.h"

namespace {

using program_test::Bytes;
using program_test::Device;
using program_test::ReadFile;
using program_test::WaitFor;

bool Running(const Device& device) {
    return device.pid > 0 && waitpid(device.pid, nullptr, WNOHANG) == 0;
}

class HostilePeerProgramTest : public program_test::TwoDevicesTest {
protected:
    void SetUp() override {
        TwoDevicesTest::SetUp();
        MakeDevices();
        // Entries are signed as files are indexed.
        for (Device* device : {&a_, &b_}) device->global_extra = "\"lazy_indexing\": false";
    }
    std::string Logs() const {
        return "peer:\n" + a_.Output() + a_.Log() + "\nreceiver:\n" + b_.Output() + b_.Log();
    }
    // Starts the peer with the driver's `steps` and waits until it took
    // them, then the receiver.
    void StartBoth(const std::vector<std::string>& steps) {
        const std::string secret = program_test::DeviceSecret();
        a_.Start(secret, false, "127.0.0.1:" + std::to_string(b_.port), VUDI_PEER_DRIVER, steps);
        ASSERT_TRUE(WaitFor([&] {
            return (a_.Output() + a_.Log()).find("peer: spoiled") != std::string::npos;
        })) << Logs();
        b_.Start(secret, false, "127.0.0.1:" + std::to_string(a_.port));
    }
    // The receiver is still up, then stops cleanly with a clean sanitizer
    // report.
    void ExpectReceiverSound() {
        EXPECT_TRUE(Running(b_)) << Logs();
        EXPECT_EQ(b_.Stop(), 0) << Logs();
        EXPECT_EQ(b_.Output().find("Sanitizer"), std::string::npos) << b_.Output();
        EXPECT_EQ(b_.Log().find("assert failed"), std::string::npos) << b_.Log();
    }
};

TEST_F(HostilePeerProgramTest, AnEntryWithABrokenSignatureIsRefusedAndTheReceiverKeepsSyncing) {
    const std::string good = Bytes(30000, 1);
    std::ofstream(a_.dir + "/folder/good.bin", std::ios::binary) << good;
    std::ofstream(a_.dir + "/folder/forged.bin", std::ios::binary) << Bytes(4000, 2);
    StartBoth({"--forge-signature", "forged.bin"});

    // The receiver refuses the entry and tells the peer, which answers by
    // signing its entry again; nothing of it reaches the disk unchecked.
    ASSERT_TRUE(WaitFor([&] {
        return b_.Log().find("failed to verify signature of remote file") != std::string::npos ||
               !Running(b_);
    })) << Logs();
    EXPECT_TRUE(WaitFor([&] { return ReadFile(b_.dir + "/folder/good.bin") == good; })) << Logs();
    ASSERT_TRUE(Running(b_)) << Logs();

    // Later changes still arrive.
    const std::string later = Bytes(5000, 3);
    std::ofstream(a_.dir + "/folder/later.bin", std::ios::binary) << later;
    EXPECT_TRUE(WaitFor([&] { return ReadFile(b_.dir + "/folder/later.bin") == later; })) << Logs();
    ExpectReceiverSound();
    EXPECT_EQ(a_.Stop(), 0) << a_.Output();
}

}  // namespace
