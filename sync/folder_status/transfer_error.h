// The records of the problems a shared folder shows its user: errors (a
// result code raised for one part of the folder, its scope) and warnings (a
// kind of trouble with files or peers, told by the warning type). The folder
// state keeps the live records of a folder in a list, asks them to check
// themselves again, saves the persistent ones into the folder's record and
// turns them into the dictionaries the user interface and the API read. The
// warnings that carry files, trees or a peer are in transfer_warning.h.
//
// The stored record is one bencoded dictionary per record, its keys streamed
// in a fixed order (readers look them up by name):
//   errors   "type" 1, "last_updated", "error_scope", "error" (the code's
//            name, not its number), "description", and "is_critical" 1 last
//            for a critical error;
//   warnings "type" 2, "last_updated", "warning_type", "ignored", then the
//            class's own keys.
// "last_updated" is written as an unsigned 32-bit number (the low 32 bits of
// the Unix seconds). FromRecord rebuilds a record through the creator table
// and drops what no creator takes or what is not active.
//
// Records are made with std::make_shared and held through shared pointers
// only.
//
// Threads: records are made, read and changed on the core message thread or
// under the core lock; ErrorHandler is called there too.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sync/core/base_error.h"
#include "sync/settings/sync_error.h"

class BaseFileEntryError;
class BencodedDict;
class FolderStateOwner;
class JobActivityMonitor;
class SyncSerializer;
class TransferError;
class TransferWarning;

// Which part of a folder raised an error: 1 the folder itself, 2 its access,
// 3 its disk space, 4 its databases, 5 its location and marker file, 6
// transfer jobs (the only scope whose errors are saved), 7 per-file errors,
// 8 stuck jobs. The transfer object's own reporter has scope 0.
using ErrorScope = int32_t;
constexpr ErrorScope kFirstErrorScope = 1;
constexpr ErrorScope kLastErrorScope = 8;
constexpr ErrorScope kFolderErrorScope = 1;
constexpr ErrorScope kDiskSpaceErrorScope = 3;
constexpr ErrorScope kDatabaseErrorScope = 4;
constexpr ErrorScope kLocationErrorScope = 5;
constexpr ErrorScope kSavedErrorScope = 6;
constexpr ErrorScope kFileEntryErrorScope = 7;
constexpr ErrorScope kStuckJobsErrorScope = 8;

class BaseTransferError : public BaseError, public std::enable_shared_from_this<BaseTransferError> {
public:
    // Writes the class's details for the user interface.
    virtual void FillData(BencodedDict& data, FolderStateOwner& owner) const;
    // Checks the record again: 0 drop it, 1 unchanged, 2 changed.
    virtual int32_t Refresh(FolderStateOwner& owner) = 0;
    // How many items the record stands for (the user interface's "size").
    virtual int64_t GetCount() const { return 1; }
    // Writes the stored record.
    void Serialize(SyncSerializer& out) const;
    // Writes the user interface's dictionary; "data" only `with_data`.
    virtual void ToDict(BencodedDict& out, FolderStateOwner& owner, bool with_data) const;
    // Folds the other record into this one; true when it was of this kind.
    virtual bool Merge(const std::shared_ptr<BaseTransferError>& other) = 0;
    virtual bool IsCritical() const { return false; }
    // Whether the folder state saves it.
    virtual bool IsPersistent() const = 0;
    // The other is the same error or warning; false for null.
    virtual bool Equals(const std::shared_ptr<BaseTransferError>& other) const = 0;
    virtual std::string ToString() const = 0;

    // The record as an error (type 1) or as a warning (type 2), else null.
    std::shared_ptr<TransferError> AsError();
    std::shared_ptr<TransferWarning> AsWarning();

    int64_t GetLastUpdated() const { return time_; }
    void SetLastUpdated(int64_t seconds) { time_ = seconds; }

    // The record a stored dictionary describes, or null when no creator takes
    // it or it is not active.
    static std::shared_ptr<BaseTransferError> FromRecord(const BencodedDict& record);

protected:
    explicit BaseTransferError(ErrorType type) : BaseError(type, 0) {}
    // "type" and "last_updated" as stored.
    explicit BaseTransferError(const BencodedDict& record);

    // The record's keys after "type" and "last_updated", in their order.
    virtual void SerializeKeys(SyncSerializer& out) const = 0;
};

class TransferError : public BaseTransferError {
public:
    TransferError(ErrorScope scope, SYNC_ERROR code, std::string description)
        : BaseTransferError(kError),
          scope_(scope),
          code_(code),
          description_(std::move(description)) {}
    explicit TransferError(const BencodedDict& record);
    // Takes a stored error of type 1 that has "error_scope".
    static std::shared_ptr<TransferError> Create(const BencodedDict& record);

