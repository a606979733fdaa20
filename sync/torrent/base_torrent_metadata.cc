// A transfer's metadata and the entries its peers send: the metadata is
// checked against the transfer's own geometry and against the entry's file
// hash before any piece hash in it is trusted; a peer's entry is taken only
// with a valid signature of the folder's key.
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "sync/crypto/aes.h"
#include "sync/fs/folder_transfer_gate.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/hash_provider.h"
#include "sync/keys/sync_secret.h"
#include "sync/lang/language_table.h"
#include "sync/lang/localize.h"
#include "sync/logging/pnlog.h"
#include "sync/torrent/base_torrent_file.h"
#include "sync/util/benc_entity.h"
#include "sync/util/benc_parser.h"

namespace {

// Both bounds are inclusive, 1 KiB to 32 MiB. Because the range is checked while the value is
// still signed, a negative length is refused before anything casts it to unsigned for use as a
// size.
constexpr int64_t kSmallestPieceLength = 1024;
constexpr int64_t kLargestPieceLength = 33554432;
// Only a floor: longer hashes pass too, since FillPieces derives the real hash size from the list
// itself.
constexpr size_t kSmallestPieceHash = 20;
constexpr size_t kIvSize = 16;

void SetError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

// Each byte is widened before its shift, because a plain byte promotes to int and a high one
// shifted by 24 would reach the sign bit. The bytes 00 00 01 02 give 258.
uint32_t ReadBigEndian32(const uint8_t* bytes) {
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
           uint32_t{bytes[3]};
}

// An absent key and an empty string both return an empty vector; only `present` tells them apart,
// and callers refuse the two with different error texts.
ByteVector StringValue(const BencodedDict& dict, const char* key, bool* present) {
    uint64_t length = 0;
    const char* bytes = dict.GetString(key, &length);
    *present = bytes != nullptr;
    if (!bytes) return ByteVector();
    return ByteVector(bytes, static_cast<size_t>(length));
}

}  // namespace

// Checks against the transfer's own entry. DirectTorrent calls ParseMetadataFor directly, since
// the entry it verifies may be one the sender supplied and the transfer has not yet taken over.
bool BaseTorrentFile::ParseMetadata(const uint8_t* buffer, size_t length, BencodedDict* dict,
                                    std::string* error) {
    return ParseMetadataFor(entry_, buffer, length, dict, error);
}

