/*
 * Decides whether a folder entry may be transferred, and finds or builds the transfer when it may.
 * A request that names a path or an info hash is resolved to an entry through host_ and passed to
 * Load, which applies the entry checks of CanLoad and the login checks. Load then either hands
 * back the transfer registered for that path, if CanReuse agrees, or lets Create build and
 * register a new one. A refusal comes back as null or false, usually with a log line giving the
 * reason. The remaining methods use the same host_ to store metadata, react to broken metadata,
 * copy entry state and compute folder totals.
 */
#include "sync/fs/folder_transfer_gate.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "sync/fs/files_controller_listener.h"
#include "sync/fs/finished_transfer.h"
#include "sync/fs/fs_bridge.h"
#include "sync/fs/storage/sync_db.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/trash/sync_trash_folder.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/transfer_settings.h"

namespace {

// The queue priority of the job that drops broken metadata.
constexpr int32_t kDropMetadataPriority = 2;

// Peers after this version speak the second direct protocol and hash files
// on request themselves.
constexpr uint32_t kLastOldPeerVersion = 0x0205FFFF;

// The comparison is strict: 0x0205FFFF still counts as old and 0x02060000 is the first new value.
// Zero, which LoadByInfoHash passes, therefore counts as old.
bool IsNewPeer(uint32_t peer_version) {
    return peer_version > kLastOldPeerVersion;
}

// True for a file or stream with at least one byte. Folders, other entry types and empty files
// have no content to transfer, so CanLoad turns them away.
bool IsSized(const SyncFileEntry& entry) {
    return (entry.GetType() == kEntryFile || entry.GetType() == kEntryStream) &&
           entry.GetSize() != 0;
}

// Walks the tree's nodes in node order.
template <class Visit>
void ForEachEntry(const SyncFileEntryTree* tree, const Visit& visit) {
    // A missing tree visits nothing, which lets the totals below come out as zero without a check
    // of their own.
    if (!tree) return;
    for (SyncNode* node = tree->begin(); node != SyncFileEntryTree::end();
         node = SyncFileEntryTree::Next(node)) {
        // A node may carry no entry; such nodes are skipped, so the visitor can take a reference.
        if (const SyncFileEntry* entry = node->GetEntry()) visit(*entry);
    }
}

}  // namespace

// Checks the login against the entry itself. The info hash must be equal in every case, while the
// signature is compared only when the login supplies one.
bool TransferLoginRequisites::Matches(const SyncFileEntry& entry) const {
    // An entry without an info hash has nothing a peer could prove it knows.
    if (info_hash.empty() || entry.GetInfoHash().IsEmpty()) return false;
    if (!(entry.GetInfoHash() == info_hash)) return false;
    // Without a signature, an equal info hash is enough.
    if (signature.empty()) return true;
    // The size is compared first so that memcmp never reads past the end of a shorter signature.
    return signature.size() == SyncFileEntry::kSigSize &&
           memcmp(signature.data(), entry.GetSig(), SyncFileEntry::kSigSize) == 0;
}

// The gate owns the host and uses it without a null check throughout, so host must not be null.
FolderTransferGate::FolderTransferGate(std::unique_ptr<Host> host,
                                       std::shared_ptr<GeneralSettings> general)
    : host_(std::move(host)), general_(GeneralSettingsOrProcess(std::move(general))) {}

FolderTransferGate::~FolderTransferGate() = default;

// Null is replaced by a NullFileTransfers object, so after this call the other methods can use
// transfers_ without testing it.
void FolderTransferGate::SetTransfers(std::shared_ptr<FileTransfers> transfers) {
    transfers_ = transfers ? std::move(transfers) : std::make_shared<NullFileTransfers>();
}

