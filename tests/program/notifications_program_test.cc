// The user's notification list as a browser reaches it: a folder out of disk
// space on a device of its own gives one notification however many times
// the space runs out, the page's long poll hears of it as event 38, and it
// goes once the disk has room again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/program/started_program_test.h"
#include "tests/program/two_devices.h"
#include "tests/program/webui_client.h"

namespace {

using program_test::Contains;
using program_test::CountOf;
using program_test::Device;
using program_test::JsonText;
using program_test::ReadFile;
using program_test::WaitFor;
using program_test::WebuiClient;

// A small file system of its own, gone with the test.
class SmallFileSystem {
public:
    SmallFileSystem(const std::string& at, const char* options) : at_(at) {
        mounted_ =
            mkdir(at.c_str(), 0700) == 0 && mount("tmpfs", at.c_str(), "tmpfs", 0, options) == 0;
        error_ = errno;
    }
    ~SmallFileSystem() {
        if (mounted_) umount2(at_.c_str(), MNT_DETACH);
    }
    bool Mounted() const { return mounted_; }
    int Error() const { return error_; }
    uint64_t Free() const {
        struct statvfs info;
        return statvfs(at_.c_str(), &info) == 0 ? uint64_t(info.f_bavail) * info.f_frsize : 0;
    }

private:
    std::string at_;
    bool mounted_ = false;
    int error_ = 0;
};

bool WriteFiller(const std::string& path, uint64_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::vector<char> block(1 << 20, 'z');
    bool ok = true;
    for (uint64_t left = size; ok && left > 0;) {
        const size_t length = size_t(std::min<uint64_t>(left, block.size()));
        ok = write(fd, block.data(), length) == ssize_t(length);
        left -= length;
    }
    return close(fd) == 0 && ok;
}

class NotificationsProgramTest : public program_test::TwoDevicesTest {
protected:
    void StartWithWebui(Device& device) {
        const std::string config = device.dir + "/sync.conf";
        std::ofstream(config) << "{\"agree_to_EULA\": \"yes\", \"listening_port\": " << device.port
                              << ", \"use_upnp\": false, \"webui\": {\"listen\": \"127.0.0.1:0\", "
                                 "\"login\": \"admin\", \"password\": \"pass word\"}}";
        device.pid = program_test::LaunchWithConfig(device.dir, config);
    }
    std::string Logs() { return "a:\n" + a_.Log() + "\nb:\n" + b_.Log(); }
};

TEST_F(NotificationsProgramTest, AFullDiskGivesOneNotificationThatGoesOnceThereIsRoom) {
    MakeDevices();
    const std::string volume = b_.dir + "/volume";
    SmallFileSystem small(volume, "size=64m,mode=0700");
    if (!small.Mounted())
        GTEST_SKIP() << "cannot mount a small file system here: " << strerror(small.Error());
    const std::string folder = volume + "/folder";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // The filler lies beside the folder, so that it is not synced.
    constexpr uint64_t kFileSize = 24 << 20;
    const std::string filler = volume + "/filler";
    ASSERT_TRUE(WriteFiller(filler, small.Free() - (8 << 20)));
    ASSERT_LT(small.Free(), kFileSize);
    // Two files, so that the space runs out more than once.
    ASSERT_TRUE(
        program_test::WriteWhole(a_.dir + "/folder/one.bin", program_test::Bytes(kFileSize, 1)));
    ASSERT_TRUE(
        program_test::WriteWhole(a_.dir + "/folder/two.bin", program_test::Bytes(kFileSize, 2)));
    // The disk lines are debug lines.
    std::ofstream(b_.dir + "/store/debug.txt") << "FFFFFFFF\n0\n";

    StartWithWebui(b_);
    WebuiClient web(b_, "admin:pass word");
    ASSERT_TRUE(web.WaitForPort()) << b_.Log();
    ASSERT_TRUE(web.OpenSession()) << b_.Log();
    std::string answer = web.Action("getnotifications");
    EXPECT_TRUE(Contains(answer, "\"value\":[]")) << answer;
    answer = web.Action("deletenotification", "&id=12345");
    EXPECT_TRUE(Contains(answer, "\"error\":")) << answer;
    answer = web.Action("deletenotification");
    EXPECT_TRUE(Contains(answer, "Missing required parameter")) << answer;

    const std::string secret = program_test::DeviceSecret();
    answer = web.Action("addsyncfolder", "&path=" + folder + "&secret=" + secret);
    const std::string folder_id = JsonText(answer, "folderid");
    ASSERT_FALSE(folder_id.empty()) << answer;
    // The folder keeps to loopback.
    EXPECT_TRUE(Contains(web.Action("setknownhosts", "&id=" + folder_id + "&hosts=127.0.0.1:" +
                                                         std::to_string(a_.port)),
                         "HTTP/1.1 200"));
    EXPECT_TRUE(Contains(web.Action("setfolderpref", "&id=" + folder_id +
                                                         "&usehosts=true&relay=false&"
                                                         "usetracker=false&searchlan=false&"
                                                         "transferpriority=0"),
                         "HTTP/1.1 200"));
    a_.Start(secret, false, "127.0.0.1:" + std::to_string(b_.port));

    ASSERT_TRUE(WaitFor([&] { return Contains(b_.Log(), "folder error 102 (scope 3)"); }))
        << Logs();
    ASSERT_TRUE(WaitFor([&] {
        answer = web.Action("getnotifications");
        return Contains(answer, "\"type\":\"foldererror\"");
    })) << answer
        << b_.Log();
    EXPECT_EQ(CountOf(answer, "\"type\":\"foldererror\""), 1u) << answer;
    EXPECT_TRUE(Contains(answer, "\"folder\":\"" + folder_id + "\"")) << answer;
    EXPECT_TRUE(Contains(answer, "\"error\":102")) << answer;
    EXPECT_TRUE(Contains(answer, "You are running low on disk space.")) << answer;
    // The page's long poll heard of it.
    std::string events;
    EXPECT_TRUE(WaitFor([&] {
        events += web.Action("events");
        return Contains(events, "\"id\":38,");
    })) << events;
    EXPECT_TRUE(Contains(events, "foldererror")) << events;

    // Room again: the error clears (the drives are looked at once a minute),
    // the files arrive and the notification goes.
    ASSERT_EQ(unlink(filler.c_str()), 0);
    ASSERT_TRUE(WaitFor([&] { return Contains(b_.Log(), "folder error 102 (scope 3) cleared"); }))
        << Logs();
    EXPECT_TRUE(WaitFor([&] {
        answer = web.Action("getnotifications");
        return Contains(answer, "\"value\":[]");
    })) << answer;
    EXPECT_FALSE(Contains(b_.Log(), "assert failed")) << b_.Log();
    EXPECT_EQ(b_.Stop(), 0) << b_.Output();
    EXPECT_EQ(a_.Stop(), 0) << a_.Output();
}

// The device folder's files of kind `type` in its "notifications" folder.
size_t StoredRecords(const Device& device, const std::string& type) {
    std::error_code error;
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(device.dir + "/store", error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(".SyncUser", 0) != 0) continue;
        std::error_code inner;
        for (const auto& file :
             std::filesystem::directory_iterator(entry.path() / "notifications", inner))
            if (file.path().extension() == ".dat" &&
                Contains(ReadFile(file.path().string()), std::to_string(type.size()) + ":" + type))
                ++count;
    }
    return count;
}

