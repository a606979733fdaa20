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

class HashProvider;

class FilesAvailability {
public:
    struct FileAvailability {
        // Empty: no copy kept. Bit i (bit i % 8 of byte i / 8) is piece i.
        ByteVector bitfield;
        // -1: unknown (the peer does not want the file).
        int32_t have = 0;
        // The first four digest bytes of the peer's bitfield; 0: unknown.
        uint32_t bitfield_hash = 0;
        // The peer serves pieces of its partial copy.
        bool seeds = true;
    };
    struct PeerAvailability {
        std::vector<FileAvailability> records;
        // The provider of the peer's last update (not owned; may be null).
        const HashProvider* hash_provider = nullptr;
    };
    // This device's side of a comparison, taken from its entry.
    struct OwnCopy {
        int32_t serial = -1;
        uint32_t total = 0;
        // The effective have count: 0 but for a file or stream with content.
        uint32_t have = 0;
        // The entry's piece bitmap; null or empty when it has none.
        const ByteVector* bitmap = nullptr;
    };

    // Pieces the peer has and this device lacks; with only_seeding, 0 for a
    // peer that does not serve its partial copy.
    uint32_t GetPiecesToDownload(int32_t peer, const OwnCopy& own, bool only_seeding) const;
    // Pieces this device has and the peer lacks.
    uint32_t GetPiecesToUpload(int32_t peer, const OwnCopy& own) const;
    // Stores what a peer has of the file with that serial; a negative index
    // or serial does nothing. The bitfield (null: none) is copied only while
    // the peer holds some but not all of `total` pieces, in whole 32-bit
    // words (bytes the given one lacks read as pieces it does not have).
    void UpdatePeerFile(int32_t peer, int32_t serial, int32_t have, const ByteVector* bitfield,
                        uint32_t bitfield_hash, uint32_t total, const HashProvider* provider);
    // Some peer's record of the file holds all of its `total` pieces.
    bool AnyPeerHasFile(int32_t serial, uint32_t total) const;
    bool PeerHasFile(int32_t peer, int32_t serial, uint32_t total) const;
    // The peer's record of the file, made when missing; null for a negative
    // index or serial.
    FileAvailability* GetRecord(int32_t peer, int32_t serial);
    // Null when there is no record.
    const FileAvailability* FindRecord(int32_t peer, int32_t serial) const;
    const PeerAvailability* FindPeer(int32_t peer) const;
    // Forgets everything of the peer; its index stays.
    void RemovePeer(int32_t peer);
    // Forgets what every peer has of the file with that serial: a new
    // version of it arrived.
    void ResetFile(int32_t serial);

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
    // The record, or null; an index or serial of -1 is a soft assertion.
    const FileAvailability* Lookup(int32_t peer, int32_t serial) const;
    // Equal counts: 1 when the digest of the own bitmap differs from the
    // peer's bitfield hash, else 0.
    uint32_t CompareHashes(int32_t peer, const FileAvailability& record, const OwnCopy& own) const;

    std::vector<PeerAvailability> peers_;
};
