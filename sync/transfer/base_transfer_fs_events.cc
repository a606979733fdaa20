// What a folder does with its files controller's reports: it keeps its size
// figures current between statistics passes, wakes the tasks that act on a
// change (the statistics, the connect task, each peer's state sync), records
// conflicts and file errors in its state and passes the events on to its
// listeners. An ended file transfer frees its slot for the peers' queues. It
// also follows this device's write access with the controller's strategy,
// and hands a new priority to the folder's file transfers.
//
// Threads: core message thread (under the core lock).
#include <memory>
#include <string>

#include "sync/core/core_listener_list.h"
#include "sync/core/core_lock.h"
#include "sync/core/run_context.h"
#include "sync/core/scheduled_task.h"
#include "sync/core/sync_core_listener.h"
#include "sync/folder_status/file_entry_error.h"
#include "sync/folder_status/transfer_error.h"
#include "sync/fs/folder_entry_view.h"
#include "sync/fs/folder_strategy_keeper.h"
#include "sync/fs/strategy/files_controller_strategy.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/folder_acl.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/user_identity.h"
#include "sync/logging/pnlog.h"
#include "sync/torrent/torrent_controller.h"
#include "sync/transfer/base_transfer.h"
#include "sync/transfer/sync_peer.h"
#include "sync/util/util_helpers.h"

namespace {

const char kGotNewFilesReason[] = "OnGotNewFilesFromRemote";

}  // namespace

template <class... Params, class... Args>
void BaseTransfer::NotifyWithSize(bool size_changed, void (SyncCoreListener::*event)(Params...),
                                  Args&&... args) {
    // Each listener hears of the size right after the event that changed it.
    listeners_.ForEach([&](CoreListenerEntry& entry) {
        (entry.Get()->*event)(args...);
        if (!size_changed) return;
        if (SyncCoreListener* listener = entry.Get()) listener->OnFolderSizeChanged(this);
    });
}

// ---------------------------------------------------------------------------
// The tree

void BaseTransfer::OnLocalTreeChanged() {
    ScheduleUpdatePeersStat("OnLocalTreeChanged");
    OnLocalTreeChangedHook();
    listeners_.Notify(&SyncCoreListener::OnFolderTreeChanged, this);
    // Peers hear of the change through their state sync; a scheduled task
    // may change the list, so its end is read again each time.
    for (size_t i = 0; i < peers_.size(); ++i) {
        const std::shared_ptr<SyncPeer> peer = peers_[i];
        ScheduleTask(peer->state_sync_task(), "OnLocalTreeChanged");
    }
}

void BaseTransfer::OnGotNewFilesFromRemote() {
    OnLocalTreeChanged();
    // The files a merge brought are asked for in the next pass, not at the
    // connect task's next tick: a change across waits on no timer here.
    RunConnectTaskSoon(kGotNewFilesReason);
}

void BaseTransfer::OnControllerReady() {
    // The controller may report before the folder took it over.
    if (!GetFolderState().IsStopped()) StartDiscovery();
    // The figures the state file kept may be older than the database: a
    // crash after the folder's files were indexed, but before the state was
    // written again, left them at what they were. Loaded entries raise no
    // change of their own, so the tree the database gave is counted afresh;
    // an empty one (no database yet) leaves the kept figures to the scan.
    SyncFileEntryTree* tree = files_controller_ ? files_controller_->GetTree() : nullptr;
    if (tree != nullptr && tree->GetRoot() != nullptr && tree->GetRoot()->GetChildCount() != 0)
        ScheduleUpdatePeersStat("OnControllerReady");
    // The controller's entries draw their event ids from the core's counter
    // itself, so there is no count of its own to raise it to.
    listeners_.ForEach([this](CoreListenerEntry& entry) {
        entry.Get()->OnFilesControllerCreated(this);
        if (SyncCoreListener* listener = entry.Get()) listener->OnTransferStatusChanged(this);
    });
}

// ---------------------------------------------------------------------------
// Local changes

void BaseTransfer::OnEntryAdded(SyncFileEntry* entry) {
    if (entry == nullptr) return;
    DebugLog(LOG_FS, "SF[%s]: added \"%s\"", TransferLogName().c_str(), entry->GetPath().c_str());
    OnLocalTreeChanged();
    const bool counted = GetSizeStats().AddEntry(*entry, false, false);
    NotifyWithSize(counted, &SyncCoreListener::OnLocalFileAdded, entry, this);
}

