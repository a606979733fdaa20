// The operations through which an entry changes over its life: version times
// for local changes and the ranking of two versions, selection, placeholders
// and ignoring, the count and bitmap of present pieces, the description of
// the file on disk, and binding to a tree node.
//
// Every change of a stored field sets changed_since_saved so that the folder
// database saves the entry; a change that peers see also marks the entry's
// nodes, so that the tree hash follows, and a change of what this device
// holds marks their availability stale.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "sync/fs/entry_torrents.h"
#include "sync/fs/handles/sync_handle.h"
#include "sync/fs/jobs/torrent_hasher.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/hash_provider.h"
#include "sync/keys/user_identity.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/digest/base_hash.h"
#include "sync/util/file_kinds.h"
#include "sync/util/posix/thrsync_posix.h"
#include "sync/util/util_helpers.h"

namespace {

// A file or named stream with content: it has pieces.
bool IsSized(const SyncFileEntry& entry) {
    const int32_t type = entry.GetType();
    return (type == kEntryFile || type == kEntryStream) && entry.GetSize() != 0;
}

// The entry whose selection counts: a named stream's owning file.
const SyncFileEntry& SelectionHolder(const SyncFileEntry& entry) {
    const SyncFileEntry* at = &entry;
    while (at->GetType() == kEntryStream) {
        const SyncFileEntry* parent = at->GetParent();
        if (!parent) break;
        at = parent;
    }
    return *at;
}

// What this device holds of the entry changed.
void MarkAvailability(const SyncFileEntry& entry) {
    if (SyncNode* node = entry.GetNode()) node->SetHashDirty(true);
    if (SyncNode* node = entry.GetEncryptedNode()) node->SetHashDirty(true);
}

// The description of a file that is no longer there.
void ResetInPlace(SyncFileEntry::PVInfo& pvi) {
    pvi.Reset();
    pvi.write_times = false;
}

// Unsigned bytes, a proper prefix before the longer text.
bool GreaterBytes(const ByteVector& a, const ByteVector& b) {
    return std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());
}

// A sized file that this device no longer holds: no pieces, no bitmap, no
// description of a local copy, no transfer.
void DropLocalContent(SyncFileEntry& entry, EntryTorrents& torrents, const char* reason) {
    entry.SetHaveCount(0, -1);
    if (entry.GetExtra()) {
        SyncFileEntry::ExtraInfo& extra = entry.GetOrCreateExtra();
        extra.piece_bitmap.clear();
        ResetInPlace(extra.pvi);
    }
    entry.RemoveTorrentFile(torrents, reason);
}

// Flags that say what this device holds of an entry, for CopyLocalState.
constexpr uint32_t kLocalFlags =
    SyncFileEntry::kInvalidated | SyncFileEntry::kSelectedForDl |
    SyncFileEntry::kSelectChildrenForDl | SyncFileEntry::kIgnored |
    SyncFileEntry::kPendingDiskOperation | SyncFileEntry::kForceUpdate |
    SyncFileEntry::kStreamAsFile | SyncFileEntry::kDlFailed | SyncFileEntry::kHasRemoteCopy |
    SyncFileEntry::kWaitingFullIndexFromRemote | SyncFileEntry::kEverHadRemoteCopy;

}  // namespace

// ---- version times, state and ranking --------------------------------------------------

int64_t SyncFileEntry::GetNextTime(const FolderKey& key) const {
    const int64_t now = GetCachedWallSeconds();
    if (owner_ != key.GetPeerId() && time_ >= now)
        return time_ == INT64_MAX ? INT64_MAX : time_ + 1;
    return now;
}

bool SyncFileEntry::IsAcceptablePeerTime(int64_t time, int64_t limit) {
    if (limit <= 0) return true;
    return time <= GetCachedWallSeconds() + limit;
}

void SyncFileEntry::SetCreatedLocally(const FolderKey& key) {
    bits_.state = kStateCreated;
    time_ = GetNextTime(key);
    flags_ |= kChangedSinceSaved;
    SetOwner(key);
    MarkChanged();
}

