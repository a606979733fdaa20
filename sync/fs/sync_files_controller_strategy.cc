// What the keeper of the folder's access-mode strategy (FolderStrategyKeeper)
// asks of the controller: the strategy, its changes and what it asks of the
// folder are the keeper's; the trash and file-system errors are the folder's
// place on disk (FolderDiskAccess), the paths the folder's paths'.
//
// Threads: core message thread (under the core lock), like the strategy.
#include <algorithm>
#include <functional>
#include <memory>
#include <utility>

#include "sync/core/core_message_thread.h"
#include "sync/core/run_context.h"
#include "sync/core/work/job_activity_monitor.h"
#include "sync/fs/disk_io.h"
#include "sync/fs/fs_probes.h"
#include "sync/fs/jobs/file_entry_job.h"
#include "sync/fs/jobs/scan_folder_job.h"
#include "sync/fs/jobs/scheduled_job.h"
#include "sync/fs/strategy/files_controller_strategy.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/sync_files_controller_hosts.h"
#include "sync/fs/trash/sync_trash_folder.h"
#include "sync/fs/tree/sync_encrypted_file_tree.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/util/files/sync_file_info.h"

// What the strategy's keeper asks of the controller.
class SyncFilesController::Hosts::StrategyHost final : public FolderStrategyKeeper::Host {
public:
    // Stores the reference and touches no part of the controller, so the host can be built before
    // the parts its methods forward to. Each of those parts must exist by the time its method is
    // called.
    explicit StrategyHost(SyncFilesController& controller) : controller_(controller) {}