void BaseTransfer::OnEntryUpdated(SyncFileEntry* entry) {
    if (entry == nullptr) return;
    DebugLog(LOG_FS, "SF[%s]: updated \"%s\"", TransferLogName().c_str(), entry->GetPath().c_str());
    OnLocalTreeChanged();
    listeners_.Notify(&SyncCoreListener::OnLocalFileChanged, entry, this);
}

void BaseTransfer::OnLocalFileUpdated(SyncFileEntry* entry) {
    if (entry == nullptr) return;
    OnLocalTreeChanged();
    listeners_.Notify(&SyncCoreListener::OnLocalFileUpdated, entry, this);
}

void BaseTransfer::OnEntryRemoved(SyncFileEntry* entry) {
    if (entry == nullptr) return;
    DebugLog(LOG_FS, "SF[%s]: removed \"%s\"", TransferLogName().c_str(), entry->GetPath().c_str());
    OnLocalTreeChanged();
    listeners_.Notify(&SyncCoreListener::OnLocalFileRemoved, entry, this);
}

void BaseTransfer::OnEntryMoved(SyncFileEntry* old_entry, SyncFileEntry* new_entry) {
    if (new_entry == nullptr) return;
    DebugLog(LOG_FS, "SF[%s]: moved \"%s\" to \"%s\"", TransferLogName().c_str(),
             old_entry ? old_entry->GetPath().c_str() : "", new_entry->GetPath().c_str());
    OnLocalTreeChanged();
    listeners_.Notify(&SyncCoreListener::OnFileRenamed, new_entry, old_entry, this);
}

void BaseTransfer::OnEntryChanged(SyncFileEntry* entry, int32_t /*have_count*/) {
    if (entry == nullptr) return;
    // The folder's per-file lists (the files it cannot take in, here) drop
    // or take the entry as it now is.
    const SyncFileEntryView view(*entry);
    GetFolderState().UpdateInvalidatedFilesWarning(view);
}

void BaseTransfer::OnEntryNoLongerInvalidated(SyncFileEntry* entry, uint32_t /*count*/) {
    if (entry == nullptr) return;
    const SyncFileEntryView view(*entry);
    GetFolderState().UpdateInvalidatedFilesWarning(view);
    listeners_.Notify(&SyncCoreListener::OnFileInvalidated, this, entry);
}

// ---------------------------------------------------------------------------
// Pieces and downloads

void BaseTransfer::OnPieceCountChanged(SyncFileEntry* entry, uint32_t old_count) {
    OnHavePiecesChanged(entry, old_count);
}

void BaseTransfer::OnEntryPiecesChanged(SyncFileEntry* entry, int64_t before) {
    OnHavePiecesChanged(
        entry, before < 0 ? FolderSizeStats::kUnknownCount : static_cast<uint64_t>(before));
}

void BaseTransfer::OnHavePiecesChanged(SyncFileEntry* entry, uint64_t previous) {
    if (entry == nullptr) return;
    // Listeners take the count as 32 bits; an unknown one reads as all ones.
    listeners_.Notify(&SyncCoreListener::OnFilePiecesChanged, entry, this,
                      static_cast<uint32_t>(previous));
    if (GetSizeStats().UpdateHavePieces(*entry, previous))
        listeners_.Notify(&SyncCoreListener::OnFolderSizeChanged, this);
    OnLocalTreeChanged();
    // Pieces that arrived mend the errors that listed them.
    const SyncFileEntryView view(*entry);
    GetFolderState().RemoveHavePieces(view);
}

void BaseTransfer::OnEntryComplete(SyncFileEntry* entry) {
    OnFileDownloaded(entry, true);
}

void BaseTransfer::OnEntryDownloaded(SyncFileEntry* entry, int32_t /*flags*/) {
    // A download from peers reports through OnEntryComplete once its
    // post-download work is done; what comes here a local job completed.
    OnFileDownloaded(entry, false);
}

void BaseTransfer::OnFileDownloaded(SyncFileEntry* entry, bool completed_by_download) {
    if (entry == nullptr) return;
    OnLocalTreeChanged();
    // The entry's file-system bits are its errors (path conflicts and the
    // like): a finished download marks none of them.
    if (completed_by_download) figures_.CountDownloadedFile();
    if (entry->GetType() != kEntryFile) return;
    listeners_.Notify(&SyncCoreListener::OnFileDownloaded, entry, this, completed_by_download);
    figures_.AddProgressDown(static_cast<uint64_t>(entry->GetSize()));
}

// ---------------------------------------------------------------------------
// Conflicts, errors and the archive

