/*
 * Answers what entry jobs ask about the disk by combining what the host reports with what an entry
 * has recorded. Error codes are mapped to bits and every later change of an entry's mask passes
 * through SetFSError, which keeps the count of entries in error and the listener in step. Naming
 * starts in SetConflictName: it takes a name the store can hold from ResolvePathName, tries
 * candidates through CheckFSDuplicates until one is free, and gives the result to the caller's
 * entry and to the tree's entry if that still exists. While candidates are tested, the core lock
 * covers the looks into the tree but not the reads of the disk.
 */
#include "sync/fs/folder_disk_access.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "sync/core/core_lock.h"
#include "sync/core/run_context.h"
#include "sync/fs/files_controller_listener.h"
#include "sync/fs/folder_entry_trees.h"
#include "sync/fs/fs_bridge.h"
#include "sync/fs/handles/entry_location.h"
#include "sync/fs/jobs/torrent_hash_controller.h"
#include "sync/fs/storage/synced_files_db.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/trash/sync_trash_folder.h"
#include "sync/fs/tree/sync_file_entry_ref.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/util_helpers.h"

// The trees are kept by reference and must outlive this object; the host is owned, the settings
// and the context are shared.
FolderDiskAccess::FolderDiskAccess(std::unique_ptr<Host> host,
                                   std::shared_ptr<TransferSettings> settings,
                                   std::shared_ptr<RunContext> context, FolderEntryTrees& trees)
    : host_(std::move(host)),
      settings_(std::move(settings)),
      context_(std::move(context)),
      trees_(trees) {}

FolderDiskAccess::~FolderDiskAccess() = default;

// ---------------------------------------------------------------------------
// Where the folder is

std::shared_ptr<FolderRoot> FolderDiskAccess::GetFolderRoot() const {
    return host_->GetFolderRoot();
}

std::shared_ptr<SyncTrashFolder> FolderDiskAccess::GetTrashFolder() const {
    return host_->GetTrash();
}

std::string FolderDiskAccess::GetPrefsFolderPath() const {
    std::string path = host_->GetSetUpRootPath();
    // An unset root gives an empty result, not a path that starts at the file system's root;
    // back() below also needs a non-empty string.
    if (path.empty()) return std::string();
    if (path.back() != '/') path.push_back('/');
    return path.append(host_->GetPrefsFolderName());
}

std::string FolderDiskAccess::GetRootPath() const {
    return host_->GetRootPath();
}

SyncFileInfo FolderDiskAccess::GetFileInfo(const std::string& path, uint32_t flags) const {
    uint32_t stat_flags = host_->GetPathFixFlags(static_cast<int32_t>(flags));
    const std::shared_ptr<FSBridgeImplBase> bridge = host_->GetBridge();
    if (bridge && bridge->SupportsFinalPathByHandle() && settings_ &&
        settings_->Get<bool>(TS_fs_api_getfinalpathnamebyhandle_available) &&
        host_->ProbedFinalPathByHandle().value_or(true)) {
        // Probes that have not run yet count as a yes. Information without a final path makes
        // CheckPathConflict return early, so this flag decides whether that check can find
        // anything.
        stat_flags |= SyncFileInfo::kStoreFinalPath;
    }
    // Read below the held root: no link on the way is followed.
    return EntryLocation(path).ReadInfo(stat_flags);
}

int32_t FolderDiskAccess::GetFolderError(bool ignore_databases) const {
    if (!host_->IsInitialized()) return SE_NO_ERROR;
    // A database error takes precedence: the marker's code is returned only when the databases are
    // sound or ignored.
    if (ignore_databases || !host_->HasDatabaseError()) return host_->GetMarkerError();
    return SE_FS_DATABASE_ERROR;
}

bool FolderDiskAccess::IsDriveAvailable() {
    return host_->CanWriteMarker() && host_->IsDriveMounted();
}

std::shared_ptr<SyncDb> FolderDiskAccess::GetFolderDb() const {
    return host_->GetDb();
}

std::shared_ptr<SyncedFilesDB> FolderDiskAccess::GetSyncedFilesDb() const {
    return host_->GetSyncedDb();
}

