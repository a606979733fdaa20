// Two programs on loopback linked into one user's devices the way a browser
// does it: the "My devices" actions over "/gui/?action=...". The devices
// find each other only through known hosts (no local network, tracker or
// relay), for the device folder and for the user's folders alike.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/program/program_launch.h"
#include "tests/program/started_program_test.h"
#include "tests/program/two_devices.h"
#include "tests/program/webui_client.h"

namespace {

using program_test::Contains;
using program_test::Device;
using program_test::JsonText;
using program_test::ReadFile;
using program_test::WaitFor;
using program_test::WebuiClient;

class DeviceLinkProgramTest : public program_test::TwoDevicesTest {
protected:
    void SetUp() override {
        TwoDevicesTest::SetUp();
        MakeDevices();
        for (Device* device : {&a_, &b_})
            std::ofstream(device->dir + "/store/debug.txt") << "FFFFFFFF\n0\n";
    }
    // `device`, named `name`, with the web UI on loopback; it finds `other`
    // only as its known host.
    void Start(Device& device, const std::string& name, const Device& other) {
        Start(device, name, "127.0.0.1:" + std::to_string(other.port), false);
    }
    // With `lan`, the devices also find each other by their pings on the
    // local network, as any folder key without known hosts needs.
    void Start(Device& device, const std::string& name, const std::string& host, bool lan) {
        std::filesystem::create_directories(device.dir + "/folders");
        const std::string config = device.dir + "/sync.conf";
        std::ofstream(config)
            << "{\"agree_to_EULA\": \"yes\", \"device_name\": \"" << name
            << "\", \"listening_port\": " << device.port
            << ", \"use_upnp\": false, \"webui\": {\"listen\": \"127.0.0.1:0\", "
               "\"login\": \"admin\", \"password\": \"pw\"}, "
               "\"folders_storage_path\": \""
            << device.dir << "/folders\", \"service_folders.known_hosts\": \"" << host
            << "\", \"service_folders.use_tracker\": false, \"service_folders.use_relay\": false, "
               "\"service_folders.use_lan_broadcast\": "
            << (lan ? "true" : "false") << ", \"folder_defaults.known_hosts\": \"" << host
            << "\", \"folder_defaults.use_tracker\": false, \"folder_defaults.use_relay\": false, "
               "\"folder_defaults.lan_discovery_mode\": "
            << (lan ? 3 : 0) << "}";
        device.pid = program_test::LaunchWithConfig(device.dir, config, -1, device.netns);
    }
    // A failure's message opens with where each device's joining stands, so
    // that the first lines of a cut-down test log already say it.
    std::string Logs() const {
        return "a: " + JoinState(a_) + "\nb: " + JoinState(b_) + "\na:\n" + a_.Log() + "\nb:\n" +
               b_.Log();
    }
    // The device folder controller's last word, and how often the device's
    // folders met a peer and failed to open a tunnel.
    static std::string JoinState(const Device& device) {
        std::istringstream lines(device.Log());
        std::string line, last;
        int connected = 0, refused = 0;
        while (std::getline(lines, line)) {
            if (line.find("Master Folder Controller: ") != std::string::npos ||
                line.find("[load identity]") != std::string::npos)
                last = line;
            connected += line.find("]: connected") != std::string::npos;
            refused += line.find("failed to open tunnel") != std::string::npos;
        }
        return "last \"" + last + "\", met peers " + std::to_string(connected) +
               " times, tunnels failed " + std::to_string(refused) + " times";
    }
    // The device folders' directories in the device's storage folder.
    static int DeviceFolderDirectories(const Device& device) {
        int found = 0;
        for (const auto& entry : std::filesystem::directory_iterator(device.dir + "/store"))
            found += entry.path().filename().string().rfind(".SyncUser", 0) == 0;
        return found;
    }
    static std::string Encoded(const std::string& text) {
        std::string out;
        for (unsigned char c : text) {
            if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
                out.push_back(static_cast<char>(c));
            } else {
                char hex[4];
                snprintf(hex, sizeof hex, "%%%02X", c);
                out += hex;
            }
        }
        return out;
    }
};

