/*
 * Packs how much of each tree node a device holds into a compact bit stream, and reads it back, in
 * one of four formats. A factory picks the format by version; WriteItem then appends one item per
 * call and ReadItem takes the items out in the same order. Items carry no name or index and the
 * record does not store its version, so both sides must agree on the version and on the order of
 * nodes. The prefix goes only into the record's hash, not into its data.
 */
#include "sync/folder_status/availability_info.h"

#include "sync/keys/hash_provider.h"
#include "sync/logging/pnlog.h"

namespace {

// A record built from a tree starts with room for this many bytes.
constexpr size_t kReservedBytes = 4096;

// Codes of versions 2 and 3.
enum : uint8_t { kCodeComplete = 0, kCodeEmpty = 1, kCodePartial = 2, kCodeNotWanted = 3 };

void WriteHashOf(AvailabilityInfo& record, const AvailabilityNode& node);

// Versions 2 and 3 differ only in the bitmap hash after a partial have.
void WriteCodeByte(AvailabilityInfo& record, const AvailabilityNode& node, bool with_hash) {
    // The order of the tests matters: an unwanted node is written as such whatever it holds, and a
    // node with total 0 counts as complete, not as empty, because have == total is tested first.
    if (!node.wanted) {
        record.WriteByte(kCodeNotWanted);
    } else if (node.have == node.total) {
        record.WriteByte(kCodeComplete);
    } else if (node.have == 0) {
        record.WriteByte(kCodeEmpty);
    } else {
        record.WriteByte(kCodePartial);
        record.WriteBits32(node.have);
        if (with_hash) WriteHashOf(record, node);
    }
}

// The have count (and with `with_hash` the bitmap hash) of a partial item;
// false when the record ends before them.
bool ReadPartial(AvailabilityInfo& record, AvailabilityItem& item, bool with_hash) {
    // The length is checked before each read. When the hash is missing, have is already set
    // although the result is false, so users must look at valid first.
    if (record.GetBitsLeft() < 32) return false;
    item.have = record.ReadBits32();
    if (!with_hash) return true;
    if (record.GetBitsLeft() < 32) return false;
    item.bitfield_hash = record.ReadBits32();
    return true;
}

// The valid flag is set only once the whole item has been read; a record that ends early or an
// unknown code returns before that.
AvailabilityItem ReadCodeByte(AvailabilityInfo& record, bool with_hash) {
    AvailabilityItem item;
    if (record.GetBitsLeft() < 8) return item;
    switch (record.ReadByte()) {
        case kCodeComplete:
            item.complete = true;
            break;
        case kCodeEmpty:
            break;
        case kCodePartial:
            if (!ReadPartial(record, item, with_hash)) return item;
            break;
        case kCodeNotWanted:
            item.not_wanted = true;
            break;
        default:
            // An unknown code does not tell how many bytes belong to it, so the items after it
            // cannot be found either.
            return item;
    }
    item.valid = true;
    return item;
}

// A node without a bitmap is hashed as empty data. Without a provider four zero bytes are written,
// so the item keeps its length.
void WriteHashOf(AvailabilityInfo& record, const AvailabilityNode& node) {
    // Written byte by byte: the digest's own first four bytes, in order.
    const uint32_t hash = AvailabilityBitfieldHash(record.GetHashProvider(),
                                                   node.bitmap ? node.bitmap->data() : nullptr,
                                                   node.bitmap ? node.bitmap->size() : 0);
    for (unsigned i = 0; i < 4; ++i) record.WriteByte(static_cast<uint8_t>(hash >> (8 * i)));
}

}  // namespace

// Takes the first four digest bytes with the lowest first: 12 34 56 78 becomes 0x78563412.
// ReadBits32 puts the written bytes together the same way, so a hash read from a record can be
// compared with this result directly.
uint32_t AvailabilityBitfieldHash(const HashProvider* provider, const uint8_t* bytes, size_t size) {
    if (!provider) return 0;
    std::unique_ptr<BaseHash> digest = provider->CreateHash1();
    if (size) digest->Update(bytes, size);
    const ByteVector out = digest->Final();
    uint32_t value = 0;
    for (size_t i = 0; i < 4 && i < out.size(); ++i)
        value |= static_cast<uint32_t>(out[i]) << (8 * i);
    return value;
}

// ---- the record -------------------------------------------------------------------------

AvailabilityInfo::AvailabilityInfo(const ByteVector& prefix, const HashProvider* provider)
    : prefix_(prefix), provider_(provider) {
    data_.reserve(kReservedBytes);
}

AvailabilityInfo::AvailabilityInfo(const ByteVector& prefix, const ByteVector& data,
                                   const HashProvider* provider)
    : data_(data), prefix_(prefix), provider_(provider) {
    // Writing to a loaded record would go on after its last whole byte.
    writeBits_ = static_cast<uint64_t>(data_.size()) * 8;
}

