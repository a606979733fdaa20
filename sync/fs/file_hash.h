// A content digest as file entries, tree nodes and transfers keep it: none, a
// 20-byte SHA-1 or a 32-byte SHA-256 digest, held inline in 32 bytes.
//
// The kind is kept in a byte of its own, so that every SHA-256 digest is
// representable, whatever its last bytes are; no stored or wire form carries
// the kind, only the digest bytes.
//
// A plain value; one owner at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sync/util/byte_vector.h"

class FileHash {
public:
    enum Kind : uint8_t { kNone = 0, kSha1 = 1, kSha256 = 2 };
    static constexpr size_t kSha1Size = 20;
    static constexpr size_t kSha256Size = 32;

    FileHash() = default;

    // Digests this system made: 20 bytes are SHA-1, 32 SHA-256, none empty.
    // Any other length is a programming error (fatal assertion).
    void Assign(const ByteVector& bytes) { Assign(bytes.data(), bytes.size()); }
    void Assign(const uint8_t* bytes, size_t length);
    // Bytes from outside (peers, storage): another length than 20 or 32 is
    // refused with the hash unchanged; empty or all-zero bytes give none.
    bool AssignChecked(const ByteVector& bytes) {
        return AssignChecked(bytes.data(), bytes.size());
    }
    bool AssignChecked(const uint8_t* bytes, size_t length);
    void Clear() { kind_ = kNone; }

    Kind GetKind() const { return kind_; }
    bool IsEmpty() const { return kind_ == kNone; }
    // 0, 20 or 32.
    size_t size() const { return kind_ == kSha1 ? kSha1Size : kind_ == kSha256 ? kSha256Size : 0; }
    const uint8_t* data() const { return bytes_; }
    // The digest bytes; empty for none.
    ByteVector ToByteVector() const { return ByteVector(bytes_, size()); }
    // The digest bytes, or 20 zero bytes for none: the form peers and digests see.
    ByteVector ToByteVectorOrZero() const;

    bool operator==(const FileHash& other) const;
    bool operator!=(const FileHash& other) const { return !(*this == other); }
    // The digest bytes (empty for none) against the vector's.
    bool operator==(const ByteVector& bytes) const;

private:
    uint8_t bytes_[kSha256Size] = {};
    Kind kind_ = kNone;
};
