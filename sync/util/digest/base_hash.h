// The system's message digests: one interface, BaseHash, over SHA-1 (Sha1),
// SHA-256 (Sha2), Keccak-256 (Sha3) and HMAC-SHA256 (HMAC256).
//
// A digest object is single-use and belongs to one thread at a time: create it,
// feed bytes in order with Update/UpdateVector, take the digest once with Final.
// The family keeps no shared state, so any thread may use its own objects.
#pragma once

#include <cstdint>
#include <memory>

#include "sync/util/byte_vector.h"

class BaseHash {
public:
    virtual ~BaseHash() = default;
    // Absorbs the bytes; returns the object so that calls can be chained.
    virtual BaseHash& Update(const void* bytes, uint64_t count) = 0;
    virtual BaseHash& UpdateVector(const ByteVector& bytes);
    // The digest, exactly GetDigestSize() bytes.
    virtual ByteVector Final() = 0;
    virtual int32_t GetDigestSize() const = 0;
    virtual bool IsAvailable() { return true; }

protected:
    BaseHash() = default;
    BaseHash(const BaseHash&) = delete;
    BaseHash& operator=(const BaseHash&) = delete;
};

std::unique_ptr<BaseHash> CreateSha1();
std::unique_ptr<BaseHash> CreateSha2();
