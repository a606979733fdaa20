// The files controller's saved state and what its databases ask of it. The
// dictionary is written by FolderSetup; the databases, the saving of changed
// entries and the availability file are FolderDatabases'.
//
// Threads: core message thread or under the core lock.
#include <memory>
#include <utility>

#include "sync/core/core_message_thread.h"
#include "sync/core/run_context.h"
#include "sync/core/work/job_activity_monitor.h"
#include "sync/fs/fs_bridge.h"
#include "sync/fs/jobs/save_files_job.h"
#include "sync/fs/strategy/files_controller_strategy.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/sync_files_controller_hosts.h"
#include "sync/fs/trash/sync_trash_folder.h"
#include "sync/util/util_helpers.h"

// ---------------------------------------------------------------------------
// The "fc" dictionary

void SyncFilesController::SaveState(SyncSerializer* out) {
    // A folder without a trash folder is saved the same way as one whose trash is switched off:
    // both give false here. dbs_, policy_ and scans_ are dereferenced with no check, so all three
    // must exist before the state is saved.
    setup_->SaveState(out, {*dbs_, *policy_, *scans_, lists_, probes_, mutex_file_,
                            trash_ && trash_->IsEnabled(), fs_notifications_});
}

// ---------------------------------------------------------------------------
// The databases

// What the folder's databases ask of the controller.
// The database read's batches fill the folder through the same adapter.
class SyncFilesController::Hosts::DatabasesHost final : public FolderDatabases::Host,
                                                        public DbLoadTarget {
public:
    // Keeps a plain reference, so the controller must outlive this host and whatever holds it.
    explicit DatabasesHost(SyncFilesController& controller) : controller_(controller) {}

    const StringSerializable& GetLogKey() const override { return controller_.GetLogKey(); }

    // ---- DbLoadTarget ----
    const FolderKey* GetLoadKey() const override { return controller_.folder_key_.get(); }
    // The setting counts only when a bridge exists and supports ACLs. With TS_posix_fs_acl_mode at
    // 2, a folder with no bridge, or with a bridge lacking ACL support, still loads with mode 0.
    int32_t GetLoadAclMode() const override {
        const bool supports_acl = controller_.bridge_ && controller_.bridge_->SupportsAcl();
        return supports_acl ? controller_.settings_->Get<int>(TS_posix_fs_acl_mode) : 0;
    }
    // While the keeper has no strategy the answer is false, so a load that runs that early keeps
    // no selection.
    bool KeepsSelection() const override {
        const FilesControllerStrategy* strategy = controller_.strategy_keeper_->Get().get();
        return strategy && strategy->KeepsSelection();
    }
    void MatchIgnoredPaths(const std::vector<std::string>& paths,
                           std::vector<char>& ignored) const override {
        controller_.lists_.MatchIgnoredPaths(paths, ignored);
    }
    SyncEncryptedFileTree* GetEncryptedTree() const override {
        return controller_.trees_->EncryptedTree();
    }
    void MapLoadedEntry(SyncFileEntry* entry) override {
        controller_.trees_->MapLoadedEntry(entry);
    }
    // Goes through dbs_ and not through the object MakeDatabases is building, so dbs_ must be set
    // before the first load batch runs.
    void NotePendingDiskOperation() override { controller_.dbs_->NotePendingDiskOperation(); }
    void NoteOwnEntryTime(int64_t otime) override { controller_.dbs_->NoteOwnEntryTime(otime); }
    void CountLoadedFSError() override { controller_.disk_->CountLoadedFSError(); }

    // ---- FolderDatabases::Host ----
    const TransferSettings& GetSettings() const override { return *controller_.settings_; }
    // Shares ownership of the key, while GetLoadKey hands out a bare pointer that is good only as
    // long as something still holds that key. Both are null while the folder has no key.
    std::shared_ptr<FolderKey> GetKey() const override { return controller_.folder_key_; }
    std::string GetRootPath() const override { return controller_.root_path_; }
    std::string GetPrefsFolderPath() const override {
        return controller_.disk_->GetPrefsFolderPath();
    }
    std::string GetStoragePath() const override {
        return controller_.context_ ? controller_.context_->storage_path : std::string();
    }
    Env* GetEnv() const override {
        return controller_.context_ ? controller_.context_->env : nullptr;
    }
    int64_t GetFolderDriveId() const override { return controller_.folder_drive_id_; }
    // Needs both a context and its message thread to use the thread's clock; if either is missing,
    // the cached steady seconds are used.
    int64_t Now() const override {
        const auto& context = controller_.context_;
        return context && context->message_thread ? context->message_thread->Now()
                                                  : GetCachedSteadySeconds();
    }
    // False until the controller is initialized, and false after that too for as long as no_save_
    // is set.
    bool IsSaving() const override { return controller_.initialized_ && !controller_.no_save_; }
    bool IsStopping() const override { return controller_.stopping_; }
    std::shared_ptr<SyncTrashFolder> GetTrash() const override { return controller_.trash_; }
    // SharedSelf() throws once the controller is being destroyed, so a save can't be queued from
    // its destructor.
    void QueueSaveJob(const EntryJobOptions& options) override {
        // Every job passes the controller's queue, where a subclass may look
        // at it.
        controller_.SetupEntryJob(kJobActivityDetectStuck,
                                  std::make_unique<SaveFilesJob>(controller_.SharedSelf()),
                                  options);
    }
    // The context holds the pool weakly. The result is null without a context or once the pool is
    // gone; otherwise it keeps the pool alive for as long as the caller holds it.
    std::shared_ptr<WorkerPool> GetWorkerPool() const override {
        return controller_.context_ ? controller_.context_->worker_pool.lock() : nullptr;
    }
    std::function<void()> MakeLoadBatch(std::mutex& tree_lock, SyncFileEntryTree& tree,
                                        std::vector<SyncFileEntry*>& error_entries,
                                        DbLoadBatch::Records records,
                                        std::shared_future<void> previous,
                                        DbLoadBatch::Shelf* shelf) override {
        // The batch gets this host as its DbLoadTarget, and the lock, tree and error list by
        // reference, so all of them must outlast the returned function. It is shared because
        // std::function must be copyable: copies of the function run this same batch, not a second
        // one.
        auto batch = std::make_shared<DbLoadBatch>(*this, tree_lock, tree, error_entries,
                                                   std::move(records), std::move(previous), shelf);
        return [batch] { batch->Run(); };
    }

private:
    SyncFilesController& controller_;
};

std::unique_ptr<FolderDatabases> SyncFilesController::Hosts::MakeDatabases(
    SyncFilesController& controller) {
    // The databases own their host. trees_ and settings_ must already be set, and the prefs-folder
    // setting is read once, here: changing it later does not alter the value passed.
    return std::make_unique<FolderDatabases>(
        std::make_unique<DatabasesHost>(controller), *controller.trees_,
        controller.settings_->Get<bool>(TS_db_locate_in_prefs_folder));
}
