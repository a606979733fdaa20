// A device's peer identifier: 20 bytes that name it to other devices in
// discovery, peer messages, file entries and access lists. All zero is the
// unset identifier. The high four bits of the first byte are the identifier's
// version: identifiers made here begin with 0x20 (version 2); those of other
// versions, received from peers, are used unchanged.
//
// A plain value, copied by value; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sync/util/byte_vector.h"

class BencEntity;

struct PeerID {
    static constexpr size_t kSize = 20;
    uint8_t bytes[kSize] = {};

    // The unset identifier.
    PeerID() = default;
    // 40 hexadecimal digits (either case), else lenient Base32 whose first
    // decoded bytes (at most 20) lead an otherwise zero identifier. Text that
    // decodes to nothing gives the unset identifier.
    explicit PeerID(const char* text);
    explicit PeerID(const std::string& text);
    // A bencoded string of exactly 20 bytes; anything else (or null) gives
    // the unset identifier.
    explicit PeerID(const BencEntity* value);

    // Fills the whole buffer with random bytes, or answers false.
    using RandomFill = bool (*)(void* buffer, size_t length);
    // 20 bytes from the system's secure source, the first one 0x20. When the
    // source fails: a soft assertion and the unset identifier, never one made
    // of whatever bytes came (another device might draw the same); callers
    // test IsSet.
    static PeerID Generate();
    // The same from another source.
    static PeerID Generate(RandomFill fill);
    // The identifier from exactly kSize bytes; false for any other length.
    static bool FromBytes(const uint8_t* data, size_t size, PeerID* out);

    bool IsSet() const;
    int GetVersion() const { return bytes[0] >> 4; }
    // Versioned (first byte above 0x0F) or unset.
    bool IsVersionedOrUnset() const { return bytes[0] > 0x0F || !IsSet(); }
    // The last two bytes, big-endian: the "[%04X]" tag of log lines.
    uint16_t GetShortId() const { return static_cast<uint16_t>(bytes[18] << 8 | bytes[19]); }
    // 40 upper-case hexadecimal digits.
    std::string ToHex() const;
    // 32 Base32 characters.
    std::string ToBase32() const;
    ByteVector ToByteVector() const { return ByteVector(bytes, kSize); }

    bool operator==(const PeerID& other) const;
    bool operator!=(const PeerID& other) const { return !(*this == other); }
};
