// The database record of a file entry: written once per changed entry at each
// folder save and read once per entry when a folder starts, so both sides
// work on one growing vector and in place.
#include <cstring>
#include <string_view>
#include <vector>

#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/logging/pnlog.h"
#include "sync/util/file_kinds.h"
#include "sync/util/files/binary_serializer.h"

namespace {

// Record keys.
enum : uint8_t {
    // These numbers are stored in the database, so a key must keep its value for good. Serialize
    // writes none of the legacy keys; apart from kKeyLegacySkipped, the reader still applies them
    // to the current fields.
    kKeyPeerExtraKeys = 1,
    kKeyState = 2,
    kKeyTime = 3,
    kKeyType = 4,
    kKeyLegacyMTime = 5,
    kKeySize = 6,
    kKeyFileHash = 7,
    kKeyTotalPieces = 8,
    kKeyLinkContent = 9,
    kKeyPerm = 10,
    kKeyOwner = 11,
    kKeyEPart = 12,
    kKeySig = 13,
    kKeyHavePieces = 14,
    kKeyPieceBitmap = 15,
    kKeyPviType = 16,
    kKeyPviMTime = 17,
    kKeyPviSize = 18,
    kKeyPviHash = 19,
    kKeyNameOnDisk = 20,
    kKeyMTime = 21,
    kKeyRMTime = 22,
    kKeyLegacyInvalidated = 23,
    kKeyLegacySelectedForDl = 24,
    kKeyLegacyIgnored = 25,
    kKeyLegacyPendingDiskOperation = 26,
    kKeyLegacySkipped = 27,
    kKeyLegacyStreamAsFile = 28,
    kKeyNodeHash = 29,
    kKeyEncNodeHash = 30,
    kKeyOTime = 31,
    kKeyPath = 32,
    kKeyLegacyPlaceholder = 33,
    kKeyFileId = 34,
    kKeyUser = 35,
    kKeyPlaceholderExtension = 36,
    kKeyLegacySelectChildrenForDl = 37,
    kKeyFlags = 38,
    kKeyAcl = 39,
    kKeyPviAcl = 40,
    kKeyHaveTime = 41,
    kKeyFSErrorType = 42,
    kKeyExistsOnDisk = 43,
    kKeyPviETagLocal = 44,
    kKeyETag = 45,
    kKeyPviETag = 46,
    kKeyCTime = 47,
    kKeyRCTime = 48,
    kKeyPviCTime = 49,
    kKeyOwnerWriteTimes = 50,
    // Has to follow the highest key: ReadRecordChunks skips whatever lies above it, so a new key
    // 51 would be written but never read back.
    kLastKey = 50,
};

// The component chunks of a path record.
constexpr uint8_t kKeyPathComponent = 1;

constexpr size_t kFileIdSize = 16;

// What a key's chunk must be: its type (0: any, skipped) and, for byte
// values of one fixed size, that size (-1: any length).
struct ChunkShape {
    // Compared with the reader's chunk type before any value is fetched.
    uint8_t type;
    int16_t size;
};

// A key not listed here counts as bytes of any length. A new integer key therefore needs its own
// case, or the reader refuses every record that contains it.
constexpr ChunkShape Shape(uint8_t key) {
    using BS = BinarySerializer;
    switch (key) {
        case kKeyState:
        case kKeyType:
        case kKeyPviType:
        case kKeyLegacyInvalidated:
        case kKeyLegacySelectedForDl:
        case kKeyLegacyIgnored:
        case kKeyLegacyPendingDiskOperation:
        case kKeyLegacyStreamAsFile:
        case kKeyLegacyPlaceholder:
        case kKeyLegacySelectChildrenForDl:
        case kKeyFSErrorType:
        case kKeyExistsOnDisk:
        case kKeyPviETagLocal:
        case kKeyOwnerWriteTimes:
            return {BS::kUInt8, -1};
        case kKeyPerm:
        case kKeyFlags:
            return {BS::kUInt32, -1};
        case kKeyTime:
        case kKeyLegacyMTime:
        case kKeySize:
        case kKeyTotalPieces:
        case kKeyHavePieces:
        case kKeyPviMTime:
        case kKeyPviSize:
        case kKeyMTime:
        case kKeyRMTime:
        case kKeyOTime:
        case kKeyHaveTime:
        case kKeyCTime:
        case kKeyRCTime:
        case kKeyPviCTime:
            return {BS::kUInt64, -1};
        case kKeyOwner:
            // The length is pinned because the value is copied into a fixed array;
            // ReadRecordChunks checks it before the copy.
            return {BS::kBytes, static_cast<int16_t>(PeerID::kSize)};
        case kKeySig:
            return {BS::kBytes, static_cast<int16_t>(SyncFileEntry::kSigSize)};
        case kKeyUser:
            return {BS::kBytes, static_cast<int16_t>(SyncFileEntry::kUserSize)};
        case kKeyFileId:
            return {BS::kBytes, static_cast<int16_t>(kFileIdSize)};
        case kKeyLegacySkipped:
            return {0, -1};
        default:
            return {BS::kBytes, -1};
    }
}

// A digest as records keep it: 0, 20 or 32 bytes.
bool IsDigestSize(size_t size) {
    return size == 0 || size == FileHash::kSha1Size || size == FileHash::kSha256Size;
}

// Writes one chunk per ACL under the same key. The kind is not stored beside it, as ReadAcl takes
// it from the decoded object.
void WriteAcls(BinarySerializer& writer, uint8_t key, const FSAclMap& acls) {
    for (const auto& [type, acl] : acls) writer.WriteBytes(key, acl->Encode());
}

// Adds a record's ACL to the map unless its kind is there already; false (and
// logged) when the bytes are no ACL or an incomplete one.
bool ReadAcl(const BinarySerializer& reader, int32_t acl_mode, bool pvi, FSAclMap* acls) {
    std::unique_ptr<FSAclBase> acl = FSAcl::Decode(reader.GetByteVector(), acl_mode);
    if (!acl) {
        if (pvi)
            LogMessage(LOG_FS, "SyncFileEntry::%S() invalid acl (pvinfo) (corrupted database)",
                       "Construct");
        else
            LogMessage(LOG_FS, "SyncFileEntry::%S() invalid acl (corrupted database)", "Construct");
        return false;
    }
    if (!acl->IsComplete()) {
        const std::string text = FSAcl::ToText(*acl);
        if (pvi)
            LogMessage(LOG_FS, "SyncFileEntry::%S() invalid acl (pvinfo) %s", "Construct",
                       text.c_str());
        else
            LogMessage(LOG_FS, "SyncFileEntry::%S() invalid acl %s", "Construct", text.c_str());
        return false;
    }
    // Taken before the object is moved into the map. For a repeated kind the first ACL stays, and
    // the later one is dropped without failing the record.
    const int32_t type = acl->GetType();
    if (acls->find(type) == acls->end()) acls->emplace(type, std::move(acl));
    return true;
}

// A path record, root side first, into the own path (the disk path is
// emptied), or into views of the record's bytes.
bool ReadPathRecord(const uint8_t* data, size_t length, PathVector* own_path, PathVector* disk_path,
                    std::vector<std::string_view>* names) {
    // The caller passes either both paths or names. The views in names point into data, so that
    // buffer must outlive them. On failure the output may already hold the first components.
    BinarySerializer reader;
    if (!reader.Init(data, length)) {
        LogMessage(LOG_FS, "SyncFileEntry::%S() invalid path data", "ConstructPath");
        return false;
    }
    if (own_path) {
        *own_path = PathVector();
        *disk_path = PathVector();
    } else {
        names->clear();
    }
    uint8_t key = 0;
    while (reader.ParseNext(&key)) {
        // Stricter than the outer record, where unknown keys are skipped: leaving out a component
        // would silently turn the path into a different one.
        if (key != kKeyPathComponent || reader.GetChunkType() != BinarySerializer::kBytes) {
            LogMessage(LOG_FS, "SyncFileEntry::%S() unexpected key %u", "ConstructPath",
                       static_cast<uint32_t>(key));
            return false;
        }
        const char* name = reinterpret_cast<const char*>(reader.GetValue());
        if (own_path)
            own_path->push_back(std::string(name, reader.GetLength()));
        else
            names->emplace_back(name, reader.GetLength());
    }
    // The loop also ends when the reader cannot go on, so a damaged record has to be told apart
    // from a finished one here.
    return !reader.IsDamaged();
}

}  // namespace

