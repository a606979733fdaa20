// The program as a managed agent doing what its management server asks now:
// it describes itself, renames itself, lists and makes directories on its
// disk, uploads its logs to an HTTPS server the action names, and restarts,
// coming back to the server with what it learnt. The management server is
// the test's own, written from the wire format; the upload server is the
// stand-in HTTPS server of the services tests, its authority made here.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sync/keys/sync_secret.h"
#include "tests/http/http_test_servers.h"
#include "tests/management/test_management_server.h"
#include "tests/program/program_launch.h"
#include "tests/program/started_program_test.h"
#include "tests/program/two_devices.h"

namespace {

using management_test::MakeServerCertificate;
using management_test::ServerCertificate;
using management_test::TestManagementServer;
using minijson::Value;
using program_test::Contains;
using program_test::ReadFile;
using program_test::WaitFor;

// Splits on newlines. A last line without a newline still counts, and empty text gives no lines. A
// line's index in the result is therefore the number of its request, which the log upload test
// uses to find the matching body file.
std::vector<std::string> ActionLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Holds one agent and the management server it reports to. SetUp starts the server but not the
// agent, so that a test can first prepare files or an upload server. The agent runs only from
// LaunchApproved on, because its configuration needs the address of a started server.
class ManagementActionProgramTest : public program_test::StartedProgramTest {
protected:
    void SetUp() override {
        StartedProgramTest::SetUp();
        // Binding to port 0 lets the kernel pick a free port. The socket closes when python exits,
        // which leaves the number for the agent to listen on.
        const std::string port = program_test::Shell(
            "python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\",0)); "
            "print(s.getsockname()[1])'");
        // The printed number ends with a newline, which would otherwise land in the JSON. Without
        // one, find gives npos and substr keeps the whole text.
        listening_port_ = port.substr(0, port.find('\n'));
        std::ofstream(dir_ + "/store/debug.txt") << "FFFFFFFF\n0\n";
        certificate_ = MakeServerCertificate(dir_, "management");
        ASSERT_TRUE(server_.Start(certificate_));
    }
    void TearDown() override {
        // The pid stays -1 in tests that start no upload server, and kill with -1 would signal
        // every process the user may signal. The waitpid reaps the child so that no zombie
        // outlives the test.
        if (upload_pid_ > 0) {
            kill(upload_pid_, SIGTERM);
            waitpid(upload_pid_, nullptr, 0);
        }
        server_.Stop();
        StartedProgramTest::TearDown();
    }

    // The upload server on 127.0.0.1, trusted through "net_http_ca_file".
    void StartUploadServer() {
        // Setting upload_dir_ also makes LaunchApproved write "net_http_ca_file", so this has to
        // run before the agent is launched. An agent launched earlier would not be told of the
        // authority made here.
        upload_dir_ = dir_ + "/uploads";
        ASSERT_EQ(mkdir(upload_dir_.c_str(), 0700), 0);
        ASSERT_TRUE(httptest::MakeTestCertificates(upload_dir_));
        upload_pid_ = fork();
        ASSERT_GE(upload_pid_, 0);
        // The child turns into the python server, which gets its directory, certificate and key as
        // arguments. The parent keeps the pid for TearDown.
        if (upload_pid_ == 0) {
            const std::string script =
                std::string(VUDI_SOURCE_DIR) + "/tests/program/services_server.py";
            execlp("python3", "python3", script.c_str(), upload_dir_.c_str(),
                   (upload_dir_ + "/server.pem").c_str(), (upload_dir_ + "/server.key").c_str(),
                   static_cast<char*>(nullptr));
            // Reached only when execlp fails. _exit skips the exit handlers and stream buffers
            // copied from the test process, which exit would run and flush a second time. The
            // parent then sees no port file and fails in the wait below.
            _exit(127);
        }
        // The port is known only to the server, which writes it to this file. Tests read the file
        // again to build their URLs, so it must be filled before this returns.
        ASSERT_TRUE(WaitFor([&] { return !ReadFile(upload_dir_ + "/port").empty(); }));
    }

    // A device with no folders (so no tracker, relay or LAN search) and no
    // port mapping, managed by the test's server; approved at once.
    void LaunchApproved(const std::string& name_key = std::string()) {
        // name_key is pasted in as raw members, so it must be empty or end with ", ". The stream
        // is a temporary that closes at the end of the statement, so the file is complete on disk
        // before the program starts.
        std::ofstream(dir_ + "/sync.conf")
            << "{\"agree_to_EULA\": \"yes\", \"use_upnp\": false, \"listening_port\": "
            << listening_port_ << ", " << name_key
            << (upload_dir_.empty() ? std::string()
                                    : "\"net_http_ca_file\": \"" + upload_dir_ + "/ca.pem\", ")
            << "\"management_server\": {\"host\": \"" << server_.address() << "\"}}";
        pid_ = program_test::LaunchWithConfig(dir_, dir_ + "/sync.conf");
        ASSERT_GT(pid_, 0);
        // The order matters: the agent asks with "id", the server approves, and the agent's own
        // log line shows that the approval arrived. Only then do the tests send actions.
        ASSERT_TRUE(server_.Expect("id", 90)) << Log();
        server_.Approve();
        ASSERT_TRUE(WaitFor([&] { return Contains(Log(), "Auth req approved"); })) << Log();
    }

