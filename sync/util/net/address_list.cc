/*
 * Decides whether an address lies in a fixed set of local ranges, and whether it matches a
 * comma-separated text list. Both questions reduce IPv4, mapped IPv6 included, to one integer
 * compared under a mask; a list entry in IPv6 form is compared byte by byte. The list is cut into
 * entries inside a private copy, because the splitting and EntryMatches both write NULs into the
 * text.
 */
#include "sync/util/net/address_list.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "sync/util/url_util.h"

namespace {

// A network and its prefix length, parsed once from its text.
struct LocalRange {
    uint32_t network;
    uint32_t mask;
};

LocalRange MakeRange(const char* network, int prefix) {
    return {ParseIPv4(network, nullptr), ~uint32_t{0} << (32 - prefix)};
}

bool IsIPv4Entry(const SockAddr& address) {
    return address.family == AF_INET || address.IsV4Mapped();
}

// The mask of an entry's mask text; false when the entry is invalid.
bool ParseMask(const char* text, uint32_t* mask) {
    bool dotted = false;
    const uint32_t parsed = ParseIPv4(text, &dotted);
    if (dotted) {
        *mask = parsed;
        return IsValidNetmask(parsed);
    }
    const int length = atoi(text);
    // atoi gives 0 for text that does not start with a number, so such text is refused here
    // together with an explicit 0.
    if (length < 1 || length > 31) return false;
    *mask = ~uint32_t{0} << (32 - length);
    return true;
}

bool EntryMatches(const SockAddr& address, char* entry) {
    char* slash = strchr(entry, '/');
    if (slash != nullptr) *slash = '\0';
    const char* mask_text = slash != nullptr ? slash + 1 : nullptr;
    bool ipv4 = false;
    const uint32_t network = ParseIPv4(entry, &ipv4);
    if (ipv4) {
        if (!IsIPv4Entry(address) || network == 0) return false;
        uint32_t mask = ~uint32_t{0};
        if (mask_text != nullptr && !ParseMask(mask_text, &mask)) return false;
        return ((address.GetIPv4() ^ network) & mask) == 0;
    }
    if (address.family != AF_INET6) return false;
    bool ipv6 = false;
    const std::array<uint8_t, 16> bytes = ParseIPv6(entry, &ipv6);
    return ipv6 && memcmp(bytes.data(), address.address, bytes.size()) == 0;
}

}  // namespace

bool IsLocalNetworkAddress(const SockAddr& address) {
    if (address.family == AF_INET6) {
        if (address.address[0] == 0xFE && (address.address[1] & 0x80) != 0) return true;
        if (address.IsLoopback() && !address.IsV4Mapped()) return true;
        // A mapped address goes on to the IPv4 ranges below.
        if (!address.IsV4Mapped()) return false;
    } else if (address.family != AF_INET) {
        return false;
    }
    static const LocalRange kRanges[] = {
        MakeRange("10.0.0.0", 8),    MakeRange("192.168.0.0", 16), MakeRange("169.254.0.0", 16),
        MakeRange("172.16.0.0", 12), MakeRange("127.0.0.0", 8),
    };
    const uint32_t ip = address.GetIPv4();
    for (const LocalRange& range : kRanges) {
        if (IsSameSubnet(ip, range.network, range.mask)) return true;
    }
    return false;
}

bool IsAddressInList(const SockAddr& address, const char* list) {
    if (list == nullptr || list[0] == '\0') return true;
    std::string copy = list;
    char* cursor = copy.data();
    while (cursor != nullptr) {
        char* entry = cursor;
        char* comma = strchr(cursor, ',');
        if (comma != nullptr) *comma = '\0';
        cursor = comma != nullptr ? comma + 1 : nullptr;
        if (EntryMatches(address, entry)) return true;
    }
    return false;
}

bool IsValidNetmask(uint32_t mask) {
    if (mask == ~uint32_t{0}) return true;
    // Shift 0 keeps 31 leading ones; shift 29 gives 0xC0000000, the shortest run accepted.
    for (int shift = 0; shift <= 29; ++shift) {
        if (mask == uint32_t{0xFFFFFFFE} << shift) return true;
    }
    return false;
}

bool IsSameSubnet(uint32_t a, uint32_t b, uint32_t mask) {
    return ((a ^ b) & mask) == 0;
}