void SyncFileEntry::SetDeletedLocally(const FolderKey& key, EntryTorrents& torrents) {
    // The time follows the owner the entry had before this change.
    const int64_t next = GetNextTime(key);
    bits_.state = kStateDeleted;
    time_ = next;
    flags_ = (flags_ & ~(kPlaceholder | kExistsOnDisk)) | kChangedSinceSaved;
    SetOwner(key);
    MarkChanged();
    SetRealTimes(-1, -1);
    if (IsSized(*this)) DropLocalContent(*this, torrents, "file deleted locally");
    if (GetType() != kEntryStream) {
        fileId_ = SyncFileInfo::FileID();
        flags_ |= kChangedSinceSaved;
    }
}

void SyncFileEntry::SetOwnerId(const PeerID& peer, const FolderKey& key) {
    uint8_t user[kUserSize] = {};
    if (key.IsManaged()) {
        const auto& managed = static_cast<const ManagedFolderKey&>(key);
        static const ByteVector kNoId;
        const ByteVector& id = managed.GetIdentity() ? managed.GetIdentity()->GetId() : kNoId;
        HARD_ASSERT(id.size() == kUserSize);
        memcpy(user, id.data(), kUserSize);
    }
    if (owner_ == peer && memcmp(GetUser(), user, kUserSize) == 0) return;
    owner_ = peer;
    if (cold_ || !std::all_of(user, user + kUserSize, [](uint8_t b) { return b == 0; }))
        memcpy(Cold().user, user, kUserSize);
    flags_ |= kChangedSinceSaved;
    MarkChanged();
}

ByteVector SyncFileEntry::GetUserKey() const {
    return ByteVector(GetUser(), kUserSize);
}

uint32_t SyncFileEntry::GetState(bool recursive) const {
    if (!recursive || bits_.state != kStateCreated) return bits_.state;
    const SyncFileEntry* child = this;
    for (const SyncFileEntry* parent = GetParent(); parent; parent = parent->GetParent()) {
        if (child->GetType() != kEntryStream && parent->GetType() != kEntryFolder)
            return kStateDeleted;
        if (parent->GetState() != kStateCreated) return parent->GetState();
        child = parent;
    }
    return kStateCreated;
}

bool SyncFileEntry::IsCreated(bool recursive) const {
    return GetState(recursive) == kStateCreated;
}

const char* SyncFileEntry::StateToString(uint32_t state) {
    switch (state) {
        case kStateInvalid:
            return "invalid";
        case kStateCreated:
            return "created";
        case kStateDeleted:
            return "deleted";
        default:
            return "unknown";
    }
}

const char* SyncFileEntry::TypeToString(int32_t type) {
    switch (type) {
        case kEntryFile:
            return "file";
        case kEntryFolder:
            return "folder";
        case kEntrySymlink:
            return "symlink";
        case kEntryEmptyFile:
            return "empty";
        case kEntryStream:
            return "stream";
        default:
            return "unknown";
    }
}

bool SyncFileEntry::IsNewerThan(const SyncFileEntry& other, const FolderKey& key,
                                bool encrypted) const {
    if (owner_ == other.owner_) {
        // One device's versions follow its event counter, then its clock.
        const bool counted = otime_ != 0 && other.otime_ != 0;
        if (counted && otime_ != other.otime_)
            return static_cast<uint64_t>(otime_) > static_cast<uint64_t>(other.otime_);
        if (!counted && time_ != other.time_) return time_ > other.time_;
        // One version, its content's hash known on one side only: a file
        // indexed without it gets it once a device hashes it to serve it.
        // The copy with the hash wins, or the copy without it would replace
        // it on the device that hashed it and turn its serving into a
        // download of the file it holds.
        if (fileHash_.IsEmpty() != other.fileHash_.IsEmpty()) return other.fileHash_.IsEmpty();
        if (counted) return false;
    } else {
        // A version written where times are kept beats one written where
        // they are not, when nothing else tells the two apart.
        const bool mine = GetWriteTimes();
        const bool theirs = other.GetWriteTimes();
        if (mine != theirs &&
            (GetState() == kStateCreated) == (other.GetState() == kStateCreated) &&
            (GetType() == kEntryFile) == (other.GetType() == kEntryFile) && size_ == other.size_ &&
            fileHash_.IsEmpty() && other.fileHash_.IsEmpty())
            return mine && !theirs;
        if (time_ != other.time_) return time_ > other.time_;
        if (fileHash_.size() != other.fileHash_.size())
            return fileHash_.size() > other.fileHash_.size();
    }
    const HashProvider& provider = key.GetHashProvider();
    if (encrypted) {
        const std::shared_ptr<SyncSecret> secret = key.GetSecret();
        return GreaterBytes(CalcEncryptedEntryHash(secret.get(), provider),
                            other.CalcEncryptedEntryHash(secret.get(), provider));
    }
    return GreaterBytes(CalcEntryHash(provider), other.CalcEntryHash(provider));
}

