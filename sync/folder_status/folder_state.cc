/*
 * Keeps one ordered list of error and warning records beside the pause and stop flags, and answers
 * from both whether a folder may download or upload. Reports enter through AddError or, when read
 * back from storage, through Load, and most leave through EraseAt, which logs and tells the owner.
 * RecheckErrors is meant to be called regularly: it brings delayed records into view and asks the
 * visible ones whether they still hold. Positions in the list serve as ids for the user interface,
 * so each erase shifts the ids behind it, and loops that erase walk by index.
 */
#include "sync/folder_status/folder_state.h"

#include "sync/core/core_lock.h"
#include "sync/core/core_message_thread.h"
#include "sync/folder_status/file_entry_error.h"
#include "sync/folder_status/transfer_warning.h"
#include "sync/folder_status/warning_collectors.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/benc_entity.h"
#include "sync/util/sync_serializer.h"

namespace {

using RecordEvent = FolderStateOwner::RecordEvent;

// In seconds; used only while the owner has no settings to ask.
constexpr int64_t kDefaultRecheckInterval = 10;

// Save writes this key, while Load reads it only when the older "stopped_by_user" is absent.
const char kPausedKey[] = "paused";
const char kStoppedByUserKey[] = "stopped_by_user";
const char kStoppedKey[] = "stopped";
const char kErrorsKey[] = "errors";

bool IsError(const BaseTransferError& record) {
    return record.GetType() == BaseError::kError;
}

bool IsWarning(const BaseTransferError& record) {
    return record.GetType() == BaseError::kWarning;
}

// The record as an error of that scope, else null.
const TransferError* ErrorOfScope(const std::shared_ptr<BaseTransferError>& record,
                                  ErrorScope scope) {
    // The type tag is tested before the cast, so a record that calls itself a warning never counts
    // as an error of the scope, whatever its class.
    if (!IsError(*record)) return nullptr;
    auto* error = dynamic_cast<const TransferError*>(record.get());
    return error != nullptr && error->GetScope() == scope ? error : nullptr;
}

}  // namespace

// A null owner is asserted but not fatal: the methods that need the owner test for it again and do
// nothing.
FolderState::FolderState(FolderStateOwner* owner) : owner_(owner) {
    SOFT_ASSERT(owner != nullptr);
}

// Defined here because the header only forward-declares NoSourceCollector, and the unique_ptr
// member needs the complete type to destroy it.
FolderState::~FolderState() = default;

void FolderState::RunInHandlerThread(std::function<void()> task) {
    // The weak reference does not keep the thread alive. Unset and already destroyed look the same
    // here, and both fall back to the base handler.
    const std::shared_ptr<ZuveZoruzedOruruv> thread = message_thread_.lock();
    if (!thread) {
        ErrorHandler::RunInHandlerThread(std::move(task));
        return;
    }
    // With the core lock held, or on the thread itself, the task has finished when this returns.
    // Otherwise it is only queued, so a caller must not count on its effect yet, and whatever the
    // task captures must live until it runs.
    if (IsCoreLockHeld() || thread->IsCurrentThread()) {
        task();
        return;
    }
    thread->Post(std::move(task));
}

void FolderState::SetInitialState(bool client_paused, bool stopped) {
    // Only ever adds the flag: passing false does not lift a client-wide pause set earlier.
    if (client_paused) AddPauseFlags(kPausedGlobal);
    stopped_ = stopped;
}

void FolderState::SetReportedTreeHash(const ByteVector& hash) {
    // GetReportedTreeHash returns a reference to this very member, so a caller may hand it
    // straight back; the copy is then skipped.
    if (&hash != &reported_tree_hash_) reported_tree_hash_ = hash;
}

// ---- queries ---------------------------------------------------------------

bool FolderState::CanDownload() const {
    if (HasCriticalError()) return false;
    return pause_flags_ == 0 && !stopped_ && !download_paused_;
}

bool FolderState::CanTransfer() const {
    for (const std::shared_ptr<BaseTransferError>& record : records_) {
        if (!record->IsCritical()) continue;
        // A full disk stops downloads only: the folder may still serve what
        // it has.
        if (GetScopeErrorCode(kDiskSpaceErrorScope) != SE_FS_NOT_ENOUGH_FREE_SPACE) return false;
        break;
    }
    // Reached without a critical record or with the full-disk error. The upload switch is asked
    // here and not the download one, so a client that paused downloads alone keeps serving.
    return pause_flags_ == 0 && !stopped_ && !upload_paused_;
}

