// Two real programs for the tests of devices that find each other: each
// device has its own test folder ("home", "store" and the synced "folder"),
// configuration and process, optionally in a network namespace of its own.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sync/util/base64.h"
#include "sync/util/byte_vector.h"
#include "tests/program/program_launch.h"
#include "tests/program/started_program_test.h"
#include "tests/support/temp_folder.h"

namespace program_test {

inline std::string DeviceSecret() {
    ByteVector bytes(20);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0x51 + 7 * i);
    return std::string("A").append(Base32Encode(bytes));
}

// The bytes in upper-case hexadecimal, as the logs write peer ids.
inline std::string Hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

// The prefix of a shell command that runs it in the named namespace. nsenter
// enters the network namespace alone: "ip -n" and "ip netns exec" also make
// "/" a slave mount in a mount namespace of their own, which a root that is no
// mount point of its own (a chroot) refuses.
inline std::string InNamespace(const std::string& name) {
    return "nsenter --net=/var/run/netns/" + name + " ";
}

// Runs one command of the "ip" tool, its output dropped; true on success.
// "-n <name> ..." runs the rest in that namespace.
inline bool Ip(const std::string& arguments) {
    std::string command = "ip " + arguments;
    if (arguments.rfind("-n ", 0) == 0) {
        const size_t end = arguments.find(' ', 3);
        if (end == std::string::npos) return false;
        command = InNamespace(arguments.substr(3, end - 3)) + "ip" + arguments.substr(end);
    }
    command += " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// Network namespaces named after this process and a prefix (so that runs
// side by side do not meet), deleted again with the object. Make adds them;
// the caller links them up, then Open gives each an open handle.
class Namespaces {
public:
    Namespaces(const std::string& prefix, const std::vector<std::string>& suffixes) {
        for (const std::string& suffix : suffixes)
            names_.push_back(prefix + std::to_string(getpid()) + suffix);
        fds_.assign(names_.size(), -1);
    }
    ~Namespaces() {
        for (int fd : fds_)
            if (fd >= 0) close(fd);
        for (const std::string& name : made_) Ip("netns del " + name);
    }
    Namespaces(const Namespaces&) = delete;
    Namespaces& operator=(const Namespaces&) = delete;

    bool Make() {
        for (const std::string& name : names_) {
            if (!Ip("netns add " + name)) return false;
            made_.push_back(name);
        }
        return true;
    }
    // Once the links are up: waits until no address is tentative any more,
    // then opens the namespaces. A link just brought up holds a tentative
    // IPv6 address for a second or two; when it settles, the programs see an
    // address change, and the network reload that follows reopens their
    // listeners, resetting a test's requests that were waiting to be
    // accepted.
    bool Open() {
        for (const std::string& name : names_) {
            const std::string tentative =
                InNamespace(name) + "ip -6 addr show tentative 2>/dev/null | grep -q .";
            for (int tries = 0; std::system(tentative.c_str()) == 0; ++tries) {
                if (tries == 100) return false;
                usleep(100 * 1000);
            }
        }
        for (size_t i = 0; i < names_.size(); ++i) {
            fds_[i] = open(("/var/run/netns/" + names_[i]).c_str(), O_RDONLY | O_CLOEXEC);
            if (fds_[i] < 0) return false;
        }
        return true;
    }
    const std::string& name(size_t index) const { return names_[index]; }
    int fd(size_t index) const { return fds_[index]; }

private:
    std::vector<std::string> names_;
    std::vector<std::string> made_;
    std::vector<int> fds_;
};

// A port on loopback that nothing uses right now, for TCP and for UDP: the
// program binds its peer port for both and moves on to the next port when
// either is taken, so a port free for TCP alone is not the one it listens on.
inline int FreePort() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            return -1;
        }
        socklen_t length = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        close(fd);
        // The program binds the any address: a UDP socket of any process on
        // the port stands in its way.
        const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in any = address;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        const bool udp_free = bind(udp, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
        close(udp);
        if (udp_free) return ntohs(address.sin_port);
    }
    return -1;
}

