// The controller's side of its local changes: what the folder scanner and the
// jobs hand in, and the jobs those changes become. The checks and the
// decision between a new, changed, removed, renamed or locked path, the
// indexed entries going into the tree, the renames and the named streams are
// LocalChangeIntake's, which reaches the controller through LocalHost; the
// registration with the folder scanner and what the scanner asks are
// FolderWatch's, through WatchHost.
//
// The parent lookup of the indexing jobs is the access-mode strategy's.
//
// Threads: the core message thread (or under the core lock), except
// IsDriveAvailable, which any thread may ask.
#include <memory>
#include <mutex>
#include <string>

#include "sync/core/run_context.h"
#include "sync/core/scheduled_task.h"
#include "sync/core/work/job_activity_monitor.h"
#include "sync/fs/folder_watch.h"
#include "sync/fs/fs_path_context.h"
#include "sync/fs/handles/entry_location.h"
#include "sync/fs/jobs/check_file_on_fs_event_job.h"
#include "sync/fs/jobs/new_entry_job.h"
#include "sync/fs/jobs/read_streams_job.h"
#include "sync/fs/jobs/verify_jobs.h"
#include "sync/fs/local_change_intake.h"
#include "sync/fs/strategy/files_controller_strategy.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/sync_files_controller_hosts.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/transfer_setting_id.h"

// What the intake of local changes asks of the controller.
class SyncFilesController::Hosts::LocalHost final : public LocalChangeIntake::Host {
public:
    // The adapter keeps a bare reference and no share in the controller, so nothing may call it
    // once the controller is gone. It holds no state of its own: each answer is taken from the
    // controller at the moment of the question.
    explicit LocalHost(SyncFilesController& controller) : controller_(controller) {}

    const StringSerializable& GetLogKey() const override { return controller_.GetLogKey(); }

    bool IsStopping() const override { return controller_.stopping_; }
    // Until initialized_ is set the answer is false, and the folder's error is not even looked up.
    // An error that exists while the folder is still loading therefore does not show here.
    bool IsInError() const override {
        return controller_.initialized_ && controller_.GetFolderError(false) != 0;
    }
    std::string GetRootPath() const override { return controller_.GetRootPath(); }
    // This reads the field itself, while GetRootPath goes through the controller's method. The two
    // are separate questions and need not give the same path, so one must not be swapped for the
    // other.
    std::string GetHeldRootPath() const override { return controller_.root_path_; }
    FolderKey* GetKey() const override { return controller_.folder_key_.get(); }
    // The pointer is null while the keeper has no strategy. It carries no ownership either, so it
    // should be asked for anew rather than kept across a change of strategy.
    FilesControllerStrategy* GetStrategy() const override {
        return controller_.strategy_keeper_->Get().get();
    }
    FilesControllerListener& GetListener() override { return *controller_.listener_; }
    std::shared_ptr<EntryTorrents> GetEntryTorrents() const override {
        return controller_.reports_->GetEntryTorrents();
    }
    char GetSeparator() const override { return controller_.separator_; }
    bool NormalizesUnicode() const override {
        return controller_.settings_->Get<bool>(TS_normalize_unicode_paths);
    }
    bool IsAclSyncEnabled() const override { return controller_.attributes_->IsAclSyncEnabled(); }
    bool UsesFileIDs() const override { return controller_.policy_->UsesFileIDs(); }

    PathVector ToLocalPath(const std::string& path) const override {
        return controller_.paths_->ToLocalPath(path);
    }
    std::unique_ptr<FSPathContext> MakeContext(const std::string& path) const override {
        return std::make_unique<FSPathContext>(path, controller_);
    }
    std::unique_ptr<FSPathContext> MakeContext(
        const std::shared_ptr<SyncFileInfo>& info) const override {
        return std::make_unique<FSPathContext>(info, controller_);
    }
    std::unique_ptr<FSPathContext> MakeContext(const std::shared_ptr<SyncFileInfo>& info,
                                               SyncFileEntry* entry) const override {
        return std::make_unique<FSPathContext>(info, entry, controller_);
    }
    void FindEntries(FSPathContext& context, bool by_disk_path) const override {
        context.FindEntry(controller_, by_disk_path);
    }
    SyncFileInfo ReadPathInfo(const std::string& path) const override {
        return EntryLocation(path).ReadInfo(controller_.policy_->GetPathFixFlags(0));
    }

    bool IsEntryChangedOnDisk(SyncFileEntry* entry, const SyncFileInfo& info) override {
        return controller_.disk_->IsEntryChangedOnDisk(entry, info);
    }
    bool CompareWithDisk(SyncFileEntry* entry, const SyncFileInfo& info) override {
        return controller_.disk_->CompareWithDisk(entry, info);
    }
    bool ShouldIndexNewPath(const SyncFileInfo& info) const override {
        return controller_.policy_->ShouldIndexNewPath(info);
    }
    bool IsRemovalObservable(SyncFileEntry* entry) const override {
        return controller_.policy_->IsRemovalObservable(entry);
    }
    bool IsDriveMounted() const override { return controller_.IsDriveMounted(); }

