// The files controller as its access-mode strategy sees it: what the folder
// is, its trash, its listener, and the tree and job operations the
// strategy's decisions come down to (the file-identifier map is the entry
// store's, FolderEntryTrees). Operations whose full
// behaviour belongs to the controller's scanning, renaming and repair code
// answer the safe way until that code exists: nothing renamed, no job made.
//
// Threads: core message thread (under the core lock), like the strategy.
#include <errno.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>

#include "sync/core/folder_key.h"
#include "sync/core/work/job_activity_monitor.h"
#include "sync/fs/disk_io.h"
#include "sync/fs/fs_probes.h"
#include "sync/fs/handles/entry_location.h"
#include "sync/fs/jobs/file_entry_job.h"
#include "sync/fs/jobs/placeholder_jobs.h"
#include "sync/fs/jobs/remove_path_job.h"
#include "sync/fs/jobs/scan_folder_job.h"
#include "sync/fs/jobs/scheduled_job.h"
#include "sync/fs/strategy/files_controller_strategy.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/trash/sync_trash_folder.h"
#include "sync/fs/tree/sync_encrypted_file_tree.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/logging/pnlog.h"
#include "sync/util/files/folder_root.h"
#include "sync/util/files/sync_file_info.h"

// ---------------------------------------------------------------------------
// Making and replacing the strategy

std::shared_ptr<FilesControllerStrategy> SyncFilesController::CreateStrategy() {
    if (!folder_key_ || !trees_->Tree()) return nullptr;
    return CreateFilesControllerStrategy(this);
}

bool SyncFilesController::ReplaceStrategy() {
    // A read-only strategy restores what it kept back before the folder
    // becomes writable.
    if (strategy_ && folder_key_ && folder_key_->CanWrite()) strategy_->ChangeOverwriteMode(true);
    std::shared_ptr<FilesControllerStrategy> made = CreateStrategy();
    if (!made) {
        LogMessage(LOG_FS, "FC[%O]: no strategy could be made, the strategy is unchanged",
                   &GetLogKey());
        return false;
    }
    strategy_ = std::move(made);
    policy_->SetUsesPlaceholders(strategy_->UsesPlaceholders());
    DebugLog(LOG_FS, "FC[%O]: strategy changed to %s", &GetLogKey(), strategy_->GetName());
    return true;
}

void SyncFilesController::InstallStrategy(const BencodedDict* state) {
    strategy_ = CreateStrategy();
    policy_->SetUsesPlaceholders(strategy_ && strategy_->UsesPlaceholders());
    if (!strategy_) return;
    if (state) {
        strategy_->LoadTrashFolder(*state);
    } else {
        strategy_->CreateTrashFolder();
    }
}

void SyncFilesController::NotifyStrategyFolderRemoved() {
    if (strategy_) strategy_->OnFolderRemoved();
}

// ---------------------------------------------------------------------------
// What the folder is

SyncFileEntryTree& SyncFilesController::GetFolderTree() {
    return *trees_->Tree();
}

std::shared_ptr<FolderKey> SyncFilesController::GetSharedFolderKey() const {
    return folder_key_;
}

std::shared_ptr<SyncTrashFolder> SyncFilesController::GetTrashFolder() const {
    return trash_;
}

void SyncFilesController::SetTrashFolder(std::shared_ptr<SyncTrashFolder> trash) {
    trash_ = std::move(trash);
}

void SyncFilesController::EnablePlaceholdersFeed(bool on) {
    placeholders_feed_ = on;
    lists_.Ignore().EnablePlaceholdersFeed(on);
}

// ---------------------------------------------------------------------------
// The listener

void SyncFilesController::NotifyEntryAboutToChange(SyncFileEntry* entry) {
    listener_->OnEntryAboutToChange(entry);
}

void SyncFilesController::NotifyEntryAdded(SyncFileEntry* entry) {
    listener_->OnEntryAdded(entry);
}

void SyncFilesController::NotifyEntryUpdated(SyncFileEntry* entry) {
    listener_->OnEntryUpdated(entry);
}

void SyncFilesController::NotifyEntryRemoved(SyncFileEntry* entry) {
    listener_->OnEntryRemoved(entry);
}

void SyncFilesController::NotifyPieceCountChanged(SyncFileEntry* entry) {
    listener_->OnPieceCountChanged(entry, entry->GetHaveCount());
}

void SyncFilesController::NotifyEntryChanged(SyncFileEntry* entry) {
    listener_->OnEntryChanged(entry, static_cast<int32_t>(entry->GetHaveCount()));
}

void SyncFilesController::NotifyLocalFileUpdated(SyncFileEntry* entry) {
    listener_->OnLocalFileUpdated(entry);
}

// ---------------------------------------------------------------------------
// The tree

SyncFileEntry* SyncFilesController::AddEntry(const SyncFileEntry& entry) {
    if (!trees_->Tree()) return nullptr;
    SyncFileEntry* added = trees_->Tree()->Insert(entry);
    if (!added) return nullptr;
    // A one-off transfer records what this device committed, so that its
    // next run knows where this one got to.
    if (policy_->IsIterativeTransfer() && added->GetType() != kEntryFolder && folder_key_ &&
        added->IsOwnedBy(*folder_key_)) {
        OnTransferJobCommitEntry(*added);
    }
    SyncEncryptedEntry(added);
    return added;
}

void SyncFilesController::SyncEncryptedEntry(SyncFileEntry* entry) {
    if (trees_->EncryptedTree() && entry) trees_->EncryptedTree()->Insert(entry);
}

std::string SyncFilesController::ToLocalPathText(const std::string& path) const {
    return ToLocalPath(path).ToString();
}

