// Follows the machine's address changes and turns them into network changes:
// whenever an IPv4 or IPv6 address of any interface comes or goes, it checks
// whether a primary local address is left and posts NO_NETWORK or
// WIRED_NETWORK to the network state, which reconnects or suspends the
// network. The address changes come from the kernel's routing socket
// (rtnetlink, the address groups of both families), read on a thread of the
// object's own.
//
// At creation the state is checked once at once, as a first run: with an
// address and a network state that already has a network, nothing is
// posted; otherwise the first run posts as any later change does.
//
// Threads: made and destroyed on one thread (the manager's); the change
// checks run on the watcher's thread and only post.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

class NetworkState;
struct GeneralSettings;

class NetworkReachability {
public:
    // Tests stand in for the machine's addresses.
    struct Hooks {
        // True while a primary local address of either family exists.
        std::function<bool()> has_address;
    };

    // Watches, or reports why it cannot (result()); the network state then
    // keeps its type. `general` is the core's general settings, whose bind
    // interface counts as a primary address; null: the process's.
    explicit NetworkReachability(std::shared_ptr<NetworkState> state, Hooks hooks = Hooks(),
                                 std::shared_ptr<GeneralSettings> general = nullptr);
    ~NetworkReachability();
    NetworkReachability(const NetworkReachability&) = delete;
    NetworkReachability& operator=(const NetworkReachability&) = delete;

    // 0 while watching; the errno of the routing socket's set-up otherwise.
    int32_t result() const { return result_; }
    // Address changes seen since the start.
    uint64_t changes() const { return changes_.load(); }

    // One check: posts the network change the addresses call for.
    static void Check(NetworkState& state, bool has_address, bool first_run);
    // A primary local address of IPv4, else of IPv6, exists.
    static bool HasPrimaryAddress(const GeneralSettings& general);

private:
    void Run();
    // Reads what the kernel queued; true when an address changed.
    bool Drain();

    std::shared_ptr<NetworkState> state_;
    Hooks hooks_;
    int32_t result_ = 0;
    int netlink_ = -1;
    int stop_ = -1;
    std::atomic<uint64_t> changes_{0};
    std::thread thread_;
};
