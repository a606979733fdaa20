/*
 * Gives an entry the disk name it should have once a deleted sibling no longer occupies it.
 * FixConflictName searches the deleted entry's siblings for one that now resolves to the freed
 * name and queues a job for it. The job resolves the name again in Setup, renames on disk in
 * Perform, and records the new name in the tree in Complete only if the rename went through.
 */
#include "sync/fs/jobs/fix_conflict_name_job.h"

#include <errno.h>
#include <sys/stat.h>

#include "sync/fs/jobs/entry_job_queue.h"
#include "sync/fs/jobs/root_paths.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/logging/pnlog.h"
#include "sync/util/file_kinds.h"
#include "sync/util/files/folder_root.h"
#include "sync/util/files/sync_file_info.h"
#include "sync/util/string/utf8.h"

FixConflictNameJob::FixConflictNameJob(const SyncFileEntry& entry) : BaseEntryJob(entry) {
    // Kept apart from jobs on the folder that holds the file.
    SetPath(GetPath().GetParent());
}

const std::string& FixConflictNameJob::GetName() const {
    static const std::string name = "FixConflictNameJob";
    return name;
}

int32_t FixConflictNameJob::Setup(EntryJobController& controller) {
    SyncFileEntry* entry = GetEntryRef().Get();
    if (!entry) return kJobSkip;
    int32_t fs_error = 0;
    // The name is resolved afresh because the tree may have changed while the job was queued; a
    // name that already matches the disk ends the job here.
    resolved_ = controller.Disk().ResolvePathName(*entry, &fs_error);
    if (resolved_ == entry->GetNameOnDisk()) {
        DebugLog(LOG_FS, "FC[%O]: cancel fix conflict name for entry %O - was fixed already",
                 &controller.GetLogKey(), entry->GetFullPathFmt().get());
        return kJobSkip;
    }
    // Perform runs on a disk thread, so it works on this copy and leaves the tree entry alone.
    copy_ = std::make_unique<SyncFileEntry>(*entry);
    return kJobPerformDisk;
}

bool FixConflictNameJob::Perform(EntryJobController& controller) {
    const std::string old_path = copy_->GetPathOnDisk();
    // A name is stored only when it differs from the entry's own: "a.txt" lying on disk as "a
    // (1).txt" with resolved_ "a.txt" takes the else branch.
    if (resolved_ != copy_->GetName()) {
        copy_->SetNameOnDisk(resolved_);
    } else {
        copy_->CompactNameOnDisk();
    }
    const std::string new_path = copy_->GetPathOnDisk();
    // The tree changed between Setup and here: nothing to rename.
    if (new_path == old_path) return true;

    std::shared_ptr<FolderRoot> root = controller.Disk().GetFolderRoot();
    std::string from, to;
    // Both ends must lie below the held root. Returning true here only ends the job: rename_done_
    // stays false, so Complete leaves the tree as it is.
    if (!root || !RelativeToRoot(*root, old_path, &from) || !RelativeToRoot(*root, new_path, &to)) {
        LogMessage(LOG_FS, "FC[%O]: Unable to rename \"%s\" to \"%s\", error - %d",
                   &controller.GetLogKey(), old_path.c_str(), new_path.c_str(), EXDEV);
        return true;
    }
    // A placeholder stands for the real file, so the name without the extension must be free too,
    // or the two would lie side by side. Lstat makes even a dangling link count as taken.
    if (HasPlaceholderExtension(new_path)) {
        const std::string real = StripPlaceholderExtension(new_path);
        std::string real_relative;
        struct stat status;
        // Only a path known to be free counts as free: an error of the look-up
        // leaves the placeholder where it is.
        const bool free = RelativeToRoot(*root, real, &real_relative) &&
                          root->Lstat(real_relative, &status) != 0 &&
                          (errno == ENOENT || errno == ENOTDIR);
        if (!free) {
            DebugLog(LOG_FS,
                     "FC[%O]: Unable to fix conflict on \"%s\" bcs path \"%s\" exists on disk",
                     &controller.GetLogKey(), old_path.c_str(), real.c_str());
            return true;
        }
    }
    DebugLog(LOG_FS, "FC[%O]: Trying to fix conflict name, rename \"%s\" to \"%s\"",
             &controller.GetLogKey(), old_path.c_str(), new_path.c_str());
    if (root->Rename(from, to) != 0) {
        LogMessage(LOG_FS, "FC[%O]: Unable to rename \"%s\" to \"%s\", error - %d",
                   &controller.GetLogKey(), old_path.c_str(), new_path.c_str(), errno);
        return true;
    }
    rename_done_ = true;
    return true;
}

// The entry is looked up again since it may have gone during the disk step. An empty stored name
// in the copy means that Perform took the entry's own name, and the same choice is repeated here.
void FixConflictNameJob::Complete(EntryJobController& controller) {
    if (!rename_done_) return;
    SyncFileEntry* entry = GetEntryRef().Get();
    if (!entry) return;
    const std::string stored = copy_->GetStoredNameOnDisk();
    if (!stored.empty()) {
        entry->SetNameOnDisk(stored);
    } else {
        entry->CompactNameOnDisk();
    }
    controller.Changes().MarkChanged();
    DebugLog(LOG_FS, "FC[%O]: Conflict name for entry %O has been fixed", &controller.GetLogKey(),
             entry->GetFullPathFmt().get());
}

bool FixConflictName(EntryJobController& controller, SyncFileEntry& deleted) {
    // A store that cannot rename in place keeps every name as it is.
    if (!controller.Store().CanRename()) return false;
    SyncNode* node = deleted.GetNode();
    SyncNode* parent = node ? node->GetParent() : nullptr;
    if (!parent) return false;
    // Taken by value before the deleted entry's name is compacted below, as the siblings are
    // compared with it.
    const std::string freed = deleted.GetNameOnDisk();
    for (uint32_t i = 0; i < parent->GetChildCount(); ++i) {
        SyncNode* child = static_cast<SyncNode*>(parent->GetChild(i));
        SyncFileEntry* sibling = child->GetEntry();
        if (!sibling || sibling == &deleted || sibling->GetType() == kEntryStream ||
            !sibling->IsDownloaded(true) || !sibling->HasNameOnDisk()) {
            continue;
        }
        const std::string on_disk = sibling->GetNameOnDisk();
        int32_t fs_error = 0;
        const std::string resolved = controller.Disk().ResolvePathName(*sibling, &fs_error);
        // The first test is exact, the second ignores case. With "Report.txt" freed, a sibling on
        // disk as "report (1).txt" that resolves to "report.txt" passes both and gets a job.
        if (resolved == on_disk || CompareUtf8NoCase(resolved.c_str(), freed.c_str()) != 0) {
            continue;
        }
        // The deleted entry is changed only when a sibling takes its name. The search stops at
        // that first match, so one call queues at most one rename.
        deleted.CompactNameOnDisk();
        DebugLog(LOG_FS, "FC[%O]: Will try to fix conflict name for entry %O",
                 &controller.GetLogKey(), sibling->GetFullPathFmt().get());
        controller.GetJobQueue().QueueEntryJob(std::make_unique<FixConflictNameJob>(*sibling));
        return true;
    }
    return false;
}
