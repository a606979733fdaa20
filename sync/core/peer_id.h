// A device's peer identifier: 20 bytes, the first one 0x20, the rest random
// from the system's secure source. Value type; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct PeerID {
    static constexpr size_t kSize = 20;
    uint8_t bytes[kSize] = {};

    // A failing random source is fatal: an identifier another device might
    // also draw is worse than not starting.
    static PeerID Generate();
    // The identifier from exactly kSize bytes; false for any other length.
    static bool FromBytes(const uint8_t* data, size_t size, PeerID* out);
    static std::string ToBase32(const PeerID& id);
    // The last two bytes, big-endian: the short tag of log lines.
    uint16_t GetShortId() const { return static_cast<uint16_t>(bytes[18] << 8 | bytes[19]); }

    bool operator==(const PeerID& other) const;
    bool operator!=(const PeerID& other) const { return !(*this == other); }
};
