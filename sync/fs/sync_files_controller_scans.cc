// Scans of the folder on disk: the periodic pass, scans asked for by a user
// or a job, the scan history and the time of the next pass, the retries of
// folders that could not be listed, and forced indexing.
//
// A pass is one SharedScanState that every job of the pass holds; when the
// last job lets go, the state's end files its record in the history. The
// controller keeps only weak references to the live states, so a pass never
// outlives its jobs.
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
// The first wait before a folder whose listing failed is listed again.
constexpr int64_t kFirstListingRetry = 5;

bool IsRunningPeriodic(const ScanHistoryRecord& record) {
    return record.periodic && record.status == ScanHistoryRecord::kRunning;
}

}  // namespace

// ---------------------------------------------------------------------------
// Whether and when passes run

bool SyncFilesController::IsRescanEnabled() const {
    return periodic_enabled_ && g_settings.folder_rescan_interval.load() != 0 &&
           settings_->Get<bool>(TS_transfer_job_rescan_enabled);
}

int64_t SyncFilesController::GetRescanInterval() const {
    return IsRescanEnabled() ? g_settings.folder_rescan_interval.load() : -1;
}

bool SyncFilesController::IsScanInProgress() const {
    return std::any_of(live_scans_.begin(), live_scans_.end(), [](const auto& weak) {
        const std::shared_ptr<SharedScanState> state = weak.lock();
        return state && IsRunningPeriodic(state->record);
    });
}

bool SyncFilesController::IsUserScanInProgress() const {
    return std::any_of(live_scans_.begin(), live_scans_.end(), [](const auto& weak) {
        const std::shared_ptr<SharedScanState> state = weak.lock();
        return state && IsRunningPeriodic(state->record) && state->record.user;
    });
}

int64_t SyncFilesController::GetLastScanEndTime() const {
    if (scan_history_.empty()) return 0;
    return scan_history_.front().start_steady + scan_history_.front().duration;
}

int64_t SyncFilesController::GetNextPeriodicScanTime() const {
    if (!IsRescanEnabled() || IsScanInProgress()) return -1;
    if (scan_history_.empty() || rescan_requested_) return 0;
    const int64_t end = GetLastScanEndTime();
    if (end == 0) return 0;
    return end + GetRescanInterval();
}

int64_t SyncFilesController::GetNextScanTime() const {
    const int64_t next = GetNextPeriodicScanTime();
    return next < 0 ? std::numeric_limits<int64_t>::max() : next;
}

void SyncFilesController::UpdatePeriodicScanState(bool keep) {
    second_periodic_ = IsRescanEnabled();
    if (!(second_periodic_ && keep)) initial_periodic_ = second_periodic_;
}

void SyncFilesController::LoadScanHistory(const BencodedDict& state) {
    const BencodedList* list = state.GetList("scan_history");
    if (list == nullptr) return;
    for (size_t i = 0; i < list->GetCount(); ++i) {
        const BencodedDict* dict = list->GetDictAt(i);
        if (dict == nullptr) continue;
        ScanHistoryRecord record;
        record.Load(*dict);
        scan_history_.push_back(std::move(record));
    }
}

void SyncFilesController::RequestRescan() {
    rescan_requested_ = true;
}

std::vector<ScanHistoryRecord> SyncFilesController::GetScanHistory() const {
    std::vector<ScanHistoryRecord> records(scan_history_.begin(), scan_history_.end());
    std::vector<std::shared_ptr<SharedScanState>> live;
    int32_t highest = 0;
    for (const auto& weak : live_scans_) {
        if (std::shared_ptr<SharedScanState> state = weak.lock()) {
            highest = std::max(highest, state->record.scan_priority.value_or(0));
            live.push_back(std::move(state));
        }
    }
    for (const std::shared_ptr<SharedScanState>& state : live) {
        ScanHistoryRecord record = state->record;
        if (record.status == ScanHistoryRecord::kRunning) {
            if (stopping_) {
                record.status = ScanHistoryRecord::kInterrupted;
            } else if (record.scan_priority.value_or(0) < highest) {
                record.status = ScanHistoryRecord::kRunningBehind;
            }
        }
        records.push_back(std::move(record));
    }
    return records;
}

