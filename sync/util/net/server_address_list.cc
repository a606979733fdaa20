/*
 * Holds servers as address pairs and picks one of them for a key by comparing SHA-1 values. Both
 * setters fill the list and finish with Reindex, which hashes and sorts the entries, so Select
 * walks them in an order set by their IPv4 addresses. In nearest mode Select uses those stored
 * digests; otherwise it hashes the key afresh with each entry. SelectXor only builds a combined
 * key and passes it on, while Contains and Differs search the entries without using their order.
 */
#include "sync/util/net/server_address_list.h"

#include <sys/socket.h>

#include <algorithm>

#include "sync/util/digest/sha1.h"
#include "sync/util/net/sock_addr_parse.h"
#include "sync/util/sync_serializer.h"

namespace {

void AppendBigEndian32(ByteVector& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value >> 24));
    out.push_back(static_cast<uint8_t>(value >> 16));
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

// Bytes 12 34 56 78 read as 0x12345678; a digest too short to hold four bytes counts as 0.
uint32_t First32(const ByteVector& digest) {
    if (digest.size() < 4) return 0;
    return uint32_t{digest[0]} << 24 | uint32_t{digest[1]} << 16 | uint32_t{digest[2]} << 8 |
           uint32_t{digest[3]};
}

ByteVector Sha1Of(const ByteVector& bytes) {
    Sha1 digest;
    digest.UpdateVector(bytes);
    return digest.Final();
}

SockAddr AddressFromText(const std::string& text, bool ipv6_slot, uint16_t default_port) {
    SockAddr address;
    if (text.empty() || !ParseSockAddr(text, &address)) address = SockAddr::Any(ipv6_slot);
    if (address.port == 0) address.port = default_port;
    return address;
}

// The family of the address decides which field of each entry is compared; an in-process address
// has no field and is not found.
bool HasPartner(const SockAddr& address, const std::vector<ServerAddressEntry>& entries) {
    const bool ipv6 = address.family == AF_INET6;
    if (!ipv6 && address.family != AF_INET) return false;
    for (const ServerAddressEntry& entry : entries)
        if ((ipv6 ? entry.ipv6 : entry.ipv4) == address) return true;
    return false;
}

}  // namespace

void ServerAddressList::SetFromStrings(const std::vector<TextPair>& texts, uint16_t default_port) {
    entries_.clear();
    entries_.reserve(texts.size());
    for (const TextPair& text : texts) {
        ServerAddressEntry entry;
        entry.ipv4 = AddressFromText(text.first, false, default_port);
        entry.ipv6 = AddressFromText(text.second, true, default_port);
        entries_.push_back(std::move(entry));
    }
    Reindex();
}

void ServerAddressList::SetFromAddresses(const std::vector<AddressPair>& addresses) {
    entries_.clear();
    entries_.reserve(addresses.size());
    for (const AddressPair& pair : addresses) {
        ServerAddressEntry entry;
        entry.ipv4 = pair.first;
        entry.ipv6 = pair.second;
        entries_.push_back(std::move(entry));
    }
    Reindex();
}

void ServerAddressList::Reindex() {
    for (ServerAddressEntry& entry : entries_) {
        ByteVector ip;
        AppendBigEndian32(ip, entry.ipv4.GetIPv4());
        // The port is left out, so two servers on one IPv4 address share a digest.
        entry.digest = Sha1Of(ip);
    }
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const ServerAddressEntry& a, const ServerAddressEntry& b) {
                         return a.ipv4.GetIPv4() < b.ipv4.GetIPv4();
                     });
}

ServerAddressPair ServerAddressList::Select(const uint8_t* key, size_t length, bool nearest) const {
    ServerAddressPair result;
    if (key == nullptr || length == 0 || entries_.empty()) return result;
    const ServerAddressEntry* best = nullptr;
    if (entries_.size() == 1) {
        best = &entries_.front();
    } else if (nearest) {
        // Hashing the key brings keys of any length into the same 32-bit range as the digests.
        const uint32_t target = First32(Sha1Of(ByteVector(key, length)));
        uint32_t bestDistance = 0;
        for (const ServerAddressEntry& entry : entries_) {
            const uint32_t value = First32(entry.digest);
            // Taking the smaller from the larger keeps the unsigned result from wrapping: target
            // 10 and value 7 give 3.
            const uint32_t distance = value > target ? value - target : target - value;
            // The null test accepts the first entry, since bestDistance starts at 0; the strict
            // comparison then leaves a tie with the earlier entry.
            if (best == nullptr || distance < bestDistance) {
                best = &entry;
                bestDistance = distance;
            }
        }
    } else {
        uint32_t bestValue = 0xFFFFFFFF;
        for (const ServerAddressEntry& entry : entries_) {
            // Each entry's score depends on the key and that entry alone, so taking a server out
            // of the list moves only the keys that had chosen it.
            ByteVector input(key, length);
            AppendBigEndian32(input, entry.ipv4.GetIPv4());
            input.push_back(static_cast<uint8_t>(entry.ipv4.port >> 8));
            input.push_back(static_cast<uint8_t>(entry.ipv4.port));
            const uint32_t value = First32(Sha1Of(input));
            if (value < bestValue) {
                best = &entry;
                bestValue = value;
            }
        }
    }
    if (best != nullptr) {
        result.ipv4 = best->ipv4;
        result.ipv6 = best->ipv6;
    }
    return result;
}

ServerAddressPair ServerAddressList::SelectXor(const uint8_t* a, const uint8_t* b, size_t length,
                                               bool nearest) const {
    if (a == nullptr || b == nullptr || length == 0 || entries_.empty()) return {};
    ByteVector key(length);
    // Exclusive-or is symmetric, so two parties reach the same server whichever key each of them
    // passes first.
    for (size_t i = 0; i < length; ++i) key[i] = a[i] ^ b[i];
    return Select(key.data(), key.size(), nearest);
}

bool ServerAddressList::Contains(const SockAddr& address) const {
    if (address.family != AF_INET && address.family != AF_INET6) return false;
    return HasPartner(address, entries_);
}

bool ServerAddressList::Differs(const ServerAddressList& other) const {
    if (entries_.size() != other.entries_.size()) return true;
    for (const ServerAddressEntry& entry : entries_) {
        // Ports take part in the comparison, so a changed port alone makes the lists differ.
        if (!HasPartner(entry.ipv4, other.entries_)) return true;
        if (!HasPartner(entry.ipv6, other.entries_)) return true;
    }
    return false;
}

void ServerAddressList::Serialize(SyncSerializer& out) const {
    out.AppendToken(SyncSerializer::ListBegin);
    for (const ServerAddressEntry& entry : entries_) {
        out.AppendToken(SyncSerializer::DictBegin);
        // Bencoded dictionaries need sorted keys, so "addr" must stay ahead of "addr6". The digest
        // is not written, as it follows from the IPv4 address.
        out.AppendString("addr").AppendSockAddr(entry.ipv4);
        out.AppendString("addr6").AppendSockAddr(entry.ipv6);
        out.AppendToken(SyncSerializer::DictEnd);
    }
    out.AppendToken(SyncSerializer::ListEnd);
}