// Looks at warnings as well as errors, and does not ask whether a record has been activated yet.
bool FolderState::HasCriticalError() const {
    for (const auto& record : records_) {
        if (record->IsCritical()) return true;
    }
    return false;
}

bool FolderState::HasErrors() const {
    for (const auto& record : records_) {
        if (IsError(*record)) return true;
    }
    return false;
}

bool FolderState::HasWarnings() const {
    for (const auto& record : records_) {
        if (IsWarning(*record)) return true;
    }
    return false;
}

// Matches the code in any scope; FindError is the one to use when the scope matters.
bool FolderState::HasErrorCode(SYNC_ERROR code) const {
    for (const auto& record : records_) {
        auto* error = IsError(*record) ? dynamic_cast<const TransferError*>(record.get()) : nullptr;
        if (error != nullptr && error->GetCode() == code) return true;
    }
    return false;
}

bool FolderState::HasWarning(int32_t warning_type) const {
    // FindWarning answers with the list's size for "none", so any other value is a real position.
    return FindWarning(warning_type) != records_.size();
}

SYNC_ERROR FolderState::GetErrorCode() const {
    std::shared_ptr<TransferError> last = GetLastError();
    return last ? last->GetCode() : SE_NO_ERROR;
}

SYNC_ERROR FolderState::GetScopeErrorCode(ErrorScope scope) const {
    for (const auto& record : records_) {
        if (const TransferError* error = ErrorOfScope(record, scope)) return error->GetCode();
    }
    return SE_NO_ERROR;
}

std::shared_ptr<TransferError> FolderState::GetLastError() const {
    // Records are appended at the back, so the first error met from the end is the newest. A
    // report folded into an older record does not move that record.
    for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
        if (IsError(**it)) return (*it)->AsError();
    }
    return nullptr;
}

std::shared_ptr<TransferError> FolderState::FindError(ErrorScope scope, SYNC_ERROR code) const {
    for (const auto& record : records_) {
        const TransferError* error = ErrorOfScope(record, scope);
        if (error != nullptr && error->GetCode() == code) return record->AsError();
    }
    return nullptr;
}

// The index counts errors too, so it can be passed to EraseAt or compared with the ids shown to
// the user. With errors at 0 and 1 and the warning at 2, the answer is 2.
size_t FolderState::FindWarning(int32_t warning_type) const {
    for (size_t i = 0; i < records_.size(); ++i) {
        if (!IsWarning(*records_[i])) continue;
        auto* warning = dynamic_cast<const TransferWarning*>(records_[i].get());
        if (warning != nullptr && warning->GetWarningType() == warning_type) return i;
    }
    return records_.size();
}

// The result is a separate list that shares the records: erasing from the folder's list does not
// disturb a caller walking it, but changes to a record show in both.
FolderState::Records FolderState::GetErrorList() const {
    Records errors;
    for (const auto& record : records_) {
        if (IsError(*record)) errors.push_back(record);
    }
    return errors;
}

FolderState::Records FolderState::GetWarnings() const {
    Records warnings;
    for (const auto& record : records_) {
        if (IsWarning(*record)) warnings.push_back(record);
    }
    return warnings;
}

// ---- the record list -------------------------------------------------------

void FolderState::Notify(RecordEvent event, const std::shared_ptr<BaseTransferError>& record) {
    if (owner_ != nullptr) owner_->NotifyRecordEvent(event, record);
}

void FolderState::LogRecord(const char* what, const BaseTransferError& record) const {
    // Leaves early so that the record's text is not built when nobody logs it.
    if (!IsDebugLogEnabled(LOG_CORE)) return;
    const std::string name = owner_ != nullptr ? owner_->GetStateLogName() : "0000:0000";
    DebugLog(LOG_CORE, "FolderState[%s]: %s %s", name.c_str(), what, record.ToString().c_str());
}

void FolderState::LogErrorChange(const BaseTransferError& record, bool added) const {
    auto* error = IsError(record) ? dynamic_cast<const TransferError*>(&record) : nullptr;
    // Warnings stop here and appear only in the debug log.
    if (error == nullptr) return;
    // Whatever the debug mask: a user must see why a folder stopped saving
    // or scanning, and when it works again.
    const std::string name = owner_ != nullptr ? owner_->GetStateLogName() : "0000:0000";
    if (added) {
        LogMessage(LOG_CORE, "SF[%s]: folder error %d (scope %d): %s", name.c_str(),
                   static_cast<int>(error->GetCode()), static_cast<int>(error->GetScope()),
                   error->GetDescription().c_str());
    } else {
        LogMessage(LOG_CORE, "SF[%s]: folder error %d (scope %d) cleared", name.c_str(),
                   static_cast<int>(error->GetCode()), static_cast<int>(error->GetScope()));
    }
}

