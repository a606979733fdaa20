// Two real programs and what keeps files from moving as soon as they could:
// a sender still indexing its folder for the first time refuses every merge
// and notification, and the end of that first scan must tell the peer at
// once, not a notification interval later.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "tests/program/two_devices.h"

namespace {

using program_test::Bytes;
using program_test::Device;
using program_test::ReadFile;
using program_test::WaitFor;

// Far beyond how long the test waits: a file that arrives came through the
// end of the first scan, never through the next interval.
constexpr int kLongInterval = 3600;

// 3,000 files under the sanitizers on a busy machine can take longer than a
// device's usual limit; a wait of ten minutes still ends well before the
// interval, so an arrival still proves the first scan told the peer.
constexpr auto kFirstScanLimit = std::chrono::minutes(10);

class TransferSpeedProgramTest : public program_test::TwoDevicesTest {
protected:
    void SetUp() override {
        TwoDevicesTest::SetUp();
        MakeDevices();
        ASSERT_FALSE(HasFatalFailure());
        for (Device* device : {&a_, &b_}) {
            device->global_extra = "\"state_notify_interval\": " + std::to_string(kLongInterval);
            // The refusals the test looks for are debug lines.
            std::ofstream(device->dir + "/store/debug.txt") << "FFFFFFFF\n0\n";
        }
    }

    std::string FileOf(const Device& device, size_t index) const {
        return device.dir + "/folder/d" + std::to_string(index % 20) + "/f" +
               std::to_string(index) + ".bin";
    }

    size_t Arrived(size_t count) const {
        size_t arrived = 0;
        for (size_t i = 0; i < count; ++i) {
            struct stat st {};
            if (stat(FileOf(b_, i).c_str(), &st) == 0 && st.st_size == FileSize(i)) ++arrived;
        }
        return arrived;
    }

    static off_t FileSize(size_t index) { return static_cast<off_t>(1500 + index % 700); }
};

TEST_F(TransferSpeedProgramTest, TheFilesOfTheFirstScanReachThePeerWithoutWaitingAnInterval) {
    // Enough files that the two programs meet while the sender still indexes.
    constexpr size_t kFiles = 3000;
    for (size_t d = 0; d < 20; ++d)
        ASSERT_EQ(mkdir((a_.dir + "/folder/d" + std::to_string(d)).c_str(), 0755), 0);
    for (size_t i = 0; i < kFiles; ++i)
        std::ofstream(FileOf(a_, i), std::ios::binary)
            << Bytes(static_cast<size_t>(FileSize(i)), static_cast<uint32_t>(i));

    const std::string secret = program_test::DeviceSecret();
    b_.Start(secret, false, "127.0.0.1:" + std::to_string(a_.port));
    ASSERT_TRUE(WaitFor([&] { return !b_.PeerId().empty(); })) << b_.Output();
    a_.Start(secret, false, "127.0.0.1:" + std::to_string(b_.port));

    const bool arrived = WaitFor([&] { return Arrived(kFiles) == kFiles; }, kFirstScanLimit);
    const std::string logs = "a:\n" + a_.Log() + "\nb:\n" + b_.Log();
    ASSERT_TRUE(arrived) << Arrived(kFiles) << " of " << kFiles << " arrived\n" << logs;
    for (size_t i = 0; i < kFiles; i += 97)
        EXPECT_EQ(ReadFile(FileOf(b_, i)), ReadFile(FileOf(a_, i))) << FileOf(b_, i);

    // The case this is about happened: while the sender indexed, the peers
    // met and it refused either to merge or to notify.
    const std::string sender = a_.Log();
    EXPECT_TRUE(sender.find("decline merge request due to initial indexing policy") !=
                    std::string::npos ||
                sender.find("blocked by initial indexing policy") != std::string::npos)
        << "the peers met only after the first scan\n"
        << logs;
    EXPECT_NE(sender.find("indexing finished (first scan)"), std::string::npos) << logs;
    EXPECT_EQ(logs.find("assert failed"), std::string::npos) << logs;
    EXPECT_EQ(b_.Stop(), 0) << b_.Output();
    EXPECT_EQ(a_.Stop(), 0) << a_.Output();
}

}  // namespace
