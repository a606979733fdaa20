#include "sync/fs/jobs/root_acl_jobs.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "sync/fs/acl/fs_acl.h"
#include "sync/fs/fs_path_context.h"
#include "sync/fs/jobs/entry_job_controller.h"
#include "sync/fs/jobs/entry_job_queue.h"
#include "sync/fs/jobs/new_entry_job.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/folder_acl.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/util/file_kinds.h"
#include "sync/util/files/folder_root.h"

namespace {

// The fs error bit of a failed root ACL write.
constexpr uint32_t kAclError = 4;
// What the root's stat reads: the attributes, the link itself, the ACLs.
constexpr uint32_t kRootStatFlags = 0x13;

// A peer may not make the folder root set-id or writable by everyone.
constexpr uint32_t kRefusedModeBits = S_ISUID | S_ISGID | S_IWOTH;

// Whether the disk differs from the ACL map the entry itself asks for (an
// entry without one differs from a disk that has records).
bool DiffersFromDisk(const SyncFileEntry& entry, const SyncFileInfo& info, int32_t acl_mode) {
    if (acl_mode == 0) return false;
    SyncFileEntry::PVInfo wanted;
    wanted.acls = FSAcl::CloneMap(entry.GetAcls());
    return !wanted.AclsEqual(FSAcl::ReadFromPath(info, acl_mode));
}

}  // namespace

// ---------------------------------------------------------------------------
// ApplyRootACLJob

ApplyRootACLJob::ApplyRootACLJob(EntryJobController& controller, const SyncFileEntry& entry,
                                 std::shared_ptr<EntryOrigin> origin)
    : BaseFileEntryJob(controller, entry, std::move(origin)) {
    if (!carried_) carried_ = std::make_unique<SyncFileEntry>(entry);
}

const std::string& ApplyRootACLJob::GetName() const {
    static const std::string name = "ApplyRootACLJob";
    return name;
}

int32_t ApplyRootACLJob::Setup(EntryJobController& controller) {
    // The local entry as the tree holds it now: Setup may run long after the
    // job was made.
    SyncFileEntry* local = controller.FindEntryByPathVector(carried_->GetPathVector());
    if (origin_) {
        DebugLog(LOG_FS, "FC[%O]: root acl job (remote): %s", &controller.GetLogKey(),
                 carried_->ToDebugDict().c_str());
        // The name is reserved for the root's access list, which travels as a
        // link: anything else under it is damaged, and taking it would put an
        // entry in the tree that no job ever writes or scans.
        if (!carried_->IsRootACLEntry()) {
            LogMessage(LOG_FS, "FC[%O]: damaged root acl entry ignored: %s",
                       &controller.GetLogKey(), carried_->ToDebugDict().c_str());
            return kJobSkip;
        }
        local_ = local;
        if (!ShouldInsert(controller)) return kJobSkip;
        had_local_ = local != nullptr;
        const FolderKey* key = controller.GetFolderKey();
        if (local && key) {
            DebugLog(LOG_FS, "FC[%O]: root acl job (local): %s", &controller.GetLogKey(),
                     local->ToDebugDict().c_str());
            // What should be on disk now: after a failed write what the disk
            // had then, else what the local entry describes.
            carried_->SetPVInfo(local->HasFSError(kAclError)
                                    ? local->GetPVInfo()
                                    : SyncFileEntry::PVInfo(*local, *key, false));
        }
        local = controller.Changes().AddEntry(*carried_);
        if (!local) return kJobSkip;
    } else {
        if (!local) return kJobSkip;
        DebugLog(LOG_FS, "FC[%O]: root acl job: %s", &controller.GetLogKey(),
                 local->ToDebugDict().c_str());
        had_local_ = true;
        carried_ = std::make_unique<SyncFileEntry>(*local);
        carried_->SetPVInfo(local->GetPVInfo());
    }
    local_ = nullptr;
    local_ref_.Reset(local);
    root_path_ = controller.Disk().GetRootPath();
    if (root_path_.empty() || controller.Store().GetPosixAclMode() == 0) return kJobSkip;
    return kJobPerformDisk;
}

void ApplyRootACLJob::QueueRescan(EntryJobController& controller) {
    std::shared_ptr<EntryJobController> owner = controller.shared_from_this();
    controller.PostToControllerThread([owner, root = root_path_] {
        owner->GetJobQueue().QueueEntryJob(
            std::make_unique<ScanRootACLJob>(*owner, ScanRequest(), root));
    });
    cancelled_ = true;
}

