// The program as a managed agent against the test management server on
// loopback: it registers, waits for approval, pins the server's certificate,
// keeps what it learnt across a restart, refuses a server with another
// certificate, keeps secrets out of its log, survives hostile frames, and
// tells of its folders' tracker answers and failures.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sync/keys/sync_secret.h"
#include "tests/management/test_management_server.h"
#include "tests/program/program_launch.h"
#include "tests/program/started_program_test.h"
#include "tests/program/two_devices.h"
#include "tests/support/mini_bencode.h"
#include "tests/support/test_tracker.h"

namespace {

using management_test::MakeServerCertificate;
using management_test::ServerCertificate;
using management_test::TestManagementServer;
using program_test::Contains;
using program_test::ReadFile;

constexpr auto kAgentLimit = std::chrono::seconds(90);

std::string HexToBytes(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The last error, among the shares of every status the server was sent, that
// `wanted` accepts; none when no error is.
std::optional<minijson::Value> LastShareError(
    TestManagementServer& server, const std::function<bool(const minijson::Value&)>& wanted) {
    std::optional<minijson::Value> found;
    for (const minijson::Value& message : server.All()) {
        if (message["m"].text != "status") continue;
        for (const minijson::Value& share : message["shares"].array)
            for (const minijson::Value& error : share["errors"].array)
                if (wanted(error)) found = error;
    }
    return found;
}

class ManagementAgentProgramTest : public program_test::StartedProgramTest {
protected:
    void SetUp() override {
        StartedProgramTest::SetUp();
        const std::string port = program_test::Shell(
            "python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\",0)); "
            "print(s.getsockname()[1])'");
        listening_port_ = port.substr(0, port.find('\n'));
        // Every line of the agent, sending and receiving included.
        std::ofstream(dir_ + "/store/debug.txt") << "FFFFFFFF\n0\n";
    }

    // A device with no folders (so no tracker, relay or LAN search) and no
    // port mapping, managed by `server` with the section's other keys.
    void Launch(const std::string& server, const std::string& extra = std::string(),
                const std::string& global = std::string()) {
        std::ofstream(dir_ + "/sync.conf")
            << "{\"agree_to_EULA\": \"yes\", \"use_upnp\": false, \"listening_port\": "
            << listening_port_ << ", \"device_name\": \"agent-one\", " << global
            << "\"management_server\": "
            << "{\"host\": \"" << server << "\"" << extra << "}}";
        pid_ = program_test::LaunchWithConfig(dir_, dir_ + "/sync.conf");
        ASSERT_GT(pid_, 0);
    }

    void StopProgram() {
        ASSERT_EQ(kill(pid_, SIGTERM), 0);
        int status = 0;
        ASSERT_TRUE(program_test::WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; },
                                          kAgentLimit));
        pid_ = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    bool Running() const { return pid_ > 0 && kill(pid_, 0) == 0; }

    std::string listening_port_;
};

TEST_F(ManagementAgentProgramTest, RegistersIsApprovedAndKeepsItsPinnedServerAcrossRestarts) {
    const ServerCertificate first = MakeServerCertificate(dir_, "first");
    const ServerCertificate other = MakeServerCertificate(dir_, "other");
    ASSERT_EQ(first.fingerprint_hex.size(), 64u);
    auto server = std::make_unique<TestManagementServer>();
    ASSERT_TRUE(server->Start(first));
    const uint16_t port = server->port();
    Launch(server->address());

    std::optional<minijson::Value> hello = server->Expect("id", 90);
    ASSERT_TRUE(hello) << Log();
    for (const char* key : {"peer", "name", "v", "uiv", "os", "os_version", "hostname", "os_user",
                            "cpu_model", "storage", "client_token"})
        EXPECT_EQ((*hello)[key].kind, minijson::Value::kString) << key;
    EXPECT_EQ((*hello)["name"].text, "agent-one");
    EXPECT_EQ((*hello)["os"].text, "linux");
    EXPECT_EQ((*hello)["peer"].text.size(), 32u);
    EXPECT_EQ((*hello)["bind_port"].kind, minijson::Value::kInt);
    EXPECT_EQ((*hello)["can_restart"].kind, minijson::Value::kBool);
    EXPECT_EQ((*hello)["tags"].kind, minijson::Value::kArray);
    EXPECT_EQ((*hello)["macros"].kind, minijson::Value::kObject);
    EXPECT_EQ((*hello)["ts"].kind, minijson::Value::kInt);
    const std::string first_token = (*hello)["client_token"].text;
    EXPECT_EQ(first_token.size(), 52u);
    EXPECT_FALSE(hello->Has("bootstrap_token"));
    EXPECT_TRUE(program_test::WaitFor(
        [&] { return Contains(Log(), "without checking its certificate"); }, kAgentLimit))
        << Log();

    server->Auth("pending", "an administrator decides", "SERVERTOKEN1");
    ASSERT_TRUE(program_test::WaitFor([&] { return Contains(Log(), "Auth req pending approval"); },
                                      kAgentLimit))
        << Log();
    server->Approve();
    ASSERT_TRUE(
        program_test::WaitFor([&] { return Contains(Log(), "Auth req approved"); }, kAgentLimit))
        << Log();
    StopProgram();
    // The state file holds the pinned digest and the server's token.
    const std::string state = ReadFile(dir_ + "/store/sync.dat");
    EXPECT_TRUE(Contains(state, HexToBytes(first.fingerprint_hex)));
    EXPECT_TRUE(Contains(state, "SERVERTOKEN1"));
    // Secrets stay out of the log.
    EXPECT_FALSE(Contains(Log(), first_token));
    EXPECT_FALSE(Contains(Log(), "SERVERTOKEN1"));
    EXPECT_TRUE(Contains(Log(), "[client_token]"));

    // Another certificate on the same address: the handshake fails and the
    // agent never registers there.
    server.reset();
    auto impostor = std::make_unique<TestManagementServer>();
    ASSERT_TRUE(impostor->Start(other, port));
    const size_t log_before = Log().size();
    Launch("127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(impostor->WaitForHandshakeFailures(1, 90)) << Log().substr(log_before);
    EXPECT_EQ(impostor->connections(), 0);
    impostor.reset();

    // The pinned server again: the agent comes back on its retry, with what
    // it learnt, and is approved at once.
    auto again = std::make_unique<TestManagementServer>();
    ASSERT_TRUE(again->Start(first, port));
    std::optional<minijson::Value> back = again->Expect("id", 120);
    ASSERT_TRUE(back) << Log().substr(log_before);
    EXPECT_EQ((*back)["client_token"].text, "SERVERTOKEN1");
    EXPECT_EQ((*back)["peer"].text, (*hello)["peer"].text);
    ASSERT_TRUE(program_test::WaitFor(
        [&] {
            return Contains(Log().substr(log_before),
                            "changing state from \"CONNECTING\" to \"CONNECTED\"");
        },
        kAgentLimit))
        << Log().substr(log_before);
    EXPECT_FALSE(Contains(Log().substr(log_before), "without checking its certificate"));
    StopProgram();
}

TEST_F(ManagementAgentProgramTest, ABootstrapTokenReachesTheServerButNeverTheLog) {
    const ServerCertificate certificate = MakeServerCertificate(dir_, "server");
    TestManagementServer server;
    ASSERT_TRUE(server.Start(certificate));
    Launch(server.address(),
           ", \"bootstrap_token\": \"BOOT-SECRET-7\", \"disable_cert_check\": true",
           "\"tags\": {\"SITE\": \"north\"}, ");
    std::optional<minijson::Value> hello = server.Expect("id", 90);
    ASSERT_TRUE(hello) << Log();
    EXPECT_EQ((*hello)["bootstrap_token"].text, "BOOT-SECRET-7");
    EXPECT_EQ((*hello)["initialTags"]["SITE"].text, "north");
    ASSERT_TRUE(
        program_test::WaitFor([&] { return Contains(Log(), "sending message"); }, kAgentLimit))
        << Log();
    const std::string log = Log();
    EXPECT_FALSE(Contains(log, "BOOT-SECRET-7"));
    EXPECT_TRUE(Contains(log, "[bootstrap_token]"));
    // A connection made without a certificate check is a warning naming the
    // server.
    EXPECT_TRUE(Contains(log, "connecting to " + server.address() +
                                  " without checking its "
                                  "certificate (disable_cert_check is set)"))
        << log;
    StopProgram();
}

TEST_F(ManagementAgentProgramTest, HostileFramesAreDroppedAndAnOversizedOneEndsOnlyTheConnection) {
    const ServerCertificate certificate = MakeServerCertificate(dir_, "server");
    TestManagementServer server;
    ASSERT_TRUE(server.Start(certificate));
    Launch(server.address());
    ASSERT_TRUE(server.Expect("id", 90)) << Log();
    server.Approve();
    ASSERT_TRUE(
        program_test::WaitFor([&] { return Contains(Log(), "Auth req approved"); }, kAgentLimit))
        << Log();

    for (const char* frame :
         {"not json", "[1,2,3]", "{\"x\": 1}", "{\"m\": \"nosuch\"}",
          "{\"m\": \"status\", \"subsystem\": \"disk\", \"status\": \"declined\"}",
          "{\"m\": \"confirm\", \"id\": \"12345\"}", "{\"m\": \"ping\"}"})
        server.SendText(frame);
    server.SendText(std::string(100000, '['));
    ASSERT_TRUE(program_test::WaitFor([&] { return Contains(Log(), "Received ping message"); },
                                      kAgentLimit))
        << Log();
    const std::string log = Log();
    EXPECT_TRUE(Contains(log, "skip received data: message could not be parsed"));
    EXPECT_TRUE(Contains(log, "received invalid message"));
    EXPECT_TRUE(Contains(log, "unsupported \"nosuch\" message type"));
    EXPECT_TRUE(Contains(log, "Delivery confirmation handler not found"));
    EXPECT_FALSE(Contains(log, "DECLINED"));
    EXPECT_EQ(server.disconnections(), 0);

    // Junk without end fills no disk: past the first hundred, one line says
    // the rest of the connection's junk is not logged.
    for (int i = 0; i < 300; ++i) server.SendText("junk");
    server.SendText("{\"m\": \"ping\"}");
    ASSERT_TRUE(program_test::WaitFor(
        [&] { return program_test::CountOf(Log(), "Received ping message") == 2; }, kAgentLimit))
        << Log();
    EXPECT_LE(program_test::CountOf(Log(), "message could not be parsed"), 100u);
    EXPECT_EQ(
        program_test::CountOf(Log(), "further dropped messages of this connection are not logged"),
        1u);
    EXPECT_EQ(server.disconnections(), 0);

    // A length no frame may have ends the connection; the agent connects
    // again and registers.
    server.SendRaw(std::string("\xff\xff\xff\xf0", 4) + "{");
    ASSERT_TRUE(server.WaitForDisconnections(1, 60)) << Log();
    ASSERT_TRUE(server.WaitForConnections(2, 60)) << Log();
    ASSERT_TRUE(server.Expect("id", 60)) << Log();
    // A server that goes mid-frame: the same.
    server.SendRaw(std::string("\x00\x00\x00\x40", 4) + "{\"m\": \"pol");
    server.CloseConnection();
    ASSERT_TRUE(server.WaitForConnections(3, 60)) << Log();
    ASSERT_TRUE(server.Expect("id", 60)) << Log();
    EXPECT_TRUE(Running());
    StopProgram();
}

TEST_F(ManagementAgentProgramTest, TheFirstStatusAfterApprovalIsWholeAndLaterOnesOnlyChanges) {
    const ServerCertificate certificate = MakeServerCertificate(dir_, "server");
    TestManagementServer server;
    ASSERT_TRUE(server.Start(certificate));
    ASSERT_EQ(mkdir((dir_ + "/folder").c_str(), 0700), 0);
    Launch(server.address(), std::string(),
           "\"shared_folders\": [{\"secret\": \"AA4EASCQLBQGQ4DYQCEJBGFAVCYLRQGI2\", \"dir\": \"" +
               dir_ +
               "/folder\", \"use_relay_server\": false, \"use_tracker\": false, "
               "\"search_lan\": false}], ");
    ASSERT_TRUE(server.Expect("id", 90)) << Log();
    // Nothing but registrations and pings before approval.
    EXPECT_FALSE(server.Expect("status", 3));
    server.Approve();
    std::optional<minijson::Value> status = server.Expect("status", 60);
    ASSERT_TRUE(status) << Log();
    EXPECT_EQ((*status)["policy_id"].integer, -1);
    EXPECT_EQ((*status)["paused"].kind, minijson::Value::kBool);
    EXPECT_EQ((*status)["errors"].kind, minijson::Value::kArray);
    ASSERT_EQ((*status)["shares"].array.size(), 1u) << minijson::ToText(*status);
    const minijson::Value& share = (*status)["shares"].array[0];
    EXPECT_FALSE(share["id"].text.empty());
    EXPECT_EQ(share["status"].kind, minijson::Value::kString);
    EXPECT_EQ(share["transfer_size"]["total_files_count"].kind, minijson::Value::kInt);
    EXPECT_EQ(share["errors"].kind, minijson::Value::kArray);
    for (const char* key : {"eta", "diff", "speed", "transferred"})
        EXPECT_EQ(share[key].kind, minijson::Value::kObject) << key;
    EXPECT_EQ(share["speed"]["disconnects"].kind, minijson::Value::kInt);
    EXPECT_EQ(share["transferred"]["files_down"].kind, minijson::Value::kInt);
    EXPECT_EQ(share["connections"].kind, minijson::Value::kInt);
    EXPECT_EQ(share["activeConnections"].kind, minijson::Value::kInt);
    // The folder's tree: its root hash in hexadecimal and its time.
    EXPECT_EQ(share["tree_ts"].kind, minijson::Value::kInt);
    EXPECT_EQ(share["tree_hash"].text.find_first_not_of("0123456789ABCDEF"), std::string::npos)
        << share["tree_hash"].text;
    EXPECT_EQ((*status)["total"]["speed"]["up"].kind, minijson::Value::kInt);
    EXPECT_EQ((*status)["total"]["transferred"]["down"].kind, minijson::Value::kInt);
    // No uploader keeps history records yet: nothing waits.
    EXPECT_EQ(minijson::ToText((*status)["events"]), "{\"delay\":0,\"queue\":0}");
    std::optional<minijson::Value> resources = server.Expect("resources", 60);
    ASSERT_TRUE(resources) << Log();
    EXPECT_GT((*resources)["total_memory"].integer, 0);
    for (const char* key : {"cpu_load", "process_cpu_load", "disk_load", "uptime"})
        EXPECT_EQ((*resources)[key].kind, minijson::Value::kInt) << key;
    ASSERT_EQ((*resources)["volumes"].kind, minijson::Value::kArray);
    for (const minijson::Value& volume : (*resources)["volumes"].array) {
        EXPECT_FALSE(volume["path"].text.empty());
        EXPECT_GE(volume["total"].integer, volume["free"].integer);
        EXPECT_EQ(volume["id"].kind, minijson::Value::kInt);
        EXPECT_EQ(volume["type"].kind, minijson::Value::kInt);
    }
    // Statistics every "agent_stats_update_interval" seconds, as JSON text.
    std::optional<minijson::Value> stats = server.Expect("stats", 30);
    ASSERT_TRUE(stats) << Log();
    minijson::Value figures;
    ASSERT_TRUE(minijson::Parse((*stats)["stats"].text, &figures)) << (*stats)["stats"].text;
    for (const char* key : {"cpu", "mem", "up", "dn", "mtl", "ntl"})
        EXPECT_EQ(figures[key].kind, minijson::Value::kInt) << key;
    EXPECT_GE(figures["mtl"].integer, 0);
    EXPECT_LE(figures["ntl"].integer, 100);
    // A file in the folder changes the share's figures: later reports carry
    // that share's changes alone, never the unchanged keys again.
    std::ofstream(dir_ + "/folder/new.txt") << "hello";
    // Its report is the one whose share carries the tree with the file in.
    ASSERT_TRUE(program_test::WaitFor(
        [&] {
            for (const minijson::Value& message : server.All())
                if (message["m"].text == "status")
                    for (const minijson::Value& changed : message["shares"].array)
                        if (changed.Has("tree_hash") &&
                            changed["tree_hash"].text != share["tree_hash"].text)
                            return true;
            return false;
        },
        kAgentLimit))
        << Log();
    int statuses = 0;
    for (const minijson::Value& message : server.All()) {
        if (message["m"].text != "status") continue;
        if (++statuses == 1) continue;
        EXPECT_FALSE(message.Has("policy_id")) << minijson::ToText(message);
        for (const minijson::Value& changed : message["shares"].array) {
            EXPECT_EQ(changed["id"].text, share["id"].text);
            EXPECT_FALSE(changed.Has("status") && changed["status"].text == share["status"].text);
        }
    }
    // The folder's directory goes (not moved: a moved folder is followed):
    // its error reaches the server in the share's "errors", as a change of
    // that share.
    ASSERT_EQ(program_test::Shell("rm -rf '" + dir_ + "/folder' && echo gone"), "gone\n");
    std::string told;
    EXPECT_TRUE(program_test::WaitFor(
        [&] {
            std::optional<minijson::Value> error = LastShareError(
                server, [](const minijson::Value& e) { return !e["code"].text.empty(); });
            if (error) told = minijson::ToText(*error);
            return !told.empty();
        },
        kAgentLimit))
        << Log();
    EXPECT_NE(told.find("\"updateTime\""), std::string::npos) << told;
    StopProgram();
}

TEST_F(ManagementAgentProgramTest, TheServerOptionNamesTheServerOverTheConfigurationFile) {
    const ServerCertificate certificate = MakeServerCertificate(dir_, "server");
    TestManagementServer server;
    ASSERT_TRUE(server.Start(certificate));
    // The file names another server (nothing listens there); the option wins.
    std::ofstream(dir_ + "/sync.conf")
        << "{\"agree_to_EULA\": \"yes\", \"use_upnp\": false, \"listening_port\": "
        << listening_port_ << ", \"management_server\": {\"host\": \"127.0.0.1:1\"}}";
    pid_ = program_test::LaunchWithConfig(dir_, dir_ + "/sync.conf", -1, -1, VUDI_EXECUTABLE,
                                          {"--server", server.address()});
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(server.Expect("id", 90)) << Log();
    EXPECT_FALSE(Contains(Log(), "127.0.0.1:1\""));
    StopProgram();
}

// An agent that may only read its folder, beside a device that writes it: a
// file the agent's user edits is kept and never sent, and the server learns
// of it among the share's errors, by its path.
TEST_F(ManagementAgentProgramTest, AFileEditedOnAReadOnlyAgentIsAmongItsSharesErrors) {
    const ServerCertificate certificate = MakeServerCertificate(dir_, "server");
    TestManagementServer server;
    ASSERT_TRUE(server.Start(certificate));
    const std::string secret = program_test::DeviceSecret();
    const std::shared_ptr<SyncSecret> parsed = SyncSecret::Create(secret);
    ASSERT_NE(parsed, nullptr);
    program_test::Device writer;
    program_test::Device agent;
    ASSERT_TRUE(writer.MakeFolders(dir_, "writer"));
    ASSERT_TRUE(agent.MakeFolders(dir_, "agent"));
    writer.port = program_test::FreePort();
    do agent.port = program_test::FreePort();
    while (agent.port == writer.port);
    agent.global_extra = "\"management_server\": {\"host\": \"" + server.address() + "\"}";
    std::ofstream(writer.dir + "/folder/plan.txt") << "from the writer";
    writer.Start(secret, false, "127.0.0.1:" + std::to_string(agent.port));
    agent.Start(parsed->GetReadOnlySecretText(), false, "127.0.0.1:" + std::to_string(writer.port));
    ASSERT_TRUE(server.Expect("id", 90)) << agent.Log();
    server.Approve();
    ASSERT_TRUE(program_test::WaitFor(
        [&] { return ReadFile(agent.dir + "/folder/plan.txt") == "from the writer"; }, kAgentLimit))
        << agent.Log() << writer.Log();

    std::ofstream(agent.dir + "/folder/plan.txt") << "changed where it may not be";
    std::string told;
    EXPECT_TRUE(program_test::WaitFor(
        [&] {
            std::optional<minijson::Value> error =
                LastShareError(server, [](const minijson::Value& e) {
                    return e["code"].text == "SE_FS_INVALIDATED_FILE";
                });
            if (error) told = (*error)["description"].text;
            return !told.empty();
        },
        kAgentLimit))
        << agent.Log();
    EXPECT_EQ(told, "File 'plan.txt' was changed on Read-Only agent, it won't be synced");
    // The edit stays with the agent.
    EXPECT_EQ(ReadFile(writer.dir + "/folder/plan.txt"), "from the writer");
    EXPECT_EQ(writer.Stop(), 0);
    EXPECT_EQ(agent.Stop(), 0);
}

// The agent's folder asks the test tracker on loopback: the answers become
// history records of the folder's events log, and the tracker's loss both a
// record and an error of the share that the server is told of.
TEST_F(ManagementAgentProgramTest, ATrackersAnswersAndItsLossAreToldInTheHistoryAndTheShare) {
    const ServerCertificate certificate = MakeServerCertificate(dir_, "server");
    TestManagementServer server;
    ASSERT_TRUE(server.Start(certificate));
    testserver::TestTracker tracker;
    ASSERT_TRUE(tracker.Start());
    const std::string tracker_address = "127.0.0.1:" + std::to_string(tracker.port());
    program_test::Device agent;
    ASSERT_TRUE(agent.MakeFolders(dir_, "agent"));
    agent.port = program_test::FreePort();
    agent.use_tracker = true;
    agent.global_extra = "\"management_server\": {\"host\": \"" + server.address() +
                         "\"}, \"tracker_protocols\": \"tcp\", \"folder_config\": "
                         "{\"trackers\": [{\"addr\": \"" +
                         tracker_address + "\"}]}";
    agent.Start(program_test::DeviceSecret(), false, "");
    ASSERT_TRUE(server.Expect("id", 90)) << agent.Log();
    server.Approve();
    const auto events = [&] {
        return program_test::Shell("cat " + agent.dir + "/store/events/folder/*.txt 2>/dev/null");
    };
    // The line of the last record with that message; empty when none.
    const auto record_line = [&](const std::string& message) {
        const std::string text = events();
        const size_t at = text.rfind(" | " + message + " | ");
        if (at == std::string::npos) return std::string();
        const size_t begin = text.rfind('\n', at);
        return text.substr(begin == std::string::npos ? 0 : begin + 1,
                           text.find('\n', at) - (begin == std::string::npos ? 0 : begin + 1));
    };

    // Alone at the tracker: it names nobody.
    std::string line;
    ASSERT_TRUE(program_test::WaitFor(
        [&] { return !(line = record_line("No peers found")).empty(); }, kAgentLimit))
        << events() << agent.Log();
    EXPECT_TRUE(Contains(line, "\"addr\":\"" + tracker_address + "\"")) << line;
    EXPECT_TRUE(Contains(line, "\"transport\":\"TCP\"")) << line;
    EXPECT_TRUE(Contains(line, "| TRC |")) << line;

    // The tracker tells of two devices of the folder.
    std::string share;
    for (const auto& request : tracker.Requests())
        if (request.message.StrOf("m") == "get_peers") share = request.message.StrOf("share");
    ASSERT_FALSE(share.empty());
    minibenc::Value pushed = minibenc::Value::Dict();
    pushed.dict["share"] = minibenc::Value::Str(share);
    minibenc::Value peers = minibenc::Value::List();
    for (char fill : {'\x42', '\x43'}) {
        minibenc::Value entry = minibenc::Value::Dict();
        entry.dict["p"] = minibenc::Value::Str(std::string(20, fill));
        peers.list.push_back(entry);
    }
    pushed.dict["peers"] = peers;
    tracker.SendToAll(minibenc::Encode(pushed));
    ASSERT_TRUE(program_test::WaitFor([&] { return !(line = record_line("Got 2 peers")).empty(); },
                                      kAgentLimit))
        << events() << agent.Log();
    EXPECT_TRUE(Contains(line, "\"addr\":\"" + tracker_address + "\"")) << line;

    // The tracker goes away: the connection it closed is in the history and
    // among the share's errors.
    tracker.Stop();
    ASSERT_TRUE(program_test::WaitFor(
        [&] { return !(line = record_line("Failed to connect to tracker")).empty(); }, kAgentLimit))
        << events() << agent.Log();
    EXPECT_TRUE(Contains(line, "| ERR |")) << line;
    EXPECT_TRUE(Contains(line, "\"addr\":\"" + tracker_address + "\",\"code\":\"SE_")) << line;
    EXPECT_TRUE(Contains(line, "\"protocol\":\"TCP\"")) << line;
    std::optional<minijson::Value> error;
    ASSERT_TRUE(program_test::WaitFor(
        [&] {
            error = LastShareError(server, [](const minijson::Value& e) {
                return e["code"].text == "SE_NO_TRACKER_CONNECTION";
            });
            return error.has_value();
        },
        kAgentLimit))
        << agent.Log();
    const std::string told = (*error)["description"].text;
    EXPECT_EQ(told.rfind("Failed to connect to tracker: " + tracker_address + "/TCP code=", 0), 0u)
        << told;
    const std::vector<minijson::Value>& trackers = (*error)["data"]["trackers"].array;
    ASSERT_EQ(trackers.size(), 1u) << minijson::ToText(*error);
    EXPECT_EQ(trackers[0]["ipv4"].text, tracker_address);
    ASSERT_EQ(trackers[0]["errors"].array.size(), 1u) << minijson::ToText(*error);
    // The TCP connection over IPv4: the only one "tracker_protocols" lets it try.
    EXPECT_EQ(trackers[0]["errors"].array[0]["protocol"].integer, 3);
    EXPECT_EQ(agent.Stop(), 0);
}

}  // namespace
