// The small decisions the files controller leans on when it compares its
// tree with the disk: where its policy answers (FolderPolicyAnswers) find the
// folder, and what a folder listing means for the folder's children (the
// entries' file-system errors are recorded by FolderDiskAccess).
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

bool HasDiskRecord(const SyncFileEntry& entry) {
    return entry.GetPVInfo().type != 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// What the folder applies and how its store behaves

class SyncFilesController::PolicyHost final : public FolderPolicyAnswers::Host {
public:
    explicit PolicyHost(SyncFilesController& controller) : controller_(controller) {}

    const StringSerializable& GetLogKey() const override { return controller_.GetLogKey(); }
    FilesControllerStrategy* GetStrategy() const override {
        return controller_.strategy_keeper_->Get().get();
    }
    bool UsesPlaceholders() const override { return controller_.UsesPlaceholders(); }
    const FSBridgeImplBase* GetBridge() const override { return controller_.bridge_.get(); }
    const FolderKey* GetKey() const override { return controller_.folder_key_.get(); }
    std::string GetRootPath() const override { return controller_.root_path_; }
    bool IsRescanEnabled() const override { return controller_.IsRescanEnabled(); }
    bool IsInitialPeriodic() const override { return controller_.scans_->IsInitialPeriodic(); }
    SyncFileEntryTree* GetTree() const override { return controller_.trees_->Tree(); }
    FolderDatabases* GetDatabases() const override { return controller_.dbs_.get(); }
    void ReportOperationFailedLater(const std::string& name, int32_t code,
                                    const std::string& text) override {
        std::weak_ptr<SyncFilesController> self = controller_.SharedSelf();
        controller_.PostToControllerThread([self, name, code, text] {
            if (std::shared_ptr<SyncFilesController> controller = self.lock())
                controller->Reports().ReportOperationFailed(name, code, text);
        });
    }

private:
    SyncFilesController& controller_;
};

std::unique_ptr<FolderPolicyAnswers> SyncFilesController::MakePolicy() {
    return std::make_unique<FolderPolicyAnswers>(std::make_unique<PolicyHost>(*this), settings_,
                                                 lists_, probes_, *attributes_);
}

// ---------------------------------------------------------------------------
// Settings as the controller reads them

bool SyncFilesController::IsAclSyncEnabled() const {
    return attributes_->IsAclSyncEnabled();
}

void SyncFilesController::SetLazyIndexing(bool on) {
    if (settings_->Get<bool>(TS_lazy_indexing) != on) settings_->Set<bool>(TS_lazy_indexing, on);
    DebugLog(LOG_FS, "FC[%O]: switch lazy indexing to %d, will index all skipped local files",
             &GetLogKey(), on ? 1 : 0);
    if (!on) scan_feedback_->ForceIndexAllFiles();
}

// ---------------------------------------------------------------------------
// What is indexed and what may count as removed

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

void SyncFilesController::DisablePeriodicScan() {
    scans_->Disable();
    LogMessage(LOG_FS, "FC[%O]: periodic scan disabled", &GetLogKey());
}

// ---------------------------------------------------------------------------
// What changed on disk

bool SyncFilesController::IsEntryChangedOnDisk(SyncFileEntry* entry, const SyncFileInfo& info) {
    SyncFileEntry::DiskCompareOptions options;
    options.tolerance = static_cast<uint32_t>(std::max(policy_->GetMTimeResolution(), 0));
    options.acl_mode = policy_->GetPosixAclMode();
    if (folder_key_ && entry->CheckUpdatedOnDisk(info, *folder_key_, options)) return true;
    const bool writes = folder_key_ && folder_key_->CanWrite();
    if (entry->GetType() == kEntryFile && entry->IsDownloaded(false) &&
        entry->GetFileHash().IsEmpty() && !policy_->IsLazyIndexingEnabled() && writes) {
        const auto path = entry->GetPathFmt();
        LogMessage(LOG_FS, "FC[%O]: will start indexing file %O - lazy indexing was turned off",
                   &GetLogKey(), path.get());
        entry->SetFlag(SyncFileEntry::kForceUpdate, true);
        return true;
    }
    const SyncFileInfo::FileID now = info.GetFileID();
    if (!policy_->UsesFileIDs() || !entry->IsDownloaded(false) || !entry->IsSelectedForDownload() ||
        entry->GetFileId() == now) {
        return false;
    }
    const auto path = entry->GetPathFmt();
    const SyncFileInfo::FileID expected = entry->GetFileId();
    LogMessage(LOG_FS, "FC[%O]: entry %O file_id has been changed. current: %O, expected: %O",
               &GetLogKey(), path.get(), &now, &expected);
    SyncFileEntry* holder = trees_->FindEntryByFileID(now);
    if (holder != nullptr && holder != entry) ScanPathNow(holder->GetPathOnDisk(), false);
    disk_->EraseFileID(entry);
    disk_->AssignFileID(entry, now);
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
        if (!policy_->IsRemovalObservable(entry)) {
            const auto path = entry->GetPathFmt();
            DebugLog(LOG_FS,
                     "FC[%O]: path %O was not found but won't process it's removal due to "
                     "fs_flat_filesystem",
                     &GetLogKey(), path.get());
            continue;
        }
        if (!policy_->IsWithinFileAgeWindow(entry->GetMTime())) continue;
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
