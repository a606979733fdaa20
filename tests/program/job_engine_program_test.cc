// The job engine in real agents against the test management server on
// loopback: requests held until the policy defines their job, scripts run
// with their arguments, replies answered again from the response cache, also
// after a restart, errors run again, cancels, requests from a server not yet
// trusted refused, a damaged cache database; and a policy's transfer entries
// delivering a folder from one agent to the other.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "sync/keys/sync_secret.h"
#include "tests/management/job_engine_requests.h"
#include "tests/management/test_management_server.h"
#include "tests/program/managed_agent.h"
#include "tests/program/program_launch.h"
#include "tests/program/started_program_test.h"
#include "tests/program/two_devices.h"

namespace {

using management_test::Argument;
using management_test::ExpectJobReply;
using management_test::JobRequest;
using management_test::LocationText;
using management_test::MakeServerCertificate;
using management_test::ServerCertificate;
using management_test::ShellScript;
using management_test::TestManagementServer;
using management_test::TransferOptions;
using management_test::WorkflowTransferEntry;
using program_test::Contains;
using program_test::ReadFile;

using program_test::WaitFor;

std::string JobEngineFreePort() {
    const std::string port = program_test::Shell(
        "python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\",0)); "
        "print(s.getsockname()[1])'");
    return port.substr(0, port.find('\n'));
}

size_t JobEngineCountLines(const std::string& path) {
    const std::string text = ReadFile(path);
    size_t lines = 0;
    for (char c : text) lines += c == '\n';
    return lines;
}

// A script that stays until a TERM, which it notes in `term`; it notes in
// `started` once its trap is set, so a stop sent after that line reaches it.
std::string JobEngineTrappedScript(const std::string& term, const std::string& started) {
    return ShellScript("trap 'echo term >> " + term + "; exit 1' TERM; echo up >> " + started +
                       "; sleep 100 & wait");
}

using program_test::ManagedAgent;

// The next job-engine reply the agent's server read, as JSON text; empty when
// none came in time.
std::string JobEngineReply(ManagedAgent& agent, int seconds = 120) {
    std::optional<minijson::Value> reply = ExpectJobReply(*agent.server, seconds);
    if (!reply) return std::string();
    // The client's envelope stamps each message; the body is the engine's.
    reply->object.erase("ts");
    return minijson::ToText(*reply);
}

class JobEngineProgramTest : public program_test::StartedProgramTest {
protected:
    void SetUp() override {
        StartedProgramTest::SetUp();
        certificate_ = MakeServerCertificate(dir_, "server");
        for (int i = 0; i < 2; ++i) {
            ManagedAgent& agent = agents_[i];
            agent.dir = dir_ + (i == 0 ? "/a" : "/b");
            for (const char* sub : {"", "/home", "/store"})
                ASSERT_EQ(mkdir((agent.dir + sub).c_str(), 0700), 0);
            std::ofstream(agent.dir + "/store/debug.txt") << "FFFFFFFF\n0\n";
            agent.port = JobEngineFreePort();
            agent.server = std::make_unique<TestManagementServer>();
            ASSERT_TRUE(agent.server->Start(certificate_));
        }
    }
    void TearDown() override {
        for (ManagedAgent& agent : agents_) {
            if (agent.pid > 0) {
                kill(agent.pid, SIGKILL);
                waitpid(agent.pid, nullptr, 0);
            }
        }
        StartedProgramTest::TearDown();
    }
    std::string WorkflowPolicy(int64_t id) const {
        return R"({"m":"policy","id":)" + std::to_string(id) +
               R"(,"folders":{"items":[{"id":"wf1","type":"workflowJob","name":"wf","secret":")" +
               secret_ + R"(","workflowRunId":"run1"}]}})";
    }

    // The job "run1" and a transfer entry of `key` for it, whose folders
    // find the other agent.
    std::string JobTransferPolicy(const std::string& key, const ManagedAgent& other,
                                  const ManagedAgent& self) const {
        return R"({"m":"policy","id":1,"folders":{"items":[{"id":"wf1","type":"workflowJob",)"
               R"("name":"wf","secret":")" +
               secret_ + R"(","workflowRunId":"run1"},)" +
               WorkflowTransferEntry("x1", "wf1", key, self.Preferences(other.port)) + "]}}";
    }

    // Both agents started, approved and given the job with a transfer entry
    // each: `rw` for the first, `ro` for the second.
    void StartPair(const std::string& rw, const std::string& ro) {
        ManagedAgent& a = agents_[0];
        ManagedAgent& b = agents_[1];
        a.Launch();
        b.Launch();
        ASSERT_TRUE(a.Approve()) << a.Log();
        ASSERT_TRUE(b.Approve()) << b.Log();
        a.server->SendText(JobTransferPolicy(rw, b, a));
        b.server->SendText(JobTransferPolicy(ro, a, b));
    }

    ServerCertificate certificate_;
    ManagedAgent agents_[2];
    const std::string secret_ = program_test::DeviceSecret();
};

