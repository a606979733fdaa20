/*
 * Keeps one folder's or job's transfer running: it starts, stops, pauses and resumes it, makes its
 * scheduled tasks and does its once-a-second upkeep. Two separate states decide what runs: the
 * stopped flag goes with the discovery and being on the network, the pause flags with the moving
 * of data, and the connect task is scheduled from both. The files controller and the tasks may not
 * exist yet, so lookups answer empty and scheduling does nothing until they do. Changes are told
 * to the listeners on a transition, by comparing the state before and after. Start, Stop and the
 * discovery methods take the core lock themselves; the rest expect the caller to hold it.
 */
#include "sync/transfer/base_transfer.h"

#include "sync/core/core_lock.h"
#include "sync/core/core_message_thread.h"
#include "sync/core/run_context.h"
#include "sync/core/scheduled_task.h"
#include "sync/core/sync_core_listener.h"
#include "sync/core/sync_log_controller.h"
#include "sync/core/transfer_event_handler.h"
#include "sync/fs/folder_entry_trees.h"
#include "sync/fs/folder_entry_view.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/transfer_settings.h"
#include "sync/transfer/concurrent_merge_controller.h"
#include "sync/transfer/folder_peer_discovery.h"
#include "sync/transfer/folder_transfer_streams.h"
#include "sync/transfer/sync_peer.h"

// Peers are expired before the unchoking pass, so that pass chooses from a list without them.
void BaseTransfer::SecondsTick() {
    streams_.ExpirePending();
    ScheduleStateSyncWithPeers();
    // The files controller's recheck is left to its own drive check: run
    // each second it retried a save that failed on a full disk every
    // second, each retry reporting the storage error cleared and raised
    // again.
    ExpirePeers();
    // A file too large for the disk is forgotten once the tree let it go.
    if (!too_large_entry_.IsNull() && !too_large_entry_.IsValid()) {
        // The reference and the size describe one file and are cleared together. The IsNull test
        // above tells "no file recorded" from "recorded, but its entry is gone".
        too_large_entry_.Reset(nullptr);
        too_large_size_ = 0;
    }
    UpdateIndexingState();
    if (GetGeneralSettings().choke_peers.load()) UpdateNumberOfActivePeers();
    // Tests the pointer instead of calling GetMergeQueue, which would create the queue for a
    // transfer that never merged.
    if (merge_queue_) merge_queue_->CheckExpiredRequests();
    ReportErrorChange();
    if (TransferEventHandler* log = GetTransferEventHandler()) log->CloseIfIdle();
    if (!IsInternal()) UpdateSpeeds();
    UpdateTransferringState();
    CheckStuckJobs();
}

// Listeners hear of a change of code, not of each record: going 0, 5, 5, 0 tells them twice, once
// for the 5 and once for the return to 0. Another record with the same code stays silent here.
void BaseTransfer::ReportErrorChange() {
    FolderState& state = GetFolderState();
    state.RecheckErrors();
    const int32_t code = static_cast<int32_t>(state.GetErrorCode());
    if (code != reported_error_code_) {
        // Stored before the listeners run, so a listener that leads back into this method does not
        // set off the same report again.
        reported_error_code_ = code;
        listeners_.Notify(&SyncCoreListener::OnFolderError, this, code);
    }
}

void BaseTransfer::NotifyRecordEvent(RecordEvent event,
                                     const std::shared_ptr<BaseTransferError>& record) {
    switch (event) {
        case RecordEvent::kAdded:
            listeners_.Notify(&SyncCoreListener::OnFolderErrorAdded, this, record);
            break;
        case RecordEvent::kUpdated:
            listeners_.Notify(&SyncCoreListener::OnFolderErrorUpdated, this, record);
            break;
        case RecordEvent::kRemoved:
            listeners_.Notify(&SyncCoreListener::OnFolderErrorRemoved, this, record);
            break;
    }
}

const GeneralSettings& BaseTransfer::GetGeneralSettings() const {
    return GeneralSettingsOf(GetRunContext());
}