    // extra goes in unescaped just before the closing brace, so it must start with a comma:
    // ",\"path\":\"/x\"" gives {...,"token":"t","path":"/x"}. Tokens and names are not escaped
    // either and must already be valid inside a JSON string.
    void SendAction(const std::string& name, const std::string& token,
                    const std::string& extra = std::string()) {
        server_.SendText("{\"m\":\"action\",\"action\":\"" + name + "\",\"token\":\"" + token +
                         "\"" + extra + "}");
    }
    // The next "action" reply; fails the test when none comes.
    Value Reply(int seconds = 60) {
        // Uses EXPECT because the ASSERT macros return without a value and so compile only in void
        // functions. After a timeout the test is marked failed and goes on with a default Value.
        std::optional<Value> reply = server_.Expect("action", seconds);
        EXPECT_TRUE(reply) << Log();
        return reply ? *reply : Value();
    }

    ServerCertificate certificate_;
    TestManagementServer server_;
    // Kept as text because it is only ever pasted into the configuration, where it stands unquoted
    // as a JSON number.
    std::string listening_port_;
    // Empty until StartUploadServer runs; LaunchApproved takes that as the sign to leave the CA
    // file out of the configuration.
    std::string upload_dir_;
    pid_t upload_pid_ = -1;
};

// Mostly a strict exchange of one action and one reply, so the next "action" message belongs to
// the action just sent. The hostile arguments further down are sent together and leave that order.
TEST_F(ManagementActionProgramTest, TheAgentDescribesRenamesAndBrowsesItselfForItsServer) {
    LaunchApproved();
    SendAction("get_detailed_info", "info-1");
    const Value info = Reply();
    EXPECT_EQ(info["token"].text, "info-1");
    Value report;
    // "info" is a string that itself holds JSON, so it needs a second parse after the message has
    // been parsed. The folder lists and the session payloads below come the same way.
    ASSERT_TRUE(minijson::Parse(info["info"].text, &report)) << info["info"].text;
    EXPECT_EQ(report["transfers"].kind, Value::kArray);
    EXPECT_EQ(report["base"]["peerid"].text.size(), 40u);
    EXPECT_TRUE(Contains(report["base"]["date"].text, " GMT")) << report["base"]["date"].text;
    EXPECT_EQ(report["base"]["limits"].kind, Value::kObject);

    SendAction("set_device_name", "name-1", ",\"name\":\"renamed-agent\"");
    const Value renamed = Reply();
    EXPECT_EQ(renamed["token"].text, "name-1");
    EXPECT_FALSE(renamed.Has("error"));
    EXPECT_FALSE(renamed.Has("info"));
    // The rename reply carries neither error nor info, so only a fresh report can show that the
    // new name took effect.
    SendAction("get_detailed_info", "info-2");
    ASSERT_TRUE(minijson::Parse(Reply()["info"].text, &report));
    EXPECT_EQ(report["base"]["name"].text, "renamed-agent");

    // The disk, through a link planted on the way and one inside.
    const std::string root = dir_ + "/browse";
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root + "/inner").c_str(), 0700), 0);
    std::ofstream(root + "/file.txt") << "x";
    ASSERT_EQ(symlink("/etc", (root + "/etc-link").c_str()), 0);
    // "made" does not exist yet, so without "recursively" there is no parent for "deeper" and the
    // action fails. The next one sends the same path with the flag and succeeds, which pins the
    // difference on the flag.
    SendAction("createDirectory", "mk-1", ",\"path\":\"" + root + "/made/deeper\"");
    EXPECT_TRUE(Contains(Reply()["error"].text, "Failed to create directory: "));
    SendAction("createDirectory", "mk-2",
               ",\"path\":\"" + root + "/made/deeper\",\"recursively\":true");
    EXPECT_EQ(Reply()["info"].text, "Ok");
    // The path passes through a link that leaves the tree. Even with "recursively" it must be
    // refused, and the lstat of /etc/planted below checks that nothing was made behind the link.
    SendAction("createDirectory", "mk-3",
               ",\"path\":\"" + root + "/etc-link/planted\",\"recursively\":true");
    EXPECT_TRUE(Contains(Reply()["error"].text, "(code: 40)"));
    // From inner, the first ".." leads to root and the second to dir_, so the path would resolve
    // to dir_ + "/escaped", outside the tree. That is the place the last lstat looks at.
    SendAction("createDirectory", "mk-4", ",\"path\":\"" + root + "/inner/../../escaped\"");
    EXPECT_TRUE(Contains(Reply()["error"].text, "(code: 22)"));
    struct stat made {};
    EXPECT_EQ(stat((root + "/made/deeper").c_str(), &made), 0);
    // lstat does not follow a link in the last place, so even a dangling link left under one of
    // these names would count as present and fail the test.
    EXPECT_NE(lstat("/etc/planted", &made), 0);
    EXPECT_NE(lstat((dir_ + "/escaped").c_str(), &made), 0);

    SendAction("get_folders_list", "ls-1", ",\"path\":\"" + root + "\"");
    const Value listed = Reply();
    Value folders;
    ASSERT_TRUE(minijson::Parse(listed["info"].text, &folders)) << listed["info"].text;
    std::vector<std::string> names;
    for (const Value& name : folders["folders"].array) names.push_back(name.text);
    // Directory entries come in no fixed order, so they are sorted before comparing. file.txt must
    // be missing because only directories are listed. The link to a directory is listed by name,
    // yet listing through it is refused next.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"etc-link", "inner", "made"}));
    SendAction("get_folders_list", "ls-2", ",\"path\":\"" + root + "/etc-link\"");
    EXPECT_TRUE(Contains(Reply()["error"].text, "Failed to list folders: ")) << Log();
    SendAction("get_folders_list", "ls-3", ",\"path\":\"" + root + "/file.txt\"");
    EXPECT_EQ(Reply()["error"].text, "Specified path isn't a directory");
    SendAction("get_folders_list", "ls-4", ",\"path\":\"\"");
    ASSERT_TRUE(minijson::Parse(Reply()["info"].text, &folders));
    EXPECT_EQ(folders["drives"].kind, Value::kArray);
    EXPECT_FALSE(folders["drives"].array.empty());

    // Hostile arguments: every one answered or dropped, the agent still
    // answering.
    SendAction("get_folders_list", "bad-1", ",\"path\":" + std::string("[1,2]"));
    SendAction("get_folders_list", "bad-2", ",\"path\":\"/" + std::string(70000, 'a') + "\"");
    SendAction("createDirectory", "bad-3", ",\"path\":{\"a\":1},\"recursively\":\"yes\"");
    SendAction("set_device_name", "bad-4", ",\"name\":[\"x\"]");
    // Action names are case sensitive: "restart" is a real action, while "Restart" is unknown and
    // leaves only a log line.
    SendAction("Restart", "bad-5");
    // Five actions went out but four replies are read, as the unknown one gets none. Only the
    // "bad-" prefix is checked, so the replies may come in any order. A fifth reply would be taken
    // for the answer to "alive" below and fail there.
    for (int i = 0; i < 4; ++i) {
        const Value reply = Reply();
        EXPECT_TRUE(Contains(reply["token"].text, "bad-"));
    }
    SendAction("get_detailed_info", "alive");
    EXPECT_EQ(Reply()["token"].text, "alive");
    // The log is written behind the replies.
    EXPECT_TRUE(WaitFor([&] { return Contains(Log(), "Got unexpected action request: Restart"); }))
        << Log();

    // Live statistics for a while, echoing their source.
    SendAction("sendRealtimeStats", "rt", ",\"source\":\"live\",\"interval\":1,\"duration\":3");
    // Sessions report under message names of their own, here "rtstats", and not as "action"
    // replies. The "source" given in the request comes back, which tells the server whose data it
    // is.
    std::optional<Value> live = server_.Expect("rtstats", 60);
    ASSERT_TRUE(live) << Log();
    EXPECT_EQ((*live)["source"].text, "live");
    Value stats;
    EXPECT_TRUE(minijson::Parse((*live)["stats"].text, &stats)) << (*live)["stats"].text;
    EXPECT_EQ(stats.kind, Value::kObject);
    SendAction("sendActiveConnections", "rc", ",\"source\":\"peers\",\"duration\":1");
    std::optional<Value> connections = server_.Expect("connections", 60);
    ASSERT_TRUE(connections) << Log();
    EXPECT_EQ((*connections)["source"].text, "peers");
    // The device has no folders and so no peers. The list is still sent, as the text of an empty
    // array.
    EXPECT_EQ((*connections)["connections"].text, "[]");
    // The activity of a transfer the agent does not have: logged, not sent.
    SendAction("sendTransfersActivity", "ra",
               ",\"source\":\"act\",\"duration\":2,\"folderIds\":[\"NOPE\"]");
    EXPECT_TRUE(WaitFor([&] { return Contains(Log(), "not found transfer with id: NOPE"); }))
        << Log();
    // Checked after the log line, when the agent has already handled the request. The three
    // seconds then cover more than the session's duration of two, so a late message would still be
    // caught.
    EXPECT_FALSE(server_.Expect("activity", 3));
    // Signal 0 delivers nothing; kill only reports whether the process exists.
    EXPECT_EQ(kill(pid_, 0), 0);
}

