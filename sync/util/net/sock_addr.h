// Socket address value shared by the network layer, the formatter, stored
// settings and peer messages. A plain value: copy freely, no synchronisation
// needed, nothing allocated.
//
// An IPv4 address is kept in its IPv4-mapped IPv6 form (::ffff:a.b.c.d) so
// both families share one 16-byte field; the family says how to read it. A
// family-IPv6 value may hold a mapped address too: that is how a dual-stack
// socket reports an IPv4 peer. The record is packed so that lists and pairs
// of addresses embed it without gaps.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

class ByteVector;

struct __attribute__((packed)) SockAddr {
    // The family of an in-process endpoint: 16 opaque identifier bytes and a
    // port, never handed to the system. Sorts between AF_INET and AF_INET6.
    static constexpr uint8_t kInProcFamily = 6;

    uint8_t family = AF_INET6;  // AF_INET, AF_INET6 or kInProcFamily
    uint8_t address[16] = {};   // network byte order
    uint16_t port = 0;          // host byte order
    // IPv6 scope (interface index) as the system reported it; 0 otherwise.
    // Not part of equality or ordering.
    uint32_t scope = 0;

    // The IPv6 unspecified address [::], port 0.
    SockAddr() = default;
    // The unspecified address of IPv6 ([::]) or of IPv4 (0.0.0.0), port 0.
    explicit SockAddr(bool ipv6);
    // ip in host byte order (a.b.c.d is a·2^24 + b·2^16 + c·2^8 + d).
    SockAddr(uint32_t ip, uint16_t port);
    // Same as FromSockaddr.
    explicit SockAddr(const sockaddr* system);

    static SockAddr FromIPv4(uint32_t ip, uint16_t port) { return SockAddr(ip, port); }
    // Family IPv6 with the bytes as they are, a mapped address included (the
    // form the system reports).
    static SockAddr FromIPv6(const uint8_t bytes[16], uint16_t port, uint32_t scope = 0);
    static SockAddr Any(bool ipv6) { return SockAddr(ipv6); }

    void SetUnspecified(bool ipv6);
    void SetIPv4(uint32_t ip, uint16_t port);
    // Family IPv6, except that ::ffff:a.b.c.d gives family IPv4; scope 0.
    void SetIPv6(const uint8_t bytes[16], uint16_t port);
    // The family is copied from the system address. AF_INET reads a
    // sockaddr_in; every other family the sockaddr_in6 layout, scope included,
    // and a mapped address keeps family IPv6.
    void FromSockaddr(const sockaddr* system);
    void FromSockaddr(const sockaddr_in* system);
    void FromSockaddr(const sockaddr_in6* system);
    void FromSockaddr(const sockaddr_storage* system);
    // The system form of the value: a sockaddr_in for family IPv4, a
    // sockaddr_in6 (scope included) for any other. Returns its length.
    socklen_t ToSockaddr(sockaddr_storage* out) const;

    // The compact form of records and packets, told apart by its length: 4
    // (IPv4) or 16 (IPv6, taken as they are) address bytes, then, for 6 and
    // 18 bytes, the port big-endian. Any other length: false, with zero
    // address bytes and port 0 and the family kept. The scope is kept.
    bool FromCompact(const uint8_t* bytes, size_t length);
    // A new value (port and scope 0 first) read from [begin, end); *ok tells
    // whether the length was one of the four (a refused one leaves the
    // family IPv6 and zero bytes).
    static SockAddr FromCompactBytes(const uint8_t* begin, const uint8_t* end, bool* ok = nullptr);
    // Writes 4 or 16 bytes, plus 2 with the port, into out (at least 18
    // bytes) and returns the length. Family IPv4 writes 4 bytes, every other
    // family its 16.
    uint8_t ToCompact(uint8_t* out, bool with_port) const;
    size_t AppendCompact(ByteVector& out, bool with_port) const;

    // Address text: dotted IPv4 with an optional ":port", a bracketed IPv6
    // address with an optional ":port", or an unbracketed IPv6 address (no
    // port). A port is read as atoi does and kept to its low 16 bits. Host
    // names are not resolved. Bad text (or null) gives [::] with *ok false;
    // nothing is logged.
    static SockAddr Parse(const char* text, bool* ok = nullptr);

    // Family IPv6 holding ::ffff:a.b.c.d.
    bool IsV4Mapped() const;
    // The family-IPv4 form of an IPv4 or mapped value (a mapped one gets scope
    // 0); anything else is a soft assertion failure and 0.0.0.0 port 0.
    SockAddr ToIPv4() const;
    // The last four address bytes as a host-order number.
    uint32_t GetIPv4() const;
    uint16_t GetPort() const { return port; }
    // Exactly 127.0.0.1 for IPv4 (a mapped value is judged as IPv4), ::1
    // otherwise.
    bool IsLoopback() const;
    // 169.254.0.0/16 in family IPv4 only.
    bool IsIPv4LinkLocal() const;
    // fe80::/10 in family IPv6.
    bool IsIPv6LinkLocal() const;
    bool IsLinkLocal() const { return IsIPv4LinkLocal() || IsIPv6LinkLocal(); }
    // A private, link-local or loopback range (IsLocalNetworkAddress), or an
    // in-process endpoint.
    bool IsLocal() const;

    // Family, port and all 16 address bytes; the scope is not compared.
    bool operator==(const SockAddr& other) const;
    bool operator!=(const SockAddr& other) const { return !(*this == other); }
    // The order of sorted containers: Compare below.
    bool operator<(const SockAddr& other) const { return Compare(*this, other) < 0; }
    // -1, 0 or 1 by the 16 address bytes as one big-endian number.
    static int CompareAddress(const SockAddr& a, const SockAddr& b);
    // -1, 0 or 1 by family, then address bytes, then port: IPv4 values
    // first, then in-process ones, then IPv6.
    static int Compare(const SockAddr& a, const SockAddr& b);
};
