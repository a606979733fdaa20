/*
 * Picks the status text a folder shows and keeps its name and event metadata in step with the log
 * and the stored record. Both setters return early on an equal value, so an unchanged name or text
 * causes no log call or save request.
 */
#include "sync/core/run_context.h"
#include "sync/core/transfer_event_handler.h"
#include "sync/transfer/folder_size_stats.h"
#include "sync/transfer/sync_folder.h"

std::string SyncFolder::GetStatusName() const {
    std::string name = BaseTransfer::GetStatusName();
    if (!name.empty()) return name;
    if (GetOnlinePeers() == 0) return GetTransferStatusText(kStatusTextNoPeers);
    if (GetDownRemaining() != 0) return GetTransferStatusText(kStatusTextSyncing);
    const FolderSizeStats& sizes = GetSizeStats();
    // Nothing is left to download here, yet the folder counts as synced only when both sizes match
    // exactly: 500 selected against 400 on disk still reads as syncing.
    if (sizes.GetSelectedSizeOnPeer().GetSize() == sizes.GetPayloadSizeOnDisk().GetSize())
        return GetTransferStatusText(kStatusTextSynced);
    return GetTransferStatusText(kStatusTextSyncing);
}

void SyncFolder::SetName(const std::string& name) {
    if (name == name_) return;
    name_ = name;
    // The log names its files after the folder.
    event_handler_->SetIdentity(folder_id_, record_.GetText("job_id"), name_);
}

std::string SyncFolder::GetEventMeta() const {
    return record_.GetText("metadata");
}

void SyncFolder::SetEventMeta(const std::string& meta) {
    if (meta == GetEventMeta()) return;
    record_.Erase("metadata");
    if (!meta.empty()) record_.SetText("metadata", meta);
    if (context_ && context_->request_save) context_->request_save();
}
