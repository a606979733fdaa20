// The small decisions the files controller leans on when it compares its
// tree with the disk: the per-folder settings as it reads them, the file-age
// window, which new paths are indexed, whether a removal can be seen at all,
// and what a folder listing means for the folder's children (the entries'
// file-system errors are recorded by FolderDiskAccess).
//
// A listing is never taken for a removal on its own: a listing that failed
// says nothing of the items it did not reach, and a child that is missing is
// first checked against the folder's root and marker, so that an unmounted
// drive or a replaced folder never spreads deletions to the peers.
//
// Threads: core message thread (under the core lock), like the tree.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "sync/core/folder_key.h"
#include "sync/core/run_context.h"
#include "sync/core/scheduled_task.h"
#include "sync/core/work/job_activity_monitor.h"
#include "sync/fs/fs_bridge.h"
#include "sync/fs/jobs/fix_conflict_name_job.h"
#include "sync/fs/jobs/scheduled_job.h"
#include "sync/fs/jobs/torrent_hash_controller.h"
#include "sync/fs/strategy/files_controller_strategy.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/logging/pnlog.h"
#include "sync/util/files/folder_root.h"
#include "sync/util/files/sync_file_info.h"
#include "sync/util/util_helpers.h"

namespace {

// Some file below the folder's node is on this device.
bool HoldsDownloadedFile(const SyncNode* folder) {
    std::vector<const SyncNode*> pending{folder};
    while (!pending.empty()) {
        const SyncNode* node = pending.back();
        pending.pop_back();
        for (uint32_t i = 0; i < node->GetChildCount(); ++i) {
            const SyncNode* child = node->GetChild(i);
            const SyncFileEntry* entry = child->GetEntry();
            if (entry != nullptr && entry->GetType() == kEntryFolder) {
                pending.push_back(child);
            } else if (entry != nullptr && entry->GetType() != kEntryStream &&
                       entry->IsDownloaded(false)) {
                return true;
            }
        }
    }
    return false;
}

bool HasDiskRecord(const SyncFileEntry& entry) {
    return entry.GetPVInfo().type != 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Settings as the controller reads them

bool SyncFilesController::IsAclSyncEnabled() const {
    return attributes_->IsAclSyncEnabled();
}

int32_t SyncFilesController::GetPosixAclMode() const {
    return attributes_->GetPosixAclMode();
}

bool SyncFilesController::IsLazyIndexingEnabled() const {
    return settings_ && settings_->Get<bool>(TS_lazy_indexing);
}

bool SyncFilesController::IsOwnerHashForced(const SyncFileEntry& entry) const {
    return entry.GetType() == kEntryFile && entry.GetSize() > 0 && entry.GetFileHash().IsEmpty() &&
           settings_->Get<bool>(TS_transfer_job_force_owner_to_hash_file);
}

void SyncFilesController::SetLazyIndexing(bool on) {
    if (settings_->Get<bool>(TS_lazy_indexing) != on) settings_->Set<bool>(TS_lazy_indexing, on);
    DebugLog(LOG_FS, "FC[%O]: switch lazy indexing to %d, will index all skipped local files",
             &GetLogKey(), on ? 1 : 0);
    if (!on) scan_feedback_->ForceIndexAllFiles();
}

namespace {

// A time-exactness setting as the comparisons take it: -1 picks 2 where the
// store keeps the times written to it, else 1.
int32_t ExactnessMode(int32_t value, const FSBridgeImplBase* bridge) {
    if (value != -1) return value;
    if (!bridge || !bridge->IsCloud()) return 2;
    return bridge->SupportsFileTimes() ? 2 : 1;
}

}  // namespace

int32_t SyncFilesController::GetExactTimestampsMode() const {
    return ExactnessMode(settings_->Get<int>(TS_transfer_job_exact_timestamps), bridge_.get());
}

// Local disks and file shares keep the times written to them, object stores
// set their own. Peers read it from the entry: where the owner's storage
// keeps times, a copy with other times is another version, not this one.
bool SyncFilesController::GetFSWriteTimes() const {
    return bridge_ && bridge_->IsFileSystem();
}

int32_t SyncFilesController::GetExactCTimeMode() const {
    return ExactnessMode(settings_->Get<int>(TS_transfer_job_exact_ctime_timestamps),
                         bridge_.get());
}

bool SyncFilesController::UseFileIDs() const {
    if (!bridge_ || !bridge_->SupportsFileIds()) return false;
    if (UsesPlaceholders()) return true;
    const bool writes = folder_key_ && folder_key_->CanWrite();
    if (writes || (GetStrategy() && GetStrategy()->KeepsSelection()))
        return settings_->Get<bool>(TS_fs_query_file_id);
    return false;
}

bool SyncFilesController::IsFlatFileSystem() const {
    return bridge_ && !bridge_->CanListFolders() && settings_->Get<bool>(TS_fs_flat_filesystem);
}

// ---------------------------------------------------------------------------
// What is indexed and what may count as removed

bool SyncFilesController::IsWithinFileAgeWindow(int64_t mtime) const {
    const int64_t min_age = settings_->Get<int>(TS_scanner_min_file_age);
    const int64_t max_age = settings_->Get<int>(TS_scanner_max_file_age);
    if (min_age == 0 && max_age == 0) return true;
    // Ages, not times, are compared with the settings; a time ahead of the
    // clock is as young as can be.
    const int64_t age = std::max<int64_t>(GetCachedWallSeconds() - mtime, 0);
    return min_age <= age && (max_age == 0 || age <= max_age);
}

bool SyncFilesController::ShouldIndexNewPath(const SyncFileInfo& info) const {
    if (info.IsSymlink() && settings_->Get<bool>(TS_ignore_symlinks)) return false;
    const int32_t type = info.GetEntryType();
    if (type == kEntryNone) {
        // An item that could not be examined (a path too long, no access)
        // goes on, so that the event logs it as skipped instead of leaving
        // it out without a word.
        if (info.GetError() != 0) return true;
        // A FIFO, socket or device has no content to sync.
        if (info.HasPath()) {
            LogMessage(LOG_FS, "FC[%O]: skip entry with path \"%s\" due to unknown file type",
                       &GetLogKey(), info.GetPath().c_str());
        }
        return false;
    }
    if (type != kEntryFile && type != kEntryEmptyFile) return true;
    return IsWithinFileAgeWindow(info.GetModificationTime());
}

bool SyncFilesController::IsRemovalObservable(SyncFileEntry* entry) const {
    if (!bridge_ || bridge_->CanListFolders() || !settings_->Get<bool>(TS_fs_flat_filesystem))
        return true;
    if (!entry->IsDownloaded(false) && !entry->IsPlaceholder(false) && !HasDiskRecord(*entry))
        return false;
    if (entry->GetType() != kEntryFolder) return true;
    // A flat store has no folders of its own: one shows only through the
    // files below it.
    return entry->GetNode() != nullptr && HoldsDownloadedFile(entry->GetNode());
}

bool SyncFilesController::IsDriveMounted() const {
    if (root_path_.empty() || mutex_file_.ErGetError() != 0) return false;
    // A store's folder is no path on this machine: it is judged by the
    // store. The marker's own check reads it there (the folder's path on an
    // object store, the marker on a share) and its last verdict, read afresh
    // before a listing's missing items are believed, stands for both.
    // Without marker checks the root alone is asked of the store.
    if (bridge_ && bridge_->IsCloud())
        return mutex_file_.IsLoaded() || SyncFileInfo::Create(root_path_).IsDirectory();
    struct stat status {};
    if (::stat(root_path_.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return false;
    // What is missing below the held root says nothing once the path names
    // another folder than the one held.
    if (const std::shared_ptr<FolderRoot> root = GetFolderRoot(); root && !root->IsAtItsPath())
        return false;
    if (!mutex_file_.IsInitialized()) return true;
    return ::lstat(mutex_file_.GetMarkerPath().c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool SyncFilesController::IsFilesLimitReached() const {
    const int limit = settings_ ? settings_->Get<int>(TS_transfer_job_files_limit) : 0;
    // The tree's count holds its root, which is no entry.
    return limit > 0 && trees_->Tree() &&
           trees_->Tree()->GetNodeCount() - 1 >= static_cast<uint32_t>(limit) &&
           !continuous_file_transfer_;
}

void SyncFilesController::DisablePeriodicScan() {
    scans_->Disable();
    LogMessage(LOG_FS, "FC[%O]: periodic scan disabled", &GetLogKey());
}

// ---------------------------------------------------------------------------
// What changed on disk

bool SyncFilesController::IsEntryChangedOnDisk(SyncFileEntry* entry, const SyncFileInfo& info) {
    SyncFileEntry::DiskCompareOptions options;
    options.tolerance = static_cast<uint32_t>(std::max(GetMTimeResolution(), 0));
    options.acl_mode = GetPosixAclMode();
    if (folder_key_ && entry->CheckUpdatedOnDisk(info, *folder_key_, options)) return true;
    const bool writes = folder_key_ && folder_key_->CanWrite();
    if (entry->GetType() == kEntryFile && entry->IsDownloaded(false) &&
        entry->GetFileHash().IsEmpty() && !IsLazyIndexingEnabled() && writes) {
        const auto path = entry->GetPathFmt();
        LogMessage(LOG_FS, "FC[%O]: will start indexing file %O - lazy indexing was turned off",
                   &GetLogKey(), path.get());
        entry->SetFlag(SyncFileEntry::kForceUpdate, true);
        return true;
    }
    const SyncFileInfo::FileID now = info.GetFileID();
    if (!UseFileIDs() || !entry->IsDownloaded(false) || !entry->IsSelectedForDownload() ||
        entry->GetFileId() == now) {
        return false;
    }
    const auto path = entry->GetPathFmt();
    const SyncFileInfo::FileID expected = entry->GetFileId();
    LogMessage(LOG_FS, "FC[%O]: entry %O file_id has been changed. current: %O, expected: %O",
               &GetLogKey(), path.get(), &now, &expected);
    SyncFileEntry* holder = trees_->FindEntryByFileID(now);
    if (holder != nullptr && holder != entry) ScanPathNow(holder->GetPathOnDisk(), false);
    EraseFileID(entry);
    AssignFileID(entry, now);
    return false;
}

// ---------------------------------------------------------------------------
// A folder's listing

void SyncFilesController::ProcessFolderScanResult(SyncFileEntry* folder,
                                                  const FolderScanResult& result,
                                                  bool drive_verified) {
    if (result.error != 0) {
        LogMessage(LOG_FS, "FC[%O]: listing %s failed (%s): no child is taken as removed",
                   &GetLogKey(), folder ? folder->GetPath().c_str() : "the folder root",
                   strerror(result.error));
        return;
    }
    SyncNode* node =
        folder ? folder->GetNode() : (trees_->Tree() ? trees_->Tree()->GetRoot() : nullptr);
    if (node == nullptr) return;
    const bool symlinks = settings_->Get<bool>(TS_fs_symlinks_supported);
    std::vector<SyncFileEntry*> missing;
    for (uint32_t i = 0; i < node->GetChildCount(); ++i) {
        SyncFileEntry* entry = node->GetChild(i)->GetEntry();
        if (entry == nullptr) continue;
        if (entry->GetType() == kEntryStream) {
            if (entry->IsDownloaded(false) && entry->HasFlag(SyncFileEntry::kStreamAsFile))
                upkeep_->NoteStreamInUse(entry->GetFileHashString(separator_));
            continue;
        }
        if (entry->GetType() == kEntrySymlink && !symlinks) continue;
        if (entry->HasFlag(SyncFileEntry::kPendingDiskOperation)) {
            const auto path = entry->GetPathFmt();
            DebugLog(LOG_FS, "FC[%O]: skipping file %O - error creating on disk", &GetLogKey(),
                     path.get());
            continue;
        }
        const bool placeholder = entry->IsPlaceholder(false);
        if (!entry->IsDownloaded(false) && !placeholder && !HasDiskRecord(*entry)) continue;
        const std::string name = entry->GetNameOnDisk();
        const std::string on_disk = placeholder ? entry->MakePlaceholderName(name) : name;
        if (result.names.count(on_disk) != 0) {
            if (entry->HasNameOnDisk() && bridge_ && bridge_->CanRename()) {
                const std::string wanted = disk_->ResolvePathName(*entry, nullptr);
                bool used = false;
                for (uint32_t j = 0; j < node->GetChildCount() && !used; ++j) {
                    const SyncFileEntry* sibling = node->GetChild(j)->GetEntry();
                    used = sibling != nullptr && sibling != entry && sibling->IsCreated(false) &&
                           sibling->GetNameOnDisk() == wanted;
                }
                if (wanted != name && !used) {
                    const auto path = entry->GetFullPathFmt();
                    DebugLog(LOG_FS, "FC[%O]: Will try to fix conflict name for entry %O",
                             &GetLogKey(), path.get());
                    QueueFixConflictNameJob(entry);
                }
            }
            continue;
        }
        if (!IsRemovalObservable(entry)) {
            const auto path = entry->GetPathFmt();
            DebugLog(LOG_FS,
                     "FC[%O]: path %O was not found but won't process it's removal due to "
                     "fs_flat_filesystem",
                     &GetLogKey(), path.get());
            continue;
        }
        if (!IsWithinFileAgeWindow(entry->GetMTime())) continue;
        if (!drive_verified) {
            const auto path = entry->GetPathFmt();
            LogMessage(LOG_FS,
                       "FC[%O]: will verify that drive is mounted before proceeding path %O "
                       "removal",
                       &GetLogKey(), path.get());
            QueueVerifyFilesRemovedJob(folder, result);
            return;
        }
        missing.push_back(entry);
    }
    if (missing.empty()) return;
    // Checked again here: the drive may have gone since it was verified.
    if (!IsDriveMounted()) {
        LogMessage(LOG_FS,
                   "FC[%O]: the folder's root or marker is gone: %u missing items are not "
                   "taken as removed",
                   &GetLogKey(), static_cast<unsigned>(missing.size()));
        return;
    }
    for (SyncFileEntry* entry : missing) CheckMissingPath(entry);
}

void SyncFilesController::QueueFixConflictNameJob(SyncFileEntry* entry) {
    SetupEntryJob(kJobActivityDetectStuck, std::make_unique<FixConflictNameJob>(*entry),
                  EntryJobOptions{});
}
