// A receiving job a management policy made with a script window, on a
// program whose local clock the test sets through its time zone: the
// download ends and the post-download script waits while the window is
// shut, the job is stored waiting, and once the restarted program's clock
// stands inside the window the script runs and the job seeds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>

#include "sync/keys/sync_secret.h"
#include "tests/management/test_management_server.h"
#include "tests/program/managed_agent.h"
#include "tests/program/program_launch.h"
#include "tests/program/started_program_test.h"
#include "tests/program/two_devices.h"

namespace {

using management_test::MakeServerCertificate;
using management_test::ServerCertificate;
using management_test::TestManagementServer;
using program_test::Contains;
using program_test::ManagedAgent;
using program_test::ReadFile;
using program_test::WaitFor;

constexpr int64_t kWindowStart = 43200;
constexpr int64_t kWindowLength = 3600;

// The TZ setting under which the local clock shows `seconds_of_day` now.
std::string ZoneShowingSecondsOfDay(int64_t seconds_of_day) {
    const int64_t utc = static_cast<int64_t>(time(nullptr)) % 86400;
    // Local time is the universal time less the zone's offset.
    int64_t offset = ((utc - seconds_of_day) % 86400 + 86400) % 86400;
    if (offset > 43200) offset -= 86400;
    const long long magnitude = offset < 0 ? -offset : offset;
    char text[64];
    snprintf(text, sizeof text, "TZ=VUD%c%02lld:%02lld:%02lld", offset < 0 ? '-' : '+',
             magnitude / 3600, magnitude / 60 % 60, magnitude % 60);
    return text;
}

// A policy of one transfer entry; `more` is added to its preferences.
std::string WindowTransferPolicy(int64_t id, const std::string& secret, const std::string& path,
                                 const std::string& other_port, const std::string& more) {
    return R"({"m":"policy","id":)" + std::to_string(id) +
           R"(,"folders":{"items":[{"id":"t1","type":"transfer","name":"t","secret":")" + secret +
           R"(","path":")" + path +
           R"(","preferences":{"folder_defaults.known_hosts":"127.0.0.1:)" + other_port +
           R"(","folder_defaults.use_tracker":false,"folder_defaults.use_relay":false,)"
           R"("folder_defaults.lan_discovery_mode":0)" +
           more + "}}]}}";
}

class TransferJobWindowProgramTest : public program_test::StartedProgramTest {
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
            agent.port = std::to_string(program_test::FreePort());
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

    ServerCertificate certificate_;
    ManagedAgent agents_[2];
};

TEST_F(TransferJobWindowProgramTest, ThePostDownloadScriptWaitsUntilItsWindowOpens) {
    ManagedAgent& a = agents_[0];
    ManagedAgent& b = agents_[1];
    const std::string secret = SyncSecret::GenerateA();
    const std::string read_only = SyncSecret::Create(secret)->GetReadOnlySecretText();
    ASSERT_EQ(mkdir((a.dir + "/src").c_str(), 0700), 0);
    const std::string payload = program_test::Bytes(200000, 9);
    ASSERT_TRUE(program_test::WriteWhole(a.dir + "/src/data.bin", payload));
    const std::string marker = b.dir + "/post.txt";
    const std::string window =
        R"(,"script_execution_window_start":)" + std::to_string(kWindowStart) +
        R"(,"script_execution_window_duration":)" + std::to_string(kWindowLength);
    std::string receiving = WindowTransferPolicy(1, read_only, b.dir + "/dst", a.port, window);
    receiving.replace(receiving.rfind("}]}}"), 4,
                      R"(,"post_command":{"linux":{"script":"pwd > ')" + marker +
                          R"('","shell":"/bin/sh","ext":"sh"}}}]}})");

    // The receiver's clock stands two hours before its window.
    a.Launch();
    b.zone = ZoneShowingSecondsOfDay(kWindowStart - 7200);
    b.Launch();
    ASSERT_TRUE(a.Approve()) << a.Log();
    ASSERT_TRUE(b.Approve()) << b.Log();
    a.server->SendText(WindowTransferPolicy(1, secret, a.dir + "/src", b.port, ""));
    b.server->SendText(receiving);
    ASSERT_TRUE(WaitFor([&] { return Contains(b.Log(), "to \"WAITING_SCRIPT_EXECUTION\""); },
                        std::chrono::seconds(240)))
        << a.Log() << "\n-----\n"
        << b.Log();
    EXPECT_EQ(ReadFile(b.dir + "/dst/data.bin"), payload);
    b.Stop();
    // Held while the window was shut, and stored waiting.
    EXPECT_EQ(access(marker.c_str(), F_OK), -1);
    EXPECT_FALSE(Contains(b.Log(), "to \"EXECUTING_POST_SCRIPT\"")) << b.Log();
    EXPECT_TRUE(Contains(ReadFile(b.dir + "/store/sync.dat"), "9:job_statei5e"));

    // Started again with its clock inside the window: the restored job runs
    // its script in its destination and seeds.
    const size_t before = b.Log().size();
    b.zone = ZoneShowingSecondsOfDay(kWindowStart + 600);
    b.Launch();
    ASSERT_TRUE(
        WaitFor([&] { return ReadFile(marker) == b.dir + "/dst\n"; }, std::chrono::seconds(240)))
        << b.Log().substr(before);
    EXPECT_TRUE(WaitFor([&] {
        const std::string log = b.Log().substr(before);
        return Contains(log, "from \"WAITING_SCRIPT_EXECUTION\" to \"EXECUTING_POST_SCRIPT\"") &&
               Contains(log, "from \"EXECUTING_POST_SCRIPT\" to \"SEEDING\"");
    })) << b.Log().substr(before);
    EXPECT_EQ(ReadFile(b.dir + "/dst/data.bin"), payload);
    b.Stop();
    a.Stop();
}

}  // namespace
