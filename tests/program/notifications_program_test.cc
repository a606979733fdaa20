// The user's notification list as a browser reaches it: a folder out of disk
// space on a device of its own gives one notification however many times
// the space runs out, the page's long poll hears of it as event 38, and it
// goes once the disk has room again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/program/small_file_system.h"
#include "tests/program/started_program_test.h"
#include "tests/program/two_devices.h"
#include "tests/program/webui_client.h"

namespace {

using program_test::Contains;
using program_test::CountOf;
using program_test::Device;
using program_test::JsonText;
using program_test::ReadFile;
using program_test::SmallFileSystem;
using program_test::WaitFor;
using program_test::WebuiClient;
using program_test::WriteFiller;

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

// The device folder's files of kind `type` in its "notifications" folder, in
// the storage folder under `dir`.
size_t StoredRecords(const std::string& dir, const std::string& type) {
    std::error_code error;
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir + "/store", error)) {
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

// The text of the device folder's notification file of `id` under `dir`;
// false when there is none.
bool ReadRecordFile(const std::string& dir, const std::string& id, std::string* text) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir + "/store", error)) {
        if (entry.path().filename().string().rfind(".SyncUser", 0) != 0) continue;
        const std::filesystem::path file = entry.path() / "notifications" / (id + ".dat");
        std::error_code inner;
        if (!std::filesystem::exists(file, inner)) continue;
        *text = ReadFile(file.string());
        return true;
    }
    return false;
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
    ASSERT_TRUE(WaitFor([&] { return StoredRecords(a_.dir, "promo_md_local") == 2; }))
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
    // The record marked used reaches its file with the device folder's save,
    // which a loaded machine may run after this listing, and the folder's
    // next load removes it as spent: either way it is never stored unused
    // again, and the banner of a week on stays.
    std::string stored;
    EXPECT_TRUE(WaitFor([&] {
        return !ReadRecordFile(a_.dir, id, &stored) || Contains(stored, "7:md_usedi1e");
    })) << stored;
    EXPECT_GE(StoredRecords(a_.dir, "promo_md_local"), 1u);
    EXPECT_TRUE(WaitFor([&] {
        return StoredRecords(a_.dir, "promo_md_local") ==
               (ReadRecordFile(a_.dir, id, &stored) ? 2u : 1u);
    })) << StoredRecords(a_.dir, "promo_md_local");
    EXPECT_FALSE(Contains(a_.Log(), "Failed to add 3.0 Vudi first time launch notification"));
    EXPECT_FALSE(Contains(a_.Log(), "assert failed")) << a_.Log();
    EXPECT_EQ(a_.Stop(), 0) << a_.Output();
}

// A program with the command API on, driven by curl; folders under "data".
struct ApiProgram {
    std::string dir;
    std::string peer_port;
    std::string http_port;
    pid_t pid = -1;