TEST_F(JobEngineProgramTest, ScriptsRunOnceAndRepeatsAreAnsweredFromTheCacheAcrossARestart) {
    ManagedAgent& a = agents_[0];
    const std::string count = a.dir + "/count";
    const std::string script = "echo run >> " + count +
                               "; printf '{\"sum\": %s, \"who\": \"%s\", \"first\": \"%s\"}' "
                               "\"$N\" \"$WHO\" \"$_3\"";
    const std::string args = "[" + Argument("N", "42") + "," + Argument("WHO", "\"a b;c\"") + "," +
                             Argument("", "\"third\"") + "]";
    const std::string request = JobRequest("run1", "7", "runfunction", ShellScript(script, args));
    a.Launch();
    // Before the device is approved the server is not trusted: refused.
    ASSERT_TRUE(a.Registered()) << a.Log();
    a.server->SendText(request);
    ASSERT_TRUE(WaitFor([&] { return Contains(a.Log(), "job request refused"); })) << a.Log();
    a.server->Approve();
    ASSERT_TRUE(WaitFor([&] { return Contains(a.Log(), "Auth req approved"); })) << a.Log();

    // Before the policy defines the job, the request waits.
    a.server->SendText(request);
    ASSERT_TRUE(WaitFor([&] {
        return Contains(a.Log(), "Request queued and will be executed on policy arrival");
    })) << a.Log();
    a.server->SendText(WorkflowPolicy(3));
    const std::string expected =
        R"({"m":"halvernCpu","reqId":{"job":"run1","reqId":7},"value":{"first":"third","sum":42,"who":"a b;c"}})";
    EXPECT_EQ(JobEngineReply(a), expected);
    EXPECT_EQ(JobEngineCountLines(count), 1u);

    // A repeat is answered from the cache without running again.
    a.server->SendText(request);
    EXPECT_EQ(JobEngineReply(a), expected);
    EXPECT_EQ(JobEngineCountLines(count), 1u);
    // The policy again makes no second job.
    a.server->SendText(WorkflowPolicy(4));
    ASSERT_TRUE(WaitFor([&] { return Contains(a.Log(), "new id: 4"); })) << a.Log();

    // An error is not kept: the same request runs again.
    const std::string failing =
        JobRequest("run1", "\"f\"", "runfunction", ShellScript("echo x >> " + count + "; exit 3"));
    a.server->SendText(failing);
    const std::string error_reply = JobEngineReply(a);
    EXPECT_EQ(error_reply.rfind(R"({"error":"Failed to execute script, err=3)", 0), 0u)
        << error_reply;
    EXPECT_TRUE(Contains(error_reply, R"("reqId":{"job":"run1","reqId":"f"})")) << error_reply;
    a.server->SendText(failing);
    EXPECT_NE(JobEngineReply(a).find("err=3"), std::string::npos);
    EXPECT_EQ(JobEngineCountLines(count), 3u);

    // Unknown commands and broken requests get no reply; the agent goes on.
    a.server->SendText(JobRequest("run1", "8", "copyfiles"));
    a.server->SendText(R"({"m":"halvernCpu","id":[1,2],"cmd":"cancel"})");
    a.server->SendText(R"({"m":"halvernCpu","id":{"job":{"deep":[[[[1]]]]},"reqId":1}})");
    ASSERT_TRUE(WaitFor([&] { return Contains(a.Log(), "unknown command `copyfiles`"); }))
        << a.Log();
    EXPECT_TRUE(WaitFor([&] {
        return Contains(a.Log(), "HalvernCPU: error processing command: missing request id");
    })) << a.Log();

    // A running script is stopped by "cancel": "ok", and no reply for it.
    const std::string term = a.dir + "/term";
    const std::string started = a.dir + "/started";
    a.server->SendText(
        JobRequest("run1", "9", "runfunction", JobEngineTrappedScript(term, started)));
    ASSERT_TRUE(WaitFor([&] { return Contains(a.Log(), "request queued for execution"); }));
    ASSERT_TRUE(WaitFor([&] { return JobEngineCountLines(started) == 1; })) << a.Log();
    a.server->SendText(
        JobRequest("run1", "10", "cancel",
                   R"("cancel":[{"job":"run1","reqId":9},{"job":"run1","reqId":99}])"));
    EXPECT_EQ(JobEngineReply(a),
              R"({"m":"halvernCpu","reqId":{"job":"run1","reqId":10},"value":"ok"})");
    ASSERT_TRUE(WaitFor([&] { return JobEngineCountLines(term) == 1; })) << a.Log();
    EXPECT_FALSE(ExpectJobReply(*a.server, 3).has_value());

    struct stat info = {};
    ASSERT_EQ(stat((a.dir + "/store/hcpuCache.db").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // After a restart the stored policy defines the job again and the
    // database answers the first request without running it.
    const int connections = a.server->connections();
    a.Stop();
    const size_t before = a.Log().size();
    a.Launch();
    ASSERT_TRUE(WaitFor([&] { return Contains(a.Log().substr(before), "Reapplying policy"); }))
        << a.Log().substr(before);
    // The server drops what was queued before the agent's new connection,
    // which may come after the stored policy was applied.
    ASSERT_TRUE(a.server->WaitForConnections(connections + 1, 120)) << a.Log().substr(before);
    a.server->SendText(request);
    EXPECT_EQ(JobEngineReply(a), expected);
    EXPECT_EQ(JobEngineCountLines(count), 3u);
    a.Stop();
}

TEST_F(JobEngineProgramTest, APolicyWithoutTheJobStopsItsScriptsAndItsRequestsWaitAgain) {
    ManagedAgent& a = agents_[0];
    const std::string term = a.dir + "/term";
    a.Launch();
    ASSERT_TRUE(a.Approve()) << a.Log();
    a.server->SendText(WorkflowPolicy(1));
    const std::string started = a.dir + "/started";
    a.server->SendText(
        JobRequest("run1", "1", "runfunction", JobEngineTrappedScript(term, started)));
    ASSERT_TRUE(WaitFor([&] { return Contains(a.Log(), "request queued for execution"); }))
        << a.Log();
    ASSERT_TRUE(WaitFor([&] { return JobEngineCountLines(started) == 1; })) << a.Log();
    a.server->SendText(R"({"m":"policy","id":2,"folders":{"items":[]}})");
    ASSERT_TRUE(WaitFor([&] { return JobEngineCountLines(term) == 1; })) << a.Log();
    EXPECT_FALSE(ExpectJobReply(*a.server, 3).has_value());
    // The job is gone: a request for it waits until a policy defines it.
    a.server->SendText(JobRequest("run1", "2", "runfunction", ShellScript("echo back")));
    ASSERT_TRUE(WaitFor([&] {
        return Contains(a.Log(), "Request queued and will be executed on policy arrival");
    })) << a.Log();
    EXPECT_FALSE(ExpectJobReply(*a.server, 2).has_value());
    a.server->SendText(WorkflowPolicy(3));
    EXPECT_EQ(JobEngineReply(a),
              R"({"m":"halvernCpu","reqId":{"job":"run1","reqId":2},"value":"back"})")
        << a.Log();
    EXPECT_EQ(JobEngineCountLines(term), 1u);
    a.Stop();
}

TEST_F(JobEngineProgramTest, ACacheFileThatIsNoDatabaseLeavesTheCacheInMemory) {
    ManagedAgent& b = agents_[1];
    std::ofstream(b.dir + "/store/hcpuCache.db") << "not a database at all, just some text";
    b.Launch();
    ASSERT_TRUE(b.Approve()) << b.Log();
    b.server->SendText(WorkflowPolicy(1));
    const std::string request = JobRequest("run1", "1", "runfunction", ShellScript("echo hello"));
    b.server->SendText(request);
    EXPECT_EQ(JobEngineReply(b),
              R"({"m":"halvernCpu","reqId":{"job":"run1","reqId":1},"value":"hello"})");
    EXPECT_TRUE(WaitFor([&] {
        return Contains(b.Log(), "Failed setting up cache, using in-memory fall back");
    })) << b.Log();
    b.server->SendText(request);
    EXPECT_NE(JobEngineReply(b).find("hello"), std::string::npos);
    EXPECT_TRUE(WaitFor([&] { return Contains(b.Log(), "Request completed from cache"); }))
        << b.Log();
    EXPECT_EQ(ReadFile(b.dir + "/store/hcpuCache.db"), "not a database at all, just some text");
    b.Stop();
}

TEST_F(JobEngineProgramTest, TransferEntriesMakeASendingAndAReceivingJobThatDeliverThePath) {
    ManagedAgent& a = agents_[0];
    ManagedAgent& b = agents_[1];
    const std::string secret = SyncSecret::GenerateA();
    const std::string read_only = SyncSecret::Create(secret)->GetReadOnlySecretText();
    ASSERT_EQ(mkdir((a.dir + "/src").c_str(), 0700), 0);
    std::string payload;
    for (int i = 0; i < 5000; ++i) payload += "line " + std::to_string(i) + "\n";
    std::ofstream(a.dir + "/src/data.txt") << payload;
    const auto policy = [](int id, const std::string& key, const std::string& path,
                           const std::string& other_port) {
        return R"({"m":"policy","id":)" + std::to_string(id) +
               R"(,"folders":{"items":[{"id":"t1","type":"transfer","name":"t","secret":")" + key +
               R"(","path":")" + path +
               R"(","preferences":{"folder_defaults.known_hosts":"127.0.0.1:)" + other_port +
               R"(","folder_defaults.use_tracker":false,"folder_defaults.use_relay":false,)"
               R"("folder_defaults.lan_discovery_mode":0}}]}})";
    };
    a.Launch();
    b.Launch();
    ASSERT_TRUE(a.Approve()) << a.Log();
    ASSERT_TRUE(b.Approve()) << b.Log();
    a.server->SendText(policy(1, secret, a.dir + "/src", b.port));
    b.server->SendText(policy(1, read_only, b.dir + "/dst", a.port));
    ASSERT_TRUE(WaitFor([&] { return ReadFile(b.dir + "/dst/data.txt") == payload; },
                        std::chrono::seconds(240)))
        << a.Log() << "\n-----\n"
        << b.Log();
    // The server completes the receiving job the entry made.
    ASSERT_TRUE(WaitFor([&] { return Contains(b.Log(), "to \"SEEDING\""); })) << b.Log();
    b.server->SendText(R"({"m":"event","event":"transfer_completed","id":"t1"})");
    ASSERT_TRUE(WaitFor([&] { return Contains(b.Log(), "to \"COMPLETED\""); })) << b.Log();
    // The same policy again creates nothing twice.
    b.server->SendText(policy(2, read_only, b.dir + "/dst", a.port));
    ASSERT_TRUE(WaitFor([&] { return Contains(b.Log(), "new id: 2"); })) << b.Log();
    EXPECT_FALSE(Contains(b.Log(), "can't add job"));
    b.Stop();

    // A "script" entry with a window becomes a script-only job waiting for
    // it; the sending job of the same policy stays.
    ASSERT_EQ(mkdir((a.dir + "/work").c_str(), 0700), 0);
    std::string both = policy(2, secret, a.dir + "/src", b.port);
    both.replace(both.rfind("]}}"), 3,
                 R"(,{"id":"s1","type":"script","name":"s","secret":")" + SyncSecret::GenerateA() +
                     R"(","path":")" + a.dir +
                     R"(/work","preferences":{"script_execution_window_start":3600,)"
                     R"("script_execution_window_duration":60},"pre_command":{"linux":)"
                     R"({"script":"echo ran > done","shell":"/bin/sh","ext":"sh"}}}]}})");
    a.server->SendText(both);
    ASSERT_TRUE(WaitFor([&] { return Contains(a.Log(), "new id: 2"); })) << a.Log();
    a.Stop();
    const std::string state = ReadFile(a.dir + "/store/sync.dat");
    EXPECT_TRUE(Contains(state, "32:script_execution_window_durationi60e")) << a.Log();
    EXPECT_TRUE(Contains(state, "29:script_execution_window_starti3600e"));
    EXPECT_EQ(ReadFile(a.dir + "/src/data.txt"), payload);
}

// Two agents move a tree with the transfer commands: "sendfiles" on the
// sender and "recvfiles" on the receiver reply the same tree hash, the
// files arrive whole, "checkrecv" reports and lets the folder go,
// "stopsending" ends the sender and is answered again from the cache.
TEST_F(JobEngineProgramTest, SendAndReceiveCommandsMoveTheTreeAndCheckAndStopEndThem) {
    ManagedAgent& a = agents_[0];
    ManagedAgent& b = agents_[1];
    const std::string rw = SyncSecret::GenerateA();
    const std::string ro = SyncSecret::Create(rw)->GetReadOnlySecretText();
    for (const char* sub : {"/src", "/src/sub"}) ASSERT_EQ(mkdir((a.dir + sub).c_str(), 0700), 0);
    std::string payload;
    for (int i = 0; i < 20000; ++i) payload += "row " + std::to_string(i) + "\n";
    const std::string binary = program_test::Bytes(300000, 7);
    std::ofstream(a.dir + "/src/data.txt") << payload;
    ASSERT_TRUE(program_test::WriteWhole(a.dir + "/src/sub/blob.bin", binary));
    ASSERT_NO_FATAL_FAILURE(StartPair(rw, ro));

    a.server->SendText(JobRequest("run1", "1", "sendfiles",
                                  TransferOptions("rw_secret", rw, LocationText(a.dir + "/src"))));
    std::optional<minijson::Value> sent = ExpectJobReply(*a.server, 240);
    ASSERT_TRUE(sent.has_value()) << a.Log();
    const std::string hash = (*sent)["value"].text;
    ASSERT_FALSE(hash.empty()) << minijson::ToText(*sent);
    EXPECT_EQ(hash.find_first_not_of("0123456789ABCDEF"), std::string::npos) << hash;

    // The location object picks this machine's path by its system name,
    // whatever the letter case.
    b.server->SendText(JobRequest("run1", "1", "recvfiles",
                                  TransferOptions("ro_secret", ro,
                                                  R"({"NoSuchSystem":"/nowhere","LINUX":)" +
                                                      LocationText(b.dir + "/dst") + "}")));
    std::optional<minijson::Value> received = ExpectJobReply(*b.server, 300);
    ASSERT_TRUE(received.has_value()) << b.Log() << "\n-----\n" << a.Log();
    const std::string received_hash = (*received)["value"].text;
    // The sender's tree takes in the receiver when it first joins: a new
    // "sendfiles" takes the folder over and replies the tree as it is now,
    // the one the receiver holds.
    if (received_hash != hash) {
        a.server->SendText(
            JobRequest("run1", "5", "sendfiles",
                       TransferOptions("rw_secret", rw, LocationText(a.dir + "/src"))));
        std::optional<minijson::Value> again = ExpectJobReply(*a.server, 240);
        ASSERT_TRUE(again.has_value()) << a.Log();
        EXPECT_EQ((*again)["value"].text, received_hash) << minijson::ToText(*again);
    }
    EXPECT_EQ(ReadFile(b.dir + "/dst/data.txt"), payload);
    EXPECT_EQ(ReadFile(b.dir + "/dst/sub/blob.bin"), binary);

    b.server->SendText(
        JobRequest("run1", "2", "checkrecv",
                   TransferOptions("ro_secret", ro, LocationText(b.dir + "/dst"),
                                   R"("response":{"location":1,"missingFiles":true})")));
    EXPECT_EQ(JobEngineReply(b),
              R"({"m":"halvernCpu","reqId":{"job":"run1","reqId":2},"value":{"hash":")" +
                  received_hash + R"(","location":")" + b.dir + R"(/dst","missingFiles":[]}})")
        << b.Log();
    EXPECT_TRUE(WaitFor([&] { return Contains(b.Log(), "is idle, removing and completing"); }));
    // The folder goes; the files it received stay.
    EXPECT_TRUE(WaitFor([&] { return Contains(b.Log(), "removed, its files kept"); })) << b.Log();
    EXPECT_EQ(ReadFile(b.dir + "/dst/data.txt"), payload);

    // A send whose tree has not changed since its last reply stays running
    // silently; "stopsending" ends it and lets its folder go.
    a.server->SendText(JobRequest("run1", "6", "sendfiles",
                                  TransferOptions("rw_secret", rw, LocationText(a.dir + "/src"))));
    EXPECT_FALSE(ExpectJobReply(*a.server, 5).has_value());
    // A place inside that folder is another folder's: refused.
    a.server->SendText(
        JobRequest("run1", "7", "sendfiles",
                   TransferOptions("rw_secret", rw, LocationText(a.dir + "/src/sub"))));
    EXPECT_EQ(
        JobEngineReply(a),
        R"({"error":"Location )" + a.dir +
            R"(/src/sub lies inside another synced folder","m":"halvernCpu","reqId":{"job":"run1","reqId":7}})");
    const std::string stop = JobRequest(
        "run1", "2", "stopsending", TransferOptions("rw_secret", rw, LocationText(a.dir + "/src")));
    const std::string stopped =
        R"({"m":"halvernCpu","reqId":{"job":"run1","reqId":2},"value":{"stoppedSend":{"job":"run1","reqId":6}}})";
    a.server->SendText(stop);
    EXPECT_EQ(JobEngineReply(a), stopped) << a.Log();
    a.server->SendText(stop);
    EXPECT_EQ(JobEngineReply(a), stopped);
    EXPECT_TRUE(WaitFor([&] { return Contains(a.Log(), "Request completed from cache"); }));
    EXPECT_TRUE(WaitFor([&] { return Contains(a.Log(), "removed, its files kept"); })) << a.Log();
    a.server->SendText(JobRequest("run1", "3", "stopsending",
                                  TransferOptions("rw_secret", rw, LocationText(a.dir + "/src"))));
    EXPECT_EQ(
        JobEngineReply(a),
        R"({"error":"no send operation in progress","m":"halvernCpu","reqId":{"job":"run1","reqId":3}})");
    EXPECT_EQ(ReadFile(a.dir + "/src/data.txt"), payload);

    // The storage folder is never a location.
    a.server->SendText(
        JobRequest("run1", "4", "sendfiles",
                   TransferOptions("rw_secret", rw, LocationText(a.dir + "/store"))));
    EXPECT_EQ(
        JobEngineReply(a),
        R"({"error":"Location )" + a.dir +
            R"(/store is the storage folder","m":"halvernCpu","reqId":{"job":"run1","reqId":4}})");
    a.Stop();
    b.Stop();
}