bool ApplyRootACLJob::Perform(EntryJobController& controller) {
    const int32_t acl_mode = controller.Store().GetPosixAclMode();
    const SyncFileInfo info = SyncFileInfo::Create(root_path_, kRootStatFlags);
    if (info.GetError() != 0 || !info.Exists()) {
        const int32_t error = info.GetError() != 0 ? info.GetError() : ENOENT;
        DebugLog(LOG_FS,
                 "FC[%O]: skip root acl job - unable to obtain root folder info, error = %d",
                 &controller.GetLogKey(), error);
        // The root may come back (a drive not mounted yet): the entry stays
        // pending and the retry task looks again.
        result_ = error;
        return true;
    }
    const FolderKey* key = controller.GetFolderKey();
    if (!key || !key->CanWrite()) {
        DebugLog(LOG_FS, "FC[%O]: ignore local state of root acl - R/O", &controller.GetLogKey());
    } else if (!had_local_) {
        DebugLog(LOG_FS, "FC[%O]: skip root acl job - unexpected local state (missing)",
                 &controller.GetLogKey());
        QueueRescan(controller);
        return true;
    } else if (!carried_->GetPVInfo().AclsEqual(FSAcl::ReadFromPath(info, acl_mode))) {
        // Changed here and not indexed yet: the local change wins, the scan
        // makes it a newer entry.
        DebugLog(LOG_FS, "FC[%O]: skip root acl job - unexpected local state",
                 &controller.GetLogKey());
        QueueRescan(controller);
        return true;
    }
    if (!DiffersFromDisk(*carried_, info, acl_mode)) {
        DebugLog(LOG_FS, "FC[%O]: skip root acl job - entry has desired state on disk",
                 &controller.GetLogKey());
        succeeded_ = true;
        return true;
    }
    DebugLog(LOG_FS, "FC[%O]: root acl job - applying attributes", &controller.GetLogKey());
    ClearActivity();
    result_ = WriteRootAcl(controller, acl_mode);
    if (result_ == 0) {
        // A refused mode wrote nothing.
        succeeded_ = !cancelled_;
        return true;
    }
    DebugLog(LOG_FS, "FC[%O]: skip root acl job - unable to write attrs, error: %d",
             &controller.GetLogKey(), result_);
    carried_->SetPVInfo(
        SyncFileEntry::PVInfo(SyncFileInfo::Create(root_path_, kRootStatFlags), acl_mode));
    return true;
}

