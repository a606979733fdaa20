/*
 * Builds a table of the system's network interfaces and searches it. The flat list from getifaddrs
 * is merged into one record per name, with the address filter applied on the way; the lookups by
 * address and the bind selection then work on that table. Nothing is cached: each query that
 * fetches a table reads the system again, so two calls may see different interfaces. The bind
 * selection takes a ready table and does no system query itself.
 */
#include "sync/net/network_interfaces.h"

#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "sync/settings/global_settings.h"
#include "sync/util/net/bind_ranges.h"

namespace {

// A system address we keep, given the filter bits; other families never.
bool Accepts(const SockAddr& address, unsigned filter) {
    if (address.family != AF_INET && address.family != AF_INET6 &&
        address.family != SockAddr::kInProcFamily) {
        return false;
    }
    if ((filter & kSkipLoopback) && address.IsLoopback()) return false;
    if ((filter & kSkipNotLocal) && !address.IsLocal()) return false;
    if ((filter & kSkipLocal) && address.IsLocal()) return false;
    if ((filter & kSkipIPv4) && address.family == AF_INET) return false;
    if ((filter & kSkipIPv6) && address.family == AF_INET6) return false;
    return true;
}

// Reads six bytes, so the caller checks the length first. The 17 characters and the terminator
// fill the buffer exactly.
std::string FormatMac(const uint8_t* bytes) {
    char text[18];
    snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2],
             bytes[3], bytes[4], bytes[5]);
    return text;
}

// The lowest address of the family (they are kept in that order).
bool FirstOfFamily(const NetworkInterface& entry, int family, SockAddr* out) {
    for (const SockAddr& address : entry.addresses) {
        if (address.family == family) {
            *out = address;
            return true;
        }
    }
    return false;
}

// The first `prefix` bits of the two byte strings agree.
bool PrefixMatches(const uint8_t* a, const uint8_t* b, int prefix) {
    // For a prefix of 20, two whole bytes are compared, then the top 4 bits of the third under the
    // mask 0xF0.
    const int whole = prefix / 8;
    if (memcmp(a, b, static_cast<size_t>(whole)) != 0) return false;
    const int rest = prefix % 8;
    // This return must come before the masked compare: with a prefix of 32 on an IPv4 address,
    // `whole` is 4 and would index past its last byte.
    if (rest == 0) return true;
    const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
    return ((a[whole] ^ b[whole]) & mask) == 0;
}

}  // namespace

NetworkInterfaceTable BuildNetworkInterfaces(const ifaddrs* list, unsigned filter,
                                             const std::function<int32_t(const char*)>& type_of) {
    NetworkInterfaceTable table;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr) continue;
        const std::string name(entry->ifa_name, strnlen(entry->ifa_name, IF_NAMESIZE));
        NetworkInterface& record = table[name];
        // An empty name marks a record that the lookup above has just created, so index and type
        // are fetched once although an interface has several entries.
        if (record.name.empty()) {
            record.name = name;
            record.index = if_nametoindex(record.name.c_str());
            record.type = type_of(record.name.c_str());
        }
        // The record is already in the table here, so an interface can appear with no addresses,
        // also when the filter rejects all of them.
        if (entry->ifa_addr == nullptr) continue;
        if (entry->ifa_addr->sa_family == AF_PACKET) {
            const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
            if (link->sll_halen >= 6) record.mac = FormatMac(link->sll_addr);
            continue;
        }
        if (entry->ifa_addr->sa_family != AF_INET && entry->ifa_addr->sa_family != AF_INET6) {
            continue;
        }
        const SockAddr address(entry->ifa_addr);
        if (!Accepts(address, filter)) continue;
        record.addresses.insert(address);
        // Holds the first accepted address in system order that is not all zero, which may differ
        // from the lowest one in the sorted set.
        if (!IsSpecifiedAddress(record.primary)) record.primary = address;
    }
    return table;
}