// Tests the entry's own state first, then the limits that apply to starting a new transfer. The
// loaded argument is the transfer already registered for the path, or null. Load and Create both
// call this, so a new transfer passes these checks twice.
bool FolderTransferGate::CanLoad(SyncFileEntry* entry, const FileTransfer* loaded) {
    if (!entry || host_->IsClosed()) return false;
    const auto path = entry->GetFullPathFmt();
    if (!entry->IsCreated(true)) {
        LogMessage(LOG_FS, "FC[%O]: skipping load torrent for file %O - file should not exists",
                   &host_->GetLogKey(), path.get());
        return false;
    }
    if (!IsSized(*entry)) {
        LogMessage(LOG_FS,
                   "FC[%O]: skipping load torrent for file %O - file type can't be downloaded",
                   &host_->GetLogKey(), path.get());
        return false;
    }
    if (entry->HasFlag(SyncFileEntry::kIgnored)) {
        LogMessage(LOG_FS, "FC[%O]: skipping load torrent for file %O - file is in ignore list",
                   &host_->GetLogKey(), path.get());
        return false;
    }
    if (entry->HasFlag(SyncFileEntry::kPendingDiskOperation)) {
        LogMessage(LOG_FS, "FC[%O]: skipping load torrent for file %O - has fs error",
                   &host_->GetLogKey(), path.get());
        return false;
    }
    if (entry->HasFlag(SyncFileEntry::kForceUpdate)) {
        LogMessage(LOG_FS,
                   "FC[%O]: skipping load torrent for file %O - file is about to be re-indexed",
                   &host_->GetLogKey(), path.get());
        return false;
    }
    // The disk space, upload count and read-only checks below apply only to a new transfer. One
    // that is already loaded is not refused because a limit has been reached since.
    if (loaded) return true;
    // This splits the limits: an incomplete entry needs room on the drive, while a complete one
    // can only be uploaded and takes an upload slot.
    const bool downloaded = entry->IsDownloaded(true);
    if (!downloaded) {
        const uint64_t drive = host_->GetDriveId();
        // Bytes that other transfers have yet to write are counted too, since that space is still
        // shown as free. With 300 bytes unwritten and 200 remaining here, the drive must have room
        // for 500.
        const uint64_t unwritten = transfers_->GetUnwrittenBytes(drive);
        const int64_t remaining = entry->GetRemainingBytes();
        // A negative remainder becomes zero, because casting it to unsigned would turn it into a
        // huge demand for space.
        const uint64_t missing = remaining > 0 ? static_cast<uint64_t>(remaining) : 0;
        if (!transfers_->HasDiskSpace(drive, unwritten + missing)) {
            LogMessage(LOG_FS,
                       "FC[%O]: skipping load torrent for file %O - no disk space, tf_unwritten = "
                       "%Lu, fe_unwritten = %Lu",
                       &host_->GetLogKey(), path.get(), unwritten, missing);
            // The listener gets the same total that the check used, not just the part this file
            // needs.
            host_->GetListener().OnNoDiskSpace(entry, unwritten + missing);
            return false;
        }
    } else {
        const int32_t uploads = transfers_->GetActiveUploadCount();
        const int32_t limit = general_->max_active_uploads.load();
        // Reaching the limit already refuses: with a limit of 5, the fifth upload starts while 4
        // are active, and the sixth is turned away.
        if (uploads >= limit) {
            LogMessage(LOG_FS,
                       "FC[%O]: skipping load torrent for file %O - max number of uploads reached "
                       "(%d/%d)",
                       &host_->GetLogKey(), path.get(), uploads, limit);
            return false;
        }
    }
    // Only an incomplete entry is refused here, as it would have to be written. A complete file
    // can still be uploaded from a read-only file system.
    if (!downloaded && host_->GetSettings().Get<bool>(TS_fs_read_only)) {
        LogMessage(LOG_FS,
                   "FC[%O]: skipping load torrent for file %O - it doesn't exists locally on R/O "
                   "file system",
                   &host_->GetLogKey(), path.get());
        return false;
    }
    return true;
}

