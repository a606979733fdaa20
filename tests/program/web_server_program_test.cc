// The running program's web server as its users meet it: the program is
// started with a "webui" section and its web UI files in a folder of the
// test, and curl and openssl talk to it on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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
constexpr auto kWebServerLimit = std::chrono::seconds(90);

class WebServerProgramTest : public program_test::StartedProgramTest {
protected:
    WebServerProgramTest() : StartedProgramTest({"/ui"}) {}

    // Starts the program with `webui` as its "webui" section and `extra`
    // after it, and waits until it names its port in "http.port"; false
    // when it never does.
    bool Start(const std::string& webui, const std::string& extra = "", bool folder = true) {
        std::ofstream(dir_ + "/ui/index.html") << "<html>the index</html>";
        std::ofstream(dir_ + "/ui/app.js") << "var started = true;";
        const std::string config = dir_ + "/sync.conf";
        std::ofstream(config) << "{\"agree_to_EULA\": \"yes\", \"use_upnp\": false, "
                                 "\"listening_port\": 0, \"webui\": "
                              << webui << extra << "}";
        pid_ = program_test::LaunchWithConfig(
            dir_, config, -1, -1, VUDI_EXECUTABLE,
            folder ? std::vector<std::string>{"--uipath", dir_ + "/ui"}
                   : std::vector<std::string>{});
        port_ = WaitForHttpPort();
        return !port_.empty();
    }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + port_ + path; }

    std::string port_;
};

// Without a folder the pages come from the archive built beside the program.
TEST_F(WebServerProgramTest, ThePagesAreServedFromTheArchiveBesideTheProgram) {
    ASSERT_TRUE(Start("{\"listen\": \"127.0.0.1:0\"}", "", false)) << Log();
    std::string answer = Shell("curl -s -i " + Url("/gui/"));
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200 OK")) << answer;
    EXPECT_TRUE(Contains(answer, "<title>Vantrel Vudi</title>")) << answer;
    EXPECT_FALSE(Contains(answer, "the index")) << answer;
    answer = Shell("curl -s -i " + Url("/gui/app.js"));
    EXPECT_TRUE(Contains(answer, "Content-Type: text/javascript")) << answer;
    EXPECT_TRUE(Contains(answer, "textContent")) << answer;
    answer = Shell("curl -s -i " + Url("/gui/missing.css"));
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")) << answer;
    answer = Shell("curl -s -i --path-as-is " + Url("/gui/../CMakeCache.txt"));
    EXPECT_FALSE(Contains(answer, "HTTP/1.1 200")) << answer;
}

// The network is applied several times as the program starts: a client that
// asks as soon as the port file appears is answered, the listener it reached
// is the one that stays, and the icon a browser asks for is not found.
TEST_F(WebServerProgramTest, AClientAskingAsSoonAsThePortFileAppearsIsAnswered) {
    ASSERT_TRUE(Start("{\"listen\": \"127.0.0.1:0\"}")) << Log();
    for (int i = 0; i < 10; ++i) {
        const std::string answer = Shell("curl -s -i " + Url("/gui/"));
        EXPECT_TRUE(Contains(answer, "HTTP/1.1 200 OK")) << i << ": " << answer;
    }
    std::string answer = Shell("curl -s -i " + Url("/favicon.ico"));
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 404 Not Found\r\n")) << answer;
    const auto logged = Clock::now() + kWebServerLimit;
    while (!Contains(Log(), "WebUI: listening on") && Clock::now() < logged)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string log = Log();
    const size_t first = log.find("WebUI: listening on");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("WebUI: listening on", first + 1), std::string::npos) << log;
    EXPECT_EQ(ReadFile(dir_ + "/store/http.port"), port_);
}