std::shared_ptr<GeneralSettings> BaseTransfer::GetSharedGeneralSettings() const {
    const RunContext* context = GetRunContext();
    return context != nullptr ? context->general_settings : ProcessGeneralSettings();
}

// The context holds the core state weakly, so the result can be empty even inside a core; callers
// must test it and keep the pointer while they use it.
std::shared_ptr<CoreState> BaseTransfer::GetCoreState() const {
    const RunContext* context = GetRunContext();
    return context != nullptr ? context->core_state.lock() : nullptr;
}

std::shared_ptr<SyncLogController> BaseTransfer::GetHistory() const {
    const RunContext* context = GetRunContext();
    return context != nullptr ? context->history.lock() : nullptr;
}

HistoryFolder BaseTransfer::GetHistoryFolder() const {
    HistoryFolder folder;
    folder.id = GetTransferId();
    folder.name = GetFolderName();
    folder.service = IsServiceFolder();
    folder.kind = GetTransferKind();
    return folder;
}

std::string BaseTransfer::GetStateLogName() const {
    const FolderKey* key = GetFolderKey();
    return key != nullptr ? key->ToTString() : FolderKey::LogStub().ToTString();
}

std::shared_ptr<TransferSettings> BaseTransfer::GetStateSettings() const {
    return files_controller_ ? files_controller_->GetSettings() : nullptr;
}

// Takes a path on the disk, where FindEntry takes one relative to the folder. Both give an empty
// link while there is no files controller.
FileEntryLink BaseTransfer::FindLocalEntry(const std::string& local_path) const {
    if (!files_controller_) return FileEntryLink();
    return MakeFileEntryLink(files_controller_->FindLocalEntry(local_path));
}

FileEntryLink BaseTransfer::FindEntry(const std::string& relative_path) const {
    if (!files_controller_) return FileEntryLink();
    return MakeFileEntryLink(files_controller_->Trees().FindEntry(relative_path));
}

void BaseTransfer::ScheduleUpdatePeersStat(const char* reason) {
    ScheduleTask(peer_stat_task_, reason);
}

// ---------------------------------------------------------------------------
// Life cycle

BaseTransfer::BaseTransfer() {
    // The folder state is made by its member initializer, so it already exists when this body
    // runs.
    SetErrorHandler(folder_state_);
}

// The order matters: connections are closed while the peers are still listed, and the peers go
// only after the merge queue, whose closing connections still reach them.
BaseTransfer::~BaseTransfer() {
    // The list can outlive the transfer and would go on reporting to a destroyed listener. It is
    // held weakly, so it may also be gone already.
    if (std::shared_ptr<FolderACL> acl = listened_acl_.lock()) acl->SetListener(nullptr);
    streams_.ClosePending();
    ClosePeerConnections();
    // The merge queue closes its connections, which forget their peers.
    merge_queue_.reset();
    peers_.clear();
    discovery_.reset();
}

void BaseTransfer::ClosePeerConnections() {
    for (const std::shared_ptr<SyncPeer>& peer : peers_) {
        // A copy of the list: it keeps the connections alive through the loop, and a Close that
        // changes the peer's own list does not disturb the iteration.
        std::vector<std::shared_ptr<PeerMessageConnection>> connections = peer->open_connections();
        if (peer->notify_connection()) connections.push_back(peer->notify_connection());
        if (peer->sync_connection()) connections.push_back(peer->sync_connection());
        for (const auto& connection : connections) connection->Close();
        peer->set_state_sync_task(nullptr);
    }
}

// The fallback serves only while there are no settings at all; a stored value, 0 included, is
// returned as it is.
int32_t BaseTransfer::ReadInterval(int id, int fallback) const {
    const std::shared_ptr<TransferSettings> settings = GetStateSettings();
    return settings ? settings->Get<int>(static_cast<uint64_t>(id)) : fallback;
}