// "sendfiles" whose location names one file shares that file alone: the
// receiver gets it byte for byte at its location, and nothing else of the
// file's directory. A location that is a link, or that lies where no folder
// may, is refused.
TEST_F(JobEngineProgramTest, SendingOneFileSharesThatFileAloneAndRefusesALinkOrASystemPlace) {
    ManagedAgent& a = agents_[0];
    ManagedAgent& b = agents_[1];
    const std::string rw = SyncSecret::GenerateA();
    const std::string ro = SyncSecret::Create(rw)->GetReadOnlySecretText();
    ASSERT_EQ(mkdir((a.dir + "/src").c_str(), 0700), 0);
    const std::string payload = program_test::Bytes(700000, 11);
    ASSERT_TRUE(program_test::WriteWhole(a.dir + "/src/one.bin", payload));
    std::ofstream(a.dir + "/src/beside.txt") << "not sent\n";
    std::ofstream(a.dir + "/target.txt") << "behind a link\n";
    ASSERT_EQ(symlink((a.dir + "/target.txt").c_str(), (a.dir + "/link.txt").c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(StartPair(rw, ro));

    a.server->SendText(
        JobRequest("run1", "1", "sendfiles",
                   TransferOptions("rw_secret", rw, LocationText(a.dir + "/src/one.bin"))));
    std::optional<minijson::Value> sent = ExpectJobReply(*a.server, 240);
    ASSERT_TRUE(sent.has_value()) << a.Log();
    const std::string hash = (*sent)["value"].text;
    ASSERT_FALSE(hash.empty()) << minijson::ToText(*sent) << "\n" << a.Log();

    b.server->SendText(JobRequest("run1", "1", "recvfiles",
                                  TransferOptions("ro_secret", ro, LocationText(b.dir + "/dst"))));
    std::optional<minijson::Value> received = ExpectJobReply(*b.server, 300);
    ASSERT_TRUE(received.has_value()) << b.Log() << "\n-----\n" << a.Log();
    const std::string received_hash = (*received)["value"].text;
    ASSERT_FALSE(received_hash.empty()) << minijson::ToText(*received);
    EXPECT_EQ(ReadFile(b.dir + "/dst/one.bin"), payload);
    // The sender hashes the file as the receiver first asks for it: a new
    // "sendfiles" replies the tree as it is now, the one the receiver holds.
    if (received_hash != hash) {
        a.server->SendText(
            JobRequest("run1", "5", "sendfiles",
                       TransferOptions("rw_secret", rw, LocationText(a.dir + "/src/one.bin"))));
        std::optional<minijson::Value> again = ExpectJobReply(*a.server, 240);
        ASSERT_TRUE(again.has_value()) << a.Log();
        EXPECT_EQ((*again)["value"].text, received_hash) << minijson::ToText(*again);
    }
    struct stat status;
    EXPECT_NE(lstat((b.dir + "/dst/beside.txt").c_str(), &status), 0);

    a.server->SendText(
        JobRequest("run1", "2", "sendfiles",
                   TransferOptions("rw_secret", rw, LocationText(a.dir + "/link.txt"))));
    EXPECT_EQ(JobEngineReply(a),
              R"({"error":"Location )" + a.dir +
                  R"(/link.txt is a link","m":"halvernCpu","reqId":{"job":"run1","reqId":2}})");
    a.server->SendText(JobRequest("run1", "3", "sendfiles",
                                  TransferOptions("rw_secret", rw, LocationText("/proc/version"))));
    EXPECT_EQ(
        JobEngineReply(a),
        R"({"error":"Failed setting up sync folder","m":"halvernCpu","reqId":{"job":"run1","reqId":3}})")
        << a.Log();
    EXPECT_TRUE(WaitFor([&] { return Contains(a.Log(), "Folder \"/proc/version\" is refused"); }))
        << a.Log();

    EXPECT_EQ(ReadFile(a.dir + "/src/one.bin"), payload);

    // The folder of one file is stored as one: after a restart it is loaded
    // again over the file, and the agent stops cleanly.
    a.Stop();
    const size_t before = a.Log().size();
    a.Launch();
    EXPECT_TRUE(WaitFor([&] {
        return Contains(a.Log().substr(before), "folder database loaded, 1 entries");
    })) << a.Log().substr(before);
    EXPECT_EQ(ReadFile(a.dir + "/src/one.bin"), payload);
    a.Stop();
    b.Stop();
}

