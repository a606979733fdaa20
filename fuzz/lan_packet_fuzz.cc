// Feeds arbitrary bytes, as a datagram from the local network, to the
// recognition and decoding of peer packets. What the recogniser says must
// agree with the magic, and a packet that decodes must survive its own round:
// its dictionary written behind the same header decodes to an equal one.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/support/reached.h"
#include "sync/net/sync_packet.h"
#include "sync/util/benc_entity.h"

namespace {

fuzz_reach::Path g_packet_read("peer packet decoded, written behind its header, decoded again");

}  // namespace

int LanPacketFuzzOne(const uint8_t* data, size_t size) {
    const int detected = SyncPacket::Detect(data, size);
    const int type = SyncPacket::GetType(data, size);
    if (size < SyncPacket::kMagicSize) {
        if (detected != 2 || type != 0) __builtin_trap();
    } else {
        const bool psync = memcmp(data, "PSYNC", 5) == 0;
        const bool vansn = memcmp(data, "VANSN", 5) == 0;
        if (type != (psync ? 1 : vansn ? 2 : 0) || detected != (type != 0 ? 1 : 0))
            __builtin_trap();
    }
    BencEntity body;
    if (!SyncPacket::ParseBody(data, size, body)) return 0;
    if (size < SyncPacket::kHeaderSize || !body.IsDict()) __builtin_trap();
    std::string packet(reinterpret_cast<const char*>(data), SyncPacket::kHeaderSize);
    packet.append(body.SerializeToString());
    BencEntity again;
    const auto* bytes = reinterpret_cast<const uint8_t*>(packet.data());
    if (!SyncPacket::ParseBody(bytes, packet.size(), again) || !again.Equals(body))
        __builtin_trap();
    if (type != 0) g_packet_read.Hit();
    return 0;
}

#ifndef VUDI_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return LanPacketFuzzOne(data, size);
}
#endif
