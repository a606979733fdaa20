/*
 * Keeps socket addresses in a fixed byte buffer and supplies an event handler that drops the data
 * it is given.
 */
#include "sync/net/utp3_engine.h"

#include <algorithm>

namespace Utp3 {

SockAddr::SockAddr(const sockaddr* address, socklen_t length) {
    if (address == nullptr) return;
    // Input longer than the buffer is cut.
    std::memcpy(bytes_, address, std::min<size_t>(length, kSize));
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
    // Compares the full buffer, including bytes beyond the family's own length.
    return std::memcmp(bytes_, other.bytes_, kSize) == 0;
}

void DummyEventHandler::OnData(ArenaSpan* first, ArenaSpan* last) {
    for (; first != last; ++first) first->Reset();
}

}  // namespace Utp3
