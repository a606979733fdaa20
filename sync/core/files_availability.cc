/*
 * Keeps a table, indexed by peer number and then by file serial, of how much of each file each
 * peer has. Updates grow it on demand, and removals empty entries without moving the others, so
 * both numbers stay valid as indexes. The whole table can be written to a little-endian byte body
 * and read back, the bitfield hashes excepted.
 */
#include "sync/core/files_availability.h"

#include <cstring>
#include <type_traits>
#include <utility>

namespace {

// New records grow the peer's vector this far past the serial asked for, so
// that a folder filling up does not reallocate for every entry.
constexpr size_t kSpareRecords = 128;

template <class T>
void AppendLittleEndian(ByteVector* out, T value) {
    using U = std::make_unsigned_t<T>;
    // Shifting the unsigned form gives the same bytes on every machine, negative values included:
    // an int32_t 258 becomes 2, 1, 0, 0.
    const U bits = static_cast<U>(value);
    for (size_t i = 0; i < sizeof(T); ++i) out->push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

// Reads little-endian numbers from a body, never past its end.
class BodyReader {
public:
    BodyReader(const uint8_t* data, size_t size) : data_(data), left_(size) {}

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

}  // namespace

// Replaces the whole record. `bitfield` may be null; otherwise, for a partly held file, it must be
// readable up to the rounded-up length computed below.
void FilesAvailability::UpdatePeerFile(int32_t peer, int32_t serial, int32_t have,
                                       const uint8_t* bitfield, uint32_t bitfield_hash,
                                       uint32_t total) {
    if (peer < 0 || serial < 0) return;
    if (static_cast<size_t>(peer) >= peers_.size()) peers_.resize(static_cast<size_t>(peer) + 1);
    std::vector<FileAvailability>& records = peers_[static_cast<size_t>(peer)].records;
    if (static_cast<size_t>(serial) >= records.size()) {
        // Serial 10 in an empty vector makes 139 - 1 = 138 records, 0 to 137. Growing may move the
        // records, so pointers from FindRecord must not be kept across an update.
        records.resize(static_cast<size_t>(serial) + kSpareRecords);
    }
    FileAvailability& record = records[static_cast<size_t>(serial)];
    record.have = have;
    record.bitfield_hash = bitfield_hash;
    // A count of none or of everything already says which parts the peer has, so the bitfield is
    // stored only for a count in between.
    if (bitfield && have != 0 && static_cast<uint32_t>(have) != total) {
        // One bit per part, rounded up to whole 32-bit words: a total of 33 gives 64 / 32 = 2
        // words, 8 bytes.
        const size_t bytes = ((static_cast<size_t>(total) + 31) / 32) * 4;
        record.bitfield = ByteVector(bitfield, bytes);
    } else {
        record.bitfield = ByteVector();
    }
}

// Null means the table has no slot for the pair. A slot made only by growth is returned too, with
// its default values.
const FilesAvailability::FileAvailability* FilesAvailability::FindRecord(int32_t peer,
                                                                         int32_t serial) const {
    if (peer < 0 || serial < 0 || static_cast<size_t>(peer) >= peers_.size()) return nullptr;
    const std::vector<FileAvailability>& records = peers_[static_cast<size_t>(peer)].records;
    if (static_cast<size_t>(serial) >= records.size()) return nullptr;
    return &records[static_cast<size_t>(serial)];
}

void FilesAvailability::RemovePeer(int32_t peer) {
    if (peer < 0 || static_cast<size_t>(peer) >= peers_.size()) return;
    // Swapping with an empty vector also releases the memory, which clear() need not do. The
    // peer's slot stays, so the numbers of later peers do not shift.
    std::vector<FileAvailability>().swap(peers_[static_cast<size_t>(peer)].records);
}

void FilesAvailability::ForgetFile(int32_t serial) {
    if (serial < 0) return;
    for (PeerAvailability& peer : peers_) {
        if (static_cast<size_t>(serial) < peer.records.size()) {
            // Reset in place, since erasing would move every later serial down by one.
            peer.records[static_cast<size_t>(serial)] = FileAvailability();
        }
    }
}

bool FilesAvailability::FindPeerWithEntry(int32_t serial, uint32_t total) const {
    if (serial < 0) return false;
    for (const PeerAvailability& peer : peers_) {
        if (static_cast<size_t>(serial) >= peer.records.size()) continue;
        const int32_t have = peer.records[static_cast<size_t>(serial)].have;
        // The count must be above 0 even when the total is 0, so an untouched record does not pass
        // as a complete empty file.
        if (have > 0 && static_cast<uint32_t>(have) >= total) return true;
    }
    return false;
}

// Layout: a 64-bit peer count, then per peer a 64-bit record count, then per record the have
// count, the bitfield length (32 bits each) and the bitfield bytes. Spare records are written as
// well.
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
    // The count is checked against the bytes left before anything is allocated for it.
    if (!reader.Read(&peer_count) || !reader.CanHold(peer_count, kMinPeerBytes)) return false;
    std::vector<PeerAvailability> peers(static_cast<size_t>(peer_count));
    for (size_t p = 0; p < peers.size(); ++p) {
        uint64_t record_count = 0;
        if (!reader.Read(&record_count) || !reader.CanHold(record_count, kMinRecordBytes)) {
            return false;
        }
        // What is not stored keeps its value, as for a record that stays.
        std::vector<FileAvailability>& records = peers[p].records;
        if (p < peers_.size()) records = peers_[p].records;
        records.resize(static_cast<size_t>(record_count));
        for (FileAvailability& record : records) {
            uint32_t length = 0;
            if (!reader.Read(&record.have) || !reader.Read(&length) ||
                !reader.ReadBytes(length, &record.bitfield)) {
                return false;
            }
        }
    }
    // The new table replaces the old only here, so a body that fails halfway leaves the current
    // one unchanged.
    peers_ = std::move(peers);
    return true;
}

bool FilesAvailability::operator==(const FilesAvailability& other) const {
    if (peers_.size() != other.peers_.size()) return false;
    for (size_t p = 0; p < peers_.size(); ++p) {
        const std::vector<FileAvailability>& mine = peers_[p].records;
        const std::vector<FileAvailability>& theirs = other.peers_[p].records;
        if (mine.size() != theirs.size()) return false;
        for (size_t i = 0; i < mine.size(); ++i) {
            // The hash is left out, as it is in the stored form, so a table read back can equal
            // the one that was written.
            if (mine[i].have != theirs[i].have || !(mine[i].bitfield == theirs[i].bitfield)) {
                return false;
            }
        }
    }
    return true;
}
