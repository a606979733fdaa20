// The errors of a folder's parts (its databases, its marker file) as the
// folder's files controller reports them: the records are kept here, the
// folder state shows the first one as the folder's error, and every change is
// logged so that a user sees why a folder stopped saving or scanning. The
// folder holds it; its reporters hold it weakly, and a folder that goes
// detaches it so that a late report reaches no state that is gone.
//
// Threads: core message thread (under the core lock).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sync/core/transfer_error.h"

class FolderState;

class FolderErrors final : public ErrorHandler {
public:
    // `log_name` names the folder in the log lines.
    FolderErrors(FolderState* state, std::string log_name)
        : state_(state), log_name_(std::move(log_name)) {}

    void AddError(const std::shared_ptr<BaseTransferError>& error) override;
    void RemoveError(ErrorScope scope, SYNC_ERROR code) override;
    void RemoveErrors(ErrorScope scope) override;

    // The kept records of one scope's code; 0 without one.
    size_t Count(ErrorScope scope, SYNC_ERROR code) const;
    bool IsEmpty() const { return errors_.empty(); }
    // Later reports are kept but reach no folder state.
    void Detach() { state_ = nullptr; }

private:
    // The folder state shows the first kept record, or no error.
    void Publish();

    FolderState* state_;
    const std::string log_name_;
    std::vector<std::shared_ptr<TransferError>> errors_;
};
