/*
 * An error is active only with a scope from 1 to 8 and a code other than SE_NO_ERROR; an empty
 * description falls back to the code's text.
 */
#include "sync/core/transfer_error.h"

bool TransferError::IsActive() const {
    return BaseError::IsActive() && scope_ >= kFirstErrorScope && scope_ <= kLastErrorScope &&
           code_ != SE_NO_ERROR;
}

std::string TransferError::GetDescription() const {
    return description_.empty() ? SyncErrorToText(code_) : description_;
}