void FolderDiskAccess::RecordTransferCommit(const SyncFileEntry& entry) {
    // The job's own bookkeeping links are never files of the transfer.
    if (entry.GetType() == kEntrySymlink) {
        const std::string name = entry.GetName();
        if (name == "transfer_job_prefs.!sync" || name == "transfer_job_commit") return;
    }
    const std::shared_ptr<SyncedFilesDB> synced_db = host_->GetSyncedDb();
    const FolderKey* key = host_->GetKey();
    // The record needs the key's hash provider, so without a key or a database the commit goes
    // unrecorded and the caller is not told.
    if (!synced_db || !key) return;
    synced_db->Add(SyncedFileRecord::FromEntry(entry, key->GetHashProvider()));
}

std::shared_ptr<TorrentHashController> FolderDiskAccess::GetHashController() const {
    // The controller is held weakly by the context, so the result is also null once the controller
    // is gone.
    return context_ ? context_->hash_controller.lock() : nullptr;
}

void FolderDiskAccess::EraseFileID(SyncFileEntry* entry) {
    trees_.EraseFileID(entry);
}

void FolderDiskAccess::AssignFileID(SyncFileEntry* entry, const SyncFileInfo::FileID& id) {
    trees_.AssignFileID(entry, id);
}

// ---------------------------------------------------------------------------
// The disk against the tree

bool FolderDiskAccess::CompareWithDisk(SyncFileEntry* entry, const SyncFileInfo& info) {
    // A path the store cannot show as removed is not changed by being absent.
    if (!info.Exists() && !host_->IsRemovalObservable(entry)) return false;
    // What the entry holds of the disk (its recorded state, else its own
    // size, times and type) against the information, as an event's check
    // does: an entry indexed here and left alone since is unchanged.
    const FolderKey* key = host_->GetKey();
    // Without a key nothing can be compared and the entry counts as changed. IsEntryChangedOnDisk
    // takes the opposite course and goes on to its other checks.
    if (!key) return true;
    SyncFileEntry::DiskCompareOptions options;
    // A negative resolution is raised to 0 before the cast: -1 would become 4294967295, a
    // tolerance that hides practically every difference in time.
    options.tolerance = static_cast<uint32_t>(std::max(host_->GetMTimeResolution(), 0));
    options.acl_mode = host_->GetPosixAclMode();
    return entry->CheckUpdatedOnDisk(info, *key, options);
}

// Makes three checks in order: the disk against the entry, a hash that is still owed, and the file
// identifier. The first two return true. A different identifier alone is put right here and still
// returns false, because the compare before it found nothing changed.
bool FolderDiskAccess::IsEntryChangedOnDisk(SyncFileEntry* entry, const SyncFileInfo& info) {
    const FolderKey* key = host_->GetKey();
    SyncFileEntry::DiskCompareOptions options;
    options.tolerance = static_cast<uint32_t>(std::max(host_->GetMTimeResolution(), 0));
    options.acl_mode = host_->GetPosixAclMode();
    if (key && entry->CheckUpdatedOnDisk(info, *key, options)) return true;
    const bool writes = key && key->CanWrite();
    const bool lazy = settings_ && settings_->Get<bool>(TS_lazy_indexing);
    const StringSerializable& log_key = host_->GetLogKey();
    // A downloaded file without a hash is reported as changed although the disk matches, so that
    // it gets indexed once lazy indexing is off. This takes a key that can write; with any other
    // key the file falls through to the identifier check.
    if (entry->GetType() == kEntryFile && entry->IsDownloaded(false) &&
        entry->GetFileHash().IsEmpty() && !lazy && writes) {
        const auto path = entry->GetPathFmt();
        LogMessage(LOG_FS, "FC[%O]: will start indexing file %O - lazy indexing was turned off",
                   &log_key, path.get());
        entry->SetFlag(SyncFileEntry::kForceUpdate, true);
        return true;
    }
    const SyncFileInfo::FileID now = info.GetFileID();
    // Identifiers are compared only for entries that are downloaded and selected; for others a
    // difference is left alone.
    if (!host_->UsesFileIDs() || !entry->IsDownloaded(false) || !entry->IsSelectedForDownload() ||
        entry->GetFileId() == now) {
        return false;
    }
    const auto path = entry->GetPathFmt();
    const SyncFileInfo::FileID expected = entry->GetFileId();
    LogMessage(LOG_FS, "FC[%O]: entry %O file_id has been changed. current: %O, expected: %O",
               &log_key, path.get(), &now, &expected);
    // The holder is looked up before the map changes, while the identifier still leads to its
    // earlier entry. Example: x with identifier 7 is renamed over y; y now shows 7, the map still
    // names x, and x's path is scanned at once.
    SyncFileEntry* holder = trees_.FindEntryByFileID(now);
    if (holder != nullptr && holder != entry) host_->ScanPathNow(holder->GetPathOnDisk());
    // EraseFileID is given only the entry, no identifier, so it has to run while the entry still
    // holds the old one.
    EraseFileID(entry);
    AssignFileID(entry, now);
    return false;
}

