/*
 * Keeps a seed, drawn at random or loaded, and derives the public bytes in the same constructor,
 * so both members are filled or both stay empty. Signing then reuses the stored public half.
 */
#include "sync/crypto/ed25519_private_key.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "sync/crypto/ed25519_arithmetic.h"
#include "sync/logging/pnlog.h"

ED25519PrivateKey::ED25519PrivateKey() {
    seed_.resize(32);
    // RAND_bytes runs inside the macro, so HARD_ASSERT must evaluate its argument in every build.
    HARD_ASSERT(RAND_bytes(seed_.data(), static_cast<int>(seed_.size())) == 1);
    DeriveFromSeed();
}

ED25519PrivateKey::ED25519PrivateKey(const ByteVector& stored) {
    if (stored.size() != 32) return;
    seed_.assign(stored.begin(), stored.end());
    DeriveFromSeed();
}

ED25519PrivateKey::~ED25519PrivateKey() {
    if (!seed_.empty()) OPENSSL_cleanse(seed_.data(), seed_.size());
}

void ED25519PrivateKey::DeriveFromSeed() {
    public_.resize(32);
    ed25519_public_key_from_seed(seed_.data(), public_.data());
}

ByteVector ED25519PrivateKey::Sign(const uint8_t* message, uint64_t length) const {
    ByteVector signature;
    if (!IsValid()) {
        SOFT_ASSERT(IsValid());
        return signature;
    }
    signature.resize(64);
    // The public half is passed on unchecked, which holds because DeriveFromSeed alone fills it.
    ed25519_sign_message(message, length, seed_.data(), public_.data(), signature.data());
    return signature;
}

std::shared_ptr<ED25519PublicKey> ED25519PrivateKey::GetPublicKey() const {
    SOFT_ASSERT(!public_.empty());
    return std::make_shared<ED25519PublicKey>(public_);
}

SerializedEntity ED25519PrivateKey::Serialize() const {
    return IsValid() ? SerializedEntity::Of(seed_) : SerializedEntity();
}