bool SyncFilesController::CompareWithDisk(SyncFileEntry* entry, const SyncFileInfo& info) {
    // A path the store cannot show as removed is not changed by being absent.
    if (!info.Exists() && !policy_->IsRemovalObservable(entry)) return false;
    // What the entry holds of the disk (its recorded state, else its own
    // size, times and type) against the information, as an event's check
    // does: an entry indexed here and left alone since is unchanged.
    if (!folder_key_) return true;
    SyncFileEntry::DiskCompareOptions options;
    options.tolerance = static_cast<uint32_t>(std::max(GetMTimeResolution(), 0));
    options.acl_mode = GetPosixAclMode();
    return entry->CheckUpdatedOnDisk(info, *folder_key_, options);
}

// ---------------------------------------------------------------------------
// Errors and jobs

void SyncFilesController::SetFSError(SyncFileEntry* entry, uint32_t bits, bool on) {
    if (on && (bits == 4 || bits == 8) && !IsAclSyncEnabled()) {
        LogMessage(LOG_FS,
                   "FC[%O]: Trying to set ACL error while fs acl sync is not enabled - cancelling",
                   &GetLogKey());
        SOFT_ASSERT(false);
        return;
    }
    const uint32_t old_mask = entry->GetFSErrorType();
    const uint32_t mask = on ? old_mask | bits : old_mask & ~bits;
    if (mask == old_mask) return;
    entry->SetFSErrorType(mask);
    if (old_mask == 0) {
        ++fs_error_count_;
        // A locked entry is looked at again until its error clears.
        upkeep_->ScheduleLockedRecheck("Add locked status for entry");
    } else if (mask == 0) {
        --fs_error_count_;
    }
    listener_->OnFSErrorChanged(entry, static_cast<uint8_t>(old_mask));
}

void SyncFilesController::QueueFixFSError(SyncFileEntry* entry) {
    entry->SetFlag(SyncFileEntry::kChangedSinceSaved | SyncFileEntry::kPendingDiskOperation, true);
    MarkChanged();
    upkeep_->SetupFixJob(*entry);
}

bool SyncFilesController::QueueFixFSErrorJob(SyncFileEntry* entry, bool drop_download_data) {
    (void)drop_download_data;
    return upkeep_->QueueFixJob(*entry) != nullptr;
}

// ---------------------------------------------------------------------------
// What the selective strategies ask

void SyncFilesController::PostEntryMessage(std::unique_ptr<BaseEntryMessage> message) {
    if (message) QueueEntryMessage(std::move(message));
}

void SyncFilesController::QueueMovePlaceholderToTrash(const std::string& path) {
    // Only a path below the root is the folder's to move.
    if (ToLocalPath(path).empty()) return;
    QueueEntryJob(std::make_unique<MovePlaceHolderToTrashJob>(path));
}

bool SyncFilesController::MoveFileInFolder(const std::string& from, const std::string& to) {
    std::shared_ptr<FolderRoot> root = GetFolderRoot();
    if (!root) {
        errno = ENOENT;
        return false;
    }
    std::string from_relative, to_relative;
    if (!ToRootRelative(*root, from, &from_relative) || !ToRootRelative(*root, to, &to_relative)) {
        errno = EXDEV;
        return false;
    }
    return root->Rename(from_relative, to_relative) == 0;
}

void SyncFilesController::NotifyLocalCopyRemoved(SyncFileEntry* entry) {
    listener_->OnLocalCopyRemoved(entry);
}

void SyncFilesController::NotifyFileWantsDownload(SyncFileEntry* entry) {
    downloads_->RequestDownload(entry);
}

void SyncFilesController::QueueStrategyMessage(std::unique_ptr<BaseEntryMessage> message,
                                               bool as_job) {
    if (!message) return;
    if (as_job) {
        QueueEntryJob(std::move(message));
    } else {
        QueueEntryMessage(std::move(message));
    }
}

bool SyncFilesController::RunOnFolderDrive(std::function<void()> work) {
    if (!work || !disk_io_ || folder_drive_id_ == -1) return false;
    // The completion has nothing to do; DiskIO still wants one to run.
    return disk_io_->RunAsync(folder_drive_id_, std::move(work), [] {});
}

// ---------------------------------------------------------------------------
// A folder that may only receive

void SyncFilesController::SetInvalidatedCount(uint32_t count) {
    invalidated_count_ = count;
    listener_->OnInvalidatedCountChanged(count);
}

void SyncFilesController::NotifyEntryNoLongerInvalidated(SyncFileEntry* entry) {
    listener_->OnEntryNoLongerInvalidated(entry, invalidated_count_);
}

void SyncFilesController::NotifyFilesWantDownload() {
    downloads_->RequestDownload(nullptr);
}

std::shared_ptr<SyncFileInfo> SyncFilesController::ReadEntryInfo(const SyncFileEntry& entry) {
    return std::make_shared<SyncFileInfo>(
        EntryLocation(entry.GetFullPath()).ReadInfo(policy_->GetPathFixFlags(0)));
}

bool SyncFilesController::QueueRemoveUnknownPath(const std::string& path, int32_t entry_type) {
    // Only a path below the root is the folder's to delete.
    if (ToLocalPath(path).empty()) return false;
    QueueEntryJob(std::make_unique<RemoveUnknownPathJob>(path, entry_type));
    return true;
}

bool SyncFilesController::QueueLocalOnlyFolderScan(SyncFileEntry* folder) {
    if (!trees_->LocalTree() || folder == nullptr) return false;
    SetupEntryJob(kJobActivityDetectStuck,
                  std::make_unique<ScanFolderJob>(*this, folder, folder->GetFullPath(), true,
                                                  ScanRequest(), *trees_->LocalTree()),
                  EntryJobOptions{});
    return true;
}