ByteVector SyncFileEntry::CalcEntryHash(const HashProvider& provider) const {
    // Every node of a tree hashes its entry: the direct writer spares the
    // dictionary, and the buffer its allocation.
    thread_local std::string bytes;
    bytes.clear();
    if (!AppendPlainMain(bytes)) {
        BencodedDict main;
        SerializeMain(main, false, nullptr);
        bytes = main.SerializeToString();
    }
    std::unique_ptr<BaseHash> digest = provider.CreateHash0();
    digest->Update(bytes.data(), bytes.size());
    return digest->Final();
}

ByteVector SyncFileEntry::CalcEncryptedEntryHash(const SyncSecret* secret,
                                                 const HashProvider& provider) const {
    BencodedDict main;
    SerializeMain(main, true, secret);
    std::unique_ptr<BaseHash> digest = provider.CreateHash0();
    const std::string bytes = main.SerializeToString();
    digest->Update(bytes.data(), bytes.size());
    return digest->Final();
}

// ---- plain setters -----------------------------------------------------------------------

void SyncFileEntry::SetFileHash(const FolderKey& key, const ByteVector& bytes, int64_t size,
                                uint32_t total_pieces) {
    fileHash_.Assign(bytes);
    size_ = size;
    totalPieces_ = total_pieces;
    flags_ |= kChangedSinceSaved;
    MarkChanged();
    CalcInfoHash(key);
}

void SyncFileEntry::SetFileID(const SyncFileInfo::FileID& id) {
    fileId_ = id;
    flags_ |= kChangedSinceSaved;
}

void SyncFileEntry::SetFileIDFromInfo(const SyncFileInfo& info) {
    SetFileID(info.GetFileID());
}

void SyncFileEntry::ResetFileID() {
    if (GetType() == kEntryStream) return;
    SetFileID(SyncFileInfo::FileID());
}

void SyncFileEntry::SetStreamStoredAsFile(bool on) {
    if (HasFlag(kStreamAsFile) == on) return;
    SetFlag(kStreamAsFile, on);
    flags_ |= kChangedSinceSaved;
}

void SyncFileEntry::SetSelectChildrenForDownload(bool on) {
    if (HasFlag(kSelectChildrenForDl) == on) return;
    SetFlag(kSelectChildrenForDl, on);
    flags_ |= kChangedSinceSaved;
}

void SyncFileEntry::CopySelectChildren(const SyncFileEntry& other) {
    SetSelectChildrenForDownload(other.HasFlag(kSelectChildrenForDl));
}

uint32_t SyncFileEntry::ErrorToFSErrorType(int error, uint32_t fallback) {
    // Linux answers EPERM where a file is protected against change (the
    // immutable or append-only flag, a sticky folder, another owner's
    // times): like a denied access, the file cannot be written until the
    // user frees it, so it belongs in the same list.
    if (error == EACCES || error == EPERM) return 2;
    // The file layer's code for a locked or busy file.
    if (error == 300) return 1;
    return fallback;
}

