/*
 * Takes what scanning, event-check and verify jobs found on disk and turns it into folder events,
 * further scans or checks for removed items. Scanned paths become events for the intake, while a
 * folder's listing is compared with the children the tree holds. A child absent from the listing
 * is not acted on at once: the listing goes to a verify job first, and its verified result is
 * walked again from the start before missing items are checked. Forced indexing runs the other
 * way: it flags downloaded files without a hash and asks for their scan, singly or through one
 * message for the whole folder.
 */
#include "sync/fs/folder_scan_feedback.h"

#include <cstring>
#include <utility>
#include <vector>

#include "sync/fs/folder_entry_trees.h"
#include "sync/fs/folder_scan_result.h"
#include "sync/fs/folder_scans.h"
#include "sync/fs/fs_path_context.h"
#include "sync/fs/jobs/force_full_indexing_message.h"
#include "sync/fs/local_change_intake.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"

namespace {

// A forced re-index rescans files one by one up to this many...
constexpr int64_t kForceIndexSingleLimit = 10000;
// ...and beyond it while they are at most this share of the tree.
constexpr double kForceIndexTreeShare = 0.05;

// A nonzero type in the entry's PV info counts as a record of an item on disk. It keeps an entry
// in the missing check even when it is neither downloaded nor a placeholder.
bool HasDiskRecord(const SyncFileEntry& entry) {
    return entry.GetPVInfo().type != 0;
}

}  // namespace

// Scans, intake and trees are held by reference and must outlive this object; the host is owned.
FolderScanFeedback::FolderScanFeedback(FolderScans& scans, LocalChangeIntake& intake,
                                       FolderEntryTrees& trees,
                                       std::shared_ptr<TransferSettings> settings,
                                       std::unique_ptr<Host> host)
    : scans_(scans),
      intake_(intake),
      trees_(trees),
      settings_(std::move(settings)),
      host_(std::move(host)) {}

FolderScanFeedback::~FolderScanFeedback() = default;

// ---------------------------------------------------------------------------
// What the scanning jobs hand back

void FolderScanFeedback::ProcessScannedPath(const std::string& tree_path, SyncFileEntry* folder,
                                            SyncFileEntry* entry,
                                            std::shared_ptr<SyncFileInfo> info,
                                            const FSEventOptions& options) {
    // A null info still leads to an event, built from the entry if there is one and otherwise from
    // the path in the tree, so the item is not dropped.
    if (!info) {
        // The tree changed since the listing: the path is looked at afresh.
        if (entry) {
            intake_.OnFSEvent(*host_->MakeContext(entry), options);
        } else {
            intake_.OnFSEvent(*intake_.MakeContext(host_->ToTreePath(tree_path)), options);
        }
        return;
    }
    if (entry) {
        intake_.OnFSEvent(*intake_.MakeContext(info, entry), options);
        return;
    }
    // Without an entry the event carries both forms of the path: the one on disk from the info and
    // the tree path split at each slash. The folder goes along as parent, since there is no entry
    // to tell where the item belongs.
    FSPathContext context(info->GetPath(), PathVector(tree_path, '/'));
    context.parent = folder;
    // Moved only now: the constructor call above still reads the path through this pointer.
    context.info = std::move(info);
    intake_.OnFSEvent(context, options);
}

void FolderScanFeedback::ProcessScannedEntry(SyncFileEntry* folder,
                                             const FolderScanResult& result) {
    ProcessFolderScanResult(folder, result, false);
    // Noted whatever the outcome, with the error code, although a failed listing makes the step
    // before it return without looking at a child.
    NoteListing(folder, result.error);
}

// A null folder stands for the root, which is noted under an empty relative path and the root path
// the host holds.
void FolderScanFeedback::NoteListing(SyncFileEntry* folder, int error) {
    scans_.NoteListing(folder ? folder->GetRelativeDiskPath() : std::string(),
                       folder ? folder->GetFullPath() : host_->GetHeldRootPath(), error);
}

// Second walk over a listing, now allowed to gather missing children. The listing is not noted
// again here, as ProcessScannedEntry does that for the first walk.
void FolderScanFeedback::ProcessVerifiedScanResult(SyncFileEntry* folder,
                                                   const FolderScanResult& result) {
    ProcessFolderScanResult(folder, result, true);
}