TEST_F(ManagementActionProgramTest, AFloodOfActionsIsEachAnsweredOrRefusedAndTheAgentStaysUp) {
    LaunchApproved();
    constexpr int kFlood = 10000;
    // The frames are built first and sent in a single call, so the agent gets them as one burst
    // and not at the pace of this loop.
    std::string frames;
    for (int i = 0; i < kFlood; ++i) {
        const std::string json = "{\"m\":\"action\",\"action\":\"get_folders_list\",\"token\":\"f" +
                                 std::to_string(i) + "\",\"path\":\"" + dir_ + "\"}";
        // A frame is a four-byte length, highest byte first, followed by the JSON. The shifts are
        // 24, 16, 8 and 0, so a size of 300 (0x12C) gives the bytes 0, 0, 1, 44. A wrong length
        // would make the reader lose its place in every frame behind it.
        std::string frame(4, '\0');
        for (int b = 0; b < 4; ++b)
            frame[b] = static_cast<char>(static_cast<uint32_t>(json.size()) >> (24 - 8 * b));
        frames += frame + json;
    }
    server_.SendRaw(frames);
    std::set<std::string> tokens;
    for (int i = 0; i < kFlood; ++i) {
        std::optional<Value> reply = server_.Expect("action", 120);
        // Stops at the first missing reply; going on could wait 120 seconds for each one left.
        ASSERT_TRUE(reply) << i << " replies";
        tokens.insert((*reply)["token"].text);
        // Each one is listed or refused for the bound, nothing else.
        if ((*reply)["error"].text != "Too many actions are running") {
            EXPECT_TRUE(reply->Has("info")) << (*reply)["error"].text;
        }
    }
    // The loop took exactly kFlood replies, so kFlood different tokens mean that no action was
    // answered twice and none was left out. Refusals count too, as they must carry their token.
    EXPECT_EQ(tokens.size(), static_cast<size_t>(kFlood));
    SendAction("get_detailed_info", "after-flood");
    EXPECT_EQ(Reply()["token"].text, "after-flood");
    EXPECT_EQ(kill(pid_, 0), 0);
}