// Bytes of a file's content that differ for each seed.
inline std::string Bytes(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        seed = seed * 1103515245u + 12345u;
        byte = static_cast<char>(seed >> 16);
    }
    return bytes;
}

// Writes the file under another name first and renames it into place, so
// that a program watching the folder never takes a half-written file.
inline bool WriteWhole(const std::string& path, const std::string& bytes) {
    const std::string partial = path + ".writing";
    std::ofstream(partial, std::ios::binary) << bytes;
    return std::rename(partial.c_str(), path.c_str()) == 0;
}

// The lines before and at each failed soft assertion of `log` (its last
// `kBefore` lines each), for a failure message that names the assertion
// without the whole log.
inline std::string AssertContext(const std::string& log) {
    constexpr size_t kBefore = 40;
    std::vector<std::string> lines;
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        lines.push_back(log.substr(at, end - at));
        at = end + 1;
    }
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find("assert failed") == std::string::npos) continue;
        out += "--- at line " + std::to_string(i + 1) + ":\n";
        for (size_t j = i >= kBefore ? i - kBefore : 0; j <= i; ++j) out += lines[j] + "\n";
    }
    return out;
}

struct Device {
    std::string dir;
    int port = -1;
    pid_t pid = -1;
    int netns = -1;  // open network namespace, or -1
    // More top-level configuration entries ("key": value, ...), and the
    // folder's use of trackers and relays.
    std::string global_extra;
    bool use_tracker = false;
    bool use_relay = false;
    // The shared folder when it is not "<dir>/folder" (e.g. on a file
    // system of its own).
    std::string folder;
    // Known hosts after the one Start names ("address:port").
    std::vector<std::string> more_known_hosts;

    // Makes the device's folders under `parent`.
    bool MakeFolders(const std::string& parent, const std::string& name) {
        dir = parent + "/" + name;
        for (const char* sub : {"", "/home", "/store", "/folder"})
            if (mkdir((dir + sub).c_str(), 0700) != 0) return false;
        return true;
    }

    std::string Log() const { return ReadFile(dir + "/store/sync.log"); }
    std::string Output() const { return ReadFile(dir + "/out.txt"); }

    // The device's own id, once the program has logged it.
    std::string PeerId() const {
        const std::string log = Log();
        for (const char* prefix : {"My new PeerID: ", "My PeerID: "}) {
            const size_t at = log.find(prefix);
            if (at != std::string::npos && log.size() >= at + strlen(prefix) + 40)
                return log.substr(at + strlen(prefix), 40);
        }
        return std::string();
    }

    // The two ends of the last best tunnel the log names, remote first:
    // "best tunnel now is [<tunnel>] - <remote><-><local>/<transport>".
    std::pair<std::string, std::string> BestTunnel() const {
        const std::string log = Log();
        const std::string marker = "best tunnel now is [";
        const size_t at = log.rfind(marker);
        if (at == std::string::npos) return {};
        const size_t remote = log.find("] - ", at);
        const size_t arrow = log.find("<->", at);
        const size_t slash = log.find('/', arrow == std::string::npos ? at : arrow);
        const size_t line_end = log.find('\n', at);
        if (remote == std::string::npos || arrow == std::string::npos ||
            slash == std::string::npos || slash > line_end || arrow < remote)
            return {};
        return {log.substr(remote + 4, arrow - remote - 4),
                log.substr(arrow + 3, slash - arrow - 3)};
    }

