// The controller's side of the folder's scans: the jobs that list the folder
// and the scans a kind of controller may replace. What is due when, the
// running scans, their history and the retried listings are kept by
// FolderScans, which reaches the controller through ScansHost; what the
// scanning jobs hand back, the checks of a listing, forced scans and forced
// indexing by FolderScanFeedback, through ScanFeedbackHost.
//
// Threads: the core message thread (or under the core lock). A scan state may
// end on the thread that destroys its last job: its record then travels to
// the controller thread in a message.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>

#include "sync/core/run_context.h"
#include "sync/core/scheduled_task.h"
#include "sync/core/work/job_activity_monitor.h"
#include "sync/fs/folder_scan_result.h"
#include "sync/fs/folder_scans.h"
#include "sync/fs/folder_upkeep.h"
#include "sync/fs/folder_watch.h"
#include "sync/fs/fs_bridge.h"
#include "sync/fs/fs_path_context.h"
#include "sync/fs/jobs/new_entry_job.h"
#include "sync/fs/jobs/scan_folder_job.h"
#include "sync/fs/jobs/verify_jobs.h"
#include "sync/fs/storage/synced_files_db.h"
#include "sync/fs/strategy/files_controller_strategy.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/sync_files_controller_hosts.h"
#include "sync/fs/sync_folder_scanner.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/util/benc_entity.h"
#include "sync/util/strfmt.h"
#include "sync/util/util_helpers.h"

namespace {

// True for a periodic pass that is still under way. QueueFolderScan uses it to tell the pass's own
// scan of the root from a scan asked for in another way, whose record is missing or not periodic.
bool IsRunningPeriodic(const ScanHistoryRecord& record) {
    return record.periodic && record.status == ScanHistoryRecord::kRunning;
}

}  // namespace

// What the folder's scans ask of the controller.
class SyncFilesController::Hosts::ScansHost final : public FolderScans::Host {
public:
    explicit ScansHost(SyncFilesController& controller) : controller_(controller) {}

    bool IsRescanEnabled() const override { return controller_.IsRescanEnabled(); }
    // A negative setting counts as 0. Without the clamp, -1 would turn into the largest size_t and
    // the history would have no practical limit.
    size_t GetHistoryLimit() const override {
        return static_cast<size_t>(
            std::max(0, controller_.settings_->Get<int>(TS_transfer_job_rescan_history_limit)));
    }
    bool IsStopping() const override { return controller_.stopping_; }
    bool IsInError() const override { return controller_.GetFolderError(false) != 0; }
    std::string GetRootPath() const override { return controller_.root_path_; }
    ZuveZoruzedOruruv* GetMessageThread() const override {
        const auto& context = controller_.context_;
        return context ? context->message_thread.get() : nullptr;
    }

    // Makes the state that the jobs of one scan share. The function given to it files the scan's
    // record with scans_ when the scan ends, on whichever thread that happens.
    std::shared_ptr<SharedScanState> MakeScanState() override {
        std::weak_ptr<SyncFilesController> weak;
        try {
            // SharedSelf throws while no shared pointer holds the controller. The weak pointer
            // then stays empty, its lock yields null, and the function below returns without
            // filing anything.
            weak = controller_.SharedSelf();
        } catch (const std::bad_weak_ptr&) {
            // A controller nobody holds yet files no history.
        }
        // Capturing a shared pointer here would let a scan's own state keep the controller alive;
        // the weak one lets the controller go while scans are still ending.
        return std::make_shared<SharedScanState>([weak](SharedScanState& state) {
            // The controller may be going away (its queue drops the last
            // jobs) or this may be a job's thread: the record goes by message.
            std::shared_ptr<SyncFilesController> self = weak.lock();
            if (!self) return;
            // On the controller thread the record is filed at once. On another thread it must not
            // touch scans_, which belongs to the controller thread.
            if (self->IsControllerThread()) {
                self->scans_->RecordFinished(state.record);
                return;
            }
            // The state is only lent to this function, so the message carries its own copy of the
            // record.
            const ScanHistoryRecord record = state.record;
            // The controller is looked up once more at the message's turn, since it may go away
            // between the posting and the run.
            self->PostToControllerThread([weak, record] {
                if (std::shared_ptr<SyncFilesController> held = weak.lock())
                    held->scans_->RecordFinished(record);
            });
        });
    }

