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

namespace {

const char* SpellingOnDisk(const SyncNode* node) {
    return node->GetNameOnDisk() != nullptr ? node->GetNameOnDisk() : node->GetName();
}

}  // namespace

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
    if (!IsAcceptablePath(relative, false)) return PathVector();
    return PathVector(relative, '/');
}

std::string SyncFilesController::ToTreePath(const std::string& relative_path) const {
    if (root_path_.empty() || !IsAcceptablePath(relative_path, false)) return std::string();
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
    return LookupEntry(ToLocalPath(path).ToString());
}

// ---------------------------------------------------------------------------
// Conflict names

std::string SyncFilesController::ResolvePathName(const SyncFileEntry& entry, int32_t* fs_error) {
    // The name as the store can hold it; a clash with a sibling is settled
    // where the entry is written, by a conflict name.
    const std::string name = bridge_ ? bridge_->SanitizeFileName(entry.GetName()) : entry.GetName();
    if (fs_error == nullptr) return name;
    *fs_error = 0;
    std::string path = entry.GetFullPath();
    const size_t cut = path.rfind(separator_);
    path = (cut == std::string::npos ? std::string() : path.substr(0, cut + 1)) + name;
    if (bridge_ && static_cast<int64_t>(path.size()) > bridge_->GetMaxPathLength())
        *fs_error = 0x80;
    return name;
}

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
    if (const int32_t naming = naming_mode_.load(); naming == 2 || naming == 3) {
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

SyncFileInfo SyncFilesController::GetFileInfo(const std::string& path, uint32_t flags) const {
    uint32_t stat_flags = policy_->GetPathFixFlags(static_cast<int32_t>(flags));
    const std::optional<bool>& probed = probes_.GetFinalPathByHandleApi();
    if (bridge_ && bridge_->SupportsFinalPathByHandle() && settings_ &&
        settings_->Get<bool>(TS_fs_api_getfinalpathnamebyhandle_available) &&
        probed.value_or(true)) {
        stat_flags |= SyncFileInfo::kStoreFinalPath;
    }
    // Read below the held root: no link on the way is followed.
    return EntryLocation(path).ReadInfo(stat_flags);
}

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

// ---------------------------------------------------------------------------
// Giving an entry its name on disk

namespace {

// What the disk holds under a path: something by any spelling the store
// takes for it, and something under exactly this spelling.
struct Examined {
    bool exists = false;
    bool exact = false;
    int32_t type = kEntryNone;
};

Examined Examine(const std::string& path) {
    Examined found;
    struct stat status {};
    // Below the held root: no link on the way is followed.
    if (EntryLocation(path).Lstat(&status) != 0) return found;
    found.exists = true;
    std::string spelling;
    found.exact = PathExistsWithExactName(path, &spelling);
    found.type = S_ISDIR(status.st_mode)   ? kEntryFolder
                 : S_ISLNK(status.st_mode) ? kEntrySymlink
                 : S_ISREG(status.st_mode) ? kEntryFile
                                           : kEntryNone;
    return found;
}

// The kind an item on disk must have to hold the entry: files of any size
// are one kind here.
int32_t KindOnDisk(int32_t type) {
    return type == kEntryEmptyFile ? kEntryFile : type;
}

}  // namespace

bool SyncFilesController::CheckFSDuplicates(const SyncFileEntry& entry,
                                            const SyncFileEntryRef& tree_entry,
                                            const std::string& disk_path, bool force) {
    const size_t cut = disk_path.rfind(separator_);
    const std::string candidate = cut == std::string::npos ? disk_path : disk_path.substr(cut + 1);
    if (force) {
        CoreLock lock;
        const SyncFileEntry* tree = tree_entry.Get();
        const SyncNode* own = tree ? tree->GetNode() : nullptr;
        const SyncNode* parent =
            own ? own->GetParent() : trees_->FindParentNode(entry.GetPathVector());
        for (uint32_t i = 0; parent != nullptr && i < parent->GetChildCount(); ++i) {
            const SyncNode* child = parent->GetChild(i);
            const SyncFileEntry* other = child->GetEntry();
            if (child == own || other == nullptr || !other->IsCreated(false) ||
                candidate != SpellingOnDisk(child) || other->GetName() == entry.GetName()) {
                continue;
            }
            const auto path = other->GetPathFmt();
            DebugLog(LOG_FS,
                     "FC[%O]: Check fs duplicates for tree path %O, fs path \"%s\" is used by "
                     "another entry %O",
                     &GetLogKey(), entry.GetPathFmt().get(), disk_path.c_str(), path.get());
            return true;
        }
    }
    if (policy_->UsesPlaceholders()) {
        const std::string placeholder = entry.MakePlaceholderName(disk_path);
        const Examined found = Examine(placeholder);
        DebugLog(LOG_FS | LOG_DETAIL3, "FC[%O]: Check fs duplicates, suffix: %s (%d %d)",
                 &GetLogKey(), placeholder.c_str(), found.exists ? 0 : 1, found.exact ? 0 : 1);
        if (found.exists && !found.exact) return true;
    }
    const Examined found = Examine(disk_path);
    DebugLog(LOG_FS | LOG_DETAIL3, "FC[%O]: Check fs duplicates, original: %s (%d %d)",
             &GetLogKey(), disk_path.c_str(), found.exists ? 0 : 1, found.exact ? 0 : 1);
    // An item of another spelling (letter case, Unicode form) holds the name.
    if (found.exists && !found.exact) return true;
    // An item the entry never recorded, of another kind than the entry, holds
    // it: it is the user's, and nothing of it may make way.
    if (found.exists && entry.GetPVInfo().type == 0 && entry.GetType() != kEntryStream &&
        found.type != KindOnDisk(entry.GetType())) {
        return true;
    }
    if (const int32_t naming = naming_mode_.load(); naming == 2 || naming == 3) {
        std::string other;
        {
            CoreLock lock;
            const SyncFileEntry* tree = tree_entry.Get();
            if (tree == nullptr) return false;
            if (tree->HasAbsolutePath()) {
                const std::string full = entry.GetFullPath();
                const size_t slash = full.rfind(separator_);
                other = (slash == std::string::npos ? std::string() : full.substr(0, slash + 1)) +
                        tree->GetStoredNameOnDisk();
            } else {
                other = tree->GetFullPath();
            }
        }
        struct stat status {};
        return EntryLocation(other).Lstat(&status) == 0 && S_ISREG(status.st_mode);
    }
    return false;
}

void SyncFilesController::SetConflictName(SyncFileEntry& entry,
                                          const SyncFileEntryRef& tree_entry) {
    if (!settings_ || !settings_->Get<bool>(TS_fix_conflicting_paths)) return;
    int32_t fs_error = 0;
    const std::string resolved = ResolvePathName(entry, &fs_error);
    const std::string full = entry.GetFullPath();
    const size_t slash = full.rfind(separator_);
    if (slash == std::string::npos || resolved.empty()) return;
    const std::string parent = full.substr(0, slash + 1);
    std::string name = resolved;
    const auto give = [&entry](SyncFileEntry& target, const std::string& chosen) {
        if (chosen == entry.GetName()) {
            target.CompactNameOnDisk();
        } else {
            target.SetNameOnDisk(chosen);
        }
    };
    if (entry.GetType() == kEntryStream) {
        CoreLock lock;
        if (name != entry.GetNameOnDisk()) {
            DebugLog(LOG_FS,
                     "FC[%O]: setting conflict name (fs) \"%s\" for entry %O, state = %d, "
                     "type = %s",
                     &GetLogKey(), name.c_str(), entry.GetPathFmt().get(),
                     static_cast<int32_t>(entry.GetState(true)),
                     SyncFileEntry::TypeToString(entry.GetType()));
            give(entry, name);
            if (SyncFileEntry* tree = tree_entry.Get()) give(*tree, name);
        }
        return;
    }
    // A name the store had to change may meet a sibling's: their names on
    // disk are compared too.
    const bool force = resolved != entry.GetName();
    for (int32_t counter = 0; CheckFSDuplicates(entry, tree_entry, parent + name, force);
         ++counter) {
        if (counter == kMaxConflictCounter) {
            LogMessage(LOG_FS, "FC[%O]: no free conflict name for entry %O", &GetLogKey(),
                       entry.GetPathFmt().get());
            return;
        }
        name = MakeConflictName(resolved, counter, true);
    }
    if (name != entry.GetNameOnDisk()) {
        DebugLog(LOG_FS,
                 "FC[%O]: setting conflict name (fs) \"%s\" for entry \"%s\", state = %d, type = "
                 "%s",
                 &GetLogKey(), name.c_str(), entry.GetPath().c_str(),
                 static_cast<int32_t>(entry.GetState(true)),
                 SyncFileEntry::TypeToString(entry.GetType()));
        give(entry, name);
        if (entry.IsCreated(true)) NotifyConflictName(JoinPath(root_path_, entry.GetPath()));
        CoreLock lock;
        if (SyncFileEntry* tree = tree_entry.Get()) give(*tree, name);
    } else if (!entry.HasAbsolutePath()) {
        // The name is the entry's own after all: no separate spelling is kept.
        if (entry.GetStoredNameOnDisk() == entry.GetName()) entry.CompactNameOnDisk();
        CoreLock lock;
        SyncFileEntry* tree = tree_entry.Get();
        if (tree && tree->GetStoredNameOnDisk() == tree->GetName()) tree->CompactNameOnDisk();
    }
}
