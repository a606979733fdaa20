// The controller's side of the folder's scans: the jobs that list the folder
// and what they hand back, scans asked for by a user or a job, and forced
// indexing. What is due when, the running scans, their history and the
// retried listings are kept by FolderScans, which reaches the controller
// through ScansHost.
//
// Threads: the core message thread (or under the core lock). A scan state may
// end on the thread that destroys its last job: its record then travels to
// the controller thread in a message.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>

#include "sync/core/folder_key.h"
#include "sync/core/global_settings.h"
#include "sync/core/run_context.h"
#include "sync/core/scheduled_task.h"
#include "sync/core/work/job_activity_monitor.h"
#include "sync/fs/folder_scan_result.h"
#include "sync/fs/folder_scans.h"
#include "sync/fs/fs_path_context.h"
#include "sync/fs/jobs/force_full_indexing_message.h"
#include "sync/fs/jobs/new_entry_job.h"
#include "sync/fs/jobs/scan_folder_job.h"
#include "sync/fs/storage/synced_files_db.h"
#include "sync/fs/strategy/files_controller_strategy.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/sync_folder_scanner.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/logging/pnlog.h"
#include "sync/util/benc_entity.h"
#include "sync/util/strfmt.h"
#include "sync/util/util_helpers.h"

namespace {

// A forced re-index rescans files one by one up to this many...
constexpr int64_t kForceIndexSingleLimit = 10000;
// ...and beyond it while they are at most this share of the tree.
constexpr double kForceIndexTreeShare = 0.05;

bool IsRunningPeriodic(const ScanHistoryRecord& record) {
    return record.periodic && record.status == ScanHistoryRecord::kRunning;
}

}  // namespace

// What the folder's scans ask of the controller.
class SyncFilesController::ScansHost final : public FolderScans::Host {
public:
    explicit ScansHost(SyncFilesController& controller) : controller_(controller) {}

    bool IsRescanEnabled() const override { return controller_.IsRescanEnabled(); }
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

    std::shared_ptr<SharedScanState> MakeScanState() override {
        std::weak_ptr<SyncFilesController> weak;
        try {
            weak = controller_.SharedSelf();
        } catch (const std::bad_weak_ptr&) {
            // A controller nobody holds yet files no history.
        }
        return std::make_shared<SharedScanState>([weak](SharedScanState& state) {
            // The controller may be going away (its queue drops the last
            // jobs) or this may be a job's thread: the record goes by message.
            std::shared_ptr<SyncFilesController> self = weak.lock();
            if (!self) return;
            if (self->IsControllerThread()) {
                self->OnPeriodicScanFinished(state);
                return;
            }
            const ScanHistoryRecord record = state.record;
            self->PostToControllerThread([weak, record] {
                if (std::shared_ptr<SyncFilesController> held = weak.lock())
                    held->scans_->RecordFinished(record);
            });
        });
    }

    void StartPass(const ScanRequest& request, bool initial) override {
        SyncFilesController& c = controller_;
        if (ScheduledTask* task = c.upkeep_->FindTask("CheckMutex")) task->Schedule("periodic");
        c.QueueFolderScan(c.root_path_, request);
        // The root's owner, group and mode are read with the pass, and
        // skipped when it is cancelled.
        c.QueueRootAclScan(request);
        DebugLog(LOG_FS, "FC[%O]: started periodic scan for \"%s\"", &c.GetLogKey(),
                 c.root_path_.c_str());
        c.listener_->OnPeriodicScanStarted(initial);
        if (c.strategy_) c.strategy_->OnPeriodicScanStarted(initial);
    }

    void OnPassFinished(const ScanHistoryRecord& record, bool initial) override {
        SyncFilesController& c = controller_;
        LogMessage(LOG_FS, "FC[%O]: finished periodic scan for \"%s\", duration = %t",
                   &c.GetLogKey(), record.root.c_str(),
                   static_cast<uint64_t>(GetCachedSteadySeconds() - record.start_steady));
        if (c.strategy_) c.strategy_->OnPeriodicScanFinished(initial);
        c.listener_->OnPeriodicScanFinished(initial);
    }

    void AfterPassFinished() override { controller_.upkeep_->StartTrashScan(); }

    void PostCleanup() override {
        std::weak_ptr<EntryJobController> weak = controller_.weak_from_this();
        controller_.PostToControllerThread([weak] {
            std::shared_ptr<EntryJobController> held = weak.lock();
            if (!held) return;
            auto* self = static_cast<SyncFilesController*>(held.get());
            self->QueueMessage([self] { self->scans_->DropExpired(); }, 3);
        });
    }

