#include "sync/fs/jobs/periodic_check_jobs.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sync/fs/folder_job_roles.h"
#include "sync/fs/jobs/entry_job_controller.h"
#include "sync/fs/jobs/file_entry_job.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/sync_error.h"
#include "sync/util/files/folder_root.h"

// ---------------------------------------------------------------------------
// CheckMutexJob

const std::string& CheckMutexJob::GetName() const {
    static const std::string name = "CheckMutexJob";
    return name;
}

bool CheckMutexJob::Perform(EntryJobController&) {
    // A marker that was never set up has nothing to compare yet.
    if (!marker_.IsMarkerSetUp()) return true;
    was_in_error_ = marker_.GetMarkerError() != SE_NO_ERROR;
    // Forced: an unplugged drive must be seen now, not after the marker's
    // own cache of its last answer runs out.
    if (!marker_.CheckMarker(true)) {
        DebugLog(LOG_FS, "CHECK_MUTEX_JOB: check failed with error : %d",
                 static_cast<int>(marker_.GetMarkerError()));
    }
    return true;
}

void CheckMutexJob::Complete(EntryJobController&) {
    upkeep_.OnMarkerChecked(was_in_error_);
}

// ---------------------------------------------------------------------------
// RecheckLockedFilesJob

const std::string& RecheckLockedFilesJob::GetName() const {
    static const std::string name = "RecheckLockedFilesJob";
    return name;
}

int32_t RecheckLockedFilesJob::Setup(EntryJobController& controller) {
    records_.clear();
    if (SyncFileEntryTree* tree = controller.GetTree()) {
        for (SyncNode* node = tree->begin(); node; node = SyncFileEntryTree::Next(node)) {
            SyncFileEntry* entry = node->GetEntry();
            if (!entry || !entry->HasFSError(kLockErrors)) continue;
            records_.push_back(Record{SyncFileEntryRef(entry), entry->GetFullPath(), 0});
        }
    }
    if (records_.empty()) return kJobSkip;
    root_ = controller.Disk().GetFolderRoot();
    root_path_ = controller.Disk().GetRootPath();
    return kJobPerformDisk;
}

int32_t RecheckLockedFilesJob::Probe(const FolderRoot* root, const std::string& path) {
    std::string relative;
    // Only what lies plainly below the held root is looked at.
    if (!root || !ToRootRelative(*root, path, &relative)) return EXDEV;
    struct stat status {};
    if (root->Lstat(relative, &status) != 0) return errno == ENOENT ? 0 : errno;
    // A link is synced as a link: there is nothing behind it to open.
    if (S_ISLNK(status.st_mode)) return 0;
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
    if (S_ISDIR(status.st_mode)) flags |= O_DIRECTORY;
    const int fd = root->OpenFile(relative, flags, 0);
    if (fd < 0) return errno == EACCES ? EACCES : 0;
    // An immutable or append-only file opens for reading yet still cannot be
    // replaced: it stays marked until the user frees it.
    int item_flags = 0;
    const bool protected_item = ioctl(fd, FS_IOC_GETFLAGS, &item_flags) == 0 &&
                                (item_flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
    close(fd);
    return protected_item ? EPERM : 0;
}

bool RecheckLockedFilesJob::Perform(EntryJobController& controller) {
    DebugLog(LOG_FS, "FC[%O]: start RecheckLockedFilesJob \"%s\" ", &controller.GetLogKey(),
             root_path_.c_str());
    for (Record& record : records_) {
        record.result = Probe(root_.get(), record.path);
        if (record.result != 0 && record.result != EACCES && record.result != EPERM) {
            DebugLog(LOG_FS, "FC[%O]: Unable to check locked state for file \"%s\" - %d",
                     &controller.GetLogKey(), record.path.c_str(), record.result);
        }
    }
    return true;
}

void RecheckLockedFilesJob::Complete(EntryJobController& controller) {
    bool errors_remain = false;
    for (Record& record : records_) {
        // The entry was replaced or removed meanwhile: its new version is
        // checked by its own scan.
        SyncFileEntry* entry = record.entry.Get();
        if (!entry) continue;
        controller.Disk().SetFSErrorFromCode(entry, record.result, true);
        if (!entry->HasFSError(kLockErrors)) controller.Scans().RescanEntry(*entry);
        if (entry->GetFSErrorType() != 0) errors_remain = true;
    }
    if (errors_remain) upkeep_.ScheduleLockedRecheck("Recheck locked files completed");
    DebugLog(LOG_FS, "FC[%O]: finished RecheckLockedFilesJobd \"%s\" ", &controller.GetLogKey(),
             root_path_.c_str());
}
