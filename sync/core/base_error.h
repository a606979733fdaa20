// Error and warning records: BaseError is shared by the core's own records and
// by folder errors; the BaseCoreError family are the records CoreState keeps,
// one per SYNC_ERROR code. A core record starts pending and is announced only
// once its delay has passed; it may be given a removal time (expiring).
//
// Times: "created" and "expiry" are core seconds-clock values (steady, used for
// delays); "time" is Unix seconds, shown with the record.
//
// Threads: records are made, changed and read on the core message thread or
// under the core lock.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sync/settings/sync_error.h"

class BencodedDict;

// The clocks records read. Both default to the process-wide cached clocks;
// tests put in their own.
struct ErrorClock {
    using Fn = int64_t (*)();
    static int64_t Now();      // core seconds clock
    static int64_t UnixNow();  // Unix seconds
    // Null restores the default.
    static void Set(Fn steady, Fn wall);
};

class BaseError {
public:
    enum ErrorType : int32_t { kNone = 0, kError = 1, kWarning = 2 };

    virtual ~BaseError() = default;
    // Type 1 or 2, a time, and no passed removal time.
    virtual bool IsActive() const;

    ErrorType GetType() const { return type_; }
    int64_t GetTime() const { return time_; }
    bool IsActivated() const { return activated_ != 0; }
    void SetActivated(bool on) { activated_ = on ? 1 : 0; }
    bool IsExpiring() const { return expiring_ != 0; }
    void ClearExpiring() { expiring_ = 0; }
    // Keeps an earlier removal time when one is set.
    void ExpireAfter(int64_t seconds);
    int64_t GetDelay() const { return delay_; }
    int64_t GetCreated() const { return created_; }
    int64_t GetExpiry() const { return expiry_; }

protected:
    BaseError(ErrorType type, int64_t delay);

    ErrorType type_;
    int64_t time_;
    uint8_t activated_ = 1;
    uint8_t expiring_ = 0;
    int64_t delay_;
    int64_t created_;
    int64_t expiry_ = 0;
};

class IPrioritized {
public:
    virtual ~IPrioritized() = default;
    virtual void SetPriority(int32_t priority) { priority_ = priority; }
    int32_t GetPriority() const { return priority_; }

private:
    int32_t priority_ = 0;
};

// Gives a record class its fixed code, for checked down-casts.
template <SYNC_ERROR Code>
struct ConstErrorCode {
    static constexpr SYNC_ERROR kCode = Code;
};

class CoreError;
class CoreWarning;

// Always held by std::shared_ptr (made with std::make_shared).
class BaseCoreError : public BaseError,
                      public std::enable_shared_from_this<BaseCoreError>,
                      public IPrioritized {
public:
    BaseCoreError(ErrorType type, SYNC_ERROR code, std::string text, int64_t delay);

    virtual bool HasExtra() const { return false; }
    virtual void WriteExtra(BencodedDict& /*extra*/) const {}
    virtual std::shared_ptr<CoreError> AsCoreError() = 0;
    virtual std::shared_ptr<CoreWarning> AsCoreWarning() = 0;

    SYNC_ERROR GetCode() const { return code_; }
    // The record's own text, else the code's text.
    std::string GetText() const;
    // The record's own text; empty when it has none.
    const std::string& GetOwnText() const { return text_; }

    // The record as the class of that code, or null when the code differs.
    template <class T>
    static std::shared_ptr<T> Cast(const std::shared_ptr<BaseCoreError>& record) {
        if (!record || record->GetCode() != T::kCode) return nullptr;
        return std::dynamic_pointer_cast<T>(record);
    }

protected:
    SYNC_ERROR code_;
    std::string text_;
};

class CoreError : public BaseCoreError {
public:
    CoreError(SYNC_ERROR code, std::string text, int64_t delay)
        : BaseCoreError(kError, code, std::move(text), delay) {}
    std::shared_ptr<CoreError> AsCoreError() override;
    std::shared_ptr<CoreWarning> AsCoreWarning() override { return nullptr; }
};

class CoreWarning : public BaseCoreError {
public:
    CoreWarning(SYNC_ERROR code, std::string text, int64_t delay)
        : BaseCoreError(kWarning, code, std::move(text), delay) {}
    std::shared_ptr<CoreError> AsCoreError() override { return nullptr; }
    std::shared_ptr<CoreWarning> AsCoreWarning() override;
};

// Which watched disks run short: 1 the default folders location, 2 the
// downloads folder, 3 both.
class CoreWarningFreeSpace : public CoreWarning,
                             public ConstErrorCode<SE_RUNNING_OUT_OF_FREE_SPACE> {
public:
    CoreWarningFreeSpace(int32_t scope, int64_t delay);
    bool IsActive() const override { return CoreWarning::IsActive() && scope_ != 0; }
    bool HasExtra() const override { return true; }
    void WriteExtra(BencodedDict& extra) const override;
    // A new scope of at most 3 is stored with a fresh time.
    void SetScope(int32_t scope);
    int32_t GetScope() const { return scope_; }

private:
    int32_t scope_;
};

class CoreWarningErrorsSet : public CoreWarning {
public:
    CoreWarningErrorsSet(SYNC_ERROR code, int64_t delay) : CoreWarning(code, "", delay) {}
    bool IsActive() const override { return CoreWarning::IsActive() && !errors_.empty(); }
    bool HasExtra() const override { return true; }
    void WriteExtra(BencodedDict& extra) const override;
    void SetErrors(const std::vector<SYNC_ERROR>& codes);
    const std::set<SYNC_ERROR>& GetErrors() const { return errors_; }

private:
    std::set<SYNC_ERROR> errors_;
};

class CoreWarningMasterFolderError : public CoreWarningErrorsSet,
                                     public ConstErrorCode<SE_MASTER_FOLDER_ERROR> {
public:
    CoreWarningMasterFolderError(const std::vector<SYNC_ERROR>& codes, int64_t delay)
        : CoreWarningErrorsSet(SE_MASTER_FOLDER_ERROR, delay) {
        SetErrors(codes);
    }
};

// The state files that could not be read or written; active while any is.
class SettingsFilesError : public CoreError, public ConstErrorCode<SE_SETTINGS_NO_ACCESS> {
public:
    explicit SettingsFilesError(int64_t delay = 5);
    bool IsActive() const override { return !files_.empty(); }
    void AddFile(const std::string& name) { files_.insert(name); }
    void RemoveFile(const std::string& name) { files_.erase(name); }
    const std::set<std::string>& GetFiles() const { return files_; }

private:
    std::set<std::string> files_;
};
