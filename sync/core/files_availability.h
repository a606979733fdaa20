// What each peer of a folder has of each of its files: per peer (by its
// availability index) one record per entry serial number, with the peer's
// have count and, while it holds some but not all pieces, a copy of its piece
// bitfield. The files controller owns one per folder and keeps it across a
// restart in the folder's availability file, whose body is written by
// Serialize and read back by Deserialize:
//
//   8 bytes   peer count
//   per peer: 8 bytes record count
//     per record: 4 bytes have (signed), 4 bytes bitfield length, the bitfield
//
// all numbers little-endian. The bitfield hash and the seeding flag are not
// stored.
//
// Threads: one thread at a time (the core message thread or the core lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sync/util/byte_vector.h"

class FilesAvailability {
public:
    struct FileAvailability {
        // Empty: no copy kept.
        ByteVector bitfield;
        // -1: unknown (the peer does not want the file).
        int32_t have = 0;
        // 0: unknown.
        uint32_t bitfield_hash = 0;
        bool seeds = true;
    };
    struct PeerAvailability {
        std::vector<FileAvailability> records;
    };

    // Stores what a peer has of the file with that serial; a negative index
    // or serial does nothing. The bitfield (null: none) is copied only while
    // the peer holds some but not all of `total` pieces, in whole 32-bit
    // words.
    void UpdatePeerFile(int32_t peer, int32_t serial, int32_t have, const uint8_t* bitfield,
                        uint32_t bitfield_hash, uint32_t total);
    // Null when there is no record.
    const FileAvailability* FindRecord(int32_t peer, int32_t serial) const;
    // Forgets everything of the peer; its index stays.
    void RemovePeer(int32_t peer);
    // Forgets every peer's record of the file with that serial: a new
    // version of it arrived.
    void ForgetFile(int32_t serial);
    // Some peer's record of the file holds all of its `total` pieces.
    bool FindPeerWithEntry(int32_t serial, uint32_t total) const;

    void Serialize(ByteVector* out) const;
    // Reads a body of `size` bytes. Every count is checked against the bytes
    // left, so a damaged body never reads past its end nor makes a huge
    // allocation; false (and the records unchanged) when a count runs past
    // the end.
    bool Deserialize(const uint8_t* data, size_t size);

    size_t GetPeerCount() const { return peers_.size(); }
    const std::vector<PeerAvailability>& GetPeers() const { return peers_; }
    // The stored part (have counts and bitfields) is the same.
    bool operator==(const FilesAvailability& other) const;

private:
    std::vector<PeerAvailability> peers_;
};
