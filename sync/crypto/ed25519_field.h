// Arithmetic modulo p = 2^255 - 19 for the Ed25519 code: five 64-bit limbs in
// radix 2^51. Between operations a limb may carry a few bits above 51; only the
// 32-byte encoding is fully reduced. Pure functions, no state, any thread.
#pragma once

#include <cstdint>
#include <cstring>

// The value is the sum of v[i] * 2^(51 * i). One residue has several limb forms, so compare
// through FeToBytes or FeIsZero, not limb by limb.
struct FieldElement {
    uint64_t v[5];
};

namespace ed25519 {

using uint128 = unsigned __int128;

constexpr uint64_t kMask51 = (uint64_t{1} << 51) - 1;

inline constexpr FieldElement kFeZero = {{0, 0, 0, 0, 0}};
inline constexpr FieldElement kFeOne = {{1, 0, 0, 0, 0}};
// d = -121665/121666, 2d and sqrt(-1) = 2^((p-1)/4).
inline constexpr FieldElement kFeD = {{0x34dca135978a3ULL, 0x1a8283b156ebdULL, 0x5e7a26001c029ULL,
                                       0x739c663a03cbbULL, 0x52036cee2b6ffULL}};
inline constexpr FieldElement kFeD2 = {{0x69b9426b2f159ULL, 0x35050762add7aULL, 0x3cf44c0038052ULL,
                                        0x6738cc7407977ULL, 0x2406d9dc56dffULL}};
inline constexpr FieldElement kFeSqrtM1 = {{0x61b274a0ea0b0ULL, 0xd5a5fc8f189dULL,
                                            0x7ef5e9cbd0c60ULL, 0x78595a6804c9eULL,
                                            0x2b8324804fc1dULL}};

// One carry pass; the carry out of the top limb re-enters limb 0 times 19.
inline void FeCarry(FieldElement& h) {
    // 2^255 is 19 modulo p, so a carry of 1 out of limb 4 returns as 19 in limb 0. Afterwards
    // limbs 1 to 4 are below 2^51, while limb 0 may exceed it slightly.
    uint64_t c;
    c = h.v[0] >> 51, h.v[0] &= kMask51, h.v[1] += c;
    c = h.v[1] >> 51, h.v[1] &= kMask51, h.v[2] += c;
    c = h.v[2] >> 51, h.v[2] &= kMask51, h.v[3] += c;
    c = h.v[3] >> 51, h.v[3] &= kMask51, h.v[4] += c;
    c = h.v[4] >> 51, h.v[4] &= kMask51, h.v[0] += c * 19;
}

// Does not carry, so limbs grow by up to one bit. Products and FeSub accept one such sum; longer
// chains of additions need a carry or a product in between.
inline FieldElement FeAdd(const FieldElement& a, const FieldElement& b) {
    return {{a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3], a.v[4] + b.v[4]}};
}

// a - b, made non-negative by adding 4p spread over the limbs.
inline FieldElement FeSub(const FieldElement& a, const FieldElement& b) {
    // The constants are 4 * (2^51 - 19) and 4 * (2^51 - 1). A limb of b above its constant could
    // wrap below zero; the sum of two carried values, just over 2^52, still fits.
    FieldElement h = {{a.v[0] + 0x1FFFFFFFFFFFB4ULL - b.v[0], a.v[1] + 0x1FFFFFFFFFFFFCULL - b.v[1],
                       a.v[2] + 0x1FFFFFFFFFFFFCULL - b.v[2], a.v[3] + 0x1FFFFFFFFFFFFCULL - b.v[3],
                       a.v[4] + 0x1FFFFFFFFFFFFCULL - b.v[4]}};
    FeCarry(h);
    return h;
}

inline FieldElement FeNeg(const FieldElement& a) {
    // For zero this returns the limbs of p rather than zero limbs, which is why zero tests must go
    // through the encoding.
    return FeSub(kFeZero, a);
}

inline FieldElement FeReduceProduct(uint128 t0, uint128 t1, uint128 t2, uint128 t3, uint128 t4) {
    FieldElement r;
    // Column k has weight 2^(51 * k). Each carry is cut to 64 bits, so a column must stay below
    // 2^115.
    t1 += static_cast<uint64_t>(t0 >> 51);
    r.v[0] = static_cast<uint64_t>(t0) & kMask51;
    t2 += static_cast<uint64_t>(t1 >> 51);
    r.v[1] = static_cast<uint64_t>(t1) & kMask51;
    t3 += static_cast<uint64_t>(t2 >> 51);
    r.v[2] = static_cast<uint64_t>(t2) & kMask51;
    t4 += static_cast<uint64_t>(t3 >> 51);
    r.v[3] = static_cast<uint64_t>(t3) & kMask51;
    const uint128 top = static_cast<uint128>(static_cast<uint64_t>(t4 >> 51)) * 19 + r.v[0];
    r.v[4] = static_cast<uint64_t>(t4) & kMask51;
    r.v[0] = static_cast<uint64_t>(top) & kMask51;
    // This carry is not passed on, so limb 1 may end slightly above 2^51; the other limbs are
    // below it.
    r.v[1] += static_cast<uint64_t>(top >> 51);
    return r;
}

