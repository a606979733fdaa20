#include "sync/fs/folder_policy_answers.h"

#include <time.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "sync/core/sqlite/sqlite.h"
#include "sync/fs/folder_attributes.h"
#include "sync/fs/folder_databases.h"
#include "sync/fs/folder_pattern_lists.h"
#include "sync/fs/fs_bridge.h"
#include "sync/fs/fs_probes.h"
#include "sync/fs/storage/synced_files_db.h"
#include "sync/fs/strategy/files_controller_strategy.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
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

// A time-exactness setting as the comparisons take it: -1 picks 2 where the
// store keeps the times written to it, else 1.
int32_t ExactnessMode(int32_t value, const FSBridgeImplBase* bridge) {
    if (value != -1) return value;
    if (!bridge || !bridge->IsCloud()) return 2;
    return bridge->SupportsFileTimes() ? 2 : 1;
}

}  // namespace

FolderPolicyAnswers::FolderPolicyAnswers(std::unique_ptr<Host> host,
                                         std::shared_ptr<TransferSettings> settings,
                                         FolderPatternLists& lists,
                                         const FSProbesController& probes,
                                         const FolderAttributes& attributes,
                                         std::shared_ptr<GeneralSettings> general)
    : host_(std::move(host)),
      settings_(std::move(settings)),
      lists_(lists),
      probes_(probes),
      attributes_(attributes),
      general_(GeneralSettingsOrProcess(std::move(general))) {}

FolderPolicyAnswers::~FolderPolicyAnswers() = default;

void FolderPolicyAnswers::SetContinuousTransfer(bool on) {
    continuous_file_transfer_ = on;
    if (on) {
        iterative_file_transfer_ = false;
    } else if (settings_->Get<int>(TS_transfer_job_files_limit) >= 1) {
        iterative_file_transfer_ = true;
    }
}

// ---------------------------------------------------------------------------
// Settings as the folder reads them

bool FolderPolicyAnswers::IsLazyIndexingEnabled() const {
    return settings_ && settings_->Get<bool>(TS_lazy_indexing);
}

bool FolderPolicyAnswers::IsOwnerHashForced(const SyncFileEntry& entry) const {
    return entry.GetType() == kEntryFile && entry.GetSize() > 0 && entry.GetFileHash().IsEmpty() &&
           settings_->Get<bool>(TS_transfer_job_force_owner_to_hash_file);
}

int32_t FolderPolicyAnswers::GetPosixAclMode() const {
    return attributes_.GetPosixAclMode();
}

int32_t FolderPolicyAnswers::GetExactTimestampsMode() const {
    return ExactnessMode(settings_->Get<int>(TS_transfer_job_exact_timestamps), host_->GetBridge());
}

// Local disks and file shares keep the times written to them, object stores
// set their own. Peers read it from the entry: where the owner's storage
// keeps times, a copy with other times is another version, not this one.
bool FolderPolicyAnswers::GetFSWriteTimes() const {
    const FSBridgeImplBase* bridge = host_->GetBridge();
    return bridge && bridge->IsFileSystem();
}

int32_t FolderPolicyAnswers::GetExactCTimeMode() const {
    return ExactnessMode(settings_->Get<int>(TS_transfer_job_exact_ctime_timestamps),
                         host_->GetBridge());
}

bool FolderPolicyAnswers::UsesFileIDs() const {
    const FSBridgeImplBase* bridge = host_->GetBridge();
    if (!bridge || !bridge->SupportsFileIds()) return false;
    if (UsesPlaceholders()) return true;
    const FolderKey* key = host_->GetKey();
    const FilesControllerStrategy* strategy = host_->GetStrategy();
    const bool writes = key && key->CanWrite();
    if (writes || (strategy && strategy->KeepsSelection()))
        return settings_->Get<bool>(TS_fs_query_file_id);
    return false;
}

bool FolderPolicyAnswers::IsFlatFileSystem() const {
    const FSBridgeImplBase* bridge = host_->GetBridge();
    return bridge && !bridge->CanListFolders() && settings_->Get<bool>(TS_fs_flat_filesystem);
}

int32_t FolderPolicyAnswers::GetMTimeResolution() const {
    // The setting wins; without it, what the folder's probe measured.
    return probes_.GetMTimeResolution(*settings_);
}

bool FolderPolicyAnswers::IsOverwriteMode() const {
    const FolderKey* key = host_->GetKey();
    return settings_ && settings_->Get<bool>(TS_overwrite_changes) && key && !key->CanWrite();
}

