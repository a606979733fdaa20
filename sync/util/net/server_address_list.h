// The addresses of a set of equivalent servers of one kind (trackers, relays,
// push proxies), each server with an IPv4 and an IPv6 address, and the choice
// of one of them for a key, made so that every device asking with the same key
// reaches the same server whatever order the servers were listed in.
//
// A plain value: copy freely; no lock, the owner serialises its use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sync/util/byte_vector.h"
#include "sync/util/net/sock_addr.h"

class SyncSerializer;

struct ServerAddressEntry {
    // Whatever address the text gave, or the unspecified address.
    SockAddr ipv4;
    SockAddr ipv6;
    // SHA-1 of the 4-byte IPv4 address of ipv4 (network order).
    ByteVector digest;
};

// The two addresses of one chosen server.
struct ServerAddressPair {
    SockAddr ipv4 = SockAddr::Any(false);
    SockAddr ipv6 = SockAddr::Any(true);
};

class ServerAddressList {
public:
    using TextPair = std::pair<std::string, std::string>;  // (ipv4 text, ipv6 text)
    using AddressPair = std::pair<SockAddr, SockAddr>;     // (ipv4, ipv6)

    // Replaces the list. Each text is a dotted IPv4 address or a bracketed
    // IPv6 address, with an optional ":port"; an empty or unparsable text
    // gives the unspecified address of its slot's family, and any address
    // whose port comes out 0 gets the default port.
    void SetFromStrings(const std::vector<TextPair>& texts, uint16_t default_port);
    // Replaces the list with the pairs as they are, ports unchanged.
    void SetFromAddresses(const std::vector<AddressPair>& addresses);

    // The unspecified pair for an empty key or an empty list; the only entry
    // of a one-entry list. Otherwise, with nearest, the entry whose digest is
    // closest to SHA-1 of the key (first four bytes, big-endian); without it,
    // the entry with the lowest SHA-1 of key, IPv4 address and port. The
    // earlier entry wins a tie.
    ServerAddressPair Select(const uint8_t* key, size_t length, bool nearest) const;
    // Select with the byte-wise exclusive-or of two keys of the same length.
    ServerAddressPair SelectXor(const uint8_t* a, const uint8_t* b, size_t length,
                                bool nearest) const;
    // An IPv4 address is looked for among the ipv4 fields, an IPv6 one among
    // the ipv6 fields; address and port must both match.
    bool Contains(const SockAddr& address) const;
    // True when the lengths differ or some address of this list has no equal
    // partner in the other; order does not matter.
    bool Differs(const ServerAddressList& other) const;
    // A bencoded list of {"addr": compact ipv4 with port, "addr6": compact
    // ipv6 with port}, in list order.
    void Serialize(SyncSerializer& out) const;
    // Recomputes the digests, then orders the entries by IPv4 value (stable).
    void Reindex();

    const std::vector<ServerAddressEntry>& Entries() const { return entries_; }
    size_t Size() const { return entries_.size(); }
    bool Empty() const { return entries_.empty(); }

private:
    std::vector<ServerAddressEntry> entries_;
};
