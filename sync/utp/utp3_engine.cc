/*
 * Keeps socket addresses as raw system bytes and rebuilds queued datagrams from a saved header and
 * the packet data. The SockAddr constructor lets in only the two IP families, so the other methods
 * can branch on the family field, where zero means empty.
 */
#include "sync/utp/utp3_engine.h"

#include <arpa/inet.h>

#include <algorithm>

namespace Utp3 {

// A rejected argument leaves bytes_ zeroed as its initializer made it. The copy stops at the
// shorter of length and 28 bytes, so a 16-byte IPv4 address leaves the last 12 bytes zero.
SockAddr::SockAddr(const sockaddr* address, socklen_t length) {
    if (address == nullptr || length < static_cast<socklen_t>(sizeof(sa_family_t))) return;
    if (address->sa_family != AF_INET && address->sa_family != AF_INET6) return;
    std::memcpy(bytes_, address, std::min<size_t>(length, kSize));
}

SockAddr SockAddr::FromIPv4(uint32_t address, uint16_t port) {
    // Zeroed first because operator== compares all 28 bytes, padding included.
    sockaddr_in system{};
    system.sin_family = AF_INET;
    system.sin_port = htons(port);
    system.sin_addr.s_addr = htonl(address);
    return SockAddr(reinterpret_cast<const sockaddr*>(&system), sizeof(system));
}

std::string SockAddr::ToString() const {
    if (family() != AF_INET) return std::string();
    const auto* system = reinterpret_cast<const sockaddr_in*>(bytes_);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &system->sin_addr, text, sizeof(text));
    return std::string(text) + ":" + std::to_string(ntohs(system->sin_port));
}

int SockAddr::family() const {
    return get()->sa_family;
}

socklen_t SockAddr::length() const {
    switch (family()) {
        case AF_INET:
            return sizeof(sockaddr_in);
        case AF_INET6:
            return sizeof(sockaddr_in6);
        default:
            return 0;
    }
}

bool SockAddr::operator==(const SockAddr& other) const {
    return std::memcmp(bytes_, other.bytes_, kSize) == 0;
}

void DummyEventHandler::OnData(ArenaSpan* first, ArenaSpan* last) {
    for (; first != last; ++first) first->Reset();
}

// With length 100 and head_length 12, bytes 0 to 11 come from head and 12 to 99 from data. Capping
// the head at length keeps the second range from running backwards.
std::vector<uint8_t> DatagramBytes(const SendMessage& message) {
    const size_t head = std::min(message.head_length, message.length);
    std::vector<uint8_t> bytes(message.head, message.head + head);
    bytes.insert(bytes.end(), message.data + head, message.data + message.length);
    return bytes;
}

}  // namespace Utp3
