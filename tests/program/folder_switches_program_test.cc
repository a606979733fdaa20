// A folder of the configuration file that the user keeps off the trackers and
// the LAN is never announced there: not at the first start, when the folder
// is made, nor at a restart, when it comes back from the saved state before
// the file is read again. The same folder with its switches on reaches both,
// which shows that the test tracker and the LAN listener would see it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/program/two_devices.h"
#include "tests/support/test_tracker.h"

namespace {

using program_test::WaitFor;

constexpr uint16_t kLanPort = 3838;
// The LAN pings of a folder go out on its first discovery ticks, a second
// apart; a folder that would be announced has been within this time.
constexpr auto kQuietWindow = std::chrono::seconds(5);
constexpr char kSwitchesApplied[] = "Config: the shared folders of the file are applied";

std::string Unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

size_t SwitchesCountOf(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

// Listens where the LAN discovery's pings arrive: the multicast group on every
// IPv4 interface, and broadcasts to the port. Keeps the datagrams that are
// pings (a ping goes out only when it names at least one share).
class LanListener {
public:
    ~LanListener() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }

    bool Start() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        const int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(kLanPort);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
        ifaddrs* interfaces = nullptr;
        if (getifaddrs(&interfaces) == 0) {
            for (ifaddrs* it = interfaces; it != nullptr; it = it->ifa_next) {
                if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
                ip_mreq group{};
                inet_pton(AF_INET, "239.192.0.0", &group.imr_multiaddr);
                group.imr_interface = reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr;
                setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group);
            }
            freeifaddrs(interfaces);
        }
        thread_ = std::thread([this] { Run(); });
        return true;
    }

    // Pings that carry the device's id (raw 20 bytes).
    size_t PingsFrom(const std::string& peer_id) const {
        std::lock_guard<std::mutex> hold(mutex_);
        size_t count = 0;
        for (const std::string& datagram : pings_)
            if (datagram.find(peer_id) != std::string::npos) ++count;
        return count;
    }

private:
    void Run() {
        while (!stop_) {
            pollfd wait{fd_, POLLIN, 0};
            if (poll(&wait, 1, 100) <= 0) continue;
            char buffer[65536];
            const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
            if (got <= 0) continue;
            const std::string datagram(buffer, static_cast<size_t>(got));
            if (datagram.find("1:m4:ping") == std::string::npos) continue;
            std::lock_guard<std::mutex> hold(mutex_);
            pings_.push_back(datagram);
        }
    }

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> pings_;
};

class FolderSwitchesProgramTest : public program_test::TwoDevicesTest {
protected:
    void SetUp() override {
        TwoDevicesTest::SetUp();
        ASSERT_TRUE(tracker_.Start());
        lan_listening_ = lan_.Start();
        ASSERT_TRUE(a_.MakeFolders(dir_, "a"));
        a_.port = program_test::FreePort();
        ASSERT_GT(a_.port, 0);
        a_.global_extra =
            "\"tracker_protocols\": \"tcp\", \"folder_config\": {\"trackers\": "
            "[{\"addr\": \"127.0.0.1:" +
            std::to_string(tracker_.port()) + "\"}]}";
    }

    // Starts the device with every switch of its folder on or off, and waits
    // until the file's folders are applied.
    void StartWithSwitches(bool on) {
        log_start_ = a_.Log().size();
        const size_t applied_before = SwitchesCountOf(a_.Log(), kSwitchesApplied);
        a_.use_tracker = on;
        a_.use_relay = on;
        a_.Start(program_test::DeviceSecret(), on, "");
        ASSERT_TRUE(WaitFor([&] {
            return SwitchesCountOf(a_.Log(), kSwitchesApplied) > applied_before;
        })) << a_.Output()
            << a_.Log();
        peer_id_ = Unhex(a_.PeerId());
        ASSERT_EQ(peer_id_.size(), 20u) << a_.Log();
    }

    // Nothing reaches the tracker or the LAN while the device runs a while.
    // The quiet time counts from when the folder's database is ready: its
    // discovery starts then.
    void ExpectNoAnnounce(size_t tracker_connections, size_t requests, size_t pings) {
        ASSERT_TRUE(WaitFor([&] {
            const std::string run = a_.Log().substr(log_start_);
            return run.find("new folder database") != std::string::npos ||
                   run.find("folder database loaded") != std::string::npos;
        })) << a_.Log();
        std::this_thread::sleep_for(kQuietWindow);
        EXPECT_EQ(tracker_.accepted(), tracker_connections);
        EXPECT_EQ(tracker_.RequestCount(), requests);
        EXPECT_EQ(lan_.PingsFrom(peer_id_), pings) << a_.Log();
        const std::string run = a_.Log().substr(log_start_);
        EXPECT_EQ(run.find("TRACKER[127.0.0.1:" + std::to_string(tracker_.port())),
                  std::string::npos)
            << run;
    }

    // Whether the device's folder was heard at the tracker.
    bool AnnouncedAtTracker() const {
        for (const auto& request : tracker_.Requests())
            if (request.message.StrOf("m") == "get_peers" &&
                !request.message.StrOf("share").empty())
                return true;
        return false;
    }

    testserver::TestTracker tracker_;
    LanListener lan_;
    bool lan_listening_ = false;
    std::string peer_id_;
    size_t log_start_ = 0;  // where the current run's lines begin
};

TEST_F(FolderSwitchesProgramTest, AFolderKeptOffTrackersAndLanIsNotAnnouncedAtStartOrRestart) {
    StartWithSwitches(false);
    ExpectNoAnnounce(0, 0, 0);
    ASSERT_EQ(a_.Stop(), 0) << a_.Output();

    // Back from the saved state, before the file is read again.
    StartWithSwitches(false);
    ExpectNoAnnounce(0, 0, 0);
    EXPECT_NE(a_.Log().find("folder database loaded", log_start_), std::string::npos) << a_.Log();
    EXPECT_EQ(a_.Stop(), 0) << a_.Output();
}

TEST_F(FolderSwitchesProgramTest, SwitchedOnItIsAnnouncedAndSwitchedOffAtARestartNoLonger) {
    StartWithSwitches(true);
    EXPECT_TRUE(WaitFor([&] { return AnnouncedAtTracker(); })) << a_.Log();
    const bool lan_seen = lan_listening_ && WaitFor([&] { return lan_.PingsFrom(peer_id_) > 0; },
                                                    std::chrono::seconds(15));
    ASSERT_EQ(a_.Stop(), 0) << a_.Output();

    // The saved folder still holds its switches on; the file now turns them
    // off, and it is read only after the folder is loaded.
    const size_t connections = tracker_.accepted();
    const size_t requests = tracker_.RequestCount();
    const size_t pings = lan_.PingsFrom(peer_id_);
    StartWithSwitches(false);
    ExpectNoAnnounce(connections, requests, pings);
    EXPECT_EQ(a_.Stop(), 0) << a_.Output();
    if (!lan_seen) GTEST_SKIP() << "LAN pings do not reach a listener on this machine";
}

}  // namespace
