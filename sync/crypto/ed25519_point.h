// Points of edwards25519 (twisted Edwards, a = -1) in the forms the Ed25519
// code moves between, and the additions and doublings that connect them.
// Pure functions of their arguments; any thread.
#pragma once

#include <cstdint>

#include "sync/crypto/ed25519_field.h"

// x = X/Z, y = Y/Z, T = XY/Z.
struct ExtendedPoint {
    FieldElement X, Y, Z, T;
};
// x = X/Z, y = Y/T: what a doubling or an addition produces.
struct CompletedPoint {
    FieldElement X, Y, Z, T;
};
struct ProjectivePoint {
    FieldElement X, Y, Z;
};
// An affine point as (y - x, y + x, 2dxy).
struct NielsPoint {
    FieldElement yMinusX, yPlusX, xy2d;
};
// (Y - X, Y + X, Z, 2dT).
struct ProjectiveNielsPoint {
    FieldElement yMinusX, yPlusX, Z, t2d;
};

namespace ed25519 {

inline ProjectivePoint ToProjective(const CompletedPoint& p) {
    return {FeMul(p.X, p.T), FeMul(p.Y, p.Z), FeMul(p.Z, p.T)};
}

inline ExtendedPoint ToExtended(const CompletedPoint& p) {
    return {FeMul(p.X, p.T), FeMul(p.Y, p.Z), FeMul(p.Z, p.T), FeMul(p.X, p.Y)};
}

inline ProjectivePoint ToProjective(const ExtendedPoint& p) {
    return {p.X, p.Y, p.Z};
}

inline ProjectiveNielsPoint ToProjectiveNiels(const ExtendedPoint& p) {
    return {FeSub(p.Y, p.X), FeAdd(p.Y, p.X), p.Z, FeMul(p.T, kFeD2)};
}

inline CompletedPoint Double(const ProjectivePoint& p) {
    const FieldElement xx = FeSq(p.X);
    const FieldElement yy = FeSq(p.Y);
    const FieldElement zz2 = FeAdd(FeSq(p.Z), FeSq(p.Z));
    const FieldElement sum = FeSq(FeAdd(p.X, p.Y));
    CompletedPoint r;
    r.Y = FeAdd(yy, xx);
    r.Z = FeSub(yy, xx);
    r.X = FeSub(sum, r.Y);
    r.T = FeSub(zz2, r.Z);
    return r;
}

// Shared tail of every addition: a and b are the two products of the sums and
// differences, c the T-term and d twice the Z-product.
inline CompletedPoint CombineAddition(const FieldElement& a, const FieldElement& b,
                                      const FieldElement& c, const FieldElement& d, bool minus) {
    CompletedPoint r;
    r.X = FeSub(a, b);
    r.Y = FeAdd(a, b);
    r.Z = minus ? FeSub(d, c) : FeAdd(d, c);
    r.T = minus ? FeAdd(d, c) : FeSub(d, c);
    return r;
}

inline CompletedPoint AddNiels(const ExtendedPoint& p, const NielsPoint& q, bool minus = false) {
    const FieldElement a = FeMul(FeAdd(p.Y, p.X), minus ? q.yMinusX : q.yPlusX);
    const FieldElement b = FeMul(FeSub(p.Y, p.X), minus ? q.yPlusX : q.yMinusX);
    const FieldElement c = FeMul(q.xy2d, p.T);
    return CombineAddition(a, b, c, FeAdd(p.Z, p.Z), minus);
}

inline CompletedPoint AddProjectiveNiels(const ExtendedPoint& p, const ProjectiveNielsPoint& q,
                                         bool minus = false) {
    const FieldElement a = FeMul(FeAdd(p.Y, p.X), minus ? q.yMinusX : q.yPlusX);
    const FieldElement b = FeMul(FeSub(p.Y, p.X), minus ? q.yPlusX : q.yMinusX);
    const FieldElement c = FeMul(q.t2d, p.T);
    const FieldElement zz = FeMul(p.Z, q.Z);
    return CombineAddition(a, b, c, FeAdd(zz, zz), minus);
}

// y with the low bit of the canonical x in bit 255.
void EncodePoint(uint8_t out[32], const ProjectivePoint& p);
// Decodes a public key as the negation of its point (the verifier's form).
// Lenient: y is not checked against p and bit 255 of x = 0 is ignored.
bool DecodeNegatedPoint(ExtendedPoint* out, const uint8_t bytes[32]);
// [s]B for a reduced scalar in 32 little-endian bytes; constant time.
ExtendedPoint BaseMultiply(const uint8_t scalar[32]);
// [b]B + [a]P for reduced scalars; variable time, for public data only.
ProjectivePoint DoubleScalarMultiplyVartime(const uint8_t a[32], const ExtendedPoint& p,
                                            const uint8_t b[32]);

// The constant tables, exposed so that tests can check them against the curve.
const uint8_t (*BaseCombTable())[8][96];
const NielsPoint* BaseOddMultiplesTable();

}  // namespace ed25519
