#include "sync/transfer/folder_size_stats.h"
#include "sync/transfer/sync_folder.h"

std::string SyncFolder::GetStatusName() const {
    std::string name = BaseTransfer::GetStatusName();
    if (!name.empty()) return name;
    if (GetOnlinePeers() == 0) return GetTransferStatusText(kStatusTextNoPeers);
    if (GetDownRemaining() != 0) return GetTransferStatusText(kStatusTextSyncing);
    const FolderSizeStats& sizes = GetSizeStats();
    if (sizes.GetSelectedSizeOnPeer().GetSize() == sizes.GetPayloadSizeOnDisk().GetSize())
        return GetTransferStatusText(kStatusTextSynced);
    return GetTransferStatusText(kStatusTextSyncing);
}
