// The largest message or tunnel packet payload a peer may send us: the
// core's general setting "max_packet_size" in MiB. The setting is clamped to 1 to
// 4095 MiB before the shift, so that no value turns the limit into 0 (which
// would refuse every message) or lets a length run past 4 GiB.
//
// Threads: any.
#pragma once

#include <cstdint>

struct GeneralSettings;

inline constexpr int32_t kMinPacketSizeMiB = 1;
inline constexpr int32_t kMaxPacketSizeMiB = 4095;

uint64_t GetMaxPacketBytes(const GeneralSettings& general);

// A message's length prefix: four bytes, the most significant first.
inline void PutUInt32BE(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}
