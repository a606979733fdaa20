// The running program's local API as a script meets it: the program is
// started with the client API switched on, and curl talks to it on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "sync/api/desktop/api_v2_routes.h"
#include "sync/api/desktop/route_registry.h"
#include "tests/program/program_launch.h"
#include "tests/program/started_program_test.h"

namespace {

using program_test::Contains;
using program_test::ReadFile;
using program_test::Shell;
using Clock = std::chrono::steady_clock;
constexpr auto kLimit = std::chrono::seconds(90);

// The body of a "curl -i" answer.
std::string Body(const std::string& answer) {
    const size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

class LocalApiProgramTest : public program_test::StartedProgramTest {
protected:
    // Starts the program with the client API on a free port, `webui` as
    // its "webui" section, and waits until it listens.
    bool Start(const std::string& webui = "{\"listen\": \"127.0.0.1:0\"}") {
        const std::string probe = Shell(
            "python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\",0)); "
            "print(s.getsockname()[1])'");
        port_ = probe.substr(0, probe.find('\n'));
        const std::string config = dir_ + "/sync.conf";
        std::ofstream(config) << "{\"agree_to_EULA\": \"yes\", \"use_upnp\": false, "
                                 "\"listening_port\": 0, \"webui\": "
                              << webui
                              << ", \"client_api_enabled\": true, \"client_api_port\": " << port_
                              << "}";
        pid_ = program_test::LaunchWithConfig(dir_, config, -1, -1, VUDI_EXECUTABLE, {});
        const auto deadline = Clock::now() + kLimit;
        while (Clock::now() < deadline) {
            if (ReadFile(dir_ + "/store/http.port") == port_) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    std::string Url(const std::string& path) const {
        return "'http://127.0.0.1:" + port_ + path + "'";
    }
    std::string Curl(const std::string& options, const std::string& path) {
        return Shell("curl -s -i " + options + " " + Url(path));
    }

    // The log is written a moment after the line is logged.
    bool LogShows(const std::string& text) {
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (!Contains(Log(), text) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return Contains(Log(), text);
    }

    // A web UI session's token, with its cookie kept in the test folder.
    std::string Token() {
        const std::string page = Shell("curl -s -c " + Jar() + " " + Url("/gui/token.html"));
        const std::string open = "<div id='token' style='display:none;'>";
        const size_t at = page.find(open);
        return at == std::string::npos ? std::string() : page.substr(at + open.size(), 64);
    }
    std::string Jar() const { return dir_ + "/cookies"; }

    std::string port_;
};

TEST_F(LocalApiProgramTest, CommandRequestsAnswerJsonAndForeignRequestsAreRefused) {
    ASSERT_TRUE(Start()) << Log();

    // No method: the command error, as JSON with status 200.
    std::string answer = Curl("", "/api");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200 OK")) << answer;
    EXPECT_TRUE(Contains(answer, "Content-Type: application/json\r\n")) << answer;
    EXPECT_TRUE(Contains(answer, "Cache-Control: no-cache")) << answer;
    EXPECT_EQ(Body(answer), R"({"error":1,"message":"Invalid API method name or format."})")
        << answer;
    // The command version itself is off; an error is never wrapped in the
    // callback.
    answer = Curl("", "/api?method=getfolders&callback=cb");
    EXPECT_EQ(Body(answer), R"({"error":4,"message":"API is not enabled"})") << answer;
    // Two requests on one kept connection are each answered.
    answer = Shell("curl -s -v " + Url("/api") + " " + Url("/api?method=x"));
    EXPECT_TRUE(Contains(answer, "Re-using existing connection")) << answer;
    EXPECT_TRUE(Contains(answer, R"({"error":4,"message":"API is not enabled"})")) << answer;

    // A page of another site: its name pointed at this computer, or its
    // script posting from the browser.
    answer = Curl("-H 'Host: rebound.example'", "/api");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 400 ERROR")) << answer;
    answer = Curl("-X POST -H 'Origin: http://other.example'", "/api/");
    EXPECT_TRUE(Contains(answer, "\r\ninvalid request")) << answer;
    answer = Curl("-X POST -H 'Origin: null'", "/api/");
    EXPECT_TRUE(Contains(answer, "\r\ninvalid request")) << answer;
    answer = Curl("-X POST -H 'Referer: http://other.example/page'", "/api/");
    EXPECT_TRUE(Contains(answer, "\r\ninvalid request")) << answer;
    EXPECT_TRUE(LogShows("REST API: request sent from another site refused")) << Log();

    // A change wants the web UI session's token; a read does not.
    answer = Curl("-X POST", "/api/");
    EXPECT_TRUE(Contains(answer, "\r\ninvalid request")) << answer;
    EXPECT_TRUE(LogShows("REST API: Can't fulfill request without valid token")) << Log();
    const std::string token = Token();
    ASSERT_FALSE(token.empty());
    const std::string session = "-b " + Jar() + " -X POST ";
    answer = Curl(session + "-H 'Origin: http://127.0.0.1:" + port_ + "'", "/api/?token=" + token);
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200 OK")) << answer;
    answer =
        Curl(session + "-H 'Referer: http://127.0.0.1:" + port_ + "/gui/'", "/api/?token=" + token);
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200 OK")) << answer;
    answer = Curl(session + "-H 'Origin: http://other.example'", "/api/?token=" + token);
    EXPECT_TRUE(Contains(answer, "\r\ninvalid request")) << answer;
    answer = Curl(session, "/api/?token=wrong" + token);
    EXPECT_TRUE(Contains(answer, "\r\ninvalid request")) << answer;

    // Secrets in a query stay out of the log.
    Curl("", "/api?method=addfolder&secret=AHOMEMADESECRETTEXTFORTHELOG&token=TOKENTEXTFORTHELOG");
    const std::string log = Log();
    EXPECT_FALSE(Contains(log, "AHOMEMADESECRETTEXTFORTHELOG")) << log;
    EXPECT_FALSE(Contains(log, "TOKENTEXTFORTHELOG")) << log;
}

TEST_F(LocalApiProgramTest, EveryVersionTwoRouteAnswersInItsEnvelope) {
    ASSERT_TRUE(Start()) << Log();
    // Once the saved state is loaded, the loading reply gives way.
    const auto deadline = Clock::now() + kLimit;
    std::string answer;
    while (Clock::now() < deadline) {
        answer = Curl("", "/api/v2/folders");
        if (!Contains(answer, "HTTP/1.1 503")) break;
        EXPECT_TRUE(Contains(answer, "\"The application is currently loading.\"")) << answer;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const std::string token = Token();
    ASSERT_FALSE(token.empty());

    size_t count = 0;
    const RouteDefinition* rows = GetV2RouteRows(&count);
    for (size_t i = 0; i < count; ++i) {
        std::string path = rows[i].path;
        for (size_t open = path.find('{'); open != std::string::npos; open = path.find('{'))
            path.replace(open, path.find('}', open) - open + 1, "1");
        const std::string method = MethodName(rows[i].method);
        SCOPED_TRACE(method + " " + path);
        answer = Curl("-b " + Jar() + " -X " + method, path + "?token=" + token);
        EXPECT_TRUE(Contains(answer, "Content-Type: application/json; charset=utf-8")) << answer;
        EXPECT_TRUE(Contains(answer, "X-Content-Type-Options: nosniff\r\n")) << answer;
        EXPECT_TRUE(Contains(answer, "X-XSS-Protection: 1; mode=block\r\n")) << answer;
        EXPECT_TRUE(Contains(answer, "X-Frame-Options: sameorigin\r\n")) << answer;
        EXPECT_TRUE(Contains(Body(answer), "\"method\":\"" + method + "\"")) << answer;
        EXPECT_TRUE(Contains(Body(answer), "\"path\":\"" + path + "\"")) << answer;
        // Its own reply, or the named answer of work not offered yet.
        if (Contains(answer, "HTTP/1.1 501"))
            EXPECT_TRUE(Contains(Body(answer), "\"error\":2,\"message\":\"not available\""))
                << answer;
    }

    // A path no route takes, and methods no route has.
    for (const std::string& options :
         {std::string(""), std::string("-X OPTIONS"), std::string("-X PUT -b " + Jar())}) {
        answer = Curl(options, "/api/v2/nothing/here?token=" + token);
        EXPECT_TRUE(Contains(answer, "HTTP/1.1 404")) << answer;
        EXPECT_TRUE(Contains(answer, "Content-Type: text/plain\r\n")) << answer;
        EXPECT_TRUE(Contains(answer, "X-Frame-Options: sameorigin\r\n")) << answer;
        EXPECT_EQ(Body(answer), "Not found.") << answer;
    }
    answer = Curl("-I", "/api/v2/folders");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 404")) << answer;
    // Without its slash the version is a command request.
    answer = Curl("", "/api/v2");
    EXPECT_EQ(Body(answer), R"({"error":1,"message":"Invalid API method name or format."})")
        << answer;
    // Bodies beyond what is read, nested too deep or with too many fields
    // are refused or read as no body; the program goes on answering.
    const std::string post = "-b " + Jar() + " -X POST -H 'Content-Type: application/json' ";
    const std::string body_file = dir_ + "/body";
    std::ofstream(body_file) << std::string(5000, '[') << std::string(5000, ']');
    answer = Curl(post + "--data-binary @" + body_file, "/api/v2/folders?token=" + token);
    EXPECT_TRUE(Contains(answer, "\"path\":\"/api/v2/folders\"")) << answer;
    EXPECT_TRUE(LogShows("REST API: Could not parse JSON from POST /api/v2/folders?...")) << Log();
    std::ofstream(body_file, std::ios::trunc) << "{\"x\":\"" << std::string(5 << 20, 'a') << "\"}";
    answer = Curl(post + "--data-binary @" + body_file, "/api/v2/folders?token=" + token);
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 413")) << answer.substr(0, 300);
    std::string form;
    for (int i = 0; i < 2000; ++i) form += "k" + std::to_string(i) + "=v&";
    std::ofstream(body_file, std::ios::trunc) << form;
    answer = Curl("-b " + Jar() + " -X POST --data-binary @" + body_file,
                  "/api/v2/folders?token=" + token);
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 413")) << answer;
    EXPECT_EQ(Body(answer), "Too many parameters.") << answer;

    // The core still answers.
    answer = Curl("", "/api/v2/folders");
    EXPECT_TRUE(Contains(answer, "\"path\":\"/api/v2/folders\"")) << answer;
}

TEST_F(LocalApiProgramTest, APasswordIsAskedForBeforeAnyCommand) {
    ASSERT_TRUE(
        Start("{\"listen\": \"127.0.0.1:0\", \"login\": \"admin\", \"password\": \"pass\"}"))
        << Log();
    std::string answer = Curl("", "/api");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 401 Unauthorized")) << answer;
    EXPECT_TRUE(Contains(answer, "WWW-Authenticate: Basic")) << answer;
    EXPECT_TRUE(Contains(answer, "Connection: close")) << answer;
    answer = Curl("-u admin:pass", "/api");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200 OK")) << answer;
}

}  // namespace
