/*
 * Cuts a file into equal pieces, digests them chunk by chunk and builds the bencoded metadata from
 * the results. The constructor fixes the piece length, the piece count and the size of the result
 * arrays; HashBuffer then fills the slots of the pieces it is given and counts them. BuildMetadata
 * reads those arrays, so it must wait until IsDone. Whether the key yields a secret decides the
 * path: without one the plain digests are published, with one each piece is encrypted in place,
 * digested again, and the plain digests are stored only in encrypted form.
 */
#include "sync/fs/jobs/torrent_hasher.h"

#include <algorithm>
#include <cmath>

#include "sync/crypto/aes.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/hash_provider.h"
#include "sync/keys/sync_secret.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/benc_entity.h"
#include "sync/util/rolling_checksum.h"

namespace {

constexpr uint64_t kSmallestPiece = 1024;
// Doubling stops here, far beyond any setting, so that it cannot wrap.
constexpr uint64_t kLargestPiece = uint64_t{1} << 62;

// The value must not be 0, which doubling never changes. Starting from 1024 keeps the result a
// power of two: a target of 5000 gives 8192.
uint64_t DoubleUntil(uint64_t value, uint64_t target) {
    while (value < target && value < kLargestPiece) value *= 2;
    return value;
}

// A file without pieces has empty digest strings.
void SetBytes(BencodedDict* dict, const char* key, const ByteVector& bytes) {
    // data() of an empty vector may be null, so a real address is passed along with the length 0.
    static const char kNone = 0;
    const void* data = bytes.empty() ? static_cast<const void*>(&kNone) : bytes.data();
    dict->SetString(key, data, bytes.size());
}

}  // namespace

uint64_t CalcPieceSize(uint64_t size, uint64_t piece_count) {
    if (piece_count == 0) piece_count = 1;
    // Rounds up without adding to size first, which could wrap. 10,000,000 bytes in 3 pieces give
    // 3,333,334 each, and so a piece size of 4,194,304.
    const uint64_t each = size / piece_count + (size % piece_count != 0 ? 1 : 0);
    return DoubleUntil(kSmallestPiece, each);
}

uint64_t CalcPieceLengthFor(uint64_t length, int64_t min_piece_size, int64_t max_piece_size,
                            int32_t policy) {
    // Negative settings count as 0, since the cast would turn them into huge values; a maximum
    // below the minimum is raised to it.
    const uint64_t minimum = static_cast<uint64_t>(std::max<int64_t>(min_piece_size, 0));
    const uint64_t maximum =
        std::max(minimum, static_cast<uint64_t>(std::max<int64_t>(max_piece_size, 0)));
    uint64_t start;
    uint64_t target;
    // For 1 GiB the root is 32768 and the target 16384, which makes 65536 pieces.
    if (policy == 1) {
        start = kSmallestPiece;
        const uint64_t root = static_cast<uint64_t>(std::sqrt(static_cast<long double>(length)));
        target = std::min(maximum, root / 2);
    } else {
        // Aims at about 1024 pieces between the bounds: with 32 KiB and 2 MiB, 1 GiB gets 1 MiB
        // pieces, while 10 GiB would want 10 MiB and is held at 2 MiB, giving 5120 pieces. The
        // last doubling may pass a maximum that is no power of two.
        start = DoubleUntil(kSmallestPiece, minimum);
        target = std::min(maximum, length / 1024);
    }
    return DoubleUntil(start, target);
}

