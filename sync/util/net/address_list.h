// Questions about addresses that connection policy and access restrictions
// ask: whether an address belongs to the local network, and whether it is in
// a user-written list of addresses and ranges. Pure functions, any thread.
#pragma once

#include <cstdint>

#include "sync/util/net/sock_addr.h"

// 10/8, 192.168/16, 169.254/16, 172.16/12 and 127/8 for IPv4 (a mapped
// address is judged as IPv4), fe80::/9 and ::1 for IPv6. Other private ranges
// (100.64/10, fc00::/7) and in-process endpoints are not.
bool IsLocalNetworkAddress(const SockAddr& address);

// The list is entries separated by ',': an IPv4 address with an optional
// "/prefix" (1 to 31) or "/dotted mask" (IsValidNetmask), or an IPv6 address
// (compared whole). An empty list admits everyone. A malformed entry, and the
// entry 0.0.0.0, match nothing; they never make the whole list fail. An
// IPv4-mapped address is matched as the IPv4 address it carries: that is how
// a dual-stack socket reports an IPv4 peer.
bool IsAddressInList(const SockAddr& address, const char* list);

// 255.255.255.255, or a run of 2 to 31 leading one bits (host order).
bool IsValidNetmask(uint32_t mask);
// The addresses agree on every bit the mask sets (all host order).
bool IsSameSubnet(uint32_t a, uint32_t b, uint32_t mask);
