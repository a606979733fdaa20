// What a peer's packed protocol version (0xMMmmpppp) tells about the forms it
// understands.
#pragma once

#include <cstdint>

namespace PeerVersion {

// The availability record generation a peer reads: 4 above 2.5, 3 above 2.4,
// 1 below 1.4.26, 2 otherwise.
inline int GetAvailabilityInfoVersion(uint32_t version) {
    if (version > 0x0205FFFFu) return 4;
    if (version > 0x0204FFFFu) return 3;
    if (version < 0x0104001Au) return 1;
    return 2;
}

// Tunnels to a peer of 2.6.0 or later use the 10-byte packet headers.
inline bool SupportsTunnelV26(uint32_t version) {
    return version >= 0x02060000u;
}

}  // namespace PeerVersion