// ---------------------------------------------------------------------------
// The periodic pass

void SyncFilesController::StartPeriodicScan() {
    StartPeriodicScan(false);
}

void SyncFilesController::StartPeriodicScan(bool user) {
    QueueMessage([this, user] { BeginPeriodicPass(user); }, 2);
}

std::shared_ptr<SharedScanState> SyncFilesController::MakeScanState() {
    std::weak_ptr<SyncFilesController> weak;
    try {
        weak = SharedSelf();
    } catch (const std::bad_weak_ptr&) {
        // A controller nobody holds yet files no history.
    }
    return std::make_shared<SharedScanState>([weak](SharedScanState& state) {
        // The controller may be going away (its queue drops the last jobs)
        // or this may be a job's thread: the record goes by message.
        std::shared_ptr<SyncFilesController> self = weak.lock();
        if (!self) return;
        if (self->IsControllerThread()) {
            self->OnPeriodicScanFinished(state);
            return;
        }
        const ScanHistoryRecord record = state.record;
        self->PostToControllerThread([weak, record] {
            if (std::shared_ptr<SyncFilesController> held = weak.lock())
                held->RecordFinishedScan(record);
        });
    });
}

void SyncFilesController::BeginPeriodicPass(bool user) {
    bool interrupted = false;
    for (const auto& weak : live_scans_) {
        std::shared_ptr<SharedScanState> state = weak.lock();
        if (!state || !IsRunningPeriodic(state->record)) continue;
        // An automatic request never starts a second pass.
        if (!user) return;
        state->record.status = ScanHistoryRecord::kInterrupted;
        interrupted = true;
    }
    rescan_requested_ = false;
    scan_ever_started_ = true;
    if (ScheduledTask* task = FindTask("CheckMutex")) task->Schedule("periodic");

    std::shared_ptr<SharedScanState> state = MakeScanState();
    ScanHistoryRecord& record = state->record;
    record.Reset();
    record.root = root_path_;
    record.periodic = true;
    record.user = user;
    record.status = ScanHistoryRecord::kRunning;
    record.start_time = static_cast<int64_t>(time(nullptr));
    record.start_steady = GetCachedSteadySeconds();
    live_scans_.push_back(state);

    ScanRequest request;
    // The interrupted pass's jobs still mark their folders: this pass must
    // not take itself for a duplicate of them.
    request.forced = interrupted;
    request.record = std::shared_ptr<ScanHistoryRecord>(state, &state->record);
    QueueFolderScan(root_path_, request);
    // The root's owner, group and mode are read with the pass, and skipped
    // when it is cancelled.
    QueueRootAclScan(request);
    DebugLog(LOG_FS, "FC[%O]: started periodic scan for \"%s\"", &GetLogKey(), root_path_.c_str());
    listener_->OnPeriodicScanStarted(initial_periodic_);
    if (strategy_) strategy_->OnPeriodicScanStarted(initial_periodic_);
    // From here on only the queued jobs hold the pass.
}

void SyncFilesController::OnPeriodicScanFinished(SharedScanState& state) {
    RecordFinishedScan(state.record);
}

void SyncFilesController::RecordFinishedScan(const ScanHistoryRecord& finished) {
    ScanHistoryRecord record = finished;
    record.duration = GetCachedSteadySeconds() - record.start_steady;
    if (record.status != ScanHistoryRecord::kInterrupted)
        record.status = ScanHistoryRecord::kFinished;
    scan_history_.push_front(record);
    const size_t limit =
        static_cast<size_t>(std::max(0, settings_->Get<int>(TS_transfer_job_rescan_history_limit)));
    while (scan_history_.size() > limit) scan_history_.pop_back();

    if (IsRunningPeriodic(finished)) {
        LogMessage(LOG_FS, "FC[%O]: finished periodic scan for \"%s\", duration = %t", &GetLogKey(),
                   finished.root.c_str(), static_cast<uint64_t>(record.duration));
        if (strategy_) strategy_->OnPeriodicScanFinished(initial_periodic_);
        listener_->OnPeriodicScanFinished(initial_periodic_);
        initial_periodic_ = false;
        second_periodic_ = false;
        StartTrashScan();
    }
    // A state often ends inside a walk over the live scans (its last
    // reference was a walk's): the clean-up always comes later, by message.
    std::weak_ptr<EntryJobController> weak = weak_from_this();
    PostToControllerThread([weak] {
        std::shared_ptr<EntryJobController> held = weak.lock();
        if (!held) return;
        auto* self = static_cast<SyncFilesController*>(held.get());
        self->QueueMessage(
            [self] {
                std::vector<std::weak_ptr<SharedScanState>>& live = self->live_scans_;
                live.erase(std::remove_if(live.begin(), live.end(),
                                          [](const auto& scan) { return scan.expired(); }),
                           live.end());
            },
            3);
    });
}

