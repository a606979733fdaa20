// The peer address as the first- and second-generation stream engines key
// their connections on it: 16 bytes of IPv6 address (an IPv4 peer as the
// IPv4-mapped address ::ffff:a.b.c.d) and the port in host order, so that one
// peer reached through either family is one key.
//
// Threads: a plain value.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>

struct UtpPeerAddress {
    std::array<uint8_t, 16> address{};
    uint16_t port = 0;

    // False (the value left cleared) for a null address, a family other than
    // IPv4 and IPv6, or a length too short for its family.
    bool FromSockaddr(const sockaddr* from, socklen_t length);
    // An IPv4 socket address for a mapped address, IPv6 otherwise; the
    // length written.
    socklen_t ToSockaddr(sockaddr_storage* out) const;
    bool IsIPv4() const;
    // "a.b.c.d:port", or "[ipv6]:port".
    std::string ToString() const;

    bool operator==(const UtpPeerAddress& other) const {
        return port == other.port && address == other.address;
    }
    bool operator!=(const UtpPeerAddress& other) const { return !(*this == other); }
};
