// The files controller's side of per-file transfers: the transfer gate, which
// decides whether a peer's request for a file gets a transfer and which one,
// reaches the folder through TransferHost; here are the checks after (the
// stored metadata) and the small services the transfers call back for
// (metadata, statistics).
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

// The queue priority of the job that drops broken metadata.
constexpr FCPriority kDropMetadataPriority = 2;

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

// What the transfer gate asks of the controller.
class SyncFilesController::TransferHost final : public FolderTransferGate::Host {
public:
    explicit TransferHost(SyncFilesController& controller) : controller_(controller) {}

    const StringSerializable& GetLogKey() const override { return controller_.GetLogKey(); }
    bool IsClosed() const override {
        return controller_.stopping_ || controller_.mutex_file_.ErGetError() != SE_NO_ERROR;
    }
    uint64_t GetDriveId() const override { return controller_.GetTransferDriveId(); }
    const TransferSettings& GetSettings() const override { return *controller_.settings_; }
    bool IsLazyIndexingEnabled() const override {
        return controller_.policy_->IsLazyIndexingEnabled();
    }
    void ForceIndex(SyncFileEntry& entry) override {
        ForceIndexBatch batch;
        controller_.ForceIndexFile(&entry, &batch);
    }
    SyncFileEntry* FindEntryByInfoHash(const ByteVector& digest) const override {
        return controller_.trees_->FindEntryByInfoHash(digest);
    }
    SyncFileEntry* FindInTree(int32_t which, const std::string& path) const override {
        const SyncFileEntryTree* selected = nullptr;
        if (which == 0) selected = controller_.trees_->Tree();
        if (which == 1) selected = controller_.trees_->LocalTree();
        if (which == 2) selected = controller_.trees_->EncryptedTree();
        // The tree comes with the peer's request: one that does not exist is
        // refused, not fatal.
        SOFT_ASSERT(selected != nullptr);
        if (!selected || path.empty() || !IsAcceptablePath(path, false)) return nullptr;
        SyncNode* node = selected->Find(path);
        return node ? node->GetEntry() : nullptr;
    }
    const FolderKey* GetKey() const override { return controller_.folder_key_.get(); }
    FilesControllerListener& GetListener() override { return *controller_.listener_; }
    void CompleteRequest(FileTransferRequest& request) override {
        if (request.kind == kFileTransferPieces)
            request.partial_pieces = controller_.partial_pieces_;
        // Throws (bad weak pointer) while the controller is being destroyed:
        // callers hold it alive while they load.
        request.controller = controller_.SharedSelf();
    }

private:
    SyncFilesController& controller_;
};

std::unique_ptr<FolderTransferGate> SyncFilesController::MakeTransferGate() {
    return std::make_unique<FolderTransferGate>(std::make_unique<TransferHost>(*this));
}

void SyncFilesController::SetFileTransfers(std::shared_ptr<FileTransfers> transfers) {
    transfer_gate_->SetTransfers(std::move(transfers));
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
    return transfer_gate_->CanLoad(entry, loaded);
}

std::shared_ptr<FileTransfer> SyncFilesController::LoadTorrent(
    SyncFileEntry* entry, const TransferLoginRequisites& requisites, int32_t kind,
    uint32_t peer_version) {
    return transfer_gate_->Load(entry, requisites, kind, peer_version);
}

std::shared_ptr<FileTransfer> SyncFilesController::LoadTorrentByInfoHash(
    const TransferLoginRequisites& requisites, int32_t kind) {
    return transfer_gate_->LoadByInfoHash(requisites, kind);
}

std::shared_ptr<FileTransfer> SyncFilesController::LoadTorrentForPath(
    const std::string& path, const TransferLoginRequisites& requisites, int32_t kind, int32_t tree,
    uint32_t peer_version) {
    return transfer_gate_->LoadForPath(path, requisites, kind, tree, peer_version);
}

std::shared_ptr<FileTransfer> SyncFilesController::CreateTorrent(SyncFileEntry* entry, int32_t kind,
                                                                 uint32_t peer_version) {
    return transfer_gate_->Create(entry, kind, peer_version);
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
        if (std::shared_ptr<SyncDb> db = dbs_->GetDb(); db && !hash.empty()) {
            // RemoveMetadata drops the pending copy first and writes nothing
            // while the database is in error.
            QueueJob([db, hash] { db->RemoveMetadata(hash); }, {}, kDropMetadataPriority);
        }
        return true;
    }
    if (!downloaded) return true;
    if (entry->GetFileHash().IsEmpty() && policy_->IsLazyIndexingEnabled()) return true;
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
    const std::shared_ptr<SyncDb>& db = dbs_->GetDb();
    if (file_hash.empty() || !db) return false;
    return db->PutMetadata(file_hash, metadata);
}

bool SyncFilesController::PutPartialMetadata(const SyncFileEntry& entry,
                                             const ByteVector& partial) {
    const std::shared_ptr<SyncDb>& db = dbs_->GetDb();
    if (!db) return false;
    return db->PutPartialMetadata(entry.GetPathHash(),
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
    ForEachEntry(trees_->Tree(), [&](const SyncFileEntry& entry) {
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
    ForEachEntry(trees_->Tree(), [&](const SyncFileEntry& entry) {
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