    ~ApiProgram() { Kill(); }
    // With `device_host`, the device folder finds the user's other device
    // there. A `peer_port` set before is kept.
    bool Launch(const std::string& at, const std::string& device_host = std::string()) {
        dir = at;
        for (const char* sub : {"", "/home", "/store", "/data"}) mkdir((dir + sub).c_str(), 0700);
        if (peer_port.empty()) peer_port = std::to_string(program_test::FreePort());
        const std::string config = dir + "/sync.conf";
        std::ofstream(config) << "{\"agree_to_EULA\": \"yes\", \"use_upnp\": false, "
                              << "\"listening_port\": " << peer_port
                              << ", \"webui\": {\"listen\": \"127.0.0.1:0\"}, "
                                 "\"net.enable_api\": true, \"directory_root\": \""
                              << dir << "/data\", \"service_folders.known_hosts\": \""
                              << device_host
                              << "\", \"service_folders.use_tracker\": false, "
                                 "\"service_folders.use_relay\": false, "
                                 "\"service_folders.use_lan_broadcast\": false, "
                                 "\"folder_defaults.use_tracker\": false, "
                                 "\"folder_defaults.use_relay\": false, "
                                 "\"folder_defaults.lan_discovery_mode\": 0}";
        pid = program_test::LaunchWithConfig(dir, config);
        return WaitFor([&] {
            http_port = ReadFile(dir + "/store/http.port");
            return !http_port.empty() && Contains(Call({"method=get_version"}), "version");
        });
    }
    // One command; each pair "name=value" is sent URL-encoded, with the
    // program's id standing for the session's token.
    std::string Call(const std::vector<std::string>& pairs) {
        std::string command = "curl -s -G 'http://127.0.0.1:" + http_port + "/api'";
        for (const std::string& pair : pairs) command += " --data-urlencode '" + pair + "'";
        return program_test::Shell(command +
                                   " --data-urlencode 'pid_as_token=" + std::to_string(pid) + "'");
    }
    std::string Log() const { return ReadFile(dir + "/store/sync.log"); }
    void Kill() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

// The number after `"key":` in a JSON answer; empty when absent.
std::string NotificationJsonNumber(const std::string& answer, const std::string& key) {
    const std::string marker = "\"" + key + "\":";
    const size_t at = answer.find(marker);
    if (at == std::string::npos) return std::string();
    const size_t start = at + marker.size();
    return answer.substr(start, answer.find_first_not_of("-0123456789", start) - start);
}

// The owner "ann" hands the user "bob" of `guest` a link to a managed folder
// of hers, waiting for approval; the guest joins it as "j" and she approves
// the request, with read and write access.
void GrantManagedFolder(ApiProgram& owner, ApiProgram& guest) {
    EXPECT_EQ(owner.Call({"method=set_identity", "username=ann"}), R"({"error":0})");
    const std::string bob = JsonText(guest.Call({"method=get_identity"}), "id");
    ASSERT_FALSE(bob.empty()) << guest.Log();
    const std::string mine = owner.dir + "/data/m";
    const std::string added = owner.Call({"method=add_folder", "dir=" + mine});
    const std::string id = NotificationJsonNumber(added, "id");
    ASSERT_FALSE(id.empty()) << added << owner.Log();
    const std::string link = JsonText(
        owner.Call({"method=generate_link", "id=" + id, "access=3", "approval=2"}), "link");
    ASSERT_FALSE(link.empty()) << owner.Log();
    const std::string joined =
        guest.Call({"method=add_folder", "dir=" + guest.dir + "/data/j", "link=" + link});
    const std::string guest_id = NotificationJsonNumber(joined, "id");
    ASSERT_FALSE(guest_id.empty()) << joined << guest.Log();
    guest.Call({"method=set_folder_hosts", "id=" + guest_id, "hosts=127.0.0.1:" + owner.peer_port});
    std::string invite;
    ASSERT_TRUE(WaitFor([&] {
        invite = JsonText(owner.Call({"method=get_requests"}), "invite");
        return !invite.empty();
    })) << owner.Log()
        << guest.Log();
    EXPECT_EQ(owner.Call({"method=approve_request", "folder_id=" + id, "invite=" + invite,
                          "user_id=" + bob, "permissions=3"}),
              R"({"error":0})");
}

// A user given access to a managed folder by its owner: the user's device
// records the change in its device folder and lists it.
TEST_F(NotificationsProgramTest, AnAccessGrantedToAManagedFolderIsListedByTheUsersDevice) {
    ApiProgram owner;
    ApiProgram guest;
    ASSERT_TRUE(owner.Launch(dir_ + "/owner")) << owner.Log();
    ASSERT_TRUE(guest.Launch(dir_ + "/guest")) << guest.Log();
    EXPECT_EQ(guest.Call({"method=set_identity", "username=bob"}), R"({"error":0})");
    EXPECT_EQ(guest.Call({"method=connect_my_devices", "secret="}), R"({"error":0})");
    ASSERT_NO_FATAL_FAILURE(GrantManagedFolder(owner, guest));

    std::string listed;
    EXPECT_TRUE(WaitFor([&] {
        listed = guest.Call({"method=get_notifications"});
        return Contains(listed, "\"type\":\"acl\"");
    })) << listed
        << guest.Log();
    EXPECT_TRUE(Contains(listed, "\"foldername\":\"j\"")) << listed;
    EXPECT_TRUE(Contains(listed, "\"newaccess\":3")) << listed;
    // The author is the owner, by name; the record is kept in the device
    // folder, for the user's other devices.
    EXPECT_TRUE(Contains(listed, "\"authorname\":\"ann\"")) << listed;
    EXPECT_TRUE(WaitFor([&] { return StoredRecords(guest.dir, "acl") == 1; })) << guest.Log();
    // The owner, with no device folder, keeps no such record.
    EXPECT_EQ(owner.Call({"method=get_notifications"}), R"({"value":[]})");
    EXPECT_FALSE(Contains(owner.Log() + guest.Log(), "assert failed"));
}

// The id of the first listed record of kind `type`; empty when none is. A
// record's keys come sorted, so its id is the last one before its kind.
std::string RecordId(const std::string& listed, const std::string& type) {
    const size_t kind = listed.find("\"type\":\"" + type + "\"");
    if (kind == std::string::npos) return std::string();
    const std::string marker = "\"id\":\"";
    const size_t at = listed.rfind(marker, kind);
    if (at == std::string::npos) return std::string();
    const size_t start = at + marker.size();
    return listed.substr(start, listed.find('"', start) - start);
}

// The user's second device, linked to the first through the device folder,
// lists the access record the first one made, by the same id; deleted
// there, it goes from the first device too.
TEST_F(NotificationsProgramTest, AnAccessRecordReachesTheUsersSecondDeviceThroughTheDeviceFolder) {
    ApiProgram owner;
    ApiProgram guest;
    ApiProgram second;
    guest.peer_port = std::to_string(program_test::FreePort());
    do second.peer_port = std::to_string(program_test::FreePort());
    while (second.peer_port == guest.peer_port);
    ASSERT_TRUE(owner.Launch(dir_ + "/owner")) << owner.Log();
    ASSERT_TRUE(guest.Launch(dir_ + "/guest", "127.0.0.1:" + second.peer_port)) << guest.Log();
    ASSERT_TRUE(second.Launch(dir_ + "/second", "127.0.0.1:" + guest.peer_port)) << second.Log();
    EXPECT_EQ(guest.Call({"method=set_identity", "username=bob"}), R"({"error":0})");
    EXPECT_EQ(guest.Call({"method=connect_my_devices", "secret="}), R"({"error":0})");
    const std::string devices_secret = JsonText(guest.Call({"method=get_my_devices"}), "secret");
    ASSERT_EQ(devices_secret.size(), 33u) << guest.Log();
    EXPECT_EQ(second.Call({"method=connect_my_devices", "secret=" + devices_secret}),
              R"({"error":0})");
    const auto logs = [&] { return "guest:\n" + guest.Log() + "\nsecond:\n" + second.Log(); };
    for (ApiProgram* device : {&guest, &second}) {
        ASSERT_TRUE(WaitFor([&] {
            return CountOf(device->Call({"method=get_my_devices"}), "\"peerid\"") == 2;
        })) << device->Call({"method=get_my_devices"})
            << logs();
    }
    // The second device took the user of the device folder it joined.
    EXPECT_EQ(JsonText(second.Call({"method=get_identity"}), "id"),
              JsonText(guest.Call({"method=get_identity"}), "id"));
    EXPECT_FALSE(Contains(second.Call({"method=get_notifications"}), "\"type\":\"acl\""));

    ASSERT_NO_FATAL_FAILURE(GrantManagedFolder(owner, guest));
    std::string first_listed;
    ASSERT_TRUE(WaitFor([&] {
        first_listed = guest.Call({"method=get_notifications"});
        return Contains(first_listed, "\"type\":\"acl\"");
    })) << first_listed
        << guest.Log();
    const std::string id = RecordId(first_listed, "acl");
    ASSERT_FALSE(id.empty()) << first_listed;
    std::string listed;
    EXPECT_TRUE(WaitFor([&] {
        listed = second.Call({"method=get_notifications"});
        return Contains(listed, "\"type\":\"acl\"");
    })) << listed
        << logs();
    EXPECT_EQ(CountOf(listed, "\"type\":\"acl\""), 1u) << listed;
    EXPECT_EQ(RecordId(listed, "acl"), id) << listed;
    EXPECT_TRUE(Contains(listed, "\"foldername\":\"j\"")) << listed;
    EXPECT_TRUE(Contains(listed, "\"newaccess\":3")) << listed;
    EXPECT_TRUE(Contains(listed, "\"authorname\":\"ann\"")) << listed;
    EXPECT_TRUE(WaitFor([&] { return StoredRecords(second.dir, "acl") == 1; })) << second.Log();
    // Deleted on the second device, it goes from the first as well.
    EXPECT_EQ(second.Call({"method=delete_notification", "id=" + id}), R"({"error":0})");
    EXPECT_FALSE(Contains(second.Call({"method=get_notifications"}), "\"type\":\"acl\""));
    EXPECT_TRUE(WaitFor([&] {
        return !Contains(guest.Call({"method=get_notifications"}), "\"type\":\"acl\"");
    })) << guest.Call({"method=get_notifications"})
        << logs();
    EXPECT_FALSE(Contains(owner.Log() + guest.Log() + second.Log(), "assert failed"));
    EXPECT_FALSE(Contains(guest.Log() + second.Log(), devices_secret)) << "secret in a log";
}

}  // namespace