    SyncFileEntry* AddEntry(const SyncFileEntry& entry) override {
        return controller_.changes_->AddEntry(entry);
    }
    void SetFSError(SyncFileEntry* entry, uint32_t bits, bool on) override {
        controller_.disk_->SetFSError(entry, bits, on);
    }
    void MarkChanged() override { controller_.changes_->MarkChanged(); }
    // The intake can only turn this mark on; no call of this interface turns it off again.
    void MarkScanStarted() override { controller_.scans_->SetEverStarted(true); }

    // This leads back to the intake, because the controller's ProcessFSEvent hands the same four
    // arguments to local_. An intake step that used it unconditionally while processing an event
    // would recurse without end.
    void ProcessFSEvent(FSPathContext& context, const std::shared_ptr<SyncFileInfo>& second,
                        bool track_renames, const ScanRequest& request) override {
        controller_.ProcessFSEvent(context, second, track_renames, request);
    }
    // Both overloads queue the same kind of job with default options and differ only in whether a
    // second file info goes along.
    void QueueEventCheck(const FSPathContext& context, const FSEventOptions& options) override {
        controller_.SetupEntryJob(
            kJobActivityDetectStuck,
            std::make_unique<CheckFileOnFSEventJob>(controller_, context, options),
            EntryJobOptions{});
    }
    void QueueEventCheck(const FSPathContext& context, const std::shared_ptr<SyncFileInfo>& second,
                         const FSEventOptions& options) override {
        controller_.SetupEntryJob(
            kJobActivityDetectStuck,
            std::make_unique<CheckFileOnFSEventJob>(controller_, context, second, options),
            EntryJobOptions{});
    }
    void QueueNewEntryJob(const FSPathContext& context, int32_t type,
                          const ScanRequest& request) override {
        controller_.QueueNewEntryJob(context, type, request);
    }
    void QueueReadStreamsJob(const FSPathContext& context, const ScanRequest& request) override {
        controller_.QueueReadStreamsJob(context, request);
    }
    void QueueStreamEntryJob(const FSPathContext& context, const ScanRequest& request) override {
        controller_.QueueStreamEntryJob(context, request);
    }
    void QueueEntryScan(SyncFileEntry* entry, const std::string& path,
                        const ScanRequest& request) override {
        controller_.QueueEntryScan(entry, path, request);
    }
    void QueueEntryScanWithInfo(SyncFileEntry* entry, const SyncFileInfo& info,
                                const ScanRequest& request) override {
        controller_.QueueEntryScanWithInfo(entry, info, request);
    }
    void QueueFixConflictNameJob(SyncFileEntry* entry) override {
        controller_.QueueFixConflictNameJob(entry);
    }
    // The scan gets a fresh default request, so it is not tied to the cancellation or the stream
    // count of whatever request the intake is working on.
    void QueueRootAclScan() override { controller_.QueueRootAclScan(ScanRequest()); }
    void ScanPath(const std::string& path, uint32_t flags) override {
        controller_.ScanPath(path, flags);
    }

private:
    SyncFilesController& controller_;
};

std::unique_ptr<LocalChangeIntake> SyncFilesController::Hosts::MakeLocalChanges(
    SyncFilesController& controller) {
    // The entry trees are dereferenced here, so trees_ must be made before this factory runs. The
    // adapter merely stores its reference: the other members it reads, such as policy_, disk_ and
    // changes_, have to exist only by the first call that needs them.
    return std::make_unique<LocalChangeIntake>(*controller.trees_, controller.lists_,
                                               std::make_unique<LocalHost>(controller));
}

// What the folder's watch asks of the controller.
class SyncFilesController::Hosts::WatchHost final : public FolderWatch::Host {
public:
    explicit WatchHost(SyncFilesController& controller) : controller_(controller) {}

    const StringSerializable& GetLogKey() const override { return controller_.GetLogKey(); }
    std::string GetHeldRootPath() const override { return controller_.root_path_; }
    std::string GetRootPath() const override { return controller_.GetRootPath(); }
    bool IsMobileBackup() const override { return controller_.IsMobileBackup(); }
    // This enters by the controller's ScanPathNow, not by the intake directly, so scan_watch_ gets
    // its say first for the scanner's requests too.
    bool ScanPathNow(const std::string& path, bool notification) override {
        return controller_.ScanPathNow(path, notification);
    }
    // The marker is checked in two independent ways. The file is checked at once if it was
    // initialised, and the periodic task is run at once if it exists. A folder with neither does
    // nothing here. The task is found by its name alone, so a name that differs from the scheduled
    // one would find no task and the step would be skipped without a word.
    void CheckMarkerNow() override {
        if (controller_.mutex_file_.IsInitialized()) controller_.mutex_file_.Check(true);
        if (ScheduledTask* task = controller_.upkeep_->FindTask("CheckMutex"))
            task->RunNow("root folder event");
    }
    FilesControllerListener& GetListener() override { return *controller_.listener_; }
    // As long as the returned pointer is held, the controller cannot be destroyed. The void type
    // gives the watch a hold on the folder without any access to it.
    std::shared_ptr<void> HoldFolder() override { return controller_.SharedSelf(); }

private:
    SyncFilesController& controller_;
};

