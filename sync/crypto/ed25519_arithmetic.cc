/*
 * Derives public keys, signs and verifies by joining SHA-512 with the scalar, field and point
 * helpers. A seed is hashed into a scalar and a prefix: the scalar times the base point gives the
 * public key, and the prefix hashed with the message gives the nonce of a signature. Signing
 * multiplies through BaseMultiply, whose recoding and table reads do not branch on the scalar,
 * while verification runs DoubleScalarMultiplyVartime on public values. Both multiplications
 * expect scalars reduced modulo L, which the callers here get from the ScalarFromBytes functions.
 */
#include "sync/crypto/ed25519_arithmetic.h"

#include <openssl/crypto.h>

#include <cstring>

#include "sync/crypto/ed25519_point.h"
#include "sync/crypto/ed25519_scalar.h"
#include "sync/util/digest/sha512_state.h"

namespace ed25519 {
namespace {

#include "sync/crypto/ed25519_tables.inc"

// SHA-512 of up to three consecutive pieces.
void Sha512Of(uint8_t digest[64], const uint8_t* a, size_t a_length, const uint8_t* b,
              size_t b_length, const uint8_t* c, size_t c_length) {
    Sha512State state;
    sha512_begin(&state);
    sha512_absorb(&state, a, a_length);
    sha512_absorb(&state, b, b_length);
    sha512_absorb(&state, c, c_length);
    sha512_finish(&state, digest);
    // The state may still hold seed or prefix bytes.
    OPENSSL_cleanse(&state, sizeof(state));
}

// The secret scalar (clamped, reduced) and the signing prefix of a seed.
void ExpandSeed(const uint8_t seed[32], uint8_t scalar[32], uint8_t prefix[32]) {
    uint8_t h[64];
    Sha512Of(h, seed, 32, nullptr, 0, nullptr, 0);
    // Clamping makes the value a multiple of 8 with bit 255 clear and bit 254 set. The reduction
    // modulo L that follows changes the number but not the public key, because the base point has
    // order L.
    h[0] &= 0xF8;
    h[31] &= 0x3F;
    h[31] |= 0x40;
    ScalarToBytes(scalar, ScalarFromBytes32(h));
    if (prefix) std::memcpy(prefix, h + 32, 32);
    OPENSSL_cleanse(h, sizeof(h));
}

// 0xFF when a equals b, else 0, without a branch. Equal inputs make x wrap to 0xFFFFFFFF, whose
// top bit is 1; unequal ones leave x at 254 or less.
uint8_t EqualMask(uint8_t a, uint8_t b) {
    uint32_t x = static_cast<uint32_t>(a ^ b);
    x -= 1;
    return static_cast<uint8_t>(0 - (x >> 31));
}

// Entry |b| of a comb row (the neutral point for 0), negated when b < 0. All
// eight entries are read whatever b is.
NielsPoint SelectComb(int row, int8_t b) {
    const uint8_t negative = static_cast<uint8_t>(b) >> 7;
    // For b = -3 the masked term is -3, doubled to -6, and -3 + 6 = 3; for b >= 0 the term is 0.
    const uint8_t magnitude = static_cast<uint8_t>(b - ((-negative & b) << 1));
    uint8_t chosen[96] = {};
    chosen[0] = 1;   // y - x of the neutral point
    chosen[32] = 1;  // y + x
    for (int k = 1; k <= 8; ++k) {
        const uint8_t mask = EqualMask(magnitude, static_cast<uint8_t>(k));
        const uint8_t* entry = kBaseComb[row][k - 1];
        for (int j = 0; j < 96; ++j) chosen[j] ^= mask & (chosen[j] ^ entry[j]);
    }
    NielsPoint t = {FeFromBytes(chosen), FeFromBytes(chosen + 32), FeFromBytes(chosen + 64)};
    // Negating (x, y) gives (-x, y), which swaps y - x with y + x and flips the sign of 2dxy.
    FeCswap(t.yMinusX, t.yPlusX, negative);
    FeCmov(t.xy2d, FeNeg(t.xy2d), negative);
    return t;
}

// Sliding-window signed digits, odd and within +-m, separated by zeros.
void SlideRecode(int8_t digits[256], const uint8_t scalar[32], int m) {
    // Starts from the plain bits; each nonzero digit then absorbs set bits up to six places above
    // it. With m = 15 the value 31 grows to 15 at digit 0, cannot take 16 more, and becomes -1
    // with a carry that ends in digit 5: 31 = 32 - 1.
    for (int i = 0; i < 256; ++i) digits[i] = 1 & (scalar[i >> 3] >> (i & 7));
    for (int i = 0; i < 256; ++i) {
        if (!digits[i]) continue;
        for (int b = 1; b <= 6 && i + b < 256; ++b) {
            if (!digits[i + b]) continue;
            const int shifted = digits[i + b] << b;
            if (digits[i] + shifted <= m) {
                digits[i] = static_cast<int8_t>(digits[i] + shifted);
                digits[i + b] = 0;
            } else if (digits[i] - shifted >= -m) {
                digits[i] = static_cast<int8_t>(digits[i] - shifted);
                // Subtracting instead of adding leaves the value short by 2^(i+b+1), so a one is
                // added at bit i + b and ripples upwards. Digits above i are still plain bits, and
                // a scalar below L leaves room for the last carry.
                for (int k = i + b; k < 256; ++k) {
                    if (!digits[k]) {
                        digits[k] = 1;
                        break;
                    }
                    digits[k] = 0;
                }
            } else {
                break;
            }
        }
    }
}

}  // namespace

const uint8_t (*BaseCombTable())[8][96] {
    return kBaseComb;
}
const NielsPoint* BaseOddMultiplesTable() {
    return kBaseOddMultiples;
}

void EncodePoint(uint8_t out[32], const ProjectivePoint& p) {
    const FieldElement zInverse = FeInvert(p.Z);
    const FieldElement x = FeMul(p.X, zInverse);
    const FieldElement y = FeMul(p.Y, zInverse);
    // The canonical y is below 2^255, so bit 255 is clear and the XOR simply stores the sign of x
    // there.
    FeToBytes(out, y);
    out[31] ^= static_cast<uint8_t>(FeIsNegative(x) << 7);
}

bool DecodeNegatedPoint(ExtendedPoint* out, const uint8_t bytes[32]) {
    const FieldElement y = FeFromBytes(bytes);
    const FieldElement yy = FeSq(y);
    const FieldElement u = FeSub(yy, kFeOne);
    const FieldElement v = FeAdd(FeMul(yy, kFeD), kFeOne);
    const FieldElement v3 = FeMul(FeSq(v), v);
    const FieldElement uv7 = FeMul(FeMul(FeSq(v3), v), u);
    // The curve equation gives x^2 = u/v. This candidate, u * v^3 * (u * v^7)^((p-5)/8), finds the
    // root without an inversion; v * x^2 then equals u, or -u, which a factor sqrt(-1) repairs, or
    // else no root exists and *out stays unwritten.
    FieldElement x = FeMul(FeMul(FePow22523(uv7), v3), u);
    const FieldElement vxx = FeMul(FeSq(x), v);
    if (!FeIsZero(FeSub(vxx, u))) {
        if (!FeIsZero(FeAdd(vxx, u))) return false;
        x = FeMul(x, kFeSqrtM1);
    }
    // Negates when the parity already matches the encoded sign, so the result is minus the key's
    // point.
    if (FeIsNegative(x) == (bytes[31] >> 7)) x = FeNeg(x);
    *out = {x, y, kFeOne, FeMul(x, y)};
    return true;
}

ExtendedPoint BaseMultiply(const uint8_t scalar[32]) {
    int8_t e[64];
    for (int i = 0; i < 32; ++i) {
        e[2 * i] = static_cast<int8_t>(scalar[i] & 15);
        e[2 * i + 1] = static_cast<int8_t>(scalar[i] >> 4);
    }
    int8_t carry = 0;
    // Turns nibbles 0..15 into digits -8..7, so eight table entries per row suffice. A nibble of
    // 13 becomes -3 and carries 1 into the next. A reduced scalar keeps the last digit at 2 or
    // less.
    for (int i = 0; i < 63; ++i) {
        e[i] = static_cast<int8_t>(e[i] + carry);
        carry = static_cast<int8_t>((e[i] + 8) >> 4);
        e[i] = static_cast<int8_t>(e[i] - (carry << 4));
    }
    e[63] = static_cast<int8_t>(e[63] + carry);

    // Odd digits: row 0 holds 2xy, which is the T of (2x, 2y, 2) directly.
    NielsPoint t = SelectComb(0, e[1]);
    ExtendedPoint h = {
        FeSub(t.yPlusX, t.yMinusX), FeAdd(t.yPlusX, t.yMinusX), {{2, 0, 0, 0, 0}}, t.xy2d};
    for (int i = 3; i < 64; i += 2) h = ToExtended(AddNiels(h, SelectComb((i - 1) / 2, e[i])));

    // The odd digits were summed at one sixteenth of their weight; four doublings supply the
    // factor 16 before the even digits join. Doubling does not read T, so only the last result is
    // converted to extended form for the additions.
    ProjectivePoint p = ToProjective(Double(ToProjective(h)));
    p = ToProjective(Double(p));
    p = ToProjective(Double(p));
    h = ToExtended(Double(p));

    t = SelectComb(0, e[0]);
    // Row 0 stores 2xy, and AddNiels needs 2dxy.
    t.xy2d = FeMul(t.xy2d, kFeD);
    h = ToExtended(AddNiels(h, t));
    for (int i = 2; i < 64; i += 2) h = ToExtended(AddNiels(h, SelectComb(i / 2, e[i])));
    OPENSSL_cleanse(e, sizeof(e));
    return h;
}

ProjectivePoint DoubleScalarMultiplyVartime(const uint8_t a[32], const ExtendedPoint& p,
                                            const uint8_t b[32]) {
    int8_t aDigits[256];
    int8_t bDigits[256];
    // The limit sets the table size: digits up to 15 need the eight odd multiples built below for
    // each call, digits up to 63 need 32 entries of the fixed table. Entry |d| / 2 holds |d| times
    // the point, so d = -3 picks entry 1 and subtracts it.
    SlideRecode(aDigits, a, 15);
    SlideRecode(bDigits, b, 63);

    ProjectiveNielsPoint odd[8];  // P, 3P, ..., 15P
    odd[0] = ToProjectiveNiels(p);
    const ExtendedPoint twice = ToExtended(Double(ToProjective(p)));
    for (int i = 0; i < 7; ++i)
        odd[i + 1] = ToProjectiveNiels(ToExtended(AddProjectiveNiels(twice, odd[i])));

    ProjectivePoint r = {kFeZero, kFeOne, kFeOne};
    // Skips leading zeros; if both scalars are zero, the neutral point set above is returned.
    int i = 255;
    while (i >= 0 && aDigits[i] == 0 && bDigits[i] == 0) --i;
    for (; i >= 0; --i) {
        CompletedPoint t = Double(r);
        if (aDigits[i] != 0) {
            const int d = aDigits[i];
            t = AddProjectiveNiels(ToExtended(t), odd[(d > 0 ? d : -d) / 2], d < 0);
        }
        if (bDigits[i] != 0) {
            const int d = bDigits[i];
            t = AddNiels(ToExtended(t), kBaseOddMultiples[(d > 0 ? d : -d) / 2], d < 0);
        }
        r = ToProjective(t);
    }
    return r;
}

}  // namespace ed25519

