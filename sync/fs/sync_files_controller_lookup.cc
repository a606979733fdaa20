// How the files controller turns folder-relative paths into absolute ones and
// back, tells whether an item is there under exactly the name asked for, and
// makes conflict names. The entries themselves are found in the entry store
// (FolderEntryTrees), which reaches the controller through TreesHost.
//
// Every path that reaches these functions may come from a peer or a job: a
// component that is empty, ".", ".." or holds a NUL (or a '/') is refused,
// so that no built path leaves the folder.
//
// Threads: core message thread (or under the core lock), like the tree.
#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "sync/core/core_lock.h"
#include "sync/core/folder_key.h"
#include "sync/core/transfer_settings.h"
#include "sync/fs/file_hash.h"
#include "sync/fs/fs_bridge.h"
#include "sync/fs/handles/entry_location.h"
#include "sync/fs/storage/synced_files_db.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/logging/pnlog.h"
#include "sync/util/files/file_names.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/files/sync_file_info.h"
#include "sync/util/util_helpers.h"

// What the entry store asks of the controller.
class SyncFilesController::TreesHost final : public FolderEntryTrees::Host {
public:
    explicit TreesHost(SyncFilesController& controller) : controller_(controller) {}

    const StringSerializable& GetLogKey() const override { return controller_.GetLogKey(); }
    bool UsesFileIDs() const override { return controller_.policy_->UsesFileIDs(); }

private:
    SyncFilesController& controller_;
};

std::unique_ptr<FolderEntryTrees> SyncFilesController::MakeEntryTrees() {
    return std::make_unique<FolderEntryTrees>(std::make_unique<TreesHost>(*this));
}

// ---------------------------------------------------------------------------
// Paths

PathVector SyncFilesController::ToLocalPath(const std::string& path) const {
    const std::string root = GetRootPath();
    if (root.empty() || path.size() <= root.size() + 1 || path.compare(0, root.size(), root) != 0 ||
        path[root.size()] != '/') {
        return PathVector();
    }
    const std::string relative = path.substr(root.size() + 1);
    // Checked on the text: parsing drops empty components.
    if (!FolderEntryTrees::IsAcceptablePath(relative, false)) return PathVector();
    return PathVector(relative, '/');
}

std::string SyncFilesController::ToTreePath(const std::string& relative_path) const {
    if (root_path_.empty() || !FolderEntryTrees::IsAcceptablePath(relative_path, false))
        return std::string();
    std::string path = root_path_;
    if (path.back() != separator_) path.push_back(separator_);
    return path.append(relative_path);
}

bool SyncFilesController::IsPathOfInfo(const SyncFileInfo& info) const {
    // The file system's own report of the path is not used: with a link
    // among the root's parent folders it never ends with the asked path, and
    // every item would look missing. The last component is looked at below
    // the held root instead, which reaches it without following any link.
    const std::string& path = info.GetPath();
    if (ToLocalPath(path).empty()) return false;
    const EntryLocation location(path);
    if (!location.IsBelowRoot()) return false;
    struct stat status {};
    if (location.Lstat(&status) != 0) return false;
    // The name holds the item the information describes, not another one.
    const SyncFileInfo::FileID id = info.GetFileID();
    if (info.Exists() && id.IsValid()) {
        return id == SyncFileInfo::FileID(static_cast<uint64_t>(status.st_dev),
                                          static_cast<uint64_t>(status.st_ino));
    }
    return true;
}

// ---------------------------------------------------------------------------
// Lookups

SyncFileEntry* SyncFilesController::FindLocalEntry(const std::string& path) const {
    return trees_->LookupEntry(ToLocalPath(path).ToString());
}

// ---------------------------------------------------------------------------
// Conflict names

std::string SyncFilesController::MakeConflictName(const std::string& name, int32_t counter,
                                                  bool limit) const {
    // The extension is what follows the last '.' of the last component.
    const size_t last_separator = name.rfind(separator_);
    const size_t component = last_separator == std::string::npos ? 0 : last_separator + 1;
    const size_t dot = name.rfind('.');
    const bool has_extension = dot != std::string::npos && dot >= component;
    const std::string base = has_extension ? name.substr(0, dot) : name;
    const std::string extension = has_extension ? name.substr(dot + 1) : std::string();

    char suffix[64];
    if (const int32_t naming = static_cast<int32_t>(strategy_keeper_->GetNamingMode());
        naming == 2 || naming == 3) {
        snprintf(suffix, sizeof(suffix), " (%d)", counter + 1);
    } else if (policy_->IsArchive()) {
        if (counter < 0) {
            snprintf(suffix, sizeof(suffix), ".d%" PRIu64,
                     static_cast<uint64_t>(GetCachedWallSeconds()));
        } else {
            snprintf(suffix, sizeof(suffix), ".%d", counter);
        }
    } else if (counter == 0) {
        snprintf(suffix, sizeof(suffix), ".Conflict");
    } else {
        snprintf(suffix, sizeof(suffix), ".Conflict%d", counter);
    }

    std::string result = base + suffix;
    if (has_extension) result.append(".").append(extension);
    if (limit && bridge_) {
        const int64_t longest = bridge_->GetMaxNameLength();
        const size_t suffix_length = strlen(suffix);
        const size_t kept =
            suffix_length == 0 && extension.empty() ? 0 : suffix_length + extension.size() + 1;
        if (longest > 0) result = TruncateFileName(result, static_cast<size_t>(longest), kept);
    }
    return result;
}

// ---------------------------------------------------------------------------
// Reading paths for the jobs

// ---------------------------------------------------------------------------
// The entries of a transfer job, the folder's own record

void SyncFilesController::OnTransferJobCommitEntry(const SyncFileEntry& entry) {
    // The job's own bookkeeping links are never files of the transfer.
    if (entry.GetType() == kEntrySymlink) {
        const std::string name = entry.GetName();
        if (name == "transfer_job_prefs.!sync" || name == "transfer_job_commit") return;
    }
    const std::shared_ptr<SyncedFilesDB>& synced_db = dbs_->GetSyncedDb();
    if (!synced_db || !folder_key_) return;
    synced_db->Add(SyncedFileRecord::FromEntry(entry, folder_key_->GetHashProvider()));
}

bool SyncFilesController::SetAutoSelectChildrenForDownload(SyncFileEntry* entry, bool value) {
    if (entry == nullptr || entry->GetType() != kEntryFolder) return false;
    // The entry may go before the message runs: it is found again by path.
    const PathVector path = entry->GetPathVector();
    QueueMessage(
        [this, path, value] {
            SyncFileEntry* folder = FindEntryByPathVector(path);
            if (folder == nullptr || folder->GetType() != kEntryFolder) return;
            const auto printed = folder->GetPathFmt();
            DebugLog(LOG_FS, "FC[%O]: Entry %O select_children_for_dl flag has been set to %d",
                     &GetLogKey(), printed.get(), value ? 1 : 0);
            folder->SetSelectChildrenForDownload(value);
            folder->SetFlag(SyncFileEntry::kChangedSinceSaved, true);
            MarkChanged();
        },
        2);
    return true;
}

int64_t SyncFilesController::GetTreeTimestamp() const {
    const int64_t tree_time = trees_->Tree() ? trees_->Tree()->GetNewestEntryTime() : 0;
    const int64_t key_time = folder_key_ ? folder_key_->GetSignTime() : 0;
    return std::max(tree_time, key_time);
}

bool SyncFilesController::MatchesShareId(uint8_t flags, const ByteVector& id) const {
    if (flags != 0 || !folder_key_) return false;
    return id == folder_key_->GetId();
}
