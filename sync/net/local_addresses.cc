/*
 * Works out local addresses from the host's interface list and the kernel's route table. The Find
 * functions only search what they are given; the Get functions read the system and try sources in
 * order until one yields a specified address. An unspecified address means "none" throughout and
 * moves the search to the next source. The netmask and the gateway guess are built on the primary
 * IPv4 address found that way.
 */
#include "sync/net/local_addresses.h"

#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "sync/net/network_interfaces.h"

namespace {

constexpr uint32_t kDefaultNetmask = 0xFFFFFF00;

// A name shorter than the prefix does not match, since the comparison meets its terminating zero:
// "e" fails against "en".
bool HasPrefix(const char* name, const char* prefix) {
    return strncmp(name, prefix, strlen(prefix)) == 0;
}

// The interface list for one call; empty (failed) when it cannot be read.
class InterfaceList {
public:
    InterfaceList() {
        // After a failure the pointer's content is not to be relied on; null keeps the destructor
        // from freeing it.
        if (getifaddrs(&list_) != 0) list_ = nullptr;
    }
    ~InterfaceList() {
        if (list_ != nullptr) freeifaddrs(list_);
    }
    // A copy would free the same list twice.
    InterfaceList(const InterfaceList&) = delete;
    InterfaceList& operator=(const InterfaceList&) = delete;

    bool ok() const { return list_ != nullptr; }
    const ifaddrs* get() const { return list_; }

private:
    ifaddrs* list_ = nullptr;
};

}  // namespace

SockAddr FindWiredAddress(const ifaddrs* list, int family) {
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // getifaddrs lists interfaces without an address too, with a null ifa_addr, so that test
        // must precede the family test.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != family) continue;
        if (entry->ifa_name == nullptr) continue;
        // The list's order decides, not the order of the prefixes: "bridge0" listed before "en0"
        // wins. "enp3s0" matches "en", "eth0" matches none.
        if (HasPrefix(entry->ifa_name, "en") || HasPrefix(entry->ifa_name, "bond") ||
            HasPrefix(entry->ifa_name, "bridge")) {
            return SockAddr(entry->ifa_addr);
        }
    }
    return SockAddr();
}

// An entry that carries the address but has no usable IPv4 mask does not end the search; a later
// entry with the same address may still supply one.
uint32_t FindNetmask(const ifaddrs* list, uint32_t ipv4) {
    const SockAddr wanted(ipv4, 0);
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        if (SockAddr(entry->ifa_addr) != wanted || entry->ifa_netmask == nullptr) continue;
        const SockAddr mask(entry->ifa_netmask);
        if (mask.family == AF_INET || mask.IsV4Mapped()) return mask.GetIPv4();
    }
    return kDefaultNetmask;
}

SockAddr GetBindAddress(const GeneralSettings& general) {
    const SockAddr v4 = GetBindInterfaceAddress(AF_INET, general);
    if (IsSpecifiedAddress(v4)) return v4;
    return GetBindInterfaceAddress(AF_INET6, general);
}

// The first usable row wins; the metric is read only to reach the columns behind it. The IPv4
// table's heading line needs no special case, as its second word is not "00000000". A row "eth0
// 00000000 0102A8C0 0003 0 0 100 00000000" has flags 3, whose lowest bit is set, and gives "eth0".
std::string FindDefaultRouteInterface(const std::string& table, int family) {
    std::istringstream lines(table);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string name;
        unsigned long flags = 0;
        if (family == AF_INET) {
            // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
            std::string destination, gateway, flag_text, count, use, metric, mask;
            if (!(fields >> name >> destination >> gateway >> flag_text >> count >> use >> metric >>
                  mask))
                continue;
            if (destination != "00000000" || mask != "00000000") continue;
            flags = strtoul(flag_text.c_str(), nullptr, 16);
        } else {
            // Destination Length Source Length NextHop Metric RefCnt Use Flags Iface
            std::string destination, length, source, source_length, next, metric, count, use,
                flag_text;
            if (!(fields >> destination >> length >> source >> source_length >> next >> metric >>
                  count >> use >> flag_text >> name))
                continue;
            // An IPv6 address is written as 32 hex digits without colons, so this is ::/0.
            if (destination != std::string(32, '0') || length != "00") continue;
            flags = strtoul(flag_text.c_str(), nullptr, 16);
        }
        constexpr unsigned long kRouteUp = 0x1;
        if ((flags & kRouteUp) != 0 && name != "lo") return name;
    }
    return std::string();
}

SockAddr FindInterfaceAddress(const ifaddrs* list, int family, const std::string& name) {
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != family) continue;
        if (entry->ifa_name != nullptr && name == entry->ifa_name) return SockAddr(entry->ifa_addr);
    }
    return SockAddr();
}

// A specified bind address is returned before the interface list is read, so it does not depend on
// that read succeeding.
SockAddr GetPrimaryLocalAddress(int family, const GeneralSettings& general) {
    const SockAddr bound = GetBindInterfaceAddress(family, general);
    if (IsSpecifiedAddress(bound)) return bound;
    InterfaceList list;
    if (!list.ok()) return SockAddr();
    const SockAddr wired = FindWiredAddress(list.get(), family);
    if (IsSpecifiedAddress(wired)) return wired;
    // The calling thread's own view: a thread may be in another network
    // namespace than the process's first one.
    std::ifstream file(family == AF_INET ? "/proc/thread-self/net/route"
                                         : "/proc/thread-self/net/ipv6_route");
    std::stringstream table;
    // A table that cannot be opened adds no text, which leads to an empty name and the unspecified
    // address.
    table << file.rdbuf();
    const std::string name = FindDefaultRouteInterface(table.str(), family);
    return name.empty() ? SockAddr() : FindInterfaceAddress(list.get(), family, name);
}

SockAddr GetPrimaryAddress(const GeneralSettings& general) {
    const SockAddr v4 = GetPrimaryLocalAddress(AF_INET, general);
    return IsSpecifiedAddress(v4) ? v4 : GetPrimaryLocalAddress(AF_INET6, general);
}

uint32_t GetPrimaryLocalIPv4(const GeneralSettings& general) {
    return GetPrimaryLocalAddress(AF_INET, general).GetIPv4();
}

uint32_t GetLocalNetmask(uint32_t ipv4, const GeneralSettings& general) {
    if (ipv4 == 0) ipv4 = GetPrimaryLocalIPv4(general);
    InterfaceList list;
    return list.ok() ? FindNetmask(list.get(), ipv4) : kDefaultNetmask;
}

uint32_t GetGatewayGuess(const GeneralSettings& general) {
    const uint32_t ip = GetPrimaryLocalIPv4(general);
    return (ip & GetLocalNetmask(ip, general)) | 1;
}

bool GetLocalAddresses(int family, std::vector<SockAddr>& out) {
    InterfaceList list;
    if (!list.ok()) return false;
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == family) {
            out.emplace_back(entry->ifa_addr);
        }
    }
    return true;
}

bool IsIPv6Installed() {
    return true;
}