int64_t FolderPolicyAnswers::GetMaxVersioningSize() const {
    return static_cast<int64_t>(std::max(0, general_->max_file_size_for_versioning.load())) << 20;
}

bool FolderPolicyAnswers::SyncsStreams() const {
    return settings_ && probes_.AreProbesStarted() && probes_.SyncsStreams(*settings_);
}

bool FolderPolicyAnswers::IsInitialPeriodic() const {
    return host_->IsInitialPeriodic();
}

bool FolderPolicyAnswers::IsPeriodicRescanEnabled() const {
    return host_->IsRescanEnabled();
}

// ---------------------------------------------------------------------------
// What is indexed and what may count as removed

bool FolderPolicyAnswers::IsWithinFileAgeWindow(int64_t mtime) const {
    const int64_t min_age = settings_->Get<int>(TS_scanner_min_file_age);
    const int64_t max_age = settings_->Get<int>(TS_scanner_max_file_age);
    if (min_age == 0 && max_age == 0) return true;
    // Ages, not times, are compared with the settings; a time ahead of the
    // clock is as young as can be.
    const int64_t age = std::max<int64_t>(GetCachedWallSeconds() - mtime, 0);
    return min_age <= age && (max_age == 0 || age <= max_age);
}

bool FolderPolicyAnswers::ShouldIndexNewPath(const SyncFileInfo& info) const {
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
                       &host_->GetLogKey(), info.GetPath().c_str());
        }
        return false;
    }
    if (type != kEntryFile && type != kEntryEmptyFile) return true;
    return IsWithinFileAgeWindow(info.GetModificationTime());
}

bool FolderPolicyAnswers::IsRemovalObservable(SyncFileEntry* entry) const {
    const FSBridgeImplBase* bridge = host_->GetBridge();
    if (!bridge || bridge->CanListFolders() || !settings_->Get<bool>(TS_fs_flat_filesystem))
        return true;
    if (!entry->IsDownloaded(false) && !entry->IsPlaceholder(false) &&
        entry->GetPVInfo().type == 0) {
        return false;
    }
    if (entry->GetType() != kEntryFolder) return true;
    // A flat store has no folders of its own: one shows only through the
    // files below it.
    return entry->GetNode() != nullptr && HoldsDownloadedFile(entry->GetNode());
}

bool FolderPolicyAnswers::IsFilesLimitReached() const {
    const int limit = settings_ ? settings_->Get<int>(TS_transfer_job_files_limit) : 0;
    if (limit <= 0 || !host_->GetTree() || continuous_file_transfer_) return false;
    return CountTowardsFilesLimit() >= static_cast<uint32_t>(limit);
}

uint32_t FolderPolicyAnswers::CountTowardsFilesLimit() const {
    const SyncFileEntryTree* tree = host_->GetTree();
    if (tree == nullptr) return 0;
    // The tree's count holds its root, which is no entry. A sending job's
    // own records (its commit, its iteration) are no items of the limit:
    // counted, a limit of one would hold the record alone at every turn.
    uint32_t count = tree->GetNodeCount() - 1;
    for (const char* name : {"transfer_job_commit", "transfer_job_prefs.!sync"}) {
        const SyncNode* node = tree->GetRoot() ? tree->GetRoot()->FindChild(name) : nullptr;
        const SyncFileEntry* entry = node ? node->GetEntry() : nullptr;
        if (entry && entry->GetType() == kEntrySymlink && count > 0) --count;
    }
    return count > carried_entries_ ? count - carried_entries_ : 0;
}

// ---------------------------------------------------------------------------
// What the strategy answers

bool FolderPolicyAnswers::PrepareTargetPath(SyncFileEntry* entry) {
    FilesControllerStrategy* strategy = host_->GetStrategy();
    return !strategy || strategy->PrepareTargetPath(entry);
}

bool FolderPolicyAnswers::ApplyRemoteSelection(SyncFileEntry* local, SyncFileEntry& remote) {
    FilesControllerStrategy* strategy = host_->GetStrategy();
    if (!strategy || !strategy->KeepsSelection()) return false;
    strategy->ApplyRemoteSelection(local, remote);
    return true;
}

bool FolderPolicyAnswers::AppliesUnselected() const {
    // The strategies that keep the selection of what they receive are the
    // ones that leave entries unselected and still apply them.
    const FilesControllerStrategy* strategy = host_->GetStrategy();
    return strategy && strategy->KeepsSelection();
}