// Looks for the wireless entries in the interface's class folder first, then at the device type in
// its uevent file. A missing folder or unreadable file ends as wired.
int32_t GetInterfaceType(const std::string& class_folder, const char* name) {
    const std::string folder = class_folder + "/" + name;
    struct stat info {};
    if (stat((folder + "/wireless").c_str(), &info) == 0 ||
        stat((folder + "/phy80211").c_str(), &info) == 0) {
        return NetworkInterface::kWireless;
    }
    std::ifstream uevent(folder + "/uevent");
    std::string line;
    while (std::getline(uevent, line)) {
        if (line == "DEVTYPE=wlan" || line == "DEVTYPE=bluetooth") {
            return NetworkInterface::kWireless;
        }
    }
    return NetworkInterface::kWired;
}

NetworkInterfaceTable GetNetworkInterfaces(unsigned filter) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    NetworkInterfaceTable table = BuildNetworkInterfaces(
        list, filter, [](const char* name) { return GetInterfaceType("/sys/class/net", name); });
    freeifaddrs(list);
    return table;
}

// Searches unfiltered, so loopback addresses are found too. 0 means no match, as the system
// numbers interfaces from 1.
uint32_t GetInterfaceIndexForAddress(const SockAddr& address) {
    for (const auto& [name, entry] : GetNetworkInterfaces(0)) {
        for (const SockAddr& held : entry.addresses) {
            if (SockAddr::CompareAddress(held, address) == 0) return entry.index;
        }
    }
    return 0;
}

std::string GetMacAddress(const SockAddr& address) {
    for (const auto& [name, entry] : GetNetworkInterfaces(kSkipLoopback)) {
        if (entry.addresses.count(address) != 0) return entry.mac;
    }
    return "00:00:00:00:00:00";
}

// Tries the text as an interface name, then as a MAC address, then as address ranges. A name or
// MAC that matches but has no address of the family falls through to the next reading.
SockAddr SelectBindInterfaceAddress(const NetworkInterfaceTable& table, const std::string& text,
                                    int family) {
    SockAddr found;
    if (text.empty()) return found;
    auto by_name = table.find(text);
    if (by_name != table.end() && FirstOfFamily(by_name->second, family, &found)) return found;
    for (const auto& [name, entry] : table) {
        if (entry.mac == text) {
            if (FirstOfFamily(entry, family, &found)) return found;
            break;
        }
    }
    // Collects matches from all interfaces in sorted order, so the lowest address wins, whatever
    // the order of ranges or interfaces.
    std::set<SockAddr> matching;
    const std::vector<IPv4BindRange> v4 =
        family == AF_INET ? ParseIPv4Ranges(text) : std::vector<IPv4BindRange>();
    const std::vector<IPv6BindRange> v6 =
        family == AF_INET6 ? ParseIPv6Ranges(text) : std::vector<IPv6BindRange>();
    for (const auto& [name, entry] : table) {
        for (const SockAddr& address : entry.addresses) {
            if (address.family != family) continue;
            for (const IPv4BindRange& range : v4) {
                // A prefix the validator refuses is skipped rather than guessed at.
                if (range.prefix > 32) continue;
                const SockAddr network(range.address, 0);
                // An IPv4 address occupies the last four of the 16 address bytes, hence the offset
                // of 12 on both sides.
                if (PrefixMatches(address.address + 12, network.address + 12, range.prefix)) {
                    matching.insert(address);
                }
            }
            for (const IPv6BindRange& range : v6) {
                if (range.prefix > 128) continue;
                if (PrefixMatches(address.address, range.address.data(), range.prefix)) {
                    matching.insert(address);
                }
            }
        }
    }
    return matching.empty() ? SockAddr() : *matching.begin();
}

bool IsSpecifiedAddress(const SockAddr& address) {
    if (address.family == AF_INET) return address.GetIPv4() != 0;
    static const uint8_t kZero[16] = {};
    return memcmp(address.address, kZero, sizeof(kZero)) != 0;
}

// An unset result means either that no bind interface is configured or that nothing matched; the
// caller can't tell these apart from the address.
SockAddr GetBindInterfaceAddress(int family, const GeneralSettings& general) {
    const std::string text = general.bind_interface.Copy();
    if (text.empty()) return SockAddr();
    return SelectBindInterfaceAddress(GetNetworkInterfaces(0), text, family);
}
