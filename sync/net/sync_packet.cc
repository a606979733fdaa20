/*
 * Builds and recognises the framing of peer packets. Encode puts the header in front of the
 * serialized dictionary; on the way in, Detect or GetType looks at the magic and ParseBody reads
 * what follows it.
 */
#include "sync/net/sync_packet.h"

#include <cstring>

#include "sync/logging/pnlog.h"
#include "sync/util/benc_entity.h"
#include "sync/util/byte_vector.h"

namespace {
const char kMagicPsync[] = "PSYNC";
const char kMagicVansn[] = "VANSN";
}  // namespace

void SyncPacket::WriteHeader(int type, ByteVector& out) {
    HARD_ASSERT(type == 1 || type == 2);
    const char* magic = type == 1 ? kMagicPsync : kMagicVansn;
    // The arrays end in a NUL, so the length is given explicitly and five bytes are copied.
    out.insert(out.end(), magic, magic + kMagicSize);
    out.push_back(0);
}

ByteVector SyncPacket::Encode(const BencodedDict& body, int type) {
    ByteVector packet;
    WriteHeader(type, packet);
    const ByteVector encoded = BencEntity::SerializeToByteVector(body);
    packet.insert(packet.end(), encoded.begin(), encoded.end());
    return packet;
}

const ByteVector& SyncPacket::HeaderTemplate() {
    static const ByteVector header = [] {
        ByteVector bytes;
        WriteHeader(2, bytes);
        return bytes;
    }();
    return header;
}

int SyncPacket::Detect(const uint8_t* data, size_t length) {
    // Too short is a separate answer, so that a stream reader can wait: three bytes "VAN" give 2,
    // not 0.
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
    // The magic is not checked here; callers use GetType for that.
    if (data == nullptr || length < kHeaderSize) return false;
    if (BencEntity::Parse(data + kHeaderSize, &out, data + length) == nullptr) return false;
    return out.IsDict();
}