inline FieldElement FeMul(const FieldElement& a, const FieldElement& b) {
    const uint64_t a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
    const uint64_t b0 = b.v[0], b1 = b.v[1], b2 = b.v[2], b3 = b.v[3], b4 = b.v[4];
    // A product a[i] * b[j] with i + j >= 5 passes 2^255 and wraps with a factor 19: a1 * b4 lands
    // in column 0. Input limbs below 2^54 keep the largest column, at most 77 * 2^108, within the
    // bound of FeReduceProduct.
    const uint64_t b1_19 = b1 * 19, b2_19 = b2 * 19, b3_19 = b3 * 19, b4_19 = b4 * 19;
    const uint128 t0 = (uint128)a0 * b0 + (uint128)a1 * b4_19 + (uint128)a2 * b3_19 +
                       (uint128)a3 * b2_19 + (uint128)a4 * b1_19;
    const uint128 t1 = (uint128)a0 * b1 + (uint128)a1 * b0 + (uint128)a2 * b4_19 +
                       (uint128)a3 * b3_19 + (uint128)a4 * b2_19;
    const uint128 t2 = (uint128)a0 * b2 + (uint128)a1 * b1 + (uint128)a2 * b0 +
                       (uint128)a3 * b4_19 + (uint128)a4 * b3_19;
    const uint128 t3 = (uint128)a0 * b3 + (uint128)a1 * b2 + (uint128)a2 * b1 + (uint128)a3 * b0 +
                       (uint128)a4 * b4_19;
    const uint128 t4 = (uint128)a0 * b4 + (uint128)a1 * b3 + (uint128)a2 * b2 + (uint128)a3 * b1 +
                       (uint128)a4 * b0;
    return FeReduceProduct(t0, t1, t2, t3, t4);
}

inline FieldElement FeSq(const FieldElement& a) {
    const uint64_t a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
    // Same columns as FeMul, but equal cross products are merged by doubling one factor, so 15
    // multiplications replace 25. The input bounds are those of FeMul.
    const uint64_t d0 = a0 * 2, d1 = a1 * 2, d2 = a2 * 2, d3 = a3 * 2;
    const uint64_t a3_19 = a3 * 19, a4_19 = a4 * 19;
    const uint128 t0 = (uint128)a0 * a0 + (uint128)d1 * a4_19 + (uint128)d2 * a3_19;
    const uint128 t1 = (uint128)d0 * a1 + (uint128)d2 * a4_19 + (uint128)a3 * a3_19;
    const uint128 t2 = (uint128)d0 * a2 + (uint128)a1 * a1 + (uint128)d3 * a4_19;
    const uint128 t3 = (uint128)d0 * a3 + (uint128)d1 * a2 + (uint128)a4 * a4_19;
    const uint128 t4 = (uint128)d0 * a4 + (uint128)d1 * a3 + (uint128)a2 * a2;
    return FeReduceProduct(t0, t1, t2, t3, t4);
}

// Returns a^(2^n); n = 0 returns a unchanged.
inline FieldElement FeSqTimes(FieldElement a, int n) {
    for (int i = 0; i < n; ++i) a = FeSq(a);
    return a;
}

// Reads little-endian whatever the host's byte order or the pointer's alignment.
inline uint64_t FeLoad64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Bits 0 to 254 as they stand; bit 255 is ignored and values from p up are kept.
inline FieldElement FeFromBytes(const uint8_t s[32]) {
    // Limbs start at bits 0, 51, 102, 153 and 204; byte 6 with shift 3, for example, gives bit 51.
    // The last load starts at byte 24 so that it ends at byte 31 and does not read past the input.
    return {{FeLoad64(s) & kMask51, (FeLoad64(s + 6) >> 3) & kMask51,
             (FeLoad64(s + 12) >> 6) & kMask51, (FeLoad64(s + 19) >> 1) & kMask51,
             (FeLoad64(s + 24) >> 12) & kMask51}};
}