    bool IsActive() const override;
    void FillData(BencodedDict& data, FolderStateOwner& owner) const override;
    int32_t Refresh(FolderStateOwner& owner) override;
    bool Merge(const std::shared_ptr<BaseTransferError>& other) override;
    bool IsPersistent() const override { return scope_ == kSavedErrorScope; }
    bool Equals(const std::shared_ptr<BaseTransferError>& other) const override;
    std::string ToString() const override;
    // The reporter's description, else the code's text.
    virtual std::string GetDescription() const;
    // "<code's text> (<description>)", or the code's text alone.
    virtual std::string GetMessage() const;
    // What the user should look at to clear the error, or empty: a store
    // that refuses the folder's account names no cause of its own.
    std::string GetAdvice() const;

    ErrorScope GetScope() const { return scope_; }
    SYNC_ERROR GetCode() const { return code_; }
    const std::string& GetOwnDescription() const { return description_; }

protected:
    void SerializeKeys(SyncSerializer& out) const override;
    // Type 1 with the same scope, code and description, or this very record.
    bool HasSameContent(const std::shared_ptr<BaseTransferError>& other) const;

private:
    ErrorScope scope_;
    SYNC_ERROR code_;
    std::string description_;
};

// What the folder's error reporters raise: it stops the folder's downloads.
class TransferCriticalError final : public TransferError {
public:
    using TransferError::TransferError;
    // Takes a stored error of type 1 with "is_critical" set.
    static std::shared_ptr<TransferCriticalError> Create(const BencodedDict& record);

    bool IsCritical() const override { return true; }
    bool Equals(const std::shared_ptr<BaseTransferError>& other) const override;

protected:
    void SerializeKeys(SyncSerializer& out) const override;
};

// The folder's per-file error aggregate (scope 7); never saved.
class TransferErrorFileEntry final : public TransferError {
public:
    explicit TransferErrorFileEntry(std::shared_ptr<BaseFileEntryError> file_error);

    bool IsActive() const override;
    int32_t Refresh(FolderStateOwner& owner) override;
    bool Merge(const std::shared_ptr<BaseTransferError>& other) override;
    bool Equals(const std::shared_ptr<BaseTransferError>& other) const override;
    std::string GetDescription() const override;
    std::string GetMessage() const override;

    const std::shared_ptr<BaseFileEntryError>& GetFileError() const { return file_error_; }

private:
    std::shared_ptr<BaseFileEntryError> file_error_;
};

// Internal tasks of the folder that take too long (scope 8); never saved.
class TransferErrorStuckJobs final : public TransferError {
public:
    explicit TransferErrorStuckJobs(std::shared_ptr<JobActivityMonitor> monitor);

    int32_t Refresh(FolderStateOwner& owner) override;
    bool Merge(const std::shared_ptr<BaseTransferError>& other) override;
    bool Equals(const std::shared_ptr<BaseTransferError>& other) const override;
    std::string GetDescription() const override;

private:
    std::shared_ptr<JobActivityMonitor> monitor_;
};

class TransferWarning : public BaseTransferError {
public:
    bool IsActive() const override;
    void ToDict(BencodedDict& out, FolderStateOwner& owner, bool with_data) const override;
    int32_t Refresh(FolderStateOwner& owner) override;
    bool Merge(const std::shared_ptr<BaseTransferError>& other) override;
    bool IsPersistent() const override { return false; }
    // Any two warnings of one type are equal.
    bool Equals(const std::shared_ptr<BaseTransferError>& other) const override;
    std::string ToString() const override;

    int32_t GetWarningType() const { return warning_type_; }
    bool IsIgnored() const { return ignored_; }
    void SetIgnored(bool ignored) { ignored_ = ignored; }

protected:
    explicit TransferWarning(int32_t warning_type)
        : BaseTransferError(kWarning), warning_type_(warning_type) {}
    explicit TransferWarning(const BencodedDict& record);
    void SerializeKeys(SyncSerializer& out) const override;
    // A warning of type 2 with this one's warning type.
    bool IsSameType(const std::shared_ptr<BaseTransferError>& other) const;

private:
    int32_t warning_type_;
    bool ignored_ = false;
};

// Implemented by the folder state.
class ErrorHandler {
public:
    // Runs a report where the handler's records live: at once on that core's
    // message thread or under the core lock, else posted there. Any thread
    // may call it. The default is the program's core.
    virtual void RunInHandlerThread(std::function<void()> task);

    // Adds the record, or folds it into an equal one already kept.
    virtual void AddError(const std::shared_ptr<BaseTransferError>& error) = 0;
    // Removes the first error of that scope and code.
    virtual void RemoveError(ErrorScope scope, SYNC_ERROR code) = 0;
    // Removes every error of that scope.
    virtual void RemoveErrors(ErrorScope scope) = 0;

protected:
    ~ErrorHandler() = default;
};