bool FolderDiskAccess::CheckPathConflict(SyncFileEntry* entry, const SyncFileInfo& info) {
    const std::shared_ptr<FSBridgeImplBase> bridge = host_->GetBridge();
    // These cases decide nothing, so bit 64 stays as it was; the branch below, in contrast, clears
    // it.
    if (!bridge || bridge->IgnoresPathConflicts() || entry == nullptr ||
        info.GetFinalPath().empty()) {
        return false;
    }
    // The exact-name check looks at the item below the held root; a path
    // the file system reports through a link says nothing.
    if (settings_->Get<bool>(TS_fix_conflicting_paths) || !entry->IsCreated(false) ||
        host_->IsPathOfInfo(info)) {
        // Reached when conflicting paths get fixed by renaming, when the entry is not created, or
        // when the name matches exactly. A bit left by an earlier conflict is taken back.
        SetFSError(entry, 64, false);
        return false;
    }
    SetFSError(entry, 64, true);
    // The listener hears of the conflict on every call that finds it, while SetFSError stays
    // silent once the bit is set.
    host_->GetListener().OnPathConflict(entry, info.GetFinalPath());
    return true;
}

// ---------------------------------------------------------------------------
// File-system errors

void FolderDiskAccess::SetFSError(SyncFileEntry* entry, uint32_t bits, bool on) {
    // Only setting an ACL bit is refused. Clearing still works with ACL sync off, so bits set
    // earlier can go away.
    if (on && (bits == 4 || bits == 8) && !host_->IsAclSyncEnabled()) {
        LogMessage(LOG_FS,
                   "FC[%O]: Trying to set ACL error while fs acl sync is not enabled - cancelling",
                   &host_->GetLogKey());
        SOFT_ASSERT(false);
        return;
    }
    const uint32_t old_mask = entry->GetFSErrorType();
    // With an old mask of 1, turning 64 on gives 65; turning 3 off then gives 64.
    const uint32_t mask = on ? old_mask | bits : old_mask & ~bits;
    // Setting a bit twice must not count the entry twice or call the listener again, so an
    // unchanged mask ends here.
    if (mask == old_mask) return;
    entry->SetFSErrorType(mask);
    // The count follows entries, not bits, so it moves only when a mask leaves or reaches 0. For
    // 0, 1, 65, 64, 0 it goes up once at the first step and down once at the last.
    if (old_mask == 0) {
        ++fs_error_count_;
        // A locked entry is looked at again until its error clears.
        host_->ScheduleLockedRecheck("Add locked status for entry");
    } else if (mask == 0) {
        --fs_error_count_;
    }
    // The entry already carries the new mask here, so the old one is passed along for comparison.
    host_->GetListener().OnFSErrorChanged(entry, static_cast<uint8_t>(old_mask));
}

void FolderDiskAccess::SetFSErrorFromCode(SyncFileEntry* entry, int32_t code,
                                          bool clear_when_none) {
    const uint32_t bits = SyncFileEntry::ErrorToFSErrorType(code, 0);
    if (bits != 0) {
        SetFSError(entry, bits, true);
    } else if (clear_when_none) {
        // Bits 1 and 2 go together and the others stay: a mask of 65 drops to 64, and the entry
        // remains counted as in error.
        SetFSError(entry, 3, false);
    }
}

void FolderDiskAccess::ReportTransferFileError(SyncFileEntry* entry, int32_t code,
                                               const std::string& text) {
    if (entry == nullptr) return;
    // The listener gets the raw code and text first; a change of the error bits follows as a
    // separate call from SetFSError.
    host_->GetListener().OnTransferFileError(entry, code, text);
    SetFSErrorFromCode(entry, code, true);
}

void FolderDiskAccess::ClearTransferFileError(const SyncFileEntryRef& entry) {
    if (SyncFileEntry* alive = entry.Get()) SetFSError(alive, 3, false);
}