TorrentHasher::TorrentHasher(std::shared_ptr<TransferSettings> settings,
                             const std::shared_ptr<FolderKey>& key, uint64_t length,
                             uint64_t piece_length)
    : settings_(std::move(settings)), key_(key), length_(length), piece_length_(piece_length) {
    // Settled first, because the piece count below divides by it.
    if (piece_length_ == 0) piece_length_ = CalcPieceLength();
    // Rounds up without overflow: 100,000 bytes in pieces of 32768 give 99,999 / 32768 + 1 = 4.
    piece_count_ = length_ == 0 ? 0 : (length_ - 1) / piece_length_ + 1;
    // Without a key there is no provider and the digest size stays 0; HashBuffer and BuildMetadata
    // then fail.
    if (key_) {
        provider_ = &key_->GetHashProvider();
        digest_size_ = static_cast<uint64_t>(provider_->CreateHash2()->GetDigestSize());
        if (key_->CanEncrypt()) {
            secret_ = key_->GetSecret();
            if (secret_) encryption_key_ = secret_->GetEncryptionKey();
        }
    }
    // Sized in full here and not resized while hashing, so that threads can write their own slots
    // without moving the memory under each other.
    piece_digests_.assign(piece_count_ * digest_size_, 0);
    if (secret_) encrypted_digests_.assign(piece_count_ * digest_size_, 0);
    rolling_checksums_.assign(piece_count_ * 4, 0);
}

uint64_t CalcPieceLengthFor(const TransferSettings* settings, uint64_t length) {
    int64_t minimum = 32768;
    int64_t maximum = 2097152;
    int32_t policy = 0;
    if (settings) {
        minimum = settings->Get<int>(TS_torrent_min_piece_size);
        maximum = settings->Get<int>(TS_torrent_max_piece_size);
        policy = settings->Get<int>(TS_torrent_piece_size_policy);
    }
    return CalcPieceLengthFor(length, minimum, maximum, policy);
}

uint64_t TorrentHasher::CalcPieceLength() const {
    return CalcPieceLengthFor(settings_.get(), length_);
}

bool TorrentHasher::AdoptPieceDigests(const ByteVector& digests) {
    if (secret_ || digest_size_ == 0 || digests.size() != piece_digests_.size()) return false;
    piece_digests_ = digests;
    uint64_t known = 0;
    for (uint64_t i = 0; i < piece_count_; ++i) {
        const uint8_t* slot = piece_digests_.data() + i * digest_size_;
        if (std::any_of(slot, slot + digest_size_, [](uint8_t byte) { return byte != 0; })) ++known;
    }
    // Replaces the count instead of adding to it, so digests are to be adopted before any chunk is
    // hashed.
    hashed_pieces_.store(known);
    return true;
}