void FolderState::AddError(const std::shared_ptr<BaseTransferError>& error) {
    if (owner_ == nullptr || !error || !error->IsActive()) return;
    // The whole list is searched for an equal record before any merge is tried. With one loop, an
    // early record could fold in a report that a later record already equals, and the listeners
    // would hear of it twice.
    for (const auto& held : records_) {
        if (error->Equals(held)) return;
    }
    for (const auto& held : records_) {
        if (held->Merge(error)) {
            // The listeners get the new report, not the held record that absorbed it, so they see
            // just what was added.
            Notify(RecordEvent::kAdded, error);
            return;
        }
    }
    AppendError(error);
}

void FolderState::AppendError(const std::shared_ptr<BaseTransferError>& error) {
    if (!error) return;
    LogRecord("Added", *error);
    LogErrorChange(*error, true);
    records_.push_back(error);
    // A record made with a delay is listed but not announced; RecheckErrors announces it once it
    // is activated.
    if (error->IsActivated()) Notify(RecordEvent::kAdded, error);
}

size_t FolderState::EraseAt(size_t position) {
    if (position >= records_.size()) return records_.size();
    // A copy of the pointer, not a reference into the list: the record must outlive the erase to
    // be passed to the listeners.
    const std::shared_ptr<BaseTransferError> record = records_[position];
    LogRecord("Removed", *record);
    LogErrorChange(*record, false);
    records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(position));
    // A record that was never announced is not reported as removed either, so listeners do not see
    // a removal without an addition.
    if (record->IsActivated()) Notify(RecordEvent::kRemoved, record);
    // The next record has moved into this position, so a loop continues with the returned index
    // and must not add one. After the last record is erased it equals the new size and ends the
    // loop.
    return position;
}

void FolderState::RemoveError(ErrorScope scope, SYNC_ERROR code) {
    if (owner_ == nullptr) return;
    // Removes the first match only, the oldest; AppendError adds without a duplicate test, so
    // another match may remain.
    for (size_t i = 0; i < records_.size(); ++i) {
        const TransferError* error = ErrorOfScope(records_[i], scope);
        if (error != nullptr && error->GetCode() == code) {
            EraseAt(i);
            return;
        }
    }
}

void FolderState::RemoveErrors(ErrorScope scope) {
    if (owner_ == nullptr) return;
    for (size_t i = 0; i < records_.size();) {
        i = ErrorOfScope(records_[i], scope) != nullptr ? EraseAt(i) : i + 1;
    }
}

// Does not check that the record is in the list; the caller must pass a held one.
void FolderState::UpdateError(const std::shared_ptr<BaseTransferError>& error) {
    if (!error) return;
    LogRecord("Updated", *error);
    if (error->IsActivated()) Notify(RecordEvent::kUpdated, error);
}

