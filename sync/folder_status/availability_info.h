// The compact record of what one device holds of its whole folder tree: one
// item per tree node, in the order of the tree's pre-order walk, packed into
// a bit stream. A device sends it to peers whose tree hash equals its own;
// the peer walks its own identical tree in the same order and reads one item
// per node. Four generations exist, chosen by the peer's protocol version:
//
//   version 1  2-bit code: 3 complete, 0 nothing, 1 + 16-bit have,
//              2 + 32-bit have (no "unwanted" state)
//   version 2  code byte: 0 complete, 1 nothing, 2 + 32-bit have, 3 unwanted
//   version 3  as version 2; code 2 also carries the bitmap's 4-byte hash
//   version 4  flag byte: 0x01 complete, 0x02 nothing, 0x04 partial (+ have
//              and bitmap hash), 0x08 unwanted; 0x10 file hash pending,
//              0x20 partial copy not served, 0x40 the entry's modified-
//              ignored mark
//
// Bits go least significant first: bit n of the stream is bit n % 8 of byte
// n / 8, and a 32-bit value is its low 16 bits, then its high 16 bits.
//
// Readers check the bits left before every part, so a record that ends
// early or holds an unknown code gives an invalid item and never a read past
// its data. The tree side (sync/fs/availability_records.h) builds records
// from a folder tree and applies a peer's record to the folder's
// FilesAvailability.
//
// Threads: one thread at a time (the core message thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "sync/util/byte_vector.h"

class HashProvider;

// One node's item as read back.
struct AvailabilityItem {
    // Read completely with a known code.
    bool valid = false;
    // Not selected for download, invalidated or ignored on the sender.
    bool not_wanted = false;
    bool complete = false;
    bool hash_pending = false;
    // The sender serves pieces of its partial copy.
    bool seeds = true;
    bool modified_ignored = false;
    uint32_t have = 0;
    uint32_t bitfield_hash = 0;
};

// What the builder writes for one node: the own side of the entry.
struct AvailabilityNode {
    // Selected for download and neither invalidated nor ignored.
    bool wanted = false;
    // The effective have count and the total piece count.
    uint32_t have = 0;
    uint32_t total = 0;
    // The entry's piece bitmap; null or empty when it has none.
    const ByteVector* bitmap = nullptr;
    bool hash_pending = false;
    bool modified_ignored = false;
};

// The first four bytes of the digest of `bytes` (the provider's second
// digest), little-endian; 0 without a provider.
uint32_t AvailabilityBitfieldHash(const HashProvider* provider, const uint8_t* bytes, size_t size);

class AvailabilityInfo {
public:
    virtual ~AvailabilityInfo() = default;
    AvailabilityInfo(const AvailabilityInfo&) = delete;
    AvailabilityInfo& operator=(const AvailabilityInfo&) = delete;

    // The record of `version` (1 to 4) to be written, for the tree whose
    // hash is `prefix`; null for another version. `seed_partial` is the
    // folder's choice to serve partly downloaded files (version 4 only).
    static std::unique_ptr<AvailabilityInfo> CreateWriter(int version, const ByteVector& prefix,
                                                          const HashProvider* provider,
                                                          bool seed_partial);
    // A received record to be read, both byte ranges copied; null for a
    // version other than 1 to 4.
    static std::unique_ptr<AvailabilityInfo> CreateReader(int version, const ByteVector& prefix,
                                                          const ByteVector& data,
                                                          const HashProvider* provider);

    virtual int GetVersion() const = 0;
    // Appends the item of one node.
    virtual void WriteItem(const AvailabilityNode& node) = 0;
    // The next item; invalid at the end of the data or at an unknown code.
    virtual AvailabilityItem ReadItem() = 0;
    // Back to the first item.
    void RestartReading() { readBits_ = 0; }

    // The bit stream (what peers receive as the record).
    const ByteVector& GetData() const { return data_; }
    const ByteVector& GetPrefix() const { return prefix_; }
    const HashProvider* GetHashProvider() const { return provider_; }
    // The digest of the prefix and the data, made on first use.
    const ByteVector& GetHash();
    uint64_t GetWriteBits() const { return writeBits_; }
    uint64_t GetReadBits() const { return readBits_; }
    // Bits not read yet.
    uint64_t GetBitsLeft() const;

    // Stream primitives. Byte writes and reads need a position that is a
    // multiple of 8, 2-bit codes an even one: another position is a soft
    // assertion and the operation goes on. A read past the end is a soft
    // assertion and reads zeros.
    void WriteBits2(uint32_t value);
    void WriteByte(uint8_t value);
    void WriteBits16(uint32_t value);
    void WriteBits32(uint32_t value);
    uint32_t ReadBits2();
    uint8_t ReadByte();
    uint32_t ReadBits16();
    uint32_t ReadBits32();

protected:
    // A record to be written: 4096 bytes reserved.
    AvailabilityInfo(const ByteVector& prefix, const HashProvider* provider);
    // A received record.
    AvailabilityInfo(const ByteVector& prefix, const ByteVector& data,
                     const HashProvider* provider);

private:
    void WriteBits(uint32_t value, unsigned width);
    uint32_t ReadBits(unsigned width);

    ByteVector data_;
    ByteVector hash_;
    uint64_t writeBits_ = 0;
    uint64_t readBits_ = 0;
    ByteVector prefix_;
    const HashProvider* provider_;
};

class AvailabilityInfo_v1 : public AvailabilityInfo {
public:
    using AvailabilityInfo::AvailabilityInfo;
    int GetVersion() const override { return 1; }
    void WriteItem(const AvailabilityNode& node) override;
    AvailabilityItem ReadItem() override;
};

class AvailabilityInfo_v2 : public AvailabilityInfo {
public:
    using AvailabilityInfo::AvailabilityInfo;
    int GetVersion() const override { return 2; }
    void WriteItem(const AvailabilityNode& node) override;
    AvailabilityItem ReadItem() override;
};

class AvailabilityInfo_v3 : public AvailabilityInfo {
public:
    using AvailabilityInfo::AvailabilityInfo;
    int GetVersion() const override { return 3; }
    void WriteItem(const AvailabilityNode& node) override;
    AvailabilityItem ReadItem() override;
};

class AvailabilityInfo_v4 : public AvailabilityInfo {
public:
    // Flag bits of an item.
    enum : uint8_t {
        kComplete = 0x01,
        kEmpty = 0x02,
        kPartial = 0x04,
        kNotWanted = 0x08,
        kHashPending = 0x10,
        kNotSeeding = 0x20,
        kModifiedIgnored = 0x40,
    };
    AvailabilityInfo_v4(const ByteVector& prefix, const HashProvider* provider, bool seed_partial)
        : AvailabilityInfo(prefix, provider), seedPartial_(seed_partial) {}
    AvailabilityInfo_v4(const ByteVector& prefix, const ByteVector& data,
                        const HashProvider* provider)
        : AvailabilityInfo(prefix, data, provider) {}
    int GetVersion() const override { return 4; }
    void WriteItem(const AvailabilityNode& node) override;
    AvailabilityItem ReadItem() override;

private:
    bool seedPartial_ = true;
};
