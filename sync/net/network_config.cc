/*
 * Keeps one process-wide configuration behind the network lock and combines it with a core's own
 * settings to answer the proxy questions. Each proxy check works on a fresh copy of the record.
 * The local address lookup stands apart: it asks the system for its interfaces on every call and
 * shares no state.
 */
#include "sync/net/network_config.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

#include "sync/settings/global_settings.h"
#include "sync/util/net/network_lock.h"

namespace {

NetworkConfig g_config;

// A given name matches as it stands, so it may select loopback or an interface that is down.
bool Matches(const ifaddrs* entry, const std::string& name) {
    if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) return false;
    if (!name.empty()) return name == entry->ifa_name;
    return (entry->ifa_flags & IFF_UP) != 0 && (entry->ifa_flags & IFF_LOOPBACK) == 0;
}

}  // namespace

NetworkConfig Network_GetConfig() {
    NetworkLockHolder lock;
    return g_config;
}

void Network_SetConfig(const NetworkConfig& config) {
    NetworkLockHolder lock;
    g_config = config;
}

bool Network_ProxyResolvesNames(const GeneralSettings& general) {
    return Network_GetConfig().proxy_type != 0 && general.no_local_dns.load();
}

bool Network_OnlyProxiedConnections(const GeneralSettings& general) {
    return Network_GetConfig().proxy_type != 0 && general.only_proxied_conns.load();
}

SockAddr GetLocalIPv4Address(const std::string& interface_name) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return SockAddr();
    SockAddr v4;
    SockAddr v6;
    bool found_v4 = false;
    bool found_v6 = false;
    // With no name, the first matching interface that has an address counts.
    std::string chosen = interface_name;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (!Matches(entry, chosen)) continue;
        int family = entry->ifa_addr->sa_family;
        if (family == AF_INET && !found_v4) {
            found_v4 = true;
            const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            v4 = SockAddr::FromIPv4(ntohl(in->sin_addr.s_addr), 0);
        } else if (family == AF_INET6 && !found_v6) {
            found_v6 = true;
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            v6 = SockAddr::FromIPv6(in6->sin6_addr.s6_addr, 0, in6->sin6_scope_id);
        } else {
            continue;
        }
        // Ties the rest of the scan to this interface: if eth0 gives an IPv6 address first, a
        // later IPv4 address of wlan0 is ignored, while one of eth0 still wins at the end.
        if (chosen.empty()) chosen = entry->ifa_name;
    }
    freeifaddrs(list);
    return found_v4 ? v4 : v6;
}