    // Starts one periodic pass by queueing its jobs and telling those who follow it. Both scans
    // get the same request, which ties them to one scan record, and the listing itself happens
    // later, when the jobs run.
    void StartPass(const ScanRequest& request, bool initial) override {
        SyncFilesController& c = controller_;
        // The task may not exist, in which case the pass starts without this check.
        if (ScheduledTask* task = c.upkeep_->FindTask("CheckMutex")) task->Schedule("periodic");
        c.QueueFolderScan(c.root_path_, request);
        // The root's owner, group and mode are read with the pass, and
        // skipped when it is cancelled.
        c.QueueRootAclScan(request);
        DebugLog(LOG_FS, "FC[%O]: started periodic scan for \"%s\"", &c.GetLogKey(),
                 c.root_path_.c_str());
        // The listener hears of the start before the strategy does; the strategy is skipped while
        // none is set.
        c.listener_->OnPeriodicScanStarted(initial);
        if (c.GetStrategyKeeper().Get())
            c.GetStrategyKeeper().Get()->OnPeriodicScanStarted(initial);
    }

    void OnPassFinished(const ScanHistoryRecord& record, bool initial) override {
        SyncFilesController& c = controller_;
        // The duration is the difference of two steady-clock readings, so a change of the wall
        // clock does not distort it: a pass begun at 100 and finished at 160 logs 60.
        LogMessage(LOG_FS, "FC[%O]: finished periodic scan for \"%s\", duration = %t",
                   &c.GetLogKey(), record.root.c_str(),
                   static_cast<uint64_t>(GetCachedSteadySeconds() - record.start_steady));
        // The strategy is told before the listener here, the reverse of the order in StartPass.
        if (c.GetStrategyKeeper().Get())
            c.GetStrategyKeeper().Get()->OnPeriodicScanFinished(initial);
        c.listener_->OnPeriodicScanFinished(initial);
    }

    void AfterPassFinished() override { controller_.upkeep_->StartTrashScan(); }

    // Takes two hops: a message to the controller thread, which does nothing if the controller has
    // gone, and from there an entry message with priority 3. The expired records are thus dropped
    // at a turn of the job queue and not inside the caller.
    void PostCleanup() override {
        std::weak_ptr<EntryJobController> weak = controller_.weak_from_this();
        controller_.PostToControllerThread([weak] {
            std::shared_ptr<EntryJobController> held = weak.lock();
            if (!held) return;
            auto* self = static_cast<SyncFilesController*>(held.get());
            self->QueueMessage([self] { self->scans_->DropExpired(); }, 3);
        });
    }

    // Reports the outcome of listing one folder. An error of 0 means that the listing worked; any
    // other value is an errno-style code that strerror can put into words.
    void OnListingNoted(const std::string& shown, int error, bool first, int64_t wait) override {
        SyncFilesController& c = controller_;
        if (error == 0) {
            LogMessage(LOG_FS, "FC[%O]: \"%s\" can be listed again", &c.GetLogKey(), shown.c_str());
            return;
        }
        // Only a failure marked as the first reaches the listener. If a folder fails three times
        // in a row and just the first is marked, there is one report but three debug lines, each
        // with the wait until the next try.
        if (first) {
            c.listener_->OnFileReport(
                shown, error,
                Strfmt_String("cannot list the folder (%s): its items are kept as they are and it "
                              "is listed again later",
                              strerror(error)));
        }
        DebugLog(LOG_FS, "FC[%O]: listing \"%s\" failed (%s), next try in %Ld s", &c.GetLogKey(),
                 shown.c_str(), strerror(error), wait);
    }