// ---- selection, placeholders, ignoring -----------------------------------------------------

void SyncFileEntry::SetSelectedForDownload(bool on) {
    if (HasFlag(kSelectedForDl) != on) {
        if (on) SetFlag(kPendingDiskOperation, false);
        SetFlag(kSelectedForDl, on);
        flags_ |= kChangedSinceSaved;
        MarkAvailability(*this);
    }
    // A selected entry is never a placeholder; an unselected one never
    // selects its children.
    const bool selected = HasFlag(kSelectedForDl);
    if (selected && HasFlag(kPlaceholder)) {
        SetFlag(kPlaceholder, false);
        flags_ |= kChangedSinceSaved;
    }
    if (!selected && HasFlag(kSelectChildrenForDl)) {
        SetFlag(kSelectChildrenForDl, false);
        flags_ |= kChangedSinceSaved;
    }
}

void SyncFileEntry::SetPlaceholder(bool on) {
    if (HasFlag(kPlaceholder) == on) return;
    SetFlag(kPlaceholder, on);
    flags_ |= kChangedSinceSaved;
    if (on) {
        // Callers deselect before they make a placeholder.
        SOFT_ASSERT(!IsSelectedForDownload());
        if (HasFlag(kSelectedForDl)) {
            SetFlag(kSelectedForDl, false);
            MarkAvailability(*this);
        }
    }
    if (!HasFlag(kSelectedForDl) && HasFlag(kSelectChildrenForDl)) {
        SetFlag(kSelectChildrenForDl, false);
        flags_ |= kChangedSinceSaved;
    }
}

void SyncFileEntry::SetIgnored(bool on) {
    const bool was = HasFlag(kIgnored);
    // What was ignored is made again on disk; a file's pieces decide for it.
    if (was && !on && !IsSized(*this) && GetState(true) == kStateCreated)
        SetFlag(kPendingDiskOperation, true);
    if (was != on) flags_ |= kChangedSinceSaved;
    SetFlag(kIgnored, on);
}

bool SyncFileEntry::IsPlaceholder(bool recursive) const {
    if (HasFlag(kPlaceholder)) return true;
    if (!recursive) return false;
    for (const SyncFileEntry* up = GetParent(); up; up = up->GetParent())
        if (up->HasFlag(kPlaceholder)) return true;
    return false;
}

bool SyncFileEntry::IsSelectedForDownload() const {
    return SelectionHolder(*this).HasFlag(kSelectedForDl);
}

bool SyncFileEntry::HasSelectChildrenForDownload() const {
    for (const SyncFileEntry* at = this; at; at = at->GetParent())
        if (at->HasFlag(kSelectChildrenForDl)) return true;
    return false;
}

bool SyncFileEntry::IsSelectedForSync() const {
    if (GetState() != kStateCreated || !IsSelectedForDownload()) return false;
    if (flags_ & (kInvalidated | kIgnored)) return false;
    if (GetType() == kEntryStream) return true;
    const SyncFileEntry* parent = GetParent();
    return !parent || parent->GetType() == kEntryFolder;
}

// ---- pieces ------------------------------------------------------------------------------

size_t SyncFileEntry::GetPieceBitmapSize(uint32_t total_pieces) {
    return static_cast<size_t>(((static_cast<uint64_t>(total_pieces) + 31) / 8) & ~uint64_t{3});
}

int64_t SyncFileEntry::CalcPieceSize(int64_t size, uint32_t total_pieces) {
    if (total_pieces == 0 || size <= 0) return 1024;
    // The hash jobs' rule, which stops doubling at 2^62, so the result fits.
    return static_cast<int64_t>(::CalcPieceSize(static_cast<uint64_t>(size), total_pieces));
}

