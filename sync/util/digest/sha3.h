// Keccak-256 (the Keccak team's submission, not FIPS 202 SHA3-256) over the
// sponge in keccak_sponge.h; the class keeps the name Sha3 throughout the system.
// The sponge state must lie on a 32-byte boundary, and so must every Sha3:
// the class is over-aligned, so new and local objects both get that alignment.
#pragma once

#include "sync/util/digest/base_hash.h"
#include "sync/util/digest/keccak_sponge.h"

class Sha3 : public BaseHash {
public:
    static constexpr int32_t kDigestSize = 32;

    Sha3();
    // Input after Final is refused by the sponge and changes nothing.
    Sha3& Update(const void* bytes, uint64_t count) override;
    // A second Final continues the same output stream (the next 32 bytes).
    ByteVector Final() override;
    int32_t GetDigestSize() const override { return kDigestSize; }

private:
    KeccakSponge sponge_;
    uint8_t digest_[kDigestSize] = {};
};