using namespace ed25519;

int equal32_constant_time(const uint8_t a[32], const uint8_t b[32]) {
    uint32_t diff = 0;
    for (int i = 0; i < 32; ++i) diff |= static_cast<uint32_t>(a[i] ^ b[i]);
    // Only diff = 0 wraps to 0xFFFFFFFF and leaves bit 8 set; 1..255 become 0..254, where it is
    // clear.
    return static_cast<int>(1 & ((diff - 1) >> 8));
}

void ed25519_public_key_from_seed(const uint8_t seed[32], uint8_t public_key[32]) {
    uint8_t scalar[32];
    ExpandSeed(seed, scalar, nullptr);
    EncodePoint(public_key, ToProjective(BaseMultiply(scalar)));
    OPENSSL_cleanse(scalar, sizeof(scalar));
}

void ed25519_sign_message(const uint8_t* message, uint64_t length, const uint8_t seed[32],
                          const uint8_t public_key[32], uint8_t signature[64]) {
    uint8_t scalar[32];
    uint8_t prefix[32];
    ExpandSeed(seed, scalar, prefix);

    uint8_t digest[64];
    // The nonce depends only on the prefix and the message, so signing the same input again gives
    // the same signature.
    Sha512Of(digest, prefix, 32, message, length, nullptr, 0);
    const Scalar r = ScalarFromBytes64(digest);
    uint8_t rBytes[32];
    ScalarToBytes(rBytes, r);
    EncodePoint(signature, ToProjective(BaseMultiply(rBytes)));

    // R must already be in the signature buffer here. The message is read a second time, so it
    // must not overlap that buffer.
    Sha512Of(digest, signature, 32, public_key, 32, message, length);
    const Scalar k = ScalarFromBytes64(digest);
    const Scalar s = ScalarAdd(ScalarMul(k, ScalarFromBytes32(scalar)), r);
    ScalarToBytes(signature + 32, s);

    OPENSSL_cleanse(scalar, sizeof(scalar));
    OPENSSL_cleanse(prefix, sizeof(prefix));
    OPENSSL_cleanse(rBytes, sizeof(rBytes));
    OPENSSL_cleanse(digest, sizeof(digest));
}

int ed25519_verify_message(const uint8_t* message, uint64_t length, const uint8_t public_key[32],
                           const uint8_t signature[64]) {
    if (signature[63] & 0xE0) return -1;
    ExtendedPoint negatedKey;
    if (!DecodeNegatedPoint(&negatedKey, public_key)) return -1;
    uint8_t digest[64];
    // Hashes the key bytes as received, not a re-encoded point, so a y from p up still enters the
    // hash unreduced.
    Sha512Of(digest, signature, 32, public_key, 32, message, length);
    uint8_t k[32];
    uint8_t s[32];
    ScalarToBytes(k, ScalarFromBytes64(digest));
    ScalarToBytes(s, ScalarFromBytes32(signature + 32));
    uint8_t check[32];
    // EncodePoint yields only canonical bytes, so an R in another encoding of the same point does
    // not match.
    EncodePoint(check, DoubleScalarMultiplyVartime(k, negatedKey, s));
    return equal32_constant_time(check, signature) ? 0 : -1;
}
