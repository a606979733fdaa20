// The stored form of keys and certificates. ISerializable is the interface of
// every cryptographic object that can be written out and loaded again;
// SerializedEntity is what it hands back: the bytes plus a status.
#pragma once

#include <cstdint>

#include "sync/util/byte_vector.h"

// The stored bytes and a status: 0 when the bytes are the stored form, -1 when
// there was nothing to store, otherwise the encoder's failing result.
class SerializedEntity : public ByteVector {
public:
    // The given bytes as a stored form (status 0).
    static SerializedEntity Of(const ByteVector& bytes) {
        SerializedEntity entity;
        entity.assign(bytes.begin(), bytes.end());
        entity.status = 0;
        return entity;
    }

    int32_t status = -1;
};

class ISerializable {
public:
    virtual SerializedEntity Serialize() const = 0;
    virtual ~ISerializable() = default;
};
