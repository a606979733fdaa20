/*
 * Fits the sponge to the BaseHash interface with a fixed 256-bit output, turning byte counts into
 * bit counts.
 */
#include "sync/util/digest/sha3.h"

#include <algorithm>

Sha3::Sha3() {
    KeccakHashInit(&sponge_, kDigestSize * 8);
}

Sha3& Sha3::Update(const void* bytes, uint64_t count) {
    // The sponge counts bits; feed in pieces whose bit count cannot overflow.
    constexpr uint64_t kPiece = uint64_t{1} << 40;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    do {
        // A piece is at most 2^43 bits; a count of 0 still makes one call, which adds no input.
        const uint64_t n = std::min(count, kPiece);
        if (KeccakHashUpdate(&sponge_, p, n * 8) != kKeccakSuccess) break;
        p += n;
        count -= n;
    } while (count > 0);
    return *this;
}

ByteVector Sha3::Final() {
    KeccakHashFinal(&sponge_, digest_);
    ByteVector digest;
    digest.assign(digest_, digest_ + kDigestSize);
    return digest;
}
