// The preferences window's and the folder pages' actions as a browser calls
// them on running programs: folder preferences, device settings, the proxy,
// advanced settings, share links between two programs, the transfer queue,
// moving and removing a folder, and the update check against a stand-in
// update server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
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
using program_test::Shell;
using program_test::WaitFor;
using program_test::WebuiClient;

bool PageActionsExists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

// A body of bytes that no small window repeats.
std::string PageActionsBytes(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed) % 251);
    return bytes;
}

class WebuiPageActionsProgramTest : public TempFolderTest {
protected:
    void TearDown() override {
        for (Device* device : {&a_, &b_}) device->Kill();
        if (server_pid_ > 0) {
            kill(server_pid_, SIGTERM);
            waitpid(server_pid_, nullptr, 0);
        }
        TempFolderTest::TearDown();
    }
    void StartWithWebui(Device& device, const std::string& extra = "") {
        const std::string config = device.dir + "/sync.conf";
        std::ofstream(config) << "{\"agree_to_EULA\": \"yes\", \"listening_port\": " << device.port
                              << ", \"use_upnp\": false, \"lazy_indexing\": false, "
                                 "\"webui\": {\"listen\": \"127.0.0.1:0\", "
                                 "\"login\": \"admin\", \"password\": \"pw\"}"
                              << extra << "}";
        device.pid = program_test::LaunchWithConfig(device.dir, config);
    }
    // Both devices, each with its web UI open; the receiving device's
    // configuration may add keys.
    void StartBoth(const std::string& extra_b = "") {
        ASSERT_TRUE(a_.MakeFolders(dir_, "a"));
        ASSERT_TRUE(b_.MakeFolders(dir_, "b"));
        a_.port = program_test::FreePort();
        do b_.port = program_test::FreePort();
        while (b_.port == a_.port);
        StartWithWebui(a_);
        StartWithWebui(b_, extra_b);
        ASSERT_TRUE(web_a_.WaitForPort()) << a_.Log();
        ASSERT_TRUE(web_a_.OpenSession()) << a_.Log();
        ASSERT_TRUE(web_b_.WaitForPort()) << b_.Log();
        ASSERT_TRUE(web_b_.OpenSession()) << b_.Log();
    }
    // Adds a folder of a new secret at the path; its transfer id.
    std::string AddFolder(WebuiClient& web, const std::string& path, std::string* secret) {
        *secret = JsonText(web.Action("secret"), "secret");
        return JsonText(
            web.Action("addsyncfolder", "&force=true&path=" + path + "&secret=" + *secret),
            "folderid");
    }
    // Only the known host: no tracker, relay or local network search.
    void KnowOnly(WebuiClient& web, const std::string& id, const Device& other) {
        EXPECT_TRUE(Contains(web.Action("setknownhosts", "&id=" + id + "&hosts=127.0.0.1:" +
                                                             std::to_string(other.port)),
                             "HTTP/1.1 200"));
        EXPECT_TRUE(Contains(web.Action("setfolderpref", "&id=" + id +
                                                             "&usehosts=true&relay=false&"
                                                             "usetracker=false&searchlan=false&"
                                                             "transferpriority=0"),
                             "HTTP/1.1 200"));
    }
    std::string Logs() const { return "a:\n" + a_.Log() + "\nb:\n" + b_.Log(); }

    Device a_;
    Device b_;
    WebuiClient web_a_{a_, "admin:pw"};
    WebuiClient web_b_{b_, "admin:pw"};
    pid_t server_pid_ = -1;
};

