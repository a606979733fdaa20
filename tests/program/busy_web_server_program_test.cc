// The running program's web server under load from one client address:
// connections holding half-sent requests, and wrk calling the local API as
// fast as it can. The program is started with its web UI on loopback and the
// command API on; it shares no folder, so it reaches nothing beyond loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "tests/program/program_launch.h"
#include "tests/program/started_program_test.h"

namespace {

using program_test::Contains;
using program_test::ReadFile;
using program_test::Shell;
using Clock = std::chrono::steady_clock;
constexpr auto kBusyServerLimit = std::chrono::seconds(90);

using program_test::CountOf;

class BusyWebServerProgramTest : public program_test::StartedProgramTest {
protected:
    void TearDown() override {
        if (flooder_ > 0) kill(flooder_, SIGKILL);
        StartedProgramTest::TearDown();
    }

    bool Start() {
        const std::string config = dir_ + "/sync.conf";
        std::ofstream(config) << "{\"agree_to_EULA\": \"yes\", \"use_upnp\": false, "
                                 "\"listening_port\": 0, \"webui\": {\"listen\": \"127.0.0.1:0\"}, "
                                 "\"net.enable_api\": true}";
        pid_ = program_test::LaunchWithConfig(dir_, config, -1, -1, VUDI_EXECUTABLE, {});
        port_ = WaitForHttpPort();
        return !port_.empty();
    }
    std::string Url(const std::string& path) const {
        return "'http://127.0.0.1:" + port_ + path + "'";
    }
    // The log is written a moment after the line is logged.
    bool LogShows(const std::string& text) {
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (!Contains(Log(), text) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return Contains(Log(), text);
    }
    // Requests answered in a wrk run's report ("N requests in ...").
    static long Answered(const std::string& report) {
        const size_t at = report.find(" requests in ");
        if (at == std::string::npos) return 0;
        const size_t start = report.rfind(' ', at - 1);
        return std::atol(report.substr(start + 1, at - start - 1).c_str());
    }

    std::string port_;
    pid_t flooder_ = -1;
};

TEST_F(BusyWebServerProgramTest, HalfSentRequestsOnHundredsOfConnectionsLeaveRealRequestsAnswered) {
    ASSERT_TRUE(Start()) << Log();
    const std::string ready = dir_ + "/flood.txt";
    const std::string pid =
        Shell("python3 '" + std::string(VUDI_SOURCE_DIR) + "/tests/program/half_requests.py' " +
              port_ + " 300 60 '" + ready + "' > /dev/null 2>&1 & echo $!");
    flooder_ = std::atoi(pid.c_str());
    ASSERT_GT(flooder_, 0) << pid;
    const auto deadline = Clock::now() + kBusyServerLimit;
    while (!Contains(ReadFile(ready), "open") && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(Contains(ReadFile(ready), "open")) << ReadFile(ready);

    int answered = 0;
    std::string failures;
    for (int i = 0; i < 20; ++i) {
        const std::string body =
            Shell("curl -s --max-time 10 " + Url("/api?method=get_version") + " 2>&1");
        if (Contains(body, "\"version\"")) {
            ++answered;
        } else {
            failures += body + "\n";
        }
    }
    EXPECT_EQ(answered, 20) << failures;

    kill(flooder_, SIGTERM);
    waitpid(flooder_, nullptr, 0);
    flooder_ = -1;
    // The closings are told, once per interval with a count, not once each.
    ASSERT_TRUE(LogShows("the slowest connection closed to make room")) << Log();
    EXPECT_LE(CountOf(Log(), "the slowest connection closed to make room"), 2u);
    EXPECT_TRUE(
        Contains(Shell("curl -s --max-time 10 " + Url("/api?method=get_version")), "\"version\""));
}

TEST_F(BusyWebServerProgramTest, ApiCallsAndRepeatedRefusalsStayOutOfTheLog) {
    ASSERT_TRUE(Start()) << Log();
    // Reads answered as fast as wrk asks, each call in no line of the log.
    std::string report = Shell("wrk -t2 -c50 -d3s " + Url("/api?method=get_folders") + " 2>&1");
    EXPECT_GT(Answered(report), 100) << report;
    // A change without the session's token, and a request naming another
    // host, each refused every time and told once.
    report = Shell("wrk -t2 -c50 -d3s " + Url("/api?method=set_prefs&device_name=flood") + " 2>&1");
    EXPECT_GT(Answered(report), 100) << report;
    report = Shell("wrk -t2 -c50 -d3s -H 'Host: rebound.example' " +
                   Url("/api?method=get_folders") + " 2>&1");
    EXPECT_GT(Answered(report), 100) << report;

    const std::string change_refused = "Can't run a command that changes state without valid token";
    const std::string host_refused = "Host is not this computer, refused";
    ASSERT_TRUE(LogShows(change_refused)) << Log();
    ASSERT_TRUE(LogShows(host_refused)) << Log();
    const std::string log = Log();
    EXPECT_EQ(CountOf(log, "get_folders"), 0u);
    EXPECT_EQ(CountOf(log, change_refused), 1u);
    EXPECT_EQ(CountOf(log, host_refused), 1u);

    // The calls are still there for whoever asks for the detail log.
    std::ofstream(dir_ + "/store/debug.txt") << "FFFFFFFF\n0\n";
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!Contains(Log(), "APIv1: [get_folders]") && Clock::now() < deadline) {
        Shell("curl -s --max-time 5 " + Url("/api?method=get_folders"));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(Contains(Log(), "APIv1: [get_folders]")) << Log();
}

}  // namespace