// Writes chunks in an order that the reader partly depends on, since it applies them one by one
// and a later chunk can overwrite what an earlier one set. Fields at their empty value are mostly
// left out, which means that reading needs a freshly made entry: a missing chunk leaves the field
// as it was.
void SyncFileEntry::Serialize(ByteVector& out, const FileHash* node_hash,
                              const FileHash* enc_node_hash) const {
    out.clear();
    BinarySerializer writer(&out);
    const int32_t type = GetType();
    writer.WriteUInt8(kKeyState, static_cast<uint8_t>(bits_.state));
    writer.WriteUInt8(kKeyType, static_cast<uint8_t>(bits_.type));
    writer.WriteUInt64(kKeyTime, static_cast<uint64_t>(time_));
    if (type == kEntryFile || type == kEntryEmptyFile || type == kEntryStream) {
        writer.WriteUInt64(kKeySize, static_cast<uint64_t>(size_));
        // Empty content has neither hash nor pieces, so for size 0 both chunks are left out.
        if (size_ != 0) {
            writer.WriteBytes(kKeyFileHash, fileHash_.data(), fileHash_.size());
            writer.WriteUInt64(kKeyTotalPieces, totalPieces_);
        }
    }
    if (type == kEntrySymlink) writer.WriteBytes(kKeyLinkContent, GetLinkContent());
    if (type != kEntrySymlink && type != kEntryStream)
        writer.WriteUInt32(kKeyPerm, static_cast<uint32_t>(perm_));
    if (owner_.IsSet()) writer.WriteBytes(kKeyOwner, owner_.bytes, PeerID::kSize);
    if (otime_ != 0) writer.WriteUInt64(kKeyOTime, static_cast<uint64_t>(otime_));
    if (HasUser()) writer.WriteBytes(kKeyUser, GetUser(), kUserSize);
    if (HasStoredEPart()) writer.WriteBytes(kKeyEPart, extra_->epart);
    if (IsSigned()) writer.WriteBytes(kKeySig, GetSig(), kSigSize);
    if (havePieces_ != 0) writer.WriteUInt64(kKeyHavePieces, havePieces_);
    // Follows the piece count because the reader hands the count to SetHaveCount together with the
    // haveTime_ it has at that moment; the stored time, coming second, then has the last word.
    if (haveTime_ > 0) writer.WriteUInt64(kKeyHaveTime, static_cast<uint64_t>(haveTime_));
    if (bits_.fsErrorType != 0)
        writer.WriteUInt8(kKeyFSErrorType, static_cast<uint8_t>(bits_.fsErrorType));
    if (extra_ && !extra_->piece_bitmap.empty())
        writer.WriteBytes(kKeyPieceBitmap, extra_->piece_bitmap);

    const PVInfo& pvi = GetPVInfo();
    writer.WriteUInt8(kKeyPviType, static_cast<uint8_t>(pvi.type));
    // Unknown times and sizes are -1. They are stored as 0xFFFFFFFFFFFFFFFF and become -1 again
    // when the reader casts them back.
    writer.WriteUInt64(kKeyPviMTime, static_cast<uint64_t>(pvi.mtime));
    writer.WriteUInt64(kKeyPviCTime, static_cast<uint64_t>(pvi.ctime));
    writer.WriteUInt64(kKeyPviSize, static_cast<uint64_t>(pvi.size));
    writer.WriteBytes(kKeyPviHash, pvi.hash.data(), pvi.hash.size());
    writer.WriteUInt8(kKeyPviETagLocal, pvi.etag_local ? 1 : 0);
    writer.WriteBytes(kKeyPviETag, pvi.etag);
    // The ACLs here and the entry's own ones at the end use different keys, so that the reader can
    // keep the two maps apart.
    WriteAcls(writer, kKeyPviAcl, pvi.acls);

    const std::string nameOnDisk = GetStoredNameOnDisk();
    // Comes before the path in the record, which is why the reader only notes the name and
    // Construct applies it after the whole record is read.
    if (!nameOnDisk.empty()) writer.WriteBytes(kKeyNameOnDisk, nameOnDisk);
    writer.WriteUInt64(kKeyMTime, static_cast<uint64_t>(mtime_));
    writer.WriteUInt64(kKeyRMTime, static_cast<uint64_t>(GetRMTime()));
    writer.WriteUInt64(kKeyCTime, static_cast<uint64_t>(ctime_));
    writer.WriteUInt64(kKeyRCTime, static_cast<uint64_t>(GetRCTime()));
    if (extra_ && !extra_->peer_extra_keys.empty())
        writer.WriteBytes(kKeyPeerExtraKeys, extra_->peer_extra_keys);
    if (!HasDefaultPlaceholderExtension())
        writer.WriteBytes(kKeyPlaceholderExtension, PlaceholderExtension());
    if (fileId_.IsValid()) {
        ByteVector id;
        fileId_.AppendBytes(&id);
        writer.WriteBytes(kKeyFileId, id);
    }
    if (node_) {
        // An entry with a node but no hash given still gets a chunk, of length 0, which the reader
        // accepts as an empty digest.
        writer.WriteBytes(kKeyNodeHash, node_hash ? node_hash->data() : nullptr,
                          node_hash ? node_hash->size() : 0);
    }
    if (encNode_) {
        writer.WriteBytes(kKeyEncNodeHash, enc_node_hash ? enc_node_hash->data() : nullptr,
                          enc_node_hash ? enc_node_hash->size() : 0);
    }

    // The path is a record of its own, nested as one chunk.
    const size_t pathRecord = writer.BeginRecord(kKeyPath);
    // A node's names are taken from the root side without a list for the
    // usual depths: a save writes hundreds of thousands of records.
    const SyncNode* chain[kShallowDepth];
    // The chain runs from the entry up to the root side, so it is written from its end: for depth
    // 3 the order is chain[2], chain[1], chain[0]. A depth of 0 means the chain gave nothing, and
    // the names are then collected into a list.
    size_t depth = GetNodeChain(chain);
    if (depth > 0) {
        while (depth > 0) writer.WriteBytes(kKeyPathComponent, chain[--depth]->GetName());
    } else {
        std::vector<std::string_view> names;
        GetPathNames(&names);
        for (std::string_view name : names)
            writer.WriteBytes(kKeyPathComponent, name.data(), name.size());
    }
    writer.EndRecord(pathRecord);

    // Must precede kKeyExistsOnDisk. Reading the flags replaces flags_ as a whole and turns
    // kExistsOnDisk on; only the next chunk, if it is 0, turns it off again.
    writer.WriteUInt32(kKeyFlags, flags_);
    writer.WriteUInt8(kKeyExistsOnDisk, (flags_ & kExistsOnDisk) ? 1 : 0);
    if (!GetETag().empty()) writer.WriteBytes(kKeyETag, GetETag());
    writer.WriteUInt8(kKeyOwnerWriteTimes, static_cast<uint8_t>(bits_.ownerWriteTimes));
    WriteAcls(writer, kKeyAcl, GetAcls());
}