TEST_F(WebuiPageActionsProgramTest, PreferencesSettingsProxyAndAdvancedSettingsRoundTrip) {
    ASSERT_TRUE(b_.MakeFolders(dir_, "b"));
    b_.port = program_test::FreePort();
    StartWithWebui(b_);
    ASSERT_TRUE(web_b_.WaitForPort()) << b_.Log();
    ASSERT_TRUE(web_b_.OpenSession()) << b_.Log();
    std::string secret;
    const std::string id = AddFolder(web_b_, b_.dir + "/folder", &secret);
    ASSERT_FALSE(id.empty());

    // A refused priority changes nothing else of the request.
    std::string answer = web_b_.Action("setfolderpref", "&id=" + id +
                                                            "&relay=false&deletetotrash=false"
                                                            "&transferpriority=5");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 500")) << answer;
    EXPECT_TRUE(Contains(answer, "Priority value is not valid")) << answer;
    answer = web_b_.Action("folderpref", "&id=" + id);
    EXPECT_TRUE(Contains(answer, "\"relay\":true")) << answer;
    EXPECT_TRUE(Contains(answer, "\"deletetotrash\":true")) << answer;
    EXPECT_TRUE(Contains(answer, "\"readonlysecret\":\"")) << answer;
    EXPECT_FALSE(Contains(answer, "\"override\"")) << answer;
    EXPECT_FALSE(Contains(answer, secret)) << answer;

    answer = web_b_.Action("setfolderpref", "&id=" + id +
                                                "&relay=false&usetracker=false&deletetotrash=false"
                                                "&paused=true&transferpriority=3");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200")) << answer;
    answer = web_b_.Action("folderpref", "&id=" + id);
    for (const char* part :
         {"\"relay\":false", "\"usetracker\":false", "\"deletetotrash\":false", "\"paused\":true",
          "\"transferpriority\":3", "\"selectivesync\":false"})
        EXPECT_TRUE(Contains(answer, part)) << part << "\n" << answer;
    EXPECT_TRUE(
        Contains(web_b_.Action("folderpref", "&id=999999"), "can't find folder by folderid"));

    // Selective sync: switched on, then one unknown file asked for (nothing
    // to do); the archive's lookup takes only a Base64 hash.
    answer = web_b_.Action("setselectivesync", "&folderid=" + id + "&selectivesync=true");
    EXPECT_TRUE(Contains(answer, "\"value\":{\"error\":0}")) << answer;
    EXPECT_TRUE(Contains(web_b_.Action("folderpref", "&id=" + id), "\"selectivesync\":true"));
    answer = web_b_.Action("setfilemode", "&folderid=" + id + "&path=/none.txt&selected=true");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200")) << answer;
    EXPECT_TRUE(Contains(web_b_.Action("getarchivefilepath", "&folderid=" + id + "&hash="),
                         "invalid hash is specified"));
    EXPECT_TRUE(Contains(web_b_.Action("getarchivefilepath", "&folderid=" + id),
                         "'hash' value is invalid"));
    answer = web_b_.Action("getarchivefilepath", "&folderid=" + id + "&hash=AAECAwQ%3D");
    EXPECT_TRUE(Contains(answer, "\"value\":\"\"")) << answer;
    answer = web_b_.Action("setselectivesync", "&folderid=" + id + "&selectivesync=false");
    EXPECT_TRUE(Contains(answer, "\"value\":{\"error\":0}")) << answer;
    EXPECT_TRUE(Contains(web_b_.Action("setfilemode", "&folderid=" + id + "&path=/x"),
                         "The folder is not in selective sync mode"));
    EXPECT_TRUE(Contains(web_b_.Action("logpath"), b_.dir + "/store/sync.log"));

    // Known hosts: set as one text, listed one by one.
    web_b_.Action("setknownhosts", "&id=" + id + "&hosts=127.0.0.1:5555,10.0.0.1:6666");
    answer = web_b_.Action("knownhosts", "&id=" + id);
    EXPECT_TRUE(Contains(answer, "{\"index\":0,\"peer\":\"127.0.0.1:5555\"}")) << answer;
    EXPECT_TRUE(Contains(answer, "{\"index\":1,\"peer\":\"10.0.0.1:6666\"}")) << answer;

    // Device settings: port 0 is kept, 80 is not; a bad rate stops the call.
    EXPECT_TRUE(Contains(web_b_.Action("setsettings", "&listeningport=0&devicename=box%20one"),
                         "HTTP/1.1 200"));
    answer = web_b_.Action("settings");
    EXPECT_TRUE(Contains(answer, "\"listeningport\":0")) << answer;
    EXPECT_TRUE(Contains(answer, "\"devicename\":\"box one\"")) << answer;
    EXPECT_TRUE(Contains(web_b_.Action("setsettings", "&listeningport=80"), "HTTP/1.1 200"));
    EXPECT_TRUE(Contains(web_b_.Action("settings"), "\"listeningport\":0"));
    answer = web_b_.Action("setsettings", "&dlrate=0");
    EXPECT_TRUE(Contains(answer, "'dlrate' value is invalid")) << answer;
    EXPECT_TRUE(Contains(web_b_.Action("setsettings", "&dlrate=300&ulrate=-1"), "HTTP/1.1 200"));
    EXPECT_TRUE(Contains(web_b_.Action("settings"), "\"dlrate\":300"));

    // The proxy password is never shown; the mask sent back keeps it.
    EXPECT_TRUE(Contains(web_b_.Action("setproxysettings",
                                       "&type=2&addr=proxy.example&port=1080&need_auth=true"
                                       "&username=me&password=s3cret%20pw"),
                         "HTTP/1.1 200"));
    answer = web_b_.Action("proxysettings");
    EXPECT_FALSE(Contains(answer, "s3cret")) << answer;
    EXPECT_TRUE(Contains(answer, "\"password\":\"********\"")) << answer;
    EXPECT_TRUE(Contains(answer, "\"addr\":\"proxy.example\"")) << answer;
    EXPECT_TRUE(Contains(answer, "\"type\":2")) << answer;
    web_b_.Action("setproxysettings", "&password=********&type=9&port=0");
    answer = web_b_.Action("proxysettings");
    EXPECT_TRUE(Contains(answer, "\"password\":\"********\"")) << answer;
    EXPECT_TRUE(Contains(answer, "\"port\":1080")) << answer;
    EXPECT_TRUE(Contains(answer, "\"type\":2")) << answer;
    web_b_.Action("setproxysettings", "&password=&type=0");
    EXPECT_TRUE(Contains(web_b_.Action("proxysettings"), "\"password\":\"\""));
    EXPECT_FALSE(Contains(b_.Log(), "s3cret"));

    // Advanced settings: the global group and the per-folder defaults; a
    // per-folder default reaches a new folder of the running program.
    answer = web_b_.Action("advancedsettings");
    EXPECT_TRUE(Contains(answer, "{\"default_value\":")) << answer;
    EXPECT_TRUE(Contains(answer, "\"name\":\"log_size\",\"type\":\"number\"")) << answer;
    EXPECT_TRUE(Contains(answer, "\"name\":\"folder_defaults.use_tracker\",\"type\":\"boolean\""))
        << answer;
    EXPECT_TRUE(Contains(web_b_.Action("setadvancedsettings", "&nosuchsetting=1"),
                         "Failed to set property"));
    EXPECT_TRUE(Contains(web_b_.Action("setadvancedsettings", "&folder_defaults.use_tracker=false"),
                         "HTTP/1.1 200"));
    std::string other_secret;
    const std::string other = AddFolder(web_b_, b_.dir + "/second", &other_secret);
    ASSERT_FALSE(other.empty());
    EXPECT_TRUE(Contains(web_b_.Action("folderpref", "&id=" + other), "\"usetracker\":false"));

    // Moves only to where a folder may be: not into another folder, nor into
    // the storage folder or around it.
    ASSERT_EQ(mkdir((b_.dir + "/store/inside").c_str(), 0700), 0);
    for (const std::string& place :
         {b_.dir + "/store/inside", b_.dir + "/store", b_.dir, std::string("/")}) {
        answer = web_b_.Action("updatepath", "&force=true&folderid=" + other + "&newpath=" + place);
        EXPECT_TRUE(Contains(answer, "\"value\":108")) << place << "\n" << answer;
    }
    EXPECT_TRUE(Contains(web_b_.Action("getsyncfolders"), "\"path\":\"" + b_.dir + "/second\""));
    answer =
        web_b_.Action("updatepath", "&folderid=" + other + "&newpath=" + b_.dir + "/folder/in");
    EXPECT_FALSE(Contains(answer, "\"value\":0")) << answer;
    EXPECT_TRUE(PageActionsExists(b_.dir + "/second"));

    // Removal keeps the files; only its path may then be deleted.
    answer = web_b_.Action("removefolder", "&folderid=" + other);
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200")) << answer;
    EXPECT_TRUE(PageActionsExists(b_.dir + "/second"));
    answer = web_b_.Action("deletepath", "&path=" + b_.dir + "/folder");
    EXPECT_TRUE(Contains(answer, "\"value\":false")) << answer;
    EXPECT_TRUE(PageActionsExists(b_.dir + "/folder"));
    answer = web_b_.Action("deletepath", "&path=" + b_.dir + "/second");
    EXPECT_TRUE(Contains(answer, "\"value\":true")) << answer;
    EXPECT_FALSE(PageActionsExists(b_.dir + "/second"));
    EXPECT_TRUE(Contains(web_b_.Action("removefolder", "&folderid=0"),
                         "'folder' parameter is required and must be valid"));
    EXPECT_FALSE(Contains(b_.Log(), "assert failed")) << b_.Log();
    if (HasFailure()) ADD_FAILURE() << b_.Output() << b_.Log();
}

