/*
 * Converts addresses between text, compact bytes, system structures and the common 16-byte field,
 * and compares and classifies them. IPv4 input from each of these sources goes through SetIPv4,
 * which writes the mapped prefix, and GetIPv4 reads the last four bytes back. A mapped address
 * given as 16 bytes is treated by its source: SetIPv6, used by Parse, turns it into family IPv4,
 * while the system and compact readers keep family IPv6. Equality includes the family, so the same
 * host read in two ways can compare unequal until ToIPv4 brings both to one form.
 */
#include "sync/util/net/sock_addr.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "sync/logging/pnlog.h"
#include "sync/util/byte_vector.h"
#include "sync/util/net/address_list.h"
#include "sync/util/url_util.h"

namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
constexpr uint8_t kIPv6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr uint32_t kIPv4Loopback = 0x7F000001;

bool HasMappedPrefix(const uint8_t* bytes) {
    return memcmp(bytes, kMappedPrefix, sizeof(kMappedPrefix)) == 0;
}

// The leading decimal digits of a port text, as atoi reads them, kept to
// their low 16 bits.
uint16_t ReadPort(const char* text) {
    // "8080" gives 8080, a text without leading digits gives 0, and "70000" gives 70000 - 65536 =
    // 4464.
    return static_cast<uint16_t>(atoi(text));
}

// A part of the text, zero-terminated, for the system's parsers. Short texts
// (every valid address is) stay on the stack.
class Scratch {
public:
    Scratch(const char* begin, size_t length) {
        // The strict comparison leaves room for the terminator: 127 characters fit in the array,
        // 128 go to the string.
        if (length < sizeof(small_)) {
            memcpy(small_, begin, length);
            small_[length] = '\0';
            text_ = small_;
        } else {
            large_.assign(begin, length);
            text_ = large_.c_str();
        }
    }
    const char* c_str() const { return text_; }

private:
    char small_[128];
    std::string large_;
    // Points into the object's own storage, so the text is valid only while this instance lives,
    // and a member-wise copy would still point at the original.
    const char* text_;
};

}  // namespace

SockAddr::SockAddr(bool ipv6) {
    SetUnspecified(ipv6);
}

SockAddr::SockAddr(uint32_t ip, uint16_t port_value) {
    SetIPv4(ip, port_value);
}

SockAddr::SockAddr(const sockaddr* system) {
    FromSockaddr(system);
}

SockAddr SockAddr::FromIPv6(const uint8_t bytes[16], uint16_t port_value, uint32_t scope_value) {
    SockAddr a;
    // The fields are set directly because SetIPv6 would turn a mapped address into family IPv4 and
    // clear the scope.
    memcpy(a.address, bytes, sizeof(a.address));
    a.port = port_value;
    a.scope = scope_value;
    return a;
}

void SockAddr::SetUnspecified(bool ipv6) {
    if (ipv6) {
        *this = SockAddr();
    } else {
        SetIPv4(0, 0);
    }
}

void SockAddr::SetIPv4(uint32_t ip, uint16_t port_value) {
    family = AF_INET;
    // The whole field is rewritten, since equality and ordering compare all 16 bytes and leftovers
    // of an earlier address would break them.
    memcpy(address, kMappedPrefix, sizeof(kMappedPrefix));
    address[12] = static_cast<uint8_t>(ip >> 24);
    address[13] = static_cast<uint8_t>(ip >> 16);
    address[14] = static_cast<uint8_t>(ip >> 8);
    address[15] = static_cast<uint8_t>(ip);
    port = port_value;
    scope = 0;
}

void SockAddr::SetIPv6(const uint8_t bytes[16], uint16_t port_value) {
    family = HasMappedPrefix(bytes) ? AF_INET : AF_INET6;
    memcpy(address, bytes, sizeof(address));
    port = port_value;
    scope = 0;
}

void SockAddr::FromSockaddr(const sockaddr* system) {
    if (system->sa_family == AF_INET) {
        FromSockaddr(reinterpret_cast<const sockaddr_in*>(system));
    } else {
        // Anything but AF_INET is read with the larger layout, so the caller's buffer must hold a
        // full sockaddr_in6 in that case.
        FromSockaddr(reinterpret_cast<const sockaddr_in6*>(system));
    }
}

