#include "sync/net/sync_packet.h"

#include <cstring>

#include "sync/util/benc_entity.h"

namespace {
const char kMagicPsync[] = "PSYNC";
const char kMagicVansn[] = "VANSN";
}  // namespace

int SyncPacket::Detect(const uint8_t* data, size_t length) {
    if (length < kMagicSize) return 2;
    return GetType(data, length) != 0 ? 1 : 0;
}

int SyncPacket::GetType(const uint8_t* data, size_t length) {
    if (data == nullptr || length < kMagicSize) return 0;
    if (memcmp(data, kMagicPsync, kMagicSize) == 0) return 1;
    if (memcmp(data, kMagicVansn, kMagicSize) == 0) return 2;
    return 0;
}

bool SyncPacket::ParseBody(const uint8_t* data, size_t length, BencEntity& out) {
    if (data == nullptr || length < kHeaderSize) return false;
    if (BencEntity::Parse(data + kHeaderSize, &out, data + length) == nullptr) return false;
    return out.IsDict();
}