// "checkrecv" while the receiver is still receiving: the busy answer, the
// running "recvfiles" taken over without a reply, the folder and what it
// received so far kept.
TEST_F(JobEngineProgramTest, CheckingAReceiveThatIsStillReceivingAnswersBusy) {
    ManagedAgent& a = agents_[0];
    ManagedAgent& b = agents_[1];
    const std::string rw = SyncSecret::GenerateA();
    const std::string ro = SyncSecret::Create(rw)->GetReadOnlySecretText();
    ASSERT_EQ(mkdir((a.dir + "/src").c_str(), 0700), 0);
    // At 20 kB/s the receive lasts far longer than the test looks at it.
    ASSERT_TRUE(program_test::WriteWhole(a.dir + "/src/big.bin", program_test::Bytes(3 << 20, 3)));
    b.extra_config = R"("download_limit": 20, "rate_limit_local_peers": true)";
    ASSERT_NO_FATAL_FAILURE(StartPair(rw, ro));
    a.server->SendText(JobRequest("run1", "1", "sendfiles",
                                  TransferOptions("rw_secret", rw, LocationText(a.dir + "/src"))));
    ASSERT_TRUE(ExpectJobReply(*a.server, 240).has_value()) << a.Log();

    const std::string location = b.dir + "/dst";
    b.server->SendText(JobRequest("run1", "1", "recvfiles",
                                  TransferOptions("ro_secret", ro, LocationText(location))));
    // Receiving: the file's transfer has begun.
    ASSERT_TRUE(WaitFor(
        [&] {
            return Contains(b.Log(), "dst/big.bin]: change state from \"LOADED\" to \"DOWNLOAD\"");
        },
        std::chrono::seconds(240)))
        << b.Log() << "\n-----\n"
        << a.Log();
    b.server->SendText(JobRequest(
        "run1", "2", "checkrecv",
        TransferOptions("ro_secret", ro, LocationText(location), R"("response":{"location":1})")));
    EXPECT_EQ(
        JobEngineReply(b),
        R"({"error":"busy receiving data","m":"halvernCpu","reqId":{"job":"run1","reqId":2}})")
        << b.Log();
    // The "recvfiles" it took over never replies; the folder stays.
    EXPECT_TRUE(WaitFor([&] { return Contains(b.Log(), "Reusing existing folder id="); }))
        << b.Log();
    EXPECT_FALSE(ExpectJobReply(*b.server, 3).has_value());
    EXPECT_FALSE(Contains(b.Log(), "removed, its files kept")) << b.Log();
    a.Stop();
    b.Stop();
}

