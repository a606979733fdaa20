/*
 * Converts between system socket addresses and one 16-byte form with a host-order port, in which
 * IPv4 sits behind the mapped prefix. That prefix alone later decides whether an address is
 * written and printed as IPv4 or IPv6.
 */
#include "sync/utp/utp_peer_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

}  // namespace

// Resets the object first, so a null, too short or other-family input returns false and leaves the
// default address, not the previous one.
bool UtpPeerAddress::FromSockaddr(const sockaddr* from, socklen_t length) {
    *this = UtpPeerAddress();
    if (from == nullptr) return false;
    if (from->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in v4;
        std::memcpy(&v4, from, sizeof v4);
        std::memcpy(address.data(), kMappedPrefix, sizeof kMappedPrefix);
        std::memcpy(address.data() + 12, &v4.sin_addr, 4);
        port = ntohs(v4.sin_port);
        return true;
    }
    if (from->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 v6;
        std::memcpy(&v6, from, sizeof v6);
        std::memcpy(address.data(), &v6.sin6_addr, 16);
        port = ntohs(v6.sin6_port);
        return true;
    }
    return false;
}

bool UtpPeerAddress::IsIPv4() const {
    return std::memcmp(address.data(), kMappedPrefix, sizeof kMappedPrefix) == 0;
}

// A mapped address read from a sockaddr_in6 comes back as a sockaddr_in; the returned length is
// that of the family written.
socklen_t UtpPeerAddress::ToSockaddr(sockaddr_storage* out) const {
    std::memset(out, 0, sizeof *out);
    if (IsIPv4()) {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        std::memcpy(&v4.sin_addr, address.data() + 12, 4);
        std::memcpy(out, &v4, sizeof v4);
        return sizeof v4;
    }
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    std::memcpy(&v6.sin6_addr, address.data(), 16);
    std::memcpy(out, &v6, sizeof v6);
    return sizeof v6;
}

std::string UtpPeerAddress::ToString() const {
    char text[INET6_ADDRSTRLEN] = {};
    if (IsIPv4()) {
        inet_ntop(AF_INET, address.data() + 12, text, sizeof text);
        return std::string(text) + ":" + std::to_string(port);
    }
    inet_ntop(AF_INET6, address.data(), text, sizeof text);
    // The brackets keep the port's colon apart from those inside the IPv6 address.
    std::string shown(1, '[');
    shown.append(text).append("]:").append(std::to_string(port));
    return shown;
}