void FolderDiskAccess::QueueFixFSError(SyncFileEntry* entry) {
    // The flags are set before the save is marked and the fix job is set up, so both steps meet an
    // entry that already shows as changed and pending.
    entry->SetFlag(SyncFileEntry::kChangedSinceSaved | SyncFileEntry::kPendingDiskOperation, true);
    host_->MarkChanged();
    host_->SetupFixJob(*entry);
}

void FolderDiskAccess::ScheduleFixFSErrors(const std::string& reason) {
    host_->ScheduleFixes(reason.c_str());
}

// ---------------------------------------------------------------------------
// The trash and an entry's side files

bool FolderDiskAccess::ArchiveFile(const std::string& relative, const ByteVector& hash,
                                   int64_t size) {
    std::shared_ptr<SyncTrashFolder> trash = GetTrashFolder();
    std::string trash_path;
    // What the log reports is this move's error, never an older one.
    errno = trash ? 0 : EIO;
    if (!trash || !trash->MoveFileToTrash(relative, hash, size, &trash_path, true)) {
        // The callers read errno after the log line.
        const int error = errno;
        LogMessage(LOG_FS, "FC[%O]: unable to move file \"%s\" to trash, error: %d",
                   &host_->GetLogKey(), relative.c_str(), error);
        errno = error;
        return false;
    }
    // The file is already in the trash here. A missing trash path, a size of -1 or an empty hash
    // only drops the announcement; the move still counts as a success.
    if (trash_path.empty() || size == -1 || hash.empty()) return true;
    // What the listener hears travels as a message to the controller thread:
    // archiving runs on any thread.
    const std::string archived = host_->ToLocalPath(trash_path).ToString();
    // The body runs after this call has returned, so it holds its own copies of the path, the hash
    // and the size.
    host_->QueueMessage(
        [this, archived, hash, size] {
            host_->GetListener().OnVersionArchived(archived, hash, static_cast<uint64_t>(size));
        },
        2);
    return true;
}

bool FolderDiskAccess::DeleteEntrySideFiles(const SyncFileEntry& entry) {
    const std::shared_ptr<FSBridgeImplBase> bridge = host_->GetBridge();
    return bridge &&
           SyncTrashFolder::DeleteEntrySideFiles(*bridge, host_->GetPrefsFolderName(), entry);
}

// ---------------------------------------------------------------------------
// Giving an entry its name on disk

std::string FolderDiskAccess::ResolvePathName(const SyncFileEntry& entry, int32_t* fs_error) {
    // The name as the store can hold it; a clash with a sibling is settled
    // where the entry is written, by a conflict name.
    const std::shared_ptr<FSBridgeImplBase> bridge = host_->GetBridge();
    const std::string name = bridge ? bridge->SanitizeFileName(entry.GetName()) : entry.GetName();
    // A null fs_error means the caller wants only the name, and the length check is skipped.
    if (fs_error == nullptr) return name;
    *fs_error = 0;
    std::string path = entry.GetFullPath();
    const size_t cut = path.rfind(host_->GetSeparator());
    // The length is measured with the resolved name in place of the last component, since the two
    // names can differ in length. The separator is kept by cut + 1; a path without one becomes the
    // name alone.
    path = (cut == std::string::npos ? std::string() : path.substr(0, cut + 1)) + name;
    // The size is in bytes. The name is returned even when the path is too long, so fs_error is
    // the only sign of it; without a bridge no limit applies.
    if (bridge && static_cast<int64_t>(path.size()) > bridge->GetMaxPathLength()) *fs_error = 0x80;
    return name;
}

namespace {

// What the disk holds under a path: something by any spelling the store
// takes for it, and something under exactly this spelling.
struct Examined {
    bool exists = false;
    bool exact = false;
    int32_t type = kEntryNone;
};

// Any failure of Lstat reads as "nothing there", not only a missing item. On a store that ignores
// letter case, asking for "Readme" where "README" lies gives exists true and exact false.
Examined Examine(const std::string& path) {
    Examined found;
    struct stat status {};
    // Below the held root: no link on the way is followed.
    if (EntryLocation(path).Lstat(&status) != 0) return found;
    found.exists = true;
    std::string spelling;
    found.exact = PathExistsWithExactName(path, &spelling);
    // Sockets, devices and other special items become kEntryNone, which differs from the kind of
    // any file, folder or link entry.
    found.type = S_ISDIR(status.st_mode)   ? kEntryFolder
                 : S_ISLNK(status.st_mode) ? kEntrySymlink
                 : S_ISREG(status.st_mode) ? kEntryFile
                                           : kEntryNone;
    return found;
}

// The kind an item on disk must have to hold the entry: files of any size
// are one kind here.
int32_t KindOnDisk(int32_t type) {
    // Examine reports each regular file as kEntryFile, so without this mapping an empty file would
    // never match its own entry.
    return type == kEntryEmptyFile ? kEntryFile : type;
}

}  // namespace