// Decides whether a peer may join a transfer that already exists for the entry's path. The first
// failed test ends the check, so the log names one reason even when several apply. The entry must
// not be null; Load has tested it before calling.
bool FolderTransferGate::CanReuse(SyncFileEntry* entry, const FileTransfer& loaded,
                                  const TransferLoginRequisites& requisites, int32_t kind) {
    const std::string path = entry->GetFullPath();
    // Transfers are looked up by path alone, so the one found may belong to another share that
    // uses the same path.
    if (!loaded.BelongsTo(*entry)) {
        LogMessage(LOG_FS,
                   "FC[%O]: won't connect peer to torrent %O, this path is used by another share",
                   &host_->GetLogKey(), &loaded);
        return false;
    }
    // A direct transfer can be joined only while it is seeding. This runs before the kind
    // comparison, so a non-seeding direct transfer is refused whatever kind was asked for.
    if (loaded.GetKind() == kFileTransferDirect &&
        loaded.GetState() != FileTransfer::kStateSeeding) {
        LogMessage(LOG_FS, "FC[%O]: won't connect peer to non-seeding direct torrent %O",
                   &host_->GetLogKey(), &loaded);
        return false;
    }
    if (loaded.GetKind() != kind) {
        LogMessage(LOG_FS, "FC[%O]: won't connect peer to torrent %O, type mismatch",
                   &host_->GetLogKey(), &loaded);
        return false;
    }
    if (loaded.IsDeleted()) {
        LogMessage(LOG_FS, "FC[%O]: won't connect peer to torrent %O in deleted state",
                   &host_->GetLogKey(), &loaded);
        return false;
    }
    if (loaded.GetState() == FileTransfer::kStatePostDownloadWork) {
        LogMessage(LOG_FS,
                   "FC[%O]: won't connect peer to torrent \"%s\" in post download work state",
                   &host_->GetLogKey(), path.c_str());
        return false;
    }
    if (const int32_t error = loaded.GetErrorKind(); error != 0) {
        LogMessage(LOG_FS, "FC[%O]: won't connect peer to torrent \"%s\" with error %d",
                   &host_->GetLogKey(), path.c_str(), error);
        return false;
    }
    // Load has already matched the login against the entry; this compares it with the login data
    // held by the transfer, which can differ if the transfer was made for another version of the
    // file.
    if (!(loaded.GetLoginRequisites() == requisites)) {
        LogMessage(LOG_FS, "FC[%O]: won't connect peer to torrent \"%s\", invalid login requisites",
                   &host_->GetLogKey(), path.c_str());
        return false;
    }
    return true;
}

// Runs the checks in order and returns null at the first refusal. A peer_version of zero is
// handled as an old peer.
std::shared_ptr<FileTransfer> FolderTransferGate::Load(SyncFileEntry* entry,
                                                       const TransferLoginRequisites& requisites,
                                                       int32_t kind, uint32_t peer_version) {
    if (!entry) return nullptr;
    const std::string path = entry->GetFullPath();
    // The lookup comes before CanLoad because its result decides whether the limits for new
    // transfers apply.
    std::shared_ptr<FileTransfer> loaded = transfers_->FindByPath(path);
    if (!CanLoad(entry, loaded.get())) return nullptr;
    const bool downloaded = entry->IsDownloaded(true);
    // All three conditions must hold. If a transfer is already loaded for the path, the old peer
    // still gets null but no indexing is requested. With lazy indexing off, the request goes on
    // and Create decides how to mark the metadata.
    if (!IsNewPeer(peer_version) && entry->GetFileHash().IsEmpty() &&
        host_->IsLazyIndexingEnabled()) {
        // An old peer cannot take a file whose metadata is not made yet: the
        // file is indexed now and the peer asks again.
        if (!loaded) host_->ForceIndex(*entry);
        return nullptr;
    }
    if (!requisites.Matches(*entry)) {
        LogMessage(LOG_FS, "FC[%O]: won't load torrent for file \"%s\", wrong login requisites",
                   &host_->GetLogKey(), path.c_str());
        return nullptr;
    }
    // Serving an entry that is still incomplete has to be allowed by this setting; complete
    // entries are not affected by it.
    if (!downloaded && !host_->GetSettings().Get<bool>(TS_seed_partially_completed_files)) {
        LogMessage(LOG_FS,
                   "FC[%O]: won't load torrent for file \"%s\", can't seend incomplete files",
                   &host_->GetLogKey(), path.c_str());
        return nullptr;
    }
    // A direct transfer needs the whole file locally, even when the setting above lets incomplete
    // files be seeded.
    if (kind == kFileTransferDirect && !downloaded) {
        LogMessage(LOG_FS,
                   "FC[%O]: won't load direct torrent for file \"%s\", does not exist locally",
                   &host_->GetLogKey(), path.c_str());
        return nullptr;
    }
    if (loaded) {
        // A transfer that cannot be joined ends the request with null; no second transfer is
        // created beside it.
        if (!CanReuse(entry, *loaded, requisites, kind)) return nullptr;
        return loaded;
    }
    const auto path_fmt = entry->GetFullPathFmt();
    DebugLog(LOG_FS | LOG_DETAIL3,
             "FC[%O]: load torrent request, will try to load torrent for file %O",
             &host_->GetLogKey(), path_fmt.get());
    return Create(entry, kind, peer_version);
}

// No peer version is known on this route, so zero is passed. A direct request then gets the older
// direct type, and a file without a file hash is indexed first when lazy indexing is on.
std::shared_ptr<FileTransfer> FolderTransferGate::LoadByInfoHash(
    const TransferLoginRequisites& requisites, int32_t kind) {
    SyncFileEntry* entry = host_->FindEntryByInfoHash(requisites.info_hash);
    if (!entry) return nullptr;
    return Load(entry, requisites, kind, 0);
}

