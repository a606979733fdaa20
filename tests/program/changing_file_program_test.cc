// Two real programs share one folder while a large file is on its way from
// one to the other, and the sending side rewrites that file before the
// transfer ends: the transfer of the old bytes must not finish as if it were
// current, and both devices end with the new bytes.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The receiving side holds the failures of the old version against the file
// until the failed-downloads expiry (a minute) lets it ask again: the new
// version may wait for that on top of a device's usual time.
constexpr auto kLongerLimit = program_test::kDeviceLimit + std::chrono::seconds(120);

// Whether a partial download (a name ending ".!sync") with some bytes in it
// lies anywhere below the folder.
bool HasPartialDownload(const std::string& folder) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return false;
    bool found = false;
    while (dirent* item = readdir(dir)) {
        const std::string name = item->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = folder + "/" + name;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            found = HasPartialDownload(path);
        } else {
            found = S_ISREG(st.st_mode) && st.st_size > 0 && name.size() > 6 &&
                    name.compare(name.size() - 6, 6, ".!sync") == 0;
        }
        if (found) break;
    }
    closedir(dir);
    return found;
}

// Whether the file holds the bytes, told by whether it exists, its size and
// the first byte that differs: printed whole, 96 MiB on each side kept the
// output busy for minutes after a failure.
testing::AssertionResult ChangingFileHolds(const std::string& path, const std::string& expected) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return testing::AssertionFailure() << path << " is missing";
    const std::string actual = ReadFile(path);
    if (actual == expected) return testing::AssertionSuccess();
    size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
    return testing::AssertionFailure() << path << " holds " << actual.size() << " bytes where "
                                       << expected.size() << " were expected, the first "
                                       << "difference at byte " << at;
}

// Writes the bytes over the file in place, as an editor saving into the same
// file does, and gives it a later modification time than it had.
bool Rewrite(const std::string& path, const std::string& bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote <= 0) break;
        done += static_cast<size_t>(wrote);
    }
    struct timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) + 5, 0}};
    const bool ok = done == bytes.size() && futimens(fd, times) == 0;
    return close(fd) == 0 && ok;
}

class ChangingFileProgramTest : public program_test::TwoDevicesTest {
protected:
    void SetUp() override {
        TwoDevicesTest::SetUp();
        MakeDevices();
    }
};

TEST_F(ChangingFileProgramTest, AFileRewrittenDuringItsTransferArrivesInItsNewVersion) {
    const std::string old_bytes = Bytes(96 * 1048576, 11);
    const std::string new_bytes = Bytes(96 * 1048576 + 4096, 12);
    const std::string sent = a_.dir + "/folder/changing.bin";
    const std::string received = b_.dir + "/folder/changing.bin";
    std::ofstream(sent, std::ios::binary) << old_bytes;
    const std::string secret = program_test::DeviceSecret();
    a_.Start(secret, false, "127.0.0.1:" + std::to_string(b_.port));
    b_.Start(secret, false, "127.0.0.1:" + std::to_string(a_.port));

    // The old version is on its way: part of it has reached the other side.
    ASSERT_TRUE(WaitFor([&] { return HasPartialDownload(b_.dir + "/folder"); }))
        << "a:\n"
        << a_.Log() << "\nb:\n"
        << b_.Log();
    ASSERT_TRUE(Rewrite(sent, new_bytes));

    // The bytes are read only once the size is the new one: reading 96 MiB
    // five times a second would take the processor from the two programs.
    const auto arrived = [&] {
        struct stat st {};
        return stat(received.c_str(), &st) == 0 &&
               static_cast<size_t>(st.st_size) == new_bytes.size() &&
               ReadFile(received) == new_bytes;
    };
    EXPECT_TRUE(WaitFor(arrived, kLongerLimit)) << "a:\n" << a_.Log() << "\nb:\n" << b_.Log();
    // The sender keeps its own edit: the old version never comes back.
    EXPECT_TRUE(ChangingFileHolds(sent, new_bytes));
    const std::string logs = a_.Log() + b_.Log();
    EXPECT_EQ(logs.find("assert failed"), std::string::npos) << program_test::AssertContext(logs);
    EXPECT_EQ(b_.Stop(), 0) << b_.Output();
    EXPECT_EQ(a_.Stop(), 0) << a_.Output();
    EXPECT_TRUE(ChangingFileHolds(received, new_bytes));
    EXPECT_TRUE(ChangingFileHolds(sent, new_bytes));
}

}  // namespace
