// The loopback benchmarks compare themselves with iperf3 run in the same
// process: a reference that did not run must say why, and one that could run
// must not be lost to a port someone else holds.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "bench/bench_reference.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_folder.h"

namespace {

// The installed iperf3, or "" when there is none.
std::string Iperf3Path() {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        const std::string path = std::string(dir) + "/iperf3";
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

// Holds a loopback port bound, without listening: iperf3's server cannot
// take it, and a client that connects to it is refused at once.
class BoundPort {
public:
    explicit BoundPort(uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        in_use_ = !bound_ && errno == EADDRINUSE;
    }
    ~BoundPort() {
        if (fd_ >= 0) close(fd_);
    }
    BoundPort(const BoundPort&) = delete;
    BoundPort& operator=(const BoundPort&) = delete;
    bool bound() const { return bound_; }
    // Another program holds it already: taken all the same.
    bool taken() const { return bound_ || in_use_; }

private:
    int fd_ = -1;
    bool bound_ = false;
    bool in_use_ = false;
};

void WriteScript(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

TEST(Iperf3ReferenceTest, MeasuresWhileAnotherProgramHoldsTheUsualPorts) {
    if (Iperf3Path().empty()) GTEST_SKIP() << "iperf3 is not installed";
    // The ports a fixed choice would have made (iperf3's own default and one
    // derived from the process id) are taken.
    BoundPort usual(5201);
    BoundPort derived(static_cast<uint16_t>(20000 + getpid() % 20000));
    ASSERT_TRUE(derived.taken());
    const bench::ReferenceRun run = bench::Iperf3LoopbackBytesPerSecond({"-n", "4M"});
    EXPECT_TRUE(run.ok()) << run.Why();
    EXPECT_FALSE(run.missing);
    EXPECT_GT(run.bytes_per_second, 0);
}

TEST(Iperf3ReferenceTest, TellsAMissingProgramFromOneThatFailedToStart) {
    TempFolder bin;
    ScopedEnvironmentVariable path("PATH", bin.path());
    {
        const bench::ReferenceRun run = bench::Iperf3LoopbackBytesPerSecond({"-n", "1M"});
        EXPECT_TRUE(run.missing);
        EXPECT_EQ(run.Why(), "iperf3 is not installed");
        EXPECT_EQ(run.bytes_per_second, 0);
    }
    // An iperf3 that is there but cannot start its server.
    WriteScript(bin.Path("iperf3"),
                "#!/bin/sh\necho 'iperf3: error - unable to start listener' >&2\nexit 1\n");
    {
        const bench::ReferenceRun run = bench::Iperf3LoopbackBytesPerSecond({"-n", "1M"});
        EXPECT_FALSE(run.missing);
        EXPECT_FALSE(run.ok());
        EXPECT_NE(run.Why().find("server ended before it listened"), std::string::npos)
            << run.Why();
        EXPECT_NE(run.Why().find("exit status 1"), std::string::npos) << run.Why();
        EXPECT_NE(run.Why().find("unable to start listener"), std::string::npos) << run.Why();
        EXPECT_EQ(run.bytes_per_second, 0);
    }
}

TEST(Iperf3ReferenceTest, AClientThatFailsIsNoFigure) {
    const std::string iperf3 = Iperf3Path();
    if (iperf3.empty()) GTEST_SKIP() << "iperf3 is not installed";
    TempFolder bin;
    // The real server; a client that reports an error the way iperf3 does
    // with -J, and fails.
    WriteScript(bin.Path("iperf3"),
                "#!/bin/sh\ncase \" $* \" in *' -c '*)\n"
                "  echo '{\"error\": \"unable to connect to server\"}'; exit 1;;\nesac\n"
                "exec " +
                    iperf3 + " \"$@\"\n");
    ScopedEnvironmentVariable path("PATH", bin.path());
    const bench::ReferenceRun run = bench::Iperf3LoopbackBytesPerSecond({"-n", "1M"});
    EXPECT_FALSE(run.ok());
    EXPECT_FALSE(run.missing);
    EXPECT_NE(run.Why().find("client failed"), std::string::npos) << run.Why();
    EXPECT_NE(run.Why().find("unable to connect"), std::string::npos) << run.Why();
}

}  // namespace