// The tasks call back through a plain pointer to this transfer, and the thread is kept by address,
// so the thread must outlive its use here.
void BaseTransfer::CreateTasks(ZuveZoruzedOruruv& thread) {
    CoreLock lock;
    task_thread_ = &thread;
    // The inner function is kept by the task and runs long after this method returned, so it
    // captures the id and the fallback by value. It reads the settings anew at each call, so a
    // changed interval needs no new task.
    auto interval = [this](int id, int fallback) {
        return [this, id, fallback] { return ReadInterval(id, fallback); };
    };
    connect_task_ = std::make_shared<ScheduledTask>(
        thread, interval(TS_connect_more_peers_interval, 1),
        new ScheduledTaskVoidCallback<BaseTransfer, &BaseTransfer::ConnectMorePeers>(this),
        "ConnectMorePeers");
    peer_stat_task_ = std::make_shared<ScheduledTask>(
        thread, interval(TS_update_peer_stat_interval, 5),
        new ScheduledTaskVoidCallback<BaseTransfer, &BaseTransfer::UpdatePeersStat>(this),
        "UpdatePeersStat");
    reset_error_task_ = std::make_shared<ScheduledTask>(
        thread, interval(TS_reset_file_error_interval, 60),
        new ScheduledTaskVoidCallback<BaseTransfer, &BaseTransfer::ResetFileError>(this),
        "ResetFileError");
    // Spaced by the same setting as the file errors' reset.
    expire_failed_task_ = std::make_shared<ScheduledTask>(
        thread, interval(TS_reset_file_error_interval, 60),
        new ScheduledTaskCallback<BaseTransfer, &BaseTransfer::ExpireFailedDownloads>(this),
        "ExpireFailedDownloads");
    strategy_task_ = std::make_shared<ScheduledTask>(
        thread, interval(TS_change_strategy_interval, 10),
        new ScheduledTaskCallback<BaseTransfer, &BaseTransfer::ChangeStrategy>(this),
        "ChangeStrategy");
}

std::vector<ScheduledTask*> BaseTransfer::GetTasks() const {
    // The connect task stands for all five, since CreateTasks makes them together. The pointers
    // returned are borrowed and end when the tasks are replaced or the transfer goes.
    if (!connect_task_) return {};
    return {connect_task_.get(), peer_stat_task_.get(), reset_error_task_.get(),
            expire_failed_task_.get(), strategy_task_.get()};
}

void BaseTransfer::ScheduleTask(const std::shared_ptr<ScheduledTask>& task, const char* reason) {
    if (task) task->Schedule(reason);
}

// With an interval of 1 and a last run at 100, a call at 101 runs the task at once (101 - 100 >=
// 1), while a second call still at 100 gives 0 and only schedules it.
void BaseTransfer::RunConnectTaskSoon(const char* reason) {
    if (!connect_task_) return;
    const int64_t interval = ReadInterval(TS_connect_more_peers_interval, 1);
    if (task_thread_ != nullptr && task_thread_->Now() - connect_task_->GetLastRun() >= interval) {
        connect_task_->RunNow(reason);
        return;
    }
    ScheduleTask(connect_task_, reason);
}

bool BaseTransfer::IsFilesControllerLoaded() const {
    return files_controller_ && files_controller_->IsInitialized();
}

bool BaseTransfer::IsLinkOnlyKey() const {
    const FolderKey* key = GetFolderKey();
    // Without a key the answer is false, so such a transfer still gets to ask CreateDiscovery.
    return key != nullptr && key->IsInvitation();
}

void BaseTransfer::StartDiscovery() {
    CoreLock lock;
    // A running discovery is kept, so repeated calls are harmless. When CreateDiscovery gave null,
    // the next call tries again.
    if (discovery_ || IsLinkOnlyKey()) return;
    discovery_ = CreateDiscovery();
}

void BaseTransfer::StopDiscovery() {
    CoreLock lock;
    discovery_.reset();
    // No tracker is asked for this folder now: none is out of reach.
    GetFolderState().ClearTrackerWarning();
    for (const std::shared_ptr<SyncPeer>& peer : peers_) peer->ResetConnectionState();
    // Must follow the resets above: it counts the peers by their state and tells the listeners if
    // the last online one went.
    UpdateOnlinePeers();
}

