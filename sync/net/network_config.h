// The network layer's configuration record: the local address for outgoing
// connections (its port is the lower end of the outgoing port range), the
// upper end of that range, the allowance above which a read-throttled socket
// reads again, and the proxy. Copied out and replaced whole under the
// network lock; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "sync/util/net/sock_addr.h"

struct GeneralSettings;

struct NetworkConfig {
    SockAddr outgoing_address;
    uint32_t outgoing_max_port = 0;  // 0: no range
    // Bytes of receive allowance above which a read-throttled socket resumes.
    int64_t read_resume_threshold = 500;
    // 0 none, 1 SOCKS4, 2 SOCKS5, 3 HTTP CONNECT.
    int32_t proxy_type = 0;
    std::string proxy_host;
    int32_t proxy_port = 8080;
    // The proxy resolves host names.
    bool proxy_resolve = false;
    // Send the user name and password to the proxy. Credentials: never logged.
    bool proxy_auth = false;
    std::string proxy_user;
    std::string proxy_password;
};

// A proxy is configured and the core's settings forbid local name resolution
// ("no_local_dns"), or allow only proxied connections. The proxy is the
// process's, one for every core; the switches are each core's own.
bool Network_ProxyResolvesNames(const GeneralSettings& general);
bool Network_OnlyProxiedConnections(const GeneralSettings& general);

NetworkConfig Network_GetConfig();
void Network_SetConfig(const NetworkConfig& config);

// The address of the named interface, or of the first running interface other
// than loopback when the name is empty: its IPv4 address, else its IPv6
// address. Unset (family 0) when there is none. Port 0.
SockAddr GetLocalIPv4Address(const std::string& interface_name);