TEST_F(DeviceLinkProgramTest, ALinkJoinsTheSecondDeviceAndFoldersFollowTheSyncLevel) {
    Start(a_, "first device", b_);
    Start(b_, "second-device", a_);
    WebuiClient web_a(a_, "admin:pw");
    WebuiClient web_b(b_, "admin:pw");
    ASSERT_TRUE(web_a.WaitForPort()) << Logs();
    ASSERT_TRUE(web_b.WaitForPort()) << Logs();
    ASSERT_TRUE(web_a.OpenSession()) << Logs();
    ASSERT_TRUE(web_b.OpenSession()) << Logs();

    // Without a device folder the page says so.
    std::string answer = web_b.Action("getmfdevices");
    EXPECT_TRUE(Contains(answer, "Master folder not present")) << answer;
    EXPECT_TRUE(Contains(web_b.Action("defaultsynclevel"), "\"value\":-1"));

    // The first device makes the user's identity and device folder.
    answer = web_a.Action("setuseridentity", "&username=alice");
    ASSERT_TRUE(Contains(answer, "HTTP/1.1 200")) << answer;
    answer = web_a.Action("setmfsecret");
    ASSERT_TRUE(Contains(answer, "\"error\":0")) << answer;
    ASSERT_TRUE(Contains(web_a.Action("setdefaultsynclevel", "&synclevel=2"), "HTTP/1.1 200"));
    answer = web_a.Action("connectdevicelink");
    const std::string link = JsonText(answer, "value");
    ASSERT_EQ(link.rfind("pnsync://M", 0), 0u) << answer;
    EXPECT_TRUE(Contains(link, "/?t=mf&st=mf&dn=first%20device")) << link;

    // Malformed links join nothing, nor does one carrying a secret of
    // someone's shared folder as a device folder's.
    const std::string share = JsonText(web_a.Action("secret"), "secret");
    ASSERT_EQ(share.size(), 33u);
    for (const std::string& bad :
         {std::string("pnsync://"), std::string("http://x/?t=mf&st=mf"),
          link.substr(0, link.find("/?")) + "/?t=xx&st=mf",
          link.substr(0, link.find("/?")) + "/?t=mf&st=zz",
          link.substr(0, link.find("/?")) + "/?t=mf&st=", link.substr(0, link.find("/?")),
          link.substr(0, link.find("/?")) + ":80/?t=mf&st=mf", "pnsync://" + share + "/?t=mf&st=mf",
          std::string("pnsync://AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA/?t=mf&st=mf"),
          std::string("pnsync://%ZZ/?t=mf&st=mf")}) {
        answer = web_b.Action("applyconnectdevicelink", "&link=" + Encoded(bad));
        EXPECT_TRUE(Contains(answer, "\"error\":1,")) << bad << answer;
    }
    EXPECT_TRUE(Contains(web_b.Action("getmfdevices"), "Master folder not present"));

    // A device with a device folder of its own user is refused the link and
    // keeps its folder.
    ASSERT_TRUE(Contains(web_b.Action("setuseridentity", "&username=bob"), "HTTP/1.1 200"));
    ASSERT_TRUE(Contains(web_b.Action("setmfsecret"), "\"error\":0"));
    const std::string bobs = JsonText(web_b.Action("getmasterfolder"), "secret");
    ASSERT_EQ(bobs.size(), 33u);
    answer = web_b.Action("applyconnectdevicelink", "&link=" + Encoded(link));
    EXPECT_TRUE(Contains(answer, "\"error\":601")) << answer;
    EXPECT_EQ(JsonText(web_b.Action("getmasterfolder"), "secret"), bobs);
    // Once it left that one, its own identity gives way to the user's of the
    // device folder it joins.
    ASSERT_TRUE(Contains(web_b.Action("disconnectmf"), "\"error\":0"));
    ASSERT_TRUE(Contains(web_b.Action("setuseridentity", "&username=bob"), "HTTP/1.1 200"));

    // The second device follows the link and is then listed on both sides.
    answer = web_b.Action("applyconnectdevicelink", "&link=" + Encoded(link));
    ASSERT_TRUE(Contains(answer, "\"error\":0")) << answer;
    // A second link while this one joins is refused.
    answer = web_b.Action("applyconnectdevicelink", "&link=" + Encoded(link));
    EXPECT_TRUE(Contains(answer, "\"error\":601")) << answer;
    ASSERT_TRUE(Contains(web_b.Action("setdefaultsynclevel", "&synclevel=2"), "HTTP/1.1 200"));
    auto lists_both = [&](WebuiClient& web) {
        const std::string devices = web.Action("getmfdevices");
        return Contains(devices, "\"name\":\"first device\"") &&
               Contains(devices, "\"name\":\"second-device\"");
    };
    ASSERT_TRUE(WaitFor([&] { return lists_both(web_b); }))
        << Logs() << web_b.Action("getmfdevices");
    ASSERT_TRUE(WaitFor([&] { return lists_both(web_a); }))
        << Logs() << web_a.Action("getmfdevices");
    EXPECT_TRUE(Contains(web_b.Action("getmasterfolder"), "\"secret\":\"M")) << Logs();
    EXPECT_TRUE(Contains(web_b.Action("useridentity"), "alice")) << web_b.Action("useridentity");
    EXPECT_FALSE(Contains(web_b.Action("useridentity"), "bob"));

    // A folder added on the first device appears on the second at level 2,
    // in the folders location, and its file arrives.
    std::filesystem::create_directories(a_.dir + "/photos");
    std::ofstream(a_.dir + "/photos/cat.txt") << "meow";
    answer = web_a.Action("addsyncfolder", "&path=" + a_.dir + "/photos&secret=&force=true");
    ASSERT_TRUE(Contains(answer, "\"folderid\"")) << answer;
    const std::string folder_id = JsonText(answer, "folderid");
    EXPECT_TRUE(WaitFor([&] { return ReadFile(b_.dir + "/folders/photos/cat.txt") == "meow"; }))
        << Logs();
    EXPECT_TRUE(Contains(web_b.Action("getdisconnectedfolders"), "\"value\":[]"));

    // A device renamed on the first device shows its new name on the second.
    const std::string devices = web_a.Action("getmfdevices");
    const size_t second = devices.find("\"name\":\"second-device\"");
    ASSERT_NE(second, std::string::npos) << devices;
    // The peer id of the record named second-device: the "id" before it.
    const size_t id_at = devices.rfind("\"id\":\"", second);
    const std::string second_id = devices.substr(id_at + 6, 32);
    answer = web_a.Action("renamedevice", "&peerid=" + second_id + "&name=laptop");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200")) << answer;
    EXPECT_TRUE(WaitFor([&] {
        return Contains(web_b.Action("getmfdevices"), "\"name\":\"laptop\"");
    })) << Logs();
    EXPECT_TRUE(WaitFor([&] {
        return Contains(web_a.Action("getmfdevices"), "\"name\":\"laptop\"");
    })) << Logs();

    // At level 0 a new folder only shows as one of the other devices'.
    ASSERT_TRUE(Contains(web_b.Action("setdefaultsynclevel", "&synclevel=0"), "HTTP/1.1 200"));
    EXPECT_TRUE(Contains(web_b.Action("defaultsynclevel"), "\"value\":0"));
    std::filesystem::create_directories(a_.dir + "/music");
    std::ofstream(a_.dir + "/music/song.txt") << "la";
    answer = web_a.Action("addsyncfolder", "&path=" + a_.dir + "/music&secret=&force=true");
    ASSERT_TRUE(Contains(answer, "\"folderid\"")) << answer;
    // The devices know the folder by an id of their own.
    std::string music_id;
    EXPECT_TRUE(WaitFor([&] {
        const std::string other = web_b.Action("getdisconnectedfolders");
        music_id = JsonText(other, "folderid");
        return Contains(other, "\"name\":\"music\"");
    })) << Logs();
    struct stat info {};
    EXPECT_NE(stat((b_.dir + "/folders/music").c_str(), &info), 0);
    // Taking it by hand brings it, and its file.
    answer = web_b.Action("adddisconnectedfolder", "&folderid=" + music_id);
    EXPECT_TRUE(Contains(answer, "\"path\":\"" + b_.dir + "/folders/music\"")) << answer;
    EXPECT_TRUE(WaitFor([&] { return ReadFile(b_.dir + "/folders/music/song.txt") == "la"; }))
        << Logs();
    // The usage statistics count the folder taken, and each device's first
    // meeting of another.
    EXPECT_TRUE(WaitFor([&] {
        return Contains(b_.Log(), "Stat: usage event syncMD/dFolderAdded");
    })) << Logs();
    EXPECT_TRUE(WaitFor([&] { return Contains(a_.Log(), "Stat: usage event syncMD/connect"); }))
        << Logs();
    EXPECT_TRUE(WaitFor([&] { return Contains(b_.Log(), "Stat: usage event syncMD/connect"); }))
        << Logs();
    answer = web_b.Action("adddisconnectedfolder", "&folderid=abc");
    EXPECT_TRUE(Contains(answer, "'folderid' parameter must be a number")) << answer;
    answer = web_b.Action("adddisconnectedfolder");
    EXPECT_TRUE(Contains(answer, "can't find folder by folderid")) << answer;

    // A folder removed from all devices goes from both; its files stay.
    answer = web_a.Action("removefolder", "&folderid=" + folder_id + "&fromalldevices=true");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200")) << answer;
    EXPECT_TRUE(WaitFor([&] {
        return !Contains(web_b.Action("getsyncfolders"), b_.dir + "/folders/photos");
    })) << Logs();
    EXPECT_EQ(ReadFile(b_.dir + "/folders/photos/cat.txt"), "meow");
    EXPECT_EQ(ReadFile(a_.dir + "/photos/cat.txt"), "meow");
    EXPECT_FALSE(Contains(web_b.Action("getdisconnectedfolders"), "\"name\":\"photos\""));

    // No secret reaches a log.
    const std::string secret = link.substr(9, 33);
    EXPECT_FALSE(Contains(a_.Log(), secret)) << "secret in a's log";
    EXPECT_FALSE(Contains(b_.Log(), secret)) << "secret in b's log";
}