std::shared_ptr<FileTransfer> FolderTransferGate::LoadForPath(
    const std::string& path, const TransferLoginRequisites& requisites, int32_t kind, int32_t tree,
    uint32_t peer_version) {
    SyncFileEntry* entry = host_->FindInTree(tree, path);
    if (!entry) return nullptr;
    // A login by path names the version by its file hash and signature: a
    // version of this entry is loaded as if its info hash had been named.
    const ByteVector file_hash = entry->GetFileHash().ToByteVector();
    // Follows the same rule as Matches, where an empty signature passes, but a supplied one also
    // requires the entry to be signed.
    const bool same_signature =
        requisites.signature.empty() ||
        (requisites.signature.size() == SyncFileEntry::kSigSize && entry->IsSigned() &&
         memcmp(requisites.signature.data(), entry->GetSig(), SyncFileEntry::kSigSize) == 0);
    if (requisites.info_hash == file_hash && same_signature) {
        // The caller's requisites are const, so a copy gets the entry's info hash while keeping
        // the signature. Load still applies Matches to it, so an entry without an info hash is
        // refused there.
        TransferLoginRequisites version = requisites;
        version.info_hash = entry->GetInfoHash().ToByteVector();
        return Load(entry, version, kind, peer_version);
    }
    // Requisites that do not name the file hash go on unchanged, so a login that gives the info
    // hash works by path as well.
    return Load(entry, requisites, kind, peer_version);
}

// Fills in the request, has the host complete it, then builds and registers the transfer. It
// returns null when the folder has no key, the kind is unknown or Make gives nothing.
std::shared_ptr<FileTransfer> FolderTransferGate::Create(SyncFileEntry* entry, int32_t kind,
                                                         uint32_t peer_version) {
    const FolderKey* key = host_->GetKey();
    if (!entry || !key) return nullptr;
    const std::shared_ptr<FileTransfer> loaded = transfers_->FindByPath(entry->GetFullPath());
    if (!CanLoad(entry, loaded.get())) return nullptr;

    FileTransferRequest request;
    request.kind = kind;
    request.peer_version = peer_version;
    request.entry = entry;
    FilesControllerListener& listener = host_->GetListener();
    // The listener is passed as a raw pointer, and left null once its deletion is pending so that
    // the new transfer does not hold on to an object about to go away.
    request.traffic_listener = listener.IsDeletePending() ? nullptr : &listener;
    // A file hash means the metadata exists. Without one, the flag is set only for a non-empty
    // regular file and only if the setting forces the owner to hash it; streams get false.
    if (!entry->GetFileHash().IsEmpty()) {
        request.has_metadata = true;
    } else {
        request.has_metadata =
            entry->GetType() == kEntryFile && entry->GetSize() != 0 &&
            host_->GetSettings().Get<bool>(TS_transfer_job_force_owner_to_hash_file);
    }
    switch (kind) {
        case kFileTransferArchive:
            request.type = FileTransferClass::kArchive;
            // Overrides the value worked out above: an archive transfer never claims metadata,
            // even if the entry has a file hash.
            request.has_metadata = false;
            break;
        case kFileTransferPieces:
            request.type = FileTransferClass::kPieces;
            break;
        case kFileTransferDirect:
            request.type =
                IsNewPeer(peer_version) ? FileTransferClass::kDirectV2 : FileTransferClass::kDirect;
            break;
        default:
            LogMessage(LOG_FS, "FC[%O]: won't load torrent for file \"%s\", unknown type %d",
                       &host_->GetLogKey(), entry->GetFullPath().c_str(), kind);
            return nullptr;
    }
    // Called after the type and flags are set and before Make, so the host sees the filled-in
    // request and Make sees what the host added.
    host_->CompleteRequest(request);

    std::shared_ptr<FileTransfer> transfer = transfers_->Make(request);
    if (!transfer) return nullptr;
    // The share id and SetUp come before Add, so a transfer is fully prepared by the time a lookup
    // by path can find it.
    transfer->SetShareId(key->GetId());
    transfer->SetUp();
    transfers_->Add(transfer);
    // An entry that is not complete is marked as downloading, and only once the transfer exists,
    // so a failed Make leaves the entry untouched.
    if (!entry->IsDownloaded(true)) entry->SetDownloading(true);
    return transfer;
}

// ---------------------------------------------------------------------------
// Metadata

