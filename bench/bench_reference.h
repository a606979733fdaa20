// What the benchmarks compare against: a standard tool run over the same
// bytes in the same run (the machines are shared, so only a ratio measured
// side by side means anything), and the temporary files such a tool reads.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bench {

inline double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Starts a program found on PATH with its output going to `output_path`
// (its error output too with `with_errors`). 0 with `*pid` set, or the
// error number of the failed start: ENOENT when no such program is on PATH.
inline int SpawnTool(const std::vector<std::string>& args, const char* output_path,
                     bool with_errors, pid_t* pid) {
    std::vector<std::string> copies(args);
    std::vector<char*> argv;
    for (std::string& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (with_errors) posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int error = posix_spawnp(pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return error;
}

// Starts a program found on PATH with its output going to `output_path`; its
// process id, or -1 when it cannot start.
inline pid_t StartTool(const std::vector<std::string>& args, const char* output_path) {
    pid_t pid = 0;
    return SpawnTool(args, output_path, false, &pid) == 0 ? pid : -1;
}

// Runs a program found on PATH with its output thrown away and waits for it;
// aborts when it cannot start or fails, so a ratio is never made with a tool
// that did not do the work.
inline void RunTool(const std::vector<std::string>& args) {
    const pid_t pid = StartTool(args, "/dev/null");
    if (pid < 0) std::abort();
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

// `openssl dgst -sha1` over the files: the strongest standard SHA-1 tool.
inline void RunOpensslSha1(const std::vector<std::string>& paths) {
    std::vector<std::string> args = {"openssl", "dgst", "-sha1"};
    args.insert(args.end(), paths.begin(), paths.end());
    RunTool(args);
}

// A temporary folder under /tmp, removed with everything in it when the
// object goes.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/vudi_bench.XXXXXX";
        if (!mkdtemp(pattern)) std::abort();
        path_ = pattern;
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

inline void WriteWholeFile(const std::string& path, const void* bytes, size_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    const auto* p = static_cast<const uint8_t*>(bytes);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n <= 0) std::abort();
        p += n;
        size -= static_cast<size_t>(n);
    }
    close(fd);
}

inline std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A TCP port of 127.0.0.1 that nothing was bound to a moment ago; 0 when
// none could be had.
inline uint16_t FreeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

// True while something listens on 127.0.0.1:`port`: a bind that shares
// addresses is refused only by a listener.
inline bool LoopbackPortListening(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool refused =
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == EADDRINUSE;
    close(fd);
    return refused;
}

// The figure of a reference tool, or why there is none: `missing` when the
// tool is not installed (the reference is skipped), else `failure` says how
// it failed.
struct ReferenceRun {
    double bytes_per_second = 0;
    bool missing = false;
    std::string failure;

    bool ok() const { return !missing && failure.empty(); }
    std::string Why() const { return missing ? "iperf3 is not installed" : failure; }
};

// The last lines of a tool's output, for a failure message.
inline std::string OutputTail(const std::string& text) {
    size_t from = text.size() > 400 ? text.size() - 400 : 0;
    std::string tail = text.substr(from);
    while (!tail.empty() && (tail.back() == '\n' || tail.back() == ' ')) tail.pop_back();
    return tail.empty() ? "no output" : tail;
}

// Waits for iperf3's server to listen on `port`: "" once it does, else what
// became of it (it ended, or never listened in time; then it is stopped).
inline std::string AwaitIperf3Server(pid_t server, uint16_t port, const std::string& output) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        int status = 0;
        if (waitpid(server, &status, WNOHANG) == server) {
            return "iperf3's server ended before it listened on port " + std::to_string(port) +
                   " (exit status " +
                   std::to_string(WIFEXITED(status) ? WEXITSTATUS(status)
                                                    : 128 + WTERMSIG(status)) +
                   "): " + OutputTail(ReadWholeFile(output));
        }
        if (LoopbackPortListening(port)) return "";
        if (std::chrono::steady_clock::now() > deadline) {
            kill(server, SIGTERM);
            waitpid(server, nullptr, 0);
            return "iperf3's server did not listen on port " + std::to_string(port) +
                   " within 10 s";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// iperf3's received bytes per second over one loopback connection, its
// client run with `amount` ("-t" and seconds, or "-n" and a size). The
// server gets a port that was free; when another program takes it first the
// server ends at once and the next free port is tried.
inline ReferenceRun Iperf3LoopbackBytesPerSecond(const std::vector<std::string>& amount) {
    TempDir dir;
    const std::string server_output = dir.Path() + "/s";
    const std::string client_output = dir.Path() + "/c";
    ReferenceRun run;
    pid_t server = -1;
    uint16_t port = 0;
    for (int attempt = 0; attempt < 3 && server < 0; ++attempt) {
        port = FreeLoopbackPort();
        if (port == 0) {
            run.failure = "no free port on 127.0.0.1 for iperf3's server";
            return run;
        }
        const int error =
            SpawnTool({"iperf3", "-s", "-1", "-B", "127.0.0.1", "-p", std::to_string(port)},
                      server_output.c_str(), true, &server);
        if (error == ENOENT) {
            run.missing = true;
            return run;
        }
        if (error != 0) {
            run.failure = std::string("iperf3 could not be started: ") + strerror(error);
            return run;
        }
        run.failure = AwaitIperf3Server(server, port, server_output);
        if (!run.failure.empty()) server = -1;
    }
    if (server < 0) return run;
    std::vector<std::string> client_args = {"iperf3", "-c", "127.0.0.1", "-p", std::to_string(port),
                                            "-J"};
    client_args.insert(client_args.end(), amount.begin(), amount.end());
    pid_t client = -1;
    const int error = SpawnTool(client_args, client_output.c_str(), true, &client);
    int status = 0;
    if (error == 0) waitpid(client, &status, 0);
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    const std::string json = ReadWholeFile(client_output);
    if (error != 0) {
        run.failure = std::string("iperf3's client could not be started: ") + strerror(error);
        return run;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        run.failure = "iperf3's client failed: " + OutputTail(json);
        return run;
    }
    const size_t sum = json.find("\"sum_received\"");
    const size_t bits = sum == std::string::npos ? sum : json.find("\"bits_per_second\":", sum);
    if (bits == std::string::npos) {
        run.failure = "iperf3's client gave no received rate: " + OutputTail(json);
        return run;
    }
    run.bytes_per_second = std::atof(json.c_str() + bits + 18) / 8;
    if (run.bytes_per_second <= 0) run.failure = "iperf3's client measured no throughput";
    return run;
}

// Reads exactly `len` bytes from a pipe or socket; false at its end or on
// an error.
inline bool ReadFull(int fd, void* data, size_t len) {
    char* to = static_cast<char*>(data);
    while (len > 0) {
        ssize_t n = ::read(fd, to, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        to += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace bench
