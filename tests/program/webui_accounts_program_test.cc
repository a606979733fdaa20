// The running program's web UI and API against another local account
// ("nobody", through runuser and curl) and after its settings were lost to
// damage. Switching accounts needs root, as in CI.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/program/program_launch.h"
#include "tests/program/started_program_test.h"

namespace {

using program_test::Contains;
using program_test::ReadFile;
using program_test::Shell;
using Clock = std::chrono::steady_clock;
constexpr auto kAccountsLimit = std::chrono::seconds(90);

using program_test::CountOf;

class WebuiAccountsProgramTest : public program_test::StartedProgramTest {
protected:
    WebuiAccountsProgramTest() : StartedProgramTest({"/data"}) {}

    // The web UI on loopback without a login, the API on.
    bool Start() {
        unlink((dir_ + "/store/http.port").c_str());
        const std::string config = dir_ + "/sync.conf";
        std::ofstream(config) << "{\"agree_to_EULA\": \"yes\", \"use_upnp\": false, "
                                 "\"listening_port\": 0, \"net.enable_api\": true, "
                                 "\"webui\": {\"listen\": \"127.0.0.1:0\"}}";
        pid_ = program_test::LaunchWithConfig(dir_, config);
        const auto deadline = Clock::now() + kAccountsLimit;
        while (Clock::now() < deadline && waitpid(pid_, nullptr, WNOHANG) == 0) {
            port_ = ReadFile(dir_ + "/store/http.port");
            // The log of an earlier run is there until this run replaces it.
            if (!port_.empty() && Contains(Get(false, "/gui/app.js"), "HTTP/1.1")) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    // Ends the program as its user would, so that it saves its settings.
    bool Stop() {
        if (pid_ <= 0) return true;
        kill(pid_, SIGTERM);
        int status = 0;
        const bool ended = waitpid(pid_, &status, 0) == pid_;
        pid_ = -1;
        return ended && WIFEXITED(status);
    }
    // curl's whole answer, as this test's account or as nobody.
    std::string Get(bool as_nobody, const std::string& path, const std::string& options = "") {
        return Shell(std::string(as_nobody ? "runuser -u nobody -- " : "") + "curl -s -i " +
                     options + "'http://127.0.0.1:" + port_ + path + "'");
    }
    // The token page with its cookie, as this test's account.
    std::string OpenSession(const std::string& options = "") {
        const std::string page = Get(false, "/gui/token.html", "-c " + Jar() + " " + options);
        const std::string open = "<div id='token' style='display:none;'>";
        const size_t at = page.find(open);
        if (at == std::string::npos) return std::string();
        return page.substr(at + open.size(), page.find('<', at + open.size()) - at - open.size());
    }
    std::string Action(const std::string& token, const std::string& query,
                       const std::string& options = "") {
        return Get(false, "/gui/?token=" + token + "&action=" + query,
                   "-b " + Jar() + " " + options);
    }
    std::string Jar() const { return dir_ + "/cookies"; }
    std::string Pid() const { return std::to_string(pid_); }

    std::string port_;
};

TEST_F(WebuiAccountsProgramTest, AnotherAccountDrivesNothingOfADeviceWithoutAPassword) {
    if (geteuid() != 0) GTEST_SKIP() << "another account needs root to be taken";
    ASSERT_TRUE(Start()) << Log();
    // The program's own account uses the process id as its token.
    std::string answer = Get(false, "/api?method=get_folders&pid_as_token=" + Pid());
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200")) << answer;
    const std::string target = dir_ + "/data/taken";
    const std::vector<std::string> refused = {
        "/api?method=get_secrets&pid_as_token=" + Pid(),
        "/api?method=add_folder&dir=" + target + "&pid_as_token=" + Pid(),
        "/api?method=get_version",
        "/gui/",
        "/gui/token.html",
    };
    for (const std::string& path : refused) {
        answer = Get(true, path);
        EXPECT_TRUE(Contains(answer, "HTTP/1.1 403")) << path << answer;
        EXPECT_TRUE(Contains(answer, "only the account that runs the program may use it"))
            << path << answer;
    }
    struct stat info {};
    EXPECT_NE(stat(target.c_str(), &info), 0) << "the folder was made";
    answer = Get(false, "/api?method=get_folders&pid_as_token=" + Pid());
    EXPECT_FALSE(Contains(answer, "taken")) << answer;
    // Each refusal is not a line of its own.
    const size_t lines = CountOf(Log(), "refused: the web UI has no password");
    EXPECT_GE(lines, 1u) << Log();
    EXPECT_LT(lines, refused.size()) << Log();
}

TEST_F(WebuiAccountsProgramTest, LostSettingsAreKeptAsideAndTheLoginIsSetAgainOnlyFromHere) {
    if (geteuid() != 0) GTEST_SKIP() << "another account needs root to be taken";
    ASSERT_TRUE(Start()) << Log();
    std::string token = OpenSession();
    ASSERT_FALSE(token.empty()) << Log();
    // A configuration file's web UI has its terms agreed: its login is set
    // through "setcredentials".
    std::string answer = Action(token, "setcredentials&username=admin&newpwd=first%20pw");
    ASSERT_TRUE(Contains(answer, "\"value\":{\"error\":0}")) << answer;
    ASSERT_TRUE(Stop()) << Log();

    // Both copies of the settings damaged, each in its own way.
    const std::string store = dir_ + "/store/";
    std::ofstream(store + "settings.dat", std::ios::binary | std::ios::trunc) << "0123456789";
    std::ofstream(store + "settings.dat.old", std::ios::binary | std::ios::trunc) << "abcdefghij";
    ASSERT_TRUE(Start()) << Log();
    const auto logged = Clock::now() + kAccountsLimit;
    while (!Contains(Log(), "Settings reset:") && Clock::now() < logged)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string log = Log();
    EXPECT_TRUE(Contains(log, "Settings reset:")) << log;
    EXPECT_TRUE(Contains(log, "this device takes a new identity")) << log;
    // Both damaged files are kept, by their content, beside the new ones.
    const std::string kept =
        Shell("cat " + store + "settings.dat.*.damaged " + store + "settings.dat.old.*.damaged");
    EXPECT_TRUE(Contains(kept, "0123456789")) << kept;
    EXPECT_TRUE(Contains(kept, "abcdefghij")) << kept;

    // Another account reaches nothing, not even the first-run page.
    for (const char* path : {"/gui/token.html", "/gui/?action=setcredentials&username=x&newpwd=y"})
        EXPECT_TRUE(Contains(Get(true, path), "HTTP/1.1 403")) << path;
    // The program's own account: nothing but the first run until the login
    // is set again, the API included.
    answer = Get(false, "/api?method=get_folders&pid_as_token=" + Pid());
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 403")) << answer;
    EXPECT_TRUE(Contains(answer, "the settings were reset")) << answer;
    token = OpenSession();
    ASSERT_FALSE(token.empty()) << Log();
    answer = Action(token, "getsyncfolders");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 500")) << answer;
    EXPECT_TRUE(Contains(answer, "set the web UI's login first")) << answer;
    answer = Action(token, "version");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200 OK")) << answer;
    answer = Action(token, "setcredentials&username=owner&newpwd=second%20pw");
    EXPECT_TRUE(Contains(answer, "\"value\":{\"error\":0}")) << answer;

    // The new login guards everything; the old one is gone with the settings.
    const std::string login = "-u 'owner:second pw' ";
    EXPECT_TRUE(Contains(Get(false, "/gui/"), "HTTP/1.1 401"));
    EXPECT_TRUE(Contains(Get(false, "/gui/", "-u 'admin:first pw' "), "HTTP/1.1 401"));
    token = OpenSession(login);
    ASSERT_FALSE(token.empty()) << Log();
    answer = Action(token, "getsyncfolders", login);
    EXPECT_TRUE(Contains(answer, "\"folders\":[]")) << answer;
    answer = Get(false, "/api?method=get_folders&pid_as_token=" + Pid(), login);
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200")) << answer;
    EXPECT_FALSE(Contains(Log(), "second pw")) << "password in the log";
}

}  // namespace