bool FolderPolicyAnswers::CreatesUnselectedEntries() const {
    const FilesControllerStrategy* strategy = host_->GetStrategy();
    return !strategy || strategy->CreatesUnselectedEntries();
}

bool FolderPolicyAnswers::IsFolderReadOnly() const {
    const FilesControllerStrategy* strategy = host_->GetStrategy();
    return strategy && strategy->IsReadOnly() != 0;
}

// ---------------------------------------------------------------------------
// The ignore list

bool FolderPolicyAnswers::IsPathIgnored(const std::string& path) const {
    return lists_.IsPathIgnored(path);
}

bool FolderPolicyAnswers::IsRemoteEntryIgnored(const SyncFileEntry* local,
                                               const SyncFileEntry& remote) {
    return lists_.IsRemoteEntryIgnored(local, remote);
}

// ---------------------------------------------------------------------------
// Reading paths for the jobs

uint32_t FolderPolicyAnswers::GetPathFixFlags(int32_t flags) const {
    uint32_t result = static_cast<uint32_t>(flags);
    if (settings_ && settings_->Get<bool>(TS_fix_conflicting_paths)) result |= 1;
    if (attributes_.IsAclSyncEnabled()) result |= 2;
    // The identifier is read only where the folder recognises renames by it.
    if (!UsesFileIDs()) result &= ~4u;
    return result;
}

bool FolderPolicyAnswers::CanRename() const {
    const FSBridgeImplBase* bridge = host_->GetBridge();
    return !bridge || bridge->CanRename();
}

bool FolderPolicyAnswers::DownloadsInPlace() const {
    const FSBridgeImplBase* bridge = host_->GetBridge();
    return bridge && bridge->DownloadsInPlace();
}

bool FolderPolicyAnswers::CanFindPathByFileID() const {
    // The system offers no lookup of a path by file identifier: the moves
    // the watcher reports in pairs, and the file-id map, stand in for it.
    return false;
}

// ---------------------------------------------------------------------------
// Adding items from outside the folder

uint32_t FolderPolicyAnswers::GetTransferFilesLimit() const {
    if (!iterative_file_transfer_ || !settings_) return 0;
    return static_cast<uint32_t>(std::max(0, settings_->Get<int>(TS_transfer_job_files_limit)));
}

bool FolderPolicyAnswers::IsAclSyncEnabled() const {
    return attributes_.IsAclSyncEnabled();
}

bool FolderPolicyAnswers::AcceptScannedPath(const SyncFileInfo& info) const {
    if (!settings_) return true;
    if (info.IsSymlink() && settings_->Get<bool>(TS_ignore_symlinks)) return false;
    if (!info.IsFile()) return true;
    const int64_t age = static_cast<int64_t>(time(nullptr)) - info.GetModificationTime();
    const int64_t min_age = settings_->Get<int>(TS_scanner_min_file_age);
    const int64_t max_age = settings_->Get<int>(TS_scanner_max_file_age);
    if (min_age > 0 && age < min_age) return false;
    if (max_age > 0 && age > max_age) return false;
    return true;
}

bool FolderPolicyAnswers::ResumeSyncedFilesQuery(const SyncFileInfo& info) {
    FolderDatabases* dbs = host_->GetDatabases();
    if (!dbs) return false;
    const std::shared_ptr<SyncedFilesDB>& synced_db = dbs->GetSyncedDb();
    const FolderKey* key = host_->GetKey();
    if (dbs->IsSyncedQueryStopped() || !synced_db || !key) return false;
    const SyncedFileRecord record =
        SyncedFileRecord::FromFileInfo(info, host_->GetRootPath(), key->GetHashProvider());
    const SyncedFileRecord& last = synced_db->GetLastSyncedRecord();
    if (!last.IsEmpty() && record.hash == last.hash) {
        DebugLog(LOG_FS,
                 "FC[%O]: reached last previously indexed file \"%s\", will stop query "
                 "synced_files db",
                 &host_->GetLogKey(), info.GetPath().c_str());
        dbs->StopSyncedQuery();
        return true;
    }
    // Only what an earlier run wrote counts, not what this run has queued.
    const std::pair<bool, SyncedFileRecord> found = synced_db->Find(record.hash, false);
    if (found.first) {
        SQLiteDB* connection = synced_db->GetConnection();
        // The listener hears of it on the controller thread.
        host_->ReportOperationFailedLater(connection->GetName(), synced_db->GetLastError(),
                                          connection->GetErrorMessage());
        return false;
    }
    return !found.second.IsEmpty();
}