TEST_F(DeviceLinkProgramTest, SupportCommandsRemakeTheDeviceFolderAndALeftOneGoesAfterItsWait) {
    Start(a_, "first device", b_);
    WebuiClient web(a_, "admin:pw");
    ASSERT_TRUE(web.WaitForPort()) << Logs();
    ASSERT_TRUE(web.OpenSession()) << Logs();
    ASSERT_TRUE(Contains(web.Action("setuseridentity", "&username=alice"), "HTTP/1.1 200"));
    ASSERT_TRUE(Contains(web.Action("setmfsecret"), "\"error\":0"));
    const std::string first = JsonText(web.Action("getmasterfolder"), "secret");
    ASSERT_EQ(first.size(), 33u);
    std::string answer;

    // The shared storages take a JSON object and refuse what is none.
    const struct {
        const char* action;
        const char* value;
        const char* status;
    } kStorage[] = {
        {"setmdlocalstorage", "&value=%7B%22theme%22%3A%22dark%22%7D", "HTTP/1.1 200"},
        {"setmdlocalstorage", "&value=%7Bbroken", "HTTP/1.1 500"},
        {"setmdlocalstorage", "&value=", "HTTP/1.1 500"},
        {"setmdlocalstorage", "&value=%7B%22n%22%3A5%7D", "HTTP/1.1 500"},
        {"setmdcommands", "&value=%7B%22c1%22%3A%22rescan%22%7D", "HTTP/1.1 200"},
        {"setmdcommands", "&value=%5B1%5D", "HTTP/1.1 500"},
    };
    for (const auto& c : kStorage) {
        answer = web.Action(c.action, c.value);
        EXPECT_TRUE(Contains(answer, c.status)) << c.action << c.value << "\n" << answer;
        if (!Contains(c.status, "200")) {
            EXPECT_TRUE(Contains(answer, "Failed to set data")) << answer;
        }
    }
    EXPECT_TRUE(
        Contains(web.Action("mdlocalstorage"), "\"value\":\"{\\\"theme\\\":\\\"dark\\\"}\""))
        << web.Action("mdlocalstorage");
    EXPECT_TRUE(Contains(web.Action("mdcommands"), "rescan")) << web.Action("mdcommands") << Logs();

    // Malformed commands change nothing.
    const struct {
        const char* cmd;
        const char* error;
    } kBad[] = {
        {"vtcmd%20support", "invalid command format"},
        {"vtcmd%20support%20md_apply", "invalid command format"},
        {"other%20support%20md_new", "invalid command format"},
        {"vtcmd%20helper%20md_new", "unknown command"},
        {"vtcmd%20support%20md_old", "unknown support command"},
    };
    for (const auto& bad : kBad)
        EXPECT_TRUE(Contains(web.Action("runcommand", std::string("&cmd=") + bad.cmd), bad.error))
            << bad.cmd;
    EXPECT_TRUE(Contains(web.Action("runcommand"), "cmd is empty"));
    answer = web.Action("runcommand", "&cmd=vtcmd%20support%20md_apply%20nosecret");
    EXPECT_TRUE(Contains(answer, "{\"error\":201,\"reload\":false}")) << answer;
    EXPECT_EQ(JsonText(web.Action("getmasterfolder"), "secret"), first);

    // "md_new" leaves the device folder at once and makes a new one.
    answer = web.Action("runcommand", "&cmd=vtcmd%20support%20md_new");
    EXPECT_TRUE(Contains(answer, "{\"error\":0,\"reload\":true}")) << answer;
    const std::string second = JsonText(web.Action("getmasterfolder"), "secret");
    EXPECT_EQ(second.size(), 33u);
    EXPECT_NE(second, first);
    EXPECT_TRUE(WaitFor([&] { return Contains(a_.Log(), "delete disconnected folder"); }))
        << Logs();
    // The device folder left went with its directory.
    EXPECT_EQ(DeviceFolderDirectories(a_), 1) << Logs();

    // A secret that is no device folder's leaves the device without one,
    // and says so.
    const std::string other = JsonText(web.Action("secret"), "secret");
    answer = web.Action("runcommand", "&cmd=vtcmd%20support%20md_apply%20" + other);
    EXPECT_TRUE(Contains(answer, "{\"error\":201,\"reload\":false}")) << answer;
    EXPECT_TRUE(Contains(web.Action("getmasterfolder"), "{\"secret\":\"\"}"));
    EXPECT_TRUE(WaitFor([&] {
        return Contains(a_.Log(), "support command left no device folder");
    })) << Logs();
    answer = web.Action("runcommand", "&cmd=vtcmd%20support%20md_new");
    EXPECT_TRUE(Contains(answer, "{\"error\":0,\"reload\":true}")) << answer;

    // Leaving the device folder keeps it aside for its wait, then removes
    // it from the program with its directory.
    const size_t deletions = a_.Log().rfind("delete disconnected folder");
    answer = web.Action("disconnectmf");
    EXPECT_TRUE(Contains(answer, "\"error\":0")) << answer;
    EXPECT_TRUE(Contains(web.Action("getmasterfolder"), "{\"secret\":\"\"}"));
    EXPECT_EQ(a_.Log().rfind("delete disconnected folder"), deletions);
    EXPECT_TRUE(Contains(web.Action("disconnectmf"), "\"error\":100"));
    EXPECT_EQ(DeviceFolderDirectories(a_), 1) << Logs();
    EXPECT_TRUE(WaitFor([&] { return a_.Log().rfind("delete disconnected folder") != deletions; }))
        << Logs();
    EXPECT_TRUE(WaitFor([&] { return DeviceFolderDirectories(a_) == 0; })) << Logs();

    // Joining a device folder no other device holds: after the wait for a
    // first peer the folder stops, and the page reads that from its status.
    answer = web.Action("applyconnectdevicelink",
                        "&link=" + Encoded("pnsync://" + first + "/?t=mf&st=mf&dn=x"));
    ASSERT_TRUE(Contains(answer, "\"error\":0")) << answer;
    EXPECT_TRUE(Contains(web.Action("getmasterfolder"), "\"status\":0"));
    EXPECT_TRUE(WaitFor([&] { return Contains(web.Action("getmasterfolder"), "\"status\":3"); }))
        << web.Action("getmasterfolder") << Logs();
    EXPECT_TRUE(WaitFor([&] {
        return Contains(a_.Log(), "no device of the user came within 60 seconds");
    })) << Logs();
}