TEST_F(ManagementActionProgramTest, ANameTheConfigurationGivesIsNotChangedByTheServer) {
    // With one folder of the file, reaching no one: its entry in the report.
    ASSERT_EQ(mkdir((dir_ + "/folder").c_str(), 0700), 0);
    // The name_key argument carries a whole folder entry besides the name, and ends with the ", "
    // that LaunchApproved needs.
    LaunchApproved("\"device_name\": \"fixed-name\", \"shared_folders\": [{\"secret\": \"" +
                   SyncSecret::GenerateA() + "\", \"dir\": \"" + dir_ +
                   "/folder\", \"search_lan\": false, \"use_relay_server\": false, "
                   "\"use_tracker\": false, \"known_hosts\": []}], ");
    SendAction("set_device_name", "n", ",\"name\":\"other\"");
    EXPECT_EQ(Reply()["error"].text, "Device name is specified in agent config");
    Value report;
    // The folder may not be in the report yet right after the approval, so the report is asked for
    // again until it is. Each round takes its own reply, so no old report is left in the queue for
    // a later Reply.
    ASSERT_TRUE(WaitFor([&] {
        SendAction("get_detailed_info", "i");
        return minijson::Parse(Reply()["info"].text, &report) &&
               report["transfers"].array.size() == 1;
    })) << Log();
    EXPECT_EQ(report["base"]["name"].text, "fixed-name");
    const Value& folder = report["transfers"].array[0];
    EXPECT_EQ(folder["id"].text.size(), 40u) << folder["id"].text;
    EXPECT_FALSE(folder["status"].text.empty());
    EXPECT_EQ(folder["fs"]["path"].text, dir_ + "/folder");
    EXPECT_EQ(folder["peers"].kind, Value::kArray);
}