bool SyncFileEntry::SetHavePieces(uint32_t count, const ByteVector* bitmap) {
    if (count != 0) {
        const bool selected = IsSelectedForDownload();
        if (GetState(true) != kStateCreated || !selected) {
            const auto path = GetFullPathFmt();
            LogMessage(LOG_FS, "Won't update pieces to (%u) for file %O, state: %d, selected: %d",
                       count, path.get(), static_cast<int32_t>(bits_.state),
                       static_cast<int32_t>(selected));
            return false;
        }
    }
    // Only a bitmap of exactly the kept size is copied: a shorter one would
    // be read past its end.
    const size_t bitmapSize = GetPieceBitmapSize(totalPieces_);
    if (bitmap && count < totalPieces_ && bitmap->size() != bitmapSize) {
        const auto path = GetFullPathFmt();
        LogMessage(LOG_FS,
                   "Won't update pieces to (%u) for file %O: bitmap of %Lu bytes, expected %Lu",
                   count, path.get(), static_cast<uint64_t>(bitmap->size()),
                   static_cast<uint64_t>(bitmapSize));
        return false;
    }
    if (count != havePieces_ && node_) {
        const auto path = GetFullPathFmt();
        DebugLog(LOG_FS | LOG_DETAIL3, "Update have pieces for entry %O, was: %u, now: %u",
                 path.get(), havePieces_, count);
    }
    const int64_t now = GetCachedWallSeconds();
    if (count == havePieces_) {
        if (count == 0) haveTime_ = now;
        return false;
    }
    MarkAvailability(*this);
    havePieces_ = count;
    haveTime_ = now;
    flags_ |= kChangedSinceSaved;
    if (count >= totalPieces_) {
        // A complete file keeps no bitmap.
        if (extra_) extra_->piece_bitmap.clear();
    } else if (bitmap) {
        GetOrCreateExtra().piece_bitmap.assign(bitmap->begin(), bitmap->begin() + bitmapSize);
    } else if (count == 0) {
        if (extra_) extra_->piece_bitmap.clear();
    }
    return true;
}

bool SyncFileEntry::HasPiece(uint32_t index) const {
    if (IsDownloaded(true)) return true;
    if (!extra_) return false;
    const ByteVector& bitmap = extra_->piece_bitmap;
    if (index / 8 >= bitmap.size()) return false;
    return (bitmap[index / 8] >> (index % 8)) & 1;
}

void SyncFileEntry::SetExistsOnDisk(bool on) {
    if (IsSized(*this)) {
        SetHavePieces(on ? totalPieces_ : 0, nullptr);
        return;
    }
    if (HasFlag(kExistsOnDisk) == on) return;
    SetFlag(kExistsOnDisk, on);
    flags_ |= kChangedSinceSaved;
}

void SyncFileEntry::OnDownloadFinished() {
    const auto path = GetFullPathFmt();
    // One line a file: the folder's own "added" and "updated" lines say it.
    DebugLog(LOG_FS | LOG_DETAIL3, "Finished downloading file %O", path.get());
    SetHaveCount(totalPieces_, -1);
    // Complete: no bitmap is kept.
    if (extra_) extra_->piece_bitmap.clear();
    SetFlag(kPlaceholder, false);
    flags_ |= kChangedSinceSaved;
}

void SyncFileEntry::SetInvalidated(bool on, EntryTorrents& torrents) {
    SetFlag(kInvalidated, on);
    flags_ |= kChangedSinceSaved;
    if (on && IsSized(*this)) DropLocalContent(*this, torrents, "file invalidated");
}

bool SyncFileEntry::IsPartiallyDownloaded() const {
    return IsSized(*this) && havePieces_ < totalPieces_;
}

bool SyncFileEntry::IsFileHashPending(const TransferSettings& settings) const {
    if (!fileHash_.IsEmpty()) return false;
    if (HasFlag(kWaitingFullIndexFromRemote)) return true;
    const PVInfo& on_disk = GetPVInfo();
    // The hash is awaited to learn whether the copy on disk is this version
    // already. A file of another size cannot be, and waiting would never end:
    // an owner that indexes lazily hashes the file only as a peer fetches it.
    if (on_disk.type == kEntryFile && on_disk.size != size_) return false;
    return on_disk.type != 0 && !settings.Get<bool>(TS_prefer_net_over_disk_operations);
}

