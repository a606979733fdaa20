// The local addresses the device uses or announces: the bind address, the
// primary address of a family, the local network mask and the gateway
// guessed from it, and the list of local addresses of a family. Each call
// reads the host's interfaces (getifaddrs) afresh; a failure to read them is
// not logged and gives the fallback each function names.
//
// Threads: any.
#pragma once

#include <ifaddrs.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sync/util/net/sock_addr.h"

struct GeneralSettings;

// `general` is the core's general settings, whose "bind_interface" names
// the bind interface.

// The bind interface's IPv4 address, else its IPv6 address ([::] without a
// bind interface).
SockAddr GetBindAddress(const GeneralSettings& general);
// The bind interface's address of the family, else the first address of
// that family on an interface whose name begins with "en", "bond" or
// "bridge", else the first one on the interface of the family's default
// route (as "eth0" or "wlan0" are named); [::] when none.
SockAddr GetPrimaryLocalAddress(int family, const GeneralSettings& general);
// GetPrimaryLocalAddress for IPv4, else for IPv6.
SockAddr GetPrimaryAddress(const GeneralSettings& general);
// Host byte order; 0 without an IPv4 primary address.
uint32_t GetPrimaryLocalIPv4(const GeneralSettings& general);
// The mask (host order) of the interface carrying the IPv4 address (the
// primary one for 0); 255.255.255.0 when none does.
uint32_t GetLocalNetmask(uint32_t ipv4, const GeneralSettings& general);
// The first host address of the primary IPv4 network.
uint32_t GetGatewayGuess(const GeneralSettings& general);
// Appends every address of the family, in the system's order, duplicates
// kept; false with `out` unchanged when the interfaces cannot be read.
bool GetLocalAddresses(int family, std::vector<SockAddr>& out);
// Always true here.
bool IsIPv6Installed();

// The parts that read a getifaddrs list, apart for tests.
// The first address of the family on a wired-looking interface; [::] when none.
SockAddr FindWiredAddress(const ifaddrs* list, int family);
// The interface of the default route in the text of the kernel's route table
// of the family ("/proc/net/route" for IPv4, "/proc/net/ipv6_route" for
// IPv6); empty when it has none that is up (the loopback's never counts).
std::string FindDefaultRouteInterface(const std::string& table, int family);
// The first address of the family on the named interface; [::] when none.
SockAddr FindInterfaceAddress(const ifaddrs* list, int family, const std::string& name);
// The mask of the first entry carrying the IPv4 address; 255.255.255.0 when none.
uint32_t FindNetmask(const ifaddrs* list, uint32_t ipv4);