    // One shared folder of `secret`; `lan` switches local discovery,
    // `known_host` (may be empty) is the one known host. `executable` and
    // `leading` start a driver that wraps the program instead.
    void Start(const std::string& secret, bool lan, const std::string& known_host,
               const char* executable = VUDI_EXECUTABLE,
               const std::vector<std::string>& leading = {}) {
        const std::string config = dir + "/sync.conf";
        std::ofstream(config) << "{\"agree_to_EULA\": \"yes\", \"listening_port\": " << port
                              << ", \"use_upnp\": false, "
                              << (global_extra.empty() ? "" : global_extra + ", ")
                              << "\"shared_folders\": [{\"secret\": \"" << secret
                              << "\", \"dir\": \"" << (folder.empty() ? dir + "/folder" : folder)
                              << "\", \"search_lan\": " << (lan ? "true" : "false")
                              << ", \"use_relay_server\": " << (use_relay ? "true" : "false")
                              << ", \"use_tracker\": " << (use_tracker ? "true" : "false")
                              << ", \"known_hosts\": [" << KnownHosts(known_host) << "]}]}";
        pid = LaunchWithConfig(dir, config, -1, netns, executable, leading);
    }

    // The quoted list of known hosts, `first` (may be empty) leading.
    std::string KnownHosts(const std::string& first) const {
        std::string list;
        for (const std::string& host : more_known_hosts) list += ", \"" + host + "\"";
        if (first.empty()) return list.empty() ? list : list.substr(2);
        return "\"" + first + "\"" + list;
    }

    // SIGTERM, then the exit code; -1 when it did not end in time (it is
    // then killed).
    int Stop() {
        if (pid <= 0) return -1;
        kill(pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + kDeviceLimit;
        int status = 0;
        pid_t ended = 0;
        while ((ended = waitpid(pid, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (ended != pid) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
        return ended == pid_t(-1) || ended == 0 || !WIFEXITED(status) ? -1 : WEXITSTATUS(status);
    }
    void Kill() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

// Starts `device` with one shared folder of `secret` whose only known host
// is `other` on loopback, no LAN, tracker or relay, and the top-level
// `settings` ("key": value, ...) that pick its transport.
inline void StartWithKnownHost(Device& device, const std::string& secret, const Device& other,
                               const std::string& settings) {
    const std::string config = device.dir + "/sync.conf";
    std::ofstream(config) << "{\"agree_to_EULA\": \"yes\", \"listening_port\": " << device.port
                          << ", \"use_upnp\": false, " << settings
                          << ", \"shared_folders\": [{\"secret\": \"" << secret << "\", \"dir\": \""
                          << device.dir
                          << "/folder\", \"search_lan\": false, \"use_relay_server\": false, "
                             "\"use_tracker\": false, \"known_hosts\": [\"127.0.0.1:"
                          << other.port << "\"]}]}";
    device.pid = LaunchWithConfig(device.dir, config, -1, device.netns);
}

// Both logs name the same best tunnel: one's remote end is the other's local
// end; and each folder heard of the other device.
inline bool MetEachOther(const Device& a, const Device& b) {
    const auto at_a = a.BestTunnel();
    const auto at_b = b.BestTunnel();
    if (at_a.first.empty() || at_a.first != at_b.second || at_a.second != at_b.first) return false;
    return a.Log().find("]: Found peer " + b.PeerId() + " ") != std::string::npos &&
           b.Log().find("]: Found peer " + a.PeerId() + " ") != std::string::npos;
}

// A test of two devices: each is killed at the end if it still runs.
class TwoDevicesTest : public TempFolderTest {
protected:
    void TearDown() override {
        a_.Kill();
        b_.Kill();
        TempFolderTest::TearDown();
    }

    // Makes the devices' folders, "a" and "b" in the test folder, and gives
    // each a port of its own.
    void MakeDevices() {
        ASSERT_TRUE(a_.MakeFolders(dir_, "a"));
        ASSERT_TRUE(b_.MakeFolders(dir_, "b"));
        a_.port = FreePort();
        do b_.port = FreePort();
        while (b_.port == a_.port);
        ASSERT_GT(a_.port, 0);
        ASSERT_GT(b_.port, 0);
    }

    Device a_;
    Device b_;
};

}  // namespace program_test
