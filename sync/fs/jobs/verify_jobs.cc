/*
 * Two jobs look at the disk again before a removal or a rename reaches the tree. Each reads the
 * disk in Perform and leaves the outcome in state that Complete judges; Complete also makes sure
 * the entries concerned still stand before it hands the result to the controller's Scans(). The
 * rename job gathers its doubts in cancelled_, and its destructor turns that flag into plain scans
 * of both paths. The removal job has no such second road: when its check fails, the listing is
 * dropped.
 */
#include "sync/fs/jobs/verify_jobs.h"

#include <errno.h>

#include "sync/fs/jobs/root_paths.h"
#include "sync/fs/sync_mutex_file.h"
#include "sync/logging/pnlog.h"
#include "sync/util/files/folder_root.h"

namespace {

// The folder-relative text of an absolute path below the controller's root;
// empty for any other path.
std::string RelativeText(const FolderDisk& disk, const std::string& path) {
    const std::string root = disk.GetRootPath();
    // At least one character must follow the separator, so the root itself gives empty text, with
    // or without a trailing slash. With the root "/d/sync", "/d/sync/a/b" gives "a/b", while
    // "/d/sync2/a" is turned away because the character at index 7 is '2' and not '/'.
    if (root.empty() || path.size() <= root.size() + 1 || path.compare(0, root.size(), root) != 0 ||
        path[root.size()] != '/') {
        return std::string();
    }
    return path.substr(root.size() + 1);
}

// The item at the absolute path, read below the held root without following
// a link; an error of ENOENT when it is not there, EXDEV outside the root.
SyncFileInfo ReadBeneath(EntryJobController& controller, const std::string& path) {
    std::shared_ptr<FolderRoot> root = controller.Disk().GetFolderRoot();
    std::string relative;
    // No held root counts as outside too. The EXDEV is neither ENOENT nor ENOTDIR, so
    // VerifyRenameJob cannot take a source it was unable to look up for one that is gone.
    if (!root || !RelativeToRoot(*root, path, &relative)) {
        SyncFileInfo info;
        info.SetError(EXDEV);
        return info;
    }
    return SyncFileInfo::CreateBeneath(root, relative, path, controller.Store().GetPathFixFlags(0));
}

}  // namespace

// ---------------------------------------------------------------------------
// VerifyFilesRemovedJob

VerifyFilesRemovedJob::VerifyFilesRemovedJob(EntryJobController& controller, SyncFileEntry* folder,
                                             FolderScanResult result, SyncMutexFile* mutex_file)
    : IndexingJob(controller),
      folder_(folder),
      for_root_(folder == nullptr),
      result_(std::move(result)),
      mutex_file_(mutex_file) {
    // A null folder stands for the root. for_root_ keeps that apart from a folder_ that reads null
    // later because its entry went away, which Complete must answer differently.
    if (folder != nullptr) SetPath(controller.ParseLocalPath(folder->GetPath()));
}

const std::string& VerifyFilesRemovedJob::GetName() const {
    static const std::string name = "VerifyFilesRemovedJob";
    return name;
}

bool VerifyFilesRemovedJob::Perform(EntryJobController&) {
    // The result is true even without a mutex file; Complete refuses that case itself, so nothing
    // is removed on the word of a folder that has no marker to check.
    if (mutex_file_ == nullptr) return true;
    // The outcome is taken from the mutex file's error and not from the return value. The marker
    // is checked only when the drive test left no error.
    mutex_file_->IsDriveAvailable();
    // The marker is read now, whenever it was read last: a folder replaced
    // within the check interval would otherwise pass as intact.
    if (mutex_file_->ErGetError() == 0) mutex_file_->Check(true);
    return true;
}

void VerifyFilesRemovedJob::Complete(EntryJobController& controller) {
    if (mutex_file_ == nullptr || mutex_file_->ErGetError() != 0) {
        DebugLog(LOG_FS, "FC[%O]: drive or marker check failed: removals below \"%s\" dropped",
                 &controller.GetLogKey(), GetPath().ToString().c_str());
        return;
    }
    SyncFileEntry* folder = folder_.Get();
    // The folder's entry changed meanwhile: what was listed says nothing now.
    if (!for_root_ && folder == nullptr) return;
    verified_ = true;
    controller.Scans().ProcessVerifiedScanResult(folder, result_);
}

// ---------------------------------------------------------------------------
// VerifyRenameJob

