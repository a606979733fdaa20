// Integers modulo the Ed25519 group order L = 2^252 + 27742317777372353535851937790883648493:
// five 64-bit limbs in radix 2^56, always below L after an operation. Reductions
// choose by masks, never by branches, so secret scalars take one path.
#pragma once

#include <cstdint>

struct Scalar {
    uint64_t v[5];
};

namespace ed25519 {

// The little-endian value of 32 or 64 bytes, reduced modulo L.
Scalar ScalarFromBytes32(const uint8_t bytes[32]);
Scalar ScalarFromBytes64(const uint8_t bytes[64]);
void ScalarToBytes(uint8_t out[32], const Scalar& s);
Scalar ScalarMul(const Scalar& a, const Scalar& b);
Scalar ScalarAdd(const Scalar& a, const Scalar& b);

}  // namespace ed25519