void BaseTransfer::OnFileConflict(SyncFileEntry* entry) {
    if (entry == nullptr) return;
    const SyncFileEntryView view(*entry);
    GetFolderState().AddConflictWarning(&view);
    listeners_.Notify(&SyncCoreListener::OnFileRenamedOnDisk, entry, this);
}

void BaseTransfer::OnPathConflict(SyncFileEntry* entry, const std::string& disk_path) {
    if (entry == nullptr) return;
    const SyncFileEntryView view(*entry);
    GetFolderState().AddConflictFileNameWarning(&view, disk_path);
}

void BaseTransfer::OnVersionArchived(const std::string& relative_path, const ByteVector& hash,
                                     uint64_t size) {
    listeners_.Notify(&SyncCoreListener::OnFileAdded, this, relative_path, hash, size);
}

void BaseTransfer::OnFileRemoved(const ByteVector& hash) {
    listeners_.Notify(&SyncCoreListener::OnFileRemoved, this, hash);
}

// A subfolder that cannot be listed, a locked file or one whose rights or
// time could not be set shows as the folder's warning naming it, for as long
// as the entry keeps that error.
void BaseTransfer::OnFSErrorChanged(SyncFileEntry* entry, uint8_t old_mask) {
    if (entry == nullptr) return;
    const SyncFileEntryView view(*entry);
    GetFolderState().AddFileError(&view);
    listeners_.Notify(&SyncCoreListener::OnFileStateChanged, this, entry,
                      static_cast<int32_t>(old_mask));
}

void BaseTransfer::OnBadSignature(const PeerID& peer, SyncFileEntry* entry, uint32_t /*batch*/) {
    if (entry != nullptr) OnBadFileSignature(FindSyncPeer(peer), *entry);
}

int32_t BaseTransfer::FindPeer(const PeerID& peer) const {
    const std::shared_ptr<SyncPeer> found = FindSyncPeer(peer);
    return found ? found->index() : -1;
}

// The folder keeps nothing of an entry's old version: its figures are
// recounted by the statistics pass the update that follows wakes.
void BaseTransfer::OnEntryAboutToChange(SyncFileEntry* /*entry*/) {}

// The copy went, not the entry: peers hear that this device no longer holds
// the file and the statistics pass counts it out of the size on disk.
void BaseTransfer::OnLocalCopyRemoved(SyncFileEntry* entry) {
    if (entry == nullptr) return;
    DebugLog(LOG_FS, "SF[%s]: local copy of \"%s\" removed", TransferLogName().c_str(),
             entry->GetPath().c_str());
    OnLocalTreeChanged();
}

// The job that failed marked the entry; the connect task sees the mark and
// arms the reset of failed files, after which the download runs again.
void BaseTransfer::OnDownloadFailed(SyncFileEntry* entry) {
    if (entry == nullptr) return;
    LogMessage(LOG_CORE, "SF[%s]: the download of %O could not be put in place",
               TransferLogName().c_str(), entry->GetFullPathFmt().get());
    nothing_to_connect_ = false;
    ScheduleTask(connect_task_, "OnDownloadFailed");
}

void BaseTransfer::OnTransferFileError(SyncFileEntry* entry, int32_t error,
                                       const std::string& text) {
    if (entry == nullptr || error == 0) return;
    LogMessage(LOG_CORE, "SF[%s]: file error of %O: %d %s", TransferLogName().c_str(),
               entry->GetFullPathFmt().get(), error, text.c_str());
    auto record = std::make_shared<FileEntryError>(error);
    record->SetFile(MakeFileEntryLink(entry), GetStateSettings());
    GetFolderState().AddError(std::make_shared<TransferErrorFileEntry>(record));
}

// Only entries stored with a file-system error come here.
void BaseTransfer::OnEntryLoaded(SyncFileEntry* entry) {
    if (entry == nullptr) return;
    const SyncFileEntryView view(*entry);
    GetFolderState().AddFileError(&view);
}

void BaseTransfer::RequestStateSave() {
    const RunContext* context = GetRunContext();
    if (context != nullptr && context->request_save) context->request_save();
}

// ---------------------------------------------------------------------------
// Scans

void BaseTransfer::OnPeriodicScanStarted(bool initial_periodic) {
    LogMessage(LOG_CORE, "SF[%s]: indexing started%s", TransferLogName().c_str(),
               initial_periodic ? " (first scan)" : "");
    listeners_.Notify(&SyncCoreListener::OnIndexingStarted, this, initial_periodic);
}

