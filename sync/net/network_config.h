// The network layer's configuration record as the settings apply sees it:
// the local address for outgoing connections (its port is the lower end of
// the outgoing port range) and the upper end of that range. Copied out and
// replaced under the network lock; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "sync/util/net/sock_addr.h"

struct NetworkConfig {
    SockAddr outgoing_address;
    uint32_t outgoing_max_port = 0;  // 0: no range
};

NetworkConfig Network_GetConfig();
void Network_SetConfig(const NetworkConfig& config);

// The address of the named interface, or of the first running interface other
// than loopback when the name is empty: its IPv4 address, else its IPv6
// address. Unset (family 0) when there is none. Port 0.
SockAddr GetLocalIPv4Address(const std::string& interface_name);