    // Lists one folder again by its path below the root. False means that the path no longer names
    // a downloaded folder, so no scan was asked for; true says that one was asked for, not that it
    // has run.
    bool RelistFolder(const std::string& relative_disk_path) override {
        SyncFilesController& c = controller_;
        // The root is scanned by its path, without an entry, so an empty path must not go through
        // the lookup below.
        if (relative_disk_path.empty()) {
            c.QueueFolderScan(c.root_path_, ScanRequest());
            return true;
        }
        // The path is made of names as they are on disk, hence the lookup by disk path and not by
        // the tree's names.
        SyncFileEntry* entry = c.FindEntryByDiskPath(c.ParseLocalPath(relative_disk_path));
        if (!entry || entry->GetType() != kEntryFolder || !entry->IsDownloaded(true)) return false;
        c.QueueEntryScan(entry, entry->GetFullPath(), ScanRequest());
        return true;
    }

private:
    SyncFilesController& controller_;
};

std::unique_ptr<FolderScans> SyncFilesController::Hosts::MakeScans(
    SyncFilesController& controller) {
    return std::make_unique<FolderScans>(std::make_unique<ScansHost>(controller),
                                         controller.GetSharedGeneralSettings());
}

// What the scanning jobs' feedback asks of the controller.
class SyncFilesController::Hosts::ScanFeedbackHost final : public FolderScanFeedback::Host {
public:
    explicit ScanFeedbackHost(SyncFilesController& controller) : controller_(controller) {}

    const StringSerializable& GetLogKey() const override { return controller_.GetLogKey(); }
    // This is the root as the controller holds it. GetRootPath may differ, as each kind of
    // controller can give its own answer there.
    std::string GetHeldRootPath() const override { return controller_.root_path_; }
    std::shared_ptr<FolderKey> GetKey() const override { return controller_.folder_key_; }
    std::shared_ptr<EntryTorrents> GetEntryTorrents() const override {
        return controller_.reports_->GetEntryTorrents();
    }

    std::string ToTreePath(const std::string& relative_path) const override {
        return controller_.paths_->ToTreePath(relative_path);
    }
    std::unique_ptr<FSPathContext> MakeContext(SyncFileEntry* entry) const override {
        return std::make_unique<FSPathContext>(entry, controller_);
    }

    void ProcessFSEvent(FSPathContext& context, const std::shared_ptr<SyncFileInfo>& second,
                        bool track_renames, const ScanRequest& request) override {
        controller_.ProcessFSEvent(context, second, track_renames, request);
    }
    void QueueFolderScan(const std::string& path, const ScanRequest& request) override {
        controller_.QueueFolderScan(path, request);
    }
    // Passes through the controller's own ScanPath, so the scan watch and the switch for file
    // notifications apply to these scans too.
    void ScanPath(const std::string& path, uint32_t flags) override {
        controller_.ScanPath(path, flags);
    }
    void RescanEntry(const SyncFileEntry& entry) override { controller_.RescanEntry(entry); }
    void ScanEntry(const SyncFileEntry& entry) override { controller_.ScanEntry(entry); }
    // Only queues the start: the pass begins at its message's turn, after this has returned.
    void StartUserPass() override { controller_.StartPeriodicScan(true); }

    void QueueVerifyFilesRemovedJob(SyncFileEntry* folder,
                                    const FolderScanResult& result) override {
        controller_.QueueVerifyFilesRemovedJob(folder, result);
    }
    void CheckMissingPath(SyncFileEntry* entry) override { controller_.CheckMissingPath(entry); }
    void QueueFixConflictNameJob(SyncFileEntry* entry) override {
        controller_.QueueFixConflictNameJob(entry);
    }
    bool IsDriveMounted() const override { return controller_.IsDriveMounted(); }
    bool IsRemovalObservable(SyncFileEntry* entry) const override {
        return controller_.policy_->IsRemovalObservable(entry);
    }
    bool IsWithinFileAgeWindow(int64_t mtime) const override {
        return controller_.policy_->IsWithinFileAgeWindow(mtime);
    }
    // Without a bridge the answer is no, so renames are not counted on while the folder's file
    // system is unknown.
    bool CanRename() const override {
        return controller_.bridge_ && controller_.bridge_->CanRename();
    }
    std::string ResolvePathName(const SyncFileEntry& entry) override {
        return controller_.disk_->ResolvePathName(entry, nullptr);
    }
    // The stream is noted under its file hash string, which is built with the folder's separator.
    void NoteStreamInUse(const SyncFileEntry& entry) override {
        controller_.upkeep_->NoteStreamInUse(entry.GetFileHashString(controller_.separator_));
    }