// ---------------------------------------------------------------------------
// Scans asked for

void SyncFilesController::ForceScanPath(const std::string& relative_path) {
    LogMessage(LOG_FS, "FC[%O]: force scan for path \"%s\"", &GetLogKey(), relative_path.c_str());
    if (relative_path.empty()) {
        rescan_requested_ = true;
        StartPeriodicScan(true);
        return;
    }
    const std::string full = ToTreePath(relative_path);
    if (full.empty()) return;
    std::shared_ptr<SharedScanState> state = MakeScanState();
    ScanHistoryRecord& record = state->record;
    record.Reset();
    record.root = relative_path;
    record.user = true;
    record.status = ScanHistoryRecord::kRunning;
    record.start_time = static_cast<int64_t>(time(nullptr));
    record.start_steady = GetCachedSteadySeconds();
    record.scan_priority = 3;
    live_scans_.push_back(state);

    ScanRequest request;
    request.prioritized = false;
    request.forced = true;
    request.priority = 3;
    request.record = std::shared_ptr<ScanHistoryRecord>(state, &state->record);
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
    if (!tree_) return;
    std::unique_ptr<FilesControllerJob> job;
    if (request.record && IsRunningPeriodic(*request.record) && iterative_file_transfer_ &&
        !continuous_file_transfer_) {
        job = std::make_unique<ScanSyncedFilesJob>(*this, path, request, nullptr);
    } else {
        job = std::make_unique<ScanFolderJob>(*this, nullptr, path, false, request, *tree_);
    }
    SetupEntryJob(kJobActivityDetectStuck, std::move(job), EntryJobOptions{});
}

void SyncFilesController::QueueEntryScan(SyncFileEntry* entry, const std::string& path,
                                         const ScanRequest& request) {
    if (!tree_) return;
    SetupEntryJob(kJobActivityDetectStuck,
                  std::make_unique<ScanFolderJob>(*this, entry, path, true, request, *tree_),
                  EntryJobOptions{});
}

