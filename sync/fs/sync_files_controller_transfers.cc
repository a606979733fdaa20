// The files controller's side of per-file transfers: whether a peer's
// request for a file gets a transfer and which one, the checks before (the
// entry, the requisites, the drive's space, the upload slots, a read-only
// file system) and after (the stored metadata), and the small services the
// transfers call back for (metadata, statistics).
//
// Threads: core message thread, except the metadata deletion, which runs on
// a disk thread of the folder's drive.
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "sync/core/folder_key.h"
#include "sync/core/global_settings.h"
#include "sync/core/run_context.h"
#include "sync/core/sync_error.h"
#include "sync/core/transfer_settings.h"
#include "sync/fs/entry_torrents.h"
#include "sync/fs/file_transfers.h"
#include "sync/fs/fs_bridge.h"
#include "sync/fs/fs_path_context.h"
#include "sync/fs/storage/sync_db.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/trash/sync_trash_folder.h"
#include "sync/fs/tree/sync_encrypted_file_tree.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/logging/pnlog.h"
#include "sync/util/files/drive_info.h"
#include "sync/util/files/sync_file_info.h"

namespace {

// Peers after this version speak the second direct protocol and hash files
// on request themselves.
constexpr uint32_t kLastOldPeerVersion = 0x0205FFFF;

// The queue priority of the job that drops broken metadata.
constexpr FCPriority kDropMetadataPriority = 2;

bool IsNewPeer(uint32_t peer_version) {
    return peer_version > kLastOldPeerVersion;
}

bool IsFileOrStream(const SyncFileEntry& entry) {
    return entry.GetType() == kEntryFile || entry.GetType() == kEntryStream;
}

bool IsSized(const SyncFileEntry& entry) {
    return IsFileOrStream(entry) && entry.GetSize() != 0;
}

// Walks the tree's nodes in node order.
template <class Visit>
void ForEachEntry(const SyncFileEntryTree* tree, const Visit& visit) {
    if (!tree) return;
    for (SyncNode* node = tree->begin(); node != SyncFileEntryTree::end();
         node = SyncFileEntryTree::Next(node)) {
        if (const SyncFileEntry* entry = node->GetEntry()) visit(*entry);
    }
}

}  // namespace

bool TransferLoginRequisites::Matches(const SyncFileEntry& entry) const {
    // An entry without an info hash has nothing a peer could prove it knows.
    if (info_hash.empty() || entry.GetInfoHash().IsEmpty()) return false;
    if (!(entry.GetInfoHash() == info_hash)) return false;
    if (signature.empty()) return true;
    return signature.size() == SyncFileEntry::kSigSize &&
           memcmp(signature.data(), entry.GetSig(), SyncFileEntry::kSigSize) == 0;
}

void SyncFilesController::SetFileTransfers(std::shared_ptr<FileTransfers> transfers) {
    transfers_ = transfers ? std::move(transfers) : std::make_shared<NullFileTransfers>();
}

std::shared_ptr<EntryTorrents> SyncFilesController::GetEntryTorrents() const {
    std::shared_ptr<EntryTorrents> torrents = context_ ? context_->entry_torrents.lock() : nullptr;
    return torrents ? torrents : std::make_shared<NullEntryTorrents>();
}

uint64_t SyncFilesController::GetTransferDriveId() const {
    return GetRootDeviceId() != 0 ? GetRootDeviceId() : DriveInfo::kNoDrive;
}

// ---------------------------------------------------------------------------
// Loading

