// The real program's stop signals: SIGTERM and SIGINT each end a running
// program cleanly, one thread of it takes them while every other blocks
// them, and a script it starts inherits none of its blocked or ignored
// signals.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/management/job_engine_requests.h"
#include "tests/management/test_management_server.h"
#include "tests/program/managed_agent.h"
#include "tests/program/program_launch.h"
#include "tests/program/started_program_test.h"
#include "tests/program/two_devices.h"

namespace {

using program_test::Contains;
using program_test::ReadFile;
using program_test::WaitFor;

constexpr char kStopSignalsConfig[] =
    "{\"agree_to_EULA\": \"yes\", \"use_upnp\": false, \"device_name\": \"stops\", "
    "\"folder_defaults.use_tracker\": false, \"folder_defaults.use_relay\": false, "
    "\"folder_defaults.lan_discovery_mode\": 0}";

// The "SigBlk" line of each thread of process `pid`, as bits.
std::vector<unsigned long long> ThreadsBlockedSignals(pid_t pid) {
    std::vector<unsigned long long> masks;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) return masks;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream status(tasks + "/" + entry->d_name + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("SigBlk:", 0) == 0) masks.push_back(std::stoull(line.substr(7), 0, 16));
    }
    closedir(dir);
    return masks;
}

unsigned long long StopBits() {
    return (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
}

class StopSignalsProgramTest : public program_test::StartedProgramTest,
                               public testing::WithParamInterface<int> {};

TEST_P(StopSignalsProgramTest, EachStopSignalEndsTheRunningProgramCleanly) {
    const int stop = GetParam();
    const std::string config = dir_ + "/sync.conf";
    std::ofstream(config) << kStopSignalsConfig;
    pid_ = program_test::LaunchWithConfig(dir_, config);
    ASSERT_TRUE(WaitFor([&] { return Contains(Log(), "PeerID"); })) << ReadFile(dir_ + "/out.txt");
    // The thread that waits for the stop signals takes them (in its wait the
    // kernel shows them unblocked) and the main thread, with every thread it
    // starts, blocks both. A library may start a thread of its own as it is
    // loaded, before the program runs (the desktop build's script engine
    // does): such a thread keeps the default mask, and a signal it takes runs
    // the same handler.
    size_t taking = 0;
    const std::vector<unsigned long long> masks = ThreadsBlockedSignals(pid_);
    for (unsigned long long mask : masks) {
        if ((mask & StopBits()) == StopBits()) continue;
        EXPECT_EQ(mask & StopBits(), 0u) << "a thread blocks only one of them";
        ++taking;
    }
    EXPECT_GT(masks.size(), 2u);
    EXPECT_GE(taking, 1u);
    EXPECT_LT(taking, masks.size() / 2) << "the threads the program starts block them";
    std::ifstream main_status("/proc/" + std::to_string(pid_) + "/status");
    unsigned long long main_mask = 0;
    for (std::string line; std::getline(main_status, line);)
        if (line.rfind("SigBlk:", 0) == 0) main_mask = std::stoull(line.substr(7), 0, 16);
    EXPECT_EQ(main_mask & StopBits(), StopBits());

    ASSERT_EQ(kill(pid_, stop), 0);
    int status = 0;
    ASSERT_TRUE(WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }));
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string log = Log();
    EXPECT_TRUE(Contains(log, "Received shutdown request via signal " + std::to_string(stop)))
        << log;
    EXPECT_TRUE(Contains(log, "Shutdown. Saving config sync.dat")) << log;
}

INSTANTIATE_TEST_SUITE_P(TermAndInt, StopSignalsProgramTest, testing::Values(SIGTERM, SIGINT));

// A script the job engine starts, from a worker thread of a program that
// blocks the stop signals and ignores SIGHUP, reads its own signal state.
class StopSignalsScriptProgramTest : public program_test::StartedProgramTest {
protected:
    void SetUp() override {
        StartedProgramTest::SetUp();
        certificate_ = management_test::MakeServerCertificate(dir_, "server");
        agent_.dir = dir_ + "/agent";
        for (const char* sub : {"", "/home", "/store"})
            ASSERT_EQ(mkdir((agent_.dir + sub).c_str(), 0700), 0);
        std::ofstream(agent_.dir + "/store/debug.txt") << "FFFFFFFF\n0\n";
        const std::string port = program_test::Shell(
            "python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\",0)); "
            "print(s.getsockname()[1])'");
        agent_.port = port.substr(0, port.find('\n'));
        agent_.server = std::make_unique<management_test::TestManagementServer>();
        ASSERT_TRUE(agent_.server->Start(certificate_));
    }
    void TearDown() override {
        if (agent_.pid > 0) {
            kill(agent_.pid, SIGKILL);
            waitpid(agent_.pid, nullptr, 0);
        }
        StartedProgramTest::TearDown();
    }

    management_test::ServerCertificate certificate_;
    program_test::ManagedAgent agent_;
};

TEST_F(StopSignalsScriptProgramTest, AScriptTheProgramStartsHasNoSignalBlockedOrIgnored) {
    const std::string secret = program_test::DeviceSecret();
    // SIGHUP 1, SIGINT 2, SIGPIPE 13, SIGTERM 15: what the program ignores
    // or takes itself.
    const std::string script =
        "b=$(sed -n 's/^SigBlk:\\t*//p' /proc/$$/status); "
        "i=$(sed -n 's/^SigIgn:\\t*//p' /proc/$$/status); "
        "printf '{\"blocked\": \"%s\", \"ours_ignored\": %d}' \"$b\" $(( 0x$i & 0x5003 ))";
    agent_.Launch();
    ASSERT_TRUE(agent_.Approve()) << agent_.Log();
    agent_.server->SendText(
        R"({"m":"policy","id":1,"folders":{"items":[{"id":"wf1","type":"workflowJob",)"
        R"("name":"wf","secret":")" +
        secret + R"(","workflowRunId":"run1"}]}})");
    agent_.server->SendText(management_test::JobRequest("run1", "1", "runfunction",
                                                        management_test::ShellScript(script)));
    std::optional<minijson::Value> reply = management_test::ExpectJobReply(*agent_.server, 120);
    ASSERT_TRUE(reply.has_value()) << agent_.Log();
    reply->object.erase("ts");
    EXPECT_EQ(minijson::ToText(*reply),
              R"({"m":"halvernCpu","reqId":{"job":"run1","reqId":1},)"
              R"("value":{"blocked":"0000000000000000","ours_ignored":0}})")
        << agent_.Log();
    // And the stop still reaches the program itself.
    agent_.Stop();
    EXPECT_TRUE(Contains(agent_.Log(), "Received shutdown request via signal 15")) << agent_.Log();
}

}  // namespace