void FolderScanFeedback::OnSyncedFilesScanned() {
    // The synced files are saved before periodic scanning is switched off.
    host_->SaveSyncedFiles();
    LogMessage(LOG_FS,
               "FC[%O]: disabling periodic scan after initial periodic due to iterative "
               "transfer",
               &host_->GetLogKey());
    scans_.Disable();
    LogMessage(LOG_FS, "FC[%O]: periodic scan disabled", &host_->GetLogKey());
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
    return intake_.MakeContext(info);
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
    // An empty path means the whole folder: a rescan is requested and the host starts a user pass,
    // with no path scan begun.
    if (relative_path.empty()) {
        scans_.RequestRescan();
        host_->StartUserPass();
        return;
    }
    const std::string full = host_->ToTreePath(relative_path);
    // Leaves before BeginPathScan, so no path scan is begun for a path the host cannot place.
    if (full.empty()) return;
    const ScanRequest request = scans_.BeginPathScan(relative_path);
    const SyncFileEntry* entry = trees_.FindEntry(relative_path);
    // Only a folder already in the tree is queued for listing. A file, or a path the tree does not
    // know yet, goes to the intake as an event to be checked on disk, under the same scan request.
    if (entry && entry->GetType() == kEntryFolder) {
        host_->QueueFolderScan(full, request);
        return;
    }
    FSEventOptions options;
    options.check_on_disk = true;
    options.scan = request;
    intake_.OnFSEvent(*intake_.MakeContext(full), options);
}

// ---------------------------------------------------------------------------
// Forced indexing

void FolderScanFeedback::ForceIndexFile(SyncFileEntry* entry, ForceIndexBatch* batch) {
    // Only plain files still lacking a hash qualify. Files turned away here or by the checks below
    // are not counted in the batch, so they do not bring the switch to full indexing nearer.
    if (!entry || !batch || entry->GetType() != kEntryFile || !entry->GetFileHash().IsEmpty())
        return;
    if (batch->skip_flagged && entry->HasFlag(1u << 15)) return;
    // Only a device that may write gives a file its hash: the index it
    // makes is signed as this device's.
    const std::shared_ptr<FolderKey> key = host_->GetKey();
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
    // Set on both routes, before any scan is asked for, so a file left to the full pass carries
    // the flag too.
    entry->SetFlag(SyncFileEntry::kForceUpdate, true);
    // Once a full indexing is pending, or this batch has posted its message, further files are
    // just flagged and counted; no single scan is queued for them.
    if (scans_.PendingFullIndexing()->load() == 0 && !batch->full) {
        SyncFileEntryTree* tree = trees_.Tree();
        // The node count includes the root, which is no entry, hence one less. Without a tree the
        // share is 0 and the fixed limit alone decides.
        const int64_t entries = tree ? static_cast<int64_t>(tree->GetNodeCount()) - 1 : 0;
        const auto share =
            static_cast<int64_t>(static_cast<double>(entries) * kForceIndexTreeShare);
        // Both bounds must be passed. With 400,000 entries the share is 20,000, so a count of
        // 15,000 still scans singly and 20,001 posts the message. With 100,000 entries the share
        // is 5,000, and the fixed limit of 10,000 decides. The count is that of the files before
        // this one, as it is raised at the end.
        if (batch->count > kForceIndexSingleLimit && batch->count > share) {
            host_->PostEntryMessage(std::make_unique<ForceFullIndexingMessage>(
                *this, scans_.PendingFullIndexing(), key));
            batch->full = true;
        } else {
            host_->ScanEntry(*entry);
        }
    }
    ++batch->count;
}