void SockAddr::FromSockaddr(const sockaddr_in* system) {
    // The system structure is in network order, while SetIPv4 takes both numbers in host order.
    SetIPv4(ntohl(system->sin_addr.s_addr), ntohs(system->sin_port));
}

void SockAddr::FromSockaddr(const sockaddr_in6* system) {
    family = static_cast<uint8_t>(system->sin6_family);
    memcpy(address, system->sin6_addr.s6_addr, sizeof(address));
    port = ntohs(system->sin6_port);
    scope = system->sin6_scope_id;
}

void SockAddr::FromSockaddr(const sockaddr_storage* system) {
    FromSockaddr(reinterpret_cast<const sockaddr*>(system));
}

socklen_t SockAddr::ToSockaddr(sockaddr_storage* out) const {
    // Clears the padding and the fields not set below, so no stale bytes reach the system.
    memset(out, 0, sizeof(*out));
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(out);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = htonl(GetIPv4());
        return sizeof(sockaddr_in);
    }
    // A mapped address of family IPv6 leaves in this form too, which is what a dual-stack socket
    // expects for an IPv4 peer.
    auto* in6 = reinterpret_cast<sockaddr_in6*>(out);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    memcpy(in6->sin6_addr.s6_addr, address, sizeof(address));
    in6->sin6_scope_id = scope;
    return sizeof(sockaddr_in6);
}

bool SockAddr::FromCompact(const uint8_t* bytes, size_t length) {
    const bool with_port = length == 6 || length == 18;
    // 6 becomes 4 and 18 becomes 16; a length such as 5 stays as it is and is refused below.
    const size_t address_length = with_port ? length - 2 : length;
    if (bytes == nullptr || (address_length != 4 && address_length != 16)) {
        memset(address, 0, sizeof(address));
        port = 0;
        return false;
    }
    uint16_t port_value = 0;
    if (with_port) {
        // The port follows the address, high byte first: 1F 90 reads as 0x1F90, which is 8080.
        port_value = static_cast<uint16_t>(bytes[address_length] << 8 | bytes[address_length + 1]);
    }
    // SetIPv4 zeroes the scope, so it is saved here and put back after either branch.
    const uint32_t kept_scope = scope;
    if (address_length == 4) {
        SetIPv4(uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 |
                    uint32_t{bytes[3]},
                port_value);
    } else {
        family = AF_INET6;
        memcpy(address, bytes, sizeof(address));
        port = port_value;
    }
    scope = kept_scope;
    return true;
}

SockAddr SockAddr::FromCompactBytes(const uint8_t* begin, const uint8_t* end, bool* ok) {
    SockAddr value;
    // A null begin is passed on with length 0, which FromCompact refuses.
    const bool read = value.FromCompact(begin, begin == nullptr ? 0 : end - begin);
    if (ok) *ok = read;
    return value;
}

uint8_t SockAddr::ToCompact(uint8_t* out, bool with_port) const {
    uint8_t length = 16;
    if (family == AF_INET) {
        // Only the last four bytes carry an IPv4 address; the twelve before them are the fixed
        // prefix.
        memcpy(out, address + 12, 4);
        length = 4;
    } else {
        memcpy(out, address, 16);
    }
    if (with_port) {
        out[length++] = static_cast<uint8_t>(port >> 8);
        out[length++] = static_cast<uint8_t>(port);
    }
    return length;
}

size_t SockAddr::AppendCompact(ByteVector& out, bool with_port) const {
    // Room for the longest form, 16 address bytes and 2 port bytes.
    uint8_t compact[18];
    const uint8_t length = ToCompact(compact, with_port);
    out.insert(out.end(), compact, compact + length);
    return length;
}