TEST_F(ManagementActionProgramTest, LogsGoToTheNamedServerWithTheTokenAndProgressPings) {
    StartUploadServer();
    LaunchApproved();
    // A crash dump of the range, and the files a log upload must never send.
    std::ofstream(dir_ + "/store/crash_77.dmp") << "dump bytes";
    ASSERT_TRUE(WaitFor([&] { return Contains(Log(), "Auth req approved"); }));
    const std::string port = ReadFile(upload_dir_ + "/port");
    // The "&" in the token would split the query string if it were sent as it is, so the requests
    // must show it as "%26": "up&1" becomes "token=up%261". The agent has to replace
    // {MANAGEMENT_HOST} itself, as the URL names no real host.
    SendAction("upload_logs", "up&1",
               ",\"server\":\"https://{MANAGEMENT_HOST}:" + port +
                   "/upload\",\"ping_url\":\"https://{MANAGEMENT_HOST}:" + port +
                   "/ping\",\"include_dumps\":true,\"include_file_tree\":true");
    // Requests carry the token; the last one ends the report.
    ASSERT_TRUE(WaitFor([&] {
        // The request file is read again on each round because the server adds to it while the
        // upload runs. The list for the checks is read only after the closing request has been
        // seen, so it holds the upload up to its end.
        for (const std::string& line : ActionLines(ReadFile(upload_dir_ + "/requests")))
            if (Contains(line, "/upload") && Contains(line, "last_query=1")) return true;
        return false;
    })) << ReadFile(upload_dir_ + "/requests")
        << Log();
    const std::vector<std::string> requests = ActionLines(ReadFile(upload_dir_ + "/requests"));
    size_t uploads = 0;
    for (const std::string& line : requests) {
        if (!Contains(line, "/upload")) continue;
        ++uploads;
        EXPECT_TRUE(Contains(line, "token=up%261")) << line;
    }
    EXPECT_GE(uploads, 2u) << ReadFile(upload_dir_ + "/requests");
    // The dump went, zipped; no identity, settings or state file did.
    bool dump_sent = false;
    // The body of request n is in "body.n", counted like the lines of the request file. A zip
    // archive stores member names uncompressed, so a plain search of the bytes finds a file name
    // even when the contents are packed.
    for (size_t n = 0; n < requests.size(); ++n) {
        const std::string body = ReadFile(upload_dir_ + "/body." + std::to_string(n));
        if (Contains(body, "crash_77.dmp")) dump_sent = true;
        EXPECT_FALSE(Contains(body, "sync.dat")) << n;
        EXPECT_FALSE(Contains(body, "settings.dat")) << n;
    }
    EXPECT_TRUE(dump_sent) << ReadFile(upload_dir_ + "/requests");
    // No "action" reply: the upload reports to its own server.
    EXPECT_FALSE(server_.Expect("action", 1));
}

TEST_F(ManagementActionProgramTest, EventsLogArchivesAreEstimatedSentAndCancelledByToken) {
    StartUploadServer();
    // Archives of the transfer "AB12" as its events logs leave them, one of
    // another transfer, and a name that is no archive.
    const std::string folder = dir_ + "/store/events/job one";
    // The quotes are needed because the folder name contains a space.
    ASSERT_EQ(system(("mkdir -p '" + folder + "'").c_str()), 0);
    // The start of a full hour, two hours back: a clock of 36100 gives 36100 / 3600 = 10, then 8,
    // then 28800. The archive ends an hour later at 32400, so its whole span lies in the past.
    const int64_t hour = (time(nullptr) / 3600 - 2) * 3600;
    const std::string archive = folder + "/events_log_AB12_" + std::to_string(hour) + ".txt." +
                                std::to_string(hour + 3600) + ".zip";
    // The three files have 700, 5 and 14 bytes, so counting a wrong one would change the estimate:
    // 705 with the other transfer's archive, 719 with both. Only 700 means that AB12 alone was
    // matched.
    std::ofstream(archive) << std::string(700, 'z');
    std::ofstream(folder + "/events_log_CD34_" + std::to_string(hour) + ".txt.1.zip") << "other";
    std::ofstream(folder + "/notes.zip") << "not an archive";
    LaunchApproved();
    const std::string port = ReadFile(upload_dir_ + "/port");
    const std::string server = ",\"server\":\"https://{MANAGEMENT_HOST}:" + port + "/events\"";
    // Reads the file anew on each call, so it can be polled in WaitFor. A separate token for each
    // action keeps their requests apart in the one file.
    const auto requests_of = [&](const std::string& token) {
        std::vector<std::string> found;
        for (const std::string& line : ActionLines(ReadFile(upload_dir_ + "/requests")))
            if (Contains(line, "token=" + token)) found.push_back(line);
        return found;
    };
    SendAction("upload_events_log", "est", server + ",\"folders\":[\"AB12\"],\"estimate\":true");
    ASSERT_TRUE(WaitFor([&] { return !requests_of("est").empty(); })) << Log();
    EXPECT_TRUE(Contains(requests_of("est")[0], "size=700")) << requests_of("est")[0];
    EXPECT_TRUE(Contains(requests_of("est")[0], "type=3")) << requests_of("est")[0];

    // The same request without "estimate" sends the archive itself, so its request names a file
    // where the first one gave a size.
    SendAction("upload_events_log", "all", server + ",\"folders\":[\"AB12\"]");
    ASSERT_TRUE(WaitFor([&] { return !requests_of("all").empty(); })) << Log();
    EXPECT_TRUE(Contains(requests_of("all")[0], "file_name=")) << requests_of("all")[0];
    // The archive stays where it was.
    struct stat kept {};
    EXPECT_EQ(stat(archive.c_str(), &kept), 0);

    // Nothing found: the server hears so.
    SendAction("upload_events_log", "none", server + ",\"folders\":[\"EF56\"]");
    ASSERT_TRUE(WaitFor([&] { return !requests_of("none").empty(); })) << Log();
    EXPECT_TRUE(Contains(requests_of("none")[0], "error=1")) << requests_of("none")[0];
    // A cancel of a token that matches nothing sends nothing back.
    SendAction("cancel_upload_events_log", "nothing");
    // If the cancel had been answered with an "action" message, that one would be read here first,
    // and its token "nothing" would fail the check.
    SendAction("get_detailed_info", "alive");
    EXPECT_EQ(Reply()["token"].text, "alive");
}

