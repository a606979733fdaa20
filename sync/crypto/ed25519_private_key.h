// An Ed25519 private key: the 32-byte seed and the public key derived from it,
// or nothing. The public bytes are always derived, never taken from outside.
// Read-only after construction, so threads may sign with one object at once.
// The seed is wiped when the key is released.
#pragma once

#include <cstdint>
#include <memory>

#include "sync/crypto/ed25519_public_key.h"
#include "sync/crypto/serializable.h"
#include "sync/util/byte_vector.h"

class ED25519PrivateKey : public ISerializable {
public:
    // A new key from the system's random source; stops the process when the
    // source fails, since a weak key must never come out.
    ED25519PrivateKey();
    // The stored form: exactly 32 bytes become the seed; any other length
    // leaves the key empty.
    explicit ED25519PrivateKey(const ByteVector& stored);
    ~ED25519PrivateKey() override;
    ED25519PrivateKey(const ED25519PrivateKey&) = delete;
    ED25519PrivateKey& operator=(const ED25519PrivateKey&) = delete;

    bool IsValid() const { return !seed_.empty() && !public_.empty(); }
    // The 64-byte signature; empty (and reported) for a key that is not valid.
    ByteVector Sign(const uint8_t* message, uint64_t length) const;
    // A copy of the public half; an empty public key (reported) when there is none.
    std::shared_ptr<ED25519PublicKey> GetPublicKey() const;
    // The 32 seed bytes alone with status 0 (loading derives the public half
    // again); empty with status -1 for a key that is not valid.
    SerializedEntity Serialize() const override;

private:
    void DeriveFromSeed();

    ByteVector seed_;
    ByteVector public_;
};
