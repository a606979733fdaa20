// Starts the built program in the background the way the program tests run
// it: HOME and the data folder private to the test folder, the storage folder
// `<dir>/store`, and its output appended to `<dir>/out.txt`.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

namespace program_test {

// The environment a started program gets: the test's own, with HOME and the
// data folder private to the test. It is made before the fork: between fork
// and exec the child may make only async-signal-safe calls, since another
// thread of the test may hold the allocator's lock at the fork.
class ChildEnvironment {
public:
    explicit ChildEnvironment(const std::string& home) {
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view text(*entry);
            if (text.rfind("HOME=", 0) != 0 && text.rfind("XDG_DATA_HOME=", 0) != 0) {
                entries_.emplace_back(text);
            }
        }
        entries_.push_back("HOME=" + home);
        entries_.push_back("XDG_DATA_HOME=" + home + "/data");
        for (std::string& entry : entries_) pointers_.push_back(entry.data());
        pointers_.push_back(nullptr);
    }
    char** Get() { return pointers_.data(); }

private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
};

// The child's process id (the parent's side of the fork). With `user` set the
// program runs as that user and group (the caller must be root), as a user
// without root's right to read everything. With `netns` (an open network
// namespace) set, the program runs in that network.
// `executable` and `leading` (arguments before the program's own) start a
// program that wraps the real one instead.
inline pid_t LaunchWithConfig(const std::string& dir, const std::string& config, int user = -1,
                              int netns = -1, const char* executable = VUDI_EXECUTABLE,
                              const std::vector<std::string>& leading = {}) {
    ChildEnvironment env(dir + "/home");
    const std::string out_path = dir + "/out.txt";
    const std::string store = dir + "/store";
    std::vector<std::string> args = {executable};
    args.insert(args.end(), leading.begin(), leading.end());
    for (const std::string& arg :
         {std::string("--config"), config, std::string("--storage"), store})
        args.push_back(arg);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        if (netns >= 0 && setns(netns, CLONE_NEWNET) != 0) _exit(125);
        if (user >= 0 && (setgroups(0, nullptr) != 0 || setresgid(user, user, user) != 0 ||
                          setresuid(user, user, user) != 0))
            _exit(126);
        execve(argv[0], argv.data(), env.Get());
        _exit(127);
    }
    return pid;
}

}  // namespace program_test
