// The command-style local API ("/api?method=...") as a script meets it: curl
// against running programs on loopback, each command checked by what it did.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "sync/util/benc_json.h"
#include "tests/program/program_launch.h"
#include "tests/program/started_program_test.h"

namespace {

using program_test::Contains;
using program_test::ReadFile;
using program_test::Shell;
using Clock = std::chrono::steady_clock;
constexpr auto kApiCommandsLimit = std::chrono::seconds(120);

std::string ApiCommandsFreePort() {
    const std::string probe = Shell(
        "python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\",0)); "
        "print(s.getsockname()[1])'");
    return probe.substr(0, probe.find('\n'));
}

// One running program with the command API on, its folders under "data".
class ApiCommandsProgram {
public:
    explicit ApiCommandsProgram(const std::string& dir) : dir_(dir) {
        mkdir(dir_.c_str(), 0700);
        for (const char* name : {"/home", "/store", "/data"}) mkdir((dir_ + name).c_str(), 0700);
    }
    ~ApiCommandsProgram() { Stop(); }

    // `root`: folders may lie only under "data".
    // `extra`: more members of the configuration, each with its leading comma.
    bool Start(bool root = true, const std::string& extra = std::string()) {
        peer_port_ = ApiCommandsFreePort();
        std::ofstream(dir_ + "/sync.conf")
            << "{\"agree_to_EULA\": \"yes\", \"use_upnp\": false, \"listening_port\": "
            << peer_port_ << ", \"webui\": {\"listen\": \"127.0.0.1:0\"}, \"net.enable_api\": true"
            << (root ? ", \"directory_root\": \"" + dir_ + "/data\"" : std::string()) << extra
            << "}";
        pid_ =
            program_test::LaunchWithConfig(dir_, dir_ + "/sync.conf", -1, -1, VUDI_EXECUTABLE, {});
        const auto deadline = Clock::now() + kApiCommandsLimit;
        while (Clock::now() < deadline && waitpid(pid_, nullptr, WNOHANG) == 0) {
            port_ = ReadFile(dir_ + "/store/http.port");
            if (!port_.empty() && Contains(Get("method=get_version"), "version")) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    // Reaps the program once it ended by itself; `status` gets how.
    bool WaitForExit(std::chrono::seconds limit, int* status = nullptr) {
        const auto deadline = Clock::now() + limit;
        while (pid_ > 0 && Clock::now() < deadline) {
            int how = 0;
            if (waitpid(pid_, &how, WNOHANG) == pid_) {
                pid_ = -1;
                if (status != nullptr) *status = how;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return pid_ <= 0;
    }
    void Stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // A reading command, as anyone may send it.
    std::string Get(const std::string& query) {
        return Shell("curl -s 'http://127.0.0.1:" + port_ + "/api?" + query + "'");
    }
    // A command that changes something, with the program's id standing for
    // the session token.
    std::string Change(const std::string& query) {
        return Get(query + "&pid_as_token=" + std::to_string(pid_));
    }
    std::string Log() { return ReadFile(dir_ + "/store/sync.log"); }
    const std::string& dir() const { return dir_; }
    const std::string& port() const { return port_; }
    const std::string& peer_port() const { return peer_port_; }
    pid_t pid() const { return pid_; }

private:
    std::string dir_;
    std::string port_;
    std::string peer_port_;
    pid_t pid_ = -1;
};

// A reply's JSON.
class ApiCommandsJson {
public:
    explicit ApiCommandsJson(const std::string& text) : json_(text.c_str()) {}
    const BencodedDict& dict() const {
        const BencodedDict* dict = json_.GetResultDict();
        return dict != nullptr ? *dict : empty_;
    }
    const BencodedList* list() const {
        const BencEntity* root = json_.GetResult().GetAt(0);
        return root != nullptr ? root->AsList() : nullptr;
    }
    int64_t Int(const char* key) const { return dict().GetInt64(key, -1); }
    std::string Text(const char* key) const { return dict().GetText(key); }

private:
    mutable BencJson json_;
    BencodedDict empty_;
};

using program_test::WaitFor;

class ApiCommandsProgramTest : public program_test::StartedProgramTest {};

// A query value as a URL carries it.
std::string ApiCommandsEscaped(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            snprintf(hex, sizeof(hex), "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// The user record of `userid` in a get_folder_users reply; null when absent.
const BencodedDict* UserRecord(const ApiCommandsJson& users, const std::string& userid) {
    const BencodedList* list = users.dict().GetList("users");
    for (size_t i = 0; list != nullptr && i < list->GetCount(); ++i) {
        const BencodedDict* user = list->GetAt(i)->AsDict();
        if (user != nullptr && user->GetText("userid") == userid) return user;
    }
    return nullptr;
}

int64_t AccessOf(ApiCommandsProgram& program, const std::string& id, const std::string& userid) {
    const ApiCommandsJson users(program.Get("method=get_folder_users&id=" + id));
    const BencodedDict* user = UserRecord(users, userid);
    return user != nullptr ? user->GetInt64("access", -1) : -1;
}

// The programs' "data/f" joined as one folder, whole on `full` and selective
// on `selective`, each dialling the other, until the selective side lists
// `listed`. The folder ids land in the id arguments; false when either
// program refused the folder or the listing never came.
bool JoinSelective(ApiCommandsProgram& full, ApiCommandsProgram& selective,
                   const std::string& listed, std::string* full_id, std::string* selective_id) {
    const std::string secret = ApiCommandsJson(full.Get("method=get_secrets")).Text("read_write");
    ApiCommandsJson a(
        full.Change("method=add_folder&force=1&dir=" + full.dir() + "/data/f&secret=" + secret));
    ApiCommandsJson b(selective.Change("method=add_folder&selective_sync=1&force=1&dir=" +
                                       selective.dir() + "/data/f&secret=" + secret));
    if (a.Int("error") != 0 || b.Int("error") != 0) return false;
    *full_id = std::to_string(a.Int("id"));
    *selective_id = std::to_string(b.Int("id"));
    selective.Change("method=set_folder_hosts&id=" + *selective_id +
                     "&hosts=127.0.0.1:" + full.peer_port());
    full.Change("method=set_folder_hosts&id=" + *full_id +
                "&hosts=127.0.0.1:" + selective.peer_port());
    return WaitFor(
        [&] { return Contains(selective.Get("method=get_files&id=" + *selective_id), listed); });
}

// Selects the file at `path` of the folder for download and waits until the
// program's copy reads `content`.
bool SelectAndWait(ApiCommandsProgram& program, const std::string& id, const std::string& path,
                   const std::string& content) {
    if (program.Change("method=set_file_prefs&id=" + id + "&path=" + path + "&download=1") != "[]")
        return false;
    const std::string local = program.dir() + "/data/f/" + path;
    return WaitFor([&] { return ReadFile(local) == content; });
}

TEST_F(ApiCommandsProgramTest, TheHelpListsTheCommands) {
    const std::string help = Shell(std::string(VUDI_EXECUTABLE) + " --help");
    EXPECT_TRUE(Contains(help, "/api?method=<name>")) << help;
    std::set<std::string> words;
    std::istringstream in(help);
    for (std::string word; in >> word;) words.insert(word);
    for (const char* name : {"get_folders", "add_folder*", "shutdown*", "get_version", "set_prefs*",
                             "get_transfers", "add_transfer*"})
        EXPECT_EQ(words.count(name), 1u) << name << help;
}

TEST_F(ApiCommandsProgramTest, DispatchCodesTokensAndCallbacks) {
    ApiCommandsProgram program(dir_ + "/a");
    ASSERT_TRUE(program.Start()) << program.Log();
    EXPECT_EQ(program.Get("method=get_version"), R"({"branding":"sync","version":"3.1.2.1076"})");
    // Names are exact.
    EXPECT_EQ(program.Get("method=GET_VERSION"),
              R"({"error":1,"message":"Invalid API method name or format."})");
    EXPECT_EQ(program.Get("method=get_version&pid_as_token=1"),
              R"({"error":6,"message":"Unknown error"})");
    EXPECT_TRUE(program.Log().find("APIv1: got unexpected pid token 1") != std::string::npos ||
                WaitFor([&] { return Contains(program.Log(), "unexpected pid token 1"); },
                        std::chrono::seconds(10)));
    // A missing parameter names the command.
    EXPECT_EQ(program.Change("method=add_folder"),
              R"({"error":2,"message":"Specify all the required parameters for add_folder."})");
    // The callback wraps a success only, for a page that says it is this
    // site's; the answer is a script, never sniffed as a page.
    const std::string own_page = "-H 'Referer: http://127.0.0.1:" + program.port() + "/gui/' ";
    const std::string pid = "&pid_as_token=" + std::to_string(program.pid());
    const std::string api = "'http://127.0.0.1:" + program.port() + "/api?method=";
    std::string wrapped = Shell("curl -s -i " + own_page + api + "get_os&callback=cb" + pid + "'");
    EXPECT_TRUE(Contains(wrapped, "\r\n\r\ncb({\"os\":\"linux\"})")) << wrapped;
    EXPECT_TRUE(Contains(wrapped, "Content-Type: application/javascript\r\n")) << wrapped;
    EXPECT_TRUE(Contains(wrapped, "X-Content-Type-Options: nosniff\r\n")) << wrapped;
    EXPECT_EQ(Shell("curl -s " + own_page + api + "add_folder&callback=cb" + pid + "'"),
              R"({"error":2,"message":"Specify all the required parameters for add_folder."})");
    // A callback that is no script name gets the plain refusal, without it;
    // so does any callback from a caller that names no page of this site
    // and holds only the process id.
    for (const char* callback : {"alert(1)", "%3Cscript%3Ex()%3C/script%3E"}) {
        wrapped = Shell("curl -s -i " + own_page + api + "get_os&callback=" + callback + pid + "'");
        EXPECT_TRUE(Contains(wrapped, "HTTP/1.1 400 ERROR")) << wrapped;
        EXPECT_FALSE(Contains(wrapped, "alert") || Contains(wrapped, "script")) << wrapped;
    }
    EXPECT_TRUE(Contains(program.Change("method=get_os&callback=cb"), "invalid request"));

    // A command that changes something wants the session's token (or the
    // program's id), whatever the HTTP method, and a page of this site.
    const std::string url = "http://127.0.0.1:" + program.port() + "/api?method=";
    for (const char* command : {"shutdown", "set_prefs&device_name=x", "remove_folder&id=1"}) {
        EXPECT_TRUE(Contains(Shell("curl -s '" + url + command + "'"), "invalid request"))
            << command;
        EXPECT_TRUE(Contains(Shell("curl -s -X POST '" + url + command + "'"), "invalid request"))
            << command;
    }
    // Reading one of the program's secrets into a page's script is no read.
    EXPECT_TRUE(Contains(program.Get("method=get_folders&callback=cb"), "invalid request"));
    EXPECT_TRUE(Contains(Shell("curl -s -H 'Origin: http://evil.example' '" + url +
                               "shutdown&pid_as_token=" + std::to_string(program.pid()) + "'"),
                         "invalid request"));
    // Every call is logged from here on, with its parameters and its answer:
    // what follows must keep the secrets and the token out of those lines.
    EXPECT_EQ(program.Change("method=set_debug_options&log_mask=4294967295"), R"({"error":0})");
    // With the session's token.
    const std::string jar = dir_ + "/jar";
    const std::string page =
        Shell("curl -s -c " + jar + " 'http://127.0.0.1:" + program.port() + "/gui/token.html'");
    const std::string open = "<div id='token' style='display:none;'>";
    const size_t at = page.find(open);
    ASSERT_NE(at, std::string::npos) << page;
    const std::string token =
        page.substr(at + open.size(), page.find('<', at + open.size()) - (at + open.size()));
    EXPECT_TRUE(Contains(Shell("curl -s -b " + jar + " '" + url +
                               "set_prefs&device_name=withtoken&token=" + token + "'"),
                         "\"device_name\":\"withtoken\""));
    // Nothing ran of the refused ones: the program still answers.
    EXPECT_TRUE(Contains(program.Get("method=get_prefs"), "\"device_name\":\"withtoken\""));

    // The log shows neither a secret nor the token.
    const std::string secret =
        ApiCommandsJson(program.Get("method=get_secrets")).Text("read_write");
    ASSERT_EQ(secret.size(), 33u);
    program.Change("method=get_secrets&secret=" + secret);
    EXPECT_TRUE(WaitFor(
        [&] {
            const std::string log = program.Log();
            return Contains(log, "APIv1: [set_prefs] <-") &&
                   Contains(log, "APIv1: [get_secrets] ->");
        },
        std::chrono::seconds(10)))
        << program.Log();
    EXPECT_FALSE(Contains(program.Log(), secret));
    EXPECT_FALSE(Contains(program.Log(), token));

    // Shutdown answers first, then the program ends.
    EXPECT_EQ(program.Change("method=shutdown"), R"({"error":0})");
    EXPECT_TRUE(program.WaitForExit(std::chrono::seconds(60)));
}

TEST_F(ApiCommandsProgramTest, WrongProcessIdsSlowDownTheTokenChecksOfTheirAddress) {
    ApiCommandsProgram program(dir_ + "/a");
    ASSERT_TRUE(program.Start()) << program.Log();
    // A few wrong guesses are answered as before; then the address is
    // slowed down, and the log says so once.
    for (int guess = 2; guess < 8; ++guess) {
        if (guess == program.pid()) continue;
        EXPECT_EQ(program.Get("method=get_version&pid_as_token=" + std::to_string(guess)),
                  R"({"error":6,"message":"Unknown error"})");
    }
    EXPECT_TRUE(WaitFor(
        [&] { return Contains(program.Log(), "wrong tokens, its token checks are slowed down"); },
        std::chrono::seconds(20)))
        << program.Log();
    // The program's own caller still gets its answer, once its turn comes.
    EXPECT_EQ(program.Change("method=get_version"),
              R"({"branding":"sync","version":"3.1.2.1076"})");
}

TEST_F(ApiCommandsProgramTest, ClientPreferencesIdentityAndDebugOptions) {
    ApiCommandsProgram program(dir_ + "/a");
    ASSERT_TRUE(program.Start()) << program.Log();
    ApiCommandsJson prefs(
        program.Change("method=set_prefs&lang=de&download_limit=0&upload_limit=50"
                       "&device_name=box&tunnel_compress_delay_size=12345"));
    EXPECT_EQ(prefs.Text("lang_iso"), "de");
    EXPECT_EQ(prefs.Int("lang"), 'd' | ('e' << 8));
    EXPECT_EQ(prefs.Int("download_limit"), 0);
    EXPECT_EQ(prefs.Int("upload_limit"), 50);
    EXPECT_EQ(prefs.Text("device_name"), "box");
    EXPECT_EQ(prefs.Int("tunnel_compress_delay_size"), 12345);
    EXPECT_EQ(ApiCommandsJson(program.Change("method=set_prefs&lang=0")).Text("lang_iso"), "en");
    // The reply shows the port listened on.
    ApiCommandsJson port(program.Change("method=set_prefs&listening_port=4000"));
    EXPECT_GT(port.Int("listening_port"), 0);
    // Saved: the settings file holds the new upload limit.
    EXPECT_TRUE(WaitFor(
        [&] { return Contains(ReadFile(program.dir() + "/store/settings.dat"), "max_ul_rate"); },
        std::chrono::seconds(20)));

    EXPECT_EQ(program.Get("method=get_identity"), R"({"id":"","username":""})");
    EXPECT_EQ(program.Change("method=set_identity&username=%20%09ann%0D%0A"), R"({"error":0})");
    ApiCommandsJson identity(program.Get("method=get_identity"));
    EXPECT_EQ(identity.Text("username"), "ann");
    EXPECT_EQ(identity.Text("id").size(), 52u);
    EXPECT_EQ(program.Change("method=set_identity"),
              R"({"error":2,"message":"Specify all the required parameters for set_identity."})");

    EXPECT_EQ(program.Change("method=set_debug_options&log_mask=0x10"),
              R"({"error":3,"message":"Invalid parameter"})");
    EXPECT_EQ(program.Change("method=set_debug_options&log_mask=4294967295"), R"({"error":0})");
    EXPECT_EQ(
        program.Change("method=set_debug_options"),
        R"({"error":2,"message":"Specify all the required parameters for set_debug_options."})");
    EXPECT_EQ(program.Change("method=set_speed_limits&up=1&down=2&transport=tcp"),
              R"({"error":3,"message":"Invalid parameter"})");
    EXPECT_EQ(program.Change("method=set_speed_limits&up=1&down=2&transport=TCP"),
              R"({"error":0})");
    ApiCommandsJson peer(program.Get("method=get_peerid"));
    EXPECT_EQ(peer.Int("error"), 0);
    EXPECT_EQ(peer.Text("peerid").size(), 32u);
    EXPECT_EQ(program.Get("method=get_os"), R"({"os":"linux"})");
    EXPECT_EQ(ApiCommandsJson(program.Get("method=get_num_active_torrents")).Int("num"), 0);

    // Without a device folder, and with notifications this build does not keep.
    EXPECT_EQ(program.Get("method=get_my_devices"), R"({"error":602})");
    EXPECT_EQ(program.Change("method=set_my_devices&sync_level=3"),
              R"({"error":3,"message":"Invalid parameter"})");
    EXPECT_EQ(program.Change("method=set_my_devices&sync_level=1"), R"({"error":602})");
    EXPECT_EQ(program.Change("method=add_to_device&peerid=x&id=1&mode=1"), R"({"error":602})");
    EXPECT_EQ(program.Change("method=set_local_storage&data=%7B%7D"), R"({"error":602})");
    EXPECT_EQ(program.Get("method=get_md_commands"), R"({"error":602})");
    EXPECT_EQ(program.Change("method=disconnect_my_devices"), R"({"error":100})");
    EXPECT_EQ(program.Get("method=get_notifications"), R"({"value":[]})");
    EXPECT_EQ(program.Change("method=delete_notification&id=n1"), R"({"error":1})");
    EXPECT_EQ(program.Change("method=debug_create_marketing_notifications&json=%5B%5D"),
              R"({"error":1})");
    EXPECT_EQ(program.Change("method=debug_create_marketing_notifications&json=%5B"),
              R"({"error":3,"message":"Invalid parameter"})");
}

TEST_F(ApiCommandsProgramTest, TheDeviceFolderIsMadeReadAndLeft) {
    ApiCommandsProgram program(dir_ + "/a");
    ASSERT_TRUE(program.Start(false)) << program.Log();
    // A new device folder is the identity's.
    EXPECT_EQ(program.Change("method=connect_my_devices&secret="), R"({"error":205})");
    EXPECT_EQ(program.Change("method=set_identity&username=ann"), R"({"error":0})");
    EXPECT_EQ(program.Change("method=connect_my_devices&secret="), R"({"error":0})");
    EXPECT_EQ(program.Change("method=connect_my_devices&secret="), R"({"error":601})");
    const std::string text = program.Get("method=get_my_devices");
    ApiCommandsJson devices(text);
    EXPECT_EQ(devices.Int("error"), 0) << text;
    EXPECT_EQ(devices.Text("secret").size(), 33u) << text;
    EXPECT_EQ(devices.Int("connected"), 1) << text;
    const BencodedList* list = devices.dict().GetList("devices");
    ASSERT_NE(list, nullptr) << text;
    ASSERT_EQ(list->GetCount(), 1u) << text;
    const std::string own = ApiCommandsJson(program.Get("method=get_peerid")).Text("peerid");
    EXPECT_EQ(list->GetAt(0)->AsDict()->GetText("peerid"), own);
    // The device folder is none of the user's folders.
    EXPECT_EQ(program.Get("method=get_folders"), "[]");
    // Shared storage: set, read back, a text that does not parse changes
    // nothing.
    EXPECT_EQ(program.Change("method=set_local_storage&data=%7B%22k%22%3A%22v%22%7D"),
              R"({"error":0})");
    EXPECT_EQ(program.Change("method=set_local_storage&data=%7Bnot"), R"({"error":0})");
    EXPECT_EQ(program.Get("method=get_local_storage"), R"({"data":{"k":"v"},"error":0})");
    EXPECT_EQ(program.Change("method=set_md_commands&data=%7B%22c%22%3A%22d%22%7D"),
              R"({"error":0})");
    EXPECT_EQ(program.Get("method=get_md_commands"), R"({"data":{"c":"d"},"error":0})");
    // A device or folder record the device folder does not hold.
    EXPECT_EQ(program.Change("method=add_to_device&peerid=" + own + "&id=77&mode=1"),
              R"({"error":3,"message":"Invalid parameter"})");
    EXPECT_EQ(program.Change("method=remove_from_device&peerid=AAAA&id=77"),
              R"({"error":3,"message":"Invalid parameter"})");
    EXPECT_EQ(program.Change("method=set_remote_device_name&peerid=" + own + "&name="),
              R"({"error":3,"message":"Invalid parameter"})");
    EXPECT_EQ(program.Change("method=set_my_devices&sync_level=3"),
              R"({"error":3,"message":"Invalid parameter"})");
    // Left: the identity goes with it.
    EXPECT_EQ(program.Change("method=disconnect_my_devices"), R"({"error":0})");
    EXPECT_EQ(program.Get("method=get_my_devices"), R"({"error":602})");
    EXPECT_EQ(program.Change("method=disconnect_my_devices"), R"({"error":100})");
}

// A folder made with no secret is the identity's own: its owner lists its
// users, hands out a link that waits for approval, answers the request the
// second program's user makes, and changes what that user may do, which
// reaches the second program.
TEST_F(ApiCommandsProgramTest, AManagedFolderHasUsersAndAnswersAccessRequests) {
    ApiCommandsProgram owner(dir_ + "/a");
    ApiCommandsProgram guest(dir_ + "/b");
    ASSERT_TRUE(owner.Start()) << owner.Log();
    ASSERT_TRUE(guest.Start()) << guest.Log();
    const std::string mine = owner.dir() + "/data/m";
    // Without an identity there is no one to own it.
    EXPECT_EQ(ApiCommandsJson(owner.Change("method=add_folder&dir=" + mine)).Int("error"), 205);
    ASSERT_EQ(owner.Change("method=set_identity&username=ann"), R"({"error":0})");
    ASSERT_EQ(guest.Change("method=set_identity&username=bob"), R"({"error":0})");
    const std::string ann = ApiCommandsJson(owner.Get("method=get_identity")).Text("id");
    const std::string bob = ApiCommandsJson(guest.Get("method=get_identity")).Text("id");
    ASSERT_EQ(ann.size(), 52u);

    // Outside the allowed folders: refused, nothing made.
    EXPECT_EQ(
        ApiCommandsJson(owner.Change("method=add_folder&dir=" + owner.dir() + "/m")).Int("error"),
        108);
    struct stat info;
    EXPECT_NE(stat((owner.dir() + "/m").c_str(), &info), 0);
    ApiCommandsJson added(owner.Change("method=add_folder&dir=" + mine));
    ASSERT_EQ(added.Int("error"), 0) << owner.Log();
    const std::string id = std::to_string(added.Int("id"));
    std::ofstream(mine + "/shared.txt") << "managed bytes";
    ASSERT_TRUE(WaitFor([&] {
        return Contains(owner.Get("method=get_files&id=" + id), "shared.txt");
    })) << owner.Log();

    ApiCommandsJson users(owner.Get("method=get_folder_users&id=" + id));
    EXPECT_EQ(users.Int("error"), 0);
    EXPECT_EQ(users.Text("selfid"), ann);
    ASSERT_NE(users.dict().GetList("users"), nullptr);
    EXPECT_EQ(users.dict().GetList("users")->GetCount(), 1u);
    const BencodedDict* self = UserRecord(users, ann);
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(self->GetText("name"), "ann");
    EXPECT_EQ(self->GetInt64("access", -1), 4);
    // Unknown user; a known one with nothing to change; the type it has.
    EXPECT_EQ(owner.Change("method=set_user_prefs&id=" + id + "&userid=" + bob), R"({"error":2})");
    EXPECT_EQ(owner.Change("method=set_user_prefs&id=" + id + "&userid=" + ann), R"({"error":0})");
    EXPECT_EQ(owner.Change("method=set_user_prefs&id=" + id + "&userid=" + ann + "&access=4"),
              R"({"error":3})");
    EXPECT_EQ(owner.Change("method=set_user_prefs&id=" + id),
              R"({"error":2,"message":"Specify all the required parameters for set_user_prefs."})");

    // A read-write link that always asks the owner.
    ApiCommandsJson link(owner.Change("method=generate_link&id=" + id + "&access=3&approval=2"));
    ASSERT_EQ(link.Int("error"), 0);
    ASSERT_FALSE(link.Text("link").empty());
    EXPECT_EQ(owner.Get("method=get_requests"), R"({"error":0,"requests":[]})");
    const std::string joined = guest.dir() + "/data/j";
    ApiCommandsJson followed(guest.Change("method=add_folder&dir=" + joined +
                                          "&link=" + ApiCommandsEscaped(link.Text("link"))));
    ASSERT_EQ(followed.Int("error"), 0) << guest.Log();
    const std::string guest_id = std::to_string(followed.Int("id"));
    guest.Change("method=set_folder_hosts&id=" + guest_id +
                 "&hosts=127.0.0.1:" + owner.peer_port());

    // The request waits for the owner.
    std::string invite;
    ASSERT_TRUE(WaitFor([&] {
        const ApiCommandsJson requests(owner.Get("method=get_requests"));
        const BencodedList* list = requests.dict().GetList("requests");
        if (list == nullptr || list->GetCount() == 0) return false;
        const BencodedDict* request = list->GetAt(0)->AsDict();
        EXPECT_EQ(request->GetInt64("folder_id", -1), added.Int("id"));
        EXPECT_EQ(request->GetText("user_id"), bob);
        invite = request->GetText("invite");
        return true;
    })) << owner.Log()
        << guest.Log();
    ASSERT_FALSE(invite.empty());
    EXPECT_FALSE(Contains(guest.Get("method=get_files&id=" + guest_id), "shared.txt"));
    std::string lower = bob;
    for (char& c : lower) c = static_cast<char>(tolower(c));
    const std::string approve = "method=approve_request&folder_id=" + id + "&invite=" + invite;
    EXPECT_EQ(owner.Change(approve + "&user_id=" + lower + "&permissions=3"),
              R"({"error":3,"message":"Invalid parameter"})");
    EXPECT_EQ(
        owner.Change(approve + "&user_id=" + bob),
        R"({"error":2,"message":"Specify all the required parameters for approve_request."})");
    EXPECT_EQ(owner.Change(approve + "&user_id=" + bob + "&permissions=3"), R"({"error":0})");
    EXPECT_EQ(owner.Get("method=get_requests"), R"({"error":0,"requests":[]})");
    EXPECT_EQ(owner.Change(approve + "&user_id=" + bob + "&permissions=3"),
              R"({"error":3,"message":"Invalid parameter"})");

    // Admitted: the folder's file arrives, and the owner lists the new user.
    ASSERT_TRUE(WaitFor([&] { return ReadFile(joined + "/shared.txt") == "managed bytes"; }))
        << owner.Log() << guest.Log();
    ASSERT_TRUE(WaitFor([&] { return AccessOf(owner, id, bob) == 3; }))
        << owner.Get("method=get_folder_users&id=" + id);
    // The guest is no owner: it changes nothing, whatever it asks.
    EXPECT_EQ(guest.Change("method=set_user_prefs&id=" + guest_id + "&userid=" + ann + "&access=1"),
              R"({"error":1})");
    EXPECT_EQ(AccessOf(guest, guest_id, ann), 4)
        << guest.Get("method=get_folder_users&id=" + guest_id);

    // Made read-only by the owner: the change reaches the guest's copy of
    // the access list.
    EXPECT_EQ(owner.Change("method=set_user_prefs&id=" + id + "&userid=" + bob + "&access=2"),
              R"({"error":0})");
    EXPECT_EQ(AccessOf(owner, id, bob), 2);
    EXPECT_TRUE(WaitFor([&] { return AccessOf(guest, guest_id, bob) == 2; }))
        << guest.Get("method=get_folder_users&id=" + guest_id) << guest.Log();

    // The folder, its owner and its users come back after a restart.
    EXPECT_EQ(owner.Change("method=shutdown"), R"({"error":0})");
    ASSERT_TRUE(owner.WaitForExit(std::chrono::seconds(60)));
    ASSERT_TRUE(owner.Start()) << owner.Log();
    // Transfer ids are the run's own: the folder is found by its place.
    const ApiCommandsJson listed(owner.Get("method=get_folders"));
    ASSERT_TRUE(listed.list() != nullptr && listed.list()->GetCount() == 1u) << owner.Log();
    EXPECT_EQ(listed.list()->GetAt(0)->AsDict()->GetText("dir"), mine);
    const std::string again = std::to_string(listed.list()->GetAt(0)->AsDict()->GetInt64("id", 0));
    EXPECT_EQ(AccessOf(owner, again, ann), 4) << owner.Get("method=get_folders");
    EXPECT_EQ(AccessOf(owner, again, bob), 2);
    EXPECT_EQ(owner.Change("method=set_user_prefs&id=" + again + "&userid=" + bob + "&access=3"),
              R"({"error":0})");
}

// The device folder lives in the program's storage folder, which is no
// user's place for the directory root to limit.
TEST_F(ApiCommandsProgramTest, TheDeviceFolderIsMadeUnderADirectoryRoot) {
    ApiCommandsProgram program(dir_ + "/a");
    ASSERT_TRUE(program.Start()) << program.Log();
    ASSERT_EQ(program.Change("method=set_identity&username=ann"), R"({"error":0})");
    EXPECT_EQ(program.Change("method=connect_my_devices&secret="), R"({"error":0})");
    ApiCommandsJson devices(program.Get("method=get_my_devices"));
    EXPECT_EQ(devices.Int("error"), 0);
    EXPECT_EQ(devices.Int("connected"), 1);
    const BencodedDict* info = devices.dict().GetDict("info");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->GetText("dir").rfind(program.dir() + "/store/", 0), 0u) << info->GetText("dir");
    // A user's folder is still held to the root.
    ApiCommandsJson outside(
        program.Change("method=add_folder&dir=" + program.dir() + "/store/x&secret=" +
                       ApiCommandsJson(program.Get("method=get_secrets")).Text("read_write")));
    EXPECT_EQ(outside.Int("error"), 108);
}

TEST_F(ApiCommandsProgramTest, FoldersAreAddedChangedAndRemoved) {
    ApiCommandsProgram program(dir_ + "/a");
    ASSERT_TRUE(program.Start()) << program.Log();
    const std::string data = program.dir() + "/data";
    ApiCommandsJson secrets(program.Get("method=get_secrets"));
    const std::string secret = secrets.Text("read_write");
    ASSERT_EQ(secret.size(), 33u);
    EXPECT_FALSE(secrets.Text("read_only").empty());
    EXPECT_FALSE(secrets.Text("share_id").empty());
    EXPECT_TRUE(Contains(program.Get("method=get_secrets&type=encryption"), "\"encryption\""));
    EXPECT_EQ(program.Get("method=get_secrets&secret=nonsense"),
              R"({"error":3,"message":"Invalid secret."})");

    mkdir((data + "/f").c_str(), 0700);
    std::ofstream(data + "/f/a.txt") << "hello";
    mkdir((data + "/f/sub").c_str(), 0700);
    // Outside the allowed folders, or climbing out of them: refused, nothing made.
    ApiCommandsJson outside(
        program.Change("method=add_folder&dir=" + data + "/../x&secret=" + secret));
    EXPECT_EQ(outside.Int("error"), 108);
    EXPECT_FALSE(outside.Text("message").empty());
    struct stat info;
    EXPECT_NE(stat((program.dir() + "/x").c_str(), &info), 0);
    ApiCommandsJson added(
        program.Change("method=add_folder&dir=" + data + "/f&secret=" + secret + "&force=1"));
    ASSERT_EQ(added.Int("error"), 0) << program.Log();
    const std::string id = std::to_string(added.Int("id"));
    // Indexed: the file shows with its pieces.
    ASSERT_TRUE(WaitFor([&] {
        return Contains(program.Get("method=get_files&id=" + id), "a.txt");
    })) << program.Get("method=get_files&id=" + id);
    ApiCommandsJson files(program.Get("method=get_files&secret=" + secret + "&path=a.txt"));
    ASSERT_NE(files.list(), nullptr);
    ASSERT_EQ(files.list()->GetCount(), 1u);
    EXPECT_EQ(files.list()->GetAt(0)->AsDict()->GetInt64("size", -1), 5);
    EXPECT_EQ(files.list()->GetAt(0)->AsDict()->GetText("type"), "file");
    EXPECT_EQ(program.Get("method=get_files&id=" + id + "&path=../../etc"), "[]");

    // A zero id gives way to the secret; an unknown one does not.
    EXPECT_EQ(
        ApiCommandsJson(program.Get("method=get_folders&id=0&secret=" + secret)).list()->GetCount(),
        1u);
    EXPECT_EQ(program.Get("method=get_folder_prefs&id=999999&secret=" + secret),
              R"({"error":3,"message":"Invalid parameter"})");
    char hex[32];
    snprintf(hex, sizeof(hex), "0x%llX", static_cast<unsigned long long>(added.Int("id")));
    EXPECT_TRUE(
        Contains(program.Get(std::string("method=get_folder_prefs&id=") + hex), "\"use_tracker\""));
    ApiCommandsJson listed(program.Get("method=get_folders&id=999999"));
    ASSERT_NE(listed.list(), nullptr);
    EXPECT_EQ(listed.list()->GetCount(), 1u);
    EXPECT_EQ(listed.list()->GetAt(0)->AsDict()->GetText("secret"), secret);
    EXPECT_EQ(listed.list()->GetAt(0)->AsDict()->GetText("type"), "read_write");
    EXPECT_EQ(listed.list()->GetAt(0)->AsDict()->GetText("dir"), data + "/f");

    // Preferences: the tracker off and a pause take effect together.
    ApiCommandsJson prefs(
        program.Change("method=set_folder_prefs&id=" + id + "&use_tracker=0&paused=1"));
    EXPECT_EQ(prefs.Int("use_tracker"), 0);
    EXPECT_EQ(prefs.Int("paused"), 1);
    EXPECT_EQ(ApiCommandsJson(program.Get("method=get_folders&id=" + id))
                  .list()
                  ->GetAt(0)
                  ->AsDict()
                  ->GetInt64("paused", -1),
              1);
    EXPECT_EQ(ApiCommandsJson(program.Change("method=set_folder_prefs&id=" + id + "&paused=0"))
                  .Int("paused"),
              0);
    // Not in selective sync: nothing to clean.
    EXPECT_EQ(program.Change("method=clean_folder&id=" + id),
              R"({"error":3,"message":"Invalid parameter"})");
    EXPECT_EQ(program.Change("method=set_folder_prefs&id=" + id + "&selective_sync=1&paused=1"),
              R"({"error":0})");
    EXPECT_EQ(
        ApiCommandsJson(program.Get("method=get_folder_prefs&id=" + id)).Int("selective_sync"), 1);
    // No peer holds a.txt: cleaning may not take its only copy.
    EXPECT_EQ(program.Change("method=clean_folder&id=" + id), "{}");
    EXPECT_FALSE(WaitFor([&] { return stat((data + "/f/a.txt").c_str(), &info) != 0; },
                         std::chrono::seconds(5)));
    ApiCommandsJson kept(program.Get("method=get_files&id=" + id + "&path=a.txt"));
    ASSERT_NE(kept.list(), nullptr);
    ASSERT_EQ(kept.list()->GetCount(), 1u);
    EXPECT_EQ(kept.list()->GetAt(0)->AsDict()->GetText("state"), "created");
    EXPECT_EQ(ApiCommandsJson(program.Get("method=get_folder_prefs&id=" + id)).Int("paused"), 0);
    EXPECT_EQ(
        program.Get("method=get_folder_prefs"),
        R"({"error":2,"message":"Specify all the required parameters for get_folder_prefs."})");
    EXPECT_EQ(program.Get("method=get_folder_prefs&id=424242"),
              R"({"error":3,"message":"Invalid parameter"})");

    // A known host is dialled.
    const std::string hosts =
        program.Change("method=set_folder_hosts&id=" + id + "&hosts=127.0.0.1:1");
    EXPECT_EQ(hosts, R"({"hosts":["127.0.0.1:1"]})");
    EXPECT_EQ(program.Get("method=get_folder_hosts&secret=" + secret), hosts);

    ApiCommandsJson link(program.Change("method=generate_link&id=" + id));
    EXPECT_EQ(link.Int("error"), 0);
    EXPECT_TRUE(Contains(link.Text("link"), "#f=f")) << link.Text("link");
    // The link's invitation is kept with the folder.
    const std::string record = program.Get("method=get_folders&id=" + id);
    const ApiCommandsJson parsed(record);
    ASSERT_NE(parsed.list(), nullptr) << record;
    const BencodedList* invites = parsed.list()->GetAt(0)->AsDict()->GetList("invites");
    ASSERT_NE(invites, nullptr) << record;
    EXPECT_EQ(invites->GetCount(), 1u) << record;
    EXPECT_EQ(program.Get("method=get_folder_users&id=" + id), R"({"error":4})");
    EXPECT_EQ(program.Get("method=get_folder_peers&id=" + id), "[]");
    EXPECT_EQ(program.Change("method=set_stub_ext_for_file&id=" + id + "&path=a.txt&ext=toolong8"),
              R"({"error":3,"message":"Invalid parameter"})");
    EXPECT_EQ(program.Change("method=set_stub_ext_for_file&id=" + id + "&path=a.txt&ext=stub"),
              R"({"error":0})");
    EXPECT_EQ(program.Change("method=cancel_downloading&secret=" + secret + "&path=a.txt"),
              R"({"error":3,"message":"Invalid parameter"})");
    EXPECT_EQ(program.Change("method=add_folder_path&id=" + id + "&path=/etc/passwd&tree_path=p"),
              R"({"error":3,"message":"Invalid parameter"})");

    // Moved outside the allowed folders: refused, the folder stays.
    ApiCommandsJson moved(program.Change("method=set_folder_path&id=" + id + "&dir=/tmp"));
    EXPECT_EQ(moved.Int("error"), 108);
    EXPECT_EQ(stat((data + "/f/a.txt").c_str(), &info), 0);

    // Removed: the folder leaves the list, the user's files stay.
    EXPECT_EQ(program.Change("method=remove_folder&id=" + id + "&from_all=0"), R"({"error":0})");
    EXPECT_EQ(program.Get("method=get_folders"), "[]");
    EXPECT_EQ(stat((data + "/f/a.txt").c_str(), &info), 0);
    EXPECT_EQ(program.Change("method=remove_folder&id=" + id),
              R"({"error":3,"message":"Invalid parameter"})");
}

// Forced or not, a place of the system's own is no folder, and without a
// directory root a relative path names none: each refusal says why.
TEST_F(ApiCommandsProgramTest, AddFolderRefusesSystemPlacesAndRelativePathsWithTheirReason) {
    ApiCommandsProgram program(dir_ + "/a");
    ASSERT_TRUE(program.Start(false)) << program.Log();
    const std::string secret =
        ApiCommandsJson(program.Get("method=get_secrets")).Text("read_write");
    ASSERT_EQ(secret.size(), 33u);
    const std::string denied = "Access to destination folder not permitted: ";
    const std::string shared = "it is a folder the whole system shares";
    const std::pair<std::string, std::string> places[] = {
        {"/etc", shared},
        {"/usr/share", shared},
        {"/var/lib", shared},
        {"/root", shared},
        {"/", "it is the root of the file system"},
        {"/sys/kernel", "it lies on the kernel's sysfs file system"},
        {"relative-folder", "the path is relative; give the folder's full path"},
    };
    for (const auto& [place, why] : places) {
        SCOPED_TRACE(place);
        ApiCommandsJson refused(program.Change(
            "method=add_folder&force=1&dir=" + ApiCommandsEscaped(place) + "&secret=" + secret));
        EXPECT_EQ(refused.Int("error"), 108);
        EXPECT_EQ(refused.Text("message"), denied + why);
    }
    struct stat info;
    EXPECT_NE(stat("/etc/.sync", &info), 0);
    EXPECT_NE(stat("/root/.sync", &info), 0);
    EXPECT_EQ(program.Get("method=get_folders"), "[]");
    EXPECT_TRUE(Contains(program.Log(),
                         "Folder \"/etc\" is refused: it is a folder the whole system shares"))
        << program.Log();
}

// A folder the API said was added is there after a crash that comes right
// after the answer, and once its files are indexed, a crash before the
// state is written again does not leave it counted empty for good.
TEST_F(ApiCommandsProgramTest, AFolderAddedJustBeforeACrashIsThereWithItsFiles) {
    ApiCommandsProgram program(dir_ + "/a");
    ASSERT_TRUE(program.Start()) << program.Log();
    const std::string folder = program.dir() + "/data/f";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    constexpr int kFiles = 300;
    for (int i = 0; i < kFiles; ++i)
        std::ofstream(folder + "/file" + std::to_string(i)) << "content " << i;
    const std::string secret =
        ApiCommandsJson(program.Get("method=get_secrets")).Text("read_write");
    ApiCommandsJson added(
        program.Change("method=add_folder&force=1&dir=" + folder + "&secret=" + secret));
    ASSERT_EQ(added.Int("error"), 0) << program.Log();
    program.Stop();

    // The folder's record, once listed.
    auto record = [&](BencodedDict* out) {
        ApiCommandsJson folders(program.Get("method=get_folders"));
        const BencodedList* list = folders.list();
        if (list == nullptr || list->GetCount() != 1) return false;
        const BencodedDict* dict = list->GetAt(0)->AsDict();
        if (dict == nullptr || dict->GetText("dir") != folder) return false;
        out->CopyFrom(*dict);
        return true;
    };
    auto counted = [&] {
        BencodedDict dict;
        return record(&dict) && dict.GetInt64("files", -1) == kFiles;
    };
    ASSERT_TRUE(program.Start()) << program.Log();
    BencodedDict listed;
    ASSERT_TRUE(WaitFor([&] { return record(&listed); })) << program.Get("method=get_folders");
    EXPECT_EQ(listed.GetText("secret"), secret);
    ASSERT_TRUE(WaitFor(counted)) << program.Get("method=get_folders");
    ASSERT_TRUE(WaitFor([&] { return Contains(program.Log(), "indexing finished"); }));
    program.Stop();

    ASSERT_TRUE(program.Start()) << program.Log();
    EXPECT_TRUE(WaitFor(counted)) << program.Get("method=get_folders");
}

TEST_F(ApiCommandsProgramTest, ASelectedFileArrivesFromTheSecondProgram) {
    ApiCommandsProgram first(dir_ + "/a");
    ApiCommandsProgram second(dir_ + "/b");
    ASSERT_TRUE(first.Start()) << first.Log();
    ASSERT_TRUE(second.Start()) << second.Log();
    mkdir((first.dir() + "/data/f").c_str(), 0700);
    std::ofstream(first.dir() + "/data/f/wanted.txt") << "wanted bytes";
    std::ofstream(first.dir() + "/data/f/other.txt") << "other bytes";
    std::string a_id;
    std::string b_id;
    ASSERT_TRUE(JoinSelective(first, second, "wanted.txt", &a_id, &b_id)) << second.Log();
    ApiCommandsJson peers(second.Get("method=get_folder_peers&id=" + b_id));
    ASSERT_NE(peers.list(), nullptr);
    ASSERT_EQ(peers.list()->GetCount(), 1u);
    const BencodedDict* peer = peers.list()->GetAt(0)->AsDict();
    EXPECT_EQ(peer->GetText("id").size(), 28u);
    EXPECT_EQ(peer->GetText("connection"), "direct");
    EXPECT_TRUE(SelectAndWait(second, b_id, "wanted.txt", "wanted bytes")) << second.Log();
    // Only the selected one.
    struct stat info;
    EXPECT_NE(stat((second.dir() + "/data/f/other.txt").c_str(), &info), 0);
}

// Cleaning a selective folder frees the room its downloaded copies take: what
// a peer holds goes from this disk only, stays listed, and comes back when
// selected again; what was made here stays.
TEST_F(ApiCommandsProgramTest, CleaningASelectiveFolderDropsOnlyCopiesAPeerHolds) {
    ApiCommandsProgram first(dir_ + "/a");
    ApiCommandsProgram second(dir_ + "/b");
    ASSERT_TRUE(first.Start()) << first.Log();
    ASSERT_TRUE(second.Start()) << second.Log();
    const std::string there = first.dir() + "/data/f";
    const std::string here = second.dir() + "/data/f";
    mkdir(there.c_str(), 0700);
    mkdir(here.c_str(), 0700);
    std::ofstream(there + "/wanted.txt") << "wanted bytes";
    std::ofstream(here + "/mine.txt") << "made here";
    std::string a_id;
    std::string b_id;
    ASSERT_TRUE(JoinSelective(first, second, "wanted.txt", &a_id, &b_id)) << second.Log();
    ASSERT_TRUE(SelectAndWait(second, b_id, "wanted.txt", "wanted bytes")) << second.Log();
    // The first program holds both files whole.
    ASSERT_TRUE(WaitFor([&] { return ReadFile(there + "/mine.txt") == "made here"; }))
        << first.Get("method=get_files&id=" + a_id) << "\n"
        << second.Get("method=get_files&id=" + b_id);

    EXPECT_EQ(second.Change("method=clean_folder&id=" + b_id), "{}");
    struct stat info;
    ASSERT_TRUE(WaitFor([&] { return stat((here + "/wanted.txt").c_str(), &info) != 0; }))
        << second.Log();
    EXPECT_EQ(ReadFile(here + "/mine.txt"), "made here");
    const auto record = [](ApiCommandsProgram& program, const std::string& id,
                           const std::string& path) {
        const std::string text = program.Get("method=get_files&id=" + id + "&path=" + path);
        const ApiCommandsJson json(text);
        const BencodedDict* dict = json.list() != nullptr && json.list()->GetCount() == 1
                                       ? json.list()->GetAt(0)->AsDict()
                                       : nullptr;
        if (dict == nullptr) return text;
        return dict->GetText("state") + " " + std::to_string(dict->GetInt64("download", -1));
    };
    // Unselected here, not deleted anywhere. The copy leaves the disk a
    // moment before its entry is marked unselected.
    EXPECT_TRUE(WaitFor([&] { return record(second, b_id, "wanted.txt") == "created 0"; }))
        << record(second, b_id, "wanted.txt");
    EXPECT_EQ(record(second, b_id, "mine.txt"), "created 1");

    // Selected again, it comes back from the peer, which never lost it.
    EXPECT_TRUE(SelectAndWait(second, b_id, "wanted.txt", "wanted bytes")) << second.Log();
    EXPECT_EQ(ReadFile(there + "/wanted.txt"), "wanted bytes");
    EXPECT_EQ(record(first, a_id, "wanted.txt"), "created 1");
    EXPECT_EQ(ReadFile(there + "/mine.txt"), "made here");
}

// A path goes from this device alone, or from every device of the folder;
// the peer keeps what it removes in its archive.
TEST_F(ApiCommandsProgramTest, RemovePathRemovesHereOrEverywhere) {
    ApiCommandsProgram first(dir_ + "/a");
    ApiCommandsProgram second(dir_ + "/b");
    ASSERT_TRUE(first.Start()) << first.Log();
    ASSERT_TRUE(second.Start()) << second.Log();
    const std::string there = first.dir() + "/data/f";
    const std::string here = second.dir() + "/data/f";
    mkdir(there.c_str(), 0700);
    std::ofstream(there + "/here.txt") << "leaves this device";
    std::ofstream(there + "/all.txt") << "leaves every device";
    std::string a_id;
    std::string b_id;
    ASSERT_TRUE(JoinSelective(first, second, "all.txt", &a_id, &b_id)) << second.Log();
    ASSERT_TRUE(SelectAndWait(second, b_id, "here.txt", "leaves this device")) << second.Log();
    ASSERT_TRUE(SelectAndWait(second, b_id, "all.txt", "leaves every device")) << second.Log();

    EXPECT_EQ(second.Change("method=remove_path&id=" + b_id),
              R"({"error":2,"message":"Specify all the required parameters for remove_path."})");
    EXPECT_EQ(second.Change("method=remove_path&path=here.txt"),
              R"({"error":2,"message":"Specify all the required parameters for remove_path."})");
    EXPECT_EQ(second.Change("method=remove_path&id=999999&path=here.txt"), R"({"error":8})");
    for (const char* missing : {"nothing.txt", "../f/here.txt", "..", "sub/../here.txt"})
        EXPECT_EQ(second.Change("method=remove_path&id=" + b_id + "&path=" + missing),
                  R"({"error":9})")
            << missing;
    // A reading request may not remove anything.
    EXPECT_TRUE(Contains(second.Get("method=remove_path&id=" + b_id + "&path=here.txt"),
                         "invalid request"));
    EXPECT_EQ(ReadFile(here + "/here.txt"), "leaves this device");

    // From this device: the copy goes, the file stays listed and the peer
    // keeps it.
    EXPECT_EQ(second.Change("method=remove_path&id=" + b_id + "&path=here.txt&from_all=0"),
              R"({"error":0})");
    struct stat info;
    ASSERT_TRUE(WaitFor([&] { return stat((here + "/here.txt").c_str(), &info) != 0; }))
        << second.Log();
    // Nothing of it is counted as held here: an entry passing for
    // downloaded would have its new placeholder deleted as stale, and that
    // deletion would reach the peer as the user's.
    std::string listed;
    EXPECT_TRUE(WaitFor([&] {
        listed = second.Get("method=get_files&id=" + b_id + "&path=here.txt");
        return Contains(listed, R"("have_pieces":0)");
    })) << listed;
    EXPECT_TRUE(Contains(listed, R"("name":"here.txt")")) << listed;

    // From every device: the peer's copy goes into its archive.
    EXPECT_EQ(second.Change("method=remove_path&id=" + b_id + "&path=all.txt&from_all=1"),
              R"({"error":0})");
    ASSERT_TRUE(WaitFor([&] { return stat((there + "/all.txt").c_str(), &info) != 0; }))
        << first.Log() << second.Log();
    EXPECT_EQ(ReadFile(there + "/.sync/Archive/all.txt"), "leaves every device");
    EXPECT_NE(stat((here + "/all.txt").c_str(), &info), 0);
    // What left the second device alone is still the first one's, and was
    // never put in its archive.
    EXPECT_EQ(ReadFile(there + "/here.txt"), "leaves this device")
        << Shell("ls -laR " + there) << "\n--- first\n"
        << first.Log() << "\n--- second\n"
        << second.Log();
    EXPECT_NE(stat((there + "/.sync/Archive/here.txt").c_str(), &info), 0);
}

// The credentials of a cloud account are kept with the core's state, across
// a restart, and shown nowhere: neither in a reply nor in the log.
TEST_F(ApiCommandsProgramTest, CloudCredentialsAreKeptAndNeverShown) {
    ApiCommandsProgram program(dir_ + "/a");
    ASSERT_TRUE(program.Start()) << program.Log();
    const std::string s3 = "method=set_cloud_credentials&provider=s3&key=AKIDKEPTAPART";
    EXPECT_EQ(program.Change(s3 + "&secret=SHOWNNOWHERE1&bucket=kept&region=eu-west-1"),
              R"({"error":0})");
    EXPECT_EQ(program.Change("method=set_cloud_credentials&provider=azure&account=acct&key="
                             "QVpVUkVTSE9XTk5PV0hFUkU%3D&container=box"),
              R"({"error":0})");
    EXPECT_EQ(program.Change("method=set_cloud_credentials&provider=S3&key=k&secret=s&bucket=up&"
                             "region=eu"),
              R"({"error":3,"message":"Invalid parameter"})");
    const std::string missing = std::string(R"({"error":2,"message":"Specify all the required )") +
                                R"(parameters for set_cloud_credentials."})";
    EXPECT_EQ(program.Change(s3 + "&secret=s&bucket=noregion"), missing);
    EXPECT_EQ(program.Change(s3 + "&secret=s%01t&bucket=control&region=eu"),
              R"({"error":3,"message":"Invalid parameter"})");
    // A megabyte in one field, sent as a form.
    const std::string big = dir_ + "/big";
    std::ofstream(big) << "provider=s3&key=k&bucket=huge&region=eu&secret="
                       << std::string(1 << 20, 'x') << "&pid_as_token=" << program.pid();
    const std::string answer =
        Shell("curl -s --data-binary @" + big + " 'http://127.0.0.1:" + program.port() +
              "/api?method=set_cloud_credentials'");
    EXPECT_FALSE(Contains(answer, R"("error":0)")) << answer.substr(0, 200);

    EXPECT_EQ(program.Change("method=shutdown"), R"({"error":0})");
    ASSERT_TRUE(program.WaitForExit(std::chrono::seconds(60)));
    const std::string state = program.dir() + "/store/sync.dat";
    struct stat info;
    ASSERT_EQ(stat(state.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::string saved = ReadFile(state);
    EXPECT_TRUE(Contains(saved, "SHOWNNOWHERE1"));
    EXPECT_TRUE(Contains(saved, "acct"));
    for (const char* refused : {"noregion", "control", "huge"})
        EXPECT_FALSE(Contains(saved, refused)) << refused;

    // Kept across the restart: the next save still holds the first record.
    ASSERT_TRUE(program.Start()) << program.Log();
    EXPECT_EQ(program.Change(s3 + "&secret=SECOND&bucket=later&region=eu"), R"({"error":0})");
    EXPECT_EQ(program.Change("method=shutdown"), R"({"error":0})");
    ASSERT_TRUE(program.WaitForExit(std::chrono::seconds(60)));
    saved = ReadFile(state);
    EXPECT_TRUE(Contains(saved, "SHOWNNOWHERE1"));
    EXPECT_TRUE(Contains(saved, "later"));
    const std::string log = program.Log();
    for (const char* secret :
         {"AKIDKEPTAPART", "SHOWNNOWHERE1", "QVpVUkVTSE9XTk5PV0hFUkU", "SECOND"})
        EXPECT_FALSE(Contains(log, secret)) << secret;
    EXPECT_TRUE(Contains(log, "set_cloud_credentials")) << log;
}

// Whether data moves; and the crash a developer may ask for, which no one
// else gets.
TEST_F(ApiCommandsProgramTest, StatusAndTheSimulatedCrash) {
    ApiCommandsProgram program(dir_ + "/a");
    ASSERT_TRUE(program.Start()) << program.Log();
    EXPECT_EQ(program.Get("method=get_max_event_id"), "0");
    EXPECT_TRUE(WaitFor([&] {
        return program.Get("method=is_syncing") == R"({"error":0,"value":false})";
    })) << program.Get("method=is_syncing");
    EXPECT_EQ(program.Change("method=simulate_unhandled_exception"),
              R"({"error":5,"message":"Unknown error"})");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_TRUE(Contains(program.Get("method=get_version"), "version"));
    program.Stop();

    ApiCommandsProgram allowed(dir_ + "/b");
    ASSERT_TRUE(allowed.Start(true, ", \"debug.allow_simulated_crash\": true")) << allowed.Log();
    EXPECT_EQ(allowed.Change("method=simulate_unhandled_exception"), R"({"error":0})");
    int status = 0;
    ASSERT_TRUE(allowed.WaitForExit(std::chrono::seconds(60), &status));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
    EXPECT_TRUE(Contains(allowed.Log(), "APIv1: will crash in 1 second"));
}

// Data moving between two programs shows as syncing, and stops showing once
// it is all there.
TEST_F(ApiCommandsProgramTest, IsSyncingFollowsTheTransfers) {
    ApiCommandsProgram first(dir_ + "/a");
    ApiCommandsProgram second(dir_ + "/b");
    // Unbounded, an optimised build moves the file over loopback between two
    // polls; at 16 MiB/s it takes seconds.
    ASSERT_TRUE(first.Start(true, ", \"upload_limit\": 16384, \"rate_limit_local_peers\": true"))
        << first.Log();
    ASSERT_TRUE(second.Start()) << second.Log();
    mkdir((first.dir() + "/data/f").c_str(), 0700);
    std::ofstream(first.dir() + "/data/f/small.txt") << "small";
    {
        std::ofstream large(first.dir() + "/data/f/large.bin", std::ios::binary);
        std::string block(1 << 20, 'L');
        for (int i = 0; i < 64; ++i) {
            block[0] = static_cast<char>(i);
            large << block;
        }
    }
    std::string a_id;
    std::string b_id;
    ASSERT_TRUE(JoinSelective(first, second, "large.bin", &a_id, &b_id)) << second.Log();
    ASSERT_EQ(second.Change("method=set_file_prefs&id=" + b_id + "&path=large.bin&download=1"),
              "[]");
    bool seen = false;
    const auto deadline = Clock::now() + kApiCommandsLimit;
    struct stat info;
    while (Clock::now() < deadline && !seen) {
        seen = second.Get("method=is_syncing") == R"({"error":0,"value":true})";
        if (stat((second.dir() + "/data/f/large.bin").c_str(), &info) == 0 &&
            info.st_size == (64 << 20))
            break;
    }
    EXPECT_TRUE(seen) << second.Log();
    ASSERT_TRUE(WaitFor([&] {
        return stat((second.dir() + "/data/f/large.bin").c_str(), &info) == 0 &&
               info.st_size == (64 << 20);
    }));
    EXPECT_TRUE(WaitFor([&] {
        return second.Get("method=is_syncing") == R"({"error":0,"value":false})";
    })) << second.Get("method=is_syncing");
}

}  // namespace
