/*
 * Stores a 32-byte key or none, and hands verification to Ed25519Verify only when key and
 * signature are present.
 */
#include "sync/crypto/ed25519_public_key.h"

#include "sync/crypto/ed25519.h"

ED25519PublicKey::ED25519PublicKey(const ByteVector& bytes) {
    if (bytes.size() == 32) key_.assign(bytes.begin(), bytes.end());
}

bool ED25519PublicKey::Verify(const uint8_t* message, uint64_t length,
                              const uint8_t* signature) const {
    if (!IsValid() || signature == nullptr) return false;
    // Swapping the last two pointers would still compile.
    return Ed25519Verify(message, length, signature, key_.data());
}

SerializedEntity ED25519PublicKey::Serialize() const {
    return IsValid() ? SerializedEntity::Of(key_) : SerializedEntity();
}
