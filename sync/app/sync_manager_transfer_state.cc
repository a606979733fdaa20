// A transfer joins the core's run state when it is registered: one added
// while the core is paused or stopped starts so, and once the core takes
// part in the network the transfer may make its own discovery. A folder
// finds its peers once its files controller has loaded, unless it is
// stopped.
#include "sync/app/sync_manager.h"
#include "sync/core/core_lock.h"
#include "sync/keys/folder_key.h"
#include "sync/transfer/base_transfer.h"
#include "sync/transfer/sync_folder.h"

namespace {

// A key made from a secret alone speaks for this device.
void GiveKeyOwnPeerId(BaseTransfer* transfer, const PeerID& own) {
    auto* folder = dynamic_cast<SyncFolder*>(transfer);
    if (folder == nullptr) return;
    const std::shared_ptr<FolderKey>& key = folder->GetKey();
    if (key && !key->GetPeerId().IsSet()) key->SetPeerId(own);
}

void JoinNetwork(BaseTransfer* transfer, const std::shared_ptr<DataPipeThreadConfig>& config,
                 const std::string& device_name, const PeerID& own) {
    GiveKeyOwnPeerId(transfer, own);
    transfer->SetDeviceName(device_name);
    transfer->SetPipeConfig(config);
    if (!transfer->GetFolderState().IsStopped() && transfer->IsFilesControllerLoaded())
        transfer->StartDiscovery();
}

}  // namespace

void SyncManager::ApplyCoreRunState(BaseTransfer* transfer) {
    CoreLock lock;
    FolderState& state = transfer->GetFolderState();
    if (!pause_state_.Empty() && !transfer->IsServiceFolder())
        state.AddPauseFlags(static_cast<uint32_t>(kGlobalPauseReason));
    if (IsStopped()) state.SetStopped();
    if (pipe_config_) JoinNetwork(transfer, pipe_config_, GetDeviceName(), GetOwnPeerId());
}

void SyncManager::StartFolderDiscoveries() {
    CoreLock lock;
    for (BaseTransfer* transfer : all_transfers_)
        JoinNetwork(transfer, pipe_config_, GetDeviceName(), GetOwnPeerId());
}

void SyncManager::StopFolderDiscoveries() {
    CoreLock lock;
    for (BaseTransfer* transfer : all_transfers_) {
        transfer->SetPipeConfig(nullptr);
        transfer->StopDiscovery();
    }
}