// The file hash and size come from `entry`, the piece count and piece size from the transfer. The
// info span and pieces_ are written before the final hash check, so they count only when this
// returns true. Some refusals leave `error` untouched, so a caller must cope with false and no
// text.
bool BaseTorrentFile::ParseMetadataFor(const SyncFileEntry& entry, const uint8_t* buffer,
                                       size_t length, BencodedDict* dict, std::string* error) {
    const bool has_hash = !entry.GetFileHash().IsEmpty();
    SOFT_ASSERT(has_hash);
    if (!has_hash || !dict) return false;
    // An entry without pieces has no geometry to check a hash list against;
    // such entries are refused before a transfer is made.
    if (piece_count_ == 0) return false;

    // Receives the start and end of the raw "info" value inside `buffer`. A null buffer leaves
    // `end` null and is refused below as not bencoded.
    const uint8_t* span[2] = {nullptr, nullptr};
    const uint8_t* end =
        buffer ? BencEntity::ParseElementSpan(buffer, dict, buffer + length, "info", span)
               : nullptr;
    if (!end || !span[0] || !dict->IsDict()) {
        SetError(error, LanguageText(kTextTorrentNotBencoded));
        return false;
    }
    // Kept as offset and length rather than as pointers: a value running from buffer + 10 to
    // buffer + 110 is stored as 10 and 100.
    SetInfoSpan(static_cast<uint64_t>(span[0] - buffer), static_cast<uint64_t>(span[1] - span[0]));

    const BencodedDict* info = dict->GetDict("info");
    if (removed_ || !info) return false;

    // With 0 as the fallback, metadata without this key fails the range check.
    const int64_t piece_length = info->GetInt64("piece length", 0);
    if (piece_length < kSmallestPieceLength || piece_length > kLargestPieceLength) {
        SetError(error, Strfmt_String(LanguageText(kTextTorrentBadPieceSize),
                                      static_cast<uint64_t>(piece_length)));
        return false;
    }
    const uint64_t received = static_cast<uint64_t>(piece_length);
    const uint64_t size = entry.GetSize() > 0 ? static_cast<uint64_t>(entry.GetSize()) : 0;
    // With several pieces the length must equal the transfer's, or the hashes would cover other
    // byte ranges. A single piece only has to span the file: for 1500 bytes, 1024 is refused and
    // 2048 accepted, even if piece_size_ is 4096.
    if ((received != piece_size_ && piece_count_ > 1) || (piece_count_ == 1 && received < size)) {
        Log("unexpected piece size: %z, local: %z", received, piece_size_);
        SetError(error, "wrong piece length");
        return false;
    }

    bool present = false;
    const ByteVector* pieces_for_hash = nullptr;
    ByteVector plain_list;
    if (folder_key_ && folder_key_->CanEncrypt()) {
        ByteVector encrypted = StringValue(*info, "epieces", &present);
        // The value is a 16-byte IV followed by the ciphertext, so exactly 16 bytes would leave
        // nothing to decrypt.
        if (!present || encrypted.size() <= kIvSize) {
            SetError(error, LanguageText(kTextTorrentNoPieceHashes));
            return false;
        }
        std::shared_ptr<SyncSecret> secret = folder_key_->GetSecret();
        if (!secret) return false;
        ByteVector iv(encrypted.data(), kIvSize);
        plain_list = ByteVector(encrypted.data() + kIvSize, encrypted.size() - kIvSize);
        // The padding must go before FillPieces divides the list. Three 20-byte hashes take 60
        // bytes and are padded to 64; 64 does not divide by 3, while the unpadded 60 gives 20
        // each.
        if (!AesCbcDecrypt(plain_list, secret->GetEncryptionKey(), iv) ||
            !AesPkcs7Unpad(plain_list)) {
            return false;
        }
        if (!FillPieces(plain_list, nullptr, "wrong epieces size", error)) return false;
    } else {
        plain_list = StringValue(*info, "pieces", &present);
        if (!present) {
            SetError(error, LanguageText(kTextTorrentNoPieceHashes));
            return false;
        }
        // The checksums are optional: without "rp" the pieces are still filled, each with checksum
        // 0.
        bool has_rolling = false;
        ByteVector rolling = StringValue(*info, "rp", &has_rolling);
        if (!FillPieces(plain_list, has_rolling ? &rolling : nullptr, "wrong pieces size", error)) {
            return false;
        }
        pieces_for_hash = &plain_list;
    }

    // Whole-buffer keys hash the metadata itself; the others hash the plain
    // "pieces" value.
    const uint8_t* hashed = nullptr;
    size_t hashed_length = 0;
    if (pieces_for_hash) {
        hashed = pieces_for_hash->empty() ? nullptr : pieces_for_hash->data();
        hashed_length = pieces_for_hash->size();
    }
    // Metadata that peers send may be another file's: a refusal, not a
    // broken invariant (a stored copy that fails is caught where it is read).
    if (!VerifyMetadataHash(entry, buffer, length, hashed, hashed_length)) {
        SetError(error, "Failed to verify metadata hash");
        return false;
    }
    return true;
}

// Needs a nonzero piece_count_, which ParseMetadataFor ensures before calling. A list of the wrong
// size returns before pieces_ is reset, so the earlier pieces stay.
bool BaseTorrentFile::FillPieces(const ByteVector& list, const ByteVector* rolling,
                                 const char* size_error, std::string* error) {
    const uint64_t hash_size = list.size() / piece_count_;
    if (IsDebugLogEnabled(LOG_FS | LOG_DETAIL3))
        Log("parse meta - piece hash size = %z", hash_size);
    // For 5 pieces, 100 bytes give 20 each and pass; 101 leave a remainder, and 95 give only 19,
    // below the floor.
    if (hash_size < kSmallestPieceHash || list.size() % piece_count_ != 0) {
        SetError(error, size_error);
        return false;
    }
    // A checksum list of another length than 4 bytes a piece is ignored.
    const bool use_rolling = rolling && rolling->size() == 4 * piece_count_;
    pieces_.Reset(piece_count_);
    for (uint64_t i = 0; i < piece_count_; ++i) {
        const uint32_t checksum = use_rolling ? ReadBigEndian32(rolling->data() + 4 * i) : 0;
        pieces_.Set(i, list.data() + i * hash_size, static_cast<size_t>(hash_size), checksum);
    }
    return true;
}