// A session opened the moment the port file appears carries the cookie
// named after the device's own id, and the next request's cookie finds it:
// the listener waits for the state load to choose the id.
TEST_F(WebServerProgramTest, ASessionOpenedAsSoonAsThePortFileAppearsIsKnownAgain) {
    ASSERT_TRUE(
        Start("{\"listen\": \"127.0.0.1:0\", \"login\": \"admin\", "
              "\"password\": \"pw\"}"))
        << Log();
    const std::string jar = dir_ + "/cookies";
    const std::string page =
        Shell("curl -s -c " + jar + " -u 'admin:pw' " + Url("/gui/token.html"));
    const std::string open = "<div id='token' style='display:none;'>";
    const size_t at = page.find(open);
    ASSERT_NE(at, std::string::npos) << page;
    const std::string token = page.substr(at + open.size(), 64);
    const std::string answer = Shell("curl -s -i -b " + jar + " -u 'admin:pw' '" +
                                     Url("/gui/?action=getsettings&token=" + token) + "'");
    EXPECT_TRUE(Contains(answer, "{\"error\":\"Unknown action\"}")) << answer;
    EXPECT_FALSE(Contains(answer, "Set-Cookie:")) << answer;
    const std::string kNewId = "My new PeerID: ";
    const auto logged = Clock::now() + kWebServerLimit;
    while (!Contains(Log(), kNewId) && Clock::now() < logged)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string log = Log();
    const size_t id_at = log.find(kNewId);
    ASSERT_NE(id_at, std::string::npos) << log;
    const std::string id = log.substr(id_at + kNewId.size(), 40);
    EXPECT_TRUE(Contains(ReadFile(jar), "GUID_" + id + "_" + port_)) << ReadFile(jar) << id;
}

TEST_F(WebServerProgramTest, TheWebUiIsServedGuardedAndClassifiedOnItsAddress) {
    ASSERT_TRUE(
        Start("{\"listen\": \"127.0.0.1:0\", \"login\": \"admin\", "
              "\"password\": \"pass word\"}"))
        << Log();
    EXPECT_NE(port_, "0");
    // The port file can be read before the log's writer has reached the
    // line that announces it.
    const auto logged = Clock::now() + kWebServerLimit;
    while (!Contains(Log(), "WebUI: listening on 127.0.0.1:" + port_) && Clock::now() < logged)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(Contains(Log(), "WebUI: listening on 127.0.0.1:" + port_)) << Log();

    // No login, a wrong one: the challenge, and the connection is closed.
    std::string answer = Shell("curl -s -i " + Url("/gui/"));
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 401 Unauthorized")) << answer;
    EXPECT_TRUE(Contains(answer, "WWW-Authenticate: Basic realm=\"Vantrel Vudi\"")) << answer;
    EXPECT_TRUE(Contains(answer, "Connection: close")) << answer;
    answer = Shell("curl -s -i -u admin:wrong " + Url("/gui/"));
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 401 Unauthorized")) << answer;

    const std::string login = "-u 'admin:pass word' ";
    answer = Shell("curl -s -i " + login + Url("/gui"));
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 301 Moved Permanently")) << answer;
    EXPECT_TRUE(Contains(answer, "Location: /gui/")) << answer;
    answer = Shell("curl -s -i -L " + login + Url("/gui"));
    EXPECT_TRUE(Contains(answer, "<html>the index</html>")) << answer;
    answer = Shell("curl -s -i " + login + Url("/gui/app.js"));
    EXPECT_TRUE(Contains(answer, "Content-Type: text/javascript")) << answer;
    EXPECT_TRUE(Contains(answer, "var started = true;")) << answer;
    answer = Shell("curl -s -i " + login + Url("/gui/missing.css"));
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")) << answer;
    // Nothing outside the folder of the UI's files.
    std::ofstream(dir_ + "/secret.txt") << "not for the web";
    answer = Shell("curl -s -i --path-as-is " + login + Url("/gui/../secret.txt"));
    EXPECT_FALSE(Contains(answer, "not for the web")) << answer;
    // Nor through a link inside it.
    ASSERT_EQ(symlink((dir_ + "/secret.txt").c_str(), (dir_ + "/ui/leak.txt").c_str()), 0);
    answer = Shell("curl -s -i " + login + Url("/gui/leak.txt"));
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")) << answer;
    EXPECT_FALSE(Contains(answer, "not for the web")) << answer;

    // Two requests on one kept connection, each classified again: the
    // second is refused as no web UI or API request.
    answer = Shell("curl -s -v " + login + Url("/gui/app.js") + " " + Url("/other"));
    EXPECT_TRUE(Contains(answer, "Re-using existing connection")) << answer;
    EXPECT_TRUE(Contains(answer, "var started = true;")) << answer;
    EXPECT_TRUE(Contains(answer, "\r\ninvalid request")) << answer;
    answer = Shell("curl -s -0 -i " + login + Url("/gui/app.js"));
    EXPECT_TRUE(Contains(answer, "var started = true;")) << answer;
    EXPECT_TRUE(Contains(answer, "Connection: close")) << answer;

    answer = Shell("curl -s -i -X TRACE " + Url("/gui/"));
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 400 ERROR")) << answer;
    answer =
        Shell("curl -s -i -H 'Range: items=1-2' " + login + "'" + Url("/gui/?callback=cb") + "'");
    EXPECT_TRUE(Contains(answer, "cb('invalid request')")) << answer;
    answer = Shell("curl -s -i -H 'Host: rebound.example' " + login + Url("/gui/"));
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 400 ERROR")) << answer;

    // The token page: a token and the session cookie; an action wants both.
    const std::string jar = dir_ + "/cookies";
    const std::string page = Shell("curl -s -c " + jar + " " + login + Url("/gui/token.html"));
    const std::string open = "<div id='token' style='display:none;'>";
    const size_t at = page.find(open);
    ASSERT_NE(at, std::string::npos) << page;
    const std::string token = page.substr(at + open.size(), 64);
    EXPECT_TRUE(Contains(ReadFile(jar), "GUID_")) << ReadFile(jar);
    answer =
        Shell("curl -s -i -b " + jar + " " + login + "'" + Url("/gui/?action=getsettings") + "'");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 400 ERROR")) << answer;
    answer = Shell("curl -s -i -b " + jar + " " + login + "'" +
                   Url("/gui/?action=getsettings&token=" + token) + "'");
    EXPECT_TRUE(Contains(answer, "{\"error\":\"Unknown action\"}")) << answer;

    // Secrets stay out of the log.
    const std::string log = Log();
    for (const std::string& secret : {std::string("pass word"), token})
        EXPECT_FALSE(Contains(log, secret)) << secret;
}