bool FolderTransferGate::OnEntryMetadataLoaded(SyncFileEntry* entry, bool present, bool valid) {
    if (!entry) return false;
    const auto path = entry->GetFullPathFmt();
    const bool downloaded = entry->IsDownloaded(true);
    if (present && valid) return true;
    if (present) {
        // The complete file is on disk, so its metadata can be made again from the content.
        if (downloaded) {
            LogMessage(LOG_FS,
                       "FC[%O]: LoadTorrent: failed to load torrent for file %O, looks like meta "
                       "is broken, will rescan file",
                       &host_->GetLogKey(), path.get());
            host_->Reindex(*entry);
            return false;
        }
        LogMessage(LOG_FS,
                   "FC[%O]: LoadTorrent: failed to load torrent for file %O, looks like meta is "
                   "broken, will be redownloaded",
                   &host_->GetLogKey(), path.get());
        const ByteVector hash = entry->GetFileHash().ToByteVector();
        // The job captures the database pointer and the hash by value, so both stay valid until
        // the queued work runs. Without a database or a file hash there is nothing to drop.
        if (std::shared_ptr<SyncDb> db = host_->GetDb(); db && !hash.empty()) {
            // RemoveMetadata drops the pending copy first and writes nothing
            // while the database is in error.
            host_->QueueDiskWork([db, hash] { db->RemoveMetadata(hash); }, kDropMetadataPriority);
        }
        return true;
    }
    // Missing metadata is normal for an incomplete file, and also for a complete one that lazy
    // indexing has not hashed yet. Any other complete file is reindexed below.
    if (!downloaded) return true;
    if (entry->GetFileHash().IsEmpty() && host_->IsLazyIndexingEnabled()) return true;
    // The count is used only in the log line; unsized entries report zero.
    const uint64_t pieces = IsSized(*entry) ? entry->GetHaveCount() : 0;
    LogMessage(LOG_FS,
               "FC[%O]: LoadTorrent: wrong number of pieces %Lu for file %O without metadata",
               &host_->GetLogKey(), pieces, path.get());
    host_->Reindex(*entry);
    return false;
}

bool FolderTransferGate::PutMetadata(const SyncFileEntry& entry, const ByteVector& metadata) {
    // Metadata is kept by content: an entry without a file hash has no place
    // for it.
    SOFT_ASSERT(!entry.GetFileHash().IsEmpty());
    // The test is repeated after the assertion so that an empty hash is also refused where the
    // assertion does not stop execution.
    if (entry.GetFileHash().IsEmpty()) return false;
    return PutMetadata(entry.GetFileHash().ToByteVector(), metadata);
}

// Returns false when the hash is empty or there is no database; otherwise the result is the
// database's own.
bool FolderTransferGate::PutMetadata(const ByteVector& file_hash, const ByteVector& metadata) {
    SOFT_ASSERT(!file_hash.empty());
    const std::shared_ptr<SyncDb> db = host_->GetDb();
    if (file_hash.empty() || !db) return false;
    return db->PutMetadata(file_hash, metadata);
}

// Partial metadata is stored under the path hash and signature instead of the file hash, so an
// entry that has no file hash can be stored too.
bool FolderTransferGate::PutPartialMetadata(const SyncFileEntry& entry, const ByteVector& partial) {
    const std::shared_ptr<SyncDb> db = host_->GetDb();
    if (!db) return false;
    // Copies exactly kSigSize bytes, so GetSig must point to at least that many.
    return db->PutPartialMetadata(entry.GetPathHash(),
                                  ByteVector(entry.GetSig(), SyncFileEntry::kSigSize), partial);
}

// ---------------------------------------------------------------------------
// Other services

void FolderTransferGate::CopyEntryWithPVInfo(const SyncFileEntry& source,
                                             SyncFileEntry& target) const {
    target.SetFSErrorType(source.GetFSErrorType());
    target.SetSerial(source.GetSerial());
    const FolderKey* key = host_->GetKey();
    // A complete source gets PVInfo newly built with the folder key. An incomplete one, or any
    // when the key is missing, passes on its existing PVInfo if the source is created and the type
    // is not zero. Otherwise the target's is cleared so that no stale value remains.
    if (source.IsDownloaded(true) && key) {
        target.SetPVInfo(SyncFileEntry::PVInfo(source, *key, false));
    } else if (source.IsCreated(true) && source.GetPVInfo().type != 0) {
        target.SetPVInfo(source.GetPVInfo());
    } else {
        target.ResetPVInfo();
    }
    // A source without a stored name leaves the target's own name in place.
    if (source.HasNameOnDisk()) target.SetNameOnDisk(source.GetStoredNameOnDisk());
    target.SetFileId(source.GetFileId());
    target.SetFlag(SyncFileEntry::kInvalidated, source.HasFlag(SyncFileEntry::kInvalidated));
    target.SetPlaceholderExtension(source.GetPlaceholderExtension());
    if (source.GetType() == kEntryFolder && target.GetType() == kEntryFolder)
        target.CopySelectChildren(source);
    // Cleared whatever the source says, unlike kInvalidated, which is copied.
    target.SetFlag(SyncFileEntry::kWaitingFullIndexFromRemote, false);
}

