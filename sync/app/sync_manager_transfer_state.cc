// A transfer joins the core's run state when it is registered: one added
// while the core is paused or stopped starts so. A folder finds its peers
// once its files controller has loaded, unless it is stopped.
#include "sync/app/sync_manager.h"
#include "sync/core/core_lock.h"
#include "sync/transfer/base_transfer.h"

void SyncManager::ApplyCoreRunState(BaseTransfer* transfer) {
    CoreLock lock;
    FolderState& state = transfer->GetFolderState();
    if (!pause_state_.Empty() && !transfer->IsServiceFolder())
        state.AddPauseFlags(static_cast<uint32_t>(kGlobalPauseReason));
    if (IsStopped()) state.SetStopped();
}
