// A network namespace of a test, made with "ip netns" and removed when the
// object goes. Its loopback device is renamed to "enlo0", which the program
// takes for a wired interface, so that addresses added to it count as the
// machine's primary ones. Tests skip themselves where namespaces are refused
// (not root, no "ip").
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <vector>

extern char** environ;

namespace net_test {

// Runs a program found on the path with the arguments; its exit status, or
// -1 when it could not be started.
inline int RunProgram(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    const int started = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) return -1;
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

class TestNamespace {
public:
    static constexpr char kInterface[] = "enlo0";

    explicit TestNamespace(const std::string& tag)
        : name_("vudi-" + tag + "-" + std::to_string(getpid())) {
        if (geteuid() != 0) {
            why_ = "network namespaces need root";
            return;
        }
        if (RunProgram({"ip", "netns", "add", name_}) != 0) {
            why_ = "ip netns add was refused";
            return;
        }
        made_ = true;
        if (Ip({"link", "set", "lo", "name", kInterface}) != 0 ||
            Ip({"link", "set", kInterface, "up"}) != 0) {
            why_ = "the namespace's loopback could not be set up";
            return;
        }
        ready_ = true;
    }
    ~TestNamespace() {
        if (made_) RunProgram({"ip", "netns", "del", name_});
    }
    TestNamespace(const TestNamespace&) = delete;
    TestNamespace& operator=(const TestNamespace&) = delete;

    bool ready() const { return ready_; }
    const std::string& why() const { return why_; }
    const std::string& name() const { return name_; }

    // "ip <arguments...>" inside the namespace. nsenter enters the network
    // namespace alone: "ip -n" also makes "/" a slave mount in a mount
    // namespace of its own, which a root that is no mount point (a chroot)
    // refuses.
    int Ip(std::initializer_list<std::string> arguments) {
        std::vector<std::string> all = {"nsenter", "--net=/var/run/netns/" + name_, "ip"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return RunProgram(all);
    }
    // Moves the calling thread (and threads it starts later) into the
    // namespace.
    bool Enter() {
        const std::string path = "/var/run/netns/" + name_;
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool entered = setns(fd, CLONE_NEWNET) == 0;
        close(fd);
        return entered;
    }

private:
    std::string name_;
    std::string why_;
    bool made_ = false;
    bool ready_ = false;
};

}  // namespace net_test