    // The job gets the path out of the context and not the context itself, and the two paths
    // together with the file ID are what it has to compare.
    void QueueVerifyRename(const FSPathContext& context, const std::string& second_path,
                           const SyncFileInfo::FileID& id, const ScanRequest& request) override {
        controller_.SetupEntryJob(
            kJobActivityDetectStuck,
            std::make_unique<VerifyRenameJob>(controller_, context.path, second_path, id, request),
            EntryJobOptions{});
    }
    // The message is queued with the post option set, unlike the plain jobs here, which go with
    // default options.
    void PostEntryMessage(std::unique_ptr<BaseEntryMessage> message) override {
        controller_.QueueEntryMessage(std::move(message), EntryJobOptions{.post = true});
    }
    // Does nothing while no synced-files database is open.
    void SaveSyncedFiles() override {
        if (const std::shared_ptr<SyncedFilesDB>& synced_db = controller_.dbs_->GetSyncedDb())
            synced_db->Save();
    }
    // The scanner belongs to the run context and not to the folder. Without a context or a scanner
    // the event is dropped.
    void RepostEvent(const std::string& path, bool handled) override {
        const std::shared_ptr<RunContext>& context = controller_.context_;
        if (std::shared_ptr<SyncFolderScanner> scanner = context ? context->scanner : nullptr)
            scanner->RepostEvent(path, handled);
    }

private:
    SyncFilesController& controller_;
};

std::unique_ptr<FolderScanFeedback> SyncFilesController::Hosts::MakeScanFeedback(
    SyncFilesController& controller) {
    // The feedback is built on the objects behind scans_, local_ and trees_, so it has to be made
    // after all three.
    return std::make_unique<FolderScanFeedback>(*controller.scans_, *controller.local_,
                                                *controller.trees_, controller.settings_,
                                                std::make_unique<ScanFeedbackHost>(controller));
}

// ---------------------------------------------------------------------------
// Whether and when passes run

bool SyncFilesController::IsRescanEnabled() const {
    // All three must agree: passes enabled in scans_, a rescan interval other than 0 in the
    // general settings, and the folder's own setting. An interval of 600 with the folder's setting
    // off still gives false.
    return scans_->IsPeriodicEnabled() &&
           GeneralSettingsOf(context_.get()).folder_rescan_interval.load() != 0 &&
           settings_->Get<bool>(TS_transfer_job_rescan_enabled);
}

// Unlike IsRescanEnabled, this reads only the state kept by scans_ and not the settings, so the
// two can differ.
bool SyncFilesController::IsPeriodicScanEnabled() const {
    return scans_->IsPeriodicEnabled() && scans_->IsSecondPeriodic();
}

bool SyncFilesController::IsScanInProgress() const {
    return scans_->IsScanInProgress();
}

bool SyncFilesController::IsTrashScanRunning() const {
    return upkeep_->IsTrashScanRunning();
}

ScanFeedback& SyncFilesController::Scans() {
    return *scan_feedback_;
}

// A negative time from scans_ means that no pass is planned. It becomes the largest value, so that
// a caller looking for the earliest time never picks it: -1 gives the maximum, while 500 stays
// 500.
int64_t SyncFilesController::GetNextScanTime() const {
    const int64_t next = scans_->GetNextPeriodicScanTime();
    return next < 0 ? std::numeric_limits<int64_t>::max() : next;
}

void SyncFilesController::UpdatePeriodicScanState(bool keep) {
    scans_->UpdatePeriodicState(keep);
}

// ---------------------------------------------------------------------------
// The periodic pass

void SyncFilesController::StartPeriodicScan() {
    StartPeriodicScan(false);
}

