#include "sync/util/net/address_list.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace {

// The mask of a prefix length or dotted mask; false when malformed.
bool ParseMask(const std::string& text, uint32_t* mask) {
    if (text.find('.') != std::string::npos) {
        in_addr parsed{};
        if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
        *mask = ntohl(parsed.s_addr);
        return true;
    }
    if (text.empty() || text.size() > 2) return false;
    int length = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        length = length * 10 + (c - '0');
    }
    if (length > 32) return false;
    *mask = length == 0 ? 0 : ~uint32_t{0} << (32 - length);
    return true;
}

bool IsIPv4(const SockAddr& address) {
    return address.family == AF_INET || address.IsV4Mapped();
}

bool EntryMatches(const SockAddr& address, const std::string& entry) {
    if (entry.find(':') != std::string::npos) {
        in6_addr parsed{};
        if (inet_pton(AF_INET6, entry.c_str(), &parsed) != 1) return false;
        return address.family == AF_INET6 && memcmp(address.addr, parsed.s6_addr, 16) == 0;
    }
    if (!IsIPv4(address)) return false;
    size_t slash = entry.find('/');
    in_addr parsed{};
    if (inet_pton(AF_INET, entry.substr(0, slash).c_str(), &parsed) != 1) return false;
    uint32_t mask = ~uint32_t{0};
    if (slash != std::string::npos && !ParseMask(entry.substr(slash + 1), &mask)) return false;
    return (address.GetIPv4() & mask) == (ntohl(parsed.s_addr) & mask);
}

}  // namespace

bool IsAddressInList(const SockAddr& address, const std::string& list) {
    if (list.empty()) return true;
    size_t start = 0;
    for (;;) {
        size_t comma = list.find(',', start);
        if (EntryMatches(address, list.substr(start, comma - start))) return true;
        if (comma == std::string::npos) return false;
        start = comma + 1;
    }
}