// An agent that stops while a receive waits for its sender stops cleanly:
// the command lets go of its folder before either goes.
TEST_F(JobEngineProgramTest, AnAgentStopsCleanlyWhileAReceiveWaits) {
    ManagedAgent& b = agents_[1];
    const std::string rw = SyncSecret::GenerateA();
    const std::string ro = SyncSecret::Create(rw)->GetReadOnlySecretText();
    b.Launch();
    ASSERT_TRUE(b.Approve()) << b.Log();
    b.server->SendText(
        R"({"m":"policy","id":1,"folders":{"items":[{"id":"wf1","type":"workflowJob",)"
        R"("name":"wf","secret":")" +
        secret_ + R"(","workflowRunId":"run1"},)" +
        WorkflowTransferEntry("x1", "wf1", ro, b.Preferences(JobEngineFreePort())) + "]}}");
    b.server->SendText(JobRequest("run1", "1", "recvfiles",
                                  TransferOptions("ro_secret", ro, LocationText(b.dir + "/dst"))));
    ASSERT_TRUE(WaitFor([&] { return Contains(b.Log(), "request queued for execution"); }))
        << b.Log();
    EXPECT_FALSE(ExpectJobReply(*b.server, 3).has_value());
    // Stop expects a clean exit: a sanitizer's report would end it with 1.
    b.Stop();
}

}  // namespace