void SyncFilesController::QueueEntryScanWithInfo(SyncFileEntry* entry, const SyncFileInfo& info,
                                                 const ScanRequest& request) {
    if (!tree_) return;
    SetupEntryJob(kJobActivityDetectStuck,
                  std::make_unique<ScanFolderJob>(*this, entry, info.GetPath(), request.prioritized,
                                                  request, *tree_),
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

// What a failed listing could not see is looked at again, but only that
// folder, and less often each time it fails: a folder that stays unlistable
// (no read right, say) must not make the whole folder be scanned without end.
void SyncFilesController::NoteListing(SyncFileEntry* folder, int error) {
    const std::string key = folder ? folder->GetRelativeDiskPath() : std::string();
    auto found = listing_retries_.find(key);
    const std::string shown = folder ? folder->GetFullPath() : root_path_;
    if (error == 0) {
        if (found == listing_retries_.end()) return;
        listing_retries_.erase(found);
        LogMessage(LOG_FS, "FC[%O]: \"%s\" can be listed again", &GetLogKey(), shown.c_str());
        return;
    }
    // Without periodic scans nothing would have looked again either.
    const int64_t longest = GetRescanInterval();
    if (longest <= 0) return;
    if (found == listing_retries_.end()) {
        found = listing_retries_.emplace(key, ListingRetry{}).first;
        found->second.wait = std::min(kFirstListingRetry, longest);
        // The folder's one warning: while the folder stays unlistable, the
        // later failures only lengthen the wait.
        listener_->OnFileReport(
            shown, error,
            Strfmt_String("cannot list the folder (%s): its items are kept as they are and it is "
                          "listed again later",
                          strerror(error)));
    } else {
        found->second.wait = std::min(found->second.wait * 2, longest);
    }
    found->second.due = GetCachedSteadySeconds() + found->second.wait;
    DebugLog(LOG_FS, "FC[%O]: listing \"%s\" failed (%s), next try in %Ld s", &GetLogKey(),
             shown.c_str(), strerror(error), static_cast<int64_t>(found->second.wait));
    if (!listing_retry_task_ && context_ && context_->message_thread) {
        listing_retry_task_ = std::make_unique<ScheduledTask>(
            *context_->message_thread,
            [this] {
                // Due when the earliest retry is.
                int64_t earliest = std::numeric_limits<int64_t>::max();
                for (const auto& [path, retry] : listing_retries_)
                    earliest = std::min(earliest, retry.due);
                const int64_t wait = earliest - GetCachedSteadySeconds();
                return static_cast<int>(std::clamp<int64_t>(wait, 1, 1 << 30));
            },
            new ScheduledTaskCallback<SyncFilesController, &SyncFilesController::RunListingRetries>(
                this),
            "RetryListings");
    }
    if (listing_retry_task_) listing_retry_task_->Schedule("listing failed");
}

bool SyncFilesController::RunListingRetries() {
    if (stopping_) return true;
    const int64_t now = GetCachedSteadySeconds();
    // A folder in error drops every scan: the retries wait for it to clear.
    const bool in_error = GetFolderError(false) != 0;
    for (auto it = listing_retries_.begin(); it != listing_retries_.end();) {
        ListingRetry& retry = it->second;
        if (in_error || now < retry.due) {
            ++it;
            continue;
        }
        SyncFileEntry* entry =
            it->first.empty() ? nullptr : FindEntryByDiskPath(ParseLocalPath(it->first));
        if (!it->first.empty() &&
            (!entry || entry->GetType() != kEntryFolder || !entry->IsDownloaded(true))) {
            // Gone or no folder any more: its own events tell the rest.
            it = listing_retries_.erase(it);
            continue;
        }
        // Tried again at the same wait should this listing never report.
        retry.due = now + retry.wait;
        if (entry) {
            QueueEntryScan(entry, entry->GetFullPath(), ScanRequest());
        } else {
            QueueFolderScan(root_path_, ScanRequest());
        }
        ++it;
    }
    if (!listing_retries_.empty() && listing_retry_task_) listing_retry_task_->Schedule(nullptr);
    return true;
}

bool SyncFilesController::GetListingRetry(const std::string& relative_disk_path, int64_t* due,
                                          int64_t* wait) const {
    const auto found = listing_retries_.find(relative_disk_path);
    if (found == listing_retries_.end()) return false;
    if (due) *due = found->second.due;
    if (wait) *wait = found->second.wait;
    return true;
}

void SyncFilesController::PostScanEvent(FSPathContext& context, const FSEventOptions& options) {
    OnFSEvent(context, options);
}

void SyncFilesController::OnSyncedFilesScanned() {
    if (synced_db_) synced_db_->Save();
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
    if (pending_full_indexing_->load() == 0 && !batch->full) {
        const int64_t entries = tree_ ? static_cast<int64_t>(tree_->GetNodeCount()) - 1 : 0;
        const auto share =
            static_cast<int64_t>(static_cast<double>(entries) * kForceIndexTreeShare);
        if (batch->count > kForceIndexSingleLimit && batch->count > share) {
            EntryJobOptions options;
            options.post = true;
            QueueEntryMessage(
                std::make_unique<ForceFullIndexingMessage>(pending_full_indexing_, folder_key_),
                options);
            batch->full = true;
        } else {
            ScanEntry(*entry);
        }
    }
    ++batch->count;
}

void SyncFilesController::ForceIndexAllFiles() {
    if (!tree_ || !folder_key_ || !folder_key_->CanWrite()) return;
    std::vector<SyncFileEntry*> files;
    for (SyncNode* node = tree_->begin(); node; node = node->GetNext()) {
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
