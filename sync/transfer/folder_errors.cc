/*
 * Keeps a list of error records, one per scope and code, and shows the code of the first in the
 * folder state. Adding and removing change the list first and then call Publish, so the state
 * follows the list. A removal that matches nothing returns before it logs or publishes.
 */
#include "sync/transfer/folder_errors.h"

#include <algorithm>

#include "sync/core/folder_state.h"
#include "sync/logging/pnlog.h"

void FolderErrors::AddError(const std::shared_ptr<BaseTransferError>& error) {
    auto record = std::dynamic_pointer_cast<TransferError>(error);
    if (!record) return;
    for (std::shared_ptr<TransferError>& kept : errors_) {
        if (kept->GetScope() == record->GetScope() && kept->GetCode() == record->GetCode()) {
            // A repeat takes the old record's place, so the order of the list stays the same, and
            // it is not logged again.
            kept = record;
            Publish();
            return;
        }
    }
    errors_.push_back(record);
    LogMessage(LOG_CORE, "SF[%s]: folder error %d (scope %d): %s", log_name_.c_str(),
               static_cast<int>(record->GetCode()), static_cast<int>(record->GetScope()),
               record->GetDescription().c_str());
    Publish();
}

void FolderErrors::RemoveError(ErrorScope scope, SYNC_ERROR code) {
    auto found = std::find_if(errors_.begin(), errors_.end(), [&](const auto& kept) {
        return kept->GetScope() == scope && kept->GetCode() == code;
    });
    if (found == errors_.end()) return;
    errors_.erase(found);
    LogMessage(LOG_CORE, "SF[%s]: folder error %d (scope %d) cleared", log_name_.c_str(),
               static_cast<int>(code), static_cast<int>(scope));
    Publish();
}

void FolderErrors::RemoveErrors(ErrorScope scope) {
    const size_t before = errors_.size();
    std::erase_if(errors_, [scope](const auto& kept) { return kept->GetScope() == scope; });
    if (errors_.size() == before) return;
    LogMessage(LOG_CORE, "SF[%s]: folder errors of scope %d cleared", log_name_.c_str(),
               static_cast<int>(scope));
    Publish();
}

size_t FolderErrors::Count(ErrorScope scope, SYNC_ERROR code) const {
    return static_cast<size_t>(std::count_if(errors_.begin(), errors_.end(), [&](const auto& kept) {
        return kept->GetScope() == scope && kept->GetCode() == code;
    }));
}

void FolderErrors::Publish() {
    if (state_ == nullptr) return;
    // With codes 5 and 7 kept in that order the state shows 5; once 5 is removed it shows 7, and 0
    // when both are gone.
    state_->SetErrorCode(errors_.empty() ? 0 : static_cast<int32_t>(errors_.front()->GetCode()));
}