// The pass begins at the message's turn in the entry queue, with priority 2, so scans_ may have
// changed by then. The flag goes along to tell a pass asked for by the user from a timed one.
void SyncFilesController::StartPeriodicScan(bool user) {
    QueueMessage([this, user] { scans_->BeginPeriodicPass(user); }, 2);
}

// ---------------------------------------------------------------------------
// Scans asked for

void SyncFilesController::ForceScanPath(const std::string& relative_path) {
    scan_feedback_->ForceScanPath(relative_path);
}

// Queues the scan of a folder known by path alone; the watch and the job both get a null entry. A
// watch that answers true replaces the scan. Without a tree the request is dropped, because the
// scan job needs a tree to work with.
void SyncFilesController::QueueFolderScan(const std::string& path, const ScanRequest& request) {
    if (scan_watch_ &&
        scan_watch_->OnScanQueued(FolderScanWatch::kFolderScan, nullptr, path, request))
        return;
    if (!trees_->Tree()) return;
    std::unique_ptr<FilesControllerJob> job;
    // An iterative, non-continuous transfer folder gets the synced-files job, but only for a
    // running periodic pass. A forced scan of the same folder carries no such record and gets the
    // ordinary folder job, as does a periodic pass of any other folder.
    if (request.record && IsRunningPeriodic(*request.record) && policy_->IsIterativeTransfer() &&
        !policy_->IsContinuousTransfer()) {
        job = std::make_unique<ScanSyncedFilesJob>(*this, path, request, nullptr);
    } else {
        // The fourth argument is the job's priority flag: false here, true in QueueEntryScan, and
        // the request's own choice in QueueEntryScanWithInfo.
        job =
            std::make_unique<ScanFolderJob>(*this, nullptr, path, false, request, *trees_->Tree());
    }
    SetupEntryJob(kJobActivityDetectStuck, std::move(job), EntryJobOptions{});
}

// Scans the folder of a known entry. The path is given separately and is not derived from the
// entry here, so the caller must pass the one that belongs to it. The watch and the missing tree
// are handled as in QueueFolderScan.
void SyncFilesController::QueueEntryScan(SyncFileEntry* entry, const std::string& path,
                                         const ScanRequest& request) {
    if (scan_watch_ && scan_watch_->OnScanQueued(FolderScanWatch::kEntryScan, entry, path, request))
        return;
    if (!trees_->Tree()) return;
    SetupEntryJob(
        kJobActivityDetectStuck,
        std::make_unique<ScanFolderJob>(*this, entry, path, true, request, *trees_->Tree()),
        EntryJobOptions{});
}

// For a caller that already holds the folder's file information: the path comes from there and not
// from the entry. Only the path is taken over; the rest of the information does not reach the job.
void SyncFilesController::QueueEntryScanWithInfo(SyncFileEntry* entry, const SyncFileInfo& info,
                                                 const ScanRequest& request) {
    if (scan_watch_ && scan_watch_->OnScanQueued(FolderScanWatch::kEntryScanWithInfo, entry,
                                                 info.GetPath(), request))
        return;
    if (!trees_->Tree()) return;
    SetupEntryJob(kJobActivityDetectStuck,
                  std::make_unique<ScanFolderJob>(*this, entry, info.GetPath(), request.prioritized,
                                                  request, *trees_->Tree()),
                  EntryJobOptions{});
}

void SyncFilesController::ScanPath(const std::string& path, uint32_t flags) {
    // The watch is asked first, so it sees the request even when file notifications are off. With
    // them off and no watch taking it, the request ends here without a scan.
    if (scan_watch_ && scan_watch_->OnScanPath(path, flags)) return;
    if (!fs_notifications_) return;
    watch_->ScanPath(path, flags);
}

void SyncFilesController::RescanEntry(const SyncFileEntry& entry) {
    const SyncFileEntry* target = &entry;
    // A named stream is rescanned through the entry it hangs on, so its parent's path is used. A
    // stream without a parent falls back to its own path.
    if (entry.GetType() == kEntryStream && entry.GetParent()) target = entry.GetParent();
    ScanPath(target->GetFullPath(), 0);
}