// Rescans each downloaded file without a hash one by one; the batch limits and the torrent check
// of ForceIndexFile do not apply here. Like there, a key that cannot write ends it early.
void FolderScanFeedback::ForceIndexAllFiles() {
    SyncFileEntryTree* tree = trees_.Tree();
    const std::shared_ptr<FolderKey> key = host_->GetKey();
    if (!tree || !key || !key->CanWrite()) return;
    // Gathered first and rescanned afterwards, so the walk along the tree is over before
    // RescanEntry is called for the first of them.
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

void FolderScanFeedback::SetLazyIndexing(bool on) {
    // The setting is written only when it differs, but the indexing below runs on every call with
    // false, even if lazy indexing was off already.
    if (settings_->Get<bool>(TS_lazy_indexing) != on) settings_->Set<bool>(TS_lazy_indexing, on);
    DebugLog(LOG_FS, "FC[%O]: switch lazy indexing to %d, will index all skipped local files",
             &host_->GetLogKey(), on ? 1 : 0);
    if (!on) ForceIndexAllFiles();
}

// ---------------------------------------------------------------------------
// A folder's listing

void FolderScanFeedback::ProcessFolderScanResult(SyncFileEntry* folder,
                                                 const FolderScanResult& result,
                                                 bool drive_verified) {
    const StringSerializable& log_key = host_->GetLogKey();
    // A failed listing may lack names that are on disk, and each of those children would look
    // removed.
    if (result.error != 0) {
        LogMessage(LOG_FS, "FC[%O]: listing %s failed (%s): no child is taken as removed", &log_key,
                   folder ? folder->GetPath().c_str() : "the folder root", strerror(result.error));
        return;
    }
    SyncFileEntryTree* tree = trees_.Tree();
    // A null folder means the tree's root; with no tree there is no node and nothing to compare.
    SyncNode* node = folder ? folder->GetNode() : (tree ? tree->GetRoot() : nullptr);
    if (node == nullptr) return;
    const bool symlinks = settings_->Get<bool>(TS_fs_symlinks_supported);
    std::vector<SyncFileEntry*> missing;
    for (uint32_t i = 0; i < node->GetChildCount(); ++i) {
        SyncFileEntry* entry = node->GetChild(i)->GetEntry();
        if (entry == nullptr) continue;
        if (entry->GetType() == kEntryStream) {
            // Streams are never looked up among the listed names, so their absence there says
            // nothing about removal.
            if (entry->IsDownloaded(false) && entry->HasFlag(SyncFileEntry::kStreamAsFile))
                host_->NoteStreamInUse(*entry);
            continue;
        }
        // Where symlinks are not supported, a link entry missing from the listing is no sign of a
        // removal.
        if (entry->GetType() == kEntrySymlink && !symlinks) continue;
        if (entry->HasFlag(SyncFileEntry::kPendingDiskOperation)) {
            const auto path = entry->GetPathFmt();
            DebugLog(LOG_FS, "FC[%O]: skipping file %O - error creating on disk", &log_key,
                     path.get());
            continue;
        }
        const bool placeholder = entry->IsPlaceholder(false);
        // An entry with no local file, no placeholder and no disk record was not expected on disk,
        // so its absence means nothing.
        if (!entry->IsDownloaded(false) && !placeholder && !HasDiskRecord(*entry)) continue;
        const std::string name = entry->GetNameOnDisk();
        // A placeholder lies on disk under a name derived from the entry's own, and that is the
        // one to look for.
        const std::string on_disk = placeholder ? entry->MakePlaceholderName(name) : name;
        if (result.names.count(on_disk) != 0) {
            // The item is present, but may bear a name given to avoid a clash. If it is stored as
            // "a (1).txt" and now resolves to "a.txt", the fix is queued only when no other
            // created child holds "a.txt"; otherwise it keeps its name until a later listing finds
            // the wanted one free.
            if (entry->HasNameOnDisk() && host_->CanRename()) {
                const std::string wanted = host_->ResolvePathName(*entry);
                bool used = false;
                for (uint32_t j = 0; j < node->GetChildCount() && !used; ++j) {
                    const SyncFileEntry* sibling = node->GetChild(j)->GetEntry();
                    used = sibling != nullptr && sibling != entry && sibling->IsCreated(false) &&
                           sibling->GetNameOnDisk() == wanted;
                }
                if (wanted != name && !used) {
                    const auto path = entry->GetFullPathFmt();
                    DebugLog(LOG_FS, "FC[%O]: Will try to fix conflict name for entry %O", &log_key,
                             path.get());
                    host_->QueueFixConflictNameJob(entry);
                }
            }
            continue;
        }
        if (!host_->IsRemovalObservable(entry)) {
            const auto path = entry->GetPathFmt();
            DebugLog(LOG_FS,
                     "FC[%O]: path %O was not found but won't process it's removal due to "
                     "fs_flat_filesystem",
                     &log_key, path.get());
            continue;
        }
        // The age window also applies to removals: an entry whose recorded time falls outside it
        // is left alone when missing.
        if (!host_->IsWithinFileAgeWindow(entry->GetMTime())) continue;
        // On the first walk one missing child is enough: the whole listing goes to the verify job
        // and the walk ends, leaving later children unexamined. If the second of five is missing,
        // the other three are reached only in the verified walk, which starts again at the first
        // child.
        if (!drive_verified) {
            const auto path = entry->GetPathFmt();
            LogMessage(LOG_FS,
                       "FC[%O]: will verify that drive is mounted before proceeding path %O "
                       "removal",
                       &log_key, path.get());
            host_->QueueVerifyFilesRemovedJob(folder, result);
            return;
        }
        missing.push_back(entry);
    }
    if (missing.empty()) return;
    // Checked again here: the drive may have gone since it was verified.
    if (!host_->IsDriveMounted()) {
        LogMessage(LOG_FS,
                   "FC[%O]: the folder's root or marker is gone: %u missing items are not "
                   "taken as removed",
                   &log_key, static_cast<unsigned>(missing.size()));
        return;
    }
    // Runs after the walk by child index has ended, so nothing done to an entry here can shift the
    // children still to be visited. Each item is checked once more rather than removed on the word
    // of the listing.
    for (SyncFileEntry* entry : missing) host_->CheckMissingPath(entry);
}