bool SyncFileEntry::IsReadyForDownload(const TransferSettings& settings) const {
    if (!IsSized(*this) || GetState() != kStateCreated || !IsSelectedForDownload()) return false;
    if (flags_ & (kInvalidated | kIgnored | kForceUpdate)) return false;
    if (IsFileHashPending(settings)) return false;
    const SyncFileEntry* parent = GetParent();
    if (!parent) return true;
    return parent->IsDownloaded(true) && !parent->HasFlag(kInvalidated) &&
           !(parent->GetType() == kEntryFolder && parent->HasFlag(kPendingDiskOperation));
}

bool SyncFileEntry::NeedsDownload(const TransferSettings& settings) const {
    if (GetType() != kEntryFile) return false;
    if (IsFileHashPending(settings)) return true;
    return IsReadyForDownload(settings) && havePieces_ < totalPieces_;
}

int64_t SyncFileEntry::GetRemainingBytes() const {
    if (IsDownloaded(true) || GetState(true) != kStateCreated || !IsSized(*this)) return 0;
    if (totalPieces_ == 0) return size_;
    if (havePieces_ >= totalPieces_) return 0;
    const int64_t piece = CalcPieceSize(size_, totalPieces_);
    const ByteVector* bitmap =
        extra_ && !extra_->piece_bitmap.empty() ? &extra_->piece_bitmap : nullptr;
    int64_t held = 0;
    if (!bitmap) {
        // Without a bitmap the count is all there is: pieces arrive from the
        // front, so the short last one is among the missing.
        if (__builtin_mul_overflow(static_cast<int64_t>(havePieces_), piece, &held)) return 0;
        return std::max<int64_t>(size_ - held, 0);
    }
    // The missing pieces themselves: every piece is full but the last.
    auto has = [bitmap](uint32_t i) {
        return i / 8 < bitmap->size() && ((*bitmap)[i / 8] >> (i % 8)) & 1;
    };
    int64_t missing = 0;
    for (uint32_t i = 0; i + 1 < totalPieces_; ++i)
        if (!has(i)) ++missing;
    int64_t remaining = 0;
    if (__builtin_mul_overflow(missing, piece, &remaining)) return size_;
    if (!has(totalPieces_ - 1)) {
        int64_t before = 0;
        if (!__builtin_mul_overflow(static_cast<int64_t>(totalPieces_ - 1), piece, &before))
            remaining += std::max<int64_t>(size_ - before, 0);
    }
    return std::min(remaining, size_);
}

bool SyncFileEntry::HasTorrentFile(const EntryTorrents& torrents) const {
    return torrents.HasTorrent(*this);
}

void SyncFileEntry::RemoveTorrentFile(EntryTorrents& torrents, const std::string& reason) {
    torrents.RemoveTorrent(*this, reason);
}

// ---- disk description and times -------------------------------------------------------------

void SyncFileEntry::SetPVInfo(const PVInfo& pvi) {
    if (GetPVInfo() == pvi) return;
    flags_ |= kChangedSinceSaved;
    MarkAvailability(*this);
    SetRealTimes(-1, -1);
    GetOrCreateExtra().pvi = pvi;
    const auto path = GetFullPathFmt();
    DebugLog(LOG_FS | LOG_DETAIL3, "Set new pvinfo for file %O = %O", path.get(), &extra_->pvi);
}

void SyncFileEntry::ResetPVInfo() {
    if (!extra_ || extra_->pvi.type == 0) return;
    flags_ |= kChangedSinceSaved;
    MarkAvailability(*this);
    ResetInPlace(extra_->pvi);
    const auto path = GetFullPathFmt();
    DebugLog(LOG_FS | LOG_DETAIL3, "Set new pvinfo for file %O = %O (reset)", path.get(),
             &extra_->pvi);
}

