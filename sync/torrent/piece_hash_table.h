// The expected hash and rolling checksum of every piece of one transfer's
// file, with the pieces found again by hash and by checksum: a piece whose
// data arrives from elsewhere (a local copy, a moved block) is recognised by
// them.
//
// Threads: owned by its transfer; core message thread only.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "sync/util/byte_vector.h"

class PieceHashTable {
public:
    // `count` empty records; every index is dropped.
    void Reset(uint64_t count);
    uint64_t GetCount() const { return checksums_.size(); }
    size_t GetHashSize() const { return hash_size_; }

    // Record `piece`: its hash (every hash of a table has one length, set by
    // the first) and its checksum (0: none, kept out of the index).
    void Set(uint64_t piece, const uint8_t* hash, size_t hash_size, uint32_t checksum);
    // Empty for a record never set.
    ByteVector GetHash(uint64_t piece) const;
    uint32_t GetChecksum(uint64_t piece) const;

    std::vector<uint64_t> FindByHash(const ByteVector& hash) const;
    std::vector<uint64_t> FindByChecksum(uint32_t checksum) const;

    // The hash this device computed for a piece while its expected hash is
    // not known, to be compared once the metadata is; empty when none.
    void SetComputedHash(uint64_t piece, ByteVector hash);
    ByteVector GetComputedHash(uint64_t piece) const;

private:
    size_t hash_size_ = 0;
    ByteVector hashes_;
    std::vector<uint32_t> checksums_;
    std::multimap<ByteVector, uint64_t> by_hash_;
    std::multimap<uint32_t, uint64_t> by_checksum_;
    // Only the pieces hashed before their expected hash is known.
    std::map<uint64_t, ByteVector> computed_;
};