// The user moves the program's storage folder, its state inside: the device
// folder restored from that state is found in the storage folder's new place.
TEST_F(DeviceLinkProgramTest, TheDeviceFolderFollowsAMovedStorageFolder) {
    Start(a_, "first device", b_);
    WebuiClient before(a_, "admin:pw");
    ASSERT_TRUE(before.WaitForPort()) << Logs();
    ASSERT_TRUE(before.OpenSession()) << Logs();
    ASSERT_TRUE(Contains(before.Action("setuseridentity", "&username=alice"), "HTTP/1.1 200"));
    ASSERT_TRUE(Contains(before.Action("setmfsecret"), "\"error\":0"));
    const std::string secret = JsonText(before.Action("getmasterfolder"), "secret");
    ASSERT_EQ(secret.size(), 33u);
    ASSERT_EQ(a_.Stop(), 0) << a_.Output();
    const std::string moved = a_.dir + "-moved";
    std::filesystem::rename(a_.dir, moved);
    a_.dir = moved;
    std::filesystem::remove(a_.dir + "/store/http.port");
    Start(a_, "first device", b_);
    WebuiClient web(a_, "admin:pw");
    ASSERT_TRUE(web.WaitForPort()) << a_.Log();
    ASSERT_TRUE(web.OpenSession()) << a_.Log();
    EXPECT_EQ(JsonText(web.Action("getmasterfolder"), "secret"), secret) << a_.Log();
    EXPECT_TRUE(Contains(web.Action("getmasterfolder"), "\"status\":")) << a_.Log();
    EXPECT_TRUE(WaitFor([&] {
        return Contains(web.Action("getmfdevices"), "\"name\":\"first device\"");
    })) << web.Action("getmfdevices")
        << a_.Log();
    EXPECT_TRUE(WaitFor([&] {
        return Contains(a_.Log(), "the device folder is in the storage folder: " + a_.dir);
    })) << a_.Log();
    ASSERT_EQ(DeviceFolderDirectories(a_), 1);
    // What changes is written in the new place.
    const std::string own = JsonText(web.Action("getmfdevices"), "id");
    ASSERT_EQ(own.size(), 32u);
    ASSERT_TRUE(
        Contains(web.Action("renamedevice", "&peerid=" + own + "&name=moved"), "HTTP/1.1 200"));
    std::string record;
    for (const auto& entry : std::filesystem::directory_iterator(a_.dir + "/store"))
        if (entry.path().filename().string().rfind(".SyncUser", 0) == 0)
            record = entry.path().string() + "/devices/" + own + "/info.dat";
    EXPECT_TRUE(WaitFor([&] { return Contains(ReadFile(record), "5:moved"); }))
        << ReadFile(record) << a_.Log();
}