// The first check that finds the name taken decides: siblings in the tree when forced, the
// placeholder, the path itself, and last the tree entry's own path in two naming modes.
bool FolderDiskAccess::CheckFSDuplicates(const SyncFileEntry& entry,
                                         const SyncFileEntryRef& tree_entry,
                                         const std::string& disk_path, bool force) {
    const char separator = host_->GetSeparator();
    const size_t cut = disk_path.rfind(separator);
    const std::string candidate = cut == std::string::npos ? disk_path : disk_path.substr(cut + 1);
    if (force) {
        // The lock ends with this block, so the disk reads below run without it.
        CoreLock lock;
        const SyncFileEntry* tree = tree_entry.Get();
        const SyncNode* own = tree ? tree->GetNode() : nullptr;
        // An entry with no node in the tree yet is placed by its path; if no parent is found,
        // there are no siblings to compare and the loop is skipped.
        const SyncNode* parent =
            own ? own->GetParent() : trees_.FindParentNode(entry.GetPathVector());
        for (uint32_t i = 0; parent != nullptr && i < parent->GetChildCount(); ++i) {
            const SyncNode* child = parent->GetChild(i);
            const SyncFileEntry* other = child->GetEntry();
            // A sibling counts only if it is created, is spelled on disk exactly like the
            // candidate and has another name in the tree. That is the case of two tree names that
            // end up as one name on disk.
            if (child == own || other == nullptr || !other->IsCreated(false) ||
                candidate != child->GetSpellingOnDisk() || other->GetName() == entry.GetName()) {
                continue;
            }
            const auto path = other->GetPathFmt();
            DebugLog(LOG_FS,
                     "FC[%O]: Check fs duplicates for tree path %O, fs path \"%s\" is used by "
                     "another entry %O",
                     &host_->GetLogKey(), entry.GetPathFmt().get(), disk_path.c_str(), path.get());
            return true;
        }
    }
    if (host_->UsesPlaceholders()) {
        const std::string placeholder = entry.MakePlaceholderName(disk_path);
        const Examined found = Examine(placeholder);
        // In this log line and the next one 0 means found and 1 means not found, first for any
        // spelling and then for the exact one.
        DebugLog(LOG_FS | LOG_DETAIL3, "FC[%O]: Check fs duplicates, suffix: %s (%d %d)",
                 &host_->GetLogKey(), placeholder.c_str(), found.exists ? 0 : 1,
                 found.exact ? 0 : 1);
        // A placeholder under exactly this spelling is no clash; only one under another spelling
        // takes the name.
        if (found.exists && !found.exact) return true;
    }
    const Examined found = Examine(disk_path);
    DebugLog(LOG_FS | LOG_DETAIL3, "FC[%O]: Check fs duplicates, original: %s (%d %d)",
             &host_->GetLogKey(), disk_path.c_str(), found.exists ? 0 : 1, found.exact ? 0 : 1);
    // An item of another spelling (letter case, Unicode form) holds the name.
    if (found.exists && !found.exact) return true;
    // An item the entry never recorded, of another kind than the entry, holds
    // it: it is the user's, and nothing of it may make way.
    if (found.exists && entry.GetPVInfo().type == 0 && entry.GetType() != kEntryStream &&
        found.type != KindOnDisk(entry.GetType())) {
        // Example: a file entry with no recorded state meets a folder at its path, so the name is
        // taken. Once the entry has a recorded type, a different kind on disk is not treated as a
        // clash here.
        return true;
    }
    if (const uint32_t naming = host_->GetNamingMode(); naming == 2 || naming == 3) {
        std::string other;
        {
            CoreLock lock;
            const SyncFileEntry* tree = tree_entry.Get();
            // An entry that has left the tree has no path to compare, so the name counts as free.
            if (tree == nullptr) return false;
            if (tree->HasAbsolutePath()) {
                const std::string full = entry.GetFullPath();
                const size_t slash = full.rfind(separator);
                // For an entry with an absolute path, the stored name is looked for in the folder
                // of the caller's entry. The path is copied under the lock and examined after it
                // is released.
                other = (slash == std::string::npos ? std::string() : full.substr(0, slash + 1)) +
                        tree->GetStoredNameOnDisk();
            } else {
                other = tree->GetFullPath();
            }
        }
        struct stat status {};
        // Only a regular file takes the name here; a folder, a link or a failed Lstat leaves it
        // free.
        return EntryLocation(other).Lstat(&status) == 0 && S_ISREG(status.st_mode);
    }
    return false;
}

