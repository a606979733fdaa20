// Ed25519 signatures (RFC 8032, no context, no prehashing) over raw byte
// arrays. Byte forms: seed 32 bytes, public key 32, key pair 64 (seed then
// public key), signature 64. Every pointer must reach the length named here;
// exactly those bytes are read or written. No state; any thread.
#pragma once

#include <cstdint>
#include <mutex>

// A seed shorter than 32 bytes is extended with zero bytes at its end (an empty
// seed gives 32 zero bytes); callers with 20-byte secrets rely on this. Of a
// longer seed only the first 32 bytes count (a caller error, reported).
bool Ed25519CreateKeyPair(const uint8_t* seed, uint64_t seed_length, uint8_t public_key[32],
                          uint8_t key_pair[64]);
// Signs with the key pair's seed. A pair whose public half does not belong to
// its seed is refused (false, signature zeroed): signing one seed under two
// public keys would reveal the secret scalar.
bool Ed25519Sign(const uint8_t* message, uint64_t length, const uint8_t key_pair[64],
                 uint8_t signature[64]);
// Signs as Ed25519Sign does, but checks that a key pair's halves belong
// together only the first time it sees the pair: deriving the public key costs
// as much as the signature, and a folder signs every entry with one key. The
// pair last found sound is remembered byte for byte, so a pair that changes
// (or another one) is checked again. One signer is safe from any thread.
class Ed25519Signer {
public:
    Ed25519Signer() = default;
    ~Ed25519Signer();
    Ed25519Signer(const Ed25519Signer&) = delete;
    Ed25519Signer& operator=(const Ed25519Signer&) = delete;

    bool Sign(const uint8_t* message, uint64_t length, const uint8_t key_pair[64],
              uint8_t signature[64]);

private:
    std::mutex mutex_;
    uint8_t checked_[64] = {};
    bool has_checked_ = false;
};

// True when the signature is valid under the lenient rules peers rely on (see
// ed25519_arithmetic.h). Note the order: signature, then public key.
bool Ed25519Verify(const uint8_t* message, uint64_t length, const uint8_t signature[64],
                   const uint8_t public_key[32]);
