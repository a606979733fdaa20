#include "sync/fs/jobs/post_download_job.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <utility>

#include "sync/core/core_lock.h"
#include "sync/fs/disk_io_worker.h"
#include "sync/fs/handles/entry_location.h"
#include "sync/fs/handles/sync_handle.h"
#include "sync/fs/jobs/root_paths.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/trash/sync_trash_folder.h"
#include "sync/logging/pnlog.h"
#include "sync/util/files/cloud_path.h"
#include "sync/util/files/env.h"
#include "sync/util/files/folder_root.h"
#include "sync/util/files/scoped_descriptor.h"

namespace {

// The errno of the call that just failed; EIO where it set none.
int32_t LastError() {
    return errno != 0 ? errno : EIO;
}

// The file calls of the folder's core.
Env& FileCalls(EntryJobController& controller) {
    const std::shared_ptr<EntryJobServices> services = controller.GetServices();
    return services && services->env ? *services->env : Env::Default();
}

// Writes all of the bytes at offset 0; 0 or errno.
int32_t WriteAll(int fd, const uint8_t* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t written = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<size_t>(written);
    }
    return 0;
}

// Removes a file that is ours to remove (a temporary file, a stash); ENOENT
// counts as done. 0 or errno.
int32_t RemoveOwnFile(const std::string& path) {
    if (EntryLocation(path).Unlink() == 0 || errno == ENOENT) return 0;
    return errno;
}