// A device without a device folder shows a link that asks for one: the
// device that follows it hands its device folder's secret over to the first
// one through the link's own secret, which only the two hold. That secret is
// no folder's, so the devices find each other by their pings on one local
// network: two network namespaces joined by a veth pair.
TEST_F(DeviceLinkProgramTest, ALinkOfADeviceWithoutDeviceFolderGetsTheDeviceFolderHandedOver) {
    program_test::Namespaces spaces("vdl", {"a", "b"});
    const auto make = [&] {
        if (!spaces.Make()) return false;
        if (!program_test::Ip("link add name " + spaces.name(0) + " netns " + spaces.name(0) +
                              " type veth peer name " + spaces.name(1) + " netns " +
                              spaces.name(1)))
            return false;
        for (size_t i = 0; i < 2; ++i) {
            const std::string in = "-n " + spaces.name(i) + " ";
            if (!program_test::Ip(in + "addr add 10.78.0." + std::to_string(i + 1) + "/24 dev " +
                                  spaces.name(i)) ||
                !program_test::Ip(in + "link set " + spaces.name(i) + " up") ||
                !program_test::Ip(in + "link set lo up") ||
                !program_test::Ip(in + "route add default dev " + spaces.name(i)))
                return false;
        }
        return spaces.Open();
    };
    if (geteuid() != 0 || !make()) GTEST_SKIP() << "network namespaces are refused here";
    a_.netns = spaces.fd(0);
    b_.netns = spaces.fd(1);
    a_.port = b_.port = 41113;
    Start(a_, "first device", "10.78.0.2:41113", true);
    Start(b_, "second-device", "10.78.0.1:41113", true);
    WebuiClient web_a(a_, "admin:pw");
    WebuiClient web_b(b_, "admin:pw");
    web_a.SetNamespace(spaces.name(0));
    web_b.SetNamespace(spaces.name(1));
    ASSERT_TRUE(web_a.WaitForPort()) << Logs();
    ASSERT_TRUE(web_b.WaitForPort()) << Logs();
    ASSERT_TRUE(WaitFor([&] { return web_a.OpenSession(); })) << Logs();
    ASSERT_TRUE(WaitFor([&] { return web_b.OpenSession(); })) << Logs();

    // Every call without a device folder makes a new hand-over.
    const std::string first_link = JsonText(web_b.Action("connectdevicelink"), "value");
    std::string answer = web_b.Action("connectdevicelink");
    const std::string link = JsonText(answer, "value");
    ASSERT_EQ(link.rfind("pnsync://A", 0), 0u) << answer;
    EXPECT_TRUE(Contains(link, "/?t=mf&st=if&dn=second-device")) << link;
    EXPECT_NE(first_link.substr(0, 42), link.substr(0, 42));
    // A device without the user's identity cannot make the device folder
    // such a link asks for.
    answer = web_b.Action("applyconnectdevicelink", "&link=" + Encoded(first_link));
    EXPECT_TRUE(Contains(answer, "\"error\":205")) << answer;

    answer = web_a.Action("setuseridentity", "&username=alice");
    ASSERT_TRUE(Contains(answer, "HTTP/1.1 200")) << answer;
    answer = web_a.Action("setmfsecret");
    ASSERT_TRUE(Contains(answer, "\"error\":0")) << answer;
    const std::string secret = JsonText(web_a.Action("getmasterfolder"), "secret");
    ASSERT_EQ(secret.size(), 33u);
    answer = web_a.Action("applyconnectdevicelink", "&link=" + Encoded(link));
    ASSERT_TRUE(Contains(answer, "\"error\":0")) << answer;

    // The second device got the device folder of the first, its identity
    // with it, and both list both devices.
    EXPECT_TRUE(WaitFor([&] {
        return JsonText(web_b.Action("getmasterfolder"), "secret") == secret;
    })) << Logs();
    auto lists_both = [&](WebuiClient& web) {
        const std::string devices = web.Action("getmfdevices");
        return Contains(devices, "\"name\":\"first device\"") &&
               Contains(devices, "\"name\":\"second-device\"");
    };
    EXPECT_TRUE(WaitFor([&] { return lists_both(web_b); })) << Logs();
    EXPECT_TRUE(WaitFor([&] { return lists_both(web_a); })) << Logs();
    // With a device folder the link carries that folder's own secret.
    answer = web_b.Action("connectdevicelink");
    EXPECT_TRUE(Contains(answer, "pnsync://" + secret + "/?t=mf&st=mf")) << answer;
    EXPECT_FALSE(Contains(a_.Log(), secret)) << "secret in a's log";
    EXPECT_FALSE(Contains(b_.Log(), secret)) << "secret in b's log";
}

}  // namespace
