// The files controller's side of the root access-list jobs: where their scans
// are queued from, and what the job that takes files of revoked writers out
// of a managed folder asks of the tree.
//
// Threads: the controller thread, under the core lock.
#include <memory>
#include <set>

#include "sync/core/folder_key.h"
#include "sync/fs/jobs/root_acl_jobs.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/logging/pnlog.h"

void SyncFilesController::QueueRootAclScan(const ScanRequest& request) {
    if (policy_->GetPosixAclMode() <= 0) return;
    QueueEntryJob(std::make_unique<ScanRootACLJob>(*this, request, std::string()));
}

void SyncFilesController::RecheckFilesForUsers(const std::set<ByteVector, UserKeyLess>& users) {
    if (!initialized_ || !folder_key_ || !folder_key_->IsManaged() || users.empty()) return;
    QueueEntryJob(std::make_unique<RecheckFilesForUsersJob>(UserKeySet(users)));
}
