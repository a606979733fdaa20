#include "sync/fs/folder_scan_feedback.h"

#include <utility>
#include <vector>

#include "sync/core/folder_key.h"
#include "sync/fs/folder_scan_result.h"
#include "sync/fs/folder_scans.h"
#include "sync/fs/fs_path_context.h"
#include "sync/fs/local_change_intake.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/logging/pnlog.h"

namespace {

// A forced re-index rescans files one by one up to this many...
constexpr int64_t kForceIndexSingleLimit = 10000;
// ...and beyond it while they are at most this share of the tree.
constexpr double kForceIndexTreeShare = 0.05;

}  // namespace

FolderScanFeedback::FolderScanFeedback(FolderScans& scans, LocalChangeIntake& intake,
                                       std::unique_ptr<Host> host)
    : scans_(scans), intake_(intake), host_(std::move(host)) {}

FolderScanFeedback::~FolderScanFeedback() = default;

// ---------------------------------------------------------------------------
// What the scanning jobs hand back

void FolderScanFeedback::ProcessScannedPath(const std::string& tree_path, SyncFileEntry* folder,
                                            SyncFileEntry* entry,
                                            std::shared_ptr<SyncFileInfo> info,
                                            const FSEventOptions& options) {
    if (!info) {
        // The tree changed since the listing: the path is looked at afresh.
        if (entry) {
            intake_.OnFSEvent(*host_->MakeContext(entry), options);
        } else {
            intake_.OnFSEvent(*host_->MakeContext(host_->ToTreePath(tree_path)), options);
        }
        return;
    }
    if (entry) {
        intake_.OnFSEvent(*host_->MakeContext(info, entry), options);
        return;
    }
    FSPathContext context(info->GetPath(), PathVector(tree_path, '/'));
    context.parent = folder;
    context.info = std::move(info);
    intake_.OnFSEvent(context, options);
}

void FolderScanFeedback::ProcessScannedEntry(SyncFileEntry* folder,
                                             const FolderScanResult& result) {
    host_->ProcessFolderScanResult(folder, result, false);
    NoteListing(folder, result.error);
}

void FolderScanFeedback::NoteListing(SyncFileEntry* folder, int error) {
    scans_.NoteListing(folder ? folder->GetRelativeDiskPath() : std::string(),
                       folder ? folder->GetFullPath() : host_->GetHeldRootPath(), error);
}

void FolderScanFeedback::ProcessVerifiedScanResult(SyncFileEntry* folder,
                                                   const FolderScanResult& result) {
    host_->ProcessFolderScanResult(folder, result, true);
}

void FolderScanFeedback::OnSyncedFilesScanned() {
    host_->SaveSyncedFiles();
    LogMessage(LOG_FS,
               "FC[%O]: disabling periodic scan after initial periodic due to iterative "
               "transfer",
               &host_->GetLogKey());
    host_->DisablePeriodicScan();
}

// ---------------------------------------------------------------------------
// What the event-check and verify jobs hand back

void FolderScanFeedback::ProcessVerifiedRename(const std::string& source,
                                               const SyncFileInfo& destination,
                                               const ScanRequest& request) {
    intake_.ProcessVerifiedRename(source, destination, request);
}

void FolderScanFeedback::ProcessFSEvent(FSPathContext& context,
                                        const std::shared_ptr<SyncFileInfo>& second,
                                        bool track_renames, const ScanRequest& request) {
    host_->ProcessFSEvent(context, second, track_renames, request);
}

bool FolderScanFeedback::ProcessFSEventForPath(const FSPathContext& context,
                                               const ScanRequest& request, bool self_repost) {
    return intake_.ProcessFSEventForPath(context, request, self_repost);
}

std::unique_ptr<FSPathContext> FolderScanFeedback::MakeEventContext(
    const std::shared_ptr<SyncFileInfo>& info) const {
    return host_->MakeContext(info);
}

void FolderScanFeedback::HandleFSEvent(const std::string& path, bool check_parent,
                                       bool notify_scanner, bool self_repost, bool check_drive,
                                       const ScanRequest& request) {
    intake_.HandleFSEvent(path, check_parent, notify_scanner, self_repost, check_drive, request);
}

