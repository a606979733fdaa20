// The real program brings its network thread up as its core starts and takes
// it down, its sockets released, before it ends on SIGTERM; SIGUSR2 switches
// its network trace on and off.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tests/program/program_launch.h"
#include "tests/program/started_program_test.h"
#include "tests/support/temp_folder.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kNetworkLimit = std::chrono::seconds(30);
constexpr char kStarted[] = "Network thread started";
constexpr char kStopped[] = "Network thread stopped, its sockets released";

using program_test::ReadFile;

// Threads of the process with the given name.
int CountThreads(pid_t pid, const std::string& name) {
    std::string tasks_path = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = opendir(tasks_path.c_str());
    if (tasks == nullptr) return -1;
    int count = 0;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(tasks_path + "/" + entry->d_name + "/comm");
        std::string line;
        std::getline(comm, line);
        if (line == name) ++count;
    }
    closedir(tasks);
    return count;
}

class NetworkProgramTest : public TempFolderTest {
protected:
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        TempFolderTest::TearDown();
    }
    // Ends the program with SIGTERM and expects it to exit with 0 before
    // `deadline`.
    void ExpectCleanEnd(Clock::time_point deadline) {
        kill(pid_, SIGTERM);
        int status = 0;
        pid_t ended = 0;
        while (Clock::now() < deadline && (ended = waitpid(pid_, &status, WNOHANG)) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(ended, pid_) << "the program did not end after SIGTERM";
        pid_ = -1;
        ASSERT_TRUE(WIFEXITED(status)) << ReadFile(dir_ + "/out.txt");
        EXPECT_EQ(WEXITSTATUS(status), 0) << ReadFile(dir_ + "/out.txt");
    }
    pid_t pid_ = -1;
};

TEST_F(NetworkProgramTest, ProgramStartsAndStopsItsNetworkThreadCleanly) {
    ASSERT_EQ(mkdir((dir_ + "/home").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir_ + "/store").c_str(), 0700), 0);
    const std::string config = dir_ + "/sync.conf";
    std::ofstream(config) << "{\"agree_to_EULA\": \"yes\"}";
    const std::string log_path = dir_ + "/store/sync.log";
    pid_ = program_test::LaunchWithConfig(dir_, config);
    auto deadline = Clock::now() + kNetworkLimit;
    int threads = 0;
    while (Clock::now() < deadline) {
        threads = CountThreads(pid_, "vudi-network");
        if (threads > 0 && ReadFile(log_path).find(kStarted) != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(threads, 1) << ReadFile(log_path) << ReadFile(dir_ + "/out.txt");
    ExpectCleanEnd(deadline);
    if (HasFatalFailure()) return;
    const std::string log = ReadFile(log_path);
    size_t started = log.find(kStarted);
    ASSERT_NE(started, std::string::npos) << log;
    EXPECT_NE(log.find(kStopped, started), std::string::npos) << log;
}

// How often `text` stands in `text_in`.
int NetworkCount(const std::string& text_in, const std::string& text) {
    int count = 0;
    for (size_t at = text_in.find(text); at != std::string::npos; at = text_in.find(text, at + 1))
        ++count;
    return count;
}

TEST_F(NetworkProgramTest, Usr2SwitchesTheNetworkTraceOnAndOffWithADump) {
    ASSERT_EQ(mkdir((dir_ + "/home").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir_ + "/store").c_str(), 0700), 0);
    const std::string config = dir_ + "/sync.conf";
    std::ofstream(config) << "{\"agree_to_EULA\": \"yes\", \"use_upnp\": false}";
    const std::string log_path = dir_ + "/store/sync.log";
    // No context of the engine exists: the lines go to standard output,
    // which the running core sends into its log.
    auto output = [&] { return ReadFile(dir_ + "/out.txt") + ReadFile(log_path); };
    const auto deadline = Clock::now() + kNetworkLimit;
    auto wait_for = [&](const std::string& line, int count) {
        while (Clock::now() < deadline && NetworkCount(output(), line + "\n") < count)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return NetworkCount(output(), line + "\n") == count;
    };
    pid_ = program_test::LaunchWithConfig(dir_, config);
    // The switch is set up before the network thread starts; a signal before
    // it would end the program.
    ASSERT_TRUE(wait_for(kStarted, 1)) << output();

    ASSERT_EQ(kill(pid_, SIGUSR2), 0);
    ASSERT_TRUE(wait_for("UTP3 inmem logging enabled", 1)) << output();
    ASSERT_EQ(kill(pid_, SIGUSR2), 0);
    ASSERT_TRUE(wait_for("UTP3 inmem dump complete", 1)) << output();
    const std::string after = output();
    EXPECT_EQ(NetworkCount(after, "UTP3 inmem logging off\n"), 1) << after;
    EXPECT_LT(after.find("UTP3 inmem logging off\n"), after.find("UTP3 inmem dump complete\n"));
    // Once more on: the switch is a toggle, and the program lives on.
    ASSERT_EQ(kill(pid_, SIGUSR2), 0);
    EXPECT_TRUE(wait_for("UTP3 inmem logging enabled", 2)) << output();

    ExpectCleanEnd(deadline);
}

}  // namespace