// Without a folder key there is no hash provider, so the check fails rather than being skipped.
bool BaseTorrentFile::VerifyMetadataHash(const SyncFileEntry& entry, const uint8_t* buffer,
                                         size_t length, const uint8_t* pieces,
                                         size_t pieces_length) {
    if (!folder_key_) return false;
    std::unique_ptr<BaseHash> hash = folder_key_->GetHashProvider().CreateHash2();
    if (folder_key_->IsEncryptedFolder()) {
        hash->Update(buffer, length);
    } else if (pieces_length != 0) {
        hash->Update(pieces, pieces_length);
    }
    return hash->Final() == entry.GetFileHash().ToByteVector();
}

// ---------------------------------------------------------------------------
// Entries from peers

std::unique_ptr<SyncFileEntry> BaseTorrentFile::ParsePeerFileEntry(const BencodedDict& peer_entry) {
    if (!folder_key_ || !controller_) return nullptr;
    auto entry = std::make_unique<SyncFileEntry>(*folder_key_, entry_.GetRootPath(), peer_entry,
                                                 controller_->Policy().GetPosixAclMode(), '/',
                                                 controller_->GetSharedGeneralSettings().get());
    // A type or state of 0 means the dictionary did not yield a usable entry, so its signature is
    // not even tried.
    const bool valid_type = entry->GetType() != 0 && entry->GetState() != 0;
    // Nothing is written to entry_ here: the caller gets the verified entry and decides when to
    // adopt it, which DirectTorrent does on the core thread once verification ends. Null means
    // refused.
    if (valid_type && folder_key_->VerifyFileSignature(*entry)) {
        controller_->GetTransferGate().CopyEntryWithPVInfo(entry_, *entry);
        return entry;
    }
    if (valid_type) {
        Log("unable to verify file entry signature");
    } else {
        Log("unable to construct file entry from dict");
    }
    return nullptr;
}

// Copies the transfer's entry over the live one in the tree, then announces it, so listeners see
// the new content. The result says only whether a live entry was there.
bool BaseTorrentFile::InsertFileEntryFromPeer(const PeerID* peer, uint32_t /*flags*/) {
    SyncFileEntry* tree = entry_ref_.Get();
    if (tree && controller_) {
        *tree = entry_;
        entry_ref_.Reset(tree);
        // Metadata is stored only for an entry that has a file hash.
        if (!tree->GetFileHash().IsEmpty())
            controller_->GetTransferGate().PutMetadata(*tree, metadata_);
        controller_->Reports().NotifyEntryChanged(tree);
        // The folder passes it on: the index of local copies learns the hash
        // a lazily indexed file only now has.
        controller_->Reports().NotifyLocalFileUpdated(tree);
        // Only the entry's owner is credited with all its pieces; another sender, or no peer at
        // all, changes no availability.
        if (peer && *peer == tree->GetOwner()) {
            controller_->Changes().RefreshAvailability(*tree, *peer, tree->GetTotalPieces());
            tree->SetFlag(SyncFileEntry::kHasRemoteCopy | SyncFileEntry::kEverHadRemoteCopy, true);
        }
        controller_->Changes().MarkChanged();
        const uint32_t short_id = peer ? peer->GetShortId() : 0u;
        const std::unique_ptr<StringSerializable> dump = tree->GetAllFmt();
        if (IsDebugLogEnabled(LOG_FS | LOG_DETAIL3))
            Log("insert file entry from peer [%04X]: %O", short_id, dump.get());
    }
    // The controller's next pass deletes a transfer removed meanwhile: the
    // job that runs this still holds a reference on it.
    return tree != nullptr;
}