    const StringSerializable& GetLogKey() const override { return controller_.GetLogKey(); }
    std::shared_ptr<FolderKey> GetKey() const override { return controller_.folder_key_; }
    std::shared_ptr<TransferSettings> GetSettings() const override {
        return controller_.GetSettings();
    }
    std::shared_ptr<EntryTorrents> GetEntryTorrents() const override {
        return controller_.reports_->GetEntryTorrents();
    }
    bool IsSelective() const override { return controller_.policy_->IsSelective(); }
    bool IsArchive() const override { return controller_.policy_->IsArchive(); }
    bool IsVirtual() const override { return controller_.IsVirtual(); }
    bool IsMobileBackup() const override { return controller_.IsMobileBackup(); }
    bool IsContinuousTransfer() const override {
        return controller_.policy_->IsContinuousTransfer();
    }
    std::string GetRootPath() const override { return controller_.GetRootPath(); }
    std::string GetPrefsFolderPath() const override {
        return controller_.disk_->GetPrefsFolderPath();
    }
    int32_t GetMTimeResolution() const override {
        return controller_.policy_->GetMTimeResolution();
    }
    // Taken from the policy, whereas the database load works out its mode from the bridge and the
    // setting in DatabasesHost::GetLoadAclMode. A change to how the mode is chosen has to look at
    // both.
    int32_t GetPosixAclMode() const override { return controller_.policy_->GetPosixAclMode(); }
    uint32_t GetPathFixFlags(int32_t flags) const override {
        return controller_.policy_->GetPathFixFlags(flags);
    }
    std::shared_ptr<FolderRoot> GetFolderRoot() const override {
        return controller_.GetFolderRoot();
    }
    std::shared_ptr<SyncTrashFolder> GetTrashFolder() const override {
        return controller_.disk_->GetTrashFolder();
    }
    // Setting goes through the controller while GetTrashFolder reads from disk_, so SetTrashFolder
    // on the controller has to keep the two in step.
    void SetTrashFolder(std::shared_ptr<SyncTrashFolder> trash) override {
        controller_.SetTrashFolder(std::move(trash));
    }
    // Returns a reference, so listener_ must be set before the strategy can report anything; the
    // same holds for downloads_ below.
    FilesControllerListener& GetListener() override { return *controller_.listener_; }
    DownloadRequests& GetDownloadRequests() override { return *controller_.downloads_; }
    void SetOverwriteChanges(bool on) override { controller_.config_->SetOverwriteChanges(on); }
    void RequestRescan() override { controller_.scans_->RequestRescan(); }
    void EraseFileID(SyncFileEntry* entry) override { controller_.disk_->EraseFileID(entry); }
    void AssignFileID(SyncFileEntry* entry, const SyncFileInfo::FileID& id) override {
        controller_.disk_->AssignFileID(entry, id);
    }
    SyncFileEntry* AddEntry(const SyncFileEntry& entry) override {
        return controller_.changes_->AddEntry(entry);
    }
    void MarkChanged() override { controller_.changes_->MarkChanged(); }
    bool CompareWithDisk(SyncFileEntry* entry, const SyncFileInfo& info) override {
        return controller_.disk_->CompareWithDisk(entry, info);
    }
    SyncFileEntry* ProcessRename(const std::string& old_path, const std::string& new_path,
                                 const FSEventOptions* event) override {
        return controller_.local_->ProcessRename(old_path, new_path, event);
    }
    void SetFSError(SyncFileEntry* entry, uint32_t bits, bool on) override {
        controller_.disk_->SetFSError(entry, bits, on);
    }
    void NotifyEntryChanged(SyncFileEntry* entry) override {
        controller_.reports_->NotifyEntryChanged(entry);
    }
    void QueueFixFSError(SyncFileEntry* entry) override {
        controller_.disk_->QueueFixFSError(entry);
    }
    bool QueueRemovePathJob(SyncFileEntry* entry, bool from_all_devices) override {
        return controller_.QueueRemovePathJob(entry, from_all_devices);
    }
    // Hands the job over without an activity kind or options. SetupJob is the other way in: it
    // names kJobActivityDetectStuck and passes default EntryJobOptions.
    void QueueJob(std::unique_ptr<FilesControllerJob> job) override {
        controller_.QueueEntryJob(std::move(job));
    }
    void QueueMessage(std::unique_ptr<BaseEntryMessage> message) override {
        controller_.QueueEntryMessage(std::move(message));
    }
    void SetupJob(std::unique_ptr<FilesControllerJob> job) override {
        controller_.SetupEntryJob(kJobActivityDetectStuck, std::move(job), EntryJobOptions{});
    }
    // Builds the job without queueing it: the caller still has to pass it to QueueJob or SetupJob.
    // The tree is the caller's choice and need not be the controller's main one.
    std::unique_ptr<FilesControllerJob> MakeLocalOnlyScanJob(SyncFileEntry& folder,
                                                             SyncFileEntryTree& tree) override {
        // The path is worked out now, while the entry goes in as a pointer. The folder entry
        // therefore has to stay valid until the job is done with it, and a rename in between does
        // not change the path given here.
        return std::make_unique<ScanFolderJob>(controller_, &folder, folder.GetFullPath(), true,
                                               ScanRequest(), tree);
    }
    std::shared_ptr<DiskIO> GetDiskIO() const override { return controller_.disk_io_; }
    int64_t GetFolderDriveId() const override { return controller_.folder_drive_id_; }
    // A strategy may be swapped only while no job could be working under the old one. All four
    // conditions must hold: with no running and no immediate jobs but one live indexing job, the
    // answer is still false. Indexing jobs have a counter of their own, so an idle queue alone
    // proves nothing. The values are read one after another, so the answer is good only while the
    // caller keeps new work from starting.
    bool IsReadyForStrategyChange() const override {
        // A reference, so the counts are those of the live queue at the moment of each call.
        const EntryJobQueue& queue = controller_.queue_;
        return queue.GetRunningCount() == 0 && queue.GetImmediateCount() == 0 &&
               controller_.live_indexing_jobs_.load() == 0 && controller_.initialized_;
    }
    int32_t GetRunningJobCount() const override { return controller_.queue_.GetRunningCount(); }
    bool IsStopping() const override { return controller_.stopping_; }
    bool IsControllerThread() const override { return controller_.IsControllerThread(); }
    // Null when the controller has no context, so callers must check before posting to it.
    std::shared_ptr<ZuveZoruzedOruruv> GetMessageThread() const override {
        return controller_.context_ ? controller_.context_->message_thread : nullptr;
    }
    // Wraps a call that may run after the folder is gone, such as one posted to another thread.
    // The wrapper does not extend the controller's life by being stored; it turns into a no-op
    // once the controller is destroyed.
    std::function<void()> WhileFolderLives(std::function<void()> call) override {
        // weak_from_this() does not throw, unlike shared_from_this(). If no shared_ptr owns the
        // controller yet, the weak pointer is empty and the wrapped call is silently dropped.
        std::weak_ptr<EntryJobController> weak = controller_.weak_from_this();
        return [weak, call = std::move(call)] {
            // Holding the strong pointer through the call keeps the controller from being
            // destroyed halfway. If the other owners let go meanwhile, it is released here, and
            // its destructor runs on the thread that ran this function.
            if (std::shared_ptr<EntryJobController> held = weak.lock()) call();
        };
    }
    void SetSelective(bool on) override { controller_.policy_->SetSelective(on); }

private:
    SyncFilesController& controller_;
};

// The keeper owns the host, and the host refers back to the controller, so the keeper must not
// outlive the controller.
std::unique_ptr<FolderStrategyKeeper> SyncFilesController::Hosts::MakeStrategyKeeper(
    SyncFilesController& controller) {
    // trees_, paths_ and upkeep_ are dereferenced here, so the controller has to create them
    // before it makes the keeper.
    return std::make_unique<FolderStrategyKeeper>(
        std::make_unique<StrategyHost>(controller), *controller.trees_, *controller.paths_,
        controller.lists_, *controller.upkeep_, controller.GetSharedGeneralSettings());
}

// Asks the keeper with no null check, so it may be called only after MakeStrategyKeeper's result
// is stored in strategy_keeper_.
bool SyncFilesController::UsesPlaceholders() const {
    return strategy_keeper_->UsesPlaceholders();
}
