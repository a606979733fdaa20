// A restart asked for inside the program ends the run and starts the
// program once more, in the same process (its pid stays), after the first
// run let its pid file go; a second request while one is under way is
// refused.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tests/program/program_launch.h"
#include "tests/program/started_program_test.h"

namespace {

using program_test::Contains;
using program_test::CountOf;
using program_test::ReadFile;

using program_test::WaitFor;

class RelaunchProgramTest : public program_test::StartedProgramTest {};

TEST_F(RelaunchProgramTest, RestartStartsTheProgramOnceMore) {
    const std::string port = program_test::Shell(
        "python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\",0)); "
        "print(s.getsockname()[1])'");
    std::ofstream(dir_ + "/sync.conf") << "{\"agree_to_EULA\": \"yes\", \"use_upnp\": false, "
                                          "\"listening_port\": "
                                       << port.substr(0, port.find('\n')) << "}";
    pid_ = program_test::LaunchWithConfig(dir_, dir_ + "/sync.conf", -1, -1, VUDI_RELAUNCH_DRIVER);
    ASSERT_GT(pid_, 0);
    // Once the core runs, what the driver says goes to the log with the rest.
    const auto said_so_far = [&] { return ReadFile(dir_ + "/out.txt") + Log(); };
    ASSERT_TRUE(WaitFor([&] { return Contains(said_so_far(), "second run"); })) << said_so_far();
    ASSERT_TRUE(WaitFor([&] { return CountOf(Log(), "Network thread started") == 2; })) << Log();

    const std::string said = said_so_far();
    EXPECT_TRUE(Contains(said, "first run, pid " + std::to_string(pid_))) << said;
    EXPECT_TRUE(Contains(said, "second run, pid " + std::to_string(pid_))) << said;
    EXPECT_TRUE(Contains(said, "restart answered 0, a second one 4294967295")) << said;
    EXPECT_EQ(CountOf(said, "second run"), 1u) << said;
    // The first run stopped in order before the second one took the pid file.
    const std::string log = Log();
    const size_t stopped = log.find("service threads stopped");
    const size_t second_start = log.rfind("Network thread started");
    ASSERT_NE(stopped, std::string::npos) << log;
    EXPECT_LT(stopped, second_start) << log;
    EXPECT_FALSE(Contains(said, "already running")) << said;
    EXPECT_TRUE(WaitFor([&] {
        return ReadFile(dir_ + "/store/sync.pid").find(std::to_string(pid_)) == 0;
    })) << ReadFile(dir_ + "/store/sync.pid");

    // The second run is the program as usual: it stops on SIGTERM and is
    // not started again.
    ASSERT_EQ(kill(pid_, SIGTERM), 0);
    int status = 0;
    ASSERT_TRUE(WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }));
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(CountOf(said_so_far(), "second run"), 1u);
    EXPECT_EQ(CountOf(Log(), "Network thread started"), 2u);
}

}  // namespace