void BaseTransfer::OnPeriodicScanFinished(bool initial_periodic) {
    listeners_.Notify(&SyncCoreListener::OnIndexingFinished, this, initial_periodic);
    for (size_t i = 0; i < peers_.size(); ++i) {
        const std::shared_ptr<SyncPeer> peer = peers_[i];
        // While the first scan ran, every merge and notification was refused,
        // and each refusal counted as the task's run: scheduled, the peer
        // would hear of the whole tree only a full interval later.
        if (initial_periodic && peer->state_sync_task())
            peer->state_sync_task()->RunNow("OnPeriodicScanFinished");
        else
            ScheduleTask(peer->state_sync_task(), "OnPeriodicScanFinished");
    }
}

// ---------------------------------------------------------------------------
// Entries from peers

void BaseTransfer::OnRemoteEntryAdded(SyncFileEntry* entry) {
    if (entry == nullptr) return;
    OnGotNewFilesFromRemote();
    GetSizeStats().AddEntry(*entry, true, true);
    listeners_.Notify(&SyncCoreListener::OnRemoteFileAdded, entry, this, entry->GetOwner());
}

void BaseTransfer::OnRemoteEntryUpdated(SyncFileEntry* /*entry*/) {
    OnGotNewFilesFromRemote();
}

void BaseTransfer::OnRemoteEntryDeleted(SyncFileEntry* entry) {
    if (entry == nullptr) return;
    OnGotNewFilesFromRemote();
    listeners_.Notify(&SyncCoreListener::OnRemoteFileRemoved, entry, this, entry->GetOwner());
}

void BaseTransfer::OnGotNewFilesFromRemote(SyncFileEntry* /*entry*/) {
    OnGotNewFilesFromRemote();
}

void BaseTransfer::OnRemoteWorkDone() {
    listeners_.Notify(&SyncCoreListener::OnRemoteFilesApplied, this);
}

// ---------------------------------------------------------------------------
// File transfers

void BaseTransfer::OnTorrentEnded(const SyncFileEntryRef& entry,
                                  const std::shared_ptr<BaseFileEntryError>& error) {
    // The slot the transfer held may serve another file now; connecting may
    // change the list, so its end is read again each time.
    for (size_t i = peers_.size(); i > 0; --i) {
        if (i > peers_.size()) continue;
        const std::shared_ptr<SyncPeer> peer = peers_[i - 1];
        ConnectFilesToPeer(peer);
    }
    OnLocalTreeChanged();
    ScheduleTask(connect_task_, "OnTorrentUnloaded");
    if (!error || error->IsQuiet()) return;
    listeners_.Notify(&SyncCoreListener::OnBadHash, this, entry.Get(), error);
}

void BaseTransfer::SetPriority(int32_t priority) {
    if (priority == transfer_priority_) return;
    transfer_priority_ = priority;
    const FolderKey* key = GetFolderKey();
    const std::shared_ptr<TorrentController> torrents = GetTorrentController();
    if (key == nullptr || !torrents) return;
    torrents->SetSharePriority(priority, key->GetId());
}

// ---------------------------------------------------------------------------
// Write access

bool BaseTransfer::ChangeStrategy() {
    CoreLock lock;
    const std::shared_ptr<SyncFilesController> controller = files_controller_;
    if (!controller || !controller->IsInitialized()) return true;
    const FolderKey* key = GetFolderKey();
    if (key == nullptr) return true;
    if (key->IsManaged()) {
        // A grant whose time has not come is waited for, a second at a time.
        const auto* managed = static_cast<const ManagedFolderKey*>(key);
        const std::shared_ptr<FolderACL>& acl = managed->GetFolderACL();
        const WriteACLEntry* write = acl && managed->GetIdentity()
                                         ? acl->FindValidWriteEntry(managed->GetIdentity()->GetId())
                                         : nullptr;
        if (write != nullptr && write->GetTime() > GetCachedWallSeconds()) return false;
    }
    const bool wanted_read_only = !key->CanWrite();
    const std::shared_ptr<FilesControllerStrategy>& strategy =
        controller->GetStrategyKeeper().Get();
    const bool read_only = strategy && strategy->IsReadOnly() != 0;
    if (strategy && read_only == wanted_read_only) return true;
    const std::string name = TransferLogName();
    if (!controller->GetStrategyKeeper().IsReadyForChange()) {
        LogMessage(LOG_CORE, "SF[%s]: Reschedule strategy change, FC is busy", name.c_str());
        return false;
    }
    LogMessage(LOG_CORE, "SF[%s]: Change strategy of files controller, old: %d new: %d",
               name.c_str(), read_only ? 1 : 0, wanted_read_only ? 1 : 0);
    controller->GetStrategyKeeper().Change();
    return true;
}