// The limits concern only regular files on a bridge that uploads in parts; everything else returns
// true.
bool FolderTransferGate::CanTransferInParts(const SyncFileEntry& entry) const {
    if (entry.GetType() != kEntryFile) return true;
    const FSBridgeImplBase* bridge = host_->GetBridge();
    if (!bridge || !bridge->UploadsInParts()) return true;
    // Both conditions are needed. With a minimum part size of 100, a file of 100 bytes in two
    // pieces passes, while one of 99 bytes, or one with a single piece, does not.
    return entry.GetSize() >= bridge->GetMinPartSize() && entry.GetTotalPieces() > 1;
}

// Counts regular files that are created but not complete. Either output pointer may be null.
void FolderTransferGate::GetPendingDownloadStats(uint64_t* count, uint64_t* bytes) const {
    uint64_t files = 0, size = 0;
    ForEachEntry(host_->GetTree(), [&](const SyncFileEntry& entry) {
        if (entry.GetType() != kEntryFile || !entry.IsCreated(true) || entry.IsDownloaded(true))
            return;
        ++files;
        // Adds the full size, not the remaining bytes: a 100-byte file with 60 bytes present still
        // counts as 100.
        size += static_cast<uint64_t>(entry.GetSize());
    });
    if (count) *count = files;
    if (bytes) *bytes = size;
}

void FolderTransferGate::GetLocalFilesStats(uint64_t* count, uint64_t* bytes) const {
    uint64_t files = 0, size = 0;
    ForEachEntry(host_->GetTree(), [&](const SyncFileEntry& entry) {
        if (entry.GetType() != kEntryFile || !entry.IsDownloaded(true)) return;
        ++files;
        size += static_cast<uint64_t>(entry.GetSize());
    });
    if (count) *count = files;
    if (bytes) *bytes = size;
}

// The totals come from the trash folder's scan, not from the tree, and stay zero when there is no
// trash folder.
void FolderTransferGate::GetArchiveStats(uint64_t* count, uint64_t* bytes) const {
    // GetScanStats fills a 32-bit count, so it is received here and widened when stored through
    // count.
    uint32_t files = 0;
    uint64_t size = 0;
    if (const std::shared_ptr<SyncTrashFolder> trash = host_->GetTrash())
        trash->GetScanStats(&files, &size);
    if (count) *count = files;
    if (bytes) *bytes = size;
}

// ---------------------------------------------------------------------------
// A finished download

void FolderTransferGate::OnTorrentFinished(SyncFileEntry* entry,
                                           std::shared_ptr<FinishedTransfer> transfer) {
    if (!entry) return;
    DebugLog(LOG_FS | LOG_DETAIL3, "FC[%O]: torrent finished %O", &host_->GetLogKey(),
             entry->GetFullPathFmt().get());
    host_->SetupPostDownloadJob(*entry, std::move(transfer));
}

// ---------------------------------------------------------------------------
// What peers and the management client ask of the folder

bool FolderTransferGate::MatchesShareId(uint8_t flags, const ByteVector& id) const {
    const FolderKey* key = host_->GetKey();
    if (flags != 0 || !key) return false;
    return id == key->GetId();
}

// Returns the later of the newest entry time and the key's signing time, with zero standing in for
// a missing tree or key. A tree time of 100 and a key time of 250 give 250, so a newly signed key
// moves the timestamp even if no file changed.
int64_t FolderTransferGate::GetTreeTimestamp() const {
    const SyncFileEntryTree* tree = host_->GetTree();
    const FolderKey* key = host_->GetKey();
    const int64_t tree_time = tree ? tree->GetNewestEntryTime() : 0;
    const int64_t key_time = key ? key->GetSignTime() : 0;
    return std::max(tree_time, key_time);
}
