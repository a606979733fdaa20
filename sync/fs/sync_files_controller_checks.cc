// Where the folder's policy answers (FolderPolicyAnswers) find the folder,
// whether the folder's drive is in place, the jobs a listing's checks
// (FolderScanFeedback) and the intake of local changes leave to the
// controller, which a kind of controller may replace, and the root
// access-list jobs.
//
// Threads: core message thread (under the core lock), like the tree.
#include <sys/stat.h>

#include <memory>
#include <set>

#include "sync/core/work/job_activity_monitor.h"
#include "sync/fs/fs_bridge.h"
#include "sync/fs/jobs/fix_conflict_name_job.h"
#include "sync/fs/jobs/new_entry_job.h"
#include "sync/fs/jobs/remove_path_job.h"
#include "sync/fs/jobs/root_acl_jobs.h"
#include "sync/fs/jobs/verify_jobs.h"
#include "sync/fs/strategy/files_controller_strategy.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/sync_files_controller_hosts.h"
#include "sync/keys/folder_key.h"
#include "sync/util/files/folder_root.h"
#include "sync/util/files/sync_file_info.h"

// ---------------------------------------------------------------------------
// What the folder applies and how its store behaves

class SyncFilesController::Hosts::PolicyHost final : public FolderPolicyAnswers::Host {
public:
    explicit PolicyHost(SyncFilesController& controller) : controller_(controller) {}

    const StringSerializable& GetLogKey() const override { return controller_.GetLogKey(); }
    FilesControllerStrategy* GetStrategy() const override {
        return controller_.strategy_keeper_->Get().get();
    }
    bool UsesPlaceholders() const override { return controller_.UsesPlaceholders(); }
    const FSBridgeImplBase* GetBridge() const override { return controller_.bridge_.get(); }
    const FolderKey* GetKey() const override { return controller_.folder_key_.get(); }
    std::string GetRootPath() const override { return controller_.root_path_; }
    bool IsRescanEnabled() const override { return controller_.IsRescanEnabled(); }
    bool IsInitialPeriodic() const override { return controller_.scans_->IsInitialPeriodic(); }
    SyncFileEntryTree* GetTree() const override { return controller_.trees_->Tree(); }
    FolderDatabases* GetDatabases() const override { return controller_.dbs_.get(); }
    void ReportOperationFailedLater(const std::string& name, int32_t code,
                                    const std::string& text) override {
        std::weak_ptr<SyncFilesController> self = controller_.SharedSelf();
        controller_.PostToControllerThread([self, name, code, text] {
            if (std::shared_ptr<SyncFilesController> controller = self.lock())
                controller->Reports().ReportOperationFailed(name, code, text);
        });
    }

private:
    SyncFilesController& controller_;
};

std::unique_ptr<FolderPolicyAnswers> SyncFilesController::Hosts::MakePolicy(
    SyncFilesController& controller) {
    return std::make_unique<FolderPolicyAnswers>(
        std::make_unique<PolicyHost>(controller), controller.settings_, controller.lists_,
        controller.probes_, *controller.attributes_, controller.GetSharedGeneralSettings());
}

// ---------------------------------------------------------------------------
// What is indexed and what may count as removed

bool SyncFilesController::IsDriveMounted() const {
    if (root_path_.empty() || mutex_file_.ErGetError() != 0) return false;
    // A store's folder is no path on this machine: it is judged by the
    // store. The marker's own check reads it there (the folder's path on an
    // object store, the marker on a share) and its last verdict, read afresh
    // before a listing's missing items are believed, stands for both.
    // Without marker checks the root alone is asked of the store.
    if (bridge_ && bridge_->IsCloud())
        return mutex_file_.IsLoaded() || SyncFileInfo::Create(root_path_).IsDirectory();
    struct stat status {};
    if (::stat(root_path_.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return false;
    // What is missing below the held root says nothing once the path names
    // another folder than the one held.
    if (const std::shared_ptr<FolderRoot> root = GetFolderRoot(); root && !root->IsAtItsPath())
        return false;
    if (!mutex_file_.IsInitialized()) return true;
    return ::lstat(mutex_file_.GetMarkerPath().c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// ---------------------------------------------------------------------------
// The jobs a listing's checks and the intake leave to the controller

bool SyncFilesController::QueueVerifyFilesRemovedJob(SyncFileEntry* folder,
                                                     const FolderScanResult& result) {
    QueueEntryJob(std::make_unique<VerifyFilesRemovedJob>(*this, folder, result, &mutex_file_));
    return true;
}

bool SyncFilesController::QueueRemovePathJob(SyncFileEntry* entry, bool from_all_devices) {
    if (entry == nullptr) return false;
    QueueEntryJob(std::make_unique<RemovePathJob>(*entry, from_all_devices));
    return true;
}

void SyncFilesController::QueueFixConflictNameJob(SyncFileEntry* entry) {
    SetupEntryJob(kJobActivityDetectStuck, std::make_unique<FixConflictNameJob>(*entry),
                  EntryJobOptions{});
}

void SyncFilesController::QueueStreamEntryJob(const FSPathContext& context,
                                              const ScanRequest& request) {
    QueueEntryJob(std::make_unique<NewEntryJob>(*this, context, kEntryStream, request));
}

// ---------------------------------------------------------------------------
// The root access-list jobs

void SyncFilesController::QueueRootAclScan(const ScanRequest& request) {
    if (policy_->GetPosixAclMode() <= 0) return;
    QueueEntryJob(std::make_unique<ScanRootACLJob>(*this, request, std::string()));
}

void SyncFilesController::RecheckFilesForUsers(const std::set<ByteVector, UserKeyLess>& users) {
    if (!initialized_ || !folder_key_ || !folder_key_->IsManaged() || users.empty()) return;
    QueueEntryJob(std::make_unique<RecheckFilesForUsersJob>(UserKeySet(users)));
}