bool SyncFileEntry::UpdateFromFileInfo(const SyncFileInfo& info, int32_t acl_mode,
                                       bool write_times) {
    const int32_t type = GetType();
    if (type == kEntryStream) return true;
    SetRealTimes(-1, -1);
    mtime_ = info.GetModificationTime();
    ctime_ = info.GetCreationTime();
    perm_ = type == kEntryFolder ? 0755 : 0644;
    if ((type == kEntryFile || type == kEntryEmptyFile) && info.IsExecutable()) perm_ = 0755;
    fileId_ = info.GetFileID();
    if (type == kEntrySymlink) GetOrCreateExtra().link_content = info.GetLinkTarget();
    // A cloud store's tag tells its versions apart where times cannot.
    if (!info.GetETag().empty()) GetOrCreateExtra().etag = info.GetETag();
    flags_ |= kChangedSinceSaved;
    MarkChanged();
    if (extra_) extra_->acls.clear();
    if (acl_mode != 0 && info.Exists()) {
        FSAclMap acls = FSAcl::ReadFromPath(info, acl_mode);
        if (acls.empty()) return false;
        GetOrCreateExtra().acls = std::move(acls);
    }
    SetOwnerWriteTimes(write_times ? 2 : 1);
    return true;
}

bool SyncFileEntry::CheckUpdatedOnDisk(const SyncFileInfo& info, const FolderKey& key,
                                       const DiskCompareOptions& options) const {
    if (GetType() == kEntryStream) return false;
    if (HasFlag(kForceUpdate)) return true;
    const bool placeholder = HasFlag(kPlaceholder);
    if (placeholder && HasPlaceholderExtension(info.GetPath())) return !info.Exists();
    PVInfo expected(*this, key, false);
    // A placeholder's own file is not what this device wrote.
    if (placeholder) expected.etag_local = false;
    const PVInfo current(info, options.acl_mode);
    const bool matches =
        expected.Matches(current, options.tolerance, options.mtime_mode, options.ctime_mode);
    if (HasFlag(kInvalidated)) return IsSized(*this) ? false : matches;
    if (matches) return false;
    const auto path = GetFullPathFmt();
    LogMessage(LOG_FS, "Entry %O was updated, current state: %O, expected: %O", path.get(),
               &current, &expected);
    return true;
}

bool SyncFileEntry::CompareAcls(const SyncFileInfo& info, int32_t acl_mode) const {
    if (acl_mode == 0) return false;
    const FSAclMap current = FSAcl::ReadFromPath(info, acl_mode);
    if (!extra_) return !current.empty();
    if (extra_->pvi.AclsEqual(current)) return false;
    const auto path = GetFullPathFmt();
    LogMessage(LOG_FS, "%O cached  acls: %s", path.get(),
               FSAcl::MapToJson(extra_->pvi.acls).c_str());
    LogMessage(LOG_FS, "%O current acls: %s", path.get(), FSAcl::MapToJson(current).c_str());
    return true;
}

uint32_t SyncFileEntry::ApplyTimes(std::shared_ptr<SyncHandle>& handle, const std::string& path,
                                   int64_t mtime, int64_t ctime, const GeneralSettings* general) {
    if (!handle) handle = CreateSyncHandle(path, GetType());
    int32_t error = ENOENT;
    if (handle && handle->SetFileTimes(mtime, ctime, &error)) {
        SetRealTimes(-1, -1);
        flags_ |= kChangedSinceSaved;
        // A creation time cannot be written here: the file keeps the one it
        // was given when made. Taking the asked one as what the disk holds
        // would make the file look changed locally at its next event, and
        // that fresh local version would win over the peer's next edit.
        if (ctime != -1) {
            const SyncFileInfo info(path, 0);
            if (info.GetError() == 0 && info.Exists() && info.GetCreationTime() != ctime)
                SetRealTimes(-1, info.GetCreationTime());
        }
        return 0;
    }
    const std::string where = handle ? handle->GetPath() : path;
    const GeneralSettings& read = general != nullptr ? *general : *ProcessGeneralSettings();
    if (!read.ignore_mtime_assign_errors.load()) {
        LogMessage(LOG_FS, "SyncFileEntry: Failed to write attributes for file %s - %d",
                   where.c_str(), error);
        return ErrorToFSErrorType(error, 16);
    }
    // The storage keeps times of its own: remember them as the real ones.
    const SyncFileInfo info(path, 0);
    if (info.GetError() != 0 || !info.Exists()) {
        const int32_t readError = info.GetError() != 0 ? info.GetError() : ENOENT;
        LogMessage(LOG_FS, "SyncFileEntry: Failed to get mtime/ctime for file %s - %d",
                   where.c_str(), readError);
        return ErrorToFSErrorType(readError, 16);
    }
    SetRealTimes(info.GetModificationTime(), info.GetCreationTime());
    flags_ |= kChangedSinceSaved;
    LogMessage(LOG_FS, "SyncFileEntry: Can't change mtime/ctime to %t/%t, will use %t/%t - %d",
               mtime, ctime, GetRMTime(), GetRCTime(), error);
    return 0;
}