void FolderScanFeedback::QueueVerifyRename(const FSPathContext& context,
                                           const std::string& second_path,
                                           const SyncFileInfo::FileID& id,
                                           const ScanRequest& request) {
    host_->QueueVerifyRename(context, second_path, id, request);
}

void FolderScanFeedback::ReportEventToScanner(const std::string& path, bool handled) {
    host_->RepostEvent(path, handled);
}

// ---------------------------------------------------------------------------
// Scans asked for

void FolderScanFeedback::ScanPath(const std::string& path, uint32_t flags) {
    host_->ScanPath(path, flags);
}

void FolderScanFeedback::RescanEntry(const SyncFileEntry& entry) {
    host_->RescanEntry(entry);
}

void FolderScanFeedback::QueueFolderScan(const std::string& path, const ScanRequest& request) {
    host_->QueueFolderScan(path, request);
}

void FolderScanFeedback::ForceScanPath(const std::string& relative_path) {
    LogMessage(LOG_FS, "FC[%O]: force scan for path \"%s\"", &host_->GetLogKey(),
               relative_path.c_str());
    if (relative_path.empty()) {
        scans_.RequestRescan();
        host_->StartUserPass();
        return;
    }
    const std::string full = host_->ToTreePath(relative_path);
    if (full.empty()) return;
    const ScanRequest request = scans_.BeginPathScan(relative_path);
    const SyncFileEntry* entry = host_->FindEntry(relative_path);
    if (entry && entry->GetType() == kEntryFolder) {
        host_->QueueFolderScan(full, request);
        return;
    }
    FSEventOptions options;
    options.check_on_disk = true;
    options.scan = request;
    intake_.OnFSEvent(*host_->MakeContext(full), options);
}

// ---------------------------------------------------------------------------
// Forced indexing

void FolderScanFeedback::ForceIndexFile(SyncFileEntry* entry, ForceIndexBatch* batch) {
    if (!entry || !batch || entry->GetType() != kEntryFile || !entry->GetFileHash().IsEmpty())
        return;
    if (batch->skip_flagged && entry->HasFlag(1u << 15)) return;
    // Only a device that may write gives a file its hash: the index it
    // makes is signed as this device's.
    const FolderKey* key = host_->GetKey();
    if (!key || !key->CanWrite()) return;
    const StringSerializable& log_key = host_->GetLogKey();
    const auto path = entry->GetPathFmt();
    if (!entry->IsDownloaded(false)) {
        LogMessage(LOG_FS, "FC[%O]: won't forcibly index file %O - doesn't exists locally",
                   &log_key, path.get());
        return;
    }
    if (entry->HasTorrentFile(*host_->GetEntryTorrents())) {
        LogMessage(LOG_FS,
                   "FC[%O]: won't forcibly index file %O - it has active torrent that will "
                   "perform indexing",
                   &log_key, path.get());
        return;
    }
    LogMessage(LOG_FS, "FC[%O]: will forcibly index file %O", &log_key, path.get());
    entry->SetFlag(SyncFileEntry::kForceUpdate, true);
    if (scans_.PendingFullIndexing()->load() == 0 && !batch->full) {
        SyncFileEntryTree* tree = host_->GetTree();
        const int64_t entries = tree ? static_cast<int64_t>(tree->GetNodeCount()) - 1 : 0;
        const auto share =
            static_cast<int64_t>(static_cast<double>(entries) * kForceIndexTreeShare);
        if (batch->count > kForceIndexSingleLimit && batch->count > share) {
            host_->QueueFullIndexing();
            batch->full = true;
        } else {
            host_->ScanEntry(*entry);
        }
    }
    ++batch->count;
}

void FolderScanFeedback::ForceIndexAllFiles() {
    SyncFileEntryTree* tree = host_->GetTree();
    const FolderKey* key = host_->GetKey();
    if (!tree || !key || !key->CanWrite()) return;
    std::vector<SyncFileEntry*> files;
    for (SyncNode* node = tree->begin(); node; node = node->GetNext()) {
        SyncFileEntry* entry = node->GetEntry();
        if (entry && entry->GetType() == kEntryFile && entry->GetFileHash().IsEmpty() &&
            entry->IsDownloaded(false)) {
            files.push_back(entry);
        }
    }
    for (SyncFileEntry* entry : files) {
        entry->SetFlag(SyncFileEntry::kForceUpdate, true);
        host_->RescanEntry(*entry);
    }
}