bool SyncFilesController::CanLoadTorrent(SyncFileEntry* entry, const FileTransfer* loaded) {
    if (!entry || stopping_ || mutex_file_.ErGetError() != SE_NO_ERROR) return false;
    const auto path = entry->GetFullPathFmt();
    if (!entry->IsCreated(true)) {
        LogMessage(LOG_FS, "FC[%O]: skipping load torrent for file %O - file should not exists",
                   &GetLogKey(), path.get());
        return false;
    }
    if (!IsSized(*entry)) {
        LogMessage(LOG_FS,
                   "FC[%O]: skipping load torrent for file %O - file type can't be downloaded",
                   &GetLogKey(), path.get());
        return false;
    }
    if (entry->HasFlag(SyncFileEntry::kIgnored)) {
        LogMessage(LOG_FS, "FC[%O]: skipping load torrent for file %O - file is in ignore list",
                   &GetLogKey(), path.get());
        return false;
    }
    if (entry->HasFlag(SyncFileEntry::kPendingDiskOperation)) {
        LogMessage(LOG_FS, "FC[%O]: skipping load torrent for file %O - has fs error", &GetLogKey(),
                   path.get());
        return false;
    }
    if (entry->HasFlag(SyncFileEntry::kForceUpdate)) {
        LogMessage(LOG_FS,
                   "FC[%O]: skipping load torrent for file %O - file is about to be re-indexed",
                   &GetLogKey(), path.get());
        return false;
    }
    if (loaded) return true;
    const bool downloaded = entry->IsDownloaded(true);
    if (!downloaded) {
        const uint64_t drive = GetTransferDriveId();
        const uint64_t unwritten = transfers_->GetUnwrittenBytes(drive);
        const int64_t remaining = entry->GetRemainingBytes();
        const uint64_t missing = remaining > 0 ? static_cast<uint64_t>(remaining) : 0;
        if (!transfers_->HasDiskSpace(drive, unwritten + missing)) {
            LogMessage(LOG_FS,
                       "FC[%O]: skipping load torrent for file %O - no disk space, tf_unwritten = "
                       "%Lu, fe_unwritten = %Lu",
                       &GetLogKey(), path.get(), unwritten, missing);
            listener_->OnNoDiskSpace(entry, unwritten + missing);
            return false;
        }
    } else {
        const int32_t uploads = transfers_->GetActiveUploadCount();
        const int32_t limit = g_settings.max_active_uploads.load();
        if (uploads >= limit) {
            LogMessage(LOG_FS,
                       "FC[%O]: skipping load torrent for file %O - max number of uploads reached "
                       "(%d/%d)",
                       &GetLogKey(), path.get(), uploads, limit);
            return false;
        }
    }
    if (!downloaded && settings_->Get<bool>(TS_fs_read_only)) {
        LogMessage(LOG_FS,
                   "FC[%O]: skipping load torrent for file %O - it doesn't exists locally on R/O "
                   "file system",
                   &GetLogKey(), path.get());
        return false;
    }
    return true;
}

bool SyncFilesController::CanReuseTorrent(SyncFileEntry* entry, const FileTransfer& loaded,
                                          const TransferLoginRequisites& requisites, int32_t kind) {
    const std::string path = entry->GetFullPath();
    if (!loaded.BelongsTo(*entry)) {
        LogMessage(LOG_FS,
                   "FC[%O]: won't connect peer to torrent %O, this path is used by another share",
                   &GetLogKey(), &loaded);
        return false;
    }
    if (loaded.GetKind() == kFileTransferDirect &&
        loaded.GetState() != FileTransfer::kStateSeeding) {
        LogMessage(LOG_FS, "FC[%O]: won't connect peer to non-seeding direct torrent %O",
                   &GetLogKey(), &loaded);
        return false;
    }
    if (loaded.GetKind() != kind) {
        LogMessage(LOG_FS, "FC[%O]: won't connect peer to torrent %O, type mismatch", &GetLogKey(),
                   &loaded);
        return false;
    }
    if (loaded.IsDeleted()) {
        LogMessage(LOG_FS, "FC[%O]: won't connect peer to torrent %O in deleted state",
                   &GetLogKey(), &loaded);
        return false;
    }
    if (loaded.GetState() == FileTransfer::kStatePostDownloadWork) {
        LogMessage(LOG_FS,
                   "FC[%O]: won't connect peer to torrent \"%s\" in post download work state",
                   &GetLogKey(), path.c_str());
        return false;
    }
    if (const int32_t error = loaded.GetErrorKind(); error != 0) {
        LogMessage(LOG_FS, "FC[%O]: won't connect peer to torrent \"%s\" with error %d",
                   &GetLogKey(), path.c_str(), error);
        return false;
    }
    if (!(loaded.GetLoginRequisites() == requisites)) {
        LogMessage(LOG_FS, "FC[%O]: won't connect peer to torrent \"%s\", invalid login requisites",
                   &GetLogKey(), path.c_str());
        return false;
    }
    return true;
}

