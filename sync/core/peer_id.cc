/*
 * Makes, checks, compares and encodes peer identifiers as plain blocks of 20 bytes.
 */
#include "sync/core/peer_id.h"

#include <cstring>

#include "sync/logging/pnlog.h"
#include "sync/util/base64.h"
#include "sync/util/util_helpers.h"

PeerID PeerID::Generate() {
    PeerID id;
    HARD_ASSERT(FillSecureRandom(id.bytes, kSize));
    // Must follow the random fill, which would overwrite it.
    id.bytes[0] = 0x20;
    return id;
}

bool PeerID::FromBytes(const uint8_t* data, size_t size, PeerID* out) {
    // Only the length is checked; a refusal leaves `out` untouched.
    if (!data || size != kSize) return false;
    memcpy(out->bytes, data, kSize);
    return true;
}

bool PeerID::operator==(const PeerID& other) const {
    return memcmp(bytes, other.bytes, kSize) == 0;
}

std::string PeerID::ToBase32(const PeerID& id) {
    return Base32Encode(ByteVector(id.bytes, kSize));
}
