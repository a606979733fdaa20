// Socket address value shared by the network layer and the formatter.
// A plain value: copy freely, no synchronisation needed.
//
// An IPv4 address is kept in its IPv4-mapped IPv6 form (::ffff:a.b.c.d) so
// both families share one 16-byte field; the family says how to read it.
#pragma once

#include <cstddef>
#include <cstdint>

struct SockAddr {
    uint8_t family = 0;     // AF_INET, AF_INET6, or 0 when unset
    uint8_t addr[16] = {};  // network byte order
    uint16_t port = 0;      // host byte order
    uint32_t scope = 0;

    static SockAddr FromIPv4(uint32_t ip, uint16_t port);  // ip in host byte order
    static SockAddr FromIPv6(const uint8_t bytes[16], uint16_t port, uint32_t scope = 0);
    // The unspecified address of IPv6 (::) or of IPv4 (0.0.0.0), port 0.
    static SockAddr Any(bool ipv6);
    // The compact form stored in records and sent in packets: 4 (IPv4) or 16
    // (IPv6) address bytes, then, for 6 and 18 bytes, the port big-endian.
    // False, with *out untouched, for any other length.
    static bool FromCompact(const uint8_t* bytes, size_t length, SockAddr* out);

    // AF_INET6 holding ::ffff:a.b.c.d.
    bool IsV4Mapped() const;
    // The AF_INET form of an AF_INET or IPv4-mapped address; port kept, scope 0.
    SockAddr ToIPv4() const;
    // The IPv4 address in host byte order (the last four address bytes).
    uint32_t GetIPv4() const;
    uint16_t GetPort() const { return port; }

    // Family, port and all 16 address bytes; the scope is not compared.
    bool operator==(const SockAddr& other) const;
    bool operator!=(const SockAddr& other) const { return !(*this == other); }
};