void FolderState::RecheckErrors() {
    // Each folder's tick asks every second: without a record there is
    // nothing to look at, not even the interval setting.
    if (owner_ == nullptr || records_.empty()) return;
    const int64_t now = ErrorClock::Now();
    int64_t interval = kDefaultRecheckInterval;
    if (std::shared_ptr<TransferSettings> settings = owner_->GetStateSettings()) {
        interval = settings->Get<int>(TS_recheck_errors_interval);
    }
    // Decided once for the whole pass, so all active records are checked in the same round. With
    // an interval of 10 and the last round at 100, a call at 109 is not due and one at 110 is.
    const bool due = !records_.empty() && now - last_recheck_time_ >= interval;
    if (due) last_recheck_time_ = now;
    for (size_t i = 0; i < records_.size();) {
        const std::shared_ptr<BaseTransferError> record = records_[i];
        // Activation does not wait for the recheck interval: a record created at 100 with a delay
        // of 30 is looked at by the first call from 130 on.
        if (!record->IsActivated()) {
            // A record made with a delay shows once the delay has passed and
            // it still stands.
            if (ErrorClock::Now() < record->GetCreated() + record->GetDelay()) {
                ++i;
                continue;
            }
            record->SetActivated(true);
            if (record->Refresh(*owner_) == 0) {
                // Erased directly and not through EraseAt: the record is marked activated by now,
                // so EraseAt would announce the removal of something the listeners were never told
                // about.
                records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            Notify(RecordEvent::kAdded, record);
            ++i;
            continue;
        }
        if (!due) {
            ++i;
            continue;
        }
        // An answer of 0 means the problem is gone and 2 that the record changed; anything else
        // leaves it as it is, without an event.
        const int32_t answer = record->Refresh(*owner_);
        if (answer == 0) {
            i = EraseAt(i);
            continue;
        }
        if (answer == 2) Notify(RecordEvent::kUpdated, record);
        ++i;
    }
}

void FolderState::RemoveHavePieces(const FolderEntry& entry) {
    for (const auto& record : records_) {
        if (ErrorOfScope(record, kFileEntryErrorScope) == nullptr) continue;
        auto* holder = dynamic_cast<const TransferErrorFileEntry*>(record.get());
        if (holder == nullptr) continue;
        auto* pieces = dynamic_cast<PieceFileEntryError*>(holder->GetFileError().get());
        // A record that is not about pieces gets ERROR_NO_ERROR, which matches neither kind below,
        // so the null pointer is never used.
        const int32_t kind = pieces != nullptr ? pieces->GetKind() : ERROR_NO_ERROR;
        if (kind == ERROR_BAD_PIECE_HASH || kind == ERROR_WRITE_TO_DISK) {
            // Only the record's own content changes here; the record stays in the list and no
            // event is sent.
            pieces->RemoveHavePieces(entry);
        }
    }
}

// ---- the user interface ----------------------------------------------------

const GeneralSettings& NullFolderStateOwner::GetStateGeneralSettings() const {
    return *ProcessGeneralSettings();
}

void FolderState::SerializeErrors(BencodedList& out) const {
    SOFT_ASSERT(owner_ != nullptr);
    if (owner_ == nullptr) return;
    for (size_t i = 0; i < records_.size(); ++i) {
        if (!IsError(*records_[i])) continue;
        BencodedDict* item = out.AppendDict();
        if (item == nullptr) return;
        // The position among all records, not among the errors: after a warning at 0, the first
        // error gets id 1.
        item->SetInt64("id", static_cast<int64_t>(i));
        records_[i]->ToDict(*item, *owner_, true);
    }
}

void FolderState::SerializeWarnings(BencodedList& out, bool include_ignored, bool with_data) {
    SOFT_ASSERT(owner_ != nullptr);
    if (owner_ == nullptr) return;
    const bool show_no_source = owner_->GetStateGeneralSettings().enable_warning_no_source.load();
    for (size_t i = 0; i < records_.size();) {
        const std::shared_ptr<BaseTransferError> record = records_[i];
        if (!IsWarning(*record)) {
            ++i;
            continue;
        }
        // Each warning is refreshed here whatever the recheck interval, so reading the list can
        // shorten it. An erase happens before any later id is written, so the ids already given
        // out still fit the list when this returns.
        if (record->Refresh(*owner_) == 0 || !record->IsActive()) {
            i = EraseAt(i);
            continue;
        }
        auto* warning = dynamic_cast<const TransferWarning*>(record.get());
        // A hidden warning is only left out of the output. It keeps its place, so the ids shown
        // may have gaps.
        const bool shown = warning != nullptr && (include_ignored || !warning->IsIgnored()) &&
                           (show_no_source || warning->GetWarningType() != kWarningNoSource);
        if (shown) {
            BencodedDict* item = out.AppendDict();
            if (item == nullptr) return;
            item->SetInt64("id", static_cast<int64_t>(i));
            record->ToDict(*item, *owner_, with_data);
        }
        ++i;
    }
}

void FolderState::GetWarningInfo(BencodedDict& out, size_t position, bool with_data) const {
    SOFT_ASSERT(owner_ != nullptr);
    if (owner_ == nullptr || position >= records_.size()) return;
    // A position that holds an error leaves the output untouched. Nothing is refreshed or erased,
    // so the caller's other positions stay valid.
    if (!IsWarning(*records_[position])) return;
    records_[position]->ToDict(out, *owner_, with_data);
}

void FolderState::IgnoreWarning(size_t position) {
    if (position >= records_.size() || !IsWarning(*records_[position])) return;
    auto* warning = dynamic_cast<TransferWarning*>(records_[position].get());
    if (warning == nullptr) return;
    warning->SetIgnored(true);
    // Merging can erase records, so positions the caller still holds may be stale after this.
    MergeIgnoredWarnings();
}

void FolderState::MergeIgnoredWarnings() {
    for (int32_t type : {kWarningConflict, kWarningFileLocked, kWarningFileModified,
                         kWarningWriteAcl, kWarningReadAcl, kWarningSetModificationTime,
                         kWarningNoSource, kWarningInvalidatedFiles}) {
        MergeIgnoredWarningsOfType(type);
    }
}

void FolderState::MergeIgnoredWarningsOfType(int32_t warning_type) {
    std::shared_ptr<BaseTransferError> survivor;
    Records put_aside;
    // The first ignored warning of the type survives and the others are taken out. With matches at
    // 1, 3 and 4, the one at 3 is erased, the last slides from 4 to 3 and is erased there, and
    // both are then folded into the one at 1.
    for (size_t i = 0; i < records_.size();) {
        auto* warning = IsWarning(*records_[i])
                            ? dynamic_cast<const TransferWarning*>(records_[i].get())
                            : nullptr;
        if (warning == nullptr || warning->GetWarningType() != warning_type ||
            !warning->IsIgnored()) {
            ++i;
            continue;
        }
        if (!survivor) {
            survivor = records_[i];
            ++i;
            continue;
        }
        put_aside.push_back(records_[i]);
        i = EraseAt(i);
    }
    // Without a survivor nothing was put aside, so the null pointer is not reached.
    for (const auto& other : put_aside) survivor->Merge(other);
}

// ---- persistence -----------------------------------------------------------

void FolderState::Load(const BencodedDict& record) {
    // The presence of the older key decides, not its value: a record with "stopped_by_user" 0 and
    // "paused" 1 loads as not paused.
    const char* paused_key = record.Find(kStoppedByUserKey) ? kStoppedByUserKey : kPausedKey;
    if (record.GetInt64(paused_key, 0) != 0) AddPauseFlags(kPaused);
    stopped_ = record.GetBool(kStoppedKey, false);
    const BencodedList* errors = record.GetList(kErrorsKey);
    if (errors == nullptr) return;
    for (size_t i = 0; i < errors->GetCount(); ++i) {
        const BencodedDict* stored = errors->GetDictAt(i);
        if (stored == nullptr) continue;
        if (std::shared_ptr<BaseTransferError> made = BaseTransferError::FromRecord(*stored)) {
            // Goes past AddError's tests for activity, equality and merging, so the stored records
            // come back one for one and in their order.
            AppendError(made);
        }
    }
}

void FolderState::Save(SyncSerializer& out) const {
    // Only the user's own pause is written; a folder held by the client or by its condition alone
    // is saved as not paused.
    out.AppendString(kPausedKey).AppendInt(IsPausedBy(kPaused) ? 1 : 0);
    out.AppendString(kStoppedKey).AppendInt(stopped_ ? 1 : 0);
    out.AppendString(kErrorsKey).AppendToken(SyncSerializer::ListBegin);
    for (const auto& record : records_) {
        // Records that are not persistent are skipped, so a position in the stored list may differ
        // from the one in memory.
        if (record->IsPersistent()) record->Serialize(out);
    }
    out.AppendToken(SyncSerializer::ListEnd);
}

void FolderState::SerializeState(BencodedDict& out) const {
    // Each reason is shown on its own. Flags of 5, which is 1 for the client plus 4 for the
    // condition, give "paused" 0, "pausedGlobal" 1 and "pausedTag" 1.
    out.SetInt("paused", IsPausedBy(kPaused) ? 1 : 0);
    out.SetInt("pausedGlobal", IsPausedBy(kPausedGlobal) ? 1 : 0);
    out.SetInt("pausedTag", IsPausedBy(kPausedTag) ? 1 : 0);
    out.SetInt("uploadPaused", upload_paused_ ? 1 : 0);
    out.SetInt("downloadPaused", download_paused_ ? 1 : 0);
    out.SetInt("stopped", stopped_ ? 1 : 0);
    // Without errors the "errors" key is left out altogether, unlike in Save, which writes an
    // empty list.
    if (!HasErrors()) return;
    out.AddList("errors");
    BencodedList* errors = out.GetList("errors");
    if (errors == nullptr) return;
    for (const auto& record : records_) {
        auto* error = IsError(*record) ? dynamic_cast<const TransferError*>(record.get()) : nullptr;
        if (error == nullptr) continue;
        BencodedDict* item = errors->AppendDict();
        item->SetInt("scope", error->GetScope());
        item->SetInt("error", error->GetCode());
    }
}
