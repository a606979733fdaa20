#include "sync/torrent/peer_block_cipher.h"

#include <cstring>
#include <memory>

#include "sync/crypto/aes.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/hash_provider.h"
#include "sync/util/digest/base_hash.h"

namespace {

constexpr uint64_t kCipherBlock = 16;
constexpr size_t kBlockIvSize = 16;

}  // namespace

bool CryptPeerBlock(const FolderKey& key, const ByteVector& piece_hash, uint64_t piece_size,
                    uint64_t piece, uint64_t begin, uint8_t* data, uint64_t length) {
    if (length == 0) return true;
    if (!data || !key.CanEncrypt() || piece_hash.empty()) return false;
    std::shared_ptr<SyncSecret> secret = key.GetSecret();
    if (!secret) return false;
    const ByteVector data_key = secret->GetEncryptionKey();
    if (data_key.empty()) return false;

    // The vector is the one the metadata builder used for the piece, so
    // that the peer's copy hashes to the piece's encrypted hash.
    const uint64_t piece_offset = piece * piece_size;
    uint8_t offset_bytes[8];
    for (int i = 0; i < 8; ++i) offset_bytes[i] = static_cast<uint8_t>(piece_offset >> (8 * i));
    std::unique_ptr<BaseHash> hasher = key.GetHashProvider().CreateHash2();
    hasher->UpdateVector(data_key);
    hasher->UpdateVector(piece_hash);
    hasher->Update(offset_bytes, sizeof offset_bytes);
    ByteVector iv = hasher->Final();
    if (iv.size() < kBlockIvSize) return false;
    iv.resize(kBlockIvSize);

    const uint64_t offset = piece_offset + begin;
    const uint64_t lead = offset % kCipherBlock;
    if (lead == 0) return AesCtrCrypt(data, static_cast<size_t>(length), data_key, offset, iv);
    // The counter moves in whole cipher blocks: a block that starts inside
    // one is run from that block's start.
    ByteVector span(static_cast<size_t>(lead + length), 0);
    memcpy(span.data() + lead, data, static_cast<size_t>(length));
    if (!AesCtrCrypt(span.data(), span.size(), data_key, offset - lead, iv)) return false;
    memcpy(data, span.data() + lead, static_cast<size_t>(length));
    return true;
}
