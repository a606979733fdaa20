#include "sync/crypto/ed25519.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "sync/crypto/ed25519_arithmetic.h"
#include "sync/logging/pnlog.h"

bool Ed25519CreateKeyPair(const uint8_t* seed, uint64_t seedLength, uint8_t publicKey[32],
                          uint8_t keyPair[64]) {
    SOFT_ASSERT(seedLength <= 32);
    uint8_t padded[32] = {};
    if (seedLength > 0) std::memcpy(padded, seed, std::min<uint64_t>(seedLength, 32));
    ed25519_public_key_from_seed(padded, publicKey);
    std::memcpy(keyPair, padded, 32);
    std::memcpy(keyPair + 32, publicKey, 32);
    OPENSSL_cleanse(padded, sizeof(padded));
    return true;
}

bool Ed25519Sign(const uint8_t* message, uint64_t length, const uint8_t keyPair[64],
                 uint8_t signature[64]) {
    uint8_t derived[32];
    ed25519_public_key_from_seed(keyPair, derived);
    if (!equal32_constant_time(derived, keyPair + 32)) {
        SOFT_ASSERT(!"key pair halves do not belong together");
        std::memset(signature, 0, 64);
        return false;
    }
    ed25519_sign_message(message, length, keyPair, derived, signature);
    return true;
}

bool Ed25519Verify(const uint8_t* message, uint64_t length, const uint8_t signature[64],
                   const uint8_t publicKey[32]) {
    return ed25519_verify_message(message, length, publicKey, signature) == 0;
}