std::shared_ptr<FileTransfer> SyncFilesController::LoadTorrent(
    SyncFileEntry* entry, const TransferLoginRequisites& requisites, int32_t kind,
    uint32_t peer_version) {
    if (!entry) return nullptr;
    const std::string path = entry->GetFullPath();
    std::shared_ptr<FileTransfer> loaded = transfers_->FindByPath(path);
    if (!CanLoadTorrent(entry, loaded.get())) return nullptr;
    const bool downloaded = entry->IsDownloaded(true);
    if (!IsNewPeer(peer_version) && entry->GetFileHash().IsEmpty() && IsLazyIndexingEnabled()) {
        // An old peer cannot take a file whose metadata is not made yet: the
        // file is indexed now and the peer asks again.
        if (!loaded) {
            ForceIndexBatch batch;
            ForceIndexFile(entry, &batch);
        }
        return nullptr;
    }
    if (!requisites.Matches(*entry)) {
        LogMessage(LOG_FS, "FC[%O]: won't load torrent for file \"%s\", wrong login requisites",
                   &GetLogKey(), path.c_str());
        return nullptr;
    }
    if (!downloaded && !settings_->Get<bool>(TS_seed_partially_completed_files)) {
        LogMessage(LOG_FS,
                   "FC[%O]: won't load torrent for file \"%s\", can't seend incomplete files",
                   &GetLogKey(), path.c_str());
        return nullptr;
    }
    if (kind == kFileTransferDirect && !downloaded) {
        LogMessage(LOG_FS,
                   "FC[%O]: won't load direct torrent for file \"%s\", does not exist locally",
                   &GetLogKey(), path.c_str());
        return nullptr;
    }
    if (loaded) {
        if (!CanReuseTorrent(entry, *loaded, requisites, kind)) return nullptr;
        return loaded;
    }
    const auto path_fmt = entry->GetFullPathFmt();
    DebugLog(LOG_FS | LOG_DETAIL3,
             "FC[%O]: load torrent request, will try to load torrent for file %O", &GetLogKey(),
             path_fmt.get());
    return CreateTorrent(entry, kind, peer_version);
}

std::shared_ptr<FileTransfer> SyncFilesController::LoadTorrentByInfoHash(
    const TransferLoginRequisites& requisites, int32_t kind) {
    SyncFileEntry* entry = FindEntryByInfoHash(requisites.info_hash);
    if (!entry) return nullptr;
    return LoadTorrent(entry, requisites, kind, 0);
}

std::shared_ptr<FileTransfer> SyncFilesController::LoadTorrentForPath(
    const std::string& path, const TransferLoginRequisites& requisites, int32_t kind, int32_t tree,
    uint32_t peer_version) {
    const SyncFileEntryTree* selected = nullptr;
    if (tree == 0) selected = tree_.get();
    if (tree == 1) selected = local_tree_.get();
    if (tree == 2) selected = encrypted_tree_.get();
    // The tree comes with the peer's request: one that does not exist is
    // refused, not fatal.
    SOFT_ASSERT(selected != nullptr);
    if (!selected || path.empty() || !IsAcceptablePath(path, false)) return nullptr;
    SyncNode* node = selected->Find(path);
    SyncFileEntry* entry = node ? node->GetEntry() : nullptr;
    if (!entry) return nullptr;
    // A login by path names the version by its file hash and signature: a
    // version of this entry is loaded as if its info hash had been named.
    const ByteVector file_hash = entry->GetFileHash().ToByteVector();
    const bool same_signature =
        requisites.signature.empty() ||
        (requisites.signature.size() == SyncFileEntry::kSigSize && entry->IsSigned() &&
         memcmp(requisites.signature.data(), entry->GetSig(), SyncFileEntry::kSigSize) == 0);
    if (requisites.info_hash == file_hash && same_signature) {
        TransferLoginRequisites version = requisites;
        version.info_hash = entry->GetInfoHash().ToByteVector();
        return LoadTorrent(entry, version, kind, peer_version);
    }
    return LoadTorrent(entry, requisites, kind, peer_version);
}

