// What the folder's figures ask of the transfer, and the history event of a
// peer that got all it lacked.
#include "sync/core/sync_log_controller.h"
#include "sync/fs/availability_records.h"
#include "sync/fs/folder_entry_trees.h"
#include "sync/fs/folder_entry_view.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/transfer/base_transfer.h"
#include "sync/transfer/folder_peer_discovery.h"
#include "sync/transfer/sync_peer.h"

// Gives the folder's figures a narrow view of the transfer: each FiguresLink method forwards to
// owner_ and holds no state of its own. Questions go out for the controller, settings, key and
// speeds; events come back as a changed tree, a synced peer or a request for another pass. A null
// controller means that it is absent or still loading, so callers must check for it.
SyncFilesController* BaseTransfer::FiguresLink::GetLoadedFilesController() const {
    if (!owner_.files_controller_ || !owner_.IsFilesControllerLoaded()) return nullptr;
    return owner_.files_controller_.get();
}

std::shared_ptr<TransferSettings> BaseTransfer::FiguresLink::GetFiguresSettings() const {
    return owner_.GetStateSettings();
}

const FolderKey* BaseTransfer::FiguresLink::GetFiguresKey() const {
    return owner_.GetFolderKey();
}

uint64_t BaseTransfer::FiguresLink::GetTunnelSpeeds() const {
    return owner_.discovery_ ? owner_.discovery_->GetTotalSpeed() : 0;
}

void BaseTransfer::FiguresLink::OnSizeOnDiskChanged() {
    owner_.OnLocalTreeChanged();
}

void BaseTransfer::FiguresLink::OnSyncedWithPeer(const SyncPeer& peer) {
    owner_.RecordSyncedWithPeer(peer);
}

void BaseTransfer::FiguresLink::ScheduleFiguresPass(const char* reason) {
    owner_.ScheduleUpdatePeersStat(reason);
}

std::string BaseTransfer::FiguresLink::GetFiguresLogName() const {
    return owner_.TransferLogName();
}

// Without a history log the event is dropped, not queued for later.
void BaseTransfer::RecordSyncedWithPeer(const SyncPeer& peer) {
    std::shared_ptr<SyncLogController> history = GetHistory();
    if (!history) return;
    history->OnSyncedWithPeer(peer.peer_id().ToByteVector(), GetHistoryFolder());
}
