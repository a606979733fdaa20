#include "sync/util/net/sock_addr.h"

#include <sys/socket.h>

#include <cstring>

namespace {
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
}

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

SockAddr SockAddr::ToIPv4() const {
    if (family == AF_INET) return *this;
    SockAddr a = FromIPv4(GetIPv4(), port);
    return a;
}

uint32_t SockAddr::GetIPv4() const {
    return (uint32_t{addr[12]} << 24) | (uint32_t{addr[13]} << 16) | (uint32_t{addr[14]} << 8) |
           uint32_t{addr[15]};
}

SockAddr SockAddr::Any(bool ipv6) {
    static const uint8_t kUnspecified[16] = {};
    return ipv6 ? FromIPv6(kUnspecified, 0) : FromIPv4(0, 0);
}

bool SockAddr::FromCompact(const uint8_t* bytes, size_t length, SockAddr* out) {
    if (bytes == nullptr && length != 0) return false;
    const bool withPort = length == 6 || length == 18;
    const size_t addressLength = withPort ? length - 2 : length;
    uint16_t portValue = 0;
    if (withPort)
        portValue = static_cast<uint16_t>(bytes[addressLength] << 8 | bytes[addressLength + 1]);
    if (addressLength == 4) {
        *out = FromIPv4(uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 |
                            uint32_t{bytes[2]} << 8 | uint32_t{bytes[3]},
                        portValue);
        return true;
    }
    if (addressLength == 16) {
        *out = FromIPv6(bytes, portValue);
        return true;
    }
    return false;
}

bool SockAddr::operator==(const SockAddr& other) const {
    return family == other.family && port == other.port &&
           memcmp(addr, other.addr, sizeof(addr)) == 0;
}