TEST_F(WebServerProgramTest, WithHttpsForcedTlsIsServedAndPlainHttpSentToIt) {
    ASSERT_TRUE(Start("{\"listen\": \"127.0.0.1:0\", \"force_https\": true}")) << Log();
    std::string answer = Shell("curl -s -k -i https://127.0.0.1:" + port_ + "/gui/app.js");
    EXPECT_TRUE(Contains(answer, "var started = true;")) << answer;
    answer = Shell("curl -s -i " + Url("/gui/app.js"));
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 301 Moved Permanently")) << answer;
    EXPECT_TRUE(Contains(answer, "Location: https://127.0.0.1:" + port_ + "\r\n")) << answer;
    // The certificate the program made, kept in the storage folder.
    const std::string kept = ReadFile(dir_ + "/store/https_cert.pem");
    EXPECT_TRUE(Contains(kept, "BEGIN CERTIFICATE")) << kept;
    answer = Shell("echo | openssl s_client -connect 127.0.0.1:" + port_ + " | openssl x509");
    const std::string begin = "-----BEGIN CERTIFICATE-----";
    ASSERT_TRUE(Contains(answer, begin)) << answer;
    EXPECT_TRUE(Contains(kept, answer.substr(answer.find(begin), 200))) << answer;
}

TEST_F(WebServerProgramTest, TheClientApiSwitchMovesTheServerToItsPort) {
    // A port the system has free now.
    const std::string probe = Shell(
        "python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\",0)); "
        "print(s.getsockname()[1])'");
    const std::string port = probe.substr(0, probe.find('\n'));
    ASSERT_FALSE(port.empty());
    ASSERT_TRUE(Start("{\"listen\": \"127.0.0.1:0\"}",
                      ", \"client_api_enabled\": true, \"client_api_port\": " + port))
        << Log();
    EXPECT_EQ(port_, port);
    // The API is reached there.
    const std::string answer = Shell("curl -s -i " + Url("/api"));
    EXPECT_TRUE(Contains(answer, "Content-Type: application/json")) << answer;
}

TEST_F(WebServerProgramTest, AnAddressBeyondThisComputerWantsAPassword) {
    std::ofstream(dir_ + "/ui/index.html") << "x";
    const std::string config = dir_ + "/sync.conf";
    std::ofstream(config) << "{\"agree_to_EULA\": \"yes\", \"use_upnp\": false, "
                             "\"listening_port\": 0, \"webui\": {\"listen\": \"0.0.0.0:0\"}}";
    pid_ = program_test::LaunchWithConfig(dir_, config, -1, -1, VUDI_EXECUTABLE,
                                          {"--uipath", dir_ + "/ui"});
    const auto deadline = Clock::now() + kWebServerLimit;
    while (Clock::now() < deadline && !Contains(Log(), "needs a password"))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(Contains(Log(), "an address beyond this computer needs a password")) << Log();
    struct stat info;
    EXPECT_NE(stat((dir_ + "/store/http.port").c_str(), &info), 0);
}

}  // namespace