std::unique_ptr<AvailabilityInfo> AvailabilityInfo::CreateWriter(int version,
                                                                 const ByteVector& prefix,
                                                                 const HashProvider* provider,
                                                                 bool seed_partial) {
    // Only version 4 can express seed_partial; the others ignore it. An unknown version gives
    // null, which the caller must check.
    switch (version) {
        case 1:
            return std::unique_ptr<AvailabilityInfo>(new AvailabilityInfo_v1(prefix, provider));
        case 2:
            return std::unique_ptr<AvailabilityInfo>(new AvailabilityInfo_v2(prefix, provider));
        case 3:
            return std::unique_ptr<AvailabilityInfo>(new AvailabilityInfo_v3(prefix, provider));
        case 4:
            return std::make_unique<AvailabilityInfo_v4>(prefix, provider, seed_partial);
        default:
            return nullptr;
    }
}

std::unique_ptr<AvailabilityInfo> AvailabilityInfo::CreateReader(int version,
                                                                 const ByteVector& prefix,
                                                                 const ByteVector& data,
                                                                 const HashProvider* provider) {
    switch (version) {
        case 1:
            return std::unique_ptr<AvailabilityInfo>(
                new AvailabilityInfo_v1(prefix, data, provider));
        case 2:
            return std::unique_ptr<AvailabilityInfo>(
                new AvailabilityInfo_v2(prefix, data, provider));
        case 3:
            return std::unique_ptr<AvailabilityInfo>(
                new AvailabilityInfo_v3(prefix, data, provider));
        case 4:
            return std::make_unique<AvailabilityInfo_v4>(prefix, data, provider);
        default:
            return nullptr;
    }
}

// Hashes the prefix, then the data, and keeps the result until the next write clears it. The
// returned reference is to that kept value, so a later write empties it for the holder too.
// Without a provider it stays empty.
const ByteVector& AvailabilityInfo::GetHash() {
    if (hash_.empty() && provider_) {
        std::unique_ptr<BaseHash> digest = provider_->CreateHash1();
        digest->UpdateVector(prefix_);
        if (!data_.empty()) digest->UpdateVector(data_);
        hash_ = digest->Final();
    }
    return hash_;
}

uint64_t AvailabilityInfo::GetBitsLeft() const {
    // Counts whole bytes, padding included. A version 1 record with a single 2-bit item still
    // shows 6 bits left after it, which would read as three empty items, so the number of items
    // must be known from elsewhere.
    const uint64_t total = static_cast<uint64_t>(data_.size()) * 8;
    // ReadBits can move the position past the end; the plain difference would then wrap to a huge
    // number.
    return readBits_ < total ? total - readBits_ : 0;
}

// ---- bit stream -------------------------------------------------------------------------

void AvailabilityInfo::WriteBits(uint32_t value, unsigned width) {
    // Each write goes through here, so this is the one place that must drop the kept hash.
    hash_.clear();
    // Whole bytes at a byte boundary are appended directly, lowest byte first, with the same
    // result as the bit loop below.
    if (writeBits_ % 8 == 0 && width % 8 == 0) {
        for (unsigned i = 0; i < width; i += 8) data_.push_back(static_cast<uint8_t>(value >> i));
        writeBits_ += width;
        return;
    }
    // Bits fill each byte from its lowest bit up: the 2-bit values 3 and then 1 give the byte
    // 0x07. A new byte starts as zero, so only one-bits need setting. The width may be 32 at most,
    // because of the shifts.
    for (unsigned i = 0; i < width; ++i, ++writeBits_) {
        const size_t at = static_cast<size_t>(writeBits_ / 8);
        if (at >= data_.size()) data_.push_back(0);
        if ((value >> i) & 1)
            data_[at] = static_cast<uint8_t>(data_[at] | (1u << (writeBits_ % 8)));
    }
}

uint32_t AvailabilityInfo::ReadBits(unsigned width) {
    SOFT_ASSERT(GetBitsLeft() >= width);
    uint32_t value = 0;
    // The fast path indexes the data without a check for each byte, so it also needs enough bits
    // left; a short read takes the slower loop, which checks every bit.
    if (readBits_ % 8 == 0 && width % 8 == 0 && GetBitsLeft() >= width) {
        const size_t at = static_cast<size_t>(readBits_ / 8);
        for (unsigned i = 0; i < width; i += 8)
            value |= static_cast<uint32_t>(data_[at + i / 8]) << i;
        readBits_ += width;
        return value;
    }
    for (unsigned i = 0; i < width; ++i, ++readBits_) {
        const size_t at = static_cast<size_t>(readBits_ / 8);
        // Past the end the stream reads as zeros.
        if (at < data_.size() && ((data_[at] >> (readBits_ % 8)) & 1)) value |= 1u << i;
    }
    return value;
}

void AvailabilityInfo::WriteBits2(uint32_t value) {
    SOFT_ASSERT(writeBits_ % 2 == 0);
    WriteBits(value & 3, 2);
}

void AvailabilityInfo::WriteByte(uint8_t value) {
    SOFT_ASSERT(writeBits_ % 8 == 0);
    WriteBits(value, 8);
}

void AvailabilityInfo::WriteBits16(uint32_t value) {
    WriteBits(value & 0xFFFF, 16);
}

