// The running program's local API as a script meets it: the program is
// started with the client API switched on, and curl talks to it on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "sync/api/desktop/api_v2_routes.h"
#include "sync/api/desktop/route_registry.h"
#include "sync/util/benc_json.h"
#include "tests/program/program_launch.h"
#include "tests/program/started_program_test.h"
#include "tests/program/two_devices.h"

namespace {

using program_test::Contains;
using program_test::ReadFile;
using program_test::Shell;
using Clock = std::chrono::steady_clock;
// One budget shared by the waits for the program to start listening, to load its saved state, to
// deliver events and to exit. The loops built on it poll, so a quick machine pays little and only
// a stuck program costs the full ninety seconds.
constexpr auto kLocalApiLimit = std::chrono::seconds(90);

// The body of a "curl -i" answer.
std::string LocalApiBody(const std::string& answer) {
    // The first empty line ends the headers, and its four characters "\r\n\r\n" are skipped:
    // "HTTP/1.1 200 OK\r\n\r\n{}" gives "{}". Output without such a line, as when curl got no
    // answer, gives an empty body, so a comparison with an expected text then fails. When one
    // output holds two answers, everything after the first header block is returned.
    const size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

// A reply's JSON, parsed; an empty dictionary when it is none.
class LocalApiReply {
public:
    // The default initializer has already pointed dict_ at empty_ when this body runs. A body that
    // parses to a dictionary replaces that pointer, and anything else leaves it, so dict() can be
    // dereferenced without a check. A test reading a broken answer therefore sees missing keys
    // instead of crashing.
    explicit LocalApiReply(const std::string& answer) : json_(LocalApiBody(answer).c_str()) {
        if (const BencodedDict* dict = json_.GetResultDict()) dict_ = dict;
    }
    const BencodedDict& dict() const { return *dict_; }
    // Falls back to the empty dictionary when "data" is missing, as in error replies without data,
    // so lookups can be chained onto the result without a null check.
    const BencodedDict& data() const {
        const BencodedDict* data = dict_->GetDict("data");
        return data != nullptr ? *data : empty_;
    }
    // A missing key reads as -1, which keeps a reply without "status" apart from one whose status
    // is 0.
    int64_t Int(const char* key) const { return dict_->GetInt64(key, -1); }
    // The records of a list under "data".
    std::vector<const BencodedDict*> List(const char* key) const {
        // The records are raw pointers into the parsed reply and do not own anything, so the
        // LocalApiReply has to outlive them. A missing list gives an empty vector, the same as a
        // list with no entries.
        std::vector<const BencodedDict*> records;
        if (const BencodedList* list = data().GetList(key))
            for (size_t i = 0; i < list->GetCount(); ++i)
                records.push_back(list->GetAt(i)->AsDict());
        return records;
    }

private:
    BencJson json_;
    BencodedDict empty_;
    // Points at this object's own empty_ or at the dictionary got from json_, so the object should
    // be used where it was made and not copied: a copy's pointer would still refer to the first
    // object.
    const BencodedDict* dict_ = &empty_;
};

// A key that is absent reads as false, so EXPECT_FALSE on a flag is also met by a reply without
// it. Tests that care check the status line or the neighbouring values too.
bool Flag(const BencodedDict& dict, const char* key) {
    const BencEntity* value = dict.Find(key);
    return value != nullptr && value->GetBool();
}

// Any failure of stat counts as absent, a directory that may not be searched included. Links are
// followed, so a dangling link is absent as well.
bool LocalApiExists(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

// The tests follow one order. Start launches the program and fixes port_, WaitLoaded lets the
// saved state come in, and Token opens a session whose cookie goes to Jar() and whose token the
// test stores in token_. Change depends on both halves of that session, while plain reads through
// Curl need neither. The log and the files below dir_ are then used to confirm what the answers
// claim.
class LocalApiProgramTest : public program_test::StartedProgramTest {
protected:
    // Starts the program with the client API on a free port, `webui` as
    // its "webui" section, and waits until it listens.
    bool Start(const std::string& webui = "{\"listen\": \"127.0.0.1:0\"}",
               const std::string& more = "") {
        // Binding to port 0 makes the kernel choose a free port. The helper prints the number and
        // lets go of the socket when it exits, so the number can be written into the configuration
        // before the program is launched.
        const std::string probe = Shell(
            "python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\",0)); "
            "print(s.getsockname()[1])'");
        // The port stays text, cut at the newline that print adds ("40123\n" becomes "40123"),
        // because it is only pasted into JSON and URLs and compared with a file.
        port_ = probe.substr(0, probe.find('\n'));
        const std::string config = dir_ + "/sync.conf";
        // The extra settings in `more` are pasted directly after the port number, so they must
        // begin with a comma, as in ", \"client_api_token_auth\": false". The temporary stream is
        // closed at the end of the statement, which puts the whole file on disk before the launch
        // below reads it.
        std::ofstream(config) << "{\"agree_to_EULA\": \"yes\", \"use_upnp\": false, "
                                 "\"listening_port\": 0, \"webui\": "
                              << webui
                              << ", \"client_api_enabled\": true, \"client_api_port\": " << port_
                              << more << "}";
        pid_ = program_test::LaunchWithConfig(dir_, config, -1, -1, VUDI_EXECUTABLE, {});
        const auto deadline = Clock::now() + kLocalApiLimit;
        while (Clock::now() < deadline) {
            // The comparison is exact: the file has to hold this very port and nothing else. A
            // missing or half-written file, or another port, just means one more round.
            if (ReadFile(dir_ + "/store/http.port") == port_) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    // The single quotes belong to the result because it is pasted into a shell command. Without
    // them the shell would take the "&" between query parameters as its background operator. A
    // path must therefore contain no single quote itself.
    std::string Url(const std::string& path) const {
        return "'http://127.0.0.1:" + port_ + path + "'";
    }
    std::string Curl(const std::string& options, const std::string& path) {
        // With -i the status line and headers come before the body, which is what lets tests look
        // for "HTTP/1.1 200" and LocalApiBody find the split. The options go to the shell as they
        // are, so callers quote values with spaces or JSON themselves.
        return Shell("curl -s -i " + options + " " + Url(path));
    }

    // The log is written a moment after the line is logged.
    bool LogShows(const std::string& text) {
        // Polls for up to 20 seconds, then reads the log once more for the result, so a line that
        // arrives during the last sleep still counts. It returns at the first sight of the text
        // and says nothing about how often the text occurs.
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (!Contains(Log(), text) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return Contains(Log(), text);
    }

    // A web UI session's token, with its cookie kept in the test folder.
    std::string Token() {
        // The -c option writes the received cookie to the jar but sends none, so this request
        // arrives without a session. The cookie and the token belong together: later requests have
        // to send this jar with -b along with the token.
        const std::string page = Shell("curl -s -c " + Jar() + " " + Url("/gui/token.html"));
        const std::string open = "<div id='token' style='display:none;'>";
        const size_t at = page.find(open);
        // The token is the 64 characters right after the opening tag. Without the tag the result
        // is empty, which callers turn into a failure with ASSERT_FALSE before they use it.
        return at == std::string::npos ? std::string() : page.substr(at + open.size(), 64);
    }
    std::string Jar() const { return dir_ + "/cookies"; }

    // Waits until the saved state is loaded and the version-2 routes answer.
    bool WaitLoaded() {
        // Any answer other than a 503 ends the wait, an empty one from a refused connection
        // included, so this has to come after a Start that returned true.
        return program_test::WaitFor(
            [&] { return !Contains(Curl("", "/api/v2/folders"), "HTTP/1.1 503"); }, kLocalApiLimit);
    }
    // A request that changes something, with the session's cookie and token.
    std::string Change(const std::string& method, const std::string& path,
                       const std::string& data = "") {
        // A path may already carry a query: "/api/v2/folders/7?deletedirectory=true" gets
        // "&token=...", while "/api/v2/folders" gets "?token=...". A second question mark would
        // become part of the previous value and the token would be lost.
        const char separator = path.find('?') == std::string::npos ? '?' : '&';
        return Curl("-b " + Jar() + " -X " + method + (data.empty() ? "" : " " + data),
                    path + separator + "token=" + token_);
    }
    // Stays empty until the test assigns the result of Token(). Change sends whatever is here, so
    // the assignment has to come before the first change.
    std::string token_;

    std::string port_;
};

// Start is not followed by WaitLoaded here, because command requests and the refusal of foreign
// requests have to work while the saved state is still loading. That is why the version-2 requests
// in this test are judged only by whether "invalid request" appears, and not by a status of 200.
TEST_F(LocalApiProgramTest, CommandRequestsAnswerJsonAndForeignRequestsAreRefused) {
    ASSERT_TRUE(Start()) << Log();

    // No method: the command error, as JSON with status 200.
    std::string answer = Curl("", "/api");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200 OK")) << answer;
    EXPECT_TRUE(Contains(answer, "Content-Type: application/json\r\n")) << answer;
    EXPECT_TRUE(Contains(answer, "Cache-Control: no-cache")) << answer;
    EXPECT_EQ(LocalApiBody(answer), R"({"error":1,"message":"Invalid API method name or format."})")
        << answer;
    // The command version itself is off; an error is never wrapped in the
    // callback.
    answer = Curl("", "/api?method=getfolders&callback=cb");
    EXPECT_EQ(LocalApiBody(answer), R"({"error":4,"message":"API is not enabled"})") << answer;
    // Two requests on one kept connection are each answered.
    answer = Shell("curl -s -v " + Url("/api") + " " + Url("/api?method=x"));
    // This text is curl's own verbose message about its connection, not part of an answer. It
    // proves that the server kept the connection open after its first reply.
    EXPECT_TRUE(Contains(answer, "Re-using existing connection")) << answer;
    EXPECT_TRUE(Contains(answer, R"({"error":4,"message":"API is not enabled"})")) << answer;

    // A page of another site: its name pointed at this computer, or its
    // script posting from the browser.
    answer = Curl("-H 'Host: rebound.example'", "/api");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 400 ERROR")) << answer;
    answer = Curl("-X POST -H 'Origin: http://other.example'", "/api/");
    // The leading "\r\n" ties the text to the start of a line, here the start of the body after
    // the header's empty line, so the words inside a header would not be enough.
    EXPECT_TRUE(Contains(answer, "\r\ninvalid request")) << answer;
    // Browsers send "null" as the origin of pages without a usable one, such as a sandboxed frame.
    // It must count as foreign and not as a missing header.
    answer = Curl("-X POST -H 'Origin: null'", "/api/");
    EXPECT_TRUE(Contains(answer, "\r\ninvalid request")) << answer;
    answer = Curl("-X POST -H 'Referer: http://other.example/page'", "/api/");
    EXPECT_TRUE(Contains(answer, "\r\ninvalid request")) << answer;
    EXPECT_TRUE(LogShows("REST API: request sent from another site refused")) << Log();
    // A browser that says the page is not this server's reads nothing
    // either, on any method.
    for (const char* said : {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Site: same-site"}) {
        // "same-site" is not the same as "same-origin": it also covers a page on the same host but
        // another port, so it has to be refused just as "cross-site" is.
        answer = Curl(std::string("-H '") + said + "'", "/api/v2/folders");
        EXPECT_TRUE(Contains(answer, "\r\ninvalid request")) << said << answer;
    }
    // The user's own typed address is no other site's request.
    answer = Curl("-H 'Sec-Fetch-Site: none'", "/api/v2/folders");
    // The opposite check leaves out the leading line break and so is wider: the words may appear
    // nowhere in the answer. The status is left open because the folder list may still be
    // answering that it is loading.
    EXPECT_FALSE(Contains(answer, "invalid request")) << answer;
    answer = Curl("-H 'Sec-Fetch-Site: same-origin'", "/api/v2/folders");
    EXPECT_FALSE(Contains(answer, "invalid request")) << answer;

    // A change wants the web UI session's token; a read does not.
    answer = Curl("-X POST", "/api/");
    EXPECT_TRUE(Contains(answer, "\r\ninvalid request")) << answer;
    EXPECT_TRUE(LogShows("REST API: Can't fulfill request without valid token")) << Log();
    const std::string token = Token();
    ASSERT_FALSE(token.empty());
    const std::string session = "-b " + Jar() + " -X POST ";
    // The origin has to name this server with its port. Together with the session's cookie and
    // token it passes, which shows that the refusals above come from the foreign origin and not
    // from POST as such.
    answer = Curl(session + "-H 'Origin: http://127.0.0.1:" + port_ + "'", "/api/?token=" + token);
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200 OK")) << answer;
    answer =
        Curl(session + "-H 'Referer: http://127.0.0.1:" + port_ + "/gui/'", "/api/?token=" + token);
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200 OK")) << answer;
    // The same valid cookie and token as in the accepted requests, with only the origin changed: a
    // correct token does not make up for a foreign page.
    answer = Curl(session + "-H 'Origin: http://other.example'", "/api/?token=" + token);
    EXPECT_TRUE(Contains(answer, "\r\ninvalid request")) << answer;
    // The right token is present but has other text in front of it, so a comparison that looked
    // only at the end of the value, or searched inside it, would let this through.
    answer = Curl(session, "/api/?token=wrong" + token);
    EXPECT_TRUE(Contains(answer, "\r\ninvalid request")) << answer;

    // Secrets in a query stay out of the log.
    Curl("", "/api?method=addfolder&secret=AHOMEMADESECRETTEXTFORTHELOG&token=TOKENTEXTFORTHELOG");
    const std::string log = Log();
    EXPECT_FALSE(Contains(log, "AHOMEMADESECRETTEXTFORTHELOG")) << log;
    EXPECT_FALSE(Contains(log, "TOKENTEXTFORTHELOG")) << log;
}

// Walks the program's own table of routes and sends each one a request with a session but no
// parameters, apart from three that would block, answer differently or end the process. Many of
// these requests are refused for lack of input. What is tested is the shape that answers share:
// content type, protective headers and the echoed method and path. Unknown paths and oversized or
// malformed bodies follow, and a last read shows that the program survived them.
TEST_F(LocalApiProgramTest, EveryVersionTwoRouteAnswersInItsEnvelope) {
    // The sweep asks for an update check too: it goes to a closed local port,
    // never to the maker's server.
    std::ofstream(dir_ + "/store/debug.txt") << "{\"update_server\": \"http://127.0.0.1:1/\"}";
    ASSERT_TRUE(Start()) << Log();
    // Once the saved state is loaded, the loading reply gives way.
    const auto deadline = Clock::now() + kLocalApiLimit;
    std::string answer;
    while (Clock::now() < deadline) {
        answer = Curl("", "/api/v2/folders");
        if (!Contains(answer, "HTTP/1.1 503")) break;
        // The loop tests the loading reply while it waits: as long as the status is 503, this
        // message has to be in it. On a quick start the first answer may already be the real one,
        // and then the check does not run.
        EXPECT_TRUE(Contains(answer, "\"The application is currently loading.\"")) << answer;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const std::string token = Token();
    ASSERT_FALSE(token.empty());

    size_t count = 0;
    // The rows come from the same table the program is built with, so a route added there is swept
    // here without a change to this test. One that cannot answer at once has to join the
    // exceptions below.
    const RouteDefinition* rows = GetV2RouteRows(&count);
    for (size_t i = 0; i < count; ++i) {
        std::string path = rows[i].path;
        // Puts "1" in place of every placeholder: "/x/{id}/y" becomes "/x/1/y". The replacement
        // holds no brace, so each pass removes one placeholder and the loop ends when none is
        // left.
        for (size_t open = path.find('{'); open != std::string::npos; open = path.find('{'))
            path.replace(open, path.find('}', open) - open + 1, "1");
        const std::string method = MethodName(rows[i].method);
        // The event feed waits, the log comes as a file and shutdown ends the
        // program: each has a test of its own.
        if (path == "/api/v2/events" || path == "/api/v2/debug/log" ||
            path == "/api/v2/client/shutdown")
            continue;
        SCOPED_TRACE(method + " " + path);
        answer = Curl("-b " + Jar() + " -X " + method, path + "?token=" + token);
        EXPECT_TRUE(Contains(answer, "Content-Type: application/json; charset=utf-8")) << answer;
        EXPECT_TRUE(Contains(answer, "X-Content-Type-Options: nosniff\r\n")) << answer;
        EXPECT_TRUE(Contains(answer, "X-XSS-Protection: 1; mode=block\r\n")) << answer;
        EXPECT_TRUE(Contains(answer, "X-Frame-Options: sameorigin\r\n")) << answer;
        // The envelope repeats the method and the path. The closing quote directly after the path
        // matters: the request carried "?token=...", so this also proves that the query, and the
        // token with it, is not echoed.
        EXPECT_TRUE(Contains(LocalApiBody(answer), "\"method\":\"" + method + "\"")) << answer;
        EXPECT_TRUE(Contains(LocalApiBody(answer), "\"path\":\"" + path + "\"")) << answer;
        // Its own reply, or the named answer of work not offered yet.
        if (Contains(answer, "HTTP/1.1 501")) {
            EXPECT_TRUE(Contains(LocalApiBody(answer), "\"error\":2,\"message\":\"not available\""))
                << answer;
        }
    }

    // A path no route takes, and methods no route has.
    for (const std::string& options :
         {std::string(""), std::string("-X OPTIONS"), std::string("-X PUT -b " + Jar())}) {
        // Three kinds of request reach the same plain answer: a GET, an OPTIONS without a session
        // and a PUT with one. The reply is text and not the JSON envelope, yet it still carries
        // the frame header.
        answer = Curl(options, "/api/v2/nothing/here?token=" + token);
        EXPECT_TRUE(Contains(answer, "HTTP/1.1 404")) << answer;
        EXPECT_TRUE(Contains(answer, "Content-Type: text/plain\r\n")) << answer;
        EXPECT_TRUE(Contains(answer, "X-Frame-Options: sameorigin\r\n")) << answer;
        EXPECT_EQ(LocalApiBody(answer), "Not found.") << answer;
    }
    // With -I curl sends HEAD. The path exists for GET, so the 404 shows that a route is matched
    // by method and path together.
    answer = Curl("-I", "/api/v2/folders");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 404")) << answer;
    // Without its slash the version is a command request.
    answer = Curl("", "/api/v2");
    EXPECT_EQ(LocalApiBody(answer), R"({"error":1,"message":"Invalid API method name or format."})")
        << answer;
    // Bodies beyond what is read, nested too deep or with too many fields
    // are refused or read as no body; the program goes on answering.
    const std::string post = "-b " + Jar() + " -X POST -H 'Content-Type: application/json' ";
    const std::string body_file = dir_ + "/body";
    // 5000 opening and 5000 closing brackets make a document nested 5000 deep in 10000 bytes, the
    // count the log line below has to give. The request itself is still answered in its envelope,
    // as if it had no body.
    std::ofstream(body_file) << std::string(5000, '[') << std::string(5000, ']');
    answer = Curl(post + "--data-binary @" + body_file, "/api/v2/folders?token=" + token);
    EXPECT_TRUE(Contains(answer, "\"path\":\"/api/v2/folders\"")) << answer;
    // The log line shows "?..." where the query was, so the token sent with this request does not
    // reach the log through the error message.
    EXPECT_TRUE(
        LogShows("REST API: Could not parse JSON from POST /api/v2/folders?...: 10000 bytes\n"))
        << Log();
    // 5 << 20 is 5242880 letters; with the eight characters of JSON around them the body has
    // 5242888 bytes. The JSON is valid and flat, so it is the size alone that leads to the 413.
    // The answer is cut to 300 characters in the failure message to keep that readable.
    std::ofstream(body_file, std::ios::trunc) << "{\"x\":\"" << std::string(5 << 20, 'a') << "\"}";
    answer = Curl(post + "--data-binary @" + body_file, "/api/v2/folders?token=" + token);
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 413")) << answer.substr(0, 300);
    std::string form;
    // Builds "k0=v&k1=v&...", 2000 fields in 14890 bytes. That is tiny next to the body before it,
    // so this 413 comes from the number of fields, as the text of the reply confirms.
    for (int i = 0; i < 2000; ++i) form += "k" + std::to_string(i) + "=v&";
    std::ofstream(body_file, std::ios::trunc) << form;
    answer = Curl("-b " + Jar() + " -X POST --data-binary @" + body_file,
                  "/api/v2/folders?token=" + token);
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 413")) << answer;
    EXPECT_EQ(LocalApiBody(answer), "Too many parameters.") << answer;

    // The core still answers.
    answer = Curl("", "/api/v2/folders");
    EXPECT_TRUE(Contains(answer, "\"path\":\"/api/v2/folders\"")) << answer;
}

// The same "/api" request that gets a JSON error with status 200 on an open server is answered
// here with a demand for a password, so the check comes before the command is looked at. With the
// right login the ordinary answer is back.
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

TEST_F(LocalApiProgramTest, FoldersAreAddedShownChangedAndRemoved) {
    // The allowed root lies below the test folder, so dir_ + "/outside" is a path the program
    // could write to but its policy forbids. A refusal there can only come from the rule, not from
    // file permissions.
    const std::string allowed = dir_ + "/allowed";
    ASSERT_EQ(mkdir(allowed.c_str(), 0700), 0);
    ASSERT_TRUE(Start(
        "{\"listen\": \"127.0.0.1:0\"}",
        ", \"directory_root\": \"" + allowed + "\", \"directory_root_policy\": \"belowroot\""))
        << Log();
    ASSERT_TRUE(WaitLoaded()) << Log();
    token_ = Token();
    ASSERT_FALSE(token_.empty());

    // A new folder from a path, with a secret made for it.
    const std::string photos = allowed + "/photos";
    // The empty "secret=" is not the same as leaving the parameter out. Present but empty, it asks
    // for a folder with a newly made secret; with a path alone the request is refused with error
    // 205, as one of the refusals below shows.
    std::string answer = Change("POST", "/api/v2/folders", "-d path=" + photos + " -d secret=");
    ASSERT_TRUE(Contains(answer, "HTTP/1.1 201")) << answer;
    const LocalApiReply added(answer);
    const std::string id = added.data().GetText("id");
    const std::string share = added.data().GetText("shareid");
    EXPECT_FALSE(id.empty()) << answer;
    EXPECT_EQ(share.size(), 40u) << answer;
    EXPECT_EQ(added.data().GetText("path"), photos);
    EXPECT_EQ(added.data().GetText("name"), "photos");
    EXPECT_EQ(added.data().GetInt64("secrettype"), 1);
    EXPECT_FALSE(added.data().GetText("secretkey").empty());
    EXPECT_TRUE(LocalApiExists(photos + "/.sync")) << Log();
    EXPECT_TRUE(LogShows("REST API: folder " + id + " added at '" + photos + "'")) << Log();
    // The folder's secret stays out of the log.
    EXPECT_FALSE(Contains(Log(), added.data().GetText("secretkey")));
    // A marker with known content. It is read back after the folder has been removed with its
    // files kept, and would be gone or changed if the removal had touched the user's data.
    std::ofstream(photos + "/keep.txt") << "the user's file";

    // A folder from a secret, as JSON.
    const std::string docs = allowed + "/docs";
    answer = Change("POST", "/api/v2/folders",
                    "-H 'Content-Type: application/json' --data-binary "
                    "'{\"path\": \"" +
                        docs +
                        "\", \"secret\": \"AZQW3AOTMO2X7OOBRVWTNPKHVMGFFS2AI\", "
                        "\"selectivesync\": true}'");
    ASSERT_TRUE(Contains(answer, "HTTP/1.1 201")) << answer;
    const LocalApiReply second(answer);
    const std::string docs_id = second.data().GetText("id");
    // A secret given by the caller has to come back unchanged, in contrast to the first folder,
    // whose secret the program made itself.
    EXPECT_EQ(second.data().GetText("secretkey"), "AZQW3AOTMO2X7OOBRVWTNPKHVMGFFS2AI");
    EXPECT_EQ(second.data().GetInt64("synclevel"), 1);
    EXPECT_EQ(second.data().GetText("synclevelname"), "selective sync");

    // Refusals: the Part's error, nothing made on disk.
    struct Refusal {
        const char* label;
        std::string data;
        const char* status;
        int64_t error;
        // A path that must not exist after the refusal. It is empty where there is nothing to look
        // for: the repeated path is a real folder already, and the request without a path names
        // none.
        std::string absent;
    };
    const Refusal refusals[] = {
        {"the same path again", "-d path=" + photos + " -d secret=", "HTTP/1.1 400", 200, ""},
        {"neither secret nor path", "-d selectivesync=true", "HTTP/1.1 400", 7, ""},
        {"outside the allowed folders", "-d path=" + dir_ + "/outside -d secret=", "HTTP/1.1 400",
         108, dir_ + "/outside"},
        {"a path alone asks for a managed folder", "-d path=" + allowed + "/managed",
         "HTTP/1.1 400", 205, allowed + "/managed"},
        {"not a secret", "-d path=" + allowed + "/bad -d secret=nonsense", "HTTP/1.1 400", 201,
         allowed + "/bad"},
        {"a wrong type", "-d path=" + allowed + "/typed -d secret= -d force=maybe", "HTTP/1.1 400",
         8, allowed + "/typed"},
        {"an unknown parameter", "-d path=" + allowed + "/x -d colour=red", "HTTP/1.1 400", 1,
         allowed + "/x"},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.label);
        answer = Change("POST", "/api/v2/folders", refusal.data);
        EXPECT_TRUE(Contains(answer, refusal.status)) << answer;
        // Refusals carry "status" 2 in the body next to the HTTP status, where successful replies
        // have 0. The "error" number then tells which rule was broken.
        EXPECT_EQ(LocalApiReply(answer).Int("status"), 2) << answer;
        EXPECT_EQ(LocalApiReply(answer).Int("error"), refusal.error) << answer;
        if (!refusal.absent.empty()) {
            EXPECT_FALSE(LocalApiExists(refusal.absent));
        }
    }
    // The duplicate's answer carries the folder that is there.
    answer = Change("POST", "/api/v2/folders", "-d path=" + photos + " -d secret=");
    EXPECT_EQ(LocalApiReply(answer).data().GetText("id"), id) << answer;

    // Listed, shown by either id, and the activity list its own route.
    answer = Curl("", "/api/v2/folders");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200")) << answer;
    const LocalApiReply listed(answer);
    // Exactly the photos and docs folders. The seven refused requests and the repeated duplicate
    // left no entry behind, which a check of each answer alone would not show.
    ASSERT_EQ(listed.List("folders").size(), 2u) << answer;
    EXPECT_TRUE(listed.List("disconnectedfolders").empty()) << answer;
    // The folder can be named by its short id or by its 40-character share id, and both have to
    // lead to the same record.
    for (const std::string& name : {id, share}) {
        answer = Curl("", "/api/v2/folders/" + name);
        EXPECT_EQ(LocalApiReply(answer).data().GetText("path"), photos) << answer;
    }
    answer = Curl("", "/api/v2/folders/activity");
    const LocalApiReply activity(answer);
    ASSERT_EQ(activity.List("folders").size(), 2u) << answer;
    EXPECT_NE(activity.data().GetDict("speed"), nullptr) << answer;
    EXPECT_NE(activity.List("folders")[0]->GetList("peers"), nullptr) << answer;
    answer = Curl("", "/api/v2/folders/" + id + "/activity");
    EXPECT_NE(LocalApiReply(answer).data().Find("hash"), nullptr) << answer;
    EXPECT_EQ(LocalApiReply(answer).data().GetText("id"), id) << answer;
    // A number no folder has, a text that is no number and a negative number all read as "not
    // found". None of them is a malformed request here, unlike a change to an unknown folder,
    // which is answered with 400 further down.
    for (const std::string& name : {std::string("12345"), std::string("zz"), std::string("-1")}) {
        answer = Curl("", "/api/v2/folders/" + name);
        EXPECT_TRUE(Contains(answer, "HTTP/1.1 404")) << answer;
        EXPECT_EQ(LocalApiReply(answer).Int("error"), 9) << answer;
    }

    // Paused and resumed, seen in the log and in the record.
    answer = Change("PATCH", "/api/v2/folders/" + id, "-d paused=true");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200")) << answer;
    EXPECT_TRUE(Flag(LocalApiReply(answer).data(), "paused")) << answer;
    EXPECT_TRUE(LogShows("]: paused: ")) << Log();
    // Asks again with a separate GET, because the reply to the change could merely repeat what was
    // sent.
    EXPECT_TRUE(Flag(LocalApiReply(Curl("", "/api/v2/folders/" + id)).data(), "paused"));
    // Two settings in one request, and both have to be taken. This also leaves the folder running,
    // the state that the refused changes below are measured against.
    answer = Change("PATCH", "/api/v2/folders/" + id, "-d paused=false -d searchlan=false");
    EXPECT_FALSE(Flag(LocalApiReply(answer).data(), "paused")) << answer;
    EXPECT_FALSE(Flag(LocalApiReply(answer).data(), "searchlan")) << answer;
    // Selective sync switched on and back.
    answer = Change("PATCH", "/api/v2/folders/" + docs_id, "-d synclevel=2");
    EXPECT_EQ(LocalApiReply(answer).data().GetInt64("synclevel"), 2) << answer;
    // Bad changes change nothing.
    answer = Change("PATCH", "/api/v2/folders/" + id, "-d synclevel=3 -d paused=true");
    EXPECT_EQ(LocalApiReply(answer).Int("error"), 8) << answer;
    EXPECT_TRUE(Contains(LocalApiBody(answer), "'synclevel'")) << answer;
    answer = Change("PATCH", "/api/v2/folders/12345", "-d paused=true");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 400")) << answer;
    // The id in the path is reported like a parameter, under the name "#fid", with status 400.
    EXPECT_TRUE(Contains(LocalApiBody(answer), "'#fid'")) << answer;
    answer = Change("PATCH", "/api/v2/folders/" + id, "-d path=" + dir_ + "/outside");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 400")) << answer;
    EXPECT_FALSE(LocalApiExists(dir_ + "/outside"));
    EXPECT_FALSE(Flag(LocalApiReply(Curl("", "/api/v2/folders/" + id)).data(), "paused"));
    EXPECT_EQ(LocalApiReply(Curl("", "/api/v2/folders/" + id)).data().GetText("path"), photos);

    // Removed with its files kept: the user's file stays; two removals at
    // once remove it once.
    answer = Shell("for i in 1 2; do curl -s -i -b " + Jar() + " -X DELETE " +
                   Url("/api/v2/folders/" + id + "?token=" + token_) + " & done; wait");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 204")) << answer;
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 404")) << answer;
    EXPECT_TRUE(LogShows("Folder being removed from all devices and the files at '" + photos +
                         "' are being preserved."))
        << Log();
    EXPECT_EQ(ReadFile(photos + "/keep.txt"), "the user's file");
    // Removed with its files.
    // Removed with its files, and the next request on the same connection
    // answered whole after the 204.
    answer = Shell("curl -s -i -b " + Jar() + " -X DELETE " +
                   Url("/api/v2/folders/" + docs_id + "?deletedirectory=true&token=" + token_) +
                   " --next -s -i " + Url("/api/v2/folders"));
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 204")) << answer;
    // Both lists are empty: this one reply shows that the first folder stayed removed and that the
    // second is gone as well.
    EXPECT_TRUE(Contains(answer, R"({"data":{"disconnectedfolders":[],"folders":[]})")) << answer;
    EXPECT_FALSE(LocalApiExists(docs)) << Log();
    EXPECT_TRUE(LogShows("Folder being removed from all devices and the files at '" + docs +
                         "' are being removed."))
        << Log();
    answer = Curl("", "/api/v2/folders/" + docs_id);
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 404")) << answer;
}

// The system's own places, the kernel's file systems and a relative path
// are no folder's, each refused with its reason and nothing written there;
// a removal whose directory must stay says that the folder went and why its
// files were kept.
TEST_F(LocalApiProgramTest, SystemPlacesAreRefusedAndAKeptDirectoryIsToldOf) {
    ASSERT_TRUE(Start()) << Log();
    ASSERT_TRUE(WaitLoaded()) << Log();
    token_ = Token();
    ASSERT_FALSE(token_.empty());
    // The full message is this prefix followed by the reason of the place, so the tests below
    // compare it as a whole and a wrong reason for a rightly refused place fails too.
    const std::string denied = "Access to destination folder not permitted: ";
    const std::string shared = "it is a folder the whole system shares";
    struct Place {
        std::string path;
        std::string why;
    };
    const Place places[] = {
        {"/etc", shared},
        {"/usr/share", shared},
        {"/var/lib", shared},
        {"/root", shared},
        {"/", "it is the root of the file system"},
        {"/proc", "it lies on the kernel's proc file system"},
        {"relative-folder", "the path is relative; give the folder's full path"},
    };
    // Each request says "force=true" and is refused all the same: force does not open these
    // places. Error 108 is also the one given for a path outside the configured root in the test
    // above.
    for (const Place& place : places) {
        SCOPED_TRACE(place.path);
        const std::string answer = Change("POST", "/api/v2/folders",
                                          "-d path=" + place.path + " -d secret= -d force=true");
        EXPECT_TRUE(Contains(answer, "HTTP/1.1 400")) << answer;
        EXPECT_EQ(LocalApiReply(answer).Int("error"), 108) << answer;
        EXPECT_EQ(LocalApiReply(answer).dict().GetText("message"), denied + place.why) << answer;
    }
    for (const char* marker : {"/etc/.sync", "/usr/share/.sync", "/var/lib/.sync", "/.sync"})
        EXPECT_FALSE(LocalApiExists(marker)) << marker;
    EXPECT_FALSE(LocalApiExists(dir_ + "/relative-folder"));
    EXPECT_TRUE(LocalApiReply(Curl("", "/api/v2/folders")).List("folders").empty());

    // The home folder may be shared, but is never deleted with the folder.
    const std::string home = dir_ + "/home";
    std::string answer =
        Change("POST", "/api/v2/folders", "-d path=" + home + " -d secret= -d force=true");
    ASSERT_TRUE(Contains(answer, "HTTP/1.1 201")) << answer;
    const std::string id = LocalApiReply(answer).data().GetText("id");
    std::ofstream(home + "/keep.txt") << "the user's file";
    answer = Change("DELETE", "/api/v2/folders/" + id + "?deletedirectory=true");
    // A 400 that has nevertheless done half the work: the folder is off the list while its files
    // stay. The message has to tell both, since the status alone would suggest that nothing
    // happened.
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 400")) << answer;
    EXPECT_EQ(LocalApiReply(answer).dict().GetText("message"),
              "The folder was removed from the list, but its files at \"" + home +
                  "\" were kept: the home folder or a folder holding it")
        << answer;
    EXPECT_TRUE(LocalApiReply(Curl("", "/api/v2/folders")).List("folders").empty());
    EXPECT_EQ(ReadFile(home + "/keep.txt"), "the user's file");
}

// The README's lines for folders, run as a user would run them.
TEST_F(LocalApiProgramTest, TheReadmesFolderCommandsListAddAndPause) {
    ASSERT_TRUE(Start()) << Log();
    ASSERT_TRUE(WaitLoaded()) << Log();
    const std::string readme = ReadFile(std::string(VUDI_SOURCE_DIR) + "/README.md");
    std::string block;
    // Goes through the shell blocks of the README and keeps the first that mentions the folder
    // route. The opening fence "```sh\n" is six characters long, so the text starts at open + 6
    // and its length is the distance from there to the closing fence.
    for (size_t open = readme.find("```sh\n"); open != std::string::npos && block.empty();
         open = readme.find("```sh\n", open + 1)) {
        const std::string body = readme.substr(open + 6, readme.find("```", open + 6) - open - 6);
        if (Contains(body, "/api/v2/folders")) block = body;
    }
    ASSERT_FALSE(block.empty());
    // The pieces the block has to contain. Without this check a shortened README could still run
    // without complaint and leave a step untested.
    for (const char* step : {"api/v2/token", "\"$API/api/v2/folders\"", "-d path=", "paused=true"})
        EXPECT_TRUE(Contains(block, step)) << block;
    const std::string example = "/srv/photos";
    const size_t at = block.find(example);
    ASSERT_NE(at, std::string::npos) << block;
    const std::string photos = dir_ + "/photos";
    // Replaces the first occurrence only. The block should therefore write its example path in one
    // place, since a second one would still point at the real /srv/photos when the block runs.
    block.replace(at, example.size(), photos);
    // The block runs in the test folder with STORE pointing at the program's store. It is expected
    // to leave the folder's id in the shell variable ID, which the added echo prints as the last
    // line.
    const std::string out =
        Shell("cd " + dir_ + " && STORE=" + dir_ + "/store; " + block + "\necho; echo \"ID=$ID\"");
    // The list (empty then), and the paused folder's record.
    EXPECT_TRUE(Contains(out, R"({"data":{"disconnectedfolders":[],"folders":[]})")) << out;
    // Searches from the end, because the block's own output may contain "ID=" earlier. From
    // "ID=42\n" the cut gives "42": three characters are skipped and the text runs up to the
    // newline.
    const size_t id_at = out.rfind("ID=");
    ASSERT_NE(id_at, std::string::npos) << out;
    const std::string id = out.substr(id_at + 3, out.find('\n', id_at) - id_at - 3);
    EXPECT_FALSE(id.empty()) << out;
    EXPECT_TRUE(Contains(out, "\"paused\":true")) << out;
    EXPECT_TRUE(LocalApiExists(photos + "/.sync")) << Log();
    EXPECT_TRUE(LogShows("]: paused: ")) << Log();
    const LocalApiReply shown(Curl("", "/api/v2/folders/" + id));
    EXPECT_EQ(shown.data().GetText("path"), photos);
    EXPECT_TRUE(Flag(shown.data(), "paused"));
}

// Follows one poll from waiting to answer, then uses the id it returned to fetch later events,
// tries odd ids, downloads the log and floods the server with polls. The order matters: the flood
// has to be over before the last part measures how long a poll with nothing to report takes.
TEST_F(LocalApiProgramTest, TheEventFeedFollowsTheCoreAndTheDebugLogDownloads) {
    const std::string allowed = dir_ + "/allowed";
    ASSERT_EQ(mkdir(allowed.c_str(), 0700), 0);
    ASSERT_TRUE(Start("{\"listen\": \"127.0.0.1:0\"}", ", \"directory_root\": \"" + allowed + "\""))
        << Log();
    ASSERT_TRUE(WaitLoaded()) << Log();
    token_ = Token();
    ASSERT_FALSE(token_.empty());
    const std::string photos = allowed + "/photos";
    std::string answer = Change("POST", "/api/v2/folders", "-d path=" + photos + " -d secret=");
    ASSERT_TRUE(Contains(answer, "HTTP/1.1 201")) << answer;
    // Kept for the checks much further down that neither form of the downloaded log contains it.
    // The test for emptiness is needed because an empty text would be found in any answer.
    const std::string secret = LocalApiReply(answer).data().GetText("secretkey");
    ASSERT_FALSE(secret.empty());

    // A poll without an id waits for the next core event: a file added.
    const std::string waited = dir_ + "/waited";
    // The poll has to hang while the test goes on, so it runs in the background and writes to a
    // file. It gives up after 120 seconds, longer than the 90 the loop below allows itself.
    Shell("(curl -s -i -m 120 " + Url("/api/v2/events") + " > " + waited + " 2>&1 &)");
    // Set once and shared by both polling loops of this test, so the second one has whatever time
    // the first left over.
    const auto deadline = Clock::now() + kLocalApiLimit;
    int files = 0;
    // True once the headers are complete and the JSON body has begun. The file exists from the
    // moment the shell opens it, so its mere presence would say nothing.
    const auto answered = [&] { return Contains(ReadFile(waited), "\r\n\r\n{"); };
    // A file added before the poll reached the server would go unheard:
    // another follows while none is answered.
    while (!answered() && Clock::now() < deadline) {
        std::ofstream(photos + "/new" + std::to_string(files++) + ".txt") << "x";
        program_test::WaitFor(answered, std::chrono::seconds(2));
    }
    answer = ReadFile(waited);
    ASSERT_TRUE(Contains(answer, "HTTP/1.1 200 OK")) << answer;
    EXPECT_TRUE(Contains(answer, "Content-Type: application/json; charset=utf-8")) << answer;
    const LocalApiReply first(answer);
    EXPECT_EQ(first.dict().GetText("path"), "/api/v2/events");
    EXPECT_EQ(first.Int("status"), 0);
    const std::vector<const BencodedDict*> events = first.List("events");
    ASSERT_FALSE(events.empty()) << answer;
    bool file_added = false;
    // Other events may arrive in the same answer, so they are passed over. The flag then makes
    // sure that at least one was the added file, as a loop that skipped everything would pass
    // unnoticed.
    for (const BencodedDict* event : events) {
        if (event->GetText("typename") != "EVENT_LOCAL_FILE_ADDED") continue;
        file_added = true;
        EXPECT_EQ(event->GetInt64("type"), 20);
        EXPECT_TRUE(Contains(event->GetText("path"), "new")) << answer;
        ASSERT_NE(event->GetDict("folder"), nullptr) << answer;
        EXPECT_EQ(event->GetDict("folder")->GetText("path"), photos);
    }
    EXPECT_TRUE(file_added) << answer;
    const int64_t seen = first.data().GetInt64("id", -1);
    // The reply's own id equals that of its first and newest event. A client sends it back with
    // the next poll and gets what came after: having seen 5, it asks with id=5 and receives 6 and
    // up.
    EXPECT_EQ(seen, events.front()->GetInt64("id")) << answer;

    // With an old id the queued events come at once, newest first.
    for (int i = 0; i < 3; ++i) std::ofstream(photos + "/more" + std::to_string(i)) << i;
    std::vector<const BencodedDict*> later;
    // Owns the reply that the pointers in `later` refer to, so the two are replaced together in
    // the loop. A temporary reply would be gone before the checks that follow.
    std::unique_ptr<LocalApiReply> caught;
    // Files are noticed one by one, so an early answer may hold only some of the three. Each round
    // asks with the same old id and so gets everything since then again, until three events name a
    // "more" file.
    while (Clock::now() < deadline) {
        caught = std::make_unique<LocalApiReply>(
            Curl("-m 60", "/api/v2/events?id=" + std::to_string(seen)));
        later = caught->List("events");
        size_t more = 0;
        for (const BencodedDict* event : later) more += Contains(event->GetText("path"), "more");
        if (more >= 3) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    // Also guards the next line: if the time ran out before the loop began, `later` is empty and
    // the test stops here, before `caught` is dereferenced.
    ASSERT_GE(later.size(), 3u) << Log();
    EXPECT_EQ(caught->data().GetInt64("id", -1), later.front()->GetInt64("id"));
    for (size_t i = 1; i < later.size(); ++i)
        EXPECT_EQ(later[i - 1]->GetInt64("id"), later[i]->GetInt64("id") + 1);
    // The oldest event returned is the direct successor of the one already seen, so none was
    // skipped or repeated. Ids wrap: after 5 comes 6, and after 2147483646 comes 0.
    EXPECT_EQ(later.back()->GetInt64("id"), (seen + 1) % 2147483647);

    // Ids of every odd kind: far ahead and negative are no event the queue
    // holds (so the whole queue comes); a text that is no number is refused.
    for (const std::string& id : {std::string("99999999999"), std::string("-7")}) {
        answer = Curl("-m 30", "/api/v2/events?id=" + id);
        EXPECT_TRUE(Contains(answer, "HTTP/1.1 200 OK")) << answer;
        EXPECT_FALSE(LocalApiReply(answer).List("events").empty()) << answer;
    }
    answer = Curl("-m 30", "/api/v2/events?id=abc");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 400")) << answer;
    EXPECT_TRUE(Contains(LocalApiBody(answer), "\"error\":8")) << answer;
    EXPECT_TRUE(Contains(LocalApiBody(answer), "'id'")) << answer;

    // The debug log: a file to download, as text and as JSON, without the
    // folder's secret.
    answer = Curl("", "/api/v2/debug/log");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200 OK")) << answer.substr(0, 500);
    EXPECT_TRUE(Contains(answer, "Content-Type: text/plain; charset=UTF-8"))
        << answer.substr(0, 500);
    char pid_text[16];
    // Eight digits padded with zeros, so process 1234 gives _00001234.log and the closing quote.
    // Those 14 characters and the terminator fit the 16-byte buffer.
    snprintf(pid_text, sizeof(pid_text), "_%08d.log\"", static_cast<int>(pid_));
    const size_t disposition =
        answer.find("Content-Disposition: attachment; filename=\"PlenwardenSync");
    ASSERT_NE(disposition, std::string::npos) << answer.substr(0, 500);
    const std::string name_line =
        answer.substr(disposition, answer.find("\r\n", disposition) - disposition);
    EXPECT_TRUE(Contains(name_line, pid_text)) << name_line;
    // The file name contains a time the test cannot foresee, so only the length is compared,
    // against a sample with a 14-digit time and an 8-digit process number. The start and the end
    // of the name are checked by content above.
    EXPECT_EQ(name_line.size(),
              std::string("Content-Disposition: attachment; filename=\"PlenwardenSync"
                          "20240102030405_00001234.log\"")
                  .size())
        << name_line;
    // Shows that the download is the real log, including the lines about added folders. Only then
    // does the absence of the secret on the next line mean something.
    EXPECT_TRUE(Contains(LocalApiBody(answer), "REST API: folder"))
        << LocalApiBody(answer).substr(0, 500);
    EXPECT_FALSE(Contains(LocalApiBody(answer), secret));
    answer = Curl("", "/api/v2/debug/log.json");
    const LocalApiReply json(answer);
    const BencodedList* lines = json.data().GetList("lines");
    ASSERT_NE(lines, nullptr) << answer.substr(0, 500);
    EXPECT_GT(lines->GetCount(), 0u);
    EXPECT_FALSE(Contains(answer, secret));

    // Many parallel polls: those the server admits wait, the others are
    // turned away; the core goes on answering, and memory stays bounded.
    const auto rss = [this] {
        const std::string status = ReadFile("/proc/" + std::to_string(pid_) + "/status");
        const size_t at = status.find("VmRSS:");
        return at == std::string::npos ? 0L : std::atol(status.c_str() + at + 6);
    };
    const long before = rss();
    std::string urls;
    for (int i = 0; i < 1000; ++i) urls += " " + Url("/api/v2/events");
    // Starts up to 1000 polls at once in one background curl, each ending after 8 seconds, and
    // discards what they receive. "echo $!" hands back the process number, which the test needs
    // later to know when the flood is over.
    const std::string flood = Shell("curl -s -Z --parallel-max 1000 -m 8 -o /dev/null" + urls +
                                    " > /dev/null 2>&1 & echo $!");
    // Three seconds let the polls arrive and are well short of their 8-second limit, so the folder
    // request and the memory reading below take place while the flood is still on.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    answer = Curl("-m 20", "/api/v2/folders");
    EXPECT_TRUE(Contains(answer, "\"path\":\"" + photos + "\"")) << answer.substr(0, 300);
    // The limit is 64 * 1024 kB, that is 64 MB for a thousand requests. Both readings are in kB,
    // taken before the flood and during it.
    EXPECT_LT(rss() - before, 64L * 1024) << "kB grown";
    // The flood's polls are over once its client ended (its own time-out).
    const long flood_pid = std::atol(flood.c_str());
    ASSERT_GT(flood_pid, 0) << flood;
    ASSERT_TRUE(program_test::WaitFor([&] {
        const std::string stat = ReadFile("/proc/" + std::to_string(flood_pid) + "/stat");
        // The stat file reads like "1234 (curl) S 1 ...". The state is looked up after the last
        // parenthesis because the name in the middle may contain one itself. An empty file means
        // that the process is gone, and "Z" that it has ended but has not been collected yet; both
        // count as over.
        const size_t state = stat.rfind(')');
        return state == std::string::npos || stat.compare(state, 3, ") Z") == 0;
    })) << flood;

    // A poll with nothing to say ends empty after the poll time-out.
    const int64_t newest =
        LocalApiReply(Curl("-m 30", "/api/v2/events?id=-7")).data().GetInt64("id", -1);
    const auto asked = Clock::now();
    answer = Curl("-m 90", "/api/v2/events?id=" + std::to_string(newest));
    const auto waited_for = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - asked);
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200 OK")) << answer;
    EXPECT_TRUE(LocalApiReply(answer).List("events").empty()) << answer;
    // An empty answer repeats the id that was asked with, so a client can go straight on polling
    // from it without losing its place.
    EXPECT_EQ(LocalApiReply(answer).data().GetInt64("id", -1), newest) << answer;
    // The duration is cut to whole seconds, so 40.9 counts as 40. The lower bound proves that the
    // server really held the request, and curl's limit of 90 seconds is the upper one.
    EXPECT_GE(waited_for.count(), 40) << answer;
}

TEST_F(LocalApiProgramTest, TheClientItsSettingsAndItsProxyAreReadAndChanged) {
    ASSERT_TRUE(Start()) << Log();
    ASSERT_TRUE(WaitLoaded()) << Log();
    token_ = Token();
    ASSERT_FALSE(token_.empty());

    std::string answer = Curl("", "/api/v2/client");
    const LocalApiReply client(answer);
    EXPECT_EQ(client.data().GetText("peerid").size(), 32u) << answer;
    EXPECT_EQ(client.data().GetText("os"), "linux") << answer;
    EXPECT_EQ(client.data().GetText("currentversion"), "3.1.2.1076") << answer;
    EXPECT_FALSE(Flag(client.data(), "paused")) << answer;

    // PUT wants every parameter; PATCH takes what it is given.
    answer = Change("PUT", "/api/v2/client", "-d paused=true");
    // The parameter that was sent is valid; the refusal is for the missing one. The check after it
    // shows that the valid half was not applied.
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 400")) << answer;
    EXPECT_TRUE(Contains(LocalApiBody(answer), "\"error\":7")) << answer;
    EXPECT_FALSE(Flag(LocalApiReply(Curl("", "/api/v2/client")).data(), "paused"));
    answer = Change("PATCH", "/api/v2/client", "-d paused=true");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200")) << answer;
    EXPECT_TRUE(Flag(LocalApiReply(Curl("", "/api/v2/client")).data(), "paused"));
    answer = Change("PUT", "/api/v2/client", "-d paused=false -d language=de");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200")) << answer;
    const LocalApiReply changed(Curl("", "/api/v2/client"));
    EXPECT_FALSE(Flag(changed.data(), "paused"));
    EXPECT_EQ(changed.data().GetText("isolang"), "de");

    // The listening port's rule, as a number and as text.
    const std::string json = "-H 'Content-Type: application/json' --data-binary ";
    struct PortCase {
        std::string body;
        bool accepted;
    };
    // The cases sit on both sides of the limits: 1024 is refused and 1025 taken, 65536 is too
    // large, and 0 is accepted as a special case below the range. They run in order against one
    // program, so the last one leaves port 40123, which the settings reply further down is
    // expected to show.
    for (const PortCase& c : std::vector<PortCase>{{"'{\"listeningport\": 1024}'", false},
                                                   {"'{\"listeningport\": \"65536\"}'", false},
                                                   {"'{\"listeningport\": -1}'", false},
                                                   {"'{\"listeningport\": \"x\"}'", false},
                                                   {"'{\"listeningport\": 0}'", true},
                                                   {"'{\"listeningport\": 1025}'", true},
                                                   {"'{\"listeningport\": \"40123\"}'", true}}) {
        answer = Change("PATCH", "/api/v2/client/settings", json + c.body);
        EXPECT_TRUE(Contains(answer, c.accepted ? "HTTP/1.1 200" : "HTTP/1.1 400"))
            << c.body << answer;
        if (!c.accepted) {
            EXPECT_TRUE(Contains(LocalApiBody(answer), "'listeningport'")) << c.body << answer;
        }
    }
    answer = Change("PATCH", "/api/v2/client/settings",
                    "-d devicename=workbench -d dlrate=0 -d ulrate=2048 -d debug_logging=false");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200")) << answer;
    const LocalApiReply settings(answer);
    EXPECT_EQ(settings.data().GetText("devicename"), "workbench") << answer;
    EXPECT_EQ(settings.data().GetInt64("dlrate"), 0) << answer;
    EXPECT_EQ(settings.data().GetInt64("ulrate"), 2048) << answer;
    EXPECT_FALSE(Flag(settings.data(), "debug_logging")) << answer;
    EXPECT_EQ(settings.data().GetInt64("listeningport"), 40123) << answer;
    answer = Change("PATCH", "/api/v2/client/settings", "-d debug_logging=true");
    EXPECT_TRUE(Flag(LocalApiReply(answer).data(), "debug_logging")) << answer;
    // A request with one refused value changes nothing of the others.
    for (const std::string& refused : {std::string("-d devicename=other -d ulrate=-5"),
                                       std::string("-d devicename=other -d listeningport=80"),
                                       std::string("-d devicename=other -d show_copy_key=maybe"),
                                       std::string("-d devicename=other -d nosuchsetting=1")}) {
        answer = Change("PATCH", "/api/v2/client/settings", refused);
        EXPECT_TRUE(Contains(answer, "HTTP/1.1 400")) << refused << answer;
        const LocalApiReply now(Curl("", "/api/v2/client/settings"));
        EXPECT_EQ(now.data().GetText("devicename"), "workbench") << refused;
        EXPECT_EQ(now.data().GetInt64("ulrate"), 2048) << refused;
    }
    // "autostart" is taken and changes nothing.
    answer = Change("PATCH", "/api/v2/client/settings", "-d autostart=true");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200")) << answer;
    EXPECT_EQ(LocalApiReply(answer).data().GetText("devicename"), "workbench") << answer;

    // The proxy: PUT needs everything, ranges hold, the password never
    // comes back.
    answer = Change("PUT", "/api/v2/client/settings/proxy", "-d type=2 -d addr=proxy.example");
    EXPECT_TRUE(Contains(LocalApiBody(answer), "\"error\":7")) << answer;
    for (const std::string& bad : {std::string("-d type=5"), std::string("-d port=0"),
                                   std::string("-d port=65536 -d type=1")}) {
        answer = Change("PATCH", "/api/v2/client/settings/proxy", bad);
        EXPECT_TRUE(Contains(answer, "HTTP/1.1 400")) << bad << answer;
        EXPECT_TRUE(Contains(LocalApiBody(answer), "\"error\":8")) << bad << answer;
    }
    answer = Change("PUT", "/api/v2/client/settings/proxy",
                    "-d type=2 -d addr=proxy.example -d port=1080 -d need_auth=true "
                    "-d username=alice -d password=hunter2secret -d proxy_resolve_hostnames=true");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200")) << answer;
    const LocalApiReply proxy(answer);
    EXPECT_EQ(proxy.data().GetText("typename"), "socks5") << answer;
    EXPECT_EQ(proxy.data().GetText("addr"), "proxy.example") << answer;
    EXPECT_EQ(proxy.data().GetInt64("port"), 1080) << answer;
    EXPECT_EQ(proxy.data().GetText("username"), "alice") << answer;
    // The mask has eight characters while the password has thirteen, so not even its length is
    // given away.
    EXPECT_EQ(proxy.data().GetText("password"), "********") << answer;
    EXPECT_FALSE(Contains(Curl("", "/api/v2/client/settings/proxy"), "hunter2secret"));
    EXPECT_FALSE(Contains(Curl("", "/api/v2/debug/log"), "hunter2secret"));
    EXPECT_FALSE(Contains(Log(), "hunter2secret"));
    // The mask sent back leaves the stored password as it was: the settings
    // saved at the end hold it, never the mask.
    answer = Change("PATCH", "/api/v2/client/settings/proxy",
                    "--data-urlencode 'password=********' -d username=bob");
    EXPECT_EQ(LocalApiReply(answer).data().GetText("username"), "bob") << answer;
    // The shutdown is part of the check: the settings file is read only after the program has
    // saved its state and ended.
    EXPECT_TRUE(Contains(Change("POST", "/api/v2/client/shutdown"), "HTTP/1.1 202"));
    int status = 0;
    const auto deadline = Clock::now() + kLocalApiLimit;
    // With WNOHANG, waitpid returns 0 as long as the program runs, so the loop goes on until the
    // process has been collected or the time is up.
    while (waitpid(pid_, &status, WNOHANG) == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The process has been collected here, and the system may give its number to another one.
    // Clearing pid_ keeps later code from signalling or waiting for that stranger.
    pid_ = -1;
    const std::string saved = ReadFile(dir_ + "/store/settings.dat");
    EXPECT_TRUE(Contains(saved, "hunter2secret"));
    EXPECT_FALSE(Contains(saved, "********"));
}

TEST_F(LocalApiProgramTest, AdvancedSettingsAreReadAndChangedByNameAndRefusedWithReasons) {
    ASSERT_TRUE(Start()) << Log();
    ASSERT_TRUE(WaitLoaded()) << Log();
    token_ = Token();
    ASSERT_FALSE(token_.empty());

    std::string answer = Curl("", "/api/v2/client/settings/advanced");
    const LocalApiReply all(answer);
    // Global and folder settings alike, each with its value and default.
    for (const char* name : {"log_ttl", "sync_trash_ttl", "external_port", "lazy_indexing",
                             "folder_defaults.known_hosts", "send_statistics"}) {
        const BencodedDict* entry = all.data().GetDict(name);
        ASSERT_NE(entry, nullptr) << name << answer.substr(0, 400);
        EXPECT_NE(entry->Find("value"), nullptr) << name;
        EXPECT_NE(entry->Find("default_value"), nullptr) << name;
    }
    EXPECT_EQ(all.data().GetDict("bind_port"), nullptr) << "not an advanced setting";
    answer = Curl("", "/api/v2/client/settings/advanced/log_ttl");
    // Compares the whole body to fix the form: a number is reported as text, "7", both as value
    // and as default. The next request shows that a yes-or-no setting is a real JSON boolean
    // instead.
    EXPECT_EQ(
        LocalApiBody(answer),
        "{\"data\":{\"log_ttl\":{\"default_value\":\"7\",\"value\":\"7\"}},\"method\":\"GET\","
        "\"path\":\"/api/v2/client/settings/advanced/log_ttl\",\"status\":0}");
    answer = Curl("", "/api/v2/client/settings/advanced/lazy_indexing");
    EXPECT_TRUE(Contains(LocalApiBody(answer),
                         "{\"lazy_indexing\":{\"default_value\":true,\"value\":true}}"))
        << answer;
    answer = Curl("", "/api/v2/client/settings/advanced/no_such_setting");
    // An unknown setting is no error when read: the answer is 200 with empty data, unlike an
    // unknown folder, which gives 404.
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200")) << answer;
    EXPECT_TRUE(Contains(LocalApiBody(answer), "\"data\":{}")) << answer;

    // Refusals name each setting's reason and change nothing, folder
    // settings included.
    struct Refused {
        std::string data;
        // The message is itself a JSON object carried as text, so its quotes appear escaped in the
        // body. Its names are in alphabetical order and not in the order sent: the first case
        // sends log_ttl before lazy_indexing and gets them back the other way round.
        std::string reasons;
    };
    const std::string json = "-H 'Content-Type: application/json' --data-binary ";
    for (const Refused& c : std::vector<Refused>{
             {"-d log_ttl=abc -d lazy_indexing=false",
              "{\\\"lazy_indexing\\\":\\\"acceptable\\\",\\\"log_ttl\\\":\\\"domain error\\\"}"},
             {"-d lazy_indexing=maybe", "{\\\"lazy_indexing\\\":\\\"domain error\\\"}"},
             {"-d external_port=80 -d sync_trash_ttl=3",
              "{\\\"external_port\\\":\\\"range "
              "error\\\",\\\"sync_trash_ttl\\\":\\\"acceptable\\\"}"},
             {json + "'{\"log_ttl\": 5}'", "{\\\"log_ttl\\\":\\\"domain error\\\"}"}}) {
        // "acceptable" marks a value that would have been taken alone but was dropped because
        // another one failed. The last case sends 5 as a JSON number and is refused, while the
        // same 5 sent as form text is accepted further down.
        answer = Change("PATCH", "/api/v2/client/settings/advanced", c.data);
        EXPECT_TRUE(Contains(answer, "HTTP/1.1 400")) << c.data << answer;
        EXPECT_TRUE(Contains(LocalApiBody(answer), "\"error\":8,\"message\":\"" + c.reasons + "\""))
            << c.data << answer;
    }
    // The first refused request carried an acceptable "lazy_indexing=false", and another an
    // acceptable "sync_trash_ttl=3". Neither may have taken effect, which these two reads
    // establish.
    answer = Curl("", "/api/v2/client/settings/advanced/lazy_indexing");
    EXPECT_TRUE(Contains(LocalApiBody(answer), "\"value\":true")) << answer;
    answer = Curl("", "/api/v2/client/settings/advanced/sync_trash_ttl");
    EXPECT_FALSE(Contains(LocalApiBody(answer), "\"value\":\"3\"")) << answer;

    // Only unknown names: the list of what may be changed.
    answer = Change("PATCH", "/api/v2/client/settings/advanced", "-d no_such_setting=1");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 400")) << answer;
    EXPECT_TRUE(Contains(LocalApiBody(answer),
                         "\"error\":7,\"message\":\"command requires at least one of the "
                         "following parameters:  'share_file_ttl', 'send_statistics'"))
        << answer;

    // Accepted changes, global and folder settings together.
    answer = Change("PATCH", "/api/v2/client/settings/advanced",
                    "-d log_ttl=5 -d lazy_indexing=false -d max_file_size_for_versioning=100");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200")) << answer;
    EXPECT_TRUE(Contains(LocalApiBody(answer), "\"lazy_indexing\":false")) << answer;
    // The reply to a change gives the number bare, while the read that follows gives the same
    // setting as the text "5". Callers that compare the two have to allow for both forms.
    EXPECT_TRUE(Contains(LocalApiBody(answer), "\"log_ttl\":5")) << answer;
    answer = Curl("", "/api/v2/client/settings/advanced/log_ttl");
    EXPECT_TRUE(Contains(LocalApiBody(answer), "\"value\":\"5\"")) << answer;
    answer = Curl("", "/api/v2/client/settings/advanced/lazy_indexing");
    EXPECT_TRUE(Contains(LocalApiBody(answer), "\"value\":false")) << answer;
}

TEST_F(LocalApiProgramTest, OwnerSecretsTokenHistoryAndSuggestedPaths) {
    ASSERT_TRUE(Start()) << Log();
    ASSERT_TRUE(WaitLoaded()) << Log();
    token_ = Token();
    ASSERT_FALSE(token_.empty());

    // A fresh installation has no owner, no users and no device folder.
    std::string answer = Curl("", "/api/v2/owner");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 404")) << answer;
    EXPECT_TRUE(Contains(LocalApiBody(answer), "\"error\":9")) << answer;
    answer = Curl("", "/api/v2/users");
    EXPECT_TRUE(
        Contains(LocalApiBody(answer), "\"error\":205,\"message\":\"Identity is not created\""))
        << answer;
    answer = Curl("", "/api/v2/client/defaultsynclevel");
    EXPECT_TRUE(Contains(LocalApiBody(answer), "{\"description\":\"none\",\"synclevel\":-1}"))
        << answer;
    answer = Change("PUT", "/api/v2/client/defaultsynclevel", "-d synclevel=1");
    // There is no device folder without an owner, so the level cannot be set yet. The same kind of
    // request succeeds later in this test, once the owner exists.
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 400")) << answer;

    // New secrets, and secrets checked; nothing is stored.
    answer = Change("POST", "/api/v2/secret");
    const LocalApiReply fresh(answer);
    EXPECT_EQ(fresh.data().GetText("secret").size(), 33u) << answer;
    EXPECT_EQ(fresh.data().GetText("secret")[0], 'A') << answer;
    EXPECT_EQ(fresh.data().Find("encryptsecret"), nullptr) << answer;
    answer = Change("POST", "/api/v2/secret", "-d type=1");
    EXPECT_EQ(LocalApiReply(answer).data().GetText("secret")[0], 'D') << answer;
    EXPECT_FALSE(LocalApiReply(answer).data().GetText("encryptsecret").empty()) << answer;
    // Sends the fresh secret back for checking. The read-only secret derived from it must equal
    // the one handed out with it, so the derivation depends on the secret alone.
    answer = Change("POST", "/api/v2/secret", "-d secret=" + fresh.data().GetText("secret"));
    EXPECT_EQ(LocalApiReply(answer).data().GetText("rosecret"), fresh.data().GetText("rosecret"));
    for (const std::string& bad :
         {std::string("-d type=2"), std::string("-d secret=nonsense"), std::string("-d type=x")}) {
        answer = Change("POST", "/api/v2/secret", bad);
        EXPECT_TRUE(Contains(answer, "HTTP/1.1 400")) << bad << answer;
        EXPECT_TRUE(Contains(LocalApiBody(answer), "\"error\":8")) << bad << answer;
    }
    EXPECT_TRUE(Contains(Change("POST", "/api/v2/secret", "-d token2=1"), "HTTP/1.1 400"));

    // The owner, and the device folder made for it.
    answer = Change("POST", "/api/v2/owner");
    // A missing name is an error, whereas an empty one is a request of its own that drops the
    // owner, as the end of this test shows.
    EXPECT_TRUE(Contains(LocalApiBody(answer), "\"error\":7")) << answer;
    answer = Change("POST", "/api/v2/owner", "-d username=alice");
    ASSERT_TRUE(Contains(answer, "HTTP/1.1 201")) << answer << Log();
    const std::string owner_id = LocalApiReply(answer).data().GetText("id");
    EXPECT_FALSE(owner_id.empty());
    answer = Curl("", "/api/v2/owner");
    EXPECT_EQ(LocalApiReply(answer).data().GetText("username"), "alice") << answer;
    answer = Curl("", "/api/v2/users");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200")) << answer;
    answer = Curl("", "/api/v2/users/NOSUCHUSER");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 404")) << answer;
    answer = Change("PUT", "/api/v2/client/defaultsynclevel", "-d synclevel=2");
    EXPECT_TRUE(
        Contains(LocalApiBody(answer), "\"description\":\"connected - sync all\",\"synclevel\":2"))
        << answer;
    // Nothing at all, one above the range, and -1. The last is what a read reports when no level
    // is set, yet it cannot be written. Level 2 has to survive all three.
    for (const std::string& bad :
         {std::string(""), std::string("-d synclevel=3"), std::string("-d synclevel=-1")}) {
        answer = Change("PATCH", "/api/v2/client/defaultsynclevel", bad);
        EXPECT_TRUE(Contains(answer, "HTTP/1.1 400")) << bad << answer;
    }
    EXPECT_TRUE(Contains(Curl("", "/api/v2/client/defaultsynclevel"), "\"synclevel\":2"));

    // A session token, with a new session when the request has none.
    answer = Curl("", "/api/v2/token");
    EXPECT_TRUE(Contains(answer, "Set-Cookie: ")) << answer;
    EXPECT_EQ(LocalApiReply(answer).data().GetText("token").size(), 64u) << answer;
    answer = Curl("-b " + Jar(), "/api/v2/token");
    const std::string second = LocalApiReply(answer).data().GetText("token");
    EXPECT_EQ(second.size(), 64u) << answer;
    // The token works for a change.
    EXPECT_TRUE(Contains(Curl("-b " + Jar() + " -X POST", "/api/v2/secret?token=" + second),
                         "HTTP/1.1 200"));

    // The history, newest first and as long as asked.
    answer = Curl("", "/api/v2/client/history");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200")) << answer;
    const std::vector<const BencodedDict*> all = LocalApiReply(answer).List("history");
    answer = Curl("", "/api/v2/client/history?length=1");
    EXPECT_LE(LocalApiReply(answer).List("history").size(), 1u) << answer;
    for (size_t i = 1; i < all.size(); ++i)
        EXPECT_GT(all[i - 1]->GetInt64("id"), all[i]->GetInt64("id"));
    EXPECT_TRUE(Contains(Curl("", "/api/v2/client/history?length=x"), "HTTP/1.1 400"));

    // A free place for a new folder; nothing is made.
    answer = Change("POST", "/api/v2/client/suggestedfolderpath", "-d foldername=Photos");
    ASSERT_TRUE(Contains(answer, "HTTP/1.1 201")) << answer;
    const std::string photos = LocalApiReply(answer).data().GetText("path");
    EXPECT_TRUE(Contains(photos, "/Photos")) << answer;
    EXPECT_FALSE(LocalApiExists(photos));
    // The suggestion only names a free path. The test creates it itself so that the next request
    // finds it taken and has to move on to the same name with " (1)" added. The quotes allow for
    // blanks in the path.
    Shell("mkdir -p '" + photos + "'");
    ASSERT_TRUE(LocalApiExists(photos)) << photos;
    answer = Change("POST", "/api/v2/client/suggestedfolderpath", "-d foldername=Photos");
    EXPECT_EQ(LocalApiReply(answer).data().GetText("path"), photos + " (1)") << answer;
    // The "%2F" is decoded to a slash by the server, so the first name arrives as "../escape" and
    // would lead out of the parent folder. The empty entry sends no name at all.
    for (const std::string& bad : {std::string("-d foldername=..%2Fescape"),
                                   std::string("-d foldername=.."), std::string("")}) {
        answer = Change("POST", "/api/v2/client/suggestedfolderpath", bad);
        EXPECT_TRUE(Contains(answer, "HTTP/1.1 400")) << bad << answer;
    }

    // An empty name drops the owner: 200 without data.
    answer = Change("POST", "/api/v2/owner", "-d username=");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200")) << answer;
    EXPECT_FALSE(Contains(LocalApiBody(answer), "\"data\"")) << answer;
}

TEST_F(LocalApiProgramTest, ShutdownAnswersAtOnceThenTheProgramSavesAndExitsCleanly) {
    ASSERT_TRUE(Start()) << Log();
    ASSERT_TRUE(WaitLoaded()) << Log();
    token_ = Token();
    ASSERT_FALSE(token_.empty());
    std::string answer = Change("POST", "/api/v2/client/shutdown");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 202")) << answer;
    EXPECT_TRUE(Contains(LocalApiBody(answer), "\"status\":0")) << answer;
    int status = 0;
    pid_t ended = 0;
    const auto deadline = Clock::now() + kLocalApiLimit;
    while ((ended = waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Placed before pid_ is cleared: if the program is still running, the test ends here and pid_
    // keeps its number.
    ASSERT_EQ(ended, pid_) << Log();
    pid_ = -1;
    // The exit code below is defined only for a process that ended by itself, so a death by signal
    // has to be ruled out first.
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << Log();
    EXPECT_TRUE(Contains(Log(), "Dispatching postClientShutdown") || Contains(Log(), "Quit reason"))
        << Log();
    EXPECT_TRUE(Contains(Log(), "Shutdown. Saving config sync.dat")) << Log();
}

// The client API: its token only for the web UI's own user, its routes only
// with that token; it pauses and stops syncing as a reason of its own and
// replaces the agent tags all or nothing.
TEST_F(LocalApiProgramTest, TheClientApiPausesAndKeepsTagsBehindItsToken) {
    ASSERT_TRUE(Start()) << Log();
    ASSERT_TRUE(WaitLoaded()) << Log();
    token_ = Token();
    ASSERT_FALSE(token_.empty());

    // The token is the web UI's user's: a caller without the session, or
    // with another session's token, is refused.
    EXPECT_TRUE(Contains(Curl("", "/api/v3/token"), "HTTP/1.1 400"));
    // The right token without the cookie is refused, and so is a request with neither. Only the
    // pair from one session, used on the next line, gets the client token.
    EXPECT_TRUE(Contains(Curl("", "/api/v3/token?token=" + token_), "HTTP/1.1 400"));
    std::string answer = Curl("-b " + Jar(), "/api/v3/token?token=" + token_);
    ASSERT_TRUE(Contains(answer, "HTTP/1.1 200")) << answer;
    const std::string client_token = LocalApiReply(answer).dict().GetText("token");
    ASSERT_EQ(client_token.size(), 26u) << answer;
    // The characters allowed are those of base32: the capital letters and the digits 2 to 7. None
    // of them needs escaping in a URL, so the token can be appended to a path as it is.
    EXPECT_EQ(client_token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"),
              std::string::npos);
    EXPECT_FALSE(Contains(Log(), client_token)) << Log();

    // Adds the client token to the query and sends no cookie, so every call through it also shows
    // that these routes need nothing from the web UI session.
    auto v3 = [&](const std::string& options, const std::string& path) {
        return Curl(options, path + (path.find('?') == std::string::npos ? "?" : "&") +
                                 "token=" + client_token);
    };
    // No token, the web UI's token, the client token without its first character, and the bare
    // version path. The second case matters most: the two tokens are not interchangeable.
    for (const std::string& refused :
         {std::string("/api/v3/client"), "/api/v3/client?token=" + token_,
          "/api/v3/client?token=" + client_token.substr(1), std::string("/api/v3")})
        EXPECT_TRUE(Contains(Curl("", refused), "HTTP/1.1 400")) << refused;
    answer = v3("", "/api/v3/client");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200")) << answer;
    EXPECT_TRUE(Contains(answer, "Content-Type: application/json; charset=utf-8")) << answer;
    // The body is the bare object without the envelope of method, path and status that version 2
    // uses, so values are read with dict() and not data() in this test.
    EXPECT_EQ(LocalApiBody(answer), "{\"paused\":false}");

    // Paused with a time limit: both reasons are set with the client API as
    // their source, and the time left is told.
    const std::string json = "-H 'Content-Type: application/json' --data-binary ";
    // The text "1" counts as true here. A successful change answers with an empty body, so the new
    // state has to be read with a request of its own.
    answer = v3("-X PATCH " + json + "'{\"paused\":\"1\",\"resume_timer\":600}'", "/api/v3/client");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200")) << answer;
    EXPECT_EQ(LocalApiBody(answer), "");
    const LocalApiReply paused(v3("", "/api/v3/client"));
    EXPECT_TRUE(Flag(paused.dict(), "paused"));
    // The time left has been running since the change, so the test allows ten seconds for its own
    // requests: anything from 590 to 600 is right.
    EXPECT_GE(paused.Int("resume_timer"), 590);
    EXPECT_LE(paused.Int("resume_timer"), 600);
    EXPECT_TRUE(LogShows("paused: 3")) << Log();
    EXPECT_TRUE(LogShows("stop transfers 3")) << Log();
    // The version-2 view of the device sees the pause as well.
    EXPECT_TRUE(Flag(LocalApiReply(Curl("", "/api/v2/client")).data(), "paused"));

    // A "paused" that is no boolean changes nothing.
    answer = v3("-X PATCH " + json + "'{\"paused\":\"maybe\"}'", "/api/v3/client");
    // An unusable value is answered with 200 and not with a refusal. The device was paused before,
    // so the read that follows can tell "ignored" from "taken as false".
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200")) << answer;
    EXPECT_TRUE(Flag(LocalApiReply(v3("", "/api/v3/client")).dict(), "paused"));
    answer = v3("-X PATCH " + json + "'{\"paused\":false}'", "/api/v3/client");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200")) << answer;
    EXPECT_EQ(LocalApiBody(v3("", "/api/v3/client")), "{\"paused\":false}");
    EXPECT_FALSE(Flag(LocalApiReply(Curl("", "/api/v2/client")).data(), "paused"));
    // A timer that is no number pauses without a limit.
    answer =
        v3("-X PATCH " + json + "'{\"paused\":true,\"resume_timer\":\"soon\"}'", "/api/v3/client");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200")) << answer;
    // The exact body shows that no "resume_timer" is reported when the pause has no limit, rather
    // than a zero.
    EXPECT_EQ(LocalApiBody(v3("", "/api/v3/client")), "{\"paused\":true}");

    // Tags: every element must hold a name and a value, or none is taken.
    for (const char* bad :
         {R"({"tags":[{"name":"a","value":"1"},{"name":"b"}]})", R"({"tags":"a=1"})",
          R"({"tags":[{"name":"","value":"1"}]})", R"({"tags":["a"]})", R"({})"}) {
        answer = v3(std::string("-X PATCH ") + json + "'" + bad + "'", "/api/v3/tags");
        EXPECT_TRUE(Contains(answer, "HTTP/1.1 400")) << bad << answer;
        EXPECT_EQ(LocalApiBody(answer), "") << bad;
    }
    // The first bad request held a complete tag "a" before the broken one. The list is still
    // empty, so the good part of a refused request was not kept.
    EXPECT_EQ(LocalApiBody(v3("", "/api/v3/tags")), "{\"tags\":[]}");
    answer = v3("-X PATCH " + json +
                    "'{\"tags\":[{\"name\":\"site\",\"value\":\"north\",\"modified\":5},"
                    "{\"name\":\"rack\",\"value\":\"7\"}]}'",
                "/api/v3/tags");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200")) << answer;
    EXPECT_EQ(LocalApiBody(answer), "{}");
    // The tags come back sorted by name, rack before site although they were sent the other way
    // round, and the extra "modified" field is not returned.
    EXPECT_EQ(LocalApiBody(v3("", "/api/v3/tags")),
              "{\"tags\":[{\"name\":\"rack\",\"value\":\"7\"},"
              "{\"name\":\"site\",\"value\":\"north\"}]}");
}

// With the token check off the routes answer without it; the token itself
// still goes to the web UI's user only.
TEST_F(LocalApiProgramTest, WithoutTheClientApiTokenCheckOnlyTheTokenStaysTheWebUis) {
    ASSERT_TRUE(Start("{\"listen\": \"127.0.0.1:0\"}", ", \"client_api_token_auth\": false"))
        << Log();
    ASSERT_TRUE(WaitLoaded()) << Log();
    std::string answer = Curl("", "/api/v3/client");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200")) << answer;
    EXPECT_EQ(LocalApiBody(answer), "{\"paused\":false}");
    EXPECT_TRUE(Contains(Curl("", "/api/v3/tags"), "HTTP/1.1 200"));
    // Switching the check off opens the other routes but not this one: without the web UI's
    // session the token is still refused, and with the session it is handed out as before.
    EXPECT_TRUE(Contains(Curl("", "/api/v3/token"), "HTTP/1.1 400"));
    token_ = Token();
    answer = Curl("-b " + Jar(), "/api/v3/token?token=" + token_);
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 200")) << answer;
    EXPECT_EQ(LocalApiReply(answer).dict().GetText("token").size(), 26u) << answer;
}

TEST_F(LocalApiProgramTest, TheClientUpdateRouteRunsTheUpdateCheck) {
    const std::string port_file = dir_ + "/update.port";
    const std::string requests = dir_ + "/update.requests";
    const pid_t server = fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
        const std::string script = std::string(VUDI_SOURCE_DIR) + "/tests/program/update_server.py";
        execlp("python3", "python3", script.c_str(), port_file.c_str(), requests.c_str(), "2718281",
               "https://get.example/next", static_cast<char*>(nullptr));
        // Reached only when python3 could not be started. _exit ends the copy at once, without
        // running the test program's own exit handlers a second time in the child.
        _exit(127);
    }
    struct Stop {
        pid_t pid;
        // Ends and collects the server when the test function is left by any path, a failed ASSERT
        // included, since that returns early.
        ~Stop() {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } stop{server};
    // The server's port is known only once the server has written it, and it has to go into
    // debug.txt before the program is launched.
    ASSERT_TRUE(program_test::WaitFor([&] { return !ReadFile(port_file).empty(); }));
    std::ofstream(dir_ + "/store/debug.txt")
        << "{\"update_server\": \"http://127.0.0.1:" << ReadFile(port_file) << "/\"}";
    ASSERT_TRUE(Start()) << Log();
    ASSERT_TRUE(WaitLoaded()) << Log();
    token_ = Token();
    ASSERT_FALSE(token_.empty());

    // Nothing asks the server before the route does; then the one check the
    // pages' action makes reaches it, forced.
    EXPECT_FALSE(LocalApiExists(requests));
    const std::string answer = Change("POST", "/api/v2/client/update");
    EXPECT_TRUE(Contains(answer, "HTTP/1.1 202")) << answer;
    EXPECT_TRUE(program_test::WaitFor([&] { return Contains(ReadFile(requests), "forced=1"); }))
        << Log();
    // The number is the one passed to the server on its command line, so this line proves that the
    // program read the server's answer and did not merely send the request.
    EXPECT_TRUE(LogShows("Update check: version 2718281 offered")) << Log();
}

}  // namespace