    void OnListingNoted(const std::string& shown, int error, bool first, int64_t wait) override {
        SyncFilesController& c = controller_;
        if (error == 0) {
            LogMessage(LOG_FS, "FC[%O]: \"%s\" can be listed again", &c.GetLogKey(), shown.c_str());
            return;
        }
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

    bool RelistFolder(const std::string& relative_disk_path) override {
        SyncFilesController& c = controller_;
        if (relative_disk_path.empty()) {
            c.QueueFolderScan(c.root_path_, ScanRequest());
            return true;
        }
        SyncFileEntry* entry = c.FindEntryByDiskPath(c.ParseLocalPath(relative_disk_path));
        if (!entry || entry->GetType() != kEntryFolder || !entry->IsDownloaded(true)) return false;
        c.QueueEntryScan(entry, entry->GetFullPath(), ScanRequest());
        return true;
    }

private:
    SyncFilesController& controller_;
};

std::unique_ptr<FolderScans> SyncFilesController::MakeScans() {
    return std::make_unique<FolderScans>(std::make_unique<ScansHost>(*this));
}

// ---------------------------------------------------------------------------
// Whether and when passes run

bool SyncFilesController::IsRescanEnabled() const {
    return scans_->IsPeriodicEnabled() && g_settings.folder_rescan_interval.load() != 0 &&
           settings_->Get<bool>(TS_transfer_job_rescan_enabled);
}

int64_t SyncFilesController::GetRescanInterval() const {
    return scans_->GetRescanInterval();
}

bool SyncFilesController::IsScanInProgress() const {
    return scans_->IsScanInProgress();
}

bool SyncFilesController::IsUserScanInProgress() const {
    return scans_->IsUserScanInProgress();
}

int64_t SyncFilesController::GetLastScanEndTime() const {
    return scans_->GetLastScanEndTime();
}

int64_t SyncFilesController::GetNextPeriodicScanTime() const {
    return scans_->GetNextPeriodicScanTime();
}

int64_t SyncFilesController::GetNextScanTime() const {
    const int64_t next = GetNextPeriodicScanTime();
    return next < 0 ? std::numeric_limits<int64_t>::max() : next;
}

void SyncFilesController::UpdatePeriodicScanState(bool keep) {
    scans_->UpdatePeriodicState(keep);
}

void SyncFilesController::RequestRescan() {
    scans_->RequestRescan();
}

std::vector<ScanHistoryRecord> SyncFilesController::GetScanHistory() const {
    return scans_->GetHistory();
}

// ---------------------------------------------------------------------------
// The periodic pass

void SyncFilesController::StartPeriodicScan() {
    StartPeriodicScan(false);
}

void SyncFilesController::StartPeriodicScan(bool user) {
    QueueMessage([this, user] { scans_->BeginPeriodicPass(user); }, 2);
}

void SyncFilesController::OnPeriodicScanFinished(SharedScanState& state) {
    scans_->RecordFinished(state.record);
}

// ---------------------------------------------------------------------------
// Scans asked for

void SyncFilesController::ForceScanPath(const std::string& relative_path) {
    LogMessage(LOG_FS, "FC[%O]: force scan for path \"%s\"", &GetLogKey(), relative_path.c_str());
    if (relative_path.empty()) {
        scans_->RequestRescan();
        StartPeriodicScan(true);
        return;
    }
    const std::string full = ToTreePath(relative_path);
    if (full.empty()) return;
    const ScanRequest request = scans_->BeginPathScan(relative_path);
    const SyncFileEntry* entry = FindEntry(relative_path);
    if (entry && entry->GetType() == kEntryFolder) {
        QueueFolderScan(full, request);
        return;
    }
    FSPathContext context(full, *this);
    FSEventOptions options;
    options.check_on_disk = true;
    options.scan = request;
    PostScanEvent(context, options);
}

void SyncFilesController::QueueFolderScan(const std::string& path, const ScanRequest& request) {
    if (!trees_->Tree()) return;
    std::unique_ptr<FilesControllerJob> job;
    if (request.record && IsRunningPeriodic(*request.record) && policy_->IsIterativeTransfer() &&
        !policy_->IsContinuousTransfer()) {
        job = std::make_unique<ScanSyncedFilesJob>(*this, path, request, nullptr);
    } else {
        job =
            std::make_unique<ScanFolderJob>(*this, nullptr, path, false, request, *trees_->Tree());
    }
    SetupEntryJob(kJobActivityDetectStuck, std::move(job), EntryJobOptions{});
}

void SyncFilesController::QueueEntryScan(SyncFileEntry* entry, const std::string& path,
                                         const ScanRequest& request) {
    if (!trees_->Tree()) return;
    SetupEntryJob(
        kJobActivityDetectStuck,
        std::make_unique<ScanFolderJob>(*this, entry, path, true, request, *trees_->Tree()),
        EntryJobOptions{});
}

void SyncFilesController::QueueEntryScanWithInfo(SyncFileEntry* entry, const SyncFileInfo& info,
                                                 const ScanRequest& request) {
    if (!trees_->Tree()) return;
    SetupEntryJob(kJobActivityDetectStuck,
                  std::make_unique<ScanFolderJob>(*this, entry, info.GetPath(), request.prioritized,
                                                  request, *trees_->Tree()),
                  EntryJobOptions{});
}

void SyncFilesController::ScanPath(const std::string& path, uint32_t flags) {
    if (!fs_notifications_) return;
    if (registered_with_scanner_ && context_ && context_->scanner) {
        context_->scanner->ScanPath(path, flags != 0);
        return;
    }
    ScanPathNow(path, flags != 0);
}

void SyncFilesController::RescanEntry(const SyncFileEntry& entry) {
    const SyncFileEntry* target = &entry;
    if (entry.GetType() == kEntryStream && entry.GetParent()) target = entry.GetParent();
    ScanPath(target->GetFullPath(), 0);
}

// ---------------------------------------------------------------------------
// What the scanning jobs hand back

void SyncFilesController::ProcessScannedPath(const std::string& tree_path, SyncFileEntry* folder,
                                             SyncFileEntry* entry,
                                             std::shared_ptr<SyncFileInfo> info,
                                             const FSEventOptions& options) {
    if (!info) {
        // The tree changed since the listing: the path is looked at afresh.
        if (entry) {
            FSPathContext context(entry, *this);
            PostScanEvent(context, options);
        } else {
            FSPathContext context(ToTreePath(tree_path), *this);
            PostScanEvent(context, options);
        }
        return;
    }
    if (entry) {
        FSPathContext context(info, entry, *this);
        PostScanEvent(context, options);
        return;
    }
    FSPathContext context(info->GetPath(), ParseLocalPath(tree_path));
    context.parent = folder;
    context.info = std::move(info);
    PostScanEvent(context, options);
}

void SyncFilesController::ProcessScannedEntry(SyncFileEntry* folder,
                                              const FolderScanResult& result) {
    ProcessFolderScanResult(folder, result, false);
    NoteListing(folder, result.error);
}

void SyncFilesController::NoteListing(SyncFileEntry* folder, int error) {
    scans_->NoteListing(folder ? folder->GetRelativeDiskPath() : std::string(),
                        folder ? folder->GetFullPath() : root_path_, error);
}

bool SyncFilesController::GetListingRetry(const std::string& relative_disk_path, int64_t* due,
                                          int64_t* wait) const {
    return scans_->GetListingRetry(relative_disk_path, due, wait);
}

void SyncFilesController::PostScanEvent(FSPathContext& context, const FSEventOptions& options) {
    local_->OnFSEvent(context, options);
}

void SyncFilesController::OnSyncedFilesScanned() {
    if (const std::shared_ptr<SyncedFilesDB>& synced_db = dbs_->GetSyncedDb()) synced_db->Save();
    LogMessage(LOG_FS,
               "FC[%O]: disabling periodic scan after initial periodic due to iterative "
               "transfer",
               &GetLogKey());
    DisablePeriodicScan();
}

// ---------------------------------------------------------------------------
// Forced indexing

void SyncFilesController::ForceIndexFile(SyncFileEntry* entry, ForceIndexBatch* batch) {
    if (!entry || !batch || entry->GetType() != kEntryFile || !entry->GetFileHash().IsEmpty())
        return;
    if (batch->skip_flagged && entry->HasFlag(1u << 15)) return;
    // Only a device that may write gives a file its hash: the index it
    // makes is signed as this device's.
    if (!folder_key_ || !folder_key_->CanWrite()) return;
    const auto path = entry->GetPathFmt();
    if (!entry->IsDownloaded(false)) {
        LogMessage(LOG_FS, "FC[%O]: won't forcibly index file %O - doesn't exists locally",
                   &GetLogKey(), path.get());
        return;
    }
    if (entry->HasTorrentFile(*GetEntryTorrents())) {
        LogMessage(LOG_FS,
                   "FC[%O]: won't forcibly index file %O - it has active torrent that will "
                   "perform indexing",
                   &GetLogKey(), path.get());
        return;
    }
    LogMessage(LOG_FS, "FC[%O]: will forcibly index file %O", &GetLogKey(), path.get());
    entry->SetFlag(SyncFileEntry::kForceUpdate, true);
    if (scans_->PendingFullIndexing()->load() == 0 && !batch->full) {
        const int64_t entries =
            trees_->Tree() ? static_cast<int64_t>(trees_->Tree()->GetNodeCount()) - 1 : 0;
        const auto share =
            static_cast<int64_t>(static_cast<double>(entries) * kForceIndexTreeShare);
        if (batch->count > kForceIndexSingleLimit && batch->count > share) {
            EntryJobOptions options;
            options.post = true;
            QueueEntryMessage(std::make_unique<ForceFullIndexingMessage>(
                                  scans_->PendingFullIndexing(), folder_key_),
                              options);
            batch->full = true;
        } else {
            ScanEntry(*entry);
        }
    }
    ++batch->count;
}

void SyncFilesController::ForceIndexAllFiles() {
    if (!trees_->Tree() || !folder_key_ || !folder_key_->CanWrite()) return;
    std::vector<SyncFileEntry*> files;
    for (SyncNode* node = trees_->Tree()->begin(); node; node = node->GetNext()) {
        SyncFileEntry* entry = node->GetEntry();
        if (entry && entry->GetType() == kEntryFile && entry->GetFileHash().IsEmpty() &&
            entry->IsDownloaded(false)) {
            files.push_back(entry);
        }
    }
    for (SyncFileEntry* entry : files) {
        entry->SetFlag(SyncFileEntry::kForceUpdate, true);
        RescanEntry(*entry);
    }
}