// The first character and the number of colons choose the form: a bracket means IPv6, no colon
// plain IPv4, one colon IPv4 with a port, and two or more a bare IPv6 address. *ok is cleared at
// the start, so each early return already reports failure.
SockAddr SockAddr::Parse(const char* text, bool* ok) {
    SockAddr value;
    if (ok) *ok = false;
    if (text == nullptr) return value;
    bool parsed = false;
    if (text[0] == '[') {
        const char* close = strrchr(text, ']');
        if (close == nullptr) return value;
        const Scratch inner(text + 1, static_cast<size_t>(close - text - 1));
        const std::array<uint8_t, 16> bytes = ParseIPv6(inner.c_str(), &parsed);
        if (!parsed) return value;
        // close[1] is at worst the terminator, so looking past the bracket stays inside the text.
        value.SetIPv6(bytes.data(), close[1] == ':' ? ReadPort(close + 2) : 0);
    } else {
        const char* colon = strchr(text, ':');
        if (colon == nullptr) {
            value.SetIPv4(ParseIPv4(text, &parsed), 0);
        } else if (strchr(colon + 1, ':') == nullptr) {
            // The host is copied out because the IPv4 parser takes a zero-terminated text and here
            // a colon follows it.
            const Scratch host(text, static_cast<size_t>(colon - text));
            value.SetIPv4(ParseIPv4(host.c_str(), &parsed), ReadPort(colon + 1));
        } else {
            const std::array<uint8_t, 16> bytes = ParseIPv6(text, &parsed);
            value.SetIPv6(bytes.data(), 0);
        }
        // value was filled before the result was known, so a failure returns a fresh one.
        if (!parsed) return SockAddr();
    }
    if (ok) *ok = true;
    return value;
}

bool SockAddr::IsV4Mapped() const {
    // The family test matters: family IPv4 values carry the same prefix but are not reported as
    // mapped.
    return family == AF_INET6 && HasMappedPrefix(address);
}

SockAddr SockAddr::ToIPv4() const {
    if (family == AF_INET) return *this;
    if (IsV4Mapped()) return SockAddr(GetIPv4(), port);
    SOFT_ASSERT(false);
    return SockAddr(false);
}

uint32_t SockAddr::GetIPv4() const {
    return (uint32_t{address[12]} << 24) | (uint32_t{address[13]} << 16) |
           (uint32_t{address[14]} << 8) | uint32_t{address[15]};
}

bool SockAddr::IsLoopback() const {
    if (family == AF_INET || IsV4Mapped()) return GetIPv4() == kIPv4Loopback;
    return memcmp(address, kIPv6Loopback, sizeof(kIPv6Loopback)) == 0;
}

bool SockAddr::IsIPv4LinkLocal() const {
    return family == AF_INET && address[12] == 169 && address[13] == 254;
}

bool SockAddr::IsIPv6LinkLocal() const {
    // The mask keeps the top two bits of the second byte, so fe80 to febf match and fec0 does not.
    return family == AF_INET6 && address[0] == 0xFE && (address[1] & 0xC0) == 0x80;
}

bool SockAddr::IsLocal() const {
    return family == kInProcFamily || IsLocalNetworkAddress(*this);
}

bool SockAddr::operator==(const SockAddr& other) const {
    // Because the scope is left out, fe80::1 seen on two interfaces counts as one address.
    return family == other.family && port == other.port &&
           memcmp(address, other.address, sizeof(address)) == 0;
}

int SockAddr::CompareAddress(const SockAddr& a, const SockAddr& b) {
    const int order = memcmp(a.address, b.address, sizeof(a.address));
    // memcmp promises only a sign, so it is reduced to -1, 0 or 1: a result of 5 gives 1 - 0, and
    // -5 gives 0 - 1.
    return (order > 0) - (order < 0);
}

int SockAddr::Compare(const SockAddr& a, const SockAddr& b) {
    // Compare looks at the same fields as operator==, so it returns 0 exactly when two values are
    // equal, as sorted containers need.
    if (a.family != b.family) return a.family < b.family ? -1 : 1;
    const int order = CompareAddress(a, b);
    if (order != 0) return order;
    if (a.port != b.port) return a.port < b.port ? -1 : 1;
    return 0;
}