bool TorrentHasher::HashBuffer(uint8_t* data, uint64_t size, uint64_t file_offset) {
    if (!provider_ || !data) {
        failed_.store(true);
        return false;
    }
    uint64_t index = file_offset / piece_length_;
    uint64_t position = 0;
    uint64_t hashed = 0;
    // Bytes beyond the last piece are ignored, so a file that grew cannot write past the arrays.
    while (index < piece_count_ && position < size) {
        // The last piece takes what remains: for 100,000 bytes and pieces of 32768, piece 3 has
        // 100,000 - 98,304 = 1696 bytes.
        uint64_t n = index == piece_count_ - 1 ? length_ - index * piece_length_ : piece_length_;
        // Never past the bytes given: a file that shrank is caught by the
        // reader at its end.
        n = std::min(n, size - position);
        uint8_t* piece = data + position;
        const uint64_t piece_offset = index * piece_length_;

        // The digest and the rolling checksum cover the plain data, so both must be taken before
        // the encryption below overwrites the piece.
        ByteVector digest = provider_->CreateHash2()->Update(piece, n).Final();
        std::copy(digest.begin(), digest.end(), piece_digests_.begin() + index * digest_size_);
        const uint32_t rolling = RollingChecksum(piece, n).GetValue();
        uint8_t* slot = rolling_checksums_.data() + index * 4;
        // Stored with the high byte first, whatever the processor's own order.
        slot[0] = static_cast<uint8_t>(rolling >> 24);
        slot[1] = static_cast<uint8_t>(rolling >> 16);
        slot[2] = static_cast<uint8_t>(rolling >> 8);
        slot[3] = static_cast<uint8_t>(rolling);

        if (secret_) {
            uint8_t offset_bytes[8];
            for (int i = 0; i < 8; ++i) {
                // Low byte first on every machine: offset 32768 becomes 0, 128 and six zeros.
                offset_bytes[i] = static_cast<uint8_t>(piece_offset >> (8 * i));
            }
            // The IV depends only on the key, the plain digest and the offset, so hashing an
            // unchanged file again gives the same encrypted digests.
            std::unique_ptr<BaseHash> iv_hash = provider_->CreateHash2();
            iv_hash->UpdateVector(encryption_key_);
            iv_hash->UpdateVector(digest);
            iv_hash->Update(offset_bytes, sizeof offset_bytes);
            ByteVector iv = iv_hash->Final();
            // AES takes a 16-byte IV; the rest of a longer digest is cut off.
            iv.resize(16);
            if (!AesCtrCrypt(piece, static_cast<size_t>(n), encryption_key_, piece_offset, iv)) {
                // The pieces of this call are not counted, so IsDone stays false for a hasher that
                // fails here.
                failed_.store(true);
                return false;
            }
            ByteVector encrypted = provider_->CreateHash2()->Update(piece, n).Final();
            std::copy(encrypted.begin(), encrypted.end(),
                      encrypted_digests_.begin() + index * digest_size_);
        }
        // A short piece also advances by a full length, which carries position to size or beyond
        // and ends the loop.
        position += piece_length_;
        ++index;
        ++hashed;
    }
    // Counted only after the slots are written: the atomic makes them visible to a thread that
    // sees the new count.
    hashed_pieces_.fetch_add(hashed);
    return true;
}

bool TorrentHasher::BuildMetadata(ByteVector* metadata, ByteVector* info_hash) const {
    if (failed_.load() || !provider_) return false;
    BencodedDict top;
    top.InsertCopy("info", BencodedDict());
    BencodedDict* info = top.GetDict("info");
    // Bencoded integers carry no width: the 64-bit form writes the same bytes.
    info->SetInt64("piece length", static_cast<int64_t>(piece_length_));
    info->SetInt64("length", static_cast<int64_t>(length_));
    // In the plain form the info hash covers the piece digests alone; in the encrypted form it
    // covers the whole serialized metadata.
    if (!secret_) {
        SetBytes(info, "pieces", piece_digests_);
        SetBytes(info, "rp", rolling_checksums_);
        *metadata = BencEntity::SerializeToByteVector(top);
        *info_hash = provider_->CreateHash2()->UpdateVector(piece_digests_).Final();
        return true;
    }
    // The rolling checksums describe plain data and are left out of this form.
    SetBytes(info, "pieces", encrypted_digests_);
    // The plain digests travel only encrypted: padded, then CBC under an IV
    // derived from them and the key.
    ByteVector padded = piece_digests_;
    if (!AesPkcs7Pad(padded)) return false;
    std::unique_ptr<BaseHash> iv_hash = provider_->CreateHash2();
    iv_hash->UpdateVector(padded);
    iv_hash->UpdateVector(encryption_key_);
    ByteVector iv = iv_hash->Final();
    iv.resize(16);
    // The encryption works on a copy, so that the IV written in front of the ciphertext is the one
    // derived above.
    ByteVector chain = iv;
    if (!AesCbcEncryptVector(padded, encryption_key_, chain)) return false;
    // The IV leads, because a reader needs it to decrypt. Four digests of 20 bytes are padded from
    // 80 to 96 and end up as 112 bytes.
    ByteVector epieces = iv;
    epieces.insert(epieces.end(), padded.begin(), padded.end());
    SetBytes(info, "epieces", epieces);
    *metadata = BencEntity::SerializeToByteVector(top);
    *info_hash = provider_->CreateHash2()->UpdateVector(*metadata).Final();
    return true;
}