TEST_F(ManagementActionProgramTest, ARestartAnswersOkAndTheAgentComesBackWithItsContext) {
    LaunchApproved();
    // Taken before the restart, so only the first run's "id" can be in the list. Its client_token
    // is the value the agent must bring back.
    const std::vector<Value> before = server_.All();
    std::string token;
    for (const Value& message : before)
        if (message["m"].text == "id") token = message["client_token"].text;
    // Both are sent before a reply is read, so the second meets an agent already told to restart.
    // It must be refused under its own token and not be lost.
    SendAction("restart", "r1");
    SendAction("restart", "r2");
    const Value first = Reply();
    EXPECT_EQ(first["token"].text, "r1");
    EXPECT_EQ(first["info"].text, "Ok");
    const Value second = Reply();
    EXPECT_EQ(second["token"].text, "r2");
    EXPECT_EQ(second["error"].text, "Not supported");
    // The same process starts again and registers with what it kept.
    ASSERT_TRUE(server_.WaitForConnections(2, 120)) << Log();
    std::optional<Value> again = server_.Expect("id", 90);
    ASSERT_TRUE(again) << Log();
    EXPECT_EQ((*again)["client_token"].text, token);
    EXPECT_EQ(kill(pid_, 0), 0);
    // The test does not call Approve again. An answer shows that the returning agent takes actions
    // with the context it kept.
    SendAction("get_detailed_info", "after");
    EXPECT_EQ(Reply()["token"].text, "after");
}

}  // namespace

namespace {

// Two agents, each with a management server of its own, measuring the
// network between them for one secret the servers gave both.
class ManagementSpeedTestProgramTest : public program_test::TwoDevicesTest {
protected:
    // The devices are made before the servers start, and one certificate serves both servers. The
    // agents are launched by each test, since their configuration needs the server addresses.
    void SetUp() override {
        TwoDevicesTest::SetUp();
        MakeDevices();
        certificate_ = MakeServerCertificate(dir_, "management");
        ASSERT_TRUE(server_a_.Start(certificate_));
        ASSERT_TRUE(server_b_.Start(certificate_));
    }
    void TearDown() override {
        server_a_.Stop();
        server_b_.Stop();
        TwoDevicesTest::TearDown();
    }
    // No folders; the third-generation UDP transport (the only one a speed
    // test uses) on.
    void LaunchApproved(program_test::Device& device, TestManagementServer& server) {
        // Each agent gets the address of its own server, so the replies of the two sides never
        // mix. The caller must pair device and server in the same way in its later sends.
        std::ofstream(device.dir + "/store/debug.txt") << "FFFFFFFF\n0\n";
        const std::string config = device.dir + "/sync.conf";
        std::ofstream(config) << "{\"agree_to_EULA\": \"yes\", \"use_upnp\": false, "
                                 "\"listening_port\": "
                              << device.port
                              << ", \"net.enable_utp3\": true, \"management_server\": {\"host\": \""
                              << server.address() << "\"}}";
        device.pid = program_test::LaunchWithConfig(device.dir, config);
        ASSERT_GT(device.pid, 0);
        ASSERT_TRUE(server.Expect("id", 90)) << device.Log();
        server.Approve();
        ASSERT_TRUE(WaitFor([&] { return Contains(device.Log(), "Auth req approved"); }))
            << device.Log();
    }
    static void Send(TestManagementServer& server, const std::string& json) {
        server.SendText(json);
    }
    // The progress replies of the token until the one marked complete.
    static std::vector<Value> RepliesUntilComplete(TestManagementServer& server, int seconds) {
        // Waits in steps of one second so that the deadline is checked even when nothing arrives.
        // At the deadline it returns what it has, possibly nothing, so callers must check that the
        // last reply is the complete one.
        std::vector<Value> replies;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < until) {
            std::optional<Value> reply = server.Expect("action", 1);
            if (!reply) continue;
            replies.push_back(*reply);
            if ((*reply)["complete"].integer == 1) break;
        }
        return replies;
    }
    // Hides the free function of the same name inside this fixture and works the other way round,
    // joining texts into lines. The newline after each text lets a search for "/s\n" match only at
    // the end of a line.
    static std::string ActionLines(const std::vector<Value>& replies) {
        std::string lines;
        for (const Value& reply : replies) lines += reply["info"].text + "\n";
        return lines;
    }

