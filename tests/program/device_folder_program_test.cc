// Two real programs on loopback share one device folder: the first makes the
// user's identity and a new device folder, the second joins it with its
// secret, receives the identity through the folder and writes its own device
// record, which reaches the first. Each merges the other's records as they
// arrive and becomes ready to load and save. The program has no way of its own yet to
// join a device folder, so both run as the device folder driver.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/program/two_devices.h"

namespace {

using program_test::Device;
using program_test::ReadFile;
using program_test::WaitFor;

// `folder` (may be empty) is a shared folder of the device's own.
std::string DeviceFolderWriteConfig(const Device& device, const std::string& name,
                                    const std::string& folder = std::string()) {
    const std::string path = device.dir + "/sync.conf";
    std::ofstream(path) << "{\"agree_to_EULA\": \"yes\", \"listening_port\": " << device.port
                        << ", \"use_upnp\": false, \"lazy_indexing\": false, "
                        << "\"device_name\": \"" << name << "\", \"shared_folders\": ["
                        << (folder.empty()
                                ? ""
                                : "{\"secret\": \"AA4EASCQLBQGQ4DYQCEJBGFAVCYLRQGI2\", "
                                  "\"dir\": \"" +
                                      folder +
                                      "\", \"use_tracker\": false, "
                                      "\"use_relay_server\": false, \"search_lan\": false}")
                        << "]}";
    return path;
}

// The device folder's directory in the device's storage folder, or empty.
std::string DeviceFolderOf(const Device& device) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(device.dir + "/store", error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(".SyncUser", 0) == 0) return entry.path().string();
    }
    return std::string();
}

size_t CountEntries(const std::string& directory) {
    std::error_code error;
    size_t count = 0;
    for (auto it = std::filesystem::directory_iterator(directory, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++count;
    return count;
}

class DeviceFolderProgramTest : public program_test::TwoDevicesTest {
protected:
    void SetUp() override {
        TwoDevicesTest::SetUp();
        MakeDevices();
        // The device folder's lines are debug lines.
        for (Device* device : {&a_, &b_})
            std::ofstream(device->dir + "/store/debug.txt") << "FFFFFFFF\n0\n";
    }
    std::string Logs() const {
        return "a:\n" + a_.Output() + a_.Log() + "\nb:\n" + b_.Output() + b_.Log();
    }
};

TEST_F(DeviceFolderProgramTest, TheIdentityAndDeviceRecordsTravelThroughTheSharedDeviceFolder) {
    const std::string secret_file = dir_ + "/device-folder-secret.txt";
    std::filesystem::create_directories(a_.dir + "/photos");
    a_.pid = program_test::LaunchWithConfig(
        a_.dir, DeviceFolderWriteConfig(a_, "first-device", a_.dir + "/photos"), -1, -1,
        VUDI_DEVICE_FOLDER_DRIVER,
        {"--md-create", secret_file, "--md-known-host", "127.0.0.1:" + std::to_string(b_.port)});
    b_.pid = program_test::LaunchWithConfig(
        b_.dir, DeviceFolderWriteConfig(b_, "second-device"), -1, -1, VUDI_DEVICE_FOLDER_DRIVER,
        {"--md-join", secret_file, "--md-known-host", "127.0.0.1:" + std::to_string(a_.port),
         "--md-expect-folder", "photos"});

    ASSERT_TRUE(WaitFor([&] { return !ReadFile(secret_file).empty(); })) << Logs();
    const std::string secret = ReadFile(secret_file);
    EXPECT_EQ(secret[0], 'M');
    ASSERT_TRUE(WaitFor([&] {
        return (b_.Output() + b_.Log()).find("md: device folder joined") != std::string::npos;
    })) << Logs();

    // The first device's folder holds the identity and its own record at once.
    const std::string a_folder = DeviceFolderOf(a_);
    ASSERT_FALSE(a_folder.empty()) << Logs();
    struct stat status = {};
    ASSERT_EQ(stat(a_folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((a_folder + "/identity.dat").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(CountEntries(a_folder + "/devices"), 1u);

    // The joining device waits for the identity, gets it from the first and
    // installs it; then both devices' records are in both folders.
    const std::string b_folder = DeviceFolderOf(b_);
    ASSERT_FALSE(b_folder.empty()) << Logs();
    EXPECT_TRUE(WaitFor([&] {
        return ReadFile(b_folder + "/identity.dat") == ReadFile(a_folder + "/identity.dat");
    })) << Logs();
    EXPECT_TRUE(WaitFor([&] {
        return b_.Log().find("[load identity] identity updated") != std::string::npos;
    })) << Logs();
    EXPECT_TRUE(WaitFor([&] { return CountEntries(a_folder + "/devices") == 2; })) << Logs();
    EXPECT_TRUE(WaitFor([&] { return CountEntries(b_folder + "/devices") == 2; })) << Logs();

    // Each program merges the other's records once they arrived and may then
    // load and save: the second lists the first device and its folder.
    EXPECT_TRUE(WaitFor([&] {
        return (a_.Output() + a_.Log())
                   .find("md: ready with 2 devices, other second-device, folder photos") !=
               std::string::npos;
    })) << Logs();
    EXPECT_TRUE(WaitFor([&] {
        return (b_.Output() + b_.Log())
                   .find("md: ready with 2 devices, other first-device, folder photos") !=
               std::string::npos;
    })) << Logs();
    EXPECT_NE(a_.Log().find("Initial loading done"), std::string::npos);
    EXPECT_NE(b_.Log().find("Initial loading done"), std::string::npos);

    EXPECT_EQ(b_.Stop(), 0) << b_.Output();
    EXPECT_EQ(a_.Stop(), 0) << a_.Output();
    // The joined device keeps the user's identity in its state.
    EXPECT_NE(ReadFile(b_.dir + "/store/sync.dat").find("4:name5:alice"), std::string::npos);
    const std::string logs = Logs();
    EXPECT_EQ(logs.find("assert failed"), std::string::npos) << program_test::AssertContext(logs);
    // Neither the device folder's secret nor the user's keys reach a log.
    EXPECT_EQ(logs.find(secret.substr(1, 16)), std::string::npos);
}

}  // namespace
