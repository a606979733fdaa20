// Kept apart from entry_job.cc: the job classes it chooses between stand on
// the base class that file defines.
#include <memory>

#include "sync/fs/jobs/entry_job.h"
#include "sync/fs/jobs/file_entry_job.h"
#include "sync/fs/jobs/root_acl_jobs.h"
#include "sync/fs/sync_file_entry.h"

namespace {

// The entry that carries the root's access list.
bool IsRootAclEntry(const SyncFileEntry& entry) {
    const PathVector path = entry.GetPathVector();
    return path.size() == 1 && path[0] == kRootAclEntryName;
}

}  // namespace

std::unique_ptr<BaseFileEntryJob> BaseFileEntryJob::Create(EntryJobController& controller,
                                                           const SyncFileEntry& entry,
                                                           std::shared_ptr<EntryOrigin> origin) {
    if (IsRootAclEntry(entry)) {
        return std::make_unique<ApplyRootACLJob>(controller, entry, std::move(origin));
    }
    return std::make_unique<FileEntryJob>(controller, entry, std::move(origin));
}

std::unique_ptr<BaseFileEntryJob> BaseFileEntryJob::Create(EntryJobController& controller,
                                                           std::unique_ptr<SyncFileEntry> entry,
                                                           std::shared_ptr<EntryOrigin> origin) {
    if (IsRootAclEntry(*entry)) {
        return std::make_unique<ApplyRootACLJob>(controller, *entry, std::move(origin));
    }
    return std::make_unique<FileEntryJob>(controller, std::move(entry), std::move(origin));
}
