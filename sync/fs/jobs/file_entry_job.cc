// How the job decides. Setup inserts a peer's entry into the tree and answers
// whether the disk needs work at all; Perform then compares the disk with
// what the tree recorded of it (the stored disk description, "PVInfo"): an
// item the tree never recorded, or one that changed since, is the user's and
// is never replaced or removed here; the job is cancelled and the path
// rescanned, so the local change is indexed and travels as a change of its
// own. Only a recorded item makes way for the entry.
#include "sync/fs/jobs/file_entry_job.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "sync/fs/download_requests.h"
#include "sync/fs/file_transfers.h"
#include "sync/fs/files_controller_listener.h"
#include "sync/fs/handles/sync_handle.h"
#include "sync/fs/jobs/fix_conflict_name_job.h"
#include "sync/fs/jobs/root_paths.h"
#include "sync/fs/peer_names.h"
#include "sync/fs/storage/synced_files_db.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/files/cloud_path.h"
#include "sync/util/files/folder_root.h"
#include "sync/util/files/scoped_descriptor.h"

namespace {

// The type the entry should have on disk: a file without content is an
// empty file.
int32_t DesiredType(const SyncFileEntry& entry) {
    if (entry.GetType() == kEntryFile && entry.GetSize() == 0) return kEntryEmptyFile;
    return entry.GetType();
}

// What the disk shows when it holds the entry: a file without content is
// seen on disk as an empty file.
SyncFileEntry::PVInfo ExpectedOnDisk(const SyncFileEntry& entry, const FolderKey& key,
                                     bool fields_only) {
    SyncFileEntry::PVInfo pvi(entry, key, fields_only);
    if (pvi.type == kEntryFile && pvi.size == 0) pvi.type = kEntryEmptyFile;
    return pvi;
}

bool IsSizedEntry(const SyncFileEntry& entry) {
    return (entry.GetType() == kEntryFile || entry.GetType() == kEntryStream) &&
           entry.GetSize() > 0;
}

// The peer's entry is the version this device holds pieces of, only now
// with the file hash its owner's indexing found: a transfer that runs takes
// it over with its pieces, and so does the tree when none runs (the device
// stopped before the running one had passed it on).
bool SameVersionGainingItsHash(const SyncFileEntry& local, const SyncFileEntry& remote) {
    return IsSizedEntry(local) && local.IsCreated(true) && local.GetHaveCount() != 0 &&
           local.GetHaveCount() < local.GetTotalPieces() && local.GetFileHash().IsEmpty() &&
           !remote.GetFileHash().IsEmpty() && local.GetOwner() == remote.GetOwner() &&
           local.GetSize() == remote.GetSize() && local.GetMTime() == remote.GetMTime() &&
           local.GetType() == remote.GetType() && local.GetState(true) == remote.GetState(true) &&
           local.GetTotalPieces() == remote.GetTotalPieces();
}

// A peer's mode bits as this device applies them: permission bits only, and
// never writable by everyone.
mode_t SafeMode(int32_t perm) {
    return static_cast<mode_t>(perm) & 0777 & ~static_cast<mode_t>(S_IWOTH);
}

template <class T>
T Setting(EntryJobController& controller, uint64_t id, T fallback) {
    std::shared_ptr<TransferSettings> settings = controller.Policy().GetSettings();
    return settings ? settings->Get<T>(id) : fallback;
}

// Whether the entry's whole stored path holds plain names only.
bool HasAcceptablePath(const SyncFileEntry& entry) {
    const PathVector path = entry.GetPathVector();
    if (path.IsEmpty()) return false;
    for (const std::string& name : path.GetComponents()) {
        if (!IsPlainPeerName(name)) return false;
    }
    return true;
}

// Removes the empty folders below the open folder, deepest first; what holds
// anything stays. No link is followed: a folder is entered by descriptor.
void RemoveEmptyFolders(int directory_fd) {
    const int listed = dup(directory_fd);
    if (listed < 0) return;
    DIR* dir = fdopendir(listed);
    if (!dir) {
        close(listed);
        return;
    }
    std::vector<std::string> folders;
    while (dirent* item = readdir(dir)) {
        const std::string name = item->d_name;
        if (name == "." || name == "..") continue;
        struct stat status;
        if (fstatat(directory_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(status.st_mode)) {
            folders.push_back(name);
        }
    }
    closedir(dir);
    for (const std::string& name : folders) {
        ScopedDescriptor child(
            openat(directory_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (child.Get() < 0) continue;
        RemoveEmptyFolders(child.Get());
        unlinkat(directory_fd, name.c_str(), AT_REMOVEDIR);
    }
}

// Every node below `node`, children before their parent.
template <class Visit>
void WalkBelow(SyncNode* node, const Visit& visit) {
    for (uint32_t i = 0; i < node->GetChildCount(); ++i) {
        SyncNode* child = node->GetChild(i);
        WalkBelow(child, visit);
        visit(child);
    }
}

}  // namespace

bool IsAcceptableLinkTarget(const std::string& target, size_t depth) {
    if (target.empty() || target[0] == '/' || target.find('\0') != std::string::npos) {
        return false;
    }
    // Counted from the link's folder: a target that climbs above the root
    // names something outside the folder.
    size_t level = depth;
    size_t start = 0;
    while (start <= target.size()) {
        size_t end = target.find('/', start);
        if (end == std::string::npos) end = target.size();
        const std::string name = target.substr(start, end - start);
        if (name == "..") {
            if (level == 0) return false;
            --level;
        } else if (!name.empty() && name != ".") {
            ++level;
        }
        start = end + 1;
    }
    return true;
}

bool ToRootRelative(const FolderRoot& root, const std::string& path, std::string* relative) {
    const std::string& base = root.GetPath();
    if (path.size() <= base.size() + 1 || path.compare(0, base.size(), base) != 0 ||
        path[base.size()] != '/') {
        return false;
    }
    const std::string below = path.substr(base.size() + 1);
    size_t start = 0;
    while (start <= below.size()) {
        size_t end = below.find('/', start);
        if (end == std::string::npos) end = below.size();
        if (!IsPlainPeerName(below.substr(start, end - start))) return false;
        start = end + 1;
    }
    *relative = below;
    return true;
}

SyncFileInfo GetEntryFileInfo(EntryJobController& controller, const SyncFileEntry& entry,
                              uint32_t flags) {
    HARD_ASSERT(entry.GetType() != kEntryStream);
    const std::string path = entry.GetFullPath();
    std::shared_ptr<FolderRoot> root = controller.Disk().GetFolderRoot();
    std::string relative;
    if (root && ToRootRelative(*root, path, &relative)) {
        return SyncFileInfo::CreateBeneath(root, relative, path, flags);
    }
    if (root) {
        // A path that is not plainly below the root is never read.
        SyncFileInfo refused = SyncFileInfo::Create(std::string(), flags);
        refused.SetError(EXDEV);
        return refused;
    }
    return SyncFileInfo::Create(path, flags);
}

// ---------------------------------------------------------------------------
// FileEntryJob

FileEntryJob::FileEntryJob(EntryJobController& controller, const SyncFileEntry& entry,
                           std::shared_ptr<EntryOrigin> origin)
    : BaseFileEntryJob(controller, entry, std::move(origin)) {}

FileEntryJob::FileEntryJob(EntryJobController& controller, std::unique_ptr<SyncFileEntry> entry,
                           std::shared_ptr<EntryOrigin> origin)
    : BaseFileEntryJob(controller, std::move(entry), std::move(origin)) {}

FileEntryJob::~FileEntryJob() = default;

const std::string& FileEntryJob::GetName() const {
    static const std::string name = "FileEntryJob";
    return name;
}

bool FileEntryJob::IsOverwriteMode(EntryJobController& controller) {
    return controller.Policy().IsOverwriteMode();
}

int32_t FileEntryJob::Setup(EntryJobController& controller) {
    if (local_ && IsSizedEntry(*local_)) have_before_ = local_->GetHaveCount();
    if (!origin_) {
        if (!local_) return kJobSkip;
        carried_ = std::make_unique<SyncFileEntry>(*local_);
    } else {
        const int32_t inserted = InsertRemoteEntry(controller);
        if (Setting<bool>(controller, TS_fs_read_only, false)) {
            DebugLog(LOG_FS, "FC[%O]: force skip job for entry %O due to R/O FS",
                     &controller.GetLogKey(), carried_->GetPathFmt().get());
            return kJobSkip;
        }
        if (inserted != kJobPerformDisk) return inserted;
    }
    if (carried_->GetType() == kEntrySymlink &&
        !Setting<bool>(controller, TS_fs_symlinks_supported, true)) {
        DebugLog(LOG_FS, "FC[%O]: won't perform job for symlink %O", &controller.GetLogKey(),
                 carried_->GetPathFmt().get());
        local_->SetFlag(SyncFileEntry::kPendingDiskOperation, false);
        local_->SetFlag(SyncFileEntry::kChangedSinceSaved, true);
        return kJobSkip;
    }
    if (controller.Store().UsesPlaceholders() && !local_->IsSelectedForDownload() &&
        !local_->HasFlag(SyncFileEntry::kInvalidated) && !local_->IsDownloaded(true) &&
        local_->IsCreated(true)) {
        make_placeholder_ = true;
    }
    if (make_placeholder_) {
        const SyncFileEntry* parent = local_->GetParent();
        if (parent && parent->GetParent() && !parent->IsDownloaded(true)) {
            parent_on_disk_ = false;
            return kJobPerformDisk;
        }
    }
    if (carried_->IsCreated(true) && !local_->IsCreated(true)) {
        // A peer's version this tree had not seen, below a folder deleted or
        // replaced here: the folder's deletion never saw it either, so the
        // folder is made again around it and the entry applied after it.
        if (origin_ && RemakeFoldersAround(controller)) return kJobComplete;
        DebugLog(LOG_FS, "FC[%O]: won't perform job for entry %O - parent should not exist",
                 &controller.GetLogKey(), carried_->GetPathFmt().get());
        cancelled_ = true;
        return kJobComplete;
    }
    // Only the strategies that keep a selection of their own apply entries
    // nobody selected (a placeholder, a deselected entry's partial download,
    // a deletion); elsewhere such an entry waits until it is selected.
    if (!controller.Policy().AppliesUnselected() && !local_->IsSelectedForDownload())
        return kJobComplete;
    int32_t fs_error = 0;
    const std::string resolved = controller.Disk().ResolvePathName(*carried_, &fs_error);
    if (fs_error != 0) {
        result_ = fs_error;
        return kJobComplete;
    }
    if (!Setting<bool>(controller, TS_fix_conflicting_paths, true) &&
        resolved != carried_->GetName()) {
        result_ = 32;
        return kJobComplete;
    }
    if (!ShouldPerform(controller)) {
        // The disk keeps the item the tree recorded, and so its identity.
        file_id_ = local_->GetFileId();
        succeeded_ = true;
        return kJobComplete;
    }
    // Where the tree recorded nothing on disk, the folder may still hold an
    // item the tree does not know: the strategy makes way before anything is
    // written (an archive folder moves it aside). When it cannot, the job
    // ends here and leaves the entry as the strategy left it: its error
    // recorded and pending, so that the retry of failed disk work applies it.
    if (local_->GetPVInfo().type == 0 && carried_->IsCreated(true) && !make_placeholder_ &&
        !controller.Policy().PrepareTargetPath(local_)) {
        target_refused_ = true;
        return kJobComplete;
    }
    local_->SetFlag(SyncFileEntry::kChangedSinceSaved | SyncFileEntry::kPendingDiskOperation, true);
    const SyncFileEntry* parent = local_->GetParent();
    if (parent && parent->HasFlag(SyncFileEntry::kPendingDiskOperation)) {
        DebugLog(LOG_FS, "FC[%O]: won't perform job for entry %O - parent has fs error",
                 &controller.GetLogKey(), carried_->GetPathFmt().get());
        if (carried_->GetType() != kEntryStream) {
            carried_->SetPVInfo(
                SyncFileEntry::PVInfo(GetEntryFileInfo(controller, *carried_, 1), 0));
        }
        return kJobComplete;
    }
    carried_->SetFlag(SyncFileEntry::kChangedSinceSaved | SyncFileEntry::kPendingDiskOperation,
                      true);
    // A folder deleted, or replaced by another kind of item, that is still on
    // disk: what below it the tree holds as deleted may go with it, as the
    // tree last knew it. An entry below that is still live goes only by a
    // version of its own: the deleting device sends one for each entry it
    // knew, and one it never saw stays, with its folder.
    if (local_->GetPVInfo().type == kEntryFolder &&
        !(local_->GetType() == kEntryFolder && local_->IsCreated(true)) && local_->GetNode()) {
        const FolderKey* key = controller.GetFolderKey();
        WalkBelow(local_->GetNode(), [this, key](SyncNode* node) {
            const SyncFileEntry* below = node->GetEntry();
            if (!below) return;
            if (below->GetState() == SyncFileEntry::kStateCreated) {
                live_below_ = true;
                return;
            }
            const SyncFileEntry::PVInfo& stored = below->GetPVInfo();
            DeletedFileRecord record;
            record.path = below->GetFullPath();
            if (below->GetType() == kEntrySymlink && key) {
                record.type = kEntrySymlink;
                record.hash = SyncFileEntry::PVInfo(*below, *key, true).hash.ToByteVector();
            } else if (below->GetType() == kEntryFile &&
                       (below->GetHaveCount() == below->GetTotalPieces() ||
                        stored.type == kEntryFile)) {
                if (!stored.hash.IsEmpty()) {
                    record.hash = stored.hash.ToByteVector();
                    record.size = stored.size;
                    record.mtime = stored.mtime;
                    record.etag = stored.etag;
                } else {
                    record.hash = below->GetFileHash().ToByteVector();
                    record.size = below->GetSize();
                    record.mtime = below->GetRealMTime();
                    record.etag = below->GetETag();
                }
                record.type = record.size == 0 ? kEntryEmptyFile : kEntryFile;
            } else {
                return;
            }
            deleted_files_.push_back(std::move(record));
        });
    }
    return kJobPerformDisk;
}

int32_t FileEntryJob::InsertRemoteEntry(EntryJobController& controller) {
    DebugLog(LOG_FS | LOG_DETAIL3, "FC[%O]: got file from remote: %O", &controller.GetLogKey(),
             carried_->GetAllFmt().get());
    // A peer names entries for this disk: a name that could step out of its
    // folder, or a link that points out of the folder, never enters the tree.
    // Each is logged once and not asked for again until the peer's entry
    // changes.
    if (!HasAcceptablePath(*carried_)) {
        controller.Reports().RefuseRemoteEntry(*carried_, "its path is unacceptable");
        return kJobSkip;
    }
    if (carried_->GetType() == kEntrySymlink && carried_->IsCreated(false) &&
        !IsAcceptableLinkTarget(carried_->GetLinkContent(),
                                carried_->GetPathVector().GetCount() - 1)) {
        controller.Reports().RefuseRemoteEntry(*carried_,
                                               "a link with a target outside the folder");
        return kJobSkip;
    }
    // A path this device ignores is kept in the tree, marked, and never
    // reaches the disk.
    if (controller.Policy().IsRemoteEntryIgnored(local_, *carried_)) {
        DebugLog(LOG_FS, "FC[%O]: remote file %O is in ignore list, skipping it",
                 &controller.GetLogKey(), carried_->GetPathFmt().get());
        SyncFileEntry* inserted = controller.Changes().AddEntry(*carried_);
        if (!inserted) {
            // The peer's path, with no folder here to hold it (yet): its
            // input, never a fault of this device.
            LogMessage(LOG_FS, "FC[%O]: unable to insert ignored file %O", &controller.GetLogKey(),
                       carried_->GetPathFmt().get());
            return kJobSkip;
        }
        local_ = inserted;
        SetEntry(*local_);
        local_->SetExistsOnDisk(false);
        local_->SetFlag(SyncFileEntry::kIgnored, true);
        controller.Reports().GetListener().OnGotNewFilesFromRemote(local_);
        return kJobComplete;
    }
    if (!ShouldInsert(controller)) return kJobSkip;
    is_new_ = local_ == nullptr;
    if (local_ && SameVersionGainingItsHash(*local_, *carried_)) {
        kept_pieces_ = local_->GetHaveCount();
        const SyncFileEntry::ExtraInfo* extra = local_->GetExtra();
        kept_bitmap_ = extra ? extra->piece_bitmap : ByteVector();
    }
    if (local_) {
        // A transfer of the entry that runs already takes a version of the
        // same content over; any other version replaces it.
        FileTransfers& transfers = controller.Reports().GetFileTransfers();
        if (std::shared_ptr<FileTransfer> running = transfers.FindByEntry(*local_)) {
            if (running->TakeOverEntry(origin_->GetPeerId(), *carried_)) {
                DebugLog(LOG_FS | LOG_DETAIL3,
                         "FC[%O]: won't insert entry %O - active transfer will handle it",
                         &controller.GetLogKey(), carried_->GetPathFmt().get());
                return kJobSkip;
            }
            transfers.Remove(*local_, "entry changed (remote)");
        }
    }
    FilesControllerListener& listener = controller.Reports().GetListener();
    if (carried_->IsCreated(false)) {
        if (local_ && local_->IsCreated(true)) {
            listener.OnRemoteEntryUpdated(carried_.get());
        } else {
            listener.OnRemoteEntryAdded(carried_.get());
        }
    } else if (!local_ || local_->IsCreated(true)) {
        listener.OnRemoteEntryDeleted(carried_.get());
    } else {
        listener.OnGotNewFilesFromRemote(carried_.get());
    }
    if (local_) {
        // What the disk held by the tree's record: a downloaded entry keeps no
        // description of its own, its fields describe the disk.
        // A folder above it taken away in the tree meanwhile (its deletion
        // waits for this entry) changes nothing of what lies on disk.
        const FolderKey* key = controller.GetFolderKey();
        if (local_->GetPVInfo().type == 0 && local_->IsDownloaded(false) && key) {
            carried_->SetPVInfo(ExpectedOnDisk(*local_, *key, true));
        } else {
            carried_->SetPVInfo(local_->GetPVInfo());
        }
        // The item on disk keeps the name it was given there (a shortened or
        // conflict name), or the new version would look for it elsewhere.
        if (local_->HasNameOnDisk()) carried_->SetNameOnDisk(local_->GetStoredNameOnDisk());
        // So does its identity there: a peer's copy carries none, and the
        // tree's map of identities would keep pointing at an entry that lost
        // it, which hides a later rename of the item from the watcher.
        carried_->SetFileID(local_->GetFileId());
        carried_->SetPlaceholderExtension(local_->GetPlaceholderExtension());
    }
    if (controller.Policy().ApplyRemoteSelection(local_, *carried_)) {
        // The folder's strategy decided (share-files, selective folders).
    } else if (local_ && controller.Policy().IsSelective()) {
        carried_->SetSelectedForDownload(local_->IsSelectedForDownload());
    } else if (!local_ && carried_->GetType() == kEntryStream) {
        const SyncFileEntry* owner =
            controller.FindEntryByPathVector(carried_->GetPathVector().GetParent());
        if (owner) carried_->SetSelectedForDownload(owner->IsSelectedForDownload());
    } else {
        carried_->SetSelectedForDownload(!controller.Policy().IsSelective());
    }
    SyncFileEntry* inserted = controller.Changes().AddEntry(*carried_);
    if (!inserted) {
        DebugLog(LOG_FS, "FC[%O]: failed to insert entry from remote for path %O",
                 &controller.GetLogKey(), carried_->GetPathFmt().get());
        return kJobSkip;
    }
    local_ = inserted;
    SetEntry(*local_);
    if (IsSizedEntry(*local_)) {
        local_->SetHaveCount(0, -1);
        if (kept_pieces_ != 0 && !local_->SetHavePieces(kept_pieces_, &kept_bitmap_))
            kept_pieces_ = 0;
        // What peers hold of the new version.
        if (local_->GetState(true) == SyncFileEntry::kStateCreated) {
            const uint32_t have = IsSizedEntry(*carried_) ? carried_->GetHaveCount() : 0;
            controller.Changes().RefreshAvailability(*local_, origin_->GetPeerId(), have);
        }
    }
    if (is_new_ && !controller.Store().UsesPlaceholders() && !local_->IsSelectedForDownload()) {
        local_->SetFlag(SyncFileEntry::kPendingDiskOperation, false);
        local_->SetFlag(SyncFileEntry::kChangedSinceSaved, true);
        return kJobSkip;
    }
    carried_->CopyLocalState(*local_);
    return kJobPerformDisk;
}

SyncFileEntry::PVInfo FileEntryJob::BuildDesiredPVInfo(EntryJobController& controller) const {
    const FolderKey* key = controller.GetFolderKey();
    if (!key || !carried_->IsCreated(true)) return SyncFileEntry::PVInfo();
    return ExpectedOnDisk(*carried_, *key, true);
}

bool FileEntryJob::DiskStateMatches(EntryJobController& controller,
                                    const SyncFileEntry::PVInfo& current) {
    SyncFileEntry::PVInfo desired = BuildDesiredPVInfo(controller);
    // This disk cannot be given a creation time: a copy made here never has
    // the peer's, so that time tells nothing about which version lies here
    // (an identical copy the user put in place would be fetched again).
    desired.ctime = -1;
    // Size and times can agree on other bytes (an edit that kept the size,
    // within the times' tolerance): where both contents are known and differ,
    // the disk does not hold this version, or the edit would be lost.
    if (desired.type == kEntryFile && current.type == kEntryFile && !desired.hash.IsEmpty() &&
        !current.hash.IsEmpty() && desired.hash != current.hash) {
        return false;
    }
    if (desired.type != 0 &&
        desired.Matches(current, static_cast<uint32_t>(controller.Store().GetMTimeResolution()),
                        controller.Store().GetExactTimestampsMode(),
                        controller.Store().GetExactCTimeMode())) {
        return true;
    }
    return !current.etag.empty() && current.etag == desired.etag &&
           !Setting<bool>(controller, TS_fs_write_file_attributes, true);
}

void FileEntryJob::AcceptDiskState(EntryJobController& controller,
                                   const SyncFileEntry::PVInfo& current) {
    if (carried_->IsCreated(true)) {
        const FolderKey* key = controller.GetFolderKey();
        if (key && carried_->IsOwnedBy(*key)) {
            carried_->SetExistsOnDisk(true);
        } else if (controller.Policy().IsOwnerHashForced(*carried_)) {
            // The owner has not hashed the file yet: it counts as on disk only
            // once its full index arrives and matches what lies here.
            carried_->SetFlag(SyncFileEntry::kWaitingFullIndexFromRemote, true);
            carried_->SetPVInfo(current);
        } else {
            carried_->SetExistsOnDisk(true);
        }
    }
    const SyncFileEntry::PVInfo desired = BuildDesiredPVInfo(controller);
    if (current.mtime != desired.mtime) {
        carried_->SetFlag(SyncFileEntry::kChangedSinceSaved, true);
        carried_->SetRMTime(current.mtime);
    }
    if (desired.ctime != -1 && current.ctime != desired.ctime) {
        carried_->SetFlag(SyncFileEntry::kChangedSinceSaved, true);
        carried_->SetRCTime(current.ctime);
    }
}

bool FileEntryJob::ShouldPerform(EntryJobController& controller) {
    if (carried_->GetType() == kEntryStream || controller.Store().UsesPlaceholders() || !origin_ ||
        forced_) {
        return true;
    }
    if (!is_new_ && !(carried_->IsSelectedForSync() && IsSizedEntry(*carried_))) return true;
    SyncFileEntry::PVInfo current = carried_->GetPVInfo();
    const FolderKey* key = controller.GetFolderKey();
    // A one-off transfer's destination may hold the file already: the tree
    // kept beside the folder's knows it (read on the controller thread only).
    SyncFileEntryTree* local_files = controller.GetLocalFilesTree();
    if (current.type == 0 && local_files && key && controller.IsControllerThread()) {
        const SyncNode* node = local_files->Find(carried_->GetPath());
        const SyncFileEntry* kept = node ? node->GetEntry() : nullptr;
        if (kept && kept->IsDownloaded(true)) current = SyncFileEntry::PVInfo(*kept, *key, false);
    }
    if (current.type == 0) {
        if (controller.Policy().IsIterativeTransfer() && !controller.Policy().IsInitialPeriodic()) {
            const std::shared_ptr<SyncedFilesDB> synced = controller.Disk().GetSyncedFilesDb();
            if (synced && synced->IsEmpty() && carried_->GetType() == kEntryFile && key &&
                !carried_->IsOwnedBy(*key) && carried_->IsCreated(true)) {
                DebugLog(LOG_FS, "FC[%O]: won't perform job for entry %O, empty destination folder",
                         &controller.GetLogKey(), carried_->GetPathFmt().get());
                return false;
            }
        }
        return true;
    }
    if (DiskStateMatches(controller, current)) {
        DebugLog(LOG_FS,
                 "FC[%O]: looks like entry %O has desired state on disk %O, won't perform job",
                 &controller.GetLogKey(), carried_->GetFullPathFmt().get(), &current);
        AcceptDiskState(controller, current);
        return false;
    }
    if (IsOverwriteMode(controller)) carried_->SetPVInfo(current);
    if (carried_->GetType() == kEntryFile && key && !carried_->IsOwnedBy(*key) &&
        carried_->IsCreated(true) && (current.type == 0 || current.type == kEntryFile)) {
        const SyncFileEntry::PVInfo desired = BuildDesiredPVInfo(controller);
        if (current.hash.IsEmpty() || current.hash != desired.hash) {
            DebugLog(LOG_FS, "FC[%O]: won't perform job for entry %O with known state %O",
                     &controller.GetLogKey(), carried_->GetPathFmt().get(), &current);
            return false;
        }
    }
    return true;
}

bool FileEntryJob::RemakeFoldersAround(EntryJobController& controller) {
    if (carried_->GetType() == kEntryStream || !local_->GetNode()) return false;
    // The nearest first; the root is always there.
    std::vector<SyncFileEntry*> around;
    for (SyncNode* node = local_->GetNode()->GetParent(); node && node->GetParent();
         node = node->GetParent()) {
        SyncFileEntry* folder = node->GetEntry();
        if (!folder) return false;
        if (folder->GetType() == kEntryFolder && folder->GetState() == SyncFileEntry::kStateCreated)
            continue;
        around.push_back(folder);
    }
    if (around.empty()) return false;
    for (auto folder = around.rbegin(); folder != around.rend(); ++folder) {
        if (!controller.Changes().RemakeFolder(*folder)) return false;
        DebugLog(
            LOG_FS, "FC[%O]: made folder %O again for entry %O, which its removal had not seen",
            &controller.GetLogKey(), (*folder)->GetPathFmt().get(), carried_->GetPathFmt().get());
    }
    // Each is applied in turn, outermost first, and the entry after them.
    for (auto folder = around.rbegin(); folder != around.rend(); ++folder)
        controller.Disk().QueueFixFSError(*folder);
    controller.Disk().QueueFixFSError(local_);
    reapplied_ = true;
    return true;
}

bool FileEntryJob::Perform(EntryJobController& controller) {
    if (controller.Disk().GetFolderError(false) != 0) {
        DebugLog(LOG_FS, "FC[%O]: won't perform entry job for %O, due to an error on FC",
                 &controller.GetLogKey(), carried_->GetPathFmt().get());
        return true;
    }
    DebugLog(LOG_FS | LOG_DETAIL3, "FC[%O]: file entry job for entry \"%O\"",
             &controller.GetLogKey(), carried_->GetAllFmt().get());
    std::shared_ptr<FolderRoot> root = controller.Disk().GetFolderRoot();
    if (IsCloudPath(controller.Disk().GetRootPath().c_str())) {
        PerformInStore(controller);
    } else if (!root) {
        LogMessage(LOG_FS, "FC[%O]: folder root of entry %O is not reachable",
                   &controller.GetLogKey(), carried_->GetFullPathFmt().get());
    } else {
        PerformSteps(controller, *root);
    }
    // What the path holds now, with its final path, for the conflict check.
    if (!succeeded_ && carried_->GetType() != kEntryStream) {
        disk_info_ = std::make_unique<SyncFileInfo>(
            controller.Disk().GetFileInfo(carried_->GetFullPath(), 0));
    }
    return true;
}

void FileEntryJob::PerformSteps(EntryJobController& controller, const FolderRoot& root) {
    if (carried_->GetType() == kEntryStream) {
        ApplyStreamEntry(controller, root);
        return;
    }
    if (make_placeholder_) {
        CreatePlaceholder(controller, root);
        return;
    }
    // A one-off transfer's earlier run may have brought the file already.
    if (is_new_ && controller.Policy().IsIterativeTransfer()) {
        const std::shared_ptr<SyncedFilesDB> synced = controller.Disk().GetSyncedFilesDb();
        const FolderKey* key = controller.GetFolderKey();
        if (synced && key) {
            const std::pair<bool, SyncedFileRecord> found = synced->Find(
                SyncedFileRecord::FromEntry(*carried_, key->GetHashProvider()).hash, false);
            if (!found.first && !found.second.IsEmpty()) {
                carried_->SetPVInfo(SyncFileEntry::PVInfo(found.second.type, found.second.size,
                                                          found.second.mtime));
                if (!ShouldPerform(controller)) {
                    succeeded_ = true;
                    return;
                }
            }
        }
    }
    // Where the tree recorded nothing on disk, the entry takes the name the
    // store can hold there, and a conflict name while another item holds it.
    if (carried_->GetPVInfo().type == 0)
        controller.Disk().SetConflictName(*carried_, GetEntryRef());
    const std::string path = carried_->GetFullPath();
    std::string relative;
    if (!ToRootRelative(root, path, &relative)) {
        LogMessage(LOG_FS, "FC[%O]: path of entry \"%s\" is not below the folder root",
                   &controller.GetLogKey(), path.c_str());
        return;
    }
    SyncFileInfo info = controller.Disk().GetFileInfo(path, 4);
    file_id_ = info.GetFileID();
    const bool exists = info.GetError() == 0;
    if (forced_ || (!is_new_ && !(carried_->IsSelectedForSync() && IsSizedEntry(*carried_)))) {
        if (!RemoveSideFiles(controller, root, true)) return;
    }
    const SyncFileEntry::PVInfo on_disk(info, 0);
    if (origin_ && exists && DiskStateMatches(controller, on_disk)) {
        DebugLog(LOG_FS, "FC[%O]: looks like entry %O has desired state on disk %O",
                 &controller.GetLogKey(), carried_->GetFullPathFmt().get(), &on_disk);
        AcceptDiskState(controller, on_disk);
        succeeded_ = true;
        return;
    }
    if (IsSizedEntry(*carried_) && carried_->IsCreated(true) && kept_pieces_ == 0 &&
        carried_->GetHaveCount() != carried_->GetTotalPieces()) {
        carried_->SetHaveCount(0, -1);
    }
    if (exists && info.GetEntryType() == 0) {
        // A pipe, socket or device is nothing this folder made: left alone.
        LogMessage(LOG_FS, "FC[%O]: item at \"%s\" is no file, folder or link, left alone",
                   &controller.GetLogKey(), path.c_str());
        result_ = 64;
        return;
    }
    // Something at the path that the tree did not record as it is now.
    if (exists && controller.Disk().CompareWithDisk(carried_.get(), info)) {
        if (!IsOverwriteMode(controller)) {
            cancelled_ = true;
            rescan_after_ = true;
            DebugLog(LOG_FS, "FC[%O]: cancelled job for path %O - entry was updated",
                     &controller.GetLogKey(), carried_->GetFullPathFmt().get());
            return;
        }
        DebugLog(LOG_FS, "FC[%O]: entry %O has local copy, setup pvinfo due to overwrite mode",
                 &controller.GetLogKey(), carried_->GetFullPathFmt().get());
        carried_->SetPVInfo(on_disk);
    }
    if (carried_->GetState(true) != SyncFileEntry::kStateCreated) {
        RemoveEntry(controller, root, relative);
        return;
    }
    const int32_t desired = DesiredType(*carried_);
    if (exists) {
        const int32_t type = info.GetEntryType();
        DebugLog(LOG_FS,
                 "FC[%O]: entry \"%s\" has state CREATED, current/desired entry type: %d/%d",
                 &controller.GetLogKey(), path.c_str(), type, desired);
        if (!ClearTheWay(controller, root, relative, type, desired)) return;
    } else if (info.GetError() != ENOENT) {
        DebugLog(LOG_FS, "FC[%O]: unable to obtain file info for entry \"%s\", error: %d",
                 &controller.GetLogKey(), path.c_str(), info.GetError());
        return;
    }
    CreateEntry(controller, root, relative, desired);
}

void FileEntryJob::PerformInStore(EntryJobController& controller) {
    const StringSerializable* key = &controller.GetLogKey();
    if (carried_->GetType() == kEntryStream) {
        // The stores keep no named streams of their own.
        result_ = ENOTSUP;
        return;
    }
    if (carried_->GetPVInfo().type == 0)
        controller.Disk().SetConflictName(*carried_, GetEntryRef());
    const std::string path = carried_->GetFullPath();
    std::string relative;
    if (!RelativeToRootPath(controller.Disk().GetRootPath(), path, &relative)) {
        LogMessage(LOG_FS, "FC[%O]: path of entry \"%s\" is not below the folder root", key,
                   path.c_str());
        return;
    }
    const SyncFileInfo info = controller.Disk().GetFileInfo(path, 4);
    const bool exists = info.GetError() == 0 && info.Exists();
    if (!exists && info.GetError() != 0 && info.GetError() != ENOENT) {
        // A store that cannot be read says nothing of the item: never a removal.
        DebugLog(LOG_FS, "FC[%O]: unable to obtain file info for entry \"%s\", error: %d", key,
                 path.c_str(), info.GetError());
        return;
    }
    // What an unfinished download of an older version left in the store (its
    // upload, parts or temporary file) goes with an entry that no longer
    // takes content; a changed file's next download reuses it instead.
    if (forced_ || (!is_new_ && !(carried_->IsSelectedForSync() && IsSizedEntry(*carried_)))) {
        if (!controller.Disk().DeleteEntrySideFiles(*carried_)) {
            DebugLog(LOG_FS, "FC[%O]: unable to delete temp files for entry \"%s\", error: %d", key,
                     path.c_str(), errno);
            return;
        }
    }
    const SyncFileEntry::PVInfo on_disk(info, 0);
    if (origin_ && exists && DiskStateMatches(controller, on_disk)) {
        AcceptDiskState(controller, on_disk);
        succeeded_ = true;
        return;
    }
    if (IsSizedEntry(*carried_) && carried_->IsCreated(true) && kept_pieces_ == 0 &&
        carried_->GetHaveCount() != carried_->GetTotalPieces()) {
        carried_->SetHaveCount(0, -1);
    }
    // An item in the store that the tree did not record as it is now is a
    // change of this side: it is indexed, never replaced or removed.
    if (exists && controller.Disk().CompareWithDisk(carried_.get(), info)) {
        if (!IsOverwriteMode(controller)) {
            cancelled_ = true;
            rescan_after_ = true;
            DebugLog(LOG_FS, "FC[%O]: cancelled job for path %O - entry was updated", key,
                     carried_->GetFullPathFmt().get());
            return;
        }
        carried_->SetPVInfo(on_disk);
    }
    const int32_t desired = DesiredType(*carried_);
    if (carried_->GetState(true) != SyncFileEntry::kStateCreated) {
        if (controller.Policy().IsArchive() || !exists) {
            succeeded_ = true;
            return;
        }
        DebugLog(LOG_FS,
                 "FC[%O]: remote entry job for path \"%s\" has state DELETED, removing local "
                 "files",
                 key, path.c_str());
        if (info.IsDirectory()) {
            // Only the folder's own marker goes; what it still holds stays.
            int32_t error = 0;
            if (CreateSyncHandle(path, kEntryFolder)->Delete(false, &error) || error == ENOENT) {
                succeeded_ = true;
            } else {
                KeepFolder(controller, path);
            }
            return;
        }
        const SyncFileEntry::PVInfo& stored = carried_->GetPVInfo();
        if (!controller.Disk().ArchiveFile(relative, stored.hash.ToByteVector(), stored.size)) {
            DebugLog(LOG_FS, "FC[%O]: unable to move file \"%s\" to trash, error: %d", key,
                     path.c_str(), errno);
            return;
        }
        succeeded_ = true;
        return;
    }
    if (!controller.Policy().CreatesUnselectedEntries() && !carried_->IsSelectedForDownload()) {
        succeeded_ = true;
        return;
    }
    if (exists && info.IsDirectory() != (desired == kEntryFolder)) {
        // A folder where a file goes, or the other way round: left for the
        // user, as a local disk leaves what it cannot clear.
        DebugLog(LOG_FS, "FC[%O]: entry \"%s\" has another type in the store, left alone", key,
                 path.c_str());
        result_ = EEXIST;
        return;
    }
    if (desired == kEntryFile) {
        // The content is the transfer's to bring.
        succeeded_ = true;
        return;
    }
    if (desired == kEntryFolder) {
        if (exists || controller.Store().IsFlatFileSystem() ||
            CreateSyncHandle(path, kEntryFolder)->Create(false)) {
            succeeded_ = true;
        }
        return;
    }
    if (desired == kEntryEmptyFile) {
        if (!exists && !CreateSyncHandle(path, kEntryFile)->Create(false)) {
            DebugLog(LOG_FS,
                     "FC[%O]: unable to create on disk non-downloadable entry \"%s\", type: %d, "
                     "error: %d",
                     key, path.c_str(), desired, errno);
            return;
        }
        succeeded_ = true;
        return;
    }
    // Links: the stores keep none.
    result_ = ENOTSUP;
}

void FileEntryJob::KeepFolder(EntryJobController& controller, const std::string& path) {
    DebugLog(LOG_FS, "FC[%O]: keeping folder \"%s\" that holds local items, rescanning it",
             &controller.GetLogKey(), path.c_str());
    cancelled_ = true;
    rescan_after_ = true;
}

bool FileEntryJob::ClearTheWay(EntryJobController& controller, const FolderRoot& root,
                               const std::string& relative, int32_t on_disk, int32_t desired) {
    const std::string path = carried_->GetFullPath();
    const SyncFileEntry::PVInfo& stored = carried_->GetPVInfo();
    auto remove = [&] {
        if (root.RemoveFile(relative) == 0) return true;
        DebugLog(LOG_FS, "FC[%O]: unable to delete entry \"%s\", type: %d, error: %d",
                 &controller.GetLogKey(), path.c_str(), on_disk, errno);
        return false;
    };
    switch (on_disk) {
        case kEntryFile:
            if (desired == kEntryFile) return true;
            if (!controller.Disk().ArchiveFile(relative, stored.hash.ToByteVector(), stored.size)) {
                DebugLog(LOG_FS, "FC[%O]: unable to move file \"%s\" to trash, error: %d",
                         &controller.GetLogKey(), path.c_str(), errno);
                return false;
            }
            if (desired == kEntryFolder) carried_->ResetPVInfo();
            return true;
        case kEntryFolder:
            if (desired == kEntryFolder) return true;
            // Whatever the folder holds may be the user's: only what matches
            // the tree's record goes (into the archive), and the folder makes
            // room once nothing else is left in it.
            if (!ClearFolder(controller, root, relative)) return false;
            carried_->ResetPVInfo();
            return true;
        case kEntrySymlink:
            if (desired == kEntrySymlink) return remove();
            // A link replaced by a file or a folder goes into the archive, as
            // any other replaced item does.
            if (!controller.Disk().ArchiveFile(relative, ByteVector(), -1)) {
                DebugLog(LOG_FS, "FC[%O]: unable to move link \"%s\" to trash, error: %d",
                         &controller.GetLogKey(), path.c_str(), errno);
                return false;
            }
            if (desired == kEntryFile) carried_->ResetPVInfo();
            return true;
        case kEntryEmptyFile:
            if (desired == kEntryFile) {
                carried_->SetPVInfo(
                    SyncFileEntry::PVInfo(GetEntryFileInfo(controller, *carried_, 0), 0));
                return true;
            }
            return remove();
        default:
            // Turned away before the table: only the four kinds reach it.
            HARD_ASSERT(false);
            return false;
    }
}

void FileEntryJob::RemoveEntry(EntryJobController& controller, const FolderRoot& root,
                               const std::string& relative) {
    if (controller.Policy().IsArchive()) {
        succeeded_ = true;
        return;
    }
    const std::string path = carried_->GetFullPath();
    DebugLog(LOG_FS,
             "FC[%O]: remote entry job for path \"%s\" has state DELETED, removing local files",
             &controller.GetLogKey(), path.c_str());
    struct stat status;
    if (root.Lstat(relative, &status) != 0 || carried_->HasFlag(SyncFileEntry::kInvalidated)) {
        if (errno != ENOENT && errno != ENOTDIR &&
            !carried_->HasFlag(SyncFileEntry::kInvalidated)) {
            DebugLog(LOG_FS, "FC[%O]: unable to obtain info for entry \"%s\", error: %d",
                     &controller.GetLogKey(), path.c_str(), errno);
            return;
        }
        succeeded_ = true;
        return;
    }
    if (S_ISREG(status.st_mode) && status.st_size > 0) {
        const SyncFileEntry::PVInfo& stored = carried_->GetPVInfo();
        if (!controller.Disk().ArchiveFile(relative, stored.hash.ToByteVector(), stored.size)) {
            DebugLog(LOG_FS, "FC[%O]: unable to move file \"%s\" to trash, error: %d",
                     &controller.GetLogKey(), path.c_str(), errno);
            return;
        }
        succeeded_ = true;
        return;
    }
    if (S_ISDIR(status.st_mode)) {
        RemoveFolder(controller, root, relative);
        return;
    }
    if (root.RemoveFile(relative) != 0) {
        DebugLog(LOG_FS, "FC[%O]: unable to delete entry \"%s\", type: %d, error: %d",
                 &controller.GetLogKey(), path.c_str(), carried_->GetType(), errno);
        return;
    }
    succeeded_ = true;
}

void FileEntryJob::RemoveFolder(EntryJobController& controller, const FolderRoot& root,
                                const std::string& relative) {
    if (ClearFolder(controller, root, relative)) succeeded_ = true;
}

bool FileEntryJob::ClearFolder(EntryJobController& controller, const FolderRoot& root,
                               const std::string& relative) {
    const uint32_t resolution = static_cast<uint32_t>(controller.Store().GetMTimeResolution());
    for (const DeletedFileRecord& record : deleted_files_) {
        std::string below;
        if (!ToRootRelative(root, record.path, &below)) continue;
        const SyncFileInfo info = SyncFileInfo::CreateBeneath(
            controller.Disk().GetFolderRoot(), below, record.path, SyncFileInfo::kResolveFinalPath);
        if (info.GetError() != 0) continue;
        SyncFileEntry::PVInfo expected(record.type, record.size, record.mtime);
        expected.hash.AssignChecked(record.hash);
        expected.etag = record.etag;
        SyncFileEntry::PVInfo now(info, 0);
        // A file's content digest is not read here: size, time and etag tell.
        if (record.type != kEntrySymlink) now.hash = expected.hash;
        if (!expected.Matches(now, resolution, 0, 0)) {
            DebugLog(LOG_FS,
                     "FC[%O]: won't move file \"%s\" to trash, current info differs from expected, "
                     "%O != %O",
                     &controller.GetLogKey(), record.path.c_str(), &now, &expected);
            continue;
        }
        if (record.type == kEntryFile) {
            DebugLog(LOG_FS, "FC[%O]: moving file \"%s\" with hash %O and size %Lu to trash",
                     &controller.GetLogKey(), record.path.c_str(), &record.hash,
                     static_cast<unsigned long long>(record.size));
            if (!controller.Disk().ArchiveFile(below, record.hash, record.size)) {
                DebugLog(LOG_FS, "FC[%O]: unable to move file \"%s\" to trash, error: %d",
                         &controller.GetLogKey(), record.path.c_str(), errno);
            }
        } else if (root.RemoveFile(below) != 0) {
            DebugLog(LOG_FS, "FC[%O]: unable to delete entry \"%s\", type: %d, error: %d",
                     &controller.GetLogKey(), record.path.c_str(), record.type, errno);
        }
    }
    // Only what is left empty goes: a changed or unknown file keeps its folder
    // (and the folders above it), whether the trash is on or off.
    ScopedDescriptor folder(root.OpenFile(relative, O_RDONLY | O_DIRECTORY, 0));
    if (folder.Get() >= 0) RemoveEmptyFolders(folder.Get());
    if (root.RemoveDirectory(relative) == 0 || errno == ENOENT) return true;
    if (errno == ENOTEMPTY || errno == EEXIST) {
        if (live_below_) {
            // Entries below that the tree still holds go, or stay, by their
            // own versions; the folder follows once they have been applied.
            DebugLog(LOG_FS, "FC[%O]: keeping folder \"%s\" until the entries below it are applied",
                     &controller.GetLogKey(), carried_->GetFullPath().c_str());
            cancelled_ = true;
            awaits_entries_below_ = true;
        } else {
            KeepFolder(controller, carried_->GetFullPath());
        }
        return false;
    }
    DebugLog(LOG_FS, "FC[%O]: unable to move folder \"%s\" to trash, error: %d",
             &controller.GetLogKey(), carried_->GetFullPath().c_str(), errno);
    return false;
}

int32_t FileEntryJob::WriteAttributes(EntryJobController& controller, const FolderRoot& root,
                                      const std::string& relative, int32_t type) {
    std::string name;
    ScopedDescriptor parent(root.OpenParent(relative, &name));
    if (parent.Get() < 0) return static_cast<int32_t>(SyncFileEntry::ErrorToFSErrorType(errno, 2));
    if (!Setting<bool>(controller, TS_fs_write_file_attributes, true)) {
        struct stat status;
        if (fstatat(parent.Get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            status.st_mtime != carried_->GetMTime()) {
            carried_->SetRMTime(status.st_mtime);
        }
        return 0;
    }
    if (type != kEntrySymlink && carried_->GetPerm() > 0) {
        // chmod through a descriptor of the item itself: a link put in its place
        // meanwhile is opened as itself and refused.
        ScopedDescriptor item(root.OpenFile(relative, O_PATH, 0));
        struct stat status;
        if (item.Get() < 0 || fstat(item.Get(), &status) != 0 || S_ISLNK(status.st_mode)) {
            return static_cast<int32_t>(SyncFileEntry::ErrorToFSErrorType(errno, 2));
        }
        const std::string proc = "/proc/self/fd/" + std::to_string(item.Get());
        if (chmod(proc.c_str(), SafeMode(carried_->GetPerm())) != 0) {
            return static_cast<int32_t>(SyncFileEntry::ErrorToFSErrorType(errno, 2));
        }
    }
    if (carried_->GetMTime() >= 0) {
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = static_cast<time_t>(carried_->GetMTime());
        times[1].tv_nsec = 0;
        if (utimensat(parent.Get(), name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
            return static_cast<int32_t>(SyncFileEntry::ErrorToFSErrorType(errno, 2));
        }
    }
    // The access-control record comes last: its owner, group and mode are
    // the entry's on this device. Reached through the item's folder, so no
    // link on the way is followed.
    if (controller.Store().GetPosixAclMode() > 0 && !carried_->GetAcls().empty()) {
        const std::string item = "/proc/self/fd/" + std::to_string(parent.Get()) + "/" + name;
        if (carried_->ApplyAcls(-1, item) != 0) return 4;
    }
    return 0;
}

void FileEntryJob::KeepCreationTimeOf(const SyncFileInfo& made) {
    // Expecting the peer's time would make the item look changed at its next
    // event, and that fresh local version would then win over the peer's own
    // next change (a deletion included).
    if (made.GetError() != 0 || !made.Exists() || made.GetCreationTime() == -1) return;
    if (made.GetCreationTime() == carried_->GetRealCTime()) return;
    carried_->SetFlag(SyncFileEntry::kChangedSinceSaved, true);
    carried_->SetRCTime(made.GetCreationTime());
}

void FileEntryJob::CreateEntry(EntryJobController& controller, const FolderRoot& root,
                               const std::string& relative, int32_t desired) {
    const std::string path = carried_->GetFullPath();
    if (!controller.Policy().CreatesUnselectedEntries() && !carried_->IsSelectedForDownload()) {
        succeeded_ = true;
        return;
    }
    // A store without folders keeps its files under full names.
    if (desired == kEntryFolder && controller.Store().IsFlatFileSystem()) {
        succeeded_ = true;
        return;
    }
    if (desired == kEntryFile) {
        const SyncFileEntry::PVInfo& stored = carried_->GetPVInfo();
        if (stored.type != 0 && !carried_->GetFileHash().IsEmpty() &&
            carried_->GetFileHash() == stored.hash) {
            DebugLog(LOG_FS, "FC[%O]: writing new attributes to file \"%s\"",
                     &controller.GetLogKey(), path.c_str());
            result_ = WriteAttributes(controller, root, relative, desired);
            if (result_ != 0) {
                DebugLog(LOG_FS, "FC[%O]: unable to write attrs to file \"%s\", error: %d",
                         &controller.GetLogKey(), path.c_str(), errno);
                SyncFileEntry::PVInfo now(GetEntryFileInfo(controller, *carried_, 0), 0);
                now.hash = carried_->GetFileHash();
                carried_->SetPVInfo(now);
                return;
            }
            KeepCreationTimeOf(GetEntryFileInfo(controller, *carried_, 0));
            carried_->ResetPVInfo();
            carried_->SetSelectedForDownload(true);
            carried_->OnDownloadFinished();
        }
        // Content that differs, or none on disk, is the transfer's to bring.
        succeeded_ = true;
        return;
    }
    int made = -1;
    if (desired == kEntryFolder) {
        made = root.MakeDirectory(relative, 0777);
        if (made != 0 && errno == EEXIST) {
            struct stat status;
            if (root.Lstat(relative, &status) == 0 && S_ISDIR(status.st_mode)) made = 0;
        }
    } else if (desired == kEntrySymlink) {
        made = root.CreateSymlink(carried_->GetLinkContent(), relative);
    } else if (desired == kEntryEmptyFile) {
        const mode_t mode = (carried_->GetPerm() & 0100) ? 0777 : 0666;
        ScopedDescriptor file(root.OpenFile(relative, O_WRONLY | O_CREAT | O_EXCL, mode));
        made = file.Get() >= 0 ? 0 : -1;
    } else {
        HARD_ASSERT(false);
    }
    if (made != 0) {
        DebugLog(LOG_FS,
                 "FC[%O]: unable to create on disk non-downloadable entry \"%s\", type: %d, "
                 "error: %d",
                 &controller.GetLogKey(), path.c_str(), desired, errno);
        return;
    }
    result_ = WriteAttributes(controller, root, relative, desired);
    if (result_ != 0) {
        DebugLog(LOG_FS,
                 "FC[%O]: unable to write attrs to non-downloadable entry \"%s\", type: %d, "
                 "error: %d",
                 &controller.GetLogKey(), path.c_str(), desired, errno);
        carried_->SetPVInfo(SyncFileEntry::PVInfo(GetEntryFileInfo(controller, *carried_, 0), 0));
        return;
    }
    const SyncFileInfo made_info = GetEntryFileInfo(controller, *carried_, 4);
    if (made_info.GetError() != 0) {
        DebugLog(LOG_FS,
                 "FC[%O]: unable to obtain file info for newly created non-downloadable entry "
                 "\"%s\", type: %d, error: %d",
                 &controller.GetLogKey(), path.c_str(), desired, made_info.GetError());
        return;
    }
    file_id_ = made_info.GetFileID();
    KeepCreationTimeOf(made_info);
    carried_->ResetPVInfo();
    succeeded_ = true;
}

bool FileEntryJob::RemoveSideFiles(EntryJobController& controller, const FolderRoot& root,
                                   bool with_placeholder) {
    const std::string path = carried_->GetFullPath();
    // A placeholder left from before the entry was selected; only an empty
    // regular file of the placeholder's name is one.
    std::string placeholder;
    struct stat status;
    if (with_placeholder && ToRootRelative(root, carried_->GetPlaceholderPath(), &placeholder) &&
        root.Lstat(placeholder, &status) == 0 && S_ISREG(status.st_mode) && status.st_size == 0 &&
        root.RemoveFile(placeholder) != 0) {
        DebugLog(LOG_FS, "FC[%O]: unable to delete temp files for entry \"%s\", error: %d",
                 &controller.GetLogKey(), path.c_str(), errno);
        return false;
    }
    // A partial download of an older version lives in the preferences
    // folder; only a regular file there is ours to remove.
    std::string prefs, partial;
    if (ToRootRelative(root, controller.Disk().GetPrefsFolderPath(), &prefs) &&
        ToRootRelative(root, carried_->GetTempPath('/', prefs), &partial)) {
        if (root.Lstat(partial, &status) == 0) {
            if (!S_ISREG(status.st_mode) || root.RemoveFile(partial) != 0) {
                const int error = S_ISREG(status.st_mode) ? errno : EISDIR;
                DebugLog(LOG_FS, "FC[%O]: unable to delete temp files for entry \"%s\", error: %d",
                         &controller.GetLogKey(), path.c_str(), error);
                return false;
            }
        } else if (errno != ENOENT && errno != ENOTDIR) {
            DebugLog(LOG_FS, "FC[%O]: unable to delete temp files for entry \"%s\", error: %d",
                     &controller.GetLogKey(), path.c_str(), errno);
            return false;
        }
    }
    return true;
}

void FileEntryJob::CreatePlaceholder(EntryJobController& controller, const FolderRoot& root) {
    const std::string path = carried_->GetFullPath();
    DebugLog(LOG_FS, "FC[%O]: placeholder entry job for path %O", &controller.GetLogKey(),
             carried_->GetFullPathFmt().get());
    std::string relative, placeholder;
    if (!ToRootRelative(root, path, &relative) ||
        !ToRootRelative(root, carried_->GetPlaceholderPath(), &placeholder)) {
        LogMessage(LOG_FS, "FC[%O]: path of entry \"%s\" is not below the folder root",
                   &controller.GetLogKey(), path.c_str());
        return;
    }
    if (!is_new_ && !RemoveSideFiles(controller, root, false)) return;
    if (!parent_on_disk_) {
        DebugLog(LOG_FS,
                 "FC[%O]: won't create placeholder for entry %O - parent does not exists "
                 "on disk",
                 &controller.GetLogKey(), carried_->GetFullPathFmt().get());
        const SyncFileEntry* parent = local_->GetParent();
        if (parent && parent->IsPlaceholder(true)) cancelled_ = true;
        return;
    }
    const SyncFileInfo info = GetEntryFileInfo(controller, *carried_, 0);
    if (info.GetError() == 0) {
        if (info.GetEntryType() == 0 || controller.Disk().CompareWithDisk(carried_.get(), info)) {
            cancelled_ = true;
            rescan_after_ = true;
            DebugLog(LOG_FS, "FC[%O]: cancelled job for path %O - entry was updated",
                     &controller.GetLogKey(), carried_->GetFullPathFmt().get());
            return;
        }
        if (!ClearTheWay(controller, root, relative, info.GetEntryType(), kEntryEmptyFile)) {
            return;
        }
    }
    // The placeholder takes the entry's name on disk, conflict-free.
    controller.Disk().SetConflictName(*carried_, GetEntryRef());
    if (!ToRootRelative(root, carried_->GetPlaceholderPath(), &placeholder)) {
        LogMessage(LOG_FS, "FC[%O]: path of entry \"%s\" is not below the folder root",
                   &controller.GetLogKey(), carried_->GetFullPath().c_str());
        return;
    }
    {
        ScopedDescriptor file(root.OpenFile(placeholder, O_WRONLY | O_CREAT | O_EXCL, 0666));
        if (file.Get() < 0) {
            struct stat status;
            // An existing placeholder is reused; anything else of that name is not.
            if (errno != EEXIST || root.Lstat(placeholder, &status) != 0 ||
                !S_ISREG(status.st_mode)) {
                DebugLog(LOG_FS,
                         "FC[%O]: unable to create placeholder file for path \"%s\" "
                         "error %u",
                         &controller.GetLogKey(), path.c_str(), static_cast<unsigned>(errno));
                return;
            }
        }
    }
    std::string name;
    ScopedDescriptor parent(root.OpenParent(placeholder, &name));
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(carried_->GetMTime());
    times[1].tv_nsec = 0;
    if (parent.Get() < 0 ||
        utimensat(parent.Get(), name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        DebugLog(LOG_FS, "FC[%O]: unable to set mtime to placeholder \"%s\", type: %d, error: %d",
                 &controller.GetLogKey(), path.c_str(), carried_->GetType(), errno);
        return;
    }
    const SyncFileInfo made = SyncFileInfo::CreateBeneath(
        controller.Disk().GetFolderRoot(), placeholder, carried_->GetPlaceholderPath(), 4);
    if (made.GetError() != 0) {
        DebugLog(LOG_FS,
                 "FC[%O]: unable to obtain file info for newly created placeholder \"%s\", "
                 "error: %d",
                 &controller.GetLogKey(), path.c_str(), made.GetError());
        return;
    }
    file_id_ = made.GetFileID();
    carried_->SetSelectedForDownload(false);
    carried_->SetPlaceholder(true);
    succeeded_ = true;
}

void FileEntryJob::ApplyStreamEntry(EntryJobController& controller, const FolderRoot& root) {
    // A created stream's content arrives with the download-finishing jobs.
    succeeded_ = true;
    if (carried_->IsCreated(true)) return;
    const SyncFileEntry::PVInfo& stored = carried_->GetPVInfo();
    if (stored.type == 0) {
        DebugLog(LOG_FS, "FC[%O]: won't try to remove stream %O, no pvi", &controller.GetLogKey(),
                 carried_->GetPathFmt().get());
        return;
    }
    const std::string path = carried_->GetFullPath();
    const size_t slash = path.rfind('/');
    std::string owner_relative;
    if (slash == std::string::npos ||
        !ToRootRelative(root, path.substr(0, slash), &owner_relative)) {
        LogMessage(LOG_FS, "FC[%O]: path of entry \"%s\" is not below the folder root",
                   &controller.GetLogKey(), path.c_str());
        succeeded_ = false;
        return;
    }
    if (!controller.Store().SyncsStreams() || carried_->HasFlag(SyncFileEntry::kStreamAsFile)) {
        RemoveStoredStream(controller, root);
        return;
    }
    const std::string owner_path = path.substr(0, slash);
    SyncFileInfo owner = SyncFileInfo::CreateBeneath(controller.Disk().GetFolderRoot(),
                                                     owner_relative, owner_path, 0);
    if (owner.GetError() == ENOENT) {
        // The file is gone, and its streams with it.
        DebugLog(LOG_FS, "FC[%O]: won't try to remove stream \"%s\", was not found in entry \"%s\"",
                 &controller.GetLogKey(), carried_->GetNameOnDisk().c_str(), owner_path.c_str());
        return;
    }
    if (owner.GetError() != 0 || !owner.ReadStreamNames()) {
        // An owner that cannot be read says nothing of its streams.
        DebugLog(LOG_FS, "FC[%O]: unable to delete entry %O, type: %d, error: %d",
                 &controller.GetLogKey(), carried_->GetPathFmt().get(), 5, owner.GetError());
        succeeded_ = false;
        return;
    }
    const std::string name = carried_->GetNameOnDisk();
    const SyncFileInfo::StreamName* found = nullptr;
    for (const SyncFileInfo::StreamName& stream : owner.GetStreamNames()) {
        if (stream.name == name) found = &stream;
    }
    if (!found) {
        DebugLog(LOG_FS, "FC[%O]: won't try to remove stream \"%s\", was not found in entry \"%s\"",
                 &controller.GetLogKey(), name.c_str(), owner_path.c_str());
        return;
    }
    if (found->size != static_cast<uint64_t>(stored.size)) {
        DebugLog(LOG_FS, "FC[%O]: won't remove stream %O, it was resized on disk, %Lu != %Lu",
                 &controller.GetLogKey(), carried_->GetPathFmt().get(),
                 static_cast<unsigned long long>(found->size),
                 static_cast<unsigned long long>(stored.size));
        succeeded_ = false;
        return;
    }
    const std::shared_ptr<SyncHandle> handle = carried_->OpenHandle();
    int32_t error = 0;
    if (!handle || !handle->Delete(false, &error)) {
        DebugLog(LOG_FS, "FC[%O]: unable to delete entry %O, type: %d, error: %d",
                 &controller.GetLogKey(), carried_->GetPathFmt().get(), 5, handle ? error : ENOENT);
        succeeded_ = false;
    }
    if (!owner.IsDirectory()) {
        // Removing a stream touches the owner's time; the tree recorded the old one.
        std::string leaf;
        const ScopedDescriptor parent(root.OpenParent(owner_relative, &leaf));
        const struct timespec times[2] = {{0, UTIME_OMIT},
                                          {static_cast<time_t>(owner.GetModificationTime()), 0}};
        if (parent.Get() >= 0) {
            utimensat(parent.Get(), leaf.c_str(), times, AT_SYMLINK_NOFOLLOW);
        }
    }
}

void FileEntryJob::RemoveStoredStream(EntryJobController& controller, const FolderRoot& root) {
    // Without a content hash nothing of it was ever stored.
    if (carried_->GetFileHash().IsEmpty()) return;
    std::string prefs, store;
    if (!ToRootRelative(root, controller.Disk().GetPrefsFolderPath(), &prefs) ||
        !ToRootRelative(root, carried_->GetStreamStorePath('/', prefs), &store)) {
        DebugLog(LOG_FS, "FC[%O]: unable to delete entry %O, type: %d, error: %d",
                 &controller.GetLogKey(), carried_->GetPathFmt().get(), 5, EXDEV);
        succeeded_ = false;
        return;
    }
    struct stat status;
    if (root.Lstat(store, &status) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return;
        succeeded_ = false;
    } else if (!S_ISREG(status.st_mode) ||
               static_cast<int64_t>(status.st_size) != carried_->GetPVInfo().size) {
        DebugLog(LOG_FS, "FC[%O]: won't remove stream %O, it was resized on disk, %Lu != %Lu",
                 &controller.GetLogKey(), carried_->GetPathFmt().get(),
                 static_cast<unsigned long long>(status.st_size),
                 static_cast<unsigned long long>(carried_->GetPVInfo().size));
        succeeded_ = false;
        return;
    } else {
        // The store is named by content: another stream with the same bytes
        // reads this very file, so the stream's data stays in it.
        DebugLog(LOG_FS, "FC[%O]: stream %O deleted, its stored copy is kept for equal streams",
                 &controller.GetLogKey(), carried_->GetPathFmt().get());
    }
    if (!succeeded_) {
        DebugLog(LOG_FS, "FC[%O]: unable to delete entry %O, type: %d, error: %d",
                 &controller.GetLogKey(), carried_->GetPathFmt().get(), 5, errno);
    }
}

void FileEntryJob::Complete(EntryJobController& controller) {
    local_ = GetEntryRef().Get();
    if (!local_ || !carried_ || target_refused_) return;
    if (reapplied_) {
        // The retry queued behind the folders made again applies the entry;
        // it stays pending until then.
    } else if (cancelled_ || local_->HasFlag(SyncFileEntry::kIgnored)) {
        local_->SetFlag(SyncFileEntry::kPendingDiskOperation, false);
        local_->SetFlag(SyncFileEntry::kChangedSinceSaved, true);
        if (rescan_after_) controller.Scans().RescanEntry(*local_);
        // Only a peer's version waits for the remote work: the retry that
        // follows it waits no further, or the two would call each other.
        if (awaits_entries_below_ && origin_)
            controller.Changes().ReapplyWhenRemoteWorkEnds(local_);
    } else if (!succeeded_) {
        local_->SetFlag(SyncFileEntry::kChangedSinceSaved | SyncFileEntry::kPendingDiskOperation,
                        true);
        local_->SetPVInfo(carried_->GetPVInfo());
        controller.Disk().ScheduleFixFSErrors("file operation failed for entry \"" +
                                              local_->GetFullPath() + "\"");
        if (disk_info_) controller.Disk().CheckPathConflict(local_, *disk_info_);
    } else {
        local_->CopyLocalState(*carried_);
        local_->SetFlag(SyncFileEntry::kPendingDiskOperation, false);
        local_->SetFlag(SyncFileEntry::kChangedSinceSaved, true);
        const bool created = local_->IsCreated(true);
        if (created && !IsSizedEntry(*local_)) local_->SetExistsOnDisk(true);
        if (local_->IsDownloaded(true) || !created ||
            local_->HasFlag(SyncFileEntry::kPlaceholder)) {
            local_->ResetPVInfo();
        }
        if (local_->GetNode()) {
            WalkBelow(local_->GetNode(), [&controller](SyncNode* node) {
                SyncFileEntry* below = node->GetEntry();
                if (!below || below->IsCreated(true)) return;
                controller.Disk().EraseFileID(below);
                below->SetPlaceholder(false);
                below->SetExistsOnDisk(false);
            });
        }
        controller.Disk().EraseFileID(local_);
        if (!created) {
            local_->SetPlaceholder(false);
            local_->SetExistsOnDisk(false);
        } else if (local_->IsDownloaded(true) || local_->HasFlag(SyncFileEntry::kPlaceholder) ||
                   local_->GetPVInfo().type != 0) {
            controller.Disk().AssignFileID(local_, file_id_);
        }
        FilesControllerListener& listener = controller.Reports().GetListener();
        if (IsSizedEntry(*local_)) listener.OnEntryPiecesChanged(local_, -1);
        if (created && !local_->HasFlag(SyncFileEntry::kPlaceholder)) {
            controller.Reports().GetDownloadRequests().RequestDownload(local_);
        }
        // A name freed on disk goes back to a sibling that had to take a
        // conflict name.
        if (!created && local_->GetType() != kEntryStream) FixConflictName(controller, *local_);
        // The last entry below a folder kept for them lets the folder go.
        if (!created && origin_) {
            SyncNode* up = local_->GetNode() ? local_->GetNode()->GetParent() : nullptr;
            SyncFileEntry* parent = up && up->GetParent() ? up->GetEntry() : nullptr;
            if (parent && parent->GetPVInfo().type == kEntryFolder &&
                !(parent->GetType() == kEntryFolder && parent->IsCreated(true))) {
                controller.Changes().ReapplyWhenRemoteWorkEnds(parent);
            }
        }
        if (local_->IsDownloaded(true)) listener.OnEntryDownloaded(local_, 0);
        listener.OnEntryPiecesChanged(local_, static_cast<int64_t>(have_before_));
        if (rescan_after_) controller.Scans().RescanEntry(*local_);
    }
    controller.Changes().MarkChanged();
    if (result_ == 0 || local_->HasFlag(SyncFileEntry::kIgnored)) {
        controller.Disk().SetFSError(local_, 0xFF, false);
    } else {
        controller.Disk().SetFSError(local_, static_cast<uint32_t>(result_), true);
    }
    if (is_new_) controller.Reports().NotifyGotRemoteEntry(local_);
    DebugLog(LOG_FS | LOG_DETAIL3,
             "FC[%O]: remote entry job complete for entry (result = %d) \"%O\"",
             &controller.GetLogKey(), succeeded_ ? 1 : 0, local_->GetAllFmt().get());
}

// ---------------------------------------------------------------------------
// FixFSErrorJob

FixFSErrorJob::FixFSErrorJob(EntryJobController& controller, const SyncFileEntry& entry)
    : FileEntryJob(controller, entry, nullptr) {}

const std::string& FixFSErrorJob::GetName() const {
    static const std::string name = "FixFSErrorJob";
    return name;
}
