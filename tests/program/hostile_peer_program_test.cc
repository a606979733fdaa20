// Two real programs on loopback, one of them run as a faulty or hostile peer
// (the peer driver: the program with a step that spoils entries of its own
// tree, which its merges then send): the other device refuses what is bad,
// stays up and keeps syncing everything else.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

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
        // Entries are signed as files are indexed; a change is announced to
        // the peer within a second, so that merges follow each other fast.
        for (Device* device : {&a_, &b_})
            device->global_extra = "\"lazy_indexing\": false, \"state_notify_interval\": 1";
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

// Counts the lines of `log` holding `text`.
size_t HostilePeerCountLines(const std::string& log, const std::string& text) {
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
}

size_t LongestLine(const std::string& log) {
    size_t longest = 0;
    for (size_t start = 0; start < log.size();) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        longest = std::max(longest, end - start);
        start = end + 1;
    }
    return longest;
}

// Entries whose path no device could take (a component "..", a name of
// 70,000 bytes, the folder's own state folder), sent among good ones: each
// is refused alone and logged once, the others arrive, and the refused ones
// are not asked for again at the following merges.
TEST_F(HostilePeerProgramTest, EntriesWithBadPathsAreRefusedAloneOnceAndNotAskedForAgain) {
    const std::string folder = a_.dir + "/folder";
    for (const char* sub : {"/batch", "/.synb"}) ASSERT_EQ(mkdir((folder + sub).c_str(), 0755), 0);
    std::vector<std::pair<std::string, std::string>> good;
    for (int i = 0; i < 4; ++i)
        good.emplace_back("batch/g" + std::to_string(i) + ".bin", Bytes(3000 + i, 10 + i));
    for (const auto& [path, bytes] : good) std::ofstream(folder + "/" + path) << bytes;
    // Each renamed at the peer to a name that sorts right next to its own.
    std::ofstream(folder + "/batch/..a") << "dots";
    std::ofstream(folder + "/batch/zzlong") << "long";
    std::ofstream(folder + "/.synb/ID") << "not this folder's id";
    const std::string long_name = "zzlong" + std::string(70000, 'x');
    StartBoth({"--rename", "batch/..a/..", "--rename", "batch/zzlong/" + long_name, "--rename",
               ".synb/.sync"});

    for (const auto& file : good)
        EXPECT_TRUE(WaitFor([&] {
            return ReadFile(b_.dir + "/folder/" + file.first) == file.second;
        })) << file.first
            << Logs();
    // Two more merges.
    for (int round = 0; round < 2; ++round) {
        const std::string later = Bytes(2000, 40 + round);
        const std::string name = "/folder/later" + std::to_string(round) + ".bin";
        std::ofstream(a_.dir + name) << later;
        EXPECT_TRUE(WaitFor([&] { return ReadFile(b_.dir + name) == later; })) << Logs();
    }
    EXPECT_TRUE(Running(b_)) << Logs();
    const std::string log = b_.Log();
    EXPECT_EQ(HostilePeerCountLines(log, "refused remote entry \"/batch/..\": "), 1u) << log;
    EXPECT_EQ(HostilePeerCountLines(log, "refused remote entry \"/batch/zzlongxxx"), 1u) << log;
    EXPECT_EQ(HostilePeerCountLines(log, "(70013 bytes)"), 1u) << log;
    EXPECT_EQ(HostilePeerCountLines(log, "refused remote entry \"/.sync\": "), 1u) << log;
    EXPECT_EQ(log.find("bad 'files' message"), std::string::npos) << log;
    EXPECT_EQ(log.find("no place for"), std::string::npos) << log;
    EXPECT_LT(LongestLine(log), 2000u);
    // Neither the long name nor the peer's state entry reached the disk.
    EXPECT_NE(ReadFile(b_.dir + "/folder/.sync/ID"), "not this folder's id");
    EXPECT_EQ(ReadFile(b_.dir + "/folder/batch/zzlong"), "");
    ExpectReceiverSound();
    EXPECT_EQ(a_.Stop(), 0) << a_.Output();
}

// Once the first sync is done, the peer sends what `send` names (the
// driver's --send) on a message stream of its own; true when the driver
// says it sent it.
bool SendAfterFirstSync(Device& peer, Device& receiver, const std::string& trigger,
                        const std::string& what) {
    const std::string good = Bytes(3000, 7);
    std::ofstream(peer.dir + "/folder/first.bin") << good;
    if (!WaitFor([&] { return ReadFile(receiver.dir + "/folder/first.bin") == good; }))
        return false;
    std::ofstream(trigger) << "now";
    return WaitFor([&] {
        return (peer.Output() + peer.Log()).find("peer: sent " + what) != std::string::npos;
    });
}

