#include "sync/transfer/base_transfer.h"

#include "sync/core/folder_key.h"
#include "sync/core/sync_core_listener.h"
#include "sync/fs/folder_entry_view.h"
#include "sync/fs/sync_files_controller.h"

void BaseTransfer::SecondsTick() {
    FolderState& state = GetFolderState();
    state.RecheckErrors();
    const int32_t code = static_cast<int32_t>(state.GetErrorCode());
    if (code == reported_error_code_) return;
    reported_error_code_ = code;
    listeners_.Notify(&SyncCoreListener::OnFolderError, this, code);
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

std::string BaseTransfer::GetStateLogName() const {
    const FolderKey* key = GetFolderKey();
    return key != nullptr ? key->ToTString() : FolderKey::LogStub().ToTString();
}

std::shared_ptr<TransferSettings> BaseTransfer::GetStateSettings() const {
    return files_controller_ ? files_controller_->GetSettings() : nullptr;
}

FileEntryLink BaseTransfer::FindLocalEntry(const std::string& local_path) const {
    if (!files_controller_) return FileEntryLink();
    return MakeFileEntryLink(files_controller_->FindLocalEntry(local_path));
}

FileEntryLink BaseTransfer::FindEntry(const std::string& relative_path) const {
    if (!files_controller_) return FileEntryLink();
    return MakeFileEntryLink(files_controller_->FindEntry(relative_path));
}

bool BaseTransfer::GetPeerSyncResult(const PeerID& /*peer*/, SYNC_ERROR* /*result*/) const {
    return false;
}

void BaseTransfer::ScheduleUpdatePeersStat(const char* /*reason*/) {}