void FolderDiskAccess::SetConflictName(SyncFileEntry& entry, const SyncFileEntryRef& tree_entry) {
    if (!settings_ || !settings_->Get<bool>(TS_fix_conflicting_paths)) return;
    int32_t fs_error = 0;
    const std::string resolved = ResolvePathName(entry, &fs_error);
    const std::string full = entry.GetFullPath();
    const size_t slash = full.rfind(host_->GetSeparator());
    // Without a separator there is no parent folder to test candidates in, and the entry keeps the
    // name it has.
    if (slash == std::string::npos || resolved.empty()) return;
    const std::string parent = full.substr(0, slash + 1);
    std::string name = resolved;
    // A name equal to the entry's own is kept as no separate spelling at all. The comparison uses
    // the caller's entry for both targets, so the two are treated alike.
    const auto give = [&entry](SyncFileEntry& target, const std::string& chosen) {
        if (chosen == entry.GetName()) {
            target.CompactNameOnDisk();
        } else {
            target.SetNameOnDisk(chosen);
        }
    };
    // Streams take the resolved name as it is: no candidate is tested against the disk or the
    // siblings.
    if (entry.GetType() == kEntryStream) {
        CoreLock lock;
        if (name != entry.GetNameOnDisk()) {
            DebugLog(LOG_FS,
                     "FC[%O]: setting conflict name (fs) \"%s\" for entry %O, state = %d, "
                     "type = %s",
                     &host_->GetLogKey(), name.c_str(), entry.GetPathFmt().get(),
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
    // The resolved name is tested first, then the conflict names for counters 0 to 999. If the
    // last of these is taken too, the counter stands at 1000 and the loop gives up with both
    // entries unchanged.
    for (int32_t counter = 0; CheckFSDuplicates(entry, tree_entry, parent + name, force);
         ++counter) {
        if (counter == kMaxConflictCounter) {
            LogMessage(LOG_FS, "FC[%O]: no free conflict name for entry %O", &host_->GetLogKey(),
                       entry.GetPathFmt().get());
            return;
        }
        // Each candidate is built from the resolved name, not from the one before, so suffixes do
        // not pile up.
        name = host_->MakeConflictName(resolved, counter, true);
    }
    if (name != entry.GetNameOnDisk()) {
        DebugLog(LOG_FS,
                 "FC[%O]: setting conflict name (fs) \"%s\" for entry \"%s\", state = %d, type = "
                 "%s",
                 &host_->GetLogKey(), name.c_str(), entry.GetPath().c_str(),
                 static_cast<int32_t>(entry.GetState(true)),
                 SyncFileEntry::TypeToString(entry.GetType()));
        give(entry, name);
        // Only an entry that is already created is announced.
        if (entry.IsCreated(true)) {
            host_->NotifyConflictName(JoinPath(host_->GetSetUpRootPath(), entry.GetPath()));
        }
        // The caller's entry was changed without the lock; it is needed only now, for the tree's
        // entry, which may be gone by this time.
        CoreLock lock;
        if (SyncFileEntry* tree = tree_entry.Get()) give(*tree, name);
    } else if (!entry.HasAbsolutePath()) {
        // The name is the entry's own after all: no separate spelling is kept.
        if (entry.GetStoredNameOnDisk() == entry.GetName()) entry.CompactNameOnDisk();
        CoreLock lock;
        SyncFileEntry* tree = tree_entry.Get();
        // The tree's entry is judged by its own two names, since they need not equal those of the
        // caller's entry.
        if (tree && tree->GetStoredNameOnDisk() == tree->GetName()) tree->CompactNameOnDisk();
    }
}