// An event raised while no poll waits is the next poll's answer: on a
// session that never polled yet, and between two polls.
TEST_F(WebuiPageActionsProgramTest, APollAnswersWithTheEventQueuedBeforeIt) {
    ASSERT_TRUE(a_.MakeFolders(dir_, "a"));
    a_.port = program_test::FreePort();
    StartWithWebui(a_);
    ASSERT_TRUE(web_a_.WaitForPort()) << a_.Log();
    ASSERT_TRUE(web_a_.OpenSession()) << a_.Log();
    for (const char* paused : {"true", "false"}) {
        SCOPED_TRACE(paused);
        EXPECT_TRUE(
            Contains(web_a_.Action("setpause", std::string("&value=") + paused), "HTTP/1.1 200"));
        const std::string answer = web_a_.Action("events");
        EXPECT_TRUE(Contains(answer, "\"id\":3,")) << answer;
        EXPECT_TRUE(Contains(answer, std::string("\\\"value\\\": ") + paused + "}")) << answer;
    }
}

// A folder's files, an empty one among them, counted alike on the device
// that made them and on the one that received them.
TEST_F(WebuiPageActionsProgramTest, BothDevicesCountTheEmptyFile) {
    StartBoth();
    std::ofstream(a_.dir + "/folder/one.txt") << "one";
    std::ofstream(a_.dir + "/folder/two.txt") << "two two";
    std::ofstream(a_.dir + "/folder/three.bin", std::ios::binary) << PageActionsBytes(70000, 3);
    std::ofstream(a_.dir + "/folder/empty.txt");
    std::string secret;
    const std::string id_a = AddFolder(web_a_, a_.dir + "/folder", &secret);
    ASSERT_FALSE(id_a.empty()) << a_.Log();
    KnowOnly(web_a_, id_a, b_);
    const std::string joined = b_.dir + "/joined";
    // The receiving device already holds a copy of two of them.
    ASSERT_EQ(mkdir(joined.c_str(), 0700), 0);
    std::ofstream(joined + "/one.txt") << "one";
    std::ofstream(joined + "/empty.txt");
    const std::string id_b =
        JsonText(web_b_.Action("addsyncfolder", "&force=true&path=" + joined + "&secret=" + secret),
                 "folderid");
    ASSERT_FALSE(id_b.empty()) << b_.Log();
    KnowOnly(web_b_, id_b, a_);
    EXPECT_TRUE(WaitFor([&] {
        return PageActionsExists(joined + "/empty.txt") && ReadFile(joined + "/one.txt") == "one" &&
               ReadFile(joined + "/two.txt") == "two two" &&
               ReadFile(joined + "/three.bin") == PageActionsBytes(70000, 3);
    })) << Logs();
    std::string answer_a;
    std::string answer_b;
    // Both cards count `files` files on this device.
    auto both_count = [&](int files) {
        const std::string count = "\"local_files\":" + std::to_string(files) + ",";
        return WaitFor([&] {
            answer_a = web_a_.Action("getsyncfolders");
            answer_b = web_b_.Action("getsyncfolders");
            return Contains(answer_a, count) && Contains(answer_b, count);
        });
    };
    EXPECT_TRUE(both_count(4)) << answer_a << "\n" << answer_b;
    EXPECT_TRUE(Contains(answer_b, "\"files\":4,")) << answer_b;

    // An empty file that comes alone, once the rest is in step.
    std::ofstream(a_.dir + "/folder/later.txt");
    web_a_.Action("rescanfolder", "&id=" + id_a);
    EXPECT_TRUE(WaitFor([&] { return PageActionsExists(joined + "/later.txt"); })) << Logs();
    EXPECT_TRUE(both_count(5)) << answer_a << "\n" << answer_b;

    // After a restart of the receiving device, the same count.
    b_.Kill();
    unlink((b_.dir + "/store/http.port").c_str());
    StartWithWebui(b_);
    ASSERT_TRUE(web_b_.WaitForPort()) << b_.Log();
    ASSERT_TRUE(web_b_.OpenSession()) << b_.Log();
    EXPECT_TRUE(both_count(5)) << answer_a << "\n" << answer_b;
}