    ServerCertificate certificate_;
    TestManagementServer server_a_;
    TestManagementServer server_b_;
    // Made once for each test and given to both agents; the shared secret is what lets them find
    // each other.
    const std::string secret_ = SyncSecret::GenerateA();
};

TEST_F(ManagementSpeedTestProgramTest, TwoAgentsMeasureAndTellTheirServersLineByLine) {
    LaunchApproved(a_, server_a_);
    LaunchApproved(b_, server_b_);
    // The part both sides share, left open after a comma. Each send adds its own direction and
    // token and closes the object; direction 2 is the uploading side, as the first line of A is
    // checked to say.
    const std::string start = "{\"m\":\"action\",\"action\":\"testNetworkSpeed\",\"secret\":\"" +
                              secret_ +
                              "\",\"duration\":3,\"packetSize\":65536,\"bufferSize\":16777216,";
    Send(server_a_, start + "\"direction\":2,\"token\":\"speed-a\"}");
    Send(server_b_, start + "\"direction\":1,\"token\":\"speed-b\"}");
    // The agents measure at the same time but are read one after the other. What A reports
    // meanwhile stays with its server until the second call collects it.
    const std::vector<Value> at_b = RepliesUntilComplete(server_b_, 120);
    const std::vector<Value> at_a = RepliesUntilComplete(server_a_, 120);
    ASSERT_FALSE(at_a.empty()) << a_.Log();
    ASSERT_FALSE(at_b.empty()) << b_.Log();
    // Going over pointers avoids copying the lists, and the address tells which side is being
    // checked.
    for (const std::vector<Value>* replies : {&at_a, &at_b}) {
        int completing = 0;
        for (const Value& reply : *replies) {
            EXPECT_EQ(reply["token"].text, replies == &at_a ? "speed-a" : "speed-b");
            EXPECT_EQ(reply["complete"].kind, Value::kInt);
            completing += reply["complete"].integer == 1 ? 1 : 0;
        }
        // Collecting stops at the first complete reply, so the count can only be 0 or 1. A 0 means
        // that the time ran out before the test ended.
        EXPECT_EQ(completing, 1) << ActionLines(*replies);
        EXPECT_EQ(replies->back()["complete"].integer, 1) << ActionLines(*replies);
    }
    EXPECT_TRUE(Contains(at_a[0]["info"].text, "starting speed test, direction: upload"))
        << ActionLines(at_a);
    EXPECT_TRUE(Contains(ActionLines(at_b), "got incoming connection from peer ["))
        << ActionLines(at_b);
    EXPECT_TRUE(Contains(ActionLines(at_b), "/s\n")) << ActionLines(at_b);
    EXPECT_FALSE(Contains(ActionLines(at_b), "test failed")) << ActionLines(at_b) << b_.Log();

    // A test without its peer runs until cancelled; the cancel ends it at
    // once, and no completing line follows.
    Send(server_a_, start + "\"direction\":2,\"token\":\"alone\"}");
    // A first line with complete 0 shows that the job is running, so the cancel that follows meets
    // a live job and not one that is still to start.
    std::optional<Value> first = server_a_.Expect("action", 60);
    ASSERT_TRUE(first) << a_.Log();
    EXPECT_EQ((*first)["token"].text, "alone");
    EXPECT_EQ((*first)["complete"].integer, 0);
    Send(server_a_, "{\"m\":\"action_cancel\",\"token\":\"alone\"}");
    std::optional<Value> cancelled = server_a_.Expect("action_cancel", 30);
    ASSERT_TRUE(cancelled) << a_.Log();
    EXPECT_FALSE(cancelled->Has("error"));
    // The job has ended: its token is free again.
    ASSERT_TRUE(WaitFor([&] {
        Send(server_a_, "{\"m\":\"action_cancel\",\"token\":\"alone\"}");
        std::optional<Value> again = server_a_.Expect("action_cancel", 5);
        return again && (*again)["error"].text == "Not Found";
    })) << a_.Log();
    // An invalid secret is refused; the agent keeps answering.
    Send(server_a_,
         "{\"m\":\"action\",\"action\":\"testNetworkSpeed\",\"secret\":\"nope\",\"direction\":1,"
         "\"token\":\"bad\"}");
    bool refused = false;
    // Progress lines of the cancelled job may still be queued ahead of this answer, so replies
    // with other tokens are skipped. The limit of 20 rounds of five seconds keeps a missing answer
    // from holding the test for more than about 100 seconds.
    for (int i = 0; i < 20 && !refused; ++i) {
        std::optional<Value> reply = server_a_.Expect("action", 5);
        if (reply && (*reply)["token"].text == "bad") {
            EXPECT_EQ((*reply)["error"].text, "Invalid secret");
            refused = true;
        }
    }
    EXPECT_TRUE(refused);
}