std::shared_ptr<FileTransfer> SyncFilesController::CreateTorrent(SyncFileEntry* entry, int32_t kind,
                                                                 uint32_t peer_version) {
    if (!entry || !folder_key_) return nullptr;
    const std::shared_ptr<FileTransfer> loaded = transfers_->FindByPath(entry->GetFullPath());
    if (!CanLoadTorrent(entry, loaded.get())) return nullptr;

    FileTransferRequest request;
    request.kind = kind;
    request.peer_version = peer_version;
    request.entry = entry;
    request.traffic_listener = listener_->IsDeletePending() ? nullptr : listener_;
    if (!entry->GetFileHash().IsEmpty()) {
        request.has_metadata = true;
    } else {
        request.has_metadata = entry->GetType() == kEntryFile && entry->GetSize() != 0 &&
                               settings_->Get<bool>(TS_transfer_job_force_owner_to_hash_file);
    }
    switch (kind) {
        case kFileTransferArchive:
            request.type = FileTransferClass::kArchive;
            request.has_metadata = false;
            break;
        case kFileTransferPieces:
            request.type = FileTransferClass::kPieces;
            request.partial_pieces = partial_pieces_;
            break;
        case kFileTransferDirect:
            request.type =
                IsNewPeer(peer_version) ? FileTransferClass::kDirectV2 : FileTransferClass::kDirect;
            break;
        default:
            LogMessage(LOG_FS, "FC[%O]: won't load torrent for file \"%s\", unknown type %d",
                       &GetLogKey(), entry->GetFullPath().c_str(), kind);
            return nullptr;
    }
    // Throws (bad weak pointer) while the controller is being destroyed:
    // callers hold it alive while they load.
    request.controller = SharedSelf();

    std::shared_ptr<FileTransfer> transfer = transfers_->Make(request);
    if (!transfer) return nullptr;
    transfer->SetShareId(folder_key_->GetId());
    transfer->SetUp();
    transfers_->Add(transfer);
    if (!entry->IsDownloaded(true)) entry->SetDownloading(true);
    return transfer;
}

// ---------------------------------------------------------------------------
// Metadata

bool SyncFilesController::OnEntryMetadataLoaded(SyncFileEntry* entry, bool present, bool valid) {
    if (!entry) return false;
    const auto path = entry->GetFullPathFmt();
    const bool downloaded = entry->IsDownloaded(true);
    if (present && valid) return true;
    if (present) {
        if (downloaded) {
            LogMessage(LOG_FS,
                       "FC[%O]: LoadTorrent: failed to load torrent for file %O, looks like meta "
                       "is broken, will rescan file",
                       &GetLogKey(), path.get());
            QueueNewEntryJob(FSPathContext(entry, *this), entry->GetType(), ScanRequest());
            return false;
        }
        LogMessage(LOG_FS,
                   "FC[%O]: LoadTorrent: failed to load torrent for file %O, looks like meta is "
                   "broken, will be redownloaded",
                   &GetLogKey(), path.get());
        const ByteVector hash = entry->GetFileHash().ToByteVector();
        if (db_ && !hash.empty()) {
            // RemoveMetadata drops the pending copy first and writes nothing
            // while the database is in error.
            std::shared_ptr<SyncDb> db = db_;
            QueueJob([db, hash] { db->RemoveMetadata(hash); }, {}, kDropMetadataPriority);
        }
        return true;
    }
    if (!downloaded) return true;
    if (entry->GetFileHash().IsEmpty() && IsLazyIndexingEnabled()) return true;
    const uint64_t pieces = IsSized(*entry) ? entry->GetHaveCount() : 0;
    LogMessage(LOG_FS,
               "FC[%O]: LoadTorrent: wrong number of pieces %Lu for file %O without metadata",
               &GetLogKey(), pieces, path.get());
    QueueNewEntryJob(FSPathContext(entry, *this), entry->GetType(), ScanRequest());
    return false;
}