void BaseTransfer::RestartDiscovery() {
    StopDiscovery();
    // Before the files controller is loaded this only stops; OnControllerReady finds the peers
    // later.
    if (IsFilesControllerLoaded()) StartDiscovery();
}

void BaseTransfer::Start(int32_t keep_state) {
    CoreLock lock;
    FolderState& state = GetFolderState();
    // With 0, a transfer that is not stopped returns here, even if it has no discovery. A non-zero
    // value goes on and leaves a stopped flag set.
    if (keep_state == 0) {
        if (!state.IsStopped()) return;
        state.ClearStopped();
    }
    if (IsFilesControllerLoaded()) StartDiscovery();
    // A paused transfer gets its discovery but not its connect task; Unpause schedules that once
    // the last reason is gone.
    if (!state.IsPausedBy(FolderState::kAnyPauseReason))
        ScheduleTask(connect_task_, "BaseTransfer::Start");
    LogMessage(LOG_CORE, "SF[%s]: Start synchronization", TransferLogName().c_str());
}

void BaseTransfer::Stop(int32_t keep_state) {
    CoreLock lock;
    LogMessage(LOG_CORE, "SF[%s]: Stop synchronization", TransferLogName().c_str());
    // Set before the discovery goes, so listeners told of the lost peers already find the transfer
    // stopped. StopDiscovery takes the core lock again, so the lock must allow nesting on one
    // thread.
    if (keep_state == 0) GetFolderState().SetStopped();
    StopDiscovery();
}

void BaseTransfer::Pause(int32_t reason, const std::string& text) {
    FolderState& state = GetFolderState();
    // Read before the flag is added, to tell the first reason from a further one. Paused by the
    // user (2) and then by the core (1), the transfer resumes only after both are removed, in
    // whichever order.
    const bool was_paused = state.IsPausedBy(FolderState::kAnyPauseReason);
    state.AddPauseFlags(static_cast<uint32_t>(reason));
    if (was_paused) return;
    for (const std::shared_ptr<SyncPeer>& peer : peers_) peer->ClearFileRequests();
    listeners_.Notify(&SyncCoreListener::OnTransferPaused, this);
    LogMessage(LOG_CORE, "SF[%s]: paused: %s", TransferLogName().c_str(), text.c_str());
}

void BaseTransfer::Unpause(int32_t reason) {
    FolderState& state = GetFolderState();
    const bool was_paused = state.IsPausedBy(FolderState::kAnyPauseReason);
    state.RemovePauseFlags(static_cast<uint32_t>(reason));
    // Returns when nothing was paused, so a surplus call does not announce a resume, and when
    // another reason still holds.
    if (!was_paused || state.IsPausedBy(FolderState::kAnyPauseReason)) return;
    // A stopped transfer is left alone here; Start schedules the task when it is brought back.
    if (!state.IsStopped()) ScheduleTask(connect_task_, "BaseTransfer::Unpause");
    listeners_.Notify(&SyncCoreListener::OnTransferResumed, this);
}

void BaseTransfer::UpdateOnlinePeers() {
    // Kept before the recount, as only crossing zero is told: 0 to 3 or 1 to 0 notifies, 2 to 1
    // does not.
    const bool had_online = online_peers_ > 0;
    online_peers_ = 0;
    int32_t busy = 0;
    for (const std::shared_ptr<SyncPeer>& peer : peers_) {
        if (!peer->IsOnline()) continue;
        ++online_peers_;
        if (peer->exchanging()) ++busy;
    }
    // Set before the notification, so listeners that read the figures find the new busy count.
    figures_.SetBusyPeers(busy);
    if (had_online != (online_peers_ > 0))
        listeners_.Notify(&SyncCoreListener::OnTransferStatusChanged, this);
}

ConcurrentMergeController& BaseTransfer::GetMergeQueue() {
    if (!merge_queue_)
        merge_queue_ = std::make_unique<ConcurrentMergeController>(GetStateSettings());
    return *merge_queue_;
}
