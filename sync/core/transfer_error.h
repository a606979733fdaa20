// The error records of a shared folder and the interface of the folder state
// that keeps them. So far only what the folder's error reporters raise: an
// error of one part of the folder (its scope) with a result code and a
// description, always critical.
//
// Threads: records are made, read and changed on the core message thread or
// under the core lock; ErrorHandler is called there too.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sync/core/base_error.h"
#include "sync/core/sync_error.h"

// Which part of a folder raised an error; reported errors use 1 to 8 (4 the
// folder databases, 5 the folder's location and its marker file).
using ErrorScope = int32_t;
constexpr ErrorScope kFirstErrorScope = 1;
constexpr ErrorScope kLastErrorScope = 8;

// Always held by std::shared_ptr (made with std::make_shared).
class BaseTransferError : public BaseError, public std::enable_shared_from_this<BaseTransferError> {
public:
    virtual bool IsCritical() const { return false; }

protected:
    explicit BaseTransferError(ErrorType type) : BaseError(type, 0) {}
};

class TransferError : public BaseTransferError {
public:
    TransferError(ErrorScope scope, SYNC_ERROR code, std::string description)
        : BaseTransferError(kError),
          scope_(scope),
          code_(code),
          description_(std::move(description)) {}

    bool IsActive() const override;
    ErrorScope GetScope() const { return scope_; }
    SYNC_ERROR GetCode() const { return code_; }
    // The reporter's description, else the code's text.
    std::string GetDescription() const;

private:
    ErrorScope scope_;
    SYNC_ERROR code_;
    std::string description_;
};

class TransferCriticalError : public TransferError {
public:
    using TransferError::TransferError;
    bool IsCritical() const override { return true; }
};

// Implemented by the folder state.
class ErrorHandler {
public:
    // Adds the record, or updates the equal one already kept.
    virtual void AddError(const std::shared_ptr<BaseTransferError>& error) = 0;
    // Removes the first error of that scope and code.
    virtual void RemoveError(ErrorScope scope, SYNC_ERROR code) = 0;
    // Removes every error of that scope.
    virtual void RemoveErrors(ErrorScope scope) = 0;

protected:
    ~ErrorHandler() = default;
};