TEST_F(WebuiPageActionsProgramTest, ALinkAddedOnTheOtherDeviceSyncsQueuesMovesAndIsRemoved) {
    // Loopback peers are local ones, which the rate limit spares unless told:
    // without it the large file below is across in a second, too soon for
    // the queue and the peers' figures (recounted every few seconds) to show
    // it on its way.
    StartBoth(", \"rate_limit_local_peers\": true");
    std::ofstream(a_.dir + "/folder/first.txt") << "first";
    std::string secret;
    const std::string id_a = AddFolder(web_a_, a_.dir + "/folder", &secret);
    ASSERT_FALSE(id_a.empty()) << a_.Log();
    KnowOnly(web_a_, id_a, b_);

    std::string answer = web_a_.Action("getsynclink", "&folderid=" + id_a + "&permissions=7");
    EXPECT_TRUE(Contains(answer, "'timelimit' parameter is required")) << answer;
    answer = web_a_.Action("getsynclink",
                           "&folderid=" + id_a + "&timelimit=0&permissions=3&linktype=pnsync");
    const std::string link = JsonText(answer, "value");
    ASSERT_FALSE(link.empty()) << answer;
    EXPECT_EQ(link.compare(0, 10, "vtlsync://"), 0) << link;
    // The link goes into a query: its reserved characters encoded.
    std::string encoded;
    for (char c : link) {
        if (isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')
            encoded += c;
        else
            encoded += "%" + std::string(1, "0123456789ABCDEF"[(c >> 4) & 0xF]) +
                       std::string(1, "0123456789ABCDEF"[c & 0xF]);
    }
    answer = web_b_.Action("parselink", "&link=" + encoded);
    EXPECT_TRUE(Contains(answer, "\"permissions\":3")) << answer;
    EXPECT_TRUE(Contains(answer, "\"name\":\"folder\"")) << answer;
    EXPECT_TRUE(Contains(web_b_.Action("parselink", "&link=vtlsync://nothing"), "invalid link"));

    // Following a link needs an identity.
    EXPECT_TRUE(Contains(web_b_.Action("setuseridentity", "&username=bee"), "HTTP/1.1 200"));
    EXPECT_TRUE(Contains(web_b_.Action("useridentity"), "\"username\":\"bee\""));
    answer = web_b_.Action("addlink", "&link=" + encoded + "&path=" + b_.dir + "/joined");
    const std::string id_b = JsonText(answer, "folderid");
    ASSERT_FALSE(id_b.empty()) << answer << Logs();
    EXPECT_TRUE(Contains(answer, "\"error\":0")) << answer;
    KnowOnly(web_b_, id_b, a_);
    EXPECT_TRUE(WaitFor([&] { return ReadFile(b_.dir + "/joined/first.txt") == "first"; }))
        << Logs();

    // A large file on its way shows in the queue of the receiving side.
    const std::string a_peer = a_.PeerId();
    ASSERT_EQ(a_peer.size(), 40u);
    web_b_.Action("setsettings", "&dlrate=200");
    const std::string large = PageActionsBytes(24 * 1048576, 7);
    std::ofstream(a_.dir + "/folder/large.bin", std::ios::binary) << large;
    web_a_.Action("rescanfolder", "&id=" + id_a);
    EXPECT_TRUE(WaitFor([&] {
        answer = web_b_.Action("queue", "&id=" + id_b + "&peer=" + a_peer);
        return Contains(answer, "{\"action\":\"down\",\"file\":\"") &&
               Contains(answer, "large.bin");
    })) << answer
        << Logs();
    EXPECT_TRUE(Contains(answer, "\"totalfiles\":1")) << answer;
    EXPECT_TRUE(Contains(web_b_.Action("queue", "&id=" + id_b + "&peer=" + a_peer + "&max=0"),
                         "'max' must be a positive number"));
    EXPECT_TRUE(Contains(web_b_.Action("queue", "&id=" + id_b + "&peer=" + std::string(40, '0')),
                         "can't find peer by peer_id"));
    // The sending peer is listed while data is in flight.
    EXPECT_TRUE(WaitFor([&] {
        answer = web_b_.Action("getpeersstat");
        return Contains(answer, "\"transfer_id\":\"" + id_b + "\"");
    })) << answer;
    EXPECT_TRUE(Contains(answer, "\"online\":true")) << answer;
    // Over loopback the tunnel is a local one of some transport.
    EXPECT_FALSE(Contains(answer, "\"connection_type\":0")) << answer;
    web_b_.Action("setsettings", "&dlrate=-1");
    EXPECT_TRUE(WaitFor([&] { return ReadFile(b_.dir + "/joined/large.bin") == large; })) << Logs();

    // Moved to an empty place, the folder goes on syncing there.
    answer = web_b_.Action("updatepath", "&folderid=" + id_b + "&newpath=" + b_.dir + "/nowhere");
    EXPECT_FALSE(Contains(answer, "\"value\":0")) << answer;
    ASSERT_EQ(mkdir((b_.dir + "/moved").c_str(), 0700), 0);
    answer = web_b_.Action("updatepath",
                           "&folderid=" + id_b + "&force=true&newpath=%20" + b_.dir + "/moved%0A");
    EXPECT_TRUE(Contains(answer, "\"value\":0")) << answer << b_.Log();
    EXPECT_TRUE(Contains(web_b_.Action("getsyncfolders"), "\"path\":\"" + b_.dir + "/moved\""));
    std::ofstream(a_.dir + "/folder/after.txt") << "after the move";
    web_a_.Action("rescanfolder", "&id=" + id_a);
    EXPECT_TRUE(WaitFor([&] { return ReadFile(b_.dir + "/moved/after.txt") == "after the move"; }))
        << Logs();
    EXPECT_TRUE(WaitFor([&] { return ReadFile(b_.dir + "/moved/first.txt") == "first"; }))
        << Logs();

    // Removed from all devices: this device lets it go and keeps the
    // files; without a device folder the other device is not told.
    answer = web_b_.Action("removefolder", "&folderid=" + id_b + "&fromalldevices=true");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200")) << answer;
    EXPECT_FALSE(Contains(web_b_.Action("getsyncfolders"), "\"folderid\":\"" + id_b + "\""));
    // The log reaches its file a moment after the removal that writes it.
    EXPECT_TRUE(WaitFor([&] {
        return Contains(b_.Log(), "Folder being removed from all devices and the files at '" +
                                      b_.dir + "/moved' are being preserved.");
    }));
    EXPECT_EQ(ReadFile(b_.dir + "/moved/after.txt"), "after the move");
    EXPECT_TRUE(Contains(web_a_.Action("getsyncfolders"), "\"folderid\":\"" + id_a + "\""));
    const std::string logs = Logs();
    EXPECT_FALSE(Contains(logs, "assert failed")) << logs;
    EXPECT_FALSE(Contains(logs, secret.substr(1, 16)));
}

TEST_F(WebuiPageActionsProgramTest, TheUpdateCheckAsksTheNamedServerAndOffersItsVersion) {
    ASSERT_TRUE(b_.MakeFolders(dir_, "b"));
    b_.port = program_test::FreePort();
    const std::string port_file = dir_ + "/update.port";
    const std::string requests = dir_ + "/update.requests";
    server_pid_ = fork();
    ASSERT_GE(server_pid_, 0);
    if (server_pid_ == 0) {
        const std::string script = std::string(VUDI_SOURCE_DIR) + "/tests/program/update_server.py";
        execlp("python3", "python3", script.c_str(), port_file.c_str(), requests.c_str(), "3141592",
               "https://get.example/new version", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_TRUE(WaitFor([&] { return !ReadFile(port_file).empty(); }));
    std::ofstream(b_.dir + "/store/debug.txt")
        << "{\"update_server\": \"http://127.0.0.1:" << ReadFile(port_file) << "/\"}";
    StartWithWebui(b_);
    ASSERT_TRUE(web_b_.WaitForPort()) << b_.Log();
    ASSERT_TRUE(web_b_.OpenSession()) << b_.Log();

    // Nothing asks the server on its own.
    std::string answer = web_b_.Action("checknewversion");
    EXPECT_TRUE(Contains(answer, "\"version\":0")) << answer;
    EXPECT_TRUE(Contains(answer, "/cfu.php")) << answer;
    EXPECT_FALSE(PageActionsExists(requests));

    EXPECT_TRUE(Contains(web_b_.Action("checkforupdate"), "HTTP/1.1 200"));
    EXPECT_TRUE(WaitFor([&] {
        answer = web_b_.Action("checknewversion");
        return Contains(answer, "\"version\":3141592");
    })) << answer
        << b_.Log();
    EXPECT_TRUE(Contains(answer, "\"url\":\"https://get.example/new version\"")) << answer;
    // The answer is visible before its log line is written.
    EXPECT_TRUE(WaitFor([&] {
        return Contains(b_.Log(), "Update check: version 3141592 offered");
    })) << b_.Log();

    // One request: the page at one slash, the parameters in name order, each
    // value encoded, the forced mark last.
    const std::string request = ReadFile(requests);
    EXPECT_EQ(request.compare(0, 9, "/cfu.php?"), 0) << request;
    EXPECT_EQ(request.find(' '), std::string::npos) << request;
    EXPECT_EQ(request.find('\n'), request.size() - 1) << request;
    for (const char* part : {"arch=", "&b=sync&", "&tbd=", "&tbu=", "&v=", "&wsu=0&forced=1\n"})
        EXPECT_TRUE(Contains(request, part)) << part << "\n" << request;
    EXPECT_LT(request.find("arch="), request.find("&b=sync"));
    EXPECT_LT(request.find("&tbu="), request.find("&v="));

    // The page may hide a newer version.
    web_b_.Action("setsettings", "&display_new_version=false");
    EXPECT_FALSE(Contains(web_b_.Action("checknewversion"), "\"version\""));
}

// How a device is connected, as the pages show it: a connection over uTP is
// direct (the transport numbers uTP 2, a relay 0), and its transport named.
TEST_F(WebuiPageActionsProgramTest, ADeviceConnectedOverUtpIsDirectAndNamesItsTransport) {
    ASSERT_TRUE(a_.MakeFolders(dir_, "a"));
    ASSERT_TRUE(b_.MakeFolders(dir_, "b"));
    a_.port = program_test::FreePort();
    do b_.port = program_test::FreePort();
    while (b_.port == a_.port);
    for (Device* device : {&a_, &b_}) StartWithWebui(*device, ", \"tunnel_protocols\": \"utp\"");
    for (WebuiClient* web : {&web_a_, &web_b_}) {
        ASSERT_TRUE(web->WaitForPort()) << Logs();
        ASSERT_TRUE(web->OpenSession()) << Logs();
    }
    std::string secret;
    const std::string id_a = AddFolder(web_a_, a_.dir + "/folder", &secret);
    ASSERT_FALSE(id_a.empty()) << Logs();
    const std::string id_b = JsonText(
        web_b_.Action("addsyncfolder", "&force=true&path=" + b_.dir + "/folder&secret=" + secret),
        "folderid");
    ASSERT_FALSE(id_b.empty()) << Logs();
    KnowOnly(web_a_, id_a, b_);
    KnowOnly(web_b_, id_b, a_);
    std::string answer;
    EXPECT_TRUE(WaitFor([&] {
        answer = web_b_.Action("getsyncfolders");
        return Contains(answer, "\"isonline\":true");
    })) << answer
        << Logs();
    EXPECT_TRUE(Contains(answer, "\"transport\":\"uTP\"")) << answer;
    EXPECT_TRUE(Contains(answer, "\"direct\":true")) << answer;
    EXPECT_FALSE(Contains(answer, "\"direct\":false")) << answer;
}

}  // namespace
