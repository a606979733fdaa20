/*
 * Computes modulo L, the order of the base point, on five limbs of 56 bits. Byte strings and
 * products are widened to ten limbs and pass through BarrettReduce, whereas sums need one
 * conditional subtraction. The results are below L, which the addition and the 32-byte output rely
 * on.
 */
#include "sync/crypto/ed25519_scalar.h"

namespace ed25519 {
namespace {

using uint128 = unsigned __int128;

constexpr uint64_t kMask56 = (uint64_t{1} << 56) - 1;
// A 264-bit value fills four limbs and 40 bits of the fifth.
constexpr uint64_t kMask40 = (uint64_t{1} << 40) - 1;
constexpr uint64_t kL[5] = {0x12631a5cf5d3edULL, 0xf9dea2f79cd658ULL, 0x14deULL, 0x0ULL,
                            0x10000000ULL};
// floor(2^512 / L)
constexpr uint64_t kMu[5] = {0x9ce5a30a2c131bULL, 0x215d086329a7edULL, 0xffffffffeb2106ULL,
                             0xffffffffffffffULL, 0xfffffffffULL};

uint64_t Load56(const uint8_t* p, int count) {
    uint64_t v = 0;
    for (int i = count - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Subtracts L once when r is at least L, choosing by mask.
void ConditionalSubtractL(uint64_t r[5]) {
    uint64_t t[5];
    uint64_t borrow = 0;
    for (int i = 0; i < 5; ++i) {
        // Limbs are far below 2^63, so a negative difference wraps and shows as bit 63. The result
        // is below L only if r was below 2L.
        const uint64_t d = r[i] - kL[i] - borrow;
        borrow = d >> 63;
        t[i] = i < 4 ? d & kMask56 : d;
    }
    const uint64_t keep_t = borrow - 1;  // all ones when r >= L
    for (int i = 0; i < 5; ++i) r[i] = (t[i] & keep_t) | (r[i] & ~keep_t);
}

// Product of two 5-limb values as 10 limbs of 56 bits (the top one unmasked).
void MulWide(uint64_t out[10], const uint64_t a[5], const uint64_t b[5]) {
    uint128 carry = 0;
    for (int k = 0; k < 10; ++k) {
        // At most five products below 2^112 plus a carry, which fits 128 bits. Column 9 has no
        // products and takes only the carry.
        uint128 column = carry;
        for (int i = 0; i < 5; ++i) {
            const int j = k - i;
            if (j >= 0 && j < 5) column += static_cast<uint128>(a[i]) * b[j];
        }
        out[k] = k < 9 ? static_cast<uint64_t>(column) & kMask56 : static_cast<uint64_t>(column);
        carry = column >> 56;
    }
}

// Barrett reduction of x < 2^512 given as 10 limbs of 56 bits:
// q = ((x >> 248) * mu) >> 264, r = (x - q*L) mod 2^264, then at most two
// subtractions of L.
Scalar BarrettReduce(const uint64_t x[10]) {
    uint64_t q1[5];
    // 248 = 4 * 56 + 24, hence the shift by 24 from limb i + 4.
    for (int i = 0; i < 5; ++i) q1[i] = ((x[i + 4] >> 24) | (x[i + 5] << 32)) & kMask56;
    uint64_t prod[10];
    MulWide(prod, q1, kMu);
    uint64_t q3[5];
    for (int i = 0; i < 5; ++i) q3[i] = ((prod[i + 4] >> 40) | (prod[i + 5] << 16)) & kMask56;

    // q3 * L, only the low 264 bits.
    uint64_t ql[5];
    uint128 carry = 0;
    for (int k = 0; k < 5; ++k) {
        uint128 column = carry;
        for (int i = 0; i <= k; ++i) column += static_cast<uint128>(q3[i]) * kL[k - i];
        ql[k] = static_cast<uint64_t>(column) & kMask56;
        carry = column >> 56;
    }
    ql[4] &= kMask40;

    Scalar r;
    uint64_t borrow = 0;
    for (int i = 0; i < 5; ++i) {
        // The remainder before the final subtractions is below 3L and so below 2^264; the low 264
        // bits determine it, and a borrow out of the top can be dropped.
        const uint64_t xi = i < 4 ? x[i] : x[4] & kMask40;
        const uint64_t d = xi - ql[i] - borrow;
        borrow = d >> 63;
        r.v[i] = d & kMask56;
    }
    r.v[4] &= kMask40;
    ConditionalSubtractL(r.v);
    ConditionalSubtractL(r.v);
    return r;
}

}  // namespace

Scalar ScalarFromBytes64(const uint8_t bytes[64]) {
    uint64_t x[10];
    for (int i = 0; i < 9; ++i) x[i] = Load56(bytes + 7 * i, 7);
    // Nine limbs of seven bytes cover 63 bytes; the last byte stands alone.
    x[9] = bytes[63];
    return BarrettReduce(x);
}

Scalar ScalarFromBytes32(const uint8_t bytes[32]) {
    uint64_t x[10] = {};
    for (int i = 0; i < 4; ++i) x[i] = Load56(bytes + 7 * i, 7);
    // Only four bytes remain after 28; a full load would read past the input.
    x[4] = Load56(bytes + 28, 4);
    return BarrettReduce(x);
}

void ScalarToBytes(uint8_t out[32], const Scalar& s) {
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 7; ++j) out[7 * i + j] = static_cast<uint8_t>(s.v[i] >> (8 * j));
    // A value below L is under 2^253, so limb 4 has at most 29 bits and fits four bytes.
    for (int j = 0; j < 4; ++j) out[28 + j] = static_cast<uint8_t>(s.v[4] >> (8 * j));
}

Scalar ScalarMul(const Scalar& a, const Scalar& b) {
    uint64_t wide[10];
    // Factors below L keep the product under 2^506, inside the 2^512 limit of BarrettReduce.
    MulWide(wide, a.v, b.v);
    return BarrettReduce(wide);
}

Scalar ScalarAdd(const Scalar& a, const Scalar& b) {
    Scalar r;
    uint64_t carry = 0;
    for (int i = 0; i < 5; ++i) {
        const uint64_t t = a.v[i] + b.v[i] + carry;
        r.v[i] = i < 4 ? t & kMask56 : t;
        carry = t >> 56;
    }
    // Two inputs below L sum to less than 2L, so one subtraction is enough.
    ConditionalSubtractL(r.v);
    return r;
}

}  // namespace ed25519