// Loads a record into an entry that keeps its own path. On false the entry may be partly filled
// and must not be used; a record without any path component also counts as a failure.
bool SyncFileEntry::Construct(const uint8_t* data, size_t length, int32_t acl_mode,
                              ByteVector* node_hash, ByteVector* enc_node_hash) {
    BinarySerializer reader;
    if (!reader.Init(data, length)) return false;

    std::string nameOnDisk;
    bool haveNameOnDisk = false;
    // The null names argument makes the path go into own_path instead of into views of the record.
    if (!ReadRecordChunks(reader, acl_mode, node_hash, enc_node_hash, GetOrCreateExtra(), nullptr,
                          &nameOnDisk, &haveNameOnDisk))
        return false;

    // The entry now equals its record, so a request to save that was itself stored in the flags no
    // longer applies. This has to come before Validate, whose failure sets kChangedSinceSaved
    // anew.
    flags_ &= ~(kChangedSinceSaved | kForceUpdate);
    if (haveNameOnDisk && !extra_->own_path.empty()) {
        SetNameOnDisk(nameOnDisk);
        // Cleared again because applying a name that came from the record is no change to it.
        flags_ &= ~kChangedSinceSaved;
    }
    // A failed check has reset the PVInfo, so the entry differs from its record and has to be
    // written once more.
    if (!extra_->pvi.Validate(false)) flags_ |= kChangedSinceSaved;
    return !extra_->own_path.empty();
}

