/*
 * Makes Ed25519 key pairs, signs and verifies, leaving the curve arithmetic to
 * ed25519_arithmetic.h. A key pair is the 32-byte seed followed by its public key, and both
 * signing routes confirm that the halves belong together before they sign. Ed25519Signer remembers
 * the last pair that passed, which spares repeated signing the derivation.
 */
#include "sync/crypto/ed25519.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "sync/crypto/ed25519_arithmetic.h"
#include "sync/logging/pnlog.h"

namespace {

// Whether the pair's public half is its seed's own (then `derived` holds
// it); a mismatched pair leaves a zeroed signature.
bool PairHalvesMatch(const uint8_t key_pair[64], uint8_t derived[32], uint8_t signature[64]) {
    ed25519_public_key_from_seed(key_pair, derived);
    // Signatures of one message under the same seed but different public halves would reveal the
    // secret scalar, so a mismatched pair must not reach the signing step.
    if (equal32_constant_time(derived, key_pair + 32)) return true;
    SOFT_ASSERT(!"key pair halves do not belong together");
    std::memset(signature, 0, 64);
    return false;
}

}  // namespace

bool Ed25519CreateKeyPair(const uint8_t* seed, uint64_t seed_length, uint8_t public_key[32],
                          uint8_t key_pair[64]) {
    SOFT_ASSERT(seed_length <= 32);
    uint8_t padded[32] = {};
    // A 20-byte seed is followed by 12 zero bytes, and a longer one is cut to 32. With length 0
    // the seed pointer is not read.
    if (seed_length > 0) std::memcpy(padded, seed, std::min<uint64_t>(seed_length, 32));
    ed25519_public_key_from_seed(padded, public_key);
    std::memcpy(key_pair, padded, 32);
    std::memcpy(key_pair + 32, public_key, 32);
    OPENSSL_cleanse(padded, sizeof(padded));
    return true;
}

bool Ed25519Sign(const uint8_t* message, uint64_t length, const uint8_t key_pair[64],
                 uint8_t signature[64]) {
    uint8_t derived[32];
    if (!PairHalvesMatch(key_pair, derived, signature)) return false;
    ed25519_sign_message(message, length, key_pair, derived, signature);
    return true;
}

Ed25519Signer::~Ed25519Signer() {
    OPENSSL_cleanse(checked_, sizeof(checked_));
}

bool Ed25519Signer::Sign(const uint8_t* message, uint64_t length, const uint8_t key_pair[64],
                         uint8_t signature[64]) {
    bool known;
    {
        // The lock covers just the compare and, later, the store, so derivation and signing do not
        // hold up other threads. Two threads may both derive a new pair; the last to store is
        // remembered.
        std::lock_guard<std::mutex> lock(mutex_);
        known = has_checked_ && CRYPTO_memcmp(checked_, key_pair, sizeof(checked_)) == 0;
    }
    if (!known) {
        uint8_t derived[32];
        if (!PairHalvesMatch(key_pair, derived, signature)) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        std::memcpy(checked_, key_pair, sizeof(checked_));
        has_checked_ = true;
    }
    // The public half was found to be the seed's own.
    ed25519_sign_message(message, length, key_pair, key_pair + 32, signature);
    return true;
}

bool Ed25519Verify(const uint8_t* message, uint64_t length, const uint8_t signature[64],
                   const uint8_t public_key[32]) {
    // The arithmetic call reports a good signature as 0 and takes the key before the signature.
    return ed25519_verify_message(message, length, public_key, signature) == 0;
}