// The canonical encoding (value below p), little-endian.
inline void FeToBytes(uint8_t out[32], const FieldElement& a) {
    FieldElement t = a;
    FeCarry(t);
    FeCarry(t);
    FeCarry(t);
    // t < 2^255 with every limb below 2^51: it is at least p exactly when t + 19
    // carries out of bit 255.
    uint64_t q = (t.v[0] + 19) >> 51;
    q = (t.v[1] + q) >> 51;
    q = (t.v[2] + q) >> 51;
    q = (t.v[3] + q) >> 51;
    q = (t.v[4] + q) >> 51;
    // q is 0 or 1. Adding 19 and then dropping bit 255 subtracts p: for t = p the sum is exactly
    // 2^255, and zero remains.
    t.v[0] += 19 * q;
    uint64_t c;
    c = t.v[0] >> 51, t.v[0] &= kMask51, t.v[1] += c;
    c = t.v[1] >> 51, t.v[1] &= kMask51, t.v[2] += c;
    c = t.v[2] >> 51, t.v[2] &= kMask51, t.v[3] += c;
    c = t.v[3] >> 51, t.v[3] &= kMask51, t.v[4] += c;
    // Drops bit 255, which completes the subtraction when q is 1.
    t.v[4] &= kMask51;
    // Packs five 51-bit limbs into four 64-bit words: word 0 takes all of limb 0 and the low 13
    // bits of limb 1, and so on.
    const uint64_t w[4] = {t.v[0] | (t.v[1] << 51), (t.v[1] >> 13) | (t.v[2] << 38),
                           (t.v[2] >> 26) | (t.v[3] << 25), (t.v[3] >> 39) | (t.v[4] << 12)};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 8; ++j) out[8 * i + j] = static_cast<uint8_t>(w[i] >> (8 * j));
}

inline bool FeIsZero(const FieldElement& a) {
    uint8_t s[32];
    // Encodes first, because both 0 and p stand for zero in limb form.
    FeToBytes(s, a);
    uint8_t acc = 0;
    for (uint8_t b : s) acc |= b;
    return acc == 0;
}

// A value counts as negative when its canonical form is odd. Since p is odd, x and p - x differ in
// parity for every nonzero x.
inline int FeIsNegative(const FieldElement& a) {
    uint8_t s[32];
    FeToBytes(s, a);
    return s[0] & 1;
}

// Replaces f by g when flag is 1, by masks (flag is 0 or 1).
inline void FeCmov(FieldElement& f, const FieldElement& g, uint64_t flag) {
    const uint64_t mask = 0 - flag;
    for (int i = 0; i < 5; ++i) f.v[i] ^= mask & (f.v[i] ^ g.v[i]);
}

// The flag must be 0 or 1, as any other value gives a partial mask. Both elements are written in
// either case.
inline void FeCswap(FieldElement& f, FieldElement& g, uint64_t flag) {
    const uint64_t mask = 0 - flag;
    for (int i = 0; i < 5; ++i) {
        const uint64_t x = mask & (f.v[i] ^ g.v[i]);
        f.v[i] ^= x;
        g.v[i] ^= x;
    }
}

// z^(2^250 - 1) and z^11, the common part of both exponent chains.
inline FieldElement FePow2_250_1(const FieldElement& z, FieldElement* z11) {
    // z_n_0 stands for z^(2^n - 1). Squaring z_m_0 n times and multiplying by z_n_0 gives
    // z^(2^(m+n) - 1); the chain starts with 22 + 9 = 31 = 2^5 - 1.
    const FieldElement z2 = FeSq(z);
    const FieldElement z9 = FeMul(FeSqTimes(z2, 2), z);
    *z11 = FeMul(z9, z2);
    const FieldElement z_5_0 = FeMul(FeSq(*z11), z9);
    const FieldElement z_10_0 = FeMul(FeSqTimes(z_5_0, 5), z_5_0);
    const FieldElement z_20_0 = FeMul(FeSqTimes(z_10_0, 10), z_10_0);
    const FieldElement z_40_0 = FeMul(FeSqTimes(z_20_0, 20), z_20_0);
    const FieldElement z_50_0 = FeMul(FeSqTimes(z_40_0, 10), z_10_0);
    const FieldElement z_100_0 = FeMul(FeSqTimes(z_50_0, 50), z_50_0);
    const FieldElement z_200_0 = FeMul(FeSqTimes(z_100_0, 100), z_100_0);
    return FeMul(FeSqTimes(z_200_0, 50), z_50_0);
}

// z^(p - 2) = 1/z.
inline FieldElement FeInvert(const FieldElement& z) {
    FieldElement z11;
    const FieldElement t = FePow2_250_1(z, &z11);
    // (2^250 - 1) * 32 + 11 = 2^255 - 21 = p - 2. Zero has no inverse and yields zero.
    return FeMul(FeSqTimes(t, 5), z11);
}

// z^((p - 5) / 8) = z^(2^252 - 3), the square-root power.
inline FieldElement FePow22523(const FieldElement& z) {
    FieldElement z11;
    const FieldElement t = FePow2_250_1(z, &z11);
    // (2^250 - 1) * 4 + 1 = 2^252 - 3.
    return FeMul(FeSqTimes(t, 2), z);
}

}  // namespace ed25519
