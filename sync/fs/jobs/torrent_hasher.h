// The piece metadata of a file: the file is cut into pieces of one
// power-of-two length, and every piece gets a digest and a rolling checksum;
// in folders whose secret can encrypt, every piece also gets the digest of its
// encrypted form. The metadata is the bencoded {"info": {...}} dictionary, and
// its info hash identifies the file's content.
//
// Threads: chunks of one file are hashed on any worker threads in any order;
// each writes only the slots of its own pieces, so HashBuffer needs no lock.
// The hashed-piece count and the failed flag are atomic. BuildMetadata runs
// once every piece is hashed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "sync/util/byte_vector.h"

class FolderKey;
class HashProvider;
class SyncSecret;
class TransferSettings;

// The smallest power of two of at least 1024 that is at least
// ceil(size / piece count): the piece length that a file's size and recorded
// piece count imply. A piece count of 0 is taken as one piece.
uint64_t CalcPieceSize(uint64_t size, uint64_t piece_count);

// The piece length of a new file of `length` bytes, from the piece-size
// settings (minimum, maximum, policy: 1 grows with the square root, any other
// value with length / 1024).
uint64_t CalcPieceLengthFor(uint64_t length, int64_t min_piece_size, int64_t max_piece_size,
                            int32_t policy);
// The same from the settings themselves (null: the built-in 32 KiB, 2 MiB and
// policy 0), as a hasher made with piece length 0 chooses it.
uint64_t CalcPieceLengthFor(const TransferSettings* settings, uint64_t length);

class TorrentHasher {
public:
    // A piece length of 0 lets the settings' rule choose it. A length of 0
    // gives no pieces.
    TorrentHasher(std::shared_ptr<TransferSettings> settings, const std::shared_ptr<FolderKey>& key,
                  uint64_t length, uint64_t piece_length);
    TorrentHasher(const TorrentHasher&) = delete;
    TorrentHasher& operator=(const TorrentHasher&) = delete;

    uint64_t CalcPieceLength() const;

    // Hashes the pieces that `size` bytes of file data starting at
    // `file_offset` (a multiple of the piece length) hold; the last piece of
    // the file may be short. With a secret the data is encrypted in place.
    // False when encrypting failed (the hasher is then failed).
    bool HashBuffer(uint8_t* data, uint64_t size, uint64_t file_offset);
    // The metadata and its info hash; false when hashing failed.
    bool BuildMetadata(ByteVector* metadata, ByteVector* info_hash) const;

    // The piece digests as they stand: piece i's at i x the digest size, all
    // zero while it is not hashed.
    const ByteVector& GetPieceDigests() const { return piece_digests_; }
    // Takes digests computed earlier (same layout, all zero for a piece not
    // known) and counts the known pieces as hashed; their rolling checksums
    // stay 0. False, and nothing taken, for another size or when the pieces
    // are encrypted, whose encrypted digests cannot be had this way.
    bool AdoptPieceDigests(const ByteVector& digests);

    uint64_t GetLength() const { return length_; }
    uint64_t GetPieceLength() const { return piece_length_; }
    uint64_t GetPieceCount() const { return piece_count_; }
    uint64_t GetDigestSize() const { return digest_size_; }
    uint64_t GetHashedPieces() const { return hashed_pieces_.load(); }
    bool IsDone() const { return hashed_pieces_.load() >= piece_count_; }
    bool IsFailed() const { return failed_.load(); }
    bool IsEncrypting() const { return secret_ != nullptr; }
    int64_t GetDriveId() const { return drive_id_.load(); }
    void SetDriveId(int64_t drive_id) { drive_id_.store(drive_id); }

private:
    std::shared_ptr<TransferSettings> settings_;
    // Keeps the provider alive: it may be the key itself.
    std::shared_ptr<FolderKey> key_;
    const HashProvider* provider_ = nullptr;
    std::shared_ptr<SyncSecret> secret_;
    ByteVector encryption_key_;
    uint64_t length_;
    uint64_t piece_length_;
    uint64_t piece_count_ = 0;
    uint64_t digest_size_ = 0;
    ByteVector piece_digests_;
    ByteVector encrypted_digests_;
    ByteVector rolling_checksums_;
    std::atomic<uint64_t> hashed_pieces_{0};
    std::atomic<bool> failed_{false};
    std::atomic<int64_t> drive_id_{-1};
};