// The new-version banner joins the device folder once it exists: one now,
// one dated a week on (not listed yet). A restart reads both back from the
// device folder and adds none.
TEST_F(NotificationsProgramTest, TheBannerIsAddedOncePerInstallationAndKeptInTheDeviceFolder) {
    MakeDevices();
    const std::string config = a_.dir + "/sync.conf";
    std::ofstream(config) << "{\"agree_to_EULA\": \"yes\", \"listening_port\": " << a_.port
                          << ", \"use_upnp\": false, \"device_name\": \"first-device\", "
                             "\"webui\": {\"listen\": \"127.0.0.1:0\", "
                             "\"login\": \"admin\", \"password\": \"pass word\"}}";
    const std::string secret_file = dir_ + "/device-folder-secret.txt";
    a_.pid = program_test::LaunchWithConfig(
        a_.dir, config, -1, -1, VUDI_DEVICE_FOLDER_DRIVER,
        {"--md-create", secret_file, "--md-known-host", "127.0.0.1:" + std::to_string(b_.port)});
    ASSERT_TRUE(WaitFor([&] { return !ReadFile(secret_file).empty(); })) << a_.Output() << a_.Log();
    ASSERT_TRUE(WaitFor([&] { return StoredRecords(a_, "promo_md_local") == 2; }))
        << a_.Output() << a_.Log();
    WebuiClient web(a_, "admin:pass word");
    ASSERT_TRUE(web.WaitForPort()) << a_.Log();
    ASSERT_TRUE(web.OpenSession()) << a_.Log();
    std::string answer = web.Action("getnotifications");
    EXPECT_EQ(CountOf(answer, "\"type\":\"promo_md_local\""), 1u) << answer;
    EXPECT_TRUE(Contains(answer, "\"event_type\":6")) << answer;
    // Dated by the wall clock.
    const std::string date = answer.substr(answer.find("\"date\":") + 7, 10);
    EXPECT_LE(std::llabs(std::stoll(date) - static_cast<long long>(time(nullptr))), 600) << answer;
    EXPECT_EQ(a_.Stop(), 0) << a_.Output();

    // The port of the run before is no answer.
    std::remove((a_.dir + "/store/http.port").c_str());
    a_.pid = program_test::LaunchWithConfig(a_.dir, config);
    ASSERT_TRUE(web.WaitForPort()) << a_.Log();
    ASSERT_TRUE(web.OpenSession()) << a_.Log();
    ASSERT_TRUE(WaitFor([&] {
        answer = web.Action("getnotifications");
        return Contains(answer, "promo_md_local");
    })) << answer
        << a_.Log();
    EXPECT_EQ(CountOf(answer, "\"type\":\"promo_md_local\""), 1u) << answer;
    // Deleting it marks it used in the device folder, and it is listed no more.
    const std::string id = JsonText(answer, "id");
    ASSERT_FALSE(id.empty()) << answer;
    answer = web.Action("deletenotification", "&id=" + id);
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200")) << answer;
    EXPECT_FALSE(Contains(answer, "\"error\"")) << answer;
    answer = web.Action("getnotifications");
    EXPECT_TRUE(Contains(answer, "\"value\":[]")) << answer;
    EXPECT_EQ(StoredRecords(a_, "promo_md_local"), 2u);
    EXPECT_FALSE(Contains(a_.Log(), "Failed to add 3.0 Vudi first time launch notification"));
    EXPECT_FALSE(Contains(a_.Log(), "assert failed")) << a_.Log();
    EXPECT_EQ(a_.Stop(), 0) << a_.Output();
}

}  // namespace
