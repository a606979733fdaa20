// The program binds its peer port on TCP and UDP of both families at start,
// moves on when the port is taken, keeps the port it got for the next start,
// and lets the port go when it stops.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "tests/program/program_launch.h"
#include "tests/program/started_program_test.h"
#include "tests/support/temp_folder.h"

namespace {

using Clock = std::chrono::steady_clock;
// Bounds both the wait for the listening line in Start and the wait for the exit in Stop; each
// polls every 50 ms until then.
constexpr auto kPeerPortLimit = std::chrono::seconds(60);

using program_test::ReadFile;

// A socket of the test on the any address of the family; -1 when the port
// is taken.
int Hold(int family, int type, uint16_t port) {
    // Close-on-exec keeps the program launched later from inheriting this socket, which would keep
    // the port taken after the test closes its own copy.
    int fd = socket(family, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    // The zeroed storage already holds the any address of both families, so only family and port
    // are filled in. Port 0 lets the kernel choose one.
    sockaddr_storage storage = {};
    socklen_t length;
    if (family == AF_INET6) {
        // Without this, an IPv6 socket on the any address may also claim the IPv4 side of the
        // port, and the two families could not be probed or held separately.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
        auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
        address->sin6_family = AF_INET6;
        address->sin6_port = htons(port);
        length = sizeof(*address);
    } else {
        auto* address = reinterpret_cast<sockaddr_in*>(&storage);
        address->sin_family = AF_INET;
        address->sin_port = htons(port);
        length = sizeof(*address);
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
        (type == SOCK_STREAM && listen(fd, 1) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Asks only whether an IPv6 socket can be created. FreeSockets and Sockets both rely on it, so
// their counts stay comparable on a host without IPv6.
bool HostHasIPv6() {
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// How many of the four sockets of the port a test can still take.
int FreeSockets(uint16_t port) {
    int free = 0;
    for (int family : {AF_INET, AF_INET6}) {
        if (family == AF_INET6 && !HostHasIPv6()) continue;
        for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
            int fd = Hold(family, type, port);
            if (fd >= 0) {
                ++free;
                // Each probe is released at once, so counting leaves the port as it was. A result
                // of 0 means every probe failed; a result equal to Sockets() means the port is
                // wholly free.
                close(fd);
            }
        }
    }
    return free;
}

// TCP and UDP for each family the host has: 2 x 2 = 4 with IPv6, otherwise 2.
int Sockets() {
    return HostHasIPv6() ? 4 : 2;
}

// A port in the range the program keeps, free on all four sockets.
uint16_t PeerPortFreePort() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = Hold(AF_INET, SOCK_STREAM, 0);
        sockaddr_in bound = {};
        socklen_t length = sizeof(bound);
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
        close(fd);
        const uint16_t port = ntohs(bound.sin_port);
        // The next port must be free too, because one test expects the program to move there: if
        // the kernel offers 40000, both 40000 and 40001 must pass.
        if (port >= 10000 && port < 64990 && FreeSockets(port) == Sockets() &&
            FreeSockets(static_cast<uint16_t>(port + 1)) == Sockets())
            return port;
    }
    return 0;
}

class PeerPortProgramTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        ASSERT_EQ(mkdir((dir_ + "/home").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((dir_ + "/store").c_str(), 0700), 0);
    }
    void TearDown() override {
        // Stop resets pid_ to -1 once it has reaped the program, so this only ends one still
        // running. The guard matters: kill with -1 would signal every process the test may signal.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        TempFolderTest::TearDown();
    }

    // Starts the program and waits for the port it says it listens on; 0
    // when it never says.
    int Start(const std::string& extra) {
        const std::string config = dir_ + "/sync.conf";
        // The extra settings follow an existing key, so a non-empty value must begin with a comma.
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the launch.
        std::ofstream(config) << "{\"agree_to_EULA\": \"yes\", \"use_upnp\": false" << extra << "}";
        // Only text past this length is searched; otherwise a second start in the same test could
        // match the line left by the first.
        const size_t seen = ReadFile(log_path()).size();
        pid_ = program_test::LaunchWithConfig(dir_, config);
        static const std::regex kListening("TorrentSession: listening on port ([0-9]+)");
        const auto deadline = Clock::now() + kPeerPortLimit;
        while (Clock::now() < deadline) {
            const std::string log = ReadFile(log_path());
            std::smatch match;
            const std::string fresh = log.size() > seen ? log.substr(seen) : std::string();
            if (std::regex_search(fresh, match, kListening)) return std::stoi(match[1].str());
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return 0;
    }

    bool Stop() {
        kill(pid_, SIGTERM);
        int status = 0;
        const auto deadline = Clock::now() + kPeerPortLimit;
        pid_t ended = 0;
        // With WNOHANG, waitpid gives 0 while the program still runs, its id once it has ended,
        // and -1 on an error.
        while (Clock::now() < deadline && (ended = waitpid(pid_, &status, WNOHANG)) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // On a timeout pid_ is kept, so TearDown still kills and reaps the program.
        if (ended != pid_) return false;
        pid_ = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    std::string log_path() const { return dir_ + "/store/sync.log"; }
    pid_t pid_ = -1;
};

TEST_F(PeerPortProgramTest, TheConfiguredPortIsHeldOnEverySocketUntilTheProgramStops) {
    const uint16_t port = PeerPortFreePort();
    ASSERT_NE(port, 0);
    ASSERT_EQ(Start(", \"listening_port\": " + std::to_string(port)), port) << ReadFile(log_path());
    EXPECT_EQ(FreeSockets(port), 0);
    ASSERT_TRUE(Stop()) << ReadFile(dir_ + "/out.txt");
    EXPECT_EQ(FreeSockets(port), Sockets());
}

TEST_F(PeerPortProgramTest, ATakenPortMovesTheBindToTheNextPort) {
    const uint16_t port = PeerPortFreePort();
    ASSERT_NE(port, 0);
    // Only one of the port's sockets is taken, IPv4 UDP, yet the program is expected to give up
    // the whole port.
    const int held = Hold(AF_INET, SOCK_DGRAM, port);
    ASSERT_GE(held, 0);
    const int got = Start(", \"listening_port\": " + std::to_string(port));
    // Closed before the assertion, which returns from the test when it fails.
    close(held);
    ASSERT_EQ(got, port + 1) << ReadFile(log_path());
    EXPECT_EQ(FreeSockets(static_cast<uint16_t>(port + 1)), 0);
    ASSERT_TRUE(Stop());
}

// Neither start configures a port, so the second can match the first only through what the program
// kept in the test's folders.
TEST_F(PeerPortProgramTest, ThePortGotIsTriedFirstAtTheNextStart) {
    const int first = Start("");
    ASSERT_GE(first, 10000) << ReadFile(log_path());
    ASSERT_TRUE(Stop());
    EXPECT_EQ(Start(""), first) << ReadFile(log_path());
    ASSERT_TRUE(Stop());
}

}  // namespace
