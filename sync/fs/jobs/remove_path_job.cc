/*
 * Deletes items from the synced folder on disk, by two jobs that differ in what they know
 * beforehand. RemovePathJob handles an entry of the tree: Setup records the state of everything
 * downloaded at and below it, Perform deletes just what still matches that record, and Complete
 * has the paths that stayed scanned and, if the whole item went, updates the tree.
 * RemoveUnknownPathJob handles a path by its type alone and leaves a failure to the next rescan.
 * Both reach their paths through the folder's held root.
 */
#include "sync/fs/jobs/remove_path_job.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "sync/fs/jobs/root_paths.h"
#include "sync/fs/strategy/subtree_walk.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/util/files/directory_ops.h"
#include "sync/util/files/folder_root.h"
#include "sync/util/files/scoped_descriptor.h"
#include "sync/util/files/sync_file_info.h"

namespace {

// Deeper than any folder a user keeps; past it nothing is deleted.
constexpr int kMaxDepth = 256;

// The names in the folder at `relative` below the root, reached without a
// link; errno when it cannot be listed.
int ListBeneath(const FolderRoot& root, const std::string& relative,
                std::vector<std::string>* names) {
    const ScopedDescriptor folder(OpenDirectoryBeneath(root.GetDescriptor(), relative));
    if (folder.Get() < 0) return errno;
    // The listing gets a descriptor of its own, because fdopendir takes it over and closedir
    // closes it, while the first one is closed by its ScopedDescriptor.
    const int readable = openat(folder.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (readable < 0) return errno;
    DIR* listing = fdopendir(readable);
    if (listing == nullptr) {
        // errno is saved before close, which may overwrite it. The descriptor still belongs to
        // this function when fdopendir fails.
        const int error = errno;
        close(readable);
        return error;
    }
    // readdir returns null both at the end and on an error, and just errno tells them apart. It is
    // cleared before every call, so that a value left by the work in the loop does not pass for a
    // failed listing.
    errno = 0;
    while (const dirent* item = readdir(listing)) {
        const std::string name = item->d_name;
        if (name != "." && name != "..") names->push_back(name);
        errno = 0;
    }
    const int error = errno;
    closedir(listing);
    return error;
}

// Whether what lstat shows is of the entry type (1 file, 2 folder, 3 link,
// 4 empty file).
bool IsOfType(const struct stat& status, int32_t type) {
    // Files and empty files look alike here, both being regular files. An unlisted type matches
    // nothing, so such an item is left in place.
    switch (type) {
        case kEntryFile:
        case kEntryEmptyFile:
            return S_ISREG(status.st_mode);
        case kEntryFolder:
            return S_ISDIR(status.st_mode);
        case kEntrySymlink:
            return S_ISLNK(status.st_mode);
        default:
            return false;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// RemovePathJob

RemovePathJob::RemovePathJob(const SyncFileEntry& entry, bool mark_removed)
    : BaseEntryJob(entry), mark_removed_(mark_removed) {}

RemovePathJob::~RemovePathJob() = default;

const std::string& RemovePathJob::GetName() const {
    static const std::string name = "RemovePathJob";
    return name;
}

int32_t RemovePathJob::Setup(EntryJobController& controller) {
    SyncFileEntry* entry = GetEntryRef().Get();
    if (entry == nullptr) return kJobSkip;
    copy_ = std::make_unique<SyncFileEntry>(*entry);
    path_on_disk_ = entry->GetPathOnDisk();
    const SyncFileEntry::PVInfo& recorded = entry->GetPVInfo();
    // Nothing of the entry is on disk. With mark_removed_ the tree still has to change, so
    // removed_ is set here: no deletion will set it, and Complete does nothing to the tree without
    // it.
    if (!entry->IsDownloaded(true) && !entry->IsPlaceholder(false) && recorded.type == 0 &&
        !entry->IsSelectedForDownload()) {
        if (mark_removed_) {
            removed_ = true;
            DebugLog(LOG_FS,
                     "FC[%O]: Remove entry \"%s\": nothing to delete, will mark entry as removed",
                     &controller.GetLogKey(), path_on_disk_.c_str());
            return kJobComplete;
        }
        DebugLog(LOG_FS, "FC[%O]: Won't remove entry \"%s\" - not represented on disk",
                 &controller.GetLogKey(), path_on_disk_.c_str());
        return kJobSkip;
    }
    if (entry->IsPlaceholder(false) && !mark_removed_) {
        DebugLog(LOG_FS, "FC[%O]: Won't remove entry \"%s\" from this device, it is a placeholder",
                 &controller.GetLogKey(), path_on_disk_.c_str());
        return kJobSkip;
    }
    // What the tree recorded of the item and everything below it: Perform
    // deletes nothing else.
    std::shared_ptr<FolderRoot> root = controller.Disk().GetFolderRoot();
    const FolderKey* key = controller.GetFolderKey();
    // A negative resolution counts as 0, since the cast would turn it into a huge tolerance that
    // lets changed files match.
    tolerance_ = static_cast<uint32_t>(std::max(controller.Store().GetMTimeResolution(), 0));
    std::vector<SyncFileEntry*> pending{entry};
    // Walks the subtree with a stack of its own. Without a root or a key nothing is recorded, and
    // DeleteRecorded then keeps whatever it meets.
    while (root && key && !pending.empty()) {
        SyncFileEntry* item = pending.back();
        pending.pop_back();
        std::string relative;
        // Children are visited even where their parent is not recorded. An item left out here
        // stays on disk if it is found there, and so do the folders above it.
        if (item->IsDownloaded(true) && RelativeToRoot(*root, item->GetFullPath(), &relative)) {
            expected_.push_back(Expected{relative, SyncFileEntry::PVInfo(*item, *key, false)});
        }
        SyncNode* node = item->GetNode();
        for (uint32_t i = 0; node != nullptr && i < node->GetChildCount(); ++i) {
            if (SyncFileEntry* child = node->GetChild(i)->GetEntry()) pending.push_back(child);
        }
    }
    // FindExpected searches by halves and relies on this order.
    std::sort(expected_.begin(), expected_.end(),
              [](const Expected& a, const Expected& b) { return a.relative < b.relative; });
    entry->RemoveTorrentFile(*controller.Reports().GetEntryTorrents(), "RemovePathJob");
    return kJobPerformDisk;
}

// The search gives the first path not less than the one asked for, hence the test for equality:
// with "a/b" and "a/d" recorded, "a/c" finds "a/d" and yields null. The pointer leads into
// expected_, which must not change while it is used.
const RemovePathJob::Expected* RemovePathJob::FindExpected(const std::string& relative) const {
    auto found = std::lower_bound(
        expected_.begin(), expected_.end(), relative,
        [](const Expected& item, const std::string& path) { return item.relative < path; });
    return found != expected_.end() && found->relative == relative ? &*found : nullptr;
}

// Deletes the item and what is below it, children first, and returns whether the path is gone.
// Every refusal goes through keep, which notes the path for the scan in Complete. With a recorded
// "a/x" and an unknown "a/y", "a/x" is deleted, "a/y" is kept, and folder "a" stays because of it.
bool RemovePathJob::DeleteRecorded(EntryJobController& controller, const FolderRoot& root,
                                   const std::string& relative, int depth) {
    const std::string path = root.GetPath() + "/" + relative;
    auto keep = [&](const char* why) {
        DebugLog(LOG_FS, "FC[%O]: Won't remove \"%s\" from this device - %s",
                 &controller.GetLogKey(), path.c_str(), why);
        kept_.push_back(path);
        return false;
    };
    const Expected* expected = FindExpected(relative);
    if (expected == nullptr || depth > kMaxDepth) return keep("not known to the folder");
    struct stat status {};
    if (root.Lstat(relative, &status) != 0) {
        // An item that vanished by itself counts as deleted, so it does not hold back the folder
        // above it.
        if (errno == ENOENT) return true;
        return keep("unable to obtain file info");
    }
    if (!IsOfType(status, expected->info.type)) return keep("changed on disk");
    if (S_ISDIR(status.st_mode)) {
        std::vector<std::string> names;
        if (ListBeneath(root, relative, &names) != 0) return keep("unable to list folder");
        bool all = true;
        for (const std::string& name : names) {
            // The call stands before "&& all" so that the remaining names are still tried after
            // one was kept.
            all = DeleteRecorded(controller, root, relative + "/" + name, depth + 1) && all;
        }
        // The folder itself is not noted in kept_; the item that holds it back already is.
        if (!all) return false;
        if (root.RemoveDirectory(relative) == 0 || errno == ENOENT) return true;
        return keep("unable to delete folder");
    }
    const SyncFileInfo info =
        SyncFileInfo::CreateBeneath(controller.Disk().GetFolderRoot(), relative, path, 0);
    // The state on disk is put in the same form as the record, so that Matches can compare the two
    // within the recorded time tolerance.
    SyncFileEntry::PVInfo now(info, 0);
    // A file's content digest is not read here: size and times tell.
    if (expected->info.type != kEntrySymlink) now.hash = expected->info.hash;
    if (info.GetError() != 0 || !expected->info.Matches(now, tolerance_, 0, 0)) {
        return keep("changed on disk");
    }
    // unlink never follows a link and refuses a folder: an item that became
    // a folder since the look above stays.
    if (root.RemoveFile(relative) == 0 || errno == ENOENT) return true;
    return keep("unable to delete");
}

// Returns true on every path; the outcome is in removed_ and kept_. It works on the copy and the
// list made in Setup and does not look at the live entry.
bool RemovePathJob::Perform(EntryJobController& controller) {
    const std::string full = copy_->GetFullPath();
    std::shared_ptr<FolderRoot> root = controller.Disk().GetFolderRoot();
    std::string relative;
    if (!root || !RelativeToRoot(*root, full, &relative)) {
        DebugLog(LOG_FS,
                 "FC[%O]: Unable to remove entry \"%s\" from this device: unable to obtain file "
                 "info - %d",
                 &controller.GetLogKey(), path_on_disk_.c_str(), EXDEV);
        return true;
    }
    struct stat status {};
    if (root->Lstat(relative, &status) != 0) {
        const int error = errno;
        // The item, or a folder above it, is gone or was replaced by something that is no folder.
        // The goal is reached, so the side files go and removed_ lets Complete update the tree.
        if (error == ENOENT || error == ENOTDIR) {
            DebugLog(LOG_FS,
                     "FC[%O]: Not removed entry \"%s\" from this device - entry does not exists "
                     "anymore",
                     &controller.GetLogKey(), path_on_disk_.c_str());
            controller.Disk().DeleteEntrySideFiles(*copy_);
            removed_ = true;
            return true;
        }
        DebugLog(LOG_FS,
                 "FC[%O]: Unable to remove entry \"%s\" from this device: unable to obtain file "
                 "info - %d",
                 &controller.GetLogKey(), path_on_disk_.c_str(), error);
        return true;
    }
    if (!DeleteRecorded(controller, *root, relative, 0)) {
        DebugLog(LOG_FS, "FC[%O]: Unable to remove entry \"%s\" - %d", &controller.GetLogKey(),
                 path_on_disk_.c_str(), errno);
        return true;
    }
    DebugLog(LOG_FS, "FC[%O]: Removed entry \"%s\" from this device", &controller.GetLogKey(),
             path_on_disk_.c_str());
    controller.Disk().DeleteEntrySideFiles(*copy_);
    removed_ = true;
    return true;
}

void RemovePathJob::Complete(EntryJobController& controller) {
    // What stayed is indexed as it is now.
    for (const std::string& path : kept_) controller.Scans().ScanPath(path, 0);
    if (!removed_) return;
    // The tree entry was replaced since Setup: the removal was of the old one.
    SyncFileEntry* entry = GetEntryRef().Get();
    if (entry == nullptr) return;
    if (!mark_removed_) {
        // The content left this device only. An entry still counting its
        // pieces would pass for downloaded: its new placeholder would be
        // taken for a stale one and deleted, and that deletion would then
        // read as the user removing the file from every device.
        strategy_walk::ParentFirst(entry, [&controller](SyncFileEntry* item) {
            if (item->GetHaveCount() == 0) return;
            item->SetExistsOnDisk(false);
            controller.Reports().NotifyEntryChanged(item);
        });
    }
    controller.Changes().OnEntryRemovedFromDevice(entry, mark_removed_);
}

// ---------------------------------------------------------------------------
// RemoveUnknownPathJob

RemoveUnknownPathJob::RemoveUnknownPathJob(const std::string& path, int32_t entry_type)
    : path_text_(path), entry_type_(entry_type) {}

const std::string& RemoveUnknownPathJob::GetName() const {
    static const std::string name = "RemoveUnknownPathJob";
    return name;
}

// There is no record to compare with, so the type found earlier is the one condition. The return
// value is true even on failure, and deleted_ holds the result.
bool RemoveUnknownPathJob::Perform(EntryJobController& controller) {
    std::shared_ptr<FolderRoot> root = controller.Disk().GetFolderRoot();
    std::string relative;
    // Stays in force when there is no root or the path is not below it, so the log then shows
    // EXDEV.
    int error = EXDEV;
    if (root && RelativeToRoot(*root, path_text_, &relative)) {
        std::string name;
        // The look and the deletion both go through this one descriptor of the parent, so a folder
        // higher up that is swapped in between cannot lead the deletion elsewhere.
        const ScopedDescriptor parent(root->OpenParent(relative, &name));
        struct stat status {};
        if (parent.Get() < 0 ||
            fstatat(parent.Get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            error = errno;
        } else if (!IsOfType(status, entry_type_)) {
            // Replaced since it was found: the next scan looks at it again.
            error = EEXIST;
        } else if (S_ISDIR(status.st_mode)) {
            // Nothing below the folder is checked one by one, unlike in RemovePathJob.
            deleted_ = DeleteDirectoryTreeAt(parent.Get(), name);
            error = errno;
        } else {
            // With flags of 0 unlinkat refuses a folder, and for a link it removes the link, not
            // its target.
            deleted_ = unlinkat(parent.Get(), name.c_str(), 0) == 0;
            error = errno;
        }
    }
    if (!deleted_) {
        DebugLog(LOG_FS,
                 "FC[%O]: Unable to remove unknown path \"%s\" - %u, will attempt on next "
                 "periodic rescan",
                 &controller.GetLogKey(), path_text_.c_str(), static_cast<unsigned>(error));
    }
    return true;
}
