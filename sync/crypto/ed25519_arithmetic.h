// The Ed25519 primitives (pure Ed25519 over edwards25519: no context, no
// prehashing): public key from a 32-byte seed, signing and verification.
// Self-contained: no digest library, no heap, no state between calls, so any
// number of threads may call them at once. Derivation and signing run in
// constant time; verification works on public data and does not.
#pragma once

#include <cstdint>

void ed25519_public_key_from_seed(const uint8_t seed[32], uint8_t public_key[32]);
// The public key is used as given; it is never derived again here.
void ed25519_sign_message(const uint8_t* message, uint64_t length, const uint8_t seed[32],
                          const uint8_t public_key[32], uint8_t signature[64]);
// 0 when the signature is valid, -1 when it is not. Peers rely on its lenient
// rules: S up to 2^253 - 1 is taken modulo L, a key's y from p up is read modulo
// p, and [S]B = R + [k]A is checked without the cofactor by comparing encodings.
int ed25519_verify_message(const uint8_t* message, uint64_t length, const uint8_t public_key[32],
                           const uint8_t signature[64]);

// 1 when the two 32-byte strings are equal; time independent of the content.
int equal32_constant_time(const uint8_t a[32], const uint8_t b[32]);