uint32_t SyncFileEntry::ReadRealTimes(const std::string& path) {
    const SyncFileInfo info(path, SyncFileInfo::kResolveFinalPath);
    const int error = info.GetError() != 0 ? info.GetError() : (info.Exists() ? 0 : ENOENT);
    if (error != 0) return error == 300 ? 1 : 2;
    SetRealTimes(info.GetModificationTime(), info.GetCreationTime());
    flags_ |= kChangedSinceSaved;
    return 0;
}

void SyncFileEntry::CopyLocalState(const SyncFileEntry& other) {
    SetPVInfo(other.GetPVInfo());
    SetSelectedForDownload(other.IsSelectedForDownload());
    SetHaveCount(IsSized(other) ? other.havePieces_ : 0, -1);
    SetPlaceholder(other.HasFlag(kPlaceholder));
    SetNameOnDisk(other.GetStoredNameOnDisk());
    if (other.extra_ && !other.extra_->piece_bitmap.empty())
        GetOrCreateExtra().piece_bitmap = other.extra_->piece_bitmap;
    else if (extra_)
        extra_->piece_bitmap.clear();
    fileId_ = other.fileId_;
    flags_ = (flags_ & ~kLocalFlags) | (other.flags_ & kLocalFlags) | kChangedSinceSaved;
    bits_.fsErrorType = other.bits_.fsErrorType;
    SetRealTimes(other.GetRMTime(), other.GetRCTime());
}

// ---- tree links ----------------------------------------------------------------------------

void SyncFileEntry::BindToNode(SyncNode* node) {
    const bool hadNameOnDisk = HasNameOnDisk();
    node_ = node;
    if (!extra_) return;
    ExtraInfo& extra = *extra_;
    // The tree names the entry from now on.
    extra.own_path = PathVector();
    extra.root_path.clear();
    if (hadNameOnDisk && node) {
        const char* current = node->GetNameOnDisk();
        const bool absolute = extra.disk_path.IsAbsolute() || (current && IsAbsolutePath(current));
        if (absolute)
            node->SetNameOnDisk(extra.disk_path.ToString());
        else if (!extra.disk_path.empty())
            node->SetNameOnDisk(extra.disk_path.back());
    }
    extra.disk_path = PathVector();
    if (hadNameOnDisk) flags_ |= kChangedSinceSaved;
    ReleaseExtraIfEmpty();
}

int SyncFileEntry::GetDepth() const {
    int depth = 0;
    for (const SyncNode* at = node_; at; at = at->GetParent()) ++depth;
    return depth;
}

bool SyncFileEntry::IsHashStale() const {
    return !node_ || (node_->GetFlags() & SyncNode::kEntryHashStale) != 0;
}

bool SyncFileEntry::IsEncryptedHashStale() const {
    return !encNode_ || (encNode_->GetFlags() & SyncNode::kEntryHashStale) != 0;
}

void SyncFileEntry::MarkNodeChanged() {
    if (node_) node_->SetChanged();
}

void SyncFileEntry::MarkEncryptedNodeChanged() {
    if (encNode_) encNode_->SetChanged();
}
