// An Ed25519 public key: exactly 32 bytes, or nothing (the absence of a key).
// Filled by its constructor and read-only afterwards, so any number of threads
// may verify with one object. Held through shared pointers.
#pragma once

#include <cstdint>

#include "sync/crypto/serializable.h"
#include "sync/util/byte_vector.h"

class ED25519PublicKey : public ISerializable {
public:
    // Keeps the bytes when there are exactly 32; any other length leaves the key
    // empty. The bytes are not checked against the curve: a key that decodes to
    // no point is valid here and verifies nothing.
    explicit ED25519PublicKey(const ByteVector& bytes);

    bool IsValid() const { return !key_.empty(); }
    // signature: 64 bytes. False for an empty key.
    bool Verify(const uint8_t* message, uint64_t length, const uint8_t* signature) const;
    // The 32 key bytes with status 0; empty with status -1 for an empty key.
    SerializedEntity Serialize() const override;

private:
    ByteVector key_;
};