// A "files" message of 300,000 elements that are no entries: refused whole
// with one line that counts them, with no line (nor entry, nor refusal
// record) of each; the device keeps syncing with the peer.
TEST_F(HostilePeerProgramTest, AListOfElementsThatAreNoEntriesIsRefusedWithOneLine) {
    const std::string trigger = a_.dir + "/send-now";
    StartBoth({"--send-when", trigger, "--send", "junk-files:300000"});
    ASSERT_TRUE(SendAfterFirstSync(a_, b_, trigger, "junk-files")) << Logs();
    ASSERT_TRUE(WaitFor([&] {
        return b_.Log().find(
                   "refused 'files' message: 300000 of its 300000 elements are no "
                   "entries") != std::string::npos;
    })) << Logs();
    const std::string later = Bytes(2000, 60);
    std::ofstream(a_.dir + "/folder/later.bin") << later;
    EXPECT_TRUE(WaitFor([&] { return ReadFile(b_.dir + "/folder/later.bin") == later; })) << Logs();
    const std::string log = b_.Log();
    EXPECT_EQ(HostilePeerCountLines(log, "refused 'files' message"), 1u);
    EXPECT_EQ(HostilePeerCountLines(log, "without main part"), 0u);
    EXPECT_EQ(HostilePeerCountLines(log, "refused remote entry"), 0u);
    EXPECT_LT(log.size(), 2000000u) << "the whole log of the run";
    ExpectReceiverSound();
    EXPECT_EQ(a_.Stop(), 0) << a_.Output();
}

// A message longer than any may be is refused, and the peer's tunnel with
// it: the 2,000 packets the peer sent after it on that stream are never
// read, so no line is logged for each; the device reconnects and keeps
// syncing.
TEST_F(HostilePeerProgramTest, AnOversizedMessageEndsThePeersTunnelAndWhatFollowsIsNotLogged) {
    const std::string trigger = a_.dir + "/send-now";
    StartBoth({"--send-when", trigger, "--send", "huge-message:2000"});
    ASSERT_TRUE(SendAfterFirstSync(a_, b_, trigger, "huge-message")) << Logs();
    ASSERT_TRUE(WaitFor([&] {
        return b_.Log().find("message of 4294967280 bytes is too large") != std::string::npos;
    })) << Logs();
    // After the refusal: the tunnel is made again and changes still arrive.
    const std::string later = Bytes(2000, 61);
    std::ofstream(a_.dir + "/folder/later.bin") << later;
    EXPECT_TRUE(WaitFor([&] { return ReadFile(b_.dir + "/folder/later.bin") == later; })) << Logs();
    const std::string log = b_.Log();
    EXPECT_EQ(HostilePeerCountLines(log, "message of 4294967280 bytes is too large"), 1u) << log;
    EXPECT_EQ(HostilePeerCountLines(log, "closing the tunnel: "), 1u) << log;
    EXPECT_LE(HostilePeerCountLines(log, "for unknown connection id"), 1u) << log;
    ExpectReceiverSound();
    EXPECT_EQ(a_.Stop(), 0) << a_.Output();
}

// A link of the peer's that points out of the folder is refused once and
// not asked for again while it stays as it is.
TEST_F(HostilePeerProgramTest, ARefusedLinkIsNotAskedForAgainUntilItChanges) {
    ASSERT_EQ(symlink("../../../etc", (a_.dir + "/folder/out").c_str()), 0);
    const std::string good = Bytes(3000, 5);
    std::ofstream(a_.dir + "/folder/good.bin") << good;
    StartBoth({});
    EXPECT_TRUE(WaitFor([&] { return ReadFile(b_.dir + "/folder/good.bin") == good; })) << Logs();
    for (int round = 0; round < 2; ++round) {
        const std::string later = Bytes(2000, 50 + round);
        const std::string name = "/folder/later" + std::to_string(round) + ".bin";
        std::ofstream(a_.dir + name) << later;
        EXPECT_TRUE(WaitFor([&] { return ReadFile(b_.dir + name) == later; })) << Logs();
    }
    struct stat status;
    EXPECT_NE(lstat((b_.dir + "/folder/out").c_str(), &status), 0);
    EXPECT_EQ(HostilePeerCountLines(b_.Log(), "with a target outside the folder"), 1u) << b_.Log();

    // Changed at the peer, it is looked at again (and refused again).
    unlink((a_.dir + "/folder/out").c_str());
    ASSERT_EQ(symlink("../../../usr", (a_.dir + "/folder/out").c_str()), 0);
    EXPECT_TRUE(WaitFor([&] {
        return HostilePeerCountLines(b_.Log(), "with a target outside the folder") == 2;
    })) << b_.Log();
    ExpectReceiverSound();
    EXPECT_EQ(a_.Stop(), 0) << a_.Output();
}

}  // namespace