VerifyRenameJob::VerifyRenameJob(EntryJobController& controller, const std::string& source,
                                 const std::string& destination,
                                 const SyncFileInfo::FileID& expected_id,
                                 const ScanRequest& request)
    : IndexingJob(controller, RelativeText(controller.Disk(), source)),
      request_(request),
      source_(source),
      destination_(destination),
      source_components_(GetPath()),
      destination_components_(
          controller.ParseLocalPath(RelativeText(controller.Disk(), destination))),
      source_entry_(GetEntryRef()),
      expected_id_(expected_id) {
    // A destination without components has no entry to find, and the reference stays null.
    if (!destination_components_.empty()) {
        destination_entry_.Reset(controller.FindEntryByPathVector(destination_components_));
    }
}

// The rescans are asked for here because the flag can be set in Perform, in Complete or in
// OnOutdated; one place serves all three ways out.
VerifyRenameJob::~VerifyRenameJob() {
    if (!cancelled_) return;
    std::shared_ptr<EntryJobController> controller = GetController();
    if (!controller) return;
    // Whatever happened on disk is indexed path by path, without the rename.
    auto rescan = [controller, source = source_, destination = destination_] {
        controller->Scans().ScanPath(source, 0);
        controller->Scans().ScanPath(destination, 0);
    };
    if (controller->IsControllerThread()) {
        rescan();
    } else {
        controller->PostToControllerThread(rescan);
    }
}

const std::string& VerifyRenameJob::GetName() const {
    static const std::string name = "VerifyRenameJob";
    return name;
}

FCPriority VerifyRenameJob::GetPriority() const {
    return request_.priority ? *request_.priority : 1;
}

int32_t VerifyRenameJob::Setup(EntryJobController&) {
    // A skip leaves cancelled_ false, so a request withdrawn this early brings no rescans either.
    return request_.IsCancelled() ? kJobSkip : kJobPerformDisk;
}

void VerifyRenameJob::OnOutdated(EntryJobController& controller) {
    DebugLog(LOG_FS, "FC[%O]: cancel rename \"%s\" to \"%s\", src entry outdated",
             &controller.GetLogKey(), source_.c_str(), destination_.c_str());
    cancelled_ = true;
}

bool VerifyRenameJob::Perform(EntryJobController& controller) {
    const char* source = source_.c_str();
    const char* destination = destination_.c_str();
    source_info_ = ReadBeneath(controller, source_);
    // ENOTDIR counts as gone as well: a parent in the path is no longer a folder, so nothing can
    // be below it.
    if (source_info_.GetError() != ENOENT && source_info_.GetError() != ENOTDIR) {
        // An item there, or one that cannot be looked at: either way the
        // source is not known to be gone.
        DebugLog(LOG_FS, "FC[%O]: cancel rename \"%s\" to \"%s\", src exists on disk",
                 &controller.GetLogKey(), source, destination);
        cancelled_ = true;
        return true;
    }
    destination_info_ = ReadBeneath(controller, destination_);
    if (destination_info_.GetError() != 0) {
        DebugLog(LOG_FS, "FC[%O]: cancel rename \"%s\" to \"%s\", dst not exists on disk",
                 &controller.GetLogKey(), source, destination);
        cancelled_ = true;
        return true;
    }
    const SyncFileInfo::FileID found = destination_info_.GetFileID();
    // Two invalid ids may compare equal and still prove nothing, hence the second test.
    if (found != expected_id_ || !found.IsValid()) {
        DebugLog(LOG_FS,
                 "FC[%O]: cancel rename \"%s\" to \"%s\", dst has unexpected file_id, %O != %O",
                 &controller.GetLogKey(), source, destination, &found, &expected_id_);
        cancelled_ = true;
    }
    return true;
}

void VerifyRenameJob::Complete(EntryJobController& controller) {
    // A withdrawn request or a job error ends here without setting cancelled_, so only real doubts
    // about the rename lead to rescans.
    if (cancelled_ || request_.IsCancelled() || !GetError().empty()) return;
    const char* source = source_.c_str();
    const char* destination = destination_.c_str();
    // Perform looked at the disk alone; the tree may have moved on meanwhile, so both ends are
    // compared with what was seen when the job was made.
    if (IsEntryOutdated(controller, source_entry_, source_components_, true)) {
        DebugLog(LOG_FS, "FC[%O]: cancel rename \"%s\" to \"%s\", src entry outdated",
                 &controller.GetLogKey(), source, destination);
        cancelled_ = true;
        return;
    }
    if (IsEntryOutdated(controller, destination_entry_, destination_components_, true)) {
        DebugLog(LOG_FS, "FC[%O]: cancel rename \"%s\" to \"%s\", dst entry outdated",
                 &controller.GetLogKey(), source, destination);
        cancelled_ = true;
        return;
    }
    applied_ = true;
    controller.Scans().ProcessVerifiedRename(source_, destination_info_, request_);
}