std::unique_ptr<FolderWatch> SyncFilesController::Hosts::MakeWatch(
    SyncFilesController& controller) {
    // Both scans_ and policy_ are dereferenced here, so they must be made before the watch and
    // must outlive its use of them.
    return std::make_unique<FolderWatch>(controller.context_, *controller.scans_,
                                         *controller.policy_,
                                         std::make_unique<WatchHost>(controller));
}

// ---------------------------------------------------------------------------
// Where events come from

bool SyncFilesController::ScanPathNow(const std::string& path, bool notification) {
    // The return value of OnScanPathNow says whether scan_watch_ took the question, and answer
    // carries its reply. If it returns true and leaves answer at false, the result is false and
    // the intake is not asked. If it returns false, whatever it wrote to answer is dropped and the
    // intake decides.
    bool answer = false;
    if (scan_watch_ && scan_watch_->OnScanPathNow(path, notification, &answer)) return answer;
    return local_->ScanPathNow(path, notification);
}

bool SyncFilesController::CheckMissingPath(SyncFileEntry* entry) {
    // Here a single value serves as both: when scan_watch_ takes the missing path, the caller gets
    // true and the intake never sees the entry. There is no way for it to take the path and answer
    // false, unlike in ScanPathNow.
    if (scan_watch_ && scan_watch_->OnMissingPath(entry)) return true;
    // The context lives on the stack for this one call, so the intake must not keep a reference to
    // it after returning.
    FSPathContext context(entry, *this);
    return local_->CheckMissingPath(context);
}

// ---------------------------------------------------------------------------
// The checks and the decision

void SyncFilesController::ProcessFSEvent(FSPathContext& context,
                                         const std::shared_ptr<SyncFileInfo>& second,
                                         bool track_renames, const ScanRequest& request) {
    local_->ProcessFSEvent(context, second, track_renames, request);
}

// ---------------------------------------------------------------------------
// Indexing

void SyncFilesController::QueueNewEntryJob(const FSPathContext& context, int32_t type,
                                           const ScanRequest& request) {
    SetupEntryJob(kJobActivityDetectStuck,
                  std::make_unique<NewEntryJob>(*this, context, type, request), EntryJobOptions{});
}

void SyncFilesController::QueueReadStreamsJob(const FSPathContext& context,
                                              const ScanRequest& request) {
    // The first two tests also guard the dereferences below: the info and the entry are both used
    // without a further check. A path with no entry yet is passed over, since its streams would
    // have nothing to belong to.
    if (!context.info || context.entry == nullptr || !policy_->SyncsStreams()) return;
    if (context.info->AreStreamNamesRead()) {
        // The scan read the names with the item's status: what the stream
        // job would do after its read is done here, without a round trip
        // through the job queue and the disk thread for every file.
        if (request.IsCancelled() || GetFolderError(false) != 0) return;
        // The list is used by reference and not copied, so context.info must stay in place and its
        // names unchanged until the end of this block.
        const std::list<SyncFileInfo::StreamName>& names = context.info->GetStreamNames();
        // The count is added before the test for an empty list, and only if the request carries a
        // record. An item with three stream names raises streams by 3; an item with none adds 0
        // and goes no further.
        if (request.record) request.record->streams += static_cast<int64_t>(names.size());
        if (!names.empty()) local_->ProcessStreams(*context.entry, *context.info, request);
        return;
    }
    // The names are still unread, so the job has to read them first. The request travels with it,
    // as the cancellation and error tests above cover only the direct path.
    SetupEntryJob(kJobActivityDetectStuck,
                  std::make_unique<ReadStreamsJob>(*this, *context.entry, context.info, request),
                  EntryJobOptions{});
}

SyncFileEntry* SyncFilesController::FindParentEntry(const FSPathContext& context) const {
    // A context of one component or none has no parent to look for, so the answer is null even if
    // context.parent is set. From two components on, the strategy is asked.
    if (context.components.size() <= 1) return nullptr;
    const SyncNode* node =
        strategy_keeper_->Get() ? strategy_keeper_->Get()->FindParentNode(context) : nullptr;
    // A node found by the strategy wins over the parent the context already carries. That parent
    // is the fallback when there is no strategy yet or it finds no node. If a node is found, its
    // entry is returned as it is, without falling back.
    return node ? node->GetEntry() : context.parent;
}
