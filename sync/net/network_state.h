// The kind of network the device is on and its local interfaces, as the core
// reads them. The network layer keeps the kind current; until it does, the
// kind is the one last stored (wired at start). One per core, owned by the
// manager and reached through the run context.
//
// Threads: safe from any thread.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "sync/util/net/sock_addr.h"

class NetworkState {
public:
    enum ConnectionType : int32_t {
        NO_NETWORK = 0,
        MOBILE_NETWORK = 1,
        WIFI_NETWORK = 2,
        WIRED_NETWORK = 3,
    };

    ConnectionType GetType() const { return type_.load(); }
    void SetType(ConnectionType type) { type_.store(type); }
    std::string GetWifiName() const;
    void SetWifiName(const std::string& name);

    static const char* TypeName(ConnectionType type);

private:
    std::atomic<ConnectionType> type_{WIRED_NETWORK};
    mutable std::mutex mutex_;
    std::string wifi_name_;
};

struct NetworkInterface {
    std::string name;
    // "aa:bb:cc:dd:ee:ff"; empty when the interface has none.
    std::string mac;
    std::vector<SockAddr> addresses;
};

// The interfaces that are up, with their IPv4 and IPv6 addresses.
std::vector<NetworkInterface> GetNetworkInterfaces();