// Each folder level of the path's parent below `from` (itself below the
// root), made where missing; 0 or errno with the level in *failed.
int32_t MakeFolders(const FolderRoot& root, const std::string& from, const std::string& relative,
                    std::string* failed) {
    for (size_t slash = relative.find('/', from.size() + 1); slash != std::string::npos;
         slash = relative.find('/', slash + 1)) {
        const std::string level = relative.substr(0, slash);
        if (root.MakeDirectory(level, 0755) != 0 && errno != EEXIST) {
            *failed = level;
            return errno;
        }
    }
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// PostDownloadJob

PostDownloadJob::PostDownloadJob(const SyncFileEntry& entry) : BaseEntryJob(entry) {}

PostDownloadJob::~PostDownloadJob() {
    if (transfer_) transfer_->ReleaseFromPostDownload();
}

void PostDownloadJob::SetTorrent(std::shared_ptr<FinishedTransfer> transfer) {
    if (transfer_) transfer_->ReleaseFromPostDownload();
    transfer_ = std::move(transfer);
    if (transfer_) transfer_->HoldForPostDownload();
}

int32_t PostDownloadJob::Setup(EntryJobController&) {
    const SyncFileEntry* entry = GetEntryRef().Get();
    if (!entry) return kJobSkip;
    copy_ = std::make_unique<SyncFileEntry>(*entry);
    return kJobPerformDisk;
}

bool PostDownloadJob::Perform(EntryJobController& controller) {
    if (Locate(controller)) FinishPerform(controller);
    return true;
}

bool PostDownloadJob::Locate(EntryJobController& controller) {
    path_ = copy_->GetFullPath();
    const std::string root_path = controller.Disk().GetRootPath();
    in_store_ = IsCloudPath(root_path.c_str());
    root_ = in_store_ ? nullptr : controller.Disk().GetFolderRoot();
    const bool below = in_store_ ? RelativeToRootPath(root_path, path_, &relative_)
                                 : root_ && RelativeToRoot(*root_, path_, &relative_);
    if (!below) {
        error_code_ = EXDEV;
        LogMessage(LOG_FS, "FC[%O]: path \"%s\" is not below the folder root",
                   &controller.GetLogKey(), path_.c_str());
        return false;
    }
    return true;
}

void PostDownloadJob::FinishPerform(EntryJobController& controller) {
    if (!succeeded_ || copy_->GetType() == kEntryStream) return;
    file_info_ = SyncFileInfo::CreateBeneath(root_, relative_, path_);
    if (!root_ || !controller.Store().UsesPlaceholders()) return;
    const std::string placeholder = copy_->MakePlaceholderName(relative_);
    if (root_->RemoveFile(placeholder) != 0 && errno != ENOENT) {
        DebugLog(LOG_FS, "FC[%O]: failed to delete placeholder for file \"%s\" - %u",
                 &controller.GetLogKey(), copy_->GetPlaceholderPath().c_str(),
                 static_cast<uint32_t>(errno));
    }
}

void PostDownloadJob::ReadFailureInfo() {
    if ((root_ || in_store_) && !relative_.empty()) {
        failure_info_ = SyncFileInfo::CreateBeneath(root_, relative_, path_);
    }
}

int32_t PostDownloadJob::WriteAttributes(const FolderRoot& root, const std::string& relative,
                                         const SyncFileEntry& entry) {
    const ScopedDescriptor fd(root.OpenFile(relative, O_RDONLY, 0));
    struct stat status {};
    if (fd.Get() < 0 || fstat(fd.Get(), &status) != 0) return errno;
    if (!S_ISREG(status.st_mode)) return EINVAL;
    // The peer decides whether the file is executable, nothing more: the
    // execute bits follow the readable ones.
    mode_t mode = status.st_mode & 0777;
    if (entry.GetPerm() & 0100) {
        mode |= (mode & 0444) >> 2;
    } else {
        mode &= ~static_cast<mode_t>(0111);
    }
    mode &= ~static_cast<mode_t>(S_IWOTH);
    if (mode != (status.st_mode & 07777) && fchmod(fd.Get(), mode) != 0) return errno;
    if (entry.GetMTime() >= 0) {
        const struct timespec times[2] = {{0, UTIME_OMIT},
                                          {static_cast<time_t>(entry.GetMTime()), 0}};
        if (futimens(fd.Get(), times) != 0) return errno;
    }
    return 0;
}

void PostDownloadJob::Complete(EntryJobController& controller) {
    SyncFileEntry* entry = GetEntryRef().Get();
    if (!entry) return;
    if (!succeeded_) {
        controller.Disk().CheckPathConflict(entry, failure_info_);
        if (error_code_ != 0) {
            entry->SetDownloadFailed(true);
            if (transfer_ && !transfer_->HasFileError()) {
                transfer_->SetFileError(FinishedTransfer::kFinishFileError, error_code_);
            }
        }
    } else {
        // A tree entry left without a hash meanwhile takes the version the
        // transfer brought, which has one.
        const SyncFileEntry* brought = transfer_ ? transfer_->GetEntry() : nullptr;
        if (entry->GetFileHash().IsEmpty() && brought && !brought->GetFileHash().IsEmpty()) {
            *entry = *brought;
        }
        // The item now at the path is the entry's: a rename found by its
        // identity leads to this entry, not to the version it replaced.
        controller.Disk().EraseFileID(entry);
        controller.Disk().AssignFileID(entry, file_info_.GetFileID());
        if (copy_->GetType() == kEntryFile) {
            // What is on disk now is the entry's version: the next download
            // compares against it.
            SyncFileEntry::PVInfo now(file_info_, 0);
            now.hash = entry->GetFileHash();
            entry->SetPVInfo(now);
            if (copy_->GetRMTime() != -1) {
                DebugLog(LOG_FS,
                         "FC[%O]: will use mt: %u for file %O - wasn't able to set remote mtime",
                         &controller.GetLogKey(), static_cast<uint32_t>(copy_->GetRMTime()),
                         entry->GetFullPathFmt().get());
                entry->SetFlag(SyncFileEntry::kChangedSinceSaved, true);
                entry->SetRMTime(copy_->GetRMTime());
            }
            // No creation time can be written here: the file keeps the one it
            // got when made. Expecting the peer's would make the file look
            // changed at its next event, and that fresh local version would
            // then win over the peer's own next edit.
            if (file_info_.Exists() && file_info_.GetCreationTime() != entry->GetCTime()) {
                entry->SetFlag(SyncFileEntry::kChangedSinceSaved, true);
                entry->SetRCTime(file_info_.GetCreationTime());
            }
            // The file is where the job put it: under the copy's name on disk.
            if (entry->GetNameOnDisk() != copy_->GetNameOnDisk()) {
                const std::string stored = copy_->GetStoredNameOnDisk();
                if (stored.empty()) {
                    entry->CompactNameOnDisk();
                } else {
                    entry->SetNameOnDisk(stored);
                }
            }
        }
        entry->SetDownloading(false);
    }
    controller.Reports().OnPostDownloadFinished(entry, succeeded_);
}

// ---------------------------------------------------------------------------
// FixSuffixOnFileJob

const std::string& FixSuffixOnFileJob::GetName() const {
    static const std::string name = "FixSuffixOnFileJob";
    return name;
}

bool FixSuffixOnFileJob::Perform(EntryJobController& controller) {
    // Where nothing of the entry was recorded on disk, its path may be taken:
    // the file then lands under a conflict name.
    if (copy_->GetPVInfo().type == 0) controller.Disk().SetConflictName(*copy_, GetEntryRef());
    if (!Locate(controller)) return true;
    const std::string temp = transfer_ ? transfer_->GetTempPath() : std::string();
    std::string temp_relative;
    if (temp.empty() && controller.Store().DownloadsInPlace()) {
        FinishInPlace(controller);
    } else if (in_store_ && !temp.empty() &&
               RelativeToRootPath(controller.Disk().GetRootPath(), temp, &temp_relative)) {
        // The temporary object exists once its upload is joined.
        int32_t error = 0;
        if (transfer_ && transfer_->HasOpenHandle() && !FlushStoredFile(controller, &error)) {
            error_code_ = error;
        } else {
            PutInStore(controller, temp);
        }
    } else if (in_store_ || temp.empty() || !RelativeToRoot(*root_, temp, &temp_relative)) {
        error_code_ = ENOENT;
        LogMessage(LOG_FS, "FC[%O]: TorrentFile: failed to fix suffix on file \"%s\" (\"%s\") - %d",
                   &controller.GetLogKey(), temp.c_str(), path_.c_str(), error_code_);
    } else {
        FlushAndPutInPlace(controller, temp_relative);
        return true;
    }
    if (!succeeded_) ReadFailureInfo();
    return true;
}

FixSuffixOnFileJob::~FixSuffixOnFileJob() {
    // A job dropped before its flush ran (its disk thread was left behind).
    if (flush_fd_ >= 0) close(flush_fd_);
}

bool FixSuffixOnFileJob::FinishAsync(EntryJobController& controller) {
    PutFlushedInPlace(controller);
    return true;
}

void FixSuffixOnFileJob::FlushAndPutInPlace(EntryJobController& controller,
                                            const std::string& temp_relative) {
    flushed_temp_ = temp_relative;
    Env& env = FileCalls(controller);
    flush_fd_ = root_->OpenFile(temp_relative, O_RDONLY, 0);
    if (flush_fd_ < 0) {
        flush_error_ = LastError();
        PutFlushedInPlace(controller);
        return;
    }
    // The bytes start on their way to the storage now, so that the flush
    // finds them written or under way, whichever file it is done for.
    env.SyncFileRange(flush_fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    Env* const calls = &env;
    std::function<void()> flush = [this, calls] {
        flush_error_ = calls->SyncData(flush_fd_) == 0 ? 0 : LastError();
        close(flush_fd_);
        flush_fd_ = -1;
        SetAsyncDone(true);
    };
    // On the disk thread the flush waits until the jobs handed over with
    // this one have written their files: flushing them one after another
    // then costs one commit of the storage's journal instead of one each.
    if (DiskIOWorker::RunWhenIdle(flush)) {
        flush_waits_ = true;
        return;
    }
    flush();
    PutFlushedInPlace(controller);
}

void FixSuffixOnFileJob::PutFlushedInPlace(EntryJobController& controller) {
    // The new data reaches the storage before anything points at it.
    if (flush_error_ != 0) {
        error_code_ = flush_error_;
        LogMessage(LOG_FS, "FC[%O]: unable to flush buffers for file \"%s\", error: %u",
                   &controller.GetLogKey(), path_.c_str(), static_cast<uint32_t>(error_code_));
    } else {
        PutInPlace(controller, flushed_temp_);
    }
    if (!succeeded_) OnPlacingFailed(flushed_temp_);
}

void FixSuffixOnFileJob::OnPlacingFailed(const std::string&) {
    ReadFailureInfo();
}

void FixSuffixOnFileJob::FinishInPlace(EntryJobController& controller) {
    int32_t error = 0;
    if (!FlushStoredFile(controller, &error)) {
        error_code_ = error;
        return;
    }
    FinishWithAttributes(controller);
}

void FixSuffixOnFileJob::FinishWithAttributes(EntryJobController& controller) {
    attribute_error_ =
        root_ ? WriteAttributes(*root_, relative_, *copy_) : WriteStoreAttributes(controller);
    if (attribute_error_ != 0) {
        LogMessage(LOG_FS, "FC[%O]: unable to write attrs to file \"%s\", error: %d",
                   &controller.GetLogKey(), path_.c_str(), attribute_error_);
        file_info_ = SyncFileInfo::CreateBeneath(root_, relative_, path_);
        return;
    }
    succeeded_ = true;
    FinishPerform(controller);
}

bool PostDownloadJob::FlushStoredFile(EntryJobController& controller, int32_t* error) {
    // The store's handle, reopened for writing, must be open and part of an
    // upload; anything else is a store that cannot finish the file.
    std::shared_ptr<SyncHandle> handle;
    if (transfer_ && transfer_->HasOpenHandle()) handle = transfer_->OpenStoredFile(error);
    if (!handle || !handle->IsOpen() || !handle->IsUploading() || !handle->Flush(error)) {
        if (*error == 0) *error = EBADF;
        DebugLog(LOG_FS, "FC[%O]: unable to flush buffers for file \"%s\", error: %u",
                 &controller.GetLogKey(), path_.c_str(), static_cast<uint32_t>(*error));
        return false;
    }
    transfer_->CloseStoredHandle();
    return true;
}

int32_t PostDownloadJob::WriteStoreAttributes(EntryJobController& controller) {
    // Object stores set their own times; a file share keeps the peer's.
    if (!controller.Store().GetFSWriteTimes() || copy_->GetMTime() < 0) return 0;
    int32_t error = 0;
    const std::shared_ptr<SyncHandle> file = CreateSyncHandle(path_, kEntryFile);
    if (file->SetFileTimes(copy_->GetMTime(), -1, &error)) return 0;
    return error != 0 ? error : EIO;
}

void FixSuffixOnFileJob::PutInStore(EntryJobController& controller, const std::string& temp) {
    // A store cannot rename: the finished temporary object is copied over the
    // path on the store's side, which replaces an older version in one step,
    // and then removed. The older version stays at its path until then (its
    // archive copy is made first), so a failed copy loses nothing.
    const StringSerializable* key = &controller.GetLogKey();
    const SyncFileInfo old = SyncFileInfo::Create(path_);
    const bool exists = old.Exists();
    if (!exists && old.GetError() != 0 && old.GetError() != ENOENT) {
        // A path that cannot be read is not taken for a free one.
        error_code_ = old.GetError();
        LogMessage(LOG_FS, "FC[%O]: unable to read \"%s\" - %d", key, path_.c_str(), error_code_);
        return;
    }
    if (exists && old.IsDirectory()) {
        error_code_ = EISDIR;
        LogMessage(LOG_FS, "FC[%O]: \"%s\" is no regular file, left alone - %d", key, path_.c_str(),
                   error_code_);
        return;
    }
    if (exists && !controller.Policy().IsOverwriteMode() &&
        controller.Disk().CompareWithDisk(copy_.get(), old)) {
        const SyncFileEntry::PVInfo found(old, 0);
        if (controller.Policy().AcceptScannedPath(old)) {
            DebugLog(LOG_FS,
                     "FC[%O]: found original file while trying to fix suffix on file \"%s\": %O",
                     key, path_.c_str(), &found);
            return;
        }
        DebugLog(LOG_FS,
                 "FC[%O]: found original file while trying to fix suffix on file \"%s\": %O "
                 "(unsuitable)",
                 key, path_.c_str(), &found);
    }
    const std::shared_ptr<SyncTrashFolder> trash = controller.Disk().GetTrashFolder();
    if (exists && trash && trash->IsEnabled() &&
        static_cast<int64_t>(old.GetSize()) <= controller.Policy().GetMaxVersioningSize()) {
        DebugLog(LOG_FS, "FC[%O]: moving old version of file \"%s\" to trash", key, path_.c_str());
        int64_t time = 0;
        const std::string kept = trash->MoveToTrash(relative_, &time, false);
        if (kept.empty()) {
            error_code_ = errno != 0 ? errno : EIO;
            LogMessage(LOG_FS, "FC[%O]: unable to move old version of file \"%s\" to trash - %d",
                       key, path_.c_str(), error_code_);
            return;
        }
        trash->RecordLinked(kept, copy_->GetPVInfo().hash.ToByteVector(), copy_->GetPVInfo().size);
    }
    const std::shared_ptr<SyncHandle> target = CreateSyncHandle(path_, kEntryFile);
    if (!target->CopyFrom(temp, kEntryFile)) {
        error_code_ = target->GetLastError() != 0 ? target->GetLastError() : EIO;
        LogMessage(LOG_FS, "FC[%O]: TorrentFile: failed to fix suffix on file \"%s\" (\"%s\") - %d",
                   key, temp.c_str(), path_.c_str(), error_code_);
        return;
    }
    int32_t error = 0;
    const std::shared_ptr<SyncHandle> finished = CreateSyncHandle(temp, kEntryFile);
    if (!finished->Delete(false, &error) && error != ENOENT) {
        DebugLog(LOG_FS,
                 "FC[%O]: unable to delete temp files for \"%s\" while trying to fix suffix on "
                 "file - %d",
                 key, path_.c_str(), error);
    }
    FinishWithAttributes(controller);
}

void FixSuffixOnFileJob::PutInPlace(EntryJobController& controller,
                                    const std::string& temp_relative) {
    const StringSerializable* key = &controller.GetLogKey();
    struct stat old {};
    const bool exists = root_->Lstat(relative_, &old) == 0;
    if (!exists && errno != ENOENT) {
        // A path that cannot be read is not taken for a free one.
        error_code_ = errno;
        LogMessage(LOG_FS, "FC[%O]: unable to read \"%s\" - %d", key, path_.c_str(), error_code_);
        return;
    }
    if (exists && !S_ISREG(old.st_mode)) {
        error_code_ = S_ISDIR(old.st_mode) ? EISDIR : EEXIST;
        LogMessage(LOG_FS, "FC[%O]: \"%s\" is no regular file, left alone - %d", key, path_.c_str(),
                   error_code_);
        return;
    }
    if (exists && !controller.Policy().IsOverwriteMode()) {
        const SyncFileInfo info = SyncFileInfo::CreateBeneath(root_, relative_, path_);
        if (controller.Disk().CompareWithDisk(copy_.get(), info)) {
            const SyncFileEntry::PVInfo found(info, 0);
            if (controller.Policy().AcceptScannedPath(info)) {
                DebugLog(LOG_FS,
                         "FC[%O]: found original file while trying to fix suffix on file "
                         "\"%s\": %O",
                         key, path_.c_str(), &found);
                return;
            }
            DebugLog(LOG_FS,
                     "FC[%O]: found original file while trying to fix suffix on file "
                     "\"%s\": %O (unsuitable)",
                     key, path_.c_str(), &found);
        }
    }

    // The older version: a second link in the trash while it stays at its
    // path; where the file system has no links it is moved aside and moved
    // back when the new version cannot take its place.
    const std::shared_ptr<SyncTrashFolder> trash = controller.Disk().GetTrashFolder();
    const ByteVector old_hash = copy_->GetPVInfo().hash.ToByteVector();
    const int64_t old_size = copy_->GetPVInfo().size;
    std::string kept, moved;
    bool stash = false;
    if (exists && trash && trash->IsEnabled()) {
        stash = static_cast<int64_t>(old.st_size) > controller.Policy().GetMaxVersioningSize();
        if (!stash)
            DebugLog(LOG_FS, "FC[%O]: moving old version of file \"%s\" to trash", key,
                     path_.c_str());
        kept = trash->LinkIntoTrash(relative_);
        if (kept.empty()) {
            int64_t time = 0;
            moved = trash->MoveToTrash(relative_, &time, true);
            if (moved.empty()) {
                error_code_ = errno != 0 ? errno : EIO;
                LogMessage(LOG_FS,
                           "FC[%O]: unable to move old version of file \"%s\" to trash - %d", key,
                           path_.c_str(), error_code_);
                return;
            }
        }
        if (stash) {
            DebugLog(LOG_FS,
                     "FC[%O]: temporarily store file \"%s\" in trash as \"%s\" (too large for "
                     "backup)",
                     key, path_.c_str(), (kept.empty() ? moved : kept).c_str());
        }
    }

    // The one rename: over the checked older version, or into a free name
    // only (what appeared there meanwhile is a local file, and it wins).
    if (RenameBeneath(*root_, temp_relative, relative_, exists && moved.empty(),
                      FileCalls(controller)) != 0) {
        error_code_ = errno;
        LogMessage(LOG_FS, "FC[%O]: TorrentFile: failed to fix suffix on file \"%s\" (\"%s\") - %d",
                   key, temp_relative.c_str(), path_.c_str(), error_code_);
        if (!kept.empty()) RemoveOwnFile(kept);
        if (!moved.empty() && EntryLocation(moved).Rename(EntryLocation(path_)) != 0) {
            LogMessage(LOG_FS, "FC[%O]: unable to put old version of file \"%s\" back from \"%s\"",
                       key, path_.c_str(), moved.c_str());
            old_version_gone_ = true;
        }
        return;
    }
    const std::string& trashed = kept.empty() ? moved : kept;
    if (!trashed.empty()) {
        if (stash) {
            DebugLog(LOG_FS, "FC[%O]: delete temporary file \"%s\"", key, trashed.c_str());
            const int32_t error = RemoveOwnFile(trashed);
            if (error != 0) {
                DebugLog(LOG_FS, "FC[%O]: unable to delete temporary file \"%s\", error - %u", key,
                         trashed.c_str(), static_cast<uint32_t>(error));
            }
        } else {
            trash->RecordLinked(trashed, old_hash, old_size);
        }
    }
    FinishWithAttributes(controller);
}

void FixSuffixOnFileJob::Complete(EntryJobController& controller) {
    SyncFileEntry* entry = GetEntryRef().Get();
    if (entry) {
        controller.Disk().SetFSErrorFromCode(entry, error_code_, true);
        const uint32_t attribute_bits = SyncFileEntry::ErrorToFSErrorType(attribute_error_, 16);
        controller.Disk().SetFSError(entry, attribute_bits, attribute_error_ != 0);
        if (transfer_) transfer_->SetLastErrorCode(error_code_);
        if (attribute_error_ != 0 || old_version_gone_) {
            SyncFileEntry::PVInfo now = file_info_.Exists() ? SyncFileEntry::PVInfo(file_info_, 0)
                                                            : SyncFileEntry::PVInfo();
            now.hash = entry->GetFileHash();
            entry->SetPVInfo(now);
        }
        if (attribute_error_ != 0) {
            entry->SetFlag(SyncFileEntry::kChangedSinceSaved | SyncFileEntry::kPendingDiskOperation,
                           true);
            controller.Disk().QueueFixFSError(entry);
        }
    }
    PostDownloadJob::Complete(controller);
}

// ---------------------------------------------------------------------------
// DirectPostDownloadJob

const std::string& DirectPostDownloadJob::GetName() const {
    static const std::string name = "DirectPostDownloadJob";
    return name;
}

bool DirectPostDownloadJob::Perform(EntryJobController& controller) {
    if (copy_->GetPVInfo().type == 0) controller.Disk().SetConflictName(*copy_, GetEntryRef());
    if (!Locate(controller)) return true;
    const StringSerializable* key = &controller.GetLogKey();
    const ByteVector* data = transfer_ ? transfer_->GetMemoryData() : nullptr;
    const size_t size = static_cast<size_t>(copy_->GetSize() < 0 ? 0 : copy_->GetSize());
    std::string prefs, temp_relative;
    if (in_store_ && data && data->size() >= size) {
        WriteToStore(controller, *data, size);
        return true;
    }
    if (!data || data->size() < size) {
        error_code_ = ENODATA;
    } else if (in_store_ ||
               !RelativeToRoot(*root_, controller.Disk().GetPrefsFolderPath(), &prefs) ||
               !RelativeToRoot(*root_, copy_->GetTempPath('/', prefs), &temp_relative)) {
        error_code_ = EXDEV;
    }
    if (error_code_ != 0) {
        LogMessage(LOG_FS, "FC[%O]: unable to create file \"%s\", error: %d", key, path_.c_str(),
                   error_code_);
        ReadFailureInfo();
        return true;
    }
    // The data goes into a file this job makes (a leftover of an earlier try
    // is ours), then takes the path as a downloaded file does: never written
    // in place over what is there.
    if (root_->RemoveFile(temp_relative) != 0 && errno != ENOENT) {
        error_code_ = errno;
    } else {
        const ScopedDescriptor fd(root_->OpenFile(temp_relative, O_WRONLY | O_CREAT | O_EXCL,
                                                  (copy_->GetPerm() & 0100) ? 0777 : 0666));
        if (fd.Get() < 0) {
            error_code_ = errno;
        } else {
            error_code_ = WriteAll(fd.Get(), data->data(), size);
            if (error_code_ != 0) {
                LogMessage(LOG_FS, "FC[%O]: unable to write data to file \"%s\", error: %d", key,
                           path_.c_str(), error_code_);
            }
        }
    }
    if (error_code_ != 0) {
        LogMessage(LOG_FS, "FC[%O]: unable to create file \"%s\", error: %d", key, path_.c_str(),
                   error_code_);
        OnPlacingFailed(temp_relative);
    } else {
        FlushAndPutInPlace(controller, temp_relative);
    }
    return true;
}

void DirectPostDownloadJob::OnPlacingFailed(const std::string& temp_relative) {
    // The file is this job's own, made for this try.
    root_->RemoveFile(temp_relative);
    ReadFailureInfo();
}

void DirectPostDownloadJob::WriteToStore(EntryJobController& controller, const ByteVector& data,
                                         size_t size) {
    // The whole content goes into a temporary object of the folder's own,
    // which then takes the path as a downloaded file does.
    const StringSerializable* key = &controller.GetLogKey();
    std::string prefs;
    if (!RelativeToRootPath(controller.Disk().GetRootPath(), controller.Disk().GetPrefsFolderPath(),
                            &prefs)) {
        error_code_ = EXDEV;
        LogMessage(LOG_FS, "FC[%O]: unable to create file \"%s\", error: %d", key, path_.c_str(),
                   error_code_);
        return;
    }
    const std::string temp = copy_->GetTempPath('/', prefs);
    const std::shared_ptr<SyncHandle> handle = CreateSyncHandle(temp, kEntryFile);
    IoStatus status;
    if (!handle->Open(kOpenReadWriteCreate, false)) {
        error_code_ = handle->GetLastError() != 0 ? handle->GetLastError() : EIO;
    } else if (handle->WriteAt(data.data(), static_cast<uint32_t>(size), 0, &status) != size) {
        error_code_ = status.error != 0 ? status.error : EIO;
    } else if (handle->IsUploading() && !handle->Flush(&error_code_)) {
        if (error_code_ == 0) error_code_ = EIO;
    }
    handle->Close();
    if (error_code_ != 0) {
        LogMessage(LOG_FS, "FC[%O]: unable to write data to file \"%s\", error: %d", key,
                   path_.c_str(), error_code_);
    } else {
        PutInStore(controller, temp);
    }
    if (!succeeded_) {
        int32_t ignored = 0;
        handle->Delete(false, &ignored);
        ReadFailureInfo();
    }
}

void DirectPostDownloadJob::Complete(EntryJobController& controller) {
    // A failed job leaves the entry waiting for its data again.
    SyncFileEntry* entry = GetEntryRef().Get();
    if (entry && !succeeded_) entry->SetDownloading(true);
    FixSuffixOnFileJob::Complete(controller);
}

// ---------------------------------------------------------------------------
// FixSuffixOnStreamJob

FixSuffixOnStreamJob::FixSuffixOnStreamJob(const SyncFileEntry& stream) : PostDownloadJob(stream) {
    if (const SyncFileEntry* owner = stream.GetParent()) {
        owner_ = std::make_unique<SyncFileEntry>(*owner);
    }
}

const std::string& FixSuffixOnStreamJob::GetName() const {
    static const std::string name = "FixSuffixOnStreamJob";
    return name;
}

bool FixSuffixOnStreamJob::Perform(EntryJobController& controller) {
    if (!Locate(controller)) return true;
    if (controller.Store().DownloadsInPlace()) {
        FinishInPlace(controller);
        return true;
    }
    if (in_store_) {
        // The stores keep no named streams of their own.
        error_code_ = ENOTSUP;
        LogMessage(LOG_FS, "FC[%O]: unable to apply stream \"%s\" - %d", &controller.GetLogKey(),
                   path_.c_str(), error_code_);
        return true;
    }
    const StringSerializable* key = &controller.GetLogKey();
    const std::string temp = transfer_ ? transfer_->GetTempPath() : std::string();
    std::string temp_relative, owner_relative;
    const std::string owner_path = owner_ ? owner_->GetFullPath() : std::string();
    if (temp.empty() || !owner_ || !RelativeToRoot(*root_, temp, &temp_relative) ||
        !RelativeToRoot(*root_, owner_path, &owner_relative)) {
        error_code_ = ENOENT;
        LogMessage(LOG_FS, "FC[%O]: unable to apply stream \"%s\" - %d", key, path_.c_str(),
                   error_code_);
        return true;
    }
    DebugLog(LOG_FS, "FC[%O]: applying stream \"%s\" to file \"%s\"", key, path_.c_str(),
             owner_path.c_str());
    bool in_file = false;
    if (controller.Store().SyncsStreams() && !copy_->HasFlag(SyncFileEntry::kStreamAsFile) &&
        owner_->GetType() != kEntryFolder) {
        const SyncFileInfo owner_info =
            SyncFileInfo::CreateBeneath(root_, owner_relative, owner_path);
        if (!controller.Policy().IsOverwriteMode() &&
            controller.Disk().CompareWithDisk(owner_.get(), owner_info)) {
            DebugLog(LOG_FS,
                     "FC[%O]: file \"%s\" changed while downloading stream \"%s\", removing "
                     "suffix file",
                     key, owner_path.c_str(), path_.c_str());
            root_->RemoveFile(temp_relative);
            return true;
        }
        DebugLog(LOG_FS, "FC[%O]: CopyFrom: \"%s\" \"%s\"", key, temp.c_str(), path_.c_str());
        const std::shared_ptr<SyncHandle> handle = copy_->OpenHandle();
        in_file = handle && handle->CopyFrom(temp, kEntryFile);
        if (handle) handle->Close();
    }
    if (!in_file) {
        if (!StoreAsFile(controller, temp_relative)) return true;
    } else {
        // Writing a stream may change the owner's times: they are written
        // again, and where that fails the time the file has now is the one
        // the tree keeps for it.
        if (owner_->GetType() != kEntryFolder &&
            WriteAttributes(*root_, owner_relative, *owner_) != 0) {
            struct stat status {};
            if (root_->Lstat(owner_relative, &status) == 0 &&
                status.st_mtime != owner_->GetMTime()) {
                owner_->SetRMTime(status.st_mtime);
            }
        }
        if (owner_->GetRMTime() != -1) {
            DebugLog(LOG_FS,
                     "FC[%O]: will use mt: %u for file %O - wasn't able to set remote mtime", key,
                     static_cast<uint32_t>(owner_->GetRMTime()), owner_->GetFullPathFmt().get());
            CoreLock lock;
            const SyncFileEntry* stream = GetEntryRef().Get();
            if (SyncFileEntry* parent = stream ? stream->GetParent() : nullptr) {
                parent->SetFlag(SyncFileEntry::kChangedSinceSaved, true);
                parent->SetRMTime(owner_->GetRMTime());
            }
        }
        if (root_->RemoveFile(temp_relative) != 0 && errno != ENOENT) {
            DebugLog(LOG_FS, "FC[%O]: failed to delete stream suffix file \"%s\", error = %u", key,
                     temp.c_str(), static_cast<uint32_t>(errno));
        }
    }
    succeeded_ = true;
    FinishPerform(controller);
    return true;
}

void FixSuffixOnStreamJob::FinishInPlace(EntryJobController& controller) {
    int32_t error = 0;
    if (transfer_ && transfer_->HasOpenHandle() && !FlushStoredFile(controller, &error)) {
        error_code_ = error;
        return;
    }
    succeeded_ = true;
    // Kept in the file's attributes only where the folder syncs them and
    // the store was found to hold them.
    stored_as_file_ = !controller.Store().SyncsStreams();
    FinishPerform(controller);
}

bool FixSuffixOnStreamJob::StoreAsFile(EntryJobController& controller,
                                       const std::string& temp_relative) {
    const StringSerializable* key = &controller.GetLogKey();
    std::string prefs, store_relative, failed;
    const std::string prefs_path = controller.Disk().GetPrefsFolderPath();
    if (!RelativeToRoot(*root_, prefs_path, &prefs) ||
        !RelativeToRoot(*root_, copy_->GetStreamStorePath('/', prefs), &store_relative)) {
        error_code_ = EXDEV;
        LogMessage(LOG_FS, "FC[%O]: Unable to initialize Streams storage, error = %u", key,
                   static_cast<uint32_t>(error_code_));
        return false;
    }
    DebugLog(LOG_FS, "FC[%O]: storing stream \"%s\" as file \"%s\"", key, temp_relative.c_str(),
             store_relative.c_str());
    error_code_ = MakeFolders(*root_, prefs, store_relative, &failed);
    if (error_code_ != 0) {
        LogMessage(LOG_FS, "FC[%O]: Unable to create folder \"%s\" in Streams storage, error = %u",
                   key, failed.c_str(), static_cast<uint32_t>(error_code_));
        return false;
    }
    // The store is named by content: an existing file holds the same bytes.
    if (root_->Rename(temp_relative, store_relative) != 0 && errno != EEXIST) {
        error_code_ = errno;
        LogMessage(LOG_FS, "FC[%O]: failed to rename file \"%s\" into original %u", key,
                   store_relative.c_str(), static_cast<uint32_t>(error_code_));
        root_->RemoveFile(temp_relative);
        return false;
    }
    stored_as_file_ = true;
    if (root_->RemoveFile(temp_relative) != 0 && errno != ENOENT) {
        DebugLog(LOG_FS, "FC[%O]: failed to delete stream suffix file \"%s\", error = %u", key,
                 temp_relative.c_str(), static_cast<uint32_t>(errno));
    }
    return true;
}

void FixSuffixOnStreamJob::Complete(EntryJobController& controller) {
    SyncFileEntry* entry = GetEntryRef().Get();
    if (entry && succeeded_) entry->SetStreamStoredAsFile(stored_as_file_);
    // The listener learns that the stream is still not what the peer has.
    if (entry && !succeeded_) controller.Reports().NotifyEntryChanged(entry);
    PostDownloadJob::Complete(controller);
}

// ---------------------------------------------------------------------------

std::unique_ptr<PostDownloadJob> MakePostDownloadJob(const SyncFileEntry& entry,
                                                     std::shared_ptr<FinishedTransfer> transfer) {
    std::unique_ptr<PostDownloadJob> job;
    if (transfer && transfer->GetMemoryData()) {
        job = std::make_unique<DirectPostDownloadJob>(entry);
    } else if (entry.GetType() == kEntryFile) {
        job = std::make_unique<FixSuffixOnFileJob>(entry);
    } else {
        job = std::make_unique<FixSuffixOnStreamJob>(entry);
    }
    job->SetTorrent(std::move(transfer));
    return job;
}