// Loads a record without giving the entry a path of its own: the names are left in scratch as
// views into data, so the caller must use them while data is alive and before the next call clears
// them. With kNeedsOwnPath or kRejected the entry's plain fields may already have been changed.
SyncFileEntry::StoredRead SyncFileEntry::ConstructStored(const uint8_t* data, size_t length,
                                                         int32_t acl_mode, ByteVector* node_hash,
                                                         StoredRecordScratch& scratch) {
    BinarySerializer reader;
    if (!reader.Init(data, length)) return StoredRead::kRejected;

    // The scratch record is empty at every start: it is emptied whenever a
    // record is done with it.
    ExtraInfo& extra = scratch.extra;
    scratch.names.clear();
    std::string nameOnDisk;
    bool haveNameOnDisk = false;
    const bool read = ReadRecordChunks(reader, acl_mode, node_hash, nullptr, extra, &scratch.names,
                                       &nameOnDisk, &haveNameOnDisk);
    // A record with a name on disk is turned away because that name can only be set on an entry
    // with its own path, as Construct does. A failed read is tested first, so damage is reported
    // as kRejected even if such a name was seen.
    if (!read || haveNameOnDisk || scratch.names.empty()) {
        // The early exits have to empty the scratch too, or the next record would inherit ACLs,
        // ETags or a PVInfo from this one.
        extra = ExtraInfo();
        if (!read) return StoredRead::kRejected;
        return haveNameOnDisk ? StoredRead::kNeedsOwnPath : StoredRead::kRejected;
    }

    flags_ &= ~(kChangedSinceSaved | kForceUpdate);
    if (!extra.pvi.Validate(false)) flags_ |= kChangedSinceSaved;
    // The extra part is allocated only when the record filled something in it, so plain entries do
    // without that memory.
    if (HoldsExtraFields(&extra)) extra_ = std::make_unique<ExtraInfo>(std::move(extra));
    // Needed even after the move: a moved-from object is not guaranteed to be empty, and numbers
    // such as pvi.size could leak into the next record.
    extra = ExtraInfo();
    return StoredRead::kRead;
}

