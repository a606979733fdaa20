// The machine's network interfaces with their addresses, link-layer address
// and connection type, and the local address that the "bind_interface"
// setting chooses. Nothing is kept between calls: every call asks the system
// afresh (getifaddrs, /sys/class/net), so callers use these at start-up, on
// network changes and when sockets are set up, not per packet.
//
// Threads: any.
#pragma once

#include <ifaddrs.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "sync/util/net/sock_addr.h"

struct GeneralSettings;

struct NetworkInterface {
    static constexpr int32_t kWired = 0;
    static constexpr int32_t kWireless = 1;

    std::string name;
    uint32_t index = 0;  // if_nametoindex; 0 when unknown
    // "xx:xx:xx:xx:xx:xx" in lower case; empty without a link-layer entry.
    std::string mac;
    // The first address accepted, in the system's order; [::] while none.
    SockAddr primary;
    std::set<SockAddr> addresses;
    int32_t type = kWired;
};

// By name, in byte order of the names.
using NetworkInterfaceTable = std::map<std::string, NetworkInterface>;

// Filter bits of GetNetworkInterfaces: a set bit leaves such addresses out.
enum NetworkInterfaceFilter : unsigned {
    kSkipLoopback = 1,
    kSkipNotLocal = 2,
    kSkipLocal = 4,
    kSkipIPv4 = 8,
    kSkipIPv6 = 16,
};

// The interfaces with their addresses; empty when the system cannot be asked.
NetworkInterfaceTable GetNetworkInterfaces(unsigned filter);
// The table of a getifaddrs list; `type_of` answers kWired or kWireless for
// an interface name.
NetworkInterfaceTable BuildNetworkInterfaces(const ifaddrs* list, unsigned filter,
                                             const std::function<int32_t(const char*)>& type_of);
// kWireless when the class folder of the system's network devices (normally
// "/sys/class/net") shows the interface as Wi-Fi or Bluetooth.
int32_t GetInterfaceType(const std::string& class_folder, const char* name);

// The index of the first interface (name order) holding an address with the
// same 16 bytes; 0 when none.
uint32_t GetInterfaceIndexForAddress(const SockAddr& address);
// The MAC of the first interface (name order) holding the address (equal by
// family, bytes and port; loopback addresses are not looked at);
// "00:00:00:00:00:00" when none.
std::string GetMacAddress(const SockAddr& address);

// False for 0.0.0.0 and for sixteen zero bytes of any other family.
bool IsSpecifiedAddress(const SockAddr& address);

// The local address the "bind_interface" setting of the core's general
// settings chooses for the family (AF_INET or AF_INET6): the lowest address
// of the family of the interface of that name, else of the interface of that
// MAC (lower case, colons), else the lowest address in one of the setting's
// ranges. [::] when the setting is empty or nothing matches.
SockAddr GetBindInterfaceAddress(int family, const GeneralSettings& general);
// The same choice among the interfaces of a table, for a setting text.
SockAddr SelectBindInterfaceAddress(const NetworkInterfaceTable& table, const std::string& text,
                                    int family);
