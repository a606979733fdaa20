// What the benchmarks compare against: a standard tool run over the same
// bytes in the same run (the machines are shared, so only a ratio measured
// side by side means anything), and the temporary files such a tool reads.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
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

// Starts a program found on PATH with its output going to `output_path`; its
// process id, or -1 when it cannot start.
inline pid_t StartTool(const std::vector<std::string>& args, const char* output_path) {
    std::vector<std::string> copies(args);
    std::vector<char*> argv;
    for (std::string& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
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

// iperf3's received bytes per second over one loopback connection, its
// client run with `amount` ("-t" and seconds, or "-n" and a size); 0 when
// it did not run.
inline double Iperf3LoopbackBytesPerSecond(const std::vector<std::string>& amount) {
    TempDir dir;
    const std::string port = std::to_string(20000 + getpid() % 20000);
    pid_t server = StartTool({"iperf3", "-s", "-1", "-B", "127.0.0.1", "-p", port},
                             (dir.Path() + "/s").c_str());
    if (server < 0) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<std::string> client_args = {"iperf3", "-c", "127.0.0.1", "-p", port, "-J"};
    client_args.insert(client_args.end(), amount.begin(), amount.end());
    pid_t client = StartTool(client_args, (dir.Path() + "/c").c_str());
    int status = 0;
    if (client > 0) waitpid(client, &status, 0);
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    std::ifstream in(dir.Path() + "/c");
    std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t sum = json.find("\"sum_received\"");
    if (sum == std::string::npos) return 0;
    size_t bits = json.find("\"bits_per_second\":", sum);
    if (bits == std::string::npos) return 0;
    return std::atof(json.c_str() + bits + 18) / 8;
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