bool SyncFilesController::PutMetadata(const SyncFileEntry& entry, const ByteVector& metadata) {
    // Metadata is kept by content: an entry without a file hash has no place
    // for it.
    SOFT_ASSERT(!entry.GetFileHash().IsEmpty());
    if (entry.GetFileHash().IsEmpty()) return false;
    return PutMetadata(entry.GetFileHash().ToByteVector(), metadata);
}

bool SyncFilesController::PutMetadata(const ByteVector& file_hash, const ByteVector& metadata) {
    SOFT_ASSERT(!file_hash.empty());
    if (file_hash.empty() || !db_) return false;
    return db_->PutMetadata(file_hash, metadata);
}

bool SyncFilesController::PutPartialMetadata(const SyncFileEntry& entry,
                                             const ByteVector& partial) {
    if (!db_) return false;
    return db_->PutPartialMetadata(entry.GetPathHash(),
                                   ByteVector(entry.GetSig(), SyncFileEntry::kSigSize), partial);
}

// ---------------------------------------------------------------------------
// Other services

void SyncFilesController::CopyEntryWithPVInfo(const SyncFileEntry& source,
                                              SyncFileEntry& target) const {
    target.SetFSErrorType(source.GetFSErrorType());
    target.SetSerial(source.GetSerial());
    if (source.IsDownloaded(true) && folder_key_) {
        target.SetPVInfo(SyncFileEntry::PVInfo(source, *folder_key_, false));
    } else if (source.IsCreated(true) && source.GetPVInfo().type != 0) {
        target.SetPVInfo(source.GetPVInfo());
    } else {
        target.ResetPVInfo();
    }
    if (source.HasNameOnDisk()) target.SetNameOnDisk(source.GetStoredNameOnDisk());
    target.SetFileId(source.GetFileId());
    target.SetFlag(SyncFileEntry::kInvalidated, source.HasFlag(SyncFileEntry::kInvalidated));
    target.SetPlaceholderExtension(source.GetPlaceholderExtension());
    if (source.GetType() == kEntryFolder && target.GetType() == kEntryFolder)
        target.CopySelectChildren(source);
    target.SetFlag(SyncFileEntry::kWaitingFullIndexFromRemote, false);
}

bool SyncFilesController::CanTransferInParts(const SyncFileEntry& entry) const {
    if (entry.GetType() != kEntryFile) return true;
    if (!bridge_ || !bridge_->UploadsInParts()) return true;
    return entry.GetSize() >= bridge_->GetMinPartSize() && entry.GetTotalPieces() > 1;
}

void SyncFilesController::GetPendingDownloadStats(uint64_t* count, uint64_t* bytes) const {
    uint64_t files = 0, size = 0;
    ForEachEntry(tree_.get(), [&](const SyncFileEntry& entry) {
        if (entry.GetType() != kEntryFile || !entry.IsCreated(true) || entry.IsDownloaded(true))
            return;
        ++files;
        size += static_cast<uint64_t>(entry.GetSize());
    });
    if (count) *count = files;
    if (bytes) *bytes = size;
}

void SyncFilesController::GetLocalFilesStats(uint64_t* count, uint64_t* bytes) const {
    uint64_t files = 0, size = 0;
    ForEachEntry(tree_.get(), [&](const SyncFileEntry& entry) {
        if (entry.GetType() != kEntryFile || !entry.IsDownloaded(true)) return;
        ++files;
        size += static_cast<uint64_t>(entry.GetSize());
    });
    if (count) *count = files;
    if (bytes) *bytes = size;
}

void SyncFilesController::GetArchiveStats(uint64_t* count, uint64_t* bytes) const {
    uint32_t files = 0;
    uint64_t size = 0;
    if (trash_) trash_->GetScanStats(&files, &size);
    if (count) *count = files;
    if (bytes) *bytes = size;
}
