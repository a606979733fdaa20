/*
 * Keeps both address families in one 16-byte form, with IPv4 stored behind the ::ffff: prefix. The
 * family field still tells a plain IPv4 address from a mapped IPv6 one.
 */
#include "sync/net/sock_addr.h"

#include <sys/socket.h>

#include <cstring>

namespace {
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
}

// The address is in host order: 0x7F000001 becomes the final bytes 127, 0, 0, 1.
SockAddr SockAddr::FromIPv4(uint32_t ip, uint16_t port) {
    SockAddr a;
    a.family = AF_INET;
    memcpy(a.addr, kMappedPrefix, sizeof(kMappedPrefix));
    a.addr[12] = static_cast<uint8_t>(ip >> 24);
    a.addr[13] = static_cast<uint8_t>(ip >> 16);
    a.addr[14] = static_cast<uint8_t>(ip >> 8);
    a.addr[15] = static_cast<uint8_t>(ip);
    a.port = port;
    return a;
}

SockAddr SockAddr::FromIPv6(const uint8_t bytes[16], uint16_t port, uint32_t scope) {
    SockAddr a;
    a.family = AF_INET6;
    memcpy(a.addr, bytes, sizeof(a.addr));
    a.port = port;
    a.scope = scope;
    return a;
}

bool SockAddr::IsV4Mapped() const {
    return family == AF_INET6 && memcmp(addr, kMappedPrefix, sizeof(kMappedPrefix)) == 0;
}

// Takes the last four bytes without testing the prefix, so callers check IsV4Mapped first.
SockAddr SockAddr::ToIPv4() const {
    if (family == AF_INET) return *this;
    SockAddr a = FromIPv4(GetIPv4(), port);
    return a;
}

uint32_t SockAddr::GetIPv4() const {
    return (uint32_t{addr[12]} << 24) | (uint32_t{addr[13]} << 16) | (uint32_t{addr[14]} << 8) |
           uint32_t{addr[15]};
}