// Shared by both loaders, which differ in where the path and the extra fields go. Each chunk
// passes the range, type and size checks before its case runs. Fields are set as they are read and
// nothing is rolled back, so after false the targets hold a mix of old and new values.
bool SyncFileEntry::ReadRecordChunks(BinarySerializer& reader, int32_t acl_mode,
                                     ByteVector* node_hash, ByteVector* enc_node_hash,
                                     ExtraInfo& extra, std::vector<std::string_view>* names,
                                     std::string* name_on_disk, bool* have_name_on_disk) {
    uint8_t key = 0;
    while (reader.ParseNext(&key)) {
        // A key outside the known range costs only its own chunk, while a known key of the wrong
        // type or size fails the record.
        if (key == 0 || key > kLastKey) {
            LogMessage(LOG_FS, "SyncFileEntry::%S() unexpected key %u", "Construct",
                       static_cast<uint32_t>(key));
            continue;
        }
        const ChunkShape shape = Shape(key);
        if (shape.type == 0) continue;
        if (reader.GetChunkType() != shape.type) {
            LogMessage(LOG_FS, "SyncFileEntry::%S() unexpected chunk type %u for key %u",
                       "Construct", static_cast<uint32_t>(reader.GetChunkType()),
                       static_cast<uint32_t>(key));
            return false;
        }
        // Guards the copies into the owner, signature and user arrays below, which assume exactly
        // the full length. A shape size of -1 skips the check.
        if (shape.size >= 0 && reader.GetLength() != static_cast<size_t>(shape.size)) {
            LogMessage(LOG_FS, "SyncFileEntry::%S() unexpected size %z for key %u", "Construct",
                       static_cast<uint64_t>(reader.GetLength()), static_cast<uint32_t>(key));
            return false;
        }

        switch (key) {
            case kKeyState:
                // Keeps the low four bits: a stored 0x13 becomes 3.
                bits_.state = reader.GetUInt8() & 15;
                break;
            case kKeyType:
                bits_.type = reader.GetUInt8() & 15;
                break;
            case kKeyTime:
                time_ = static_cast<int64_t>(reader.GetUInt64());
                break;
            case kKeySize:
                size_ = static_cast<int64_t>(reader.GetUInt64());
                break;
            case kKeyTotalPieces:
                totalPieces_ = static_cast<uint32_t>(reader.GetUInt64());
                break;
            case kKeyPerm:
                perm_ = static_cast<int32_t>(reader.GetUInt32());
                break;
            case kKeyOTime:
                otime_ = static_cast<int64_t>(reader.GetUInt64());
                break;
            case kKeyHavePieces:
                // haveTime_ is only the value known so far; the kKeyHaveTime chunk that Serialize
                // writes next replaces it.
                SetHaveCount(static_cast<uint32_t>(reader.GetUInt64()), haveTime_);
                break;
            case kKeyHaveTime:
                haveTime_ = static_cast<int64_t>(reader.GetUInt64());
                break;
            case kKeyFSErrorType:
                bits_.fsErrorType = reader.GetUInt8();
                break;
            case kKeyOwnerWriteTimes:
                bits_.ownerWriteTimes = reader.GetUInt8() & 3;
                break;
            // Both keys fill the same field, so if a record had both, the later chunk would win.
            case kKeyLegacyMTime:
            case kKeyMTime:
                mtime_ = static_cast<int64_t>(reader.GetUInt64());
                break;
            case kKeyRMTime:
                // SetRealTimes takes both times at once. Each of the two cases passes the other
                // time back as it stands, so the chunks may come in either order.
                SetRealTimes(static_cast<int64_t>(reader.GetUInt64()), GetRCTime());
                break;
            case kKeyCTime:
                ctime_ = static_cast<int64_t>(reader.GetUInt64());
                break;
            case kKeyRCTime:
                SetRealTimes(GetRMTime(), static_cast<int64_t>(reader.GetUInt64()));
                break;

            case kKeyFlags:
                // A failed download is retried after a restart, and an entry
                // is taken to exist until the stored value says otherwise.
                flags_ = (reader.GetUInt32() & ~kDlFailed) | kExistsOnDisk;
                break;
            case kKeyExistsOnDisk:
                SetFlag(kExistsOnDisk, reader.GetUInt8() != 0);
                break;
            // The legacy flag keys each change one bit. They count only if no kKeyFlags chunk
            // follows, because that one overwrites them all.
            case kKeyLegacyInvalidated:
                SetFlag(kInvalidated, reader.GetUInt8() != 0);
                break;
            case kKeyLegacySelectedForDl:
                SetFlag(kSelectedForDl, reader.GetUInt8() != 0);
                break;
            case kKeyLegacyIgnored:
                SetFlag(kIgnored, reader.GetUInt8() != 0);
                break;
            case kKeyLegacyPendingDiskOperation:
                SetFlag(kPendingDiskOperation, reader.GetUInt8() != 0);
                break;
            case kKeyLegacyStreamAsFile:
                SetFlag(kStreamAsFile, reader.GetUInt8() != 0);
                break;
            case kKeyLegacyPlaceholder:
                SetFlag(kPlaceholder, reader.GetUInt8() != 0);
                break;
            case kKeyLegacySelectChildrenForDl:
                SetFlag(kSelectChildrenForDl, reader.GetUInt8() != 0);
                break;

            case kKeyFileHash:
                // Unlike the PVInfo digest, whose length is tested separately and whose bytes are
                // then taken as they are, this hash leaves the decision to AssignChecked.
                if (!fileHash_.AssignChecked(reader.GetValue(), reader.GetLength())) {
                    LogMessage(LOG_FS, "SyncFileEntry::%S() unexpected hash size %d", "Construct",
                               static_cast<int>(reader.GetLength()));
                    return false;
                }
                break;
            case kKeyPviHash:
                if (!IsDigestSize(reader.GetLength())) {
                    LogMessage(LOG_FS, "SyncFileEntry::%S() unexpected pv hash size %d",
                               "Construct", static_cast<int>(reader.GetLength()));
                    return false;
                }
                // Kept as stored, zero bytes included.
                extra.pvi.hash.Assign(reader.GetValue(), reader.GetLength());
                break;
            case kKeyOwner:
                reader.GetBytes(owner_.bytes, PeerID::kSize);
                break;
            case kKeySig:
                reader.GetBytes(sig_, kSigSize);
                break;
            case kKeyUser:
                reader.GetBytes(Cold().user, kUserSize);
                break;

            case kKeyPeerExtraKeys:
                reader.AssignTo(&extra.peer_extra_keys);
                break;
            case kKeyEPart:
                reader.AssignTo(&extra.epart);
                break;
            case kKeyPieceBitmap:
                reader.AssignTo(&extra.piece_bitmap);
                break;
            case kKeyLinkContent:
                reader.GetString(&extra.link_content);
                break;
            case kKeyETag:
                reader.GetString(&extra.etag);
                break;
            case kKeyPviETag:
                reader.GetString(&extra.pvi.etag);
                break;
            case kKeyPviType:
                // Not masked, unlike the entry's own type. A value that is no known type survives
                // loading, and Matches then rejects it in its default case.
                extra.pvi.type = reader.GetUInt8();
                break;
            case kKeyPviMTime:
                extra.pvi.mtime = static_cast<int64_t>(reader.GetUInt64());
                break;
            case kKeyPviCTime:
                extra.pvi.ctime = static_cast<int64_t>(reader.GetUInt64());
                break;
            case kKeyPviSize:
                extra.pvi.size = static_cast<int64_t>(reader.GetUInt64());
                break;
            case kKeyPviETagLocal:
                extra.pvi.etag_local = reader.GetUInt8() != 0;
                break;

            case kKeyNameOnDisk:
                // Only remembered here: the path it belongs to may not have been read yet.
                reader.GetString(name_on_disk);
                *have_name_on_disk = true;
                break;
            case kKeyPath:
                // Exactly one target is set, depending on whether the caller passed names. A bad
                // path fails the whole record.
                if (!ReadPathRecord(reader.GetValue(), reader.GetLength(),
                                    names ? nullptr : &extra.own_path,
                                    names ? nullptr : &extra.disk_path, names))
                    return false;
                break;
            case kKeyFileId:
                fileId_ = SyncFileInfo::FileID(reader.GetByteVector());
                break;
            case kKeyPlaceholderExtension: {
                // An unsuitable extension is ignored without failing the record, and the entry
                // keeps the one it had.
                const std::string extension = reader.GetString();
                // Longer texts never came from this system and would not fit.
                if (!extension.empty() && extension.size() <= kMaxPlaceholderExtension &&
                    IsPlaceholderExtension(extension))
                    SetPlaceholderExtension(extension);
                break;
            }
            case kKeyNodeHash:
            case kKeyEncNodeHash: {
                // Checked even if the caller does not want the value, so a malformed digest fails
                // the record under both loaders.
                if (!IsDigestSize(reader.GetLength())) {
                    LogMessage(LOG_FS, "SyncFileEntry::%S() unexpected size %z for key %u",
                               "Construct", static_cast<uint64_t>(reader.GetLength()),
                               static_cast<uint32_t>(key));
                    return false;
                }
                // ConstructStored passes no place for the second hash, which is then read over.
                ByteVector* out = key == kKeyNodeHash ? node_hash : enc_node_hash;
                if (out) reader.AssignTo(out);
                break;
            }
            case kKeyAcl:
                // Runs once per stored ACL and collects them by kind. One that cannot be decoded,
                // or is incomplete, fails the record rather than loading the entry with fewer
                // ACLs.
                if (!ReadAcl(reader, acl_mode, false, &extra.acls)) return false;
                break;
            case kKeyPviAcl:
                if (!ReadAcl(reader, acl_mode, true, &extra.pvi.acls)) return false;
                break;
            default:
                break;
        }
    }
    // A record cut short, or one the reader cannot follow, is not loaded in
    // part: what it held after the damage would be lost at the next save.
    return !reader.IsDamaged();
}

// Reads a path record that stands on its own, in the format nested under kKeyPath. The extra part
// is created and the former paths may be replaced even if this returns false, so the old path
// cannot be relied on after a failure.
bool SyncFileEntry::ConstructPath(const uint8_t* data, size_t length) {
    ExtraInfo& extra = GetOrCreateExtra();
    return ReadPathRecord(data, length, &extra.own_path, &extra.disk_path, nullptr);
}