TEST_F(ManagementActionProgramTest, AFoldersReportConnectivityAndScansReachTheServer) {
    LaunchApproved();
    // One folder of a policy, kept off the network but for a closed port.
    const std::string secret = program_test::DeviceSecret();
    server_.SendText(
        R"({"m":"policy","id":1,"folders":{"items":[{"id":"docs","name":"docs","secret":")" +
        secret + R"(","path":")" + dir_ +
        R"(/docs","preferences":{"folder_defaults.use_tracker":false,)"
        R"("folder_defaults.use_relay":false,"folder_defaults.lan_discovery_mode":0,)"
        R"("folder_defaults.known_hosts":"127.0.0.1:9"}}]}})");
    // The 1 is the "id" of the policy sent above, so the line speaks of this policy. The wait
    // comes before the file is written because the test never makes the "docs" directory itself.
    ASSERT_TRUE(WaitFor([&] { return Contains(Log(), "new id: 1, status: 2"); })) << Log();
    std::ofstream(dir_ + "/docs/a.txt") << "twelve bytes";

    // The report: the folder's kind, changed settings, sizes, files and
    // peers; the device's trackers, torrents and changed settings.
    Value folder;
    // The folder can be reported before its file has been counted, so the report is fetched until
    // the count is 1. The entry is copied to the outer variable because the report ends with each
    // round.
    ASSERT_TRUE(WaitFor([&] {
        SendAction("get_detailed_info", "info");
        Value report;
        if (!minijson::Parse(Reply()["info"].text, &report) || report["transfers"].array.empty())
            return false;
        folder = report["transfers"].array[0];
        EXPECT_EQ(report["trackers"].kind, Value::kArray);
        EXPECT_EQ(report["base"]["torrents_count"].kind, Value::kInt);
        EXPECT_EQ(report["settings"].kind, Value::kObject);
        return folder["size"]["total_files_count"].integer == 1;
    })) << Log();
    EXPECT_EQ(folder["type"].text, "folder");
    EXPECT_EQ(folder["sett"]["folder_defaults.known_hosts"].text, "127.0.0.1:9");
    EXPECT_EQ(folder["size"]["total_bytes"].integer, 12);
    EXPECT_EQ(folder["fs"]["path"].text, dir_ + "/docs");
    EXPECT_EQ(folder["fs"]["job_queues_size"]["normal"].kind, Value::kInt);
    EXPECT_EQ(folder["fs"]["locked_files"].integer, 0);
    EXPECT_EQ(folder["statistics"].kind, Value::kObject);
    // The whole entry is turned back into text, so the secret would be found in whichever field it
    // leaked into.
    EXPECT_FALSE(Contains(minijson::ToText(folder), secret));
    // The folder's id in the report, not the "docs" of the policy. The connectivity request and
    // its answer go by this one, while the scan request below names the folder by its policy id.
    const std::string id = folder["id"].text;

    // Connectivity of the folder: its discovery's record under its id.
    SendAction("sendConnectivity", "c",
               R"(,"source":"net","interval":1,"duration":2,"folderIds":[")" + id + "\"]");
    const std::optional<Value> connectivity = server_.Expect("connectivity", 60);
    ASSERT_TRUE(connectivity) << Log();
    EXPECT_EQ((*connectivity)["source"].text, "net");
    Value payload;
    ASSERT_TRUE(minijson::Parse((*connectivity)["connectivity"].text, &payload));
    EXPECT_TRUE(payload["transfers"].Has(id)) << (*connectivity)["connectivity"].text;
    EXPECT_EQ(payload["trackers"].kind, Value::kObject);

    // Scans once an hour; a rescan the server asks for is told at once.
    SendAction("sendFolderScanStats", "s",
               R"(,"source":"scan","interval":3600,"duration":3600,"folderId":"docs")");
    // One message comes right away, and the next by interval would be an hour off. The second one,
    // awaited for only 60 seconds, can therefore come only from the rescan and not from the timer.
    const std::optional<Value> first = server_.Expect("scans", 60);
    ASSERT_TRUE(first) << Log();
    EXPECT_EQ((*first)["source"].text, "scan");
    server_.SendText(R"({"m":"event","event":"scanTransferPath","id":"docs","path":""})");
    const std::optional<Value> pushed = server_.Expect("scans", 60);
    ASSERT_TRUE(pushed) << Log();
    Value scans;
    ASSERT_TRUE(minijson::Parse((*pushed)["scans"].text, &scans));
    ASSERT_FALSE(scans.array.empty()) << (*pushed)["scans"].text;
    EXPECT_TRUE(scans.array[0].Has("start_time")) << (*pushed)["scans"].text;
    // Sessions send no "action" replies.
    EXPECT_FALSE(server_.Expect("action", 1));
}

}  // namespace