// Needs no byte alignment: version 1 calls it right after a 2-bit code.
void AvailabilityInfo::WriteBits32(uint32_t value) {
    WriteBits16(value & 0xFFFF);
    WriteBits16(value >> 16);
}

uint32_t AvailabilityInfo::ReadBits2() {
    SOFT_ASSERT(readBits_ % 2 == 0);
    return ReadBits(2);
}

uint8_t AvailabilityInfo::ReadByte() {
    SOFT_ASSERT(readBits_ % 8 == 0);
    return static_cast<uint8_t>(ReadBits(8));
}

uint32_t AvailabilityInfo::ReadBits16() {
    return ReadBits(16);
}

uint32_t AvailabilityInfo::ReadBits32() {
    // The low half is read in its own statement because the order of two calls within one
    // expression is not fixed.
    const uint32_t low = ReadBits16();
    return low | (ReadBits16() << 16);
}

// ---- version 1 --------------------------------------------------------------------------

void AvailabilityInfo_v1::WriteItem(const AvailabilityNode& node) {
    // A 2-bit code says how many bits of count follow: none, 16 or 32. In a new record, 300 held
    // of 1000 is code 1 and then 300, 18 bits in all, stored as B1 04 00. Whether the node is
    // wanted is not recorded in this version.
    if (node.have == node.total) {
        WriteBits2(3);
    } else if (node.have == 0) {
        WriteBits2(0);
    } else if (node.have < 0x10000) {
        WriteBits2(1);
        WriteBits16(node.have);
    } else {
        WriteBits2(2);
        WriteBits32(node.have);
    }
}

AvailabilityItem AvailabilityInfo_v1::ReadItem() {
    AvailabilityItem item;
    // Each length check matches the read after it, so a cut-off record gives an item without valid
    // instead of a count padded with zeros.
    if (GetBitsLeft() < 2) return item;
    switch (ReadBits2()) {
        case 3:
            item.complete = true;
            break;
        case 2:
            if (GetBitsLeft() < 32) return item;
            item.have = ReadBits32();
            break;
        case 1:
            if (GetBitsLeft() < 16) return item;
            item.have = ReadBits16();
            break;
        // Only code 0 gets here, since two bits hold no other value: nothing is held.
        default:
            break;
    }
    item.valid = true;
    return item;
}

// ---- versions 2 and 3 -------------------------------------------------------------------

void AvailabilityInfo_v2::WriteItem(const AvailabilityNode& node) {
    // A partial item takes 5 bytes, the code and the count; the others take one.
    WriteCodeByte(*this, node, false);
}

AvailabilityItem AvailabilityInfo_v2::ReadItem() {
    return ReadCodeByte(*this, false);
}

void AvailabilityInfo_v3::WriteItem(const AvailabilityNode& node) {
    // The bitmap hash makes a partial item 9 bytes long. It lets a reader tell apart two nodes
    // with equal counts but different pieces.
    WriteCodeByte(*this, node, true);
}

AvailabilityItem AvailabilityInfo_v3::ReadItem() {
    return ReadCodeByte(*this, true);
}

// ---- version 4 --------------------------------------------------------------------------

void AvailabilityInfo_v4::WriteItem(const AvailabilityNode& node) {
    // Exactly one of the four states is chosen, by the same order of tests as in versions 2 and 3;
    // the remaining flags are added to it.
    uint8_t flags = 0;
    if (!node.wanted) {
        flags = kNotWanted;
    } else if (node.have == node.total) {
        flags = kComplete;
    } else if (node.have == 0) {
        flags = kEmpty;
    } else {
        flags = kPartial;
        if (!seedPartial_) flags |= kNotSeeding;
    }
    // These two flags are independent of the state and may go with any of them.
    if (node.hash_pending) flags |= kHashPending;
    if (node.modified_ignored) flags |= kModifiedIgnored;
    WriteByte(flags);
    // Must match the reader's partial branch: the count first, then the hash.
    if (flags & kPartial) {
        WriteBits32(node.have);
        WriteHashOf(*this, node);
    }
}

AvailabilityItem AvailabilityInfo_v4::ReadItem() {
    AvailabilityItem item;
    if (GetBitsLeft() < 8) return item;
    const uint8_t flags = ReadByte();
    // If a byte carried several state flags, the first one tested here would win, and a count
    // would be read only when partial wins.
    if (flags & kComplete) {
        item.complete = true;
    } else if (flags & kEmpty) {
        // Nothing held.
    } else if (flags & kPartial) {
        if (!ReadPartial(*this, item, true)) return item;
    } else if (flags & kNotWanted) {
        item.not_wanted = true;
    } else {
        // Without a state flag the item stays invalid, even if other flags are set.
        return item;
    }
    item.hash_pending = (flags & kHashPending) != 0;
    // The writer sets this flag on partial items only, so complete, empty and unwanted ones read
    // as seeding.
    item.seeds = (flags & kNotSeeding) == 0;
    item.modified_ignored = (flags & kModifiedIgnored) != 0;
    item.valid = true;
    return item;
}
