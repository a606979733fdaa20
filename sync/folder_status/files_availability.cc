/*
 * Keeps a table of piece counts and bitfields, indexed by peer and then by file serial, and works
 * out from it how many pieces could move between this device and a peer. UpdatePeerFile fills
 * records through GetRecord, which grows the table on demand, while the const queries go through
 * Lookup and add nothing. A comparison settles a complete peer by count, then prefers both
 * bitfields, then the bare counts, and on equal counts the bitfield digest. Serialize and
 * Deserialize carry the table as bytes.
 */
#include "sync/folder_status/files_availability.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

#include "sync/folder_status/availability_info.h"
#include "sync/logging/pnlog.h"

namespace {

// New records grow the peer's vector this far past the serial asked for, so
// that a folder filling up does not reallocate for every entry.
constexpr size_t kSpareRecords = 128;

// The value passes through its unsigned type, so the shifts bring in zeros for negative numbers
// too. A have count of -1 comes out as four FF bytes whatever the host's byte order.
template <class T>
void AppendLittleEndian(ByteVector* out, T value) {
    using U = std::make_unsigned_t<T>;
    const U bits = static_cast<U>(value);
    for (size_t i = 0; i < sizeof(T); ++i) out->push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

// Reads little-endian numbers from a body, never past its end.
class BodyReader {
public:
    BodyReader(const uint8_t* data, size_t size) : data_(data), left_(size) {}

    // On failure neither the value nor the position changes.
    template <class T>
    bool Read(T* value) {
        using U = std::make_unsigned_t<T>;
        if (left_ < sizeof(T)) return false;
        U bits = 0;
        for (size_t i = 0; i < sizeof(T); ++i) bits |= static_cast<U>(data_[i]) << (8 * i);
        *value = static_cast<T>(bits);
        Skip(sizeof(T));
        return true;
    }
    bool ReadBytes(size_t size, ByteVector* out) {
        if (left_ < size) return false;
        *out = ByteVector(data_, size);
        Skip(size);
        return true;
    }
    // Whether `count` items of at least `each` bytes can still follow.
    bool CanHold(uint64_t count, size_t each) const { return count <= left_ / each; }

private:
    void Skip(size_t size) {
        data_ += size;
        left_ -= size;
    }

    const uint8_t* data_;
    size_t left_;
};

// The smallest stored record: its have count and its bitfield length.
constexpr size_t kMinRecordBytes = 8;
// The smallest stored peer: its record count.
constexpr size_t kMinPeerBytes = 8;

// The pieces below `total` that `held` has and `lacking` does not. Bytes
// beyond either copy read as pieces not held, so a copy made when the file
// had fewer pieces is never read past its end.
uint32_t CountMissing(const ByteVector& held, const ByteVector& lacking, uint32_t total) {
    // A stored copy is padded to whole 32-bit words, so it can be longer than the pieces need.
    // With a total of 10 only 2 of its 4 bytes are looked at.
    const size_t bytes = std::min<size_t>(held.size(), (static_cast<size_t>(total) + 7) / 8);
    uint32_t count = 0;
    for (size_t i = 0; i < bytes; ++i) {
        unsigned bits = held[i] & ~(i < lacking.size() ? lacking[i] : 0u) & 0xFFu;
        // The last byte may carry bits past the last piece. With a total of 10 the second byte is
        // masked with 3, which leaves pieces 8 and 9; a total divisible by 8 needs no mask.
        if (i + 1 == (static_cast<size_t>(total) + 7) / 8 && total % 8)
            bits &= (1u << (total % 8)) - 1;
        count += static_cast<uint32_t>(__builtin_popcount(bits));
    }
    return count;
}

bool HasBitmap(const FilesAvailability::OwnCopy& own) {
    return own.bitmap && !own.bitmap->empty();
}

}  // namespace

const FilesAvailability::FileAvailability* FilesAvailability::Lookup(int32_t peer,
                                                                     int32_t serial) const {
    SOFT_ASSERT(peer != -1);
    SOFT_ASSERT(serial != -1);
    return FindRecord(peer, serial);
}

uint32_t FilesAvailability::CompareHashes(int32_t peer, const FileAvailability& record,
                                          const OwnCopy& own) const {
    // The index needs no range check here, because both callers pass a record that Lookup found
    // under the same peer.
    const HashProvider* provider = peers_[static_cast<size_t>(peer)].hash_provider;
    // Without a digest to compare, equal counts are taken as equal copies.
    if (record.bitfield_hash == 0 || !provider || !HasBitmap(own)) return 0;
    const uint32_t mine =
        AvailabilityBitfieldHash(provider, own.bitmap->data(), own.bitmap->size());
    // Different bitmaps with equal counts: each side lacks at least one.
    return mine != record.bitfield_hash ? 1 : 0;
}

uint32_t FilesAvailability::GetPiecesToDownload(int32_t peer, const OwnCopy& own,
                                                bool only_seeding) const {
    const FileAvailability* record = Lookup(peer, own.serial);
    if (!record || (only_seeding && !record->seeds)) return 0;
    // A negative count other than -1 comes only from a damaged store: unknown.
    if (record->have < 0) return 0;
    const uint32_t theirs = static_cast<uint32_t>(record->have);
    // UpdatePeerFile keeps no bitfield for a complete peer, so the count must settle this case:
    // with 10 pieces in total and 3 here, 7 are left. The test keeps the unsigned subtraction from
    // wrapping around.
    if (theirs == own.total) return own.total > own.have ? own.total - own.have : 0;
    // Counts alone can hide a difference. If of 8 pieces the peer holds the first four and this
    // device the last four, both counts are 4, yet 4 pieces can be fetched.
    if (!record->bitfield.empty() && HasBitmap(own)) {
        return own.total == 0 ? 0 : CountMissing(record->bitfield, *own.bitmap, own.total);
    }
    // Without both bitfields the difference is a lower bound: a peer with 6 pieces has at least 2
    // that a device with 4 lacks.
    if (own.have < theirs) return theirs - own.have;
    if (own.have > theirs) return 0;
    return CompareHashes(peer, *record, own);
}

uint32_t FilesAvailability::GetPiecesToUpload(int32_t peer, const OwnCopy& own) const {
    const FileAvailability* record = Lookup(peer, own.serial);
    // A peer without a record is taken to have nothing, so the whole own copy counts. A record
    // with a negative count gives 0 instead.
    if (!record) return own.have;
    if (record->have < 0) return 0;
    const uint32_t theirs = static_cast<uint32_t>(record->have);
    if (theirs == own.total) return 0;
    if (!record->bitfield.empty() && HasBitmap(own)) {
        return CountMissing(*own.bitmap, record->bitfield, own.total);
    }
    if (theirs < own.have) return own.have - theirs;
    if (theirs > own.have) return 0;
    return CompareHashes(peer, *record, own);
}

void FilesAvailability::UpdatePeerFile(int32_t peer, int32_t serial, int32_t have,
                                       const ByteVector* bitfield, uint32_t bitfield_hash,
                                       uint32_t total, const HashProvider* provider) {
    // This must come before peers_ is indexed below, since GetRecord makes the peer's slot and
    // turns away negative arguments.
    FileAvailability* record = GetRecord(peer, serial);
    if (!record) return;
    peers_[static_cast<size_t>(peer)].hash_provider = provider;
    record->have = have;
    record->bitfield_hash = bitfield_hash;
    if (bitfield && have != 0 && static_cast<uint32_t>(have) != total) {
        // A total of 40 gives 2 words, or 8 bytes. A 5-byte bitfield is copied whole and the last
        // 3 bytes stay zero; a longer one is cut at 8.
        const size_t bytes = ((static_cast<size_t>(total) + 31) / 32) * 4;
        record->bitfield.assign(bytes, 0);
        std::copy_n(bitfield->begin(), std::min(bytes, bitfield->size()), record->bitfield.begin());
    } else {
        // An older partial copy has to go, or the comparisons would go on preferring it to the new
        // count.
        record->bitfield = ByteVector();
    }
}

// The returned pointer is good only until the table grows: a later call for a higher peer index or
// serial may move the vectors.
FilesAvailability::FileAvailability* FilesAvailability::GetRecord(int32_t peer, int32_t serial) {
    SOFT_ASSERT(peer != -1);
    SOFT_ASSERT(serial != -1);
    if (peer < 0 || serial < 0) return nullptr;
    if (static_cast<size_t>(peer) >= peers_.size()) peers_.resize(static_cast<size_t>(peer) + 1);
    std::vector<FileAvailability>& records = peers_[static_cast<size_t>(peer)].records;
    if (static_cast<size_t>(serial) >= records.size()) {
        // Serial 200 on an empty vector makes 328 records, so serials up to 327 need no further
        // growth.
        records.resize(static_cast<size_t>(serial) + kSpareRecords);
    }
    return &records[static_cast<size_t>(serial)];
}

// Spare records made by GetRecord are found too, so a non-null result does not prove that the peer
// ever reported the file.
const FilesAvailability::FileAvailability* FilesAvailability::FindRecord(int32_t peer,
                                                                         int32_t serial) const {
    const PeerAvailability* found = FindPeer(peer);
    if (!found || serial < 0 || static_cast<size_t>(serial) >= found->records.size()) {
        return nullptr;
    }
    return &found->records[static_cast<size_t>(serial)];
}

const FilesAvailability::PeerAvailability* FilesAvailability::FindPeer(int32_t peer) const {
    if (peer < 0 || static_cast<size_t>(peer) >= peers_.size()) return nullptr;
    return &peers_[static_cast<size_t>(peer)];
}

void FilesAvailability::RemovePeer(int32_t peer) {
    if (peer < 0 || static_cast<size_t>(peer) >= peers_.size()) return;
    // Swapping with an empty vector releases the memory, which clear() would keep. The slot stays,
    // as erasing it would shift the index of every later peer.
    std::vector<FileAvailability>().swap(peers_[static_cast<size_t>(peer)].records);
}

void FilesAvailability::ResetFile(int32_t serial) {
    SOFT_ASSERT(serial != -1);
    if (serial < 0) return;
    for (PeerAvailability& peer : peers_) {
        // A peer whose vector ends before the serial has nothing to forget, so no record is made
        // for it.
        if (static_cast<size_t>(serial) >= peer.records.size()) continue;
        FileAvailability& record = peer.records[static_cast<size_t>(serial)];
        peer.hash_provider = nullptr;
        record.have = 0;
        record.bitfield_hash = 0;
        record.bitfield = ByteVector();
    }
}

bool FilesAvailability::AnyPeerHasFile(int32_t serial, uint32_t total) const {
    SOFT_ASSERT(serial != -1);
    if (serial < 0) return false;
    for (size_t p = 0; p < peers_.size(); ++p) {
        if (PeerHasFile(static_cast<int32_t>(p), serial, total)) return true;
    }
    return false;
}

bool FilesAvailability::PeerHasFile(int32_t peer, int32_t serial, uint32_t total) const {
    const FileAvailability* record = Lookup(peer, serial);
    // The sign test comes first because -1 cast to unsigned is 4294967295, which would then be
    // compared with the total as if it were a real count.
    return record && record->have >= 0 && static_cast<uint32_t>(record->have) == total;
}

// Appends to what the buffer already holds. Spare records are written as well, at 8 bytes each
// without a bitfield, so the vector lengths survive a reload.
void FilesAvailability::Serialize(ByteVector* out) const {
    AppendLittleEndian<uint64_t>(out, peers_.size());
    for (const PeerAvailability& peer : peers_) {
        AppendLittleEndian<uint64_t>(out, peer.records.size());
        for (const FileAvailability& record : peer.records) {
            AppendLittleEndian<int32_t>(out, record.have);
            AppendLittleEndian<uint32_t>(out, static_cast<uint32_t>(record.bitfield.size()));
            out->insert(out->end(), record.bitfield.begin(), record.bitfield.end());
        }
    }
}

bool FilesAvailability::Deserialize(const uint8_t* data, size_t size) {
    BodyReader reader(data, size);
    uint64_t peer_count = 0;
    if (!reader.Read(&peer_count) || !reader.CanHold(peer_count, kMinPeerBytes)) return false;
    // The new table is built aside and moved in at the end, which is how an early return leaves
    // peers_ as it was.
    std::vector<PeerAvailability> peers(static_cast<size_t>(peer_count));
    for (size_t p = 0; p < peers.size(); ++p) {
        uint64_t record_count = 0;
        if (!reader.Read(&record_count) || !reader.CanHold(record_count, kMinRecordBytes)) {
            return false;
        }
        // What is not stored keeps its value, as for a record that stays.
        if (p < peers_.size()) peers[p] = peers_[p];
        std::vector<FileAvailability>& records = peers[p].records;
        // For serials present on both sides the digest and the seeding flag stay. Records past the
        // stored count are cut off, and added ones start with their defaults.
        records.resize(static_cast<size_t>(record_count));
        for (FileAvailability& record : records) {
            uint32_t length = 0;
            if (!reader.Read(&record.have) || !reader.Read(&length) ||
                !reader.ReadBytes(length, &record.bitfield)) {
                return false;
            }
        }
    }
    // Peers past the stored count disappear here. Bytes left over after the last peer are ignored.
    peers_ = std::move(peers);
    return true;
}

// Vector lengths count too: two tables that differ only in the number of untouched spare records
// are unequal, as their stored forms are.
bool FilesAvailability::operator==(const FilesAvailability& other) const {
    if (peers_.size() != other.peers_.size()) return false;
    for (size_t p = 0; p < peers_.size(); ++p) {
        const std::vector<FileAvailability>& mine = peers_[p].records;
        const std::vector<FileAvailability>& theirs = other.peers_[p].records;
        if (mine.size() != theirs.size()) return false;
        for (size_t i = 0; i < mine.size(); ++i) {
            if (mine[i].have != theirs[i].have || !(mine[i].bitfield == theirs[i].bitfield)) {
                return false;
            }
        }
    }
    return true;
}