int32_t ApplyRootACLJob::WriteRootAcl(EntryJobController& controller, int32_t acl_mode) {
    std::shared_ptr<FolderRoot> root = controller.Disk().GetFolderRoot();
    if (!root) return ENOENT;
    const FSAclMap& acls = carried_->GetAcls();
    auto found = acls.find(FSAclPosix::kType);
    const auto* posix =
        found != acls.end() ? dynamic_cast<const FSAclPosix*>(found->second.get()) : nullptr;
    if (!posix) return 0;
    if ((posix->GetPerm() & kRefusedModeBits) != 0) {
        LogMessage(LOG_FS, "FC[%O]: refused root acl with unsafe mode %o", &controller.GetLogKey(),
                   posix->GetPerm());
        cancelled_ = true;
        return 0;
    }
    // Owners are looked up by name: numeric ids mean other accounts on
    // another device.
    (void)acl_mode;
    const FSAclPosix by_name(posix->GetUid(), posix->GetGid(), posix->GetPerm(),
                             posix->GetUserName(), posix->GetGroupName(), 2);
    // The held root itself, opened for the change: the path could have been
    // replaced since the folder was opened.
    const int fd = openat(root->GetDescriptor(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    errno = 0;
    const bool applied = by_name.ApplyToHandle(fd);
    const int32_t error = applied ? 0 : (errno != 0 ? errno : EPERM);
    close(fd);
    return error;
}

void ApplyRootACLJob::Complete(EntryJobController& controller) {
    SyncFileEntry* local = local_ref_.Get();
    if (!local) return;
    if (result_ == 0) {
        local->SetFlag(SyncFileEntry::kPendingDiskOperation, false);
        local->SetFlag(SyncFileEntry::kChangedSinceSaved, true);
        local->ResetPVInfo();
        controller.Disk().SetFSError(local, kAclError, false);
        left_pending_ = false;
    } else {
        local->SetFlag(SyncFileEntry::kPendingDiskOperation, true);
        local->SetFlag(SyncFileEntry::kChangedSinceSaved, true);
        local->SetPVInfo(carried_->GetPVInfo());
        controller.Disk().SetFSError(local, kAclError, true);
        left_pending_ = true;
        controller.Disk().ScheduleFixFSErrors("failed to apply acl to folder \"" + root_path_ +
                                              "\"");
    }
    controller.Changes().MarkChanged();
}

// ---------------------------------------------------------------------------
// FixRootACLErrorJob

FixRootACLErrorJob::FixRootACLErrorJob(EntryJobController& controller, const SyncFileEntry& entry)
    : ApplyRootACLJob(controller, entry, nullptr), controller_(controller.shared_from_this()) {
    // A retry that never gets as far as Complete leaves the entry pending.
    left_pending_ = entry.HasFlag(SyncFileEntry::kPendingDiskOperation);
}

FixRootACLErrorJob::~FixRootACLErrorJob() {
    if (left_pending_) controller_->Disk().ScheduleFixFSErrors("FixFSError failed for root acl");
}

const std::string& FixRootACLErrorJob::GetName() const {
    static const std::string name = "FixRootACLErrorJob";
    return name;
}

// ---------------------------------------------------------------------------
// ScanRootACLJob

ScanRootACLJob::ScanRootACLJob(EntryJobController& controller, const ScanRequest& request,
                               const std::string& path)
    : IndexingJob(controller), path_(path), request_(request) {}

const std::string& ScanRootACLJob::GetName() const {
    static const std::string name = "ScanRootACLJob";
    return name;
}

int32_t ScanRootACLJob::Setup(EntryJobController& controller) {
    if (controller.Policy().IsFolderReadOnly()) {
        DebugLog(LOG_FS, "FC[%O]: ScanRootACLJob: Skipping due to RO folder (%d)",
                 &controller.GetLogKey(), 1);
        return kJobSkip;
    }
    if (request_.IsCancelled()) return kJobSkip;
    SyncFileEntry* entry = controller.FindEntryByPathVector(PathVector(kRootAclEntryName, '/'));
    if (entry) {
        carried_ = std::make_unique<SyncFileEntry>(*entry);
        carried_->SetPVInfo(entry->GetPVInfo());
    } else {
        missing_ = true;
    }
    if (path_.empty()) path_ = controller.Disk().GetRootPath();
    return kJobPerformDisk;
}

bool ScanRootACLJob::Perform(EntryJobController& controller) {
    const int32_t acl_mode = controller.Store().GetPosixAclMode();
    info_ = std::make_shared<SyncFileInfo>(SyncFileInfo::Create(path_, 0xFFFFFFFFu));
    if (info_->GetError() != 0 || !info_->Exists()) {
        // Nothing read is nothing to index: an unreadable root is not a change.
        LogMessage(LOG_FS, "FC[%O]: ScanRootACLJob: unable to read \"%s\", error = %d",
                   &controller.GetLogKey(), path_.c_str(), info_->GetError());
        missing_ = false;
        updated_ = false;
        return true;
    }
    const FSAclMap current = FSAcl::ReadFromPath(*info_, acl_mode);
    if (missing_) {
        DebugLog(LOG_FS, "FC[%O]: ScanRootACLJob: %s not presented, adding",
                 &controller.GetLogKey(), kRootAclEntryName);
        DebugLog(LOG_FS, "FC[%O]: \"%s\" new acls: %s", &controller.GetLogKey(), path_.c_str(),
                 FSAcl::MapToJson(current).c_str());
        return true;
    }
    if (carried_->HasFSError(kAclError)) {
        updated_ = !carried_->GetPVInfo().AclsEqual(current);
    } else {
        // An entry in step keeps no disk description: its own map is what
        // the disk showed when it was indexed or written.
        updated_ = DiffersFromDisk(*carried_, *info_, acl_mode);
    }
    DebugLog(LOG_FS, "FC[%O]: ScanRootACLJob: %s %s on disk", &controller.GetLogKey(),
             kRootAclEntryName, updated_ ? "updated" : "not updated");
    DebugLog(LOG_FS, "FC[%O]: \"%s\" cached  acls: %s", &controller.GetLogKey(), kRootAclEntryName,
             FSAcl::MapToJson(carried_->GetPVInfo().acls).c_str());
    DebugLog(LOG_FS, "FC[%O]: \"%s\" current acls: %s", &controller.GetLogKey(), kRootAclEntryName,
             FSAcl::MapToJson(current).c_str());
    return true;
}

void ScanRootACLJob::Complete(EntryJobController& controller) {
    if (request_.IsCancelled() || (!missing_ && !updated_)) return;
    std::shared_ptr<FolderKey> key = controller.GetSharedFolderKey();
    if (!key || !info_) return;
    const PathVector path(kRootAclEntryName, '/');
    auto entry =
        std::make_shared<SyncFileEntry>(*key, path, controller.Disk().GetRootPath(), kEntrySymlink);
    entry->SetFlag(SyncFileEntry::kIgnored, true);
    entry->UpdateFromFileInfo(*info_, controller.Store().GetPosixAclMode(),
                              controller.Store().GetFSWriteTimes());
    if (missing_) {
        entry->SetTime(info_->GetModificationTime());
    } else if (carried_ && carried_->GetTime() >= entry->GetTime() && !carried_->IsOwnedBy(*key)) {
        // A peer's entry that is not older than this clock: the local change
        // must still come out newer.
        entry->SetTime(carried_->GetTime() + 1);
    }
    entry->SetOwner(*key);
    key->SignFile(*entry, true);
    FSPathContext context(controller.Disk().GetRootPath() + "/" + kRootAclEntryName, path);
    context.entry = controller.FindEntryByPathVector(path);
    controller.Changes().ProcessNewEntry(NewEntryRecord{context, request_, entry, kEntrySymlink});
}

// ---------------------------------------------------------------------------
// RecheckFilesForUsersJob

bool UserKeyLess::operator()(const ByteVector& a, const ByteVector& b) const {
    const size_t common = a.size() < b.size() ? a.size() : b.size();
    const int order = common == 0 ? 0 : memcmp(a.data(), b.data(), common);
    return order != 0 ? order < 0 : a.size() < b.size();
}

namespace {

// True unless the folder-relative path is known to be absent (an unreachable
// root or any other error counts as still there).
bool FileStillThere(EntryJobController& controller, const std::string& relative) {
    std::shared_ptr<FolderRoot> root = controller.Disk().GetFolderRoot();
    if (!root) return true;
    struct stat status {};
    return root->Lstat(relative, &status) == 0 || errno != ENOENT;
}

}  // namespace

RecheckFilesForUsersJob::RecheckFilesForUsersJob(UserKeySet users) : users_(std::move(users)) {}

const std::string& RecheckFilesForUsersJob::GetName() const {
    static const std::string name = "RecheckFilesForUsersJob";
    return name;
}

int32_t RecheckFilesForUsersJob::Setup(EntryJobController& controller) {
    const auto* key = dynamic_cast<const ManagedFolderKey*>(controller.GetFolderKey());
    SyncFileEntryTree* tree = controller.GetTree();
    if (!key || !key->GetFolderACL() || !tree) return kJobSkip;
    const FolderACL& acl = *key->GetFolderACL();
    for (SyncNode* node = tree->begin(); node != nullptr; node = node->GetNext()) {
        SyncFileEntry* entry = node->GetEntry();
        if (!entry || users_.count(entry->GetUserKey()) == 0 || acl.HasWriteEntryForUser(*entry))
            continue;
        LogMessage(LOG_FS, "FC[%O]: Bad ACL of file %O", &controller.GetLogKey(),
                   entry->GetFullPathFmt().get());
        entry->RemoveTorrentFile(*controller.Reports().GetEntryTorrents(),
                                 "RecheckFilesForUsersJob");
        Found found;
        found.entry.Reset(entry);
        found.copy = std::make_unique<SyncFileEntry>(*entry);
        found_.push_back(std::move(found));
    }
    return kJobPerformDisk;
}

bool RecheckFilesForUsersJob::Perform(EntryJobController& controller) {
    succeeded_ = true;
    for (Found& found : found_) {
        const SyncFileEntry& copy = *found.copy;
        // Only a file on disk has something to move; the rest leaves the tree.
        if (copy.GetType() != kEntryFile || !copy.IsCreated(false)) {
            found.moved = true;
            continue;
        }
        errno = 0;
        if (controller.Disk().ArchiveFile(copy.GetPath(), ByteVector(), copy.GetSize())) {
            found.moved = true;
            continue;
        }
        const int error = errno;
        // ENOENT may name the trash's side as well: only a file that is
        // really gone from the folder counts as moved.
        if (error == ENOENT && !FileStillThere(controller, copy.GetPath())) {
            found.moved = true;
            continue;
        }
        LogMessage(LOG_FS, "FC[%O]: unable to move \"%s\" to trash, error = %d",
                   &controller.GetLogKey(), copy.GetPath().c_str(), error);
        succeeded_ = false;
    }
    return true;
}

void RecheckFilesForUsersJob::Complete(EntryJobController& controller) {
    for (Found& found : found_) {
        // A file that stayed on disk keeps its entry: the tree never loses
        // sight of what is in the folder.
        if (!found.moved) continue;
        SyncFileEntry* entry = found.entry.Get();
        if (entry) controller.Changes().RemoveEntryNode(entry);
    }
}
