/*
 * Implements the records of a folder's errors and warnings: how they are compared, refreshed,
 * saved, read back and shown. Saving runs through BaseTransferError::Serialize, which writes the
 * shared keys and lets each class add its own in SerializeKeys. FromRecord goes the other way and
 * offers a stored dictionary to one Create after another until one accepts it. The keys written
 * and the keys tested in Create must therefore stay in step, or a saved record comes back as
 * another class or not at all. ToDict fills a separate dictionary, with the details only on
 * request.
 */
#include "sync/folder_status/transfer_error.h"

#include <array>

#include "sync/core/core_message_thread.h"
#include "sync/core/work/job_activity_monitor.h"
#include "sync/folder_status/file_entry_error.h"
#include "sync/folder_status/transfer_warning.h"
#include "sync/logging/pnlog.h"
#include "sync/util/benc_entity.h"
#include "sync/util/strfmt.h"
#include "sync/util/string/utf8.h"
#include "sync/util/sync_serializer.h"

namespace {

// Descriptions come from reporters and from stored records: a byte that is
// no part of a well-formed UTF-8 character is written as '?', so that the
// record stays valid text.
std::string RepairUtf8(const std::string& text) {
    if (IsValidUtf8(text.c_str())) return text;
    std::string repaired;
    repaired.reserve(text.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.c_str());
    size_t i = 0;
    // The scan ends at a zero byte as well as at the end of the text. A sequence cut off by the
    // end fails the length test: "a" followed by a lone 0xC3 becomes "a?".
    while (i < text.size() && bytes[i] != 0) {
        const int length = Utf8SequenceLength(bytes[i]);
        uint32_t value = 0;
        if (length > 0 && i + static_cast<size_t>(length) <= text.size() &&
            Utf8DecodeSequence(bytes + i, length, &value) && !IsSurrogateD800(value)) {
            repaired.append(text, i, static_cast<size_t>(length));
            i += static_cast<size_t>(length);
        } else {
            repaired += '?';
            // Only one byte is skipped, so a good character right after a broken one survives: the
            // bytes 0xC3 0x28 give "?(".
            ++i;
        }
    }
    return repaired;
}

bool IsValidScope(ErrorScope scope) {
    return scope >= kFirstErrorScope && scope <= kLastErrorScope;
}

using Creator = std::shared_ptr<BaseTransferError> (*)(const BencodedDict& record);

template <class T>
std::shared_ptr<BaseTransferError> Make(const BencodedDict& record) {
    // Each Create returns a link to its own class; this wrapper converts it to the base link, so
    // that all of them fit one table of function pointers.
    return T::Create(record);
}

}  // namespace

// ---- BaseTransferError -----------------------------------------------------

BaseTransferError::BaseTransferError(const BencodedDict& record) : BaseError(kNone, 0) {
    const int32_t type = record.GetInt("type", 0);
    // A record without a type reads as 0 and trips this assertion, but the object is still built;
    // the class's Create has to test the type beforehand.
    SOFT_ASSERT(type == kError || type == kWarning);
    type_ = static_cast<ErrorType>(type);
    time_ = record.GetInt64("last_updated", 0);
}

void BaseTransferError::FillData(BencodedDict& /*data*/, FolderStateOwner& /*owner*/) const {}

void BaseTransferError::Serialize(SyncSerializer& out) const {
    out.AppendToken(SyncSerializer::DictBegin);
    out.AppendString("type").AppendInt(type_);
    out.AppendString("last_updated").AppendUInt(static_cast<uint32_t>(time_));
    // The derived class's keys must land between the begin and end tokens, which is why subclasses
    // override SerializeKeys and not this method.
    SerializeKeys(out);
    out.AppendToken(SyncSerializer::DictEnd);
}

void BaseTransferError::ToDict(BencodedDict& out, FolderStateOwner& owner, bool with_data) const {
    out.SetInt64("type", type_);
    out.SetInt64("last_updated", time_);
    out.SetInt64("size", GetCount());
    if (!with_data) return;
    out.AddDict("data");
    if (BencodedDict* data = out.GetDict("data")) FillData(*data, owner);
}

std::shared_ptr<TransferError> BaseTransferError::AsError() {
    if (type_ != kError) return nullptr;
    // shared_from_this() needs the record to be held by a shared_ptr already, so this cannot be
    // called on a record on the stack or from a constructor.
    return std::dynamic_pointer_cast<TransferError>(shared_from_this());
}

std::shared_ptr<TransferWarning> BaseTransferError::AsWarning() {
    if (type_ != kWarning) return nullptr;
    return std::dynamic_pointer_cast<TransferWarning>(shared_from_this());
}

std::shared_ptr<BaseTransferError> BaseTransferError::FromRecord(const BencodedDict& record) {
    // Tried in this order; the first that takes the record makes it. Every
    // file-list warning that the folder state saves once ignored has one, so
    // that the user's choice survives a restart.
    static const std::array<Creator, 13> kCreators = {
        &Make<TransferCriticalError>,           &Make<TransferError>,
        &Make<TransferWarningConflict>,         &Make<TransferWarningFileLocked>,
        &Make<TransferWarningFileModified>,     &Make<TransferWarningPeerTimeDiff>,
        &Make<TransferWarningWriteACL>,         &Make<TransferWarningNoSource>,
        &Make<TransferWarningInvalidatedFiles>, &Make<TransferWarningReadACL>,
        &Make<TransferWarningFilePermissions>,  &Make<TransferWarningSetModificationTIme>,
        &Make<TransferWarningInvalidFileName>,
    };
    // The critical error has to be tried before the plain one: a critical record also carries
    // "error_scope", so TransferError would accept it and its critical mark would be lost.
    for (Creator create : kCreators) {
        std::shared_ptr<BaseTransferError> made = create(record);
        if (!made) continue;
        // The first class to accept the record settles the matter. If what it made is not active,
        // the record is dropped and no later class is tried.
        return made->IsActive() ? made : nullptr;
    }
    return nullptr;
}

// ---- TransferError ---------------------------------------------------------

TransferError::TransferError(const BencodedDict& record)
    : BaseTransferError(record),
      scope_(record.GetInt("error_scope", 0)),
      code_(record.Find("error") ? SyncErrorFromName(record.GetText("error")) : SE_INVALID_ERROR),
      description_(record.GetText("description")) {
    // A scope out of range is only asserted here. IsActive() then returns false, and that makes
    // FromRecord drop the record.
    SOFT_ASSERT(IsValidScope(scope_));
}

std::shared_ptr<TransferError> TransferError::Create(const BencodedDict& record) {
    if (record.GetInt("type", 0) != kError || record.Find("error_scope") == nullptr) return nullptr;
    return std::make_shared<TransferError>(record);
}

bool TransferError::IsActive() const {
    return BaseError::IsActive() && IsValidScope(scope_) && code_ != SE_NO_ERROR;
}

void TransferError::FillData(BencodedDict& data, FolderStateOwner& /*owner*/) const {
    data.SetInt("error_scope", scope_);
    data.SetInt("error", code_);
    // Goes through GetDescription(), so a subclass's own text, or the text of the code when no
    // description was given, is what gets shown.
    data.SetText("description", GetDescription());
    const std::string advice = GetAdvice();
    if (!advice.empty()) data.SetText("advice", advice);
}

int32_t TransferError::Refresh(FolderStateOwner& /*owner*/) {
    return 1;
}

bool TransferError::Merge(const std::shared_ptr<BaseTransferError>& /*other*/) {
    return false;
}

bool TransferError::HasSameContent(const std::shared_ptr<BaseTransferError>& other) const {
    if (!other || other->GetType() != kError) return false;
    if (other.get() == this) return true;
    auto* error = dynamic_cast<const TransferError*>(other.get());
    // Compares the stored description and not the text shown, and leaves the time out. File-entry
    // and stuck-job errors are all built with an empty description, so they look alike here and
    // need the further checks in their own Equals.
    return error != nullptr && error->scope_ == scope_ && error->code_ == code_ &&
           error->description_ == description_;
}

bool TransferError::Equals(const std::shared_ptr<BaseTransferError>& other) const {
    return HasSameContent(other);
}

std::string TransferError::ToString() const {
    return Strfmt_String("error=%d, scope=%d, active=%d, description=\"%s\"",
                         static_cast<int>(code_), static_cast<int>(scope_),
                         static_cast<int>(activated_), GetDescription().c_str());
}

std::string TransferError::GetDescription() const {
    // An empty description falls back to the text of the code. The field itself stays empty, which
    // keeps the comparison and the saved record free of the fallback.
    return description_.empty() ? SyncErrorToText(code_) : description_;
}

std::string TransferError::GetAdvice() const {
    if (code_ != SE_FS_NOT_MOUNTED_FOLDER) return std::string();
    // The store's answer to the folder's first look at its path: 401 and 403
    // mean it would not take the account, not that the folder is gone.
    static const char* const kRefused[] = {"failed to query folder path, error 401",
                                           "failed to query folder path, error 403"};
    for (const char* refused : kRefused) {
        // The match is on the whole text, so a reporter that changes its wording loses the advice.
        // The same message ending in 404 gives none.
        if (description_ == refused)
            return "The store refused the folder's account: check the access key, the secret, "
                   "the bucket or container, and the endpoint.";
    }
    return std::string();
}

std::string TransferError::GetMessage() const {
    if (description_.empty()) return SyncErrorToText(code_);
    return Strfmt_String("%s (%s)", SyncErrorToText(code_).c_str(), description_.c_str());
}

void TransferError::SerializeKeys(SyncSerializer& out) const {
    out.AppendString("error_scope").AppendInt(scope_);
    // The code is saved by name, which the constructor turns back with SyncErrorFromName; renaming
    // a code would cut off the records already saved.
    out.AppendString("error").AppendText(SyncErrorToName(code_));
    out.AppendString("description").AppendText(RepairUtf8(description_));
}

// ---- TransferCriticalError -------------------------------------------------

std::shared_ptr<TransferCriticalError> TransferCriticalError::Create(const BencodedDict& record) {
    const BencEntity* critical = record.Find("is_critical");
    // All three conditions are needed. A record whose mark is missing or false is refused here and
    // left to TransferError, which is next in the table.
    if (record.GetInt("type", 0) != kError || critical == nullptr || !critical->GetBool(false)) {
        return nullptr;
    }
    return std::make_shared<TransferCriticalError>(record);
}

bool TransferCriticalError::Equals(const std::shared_ptr<BaseTransferError>& other) const {
    // A plain error with the same scope, code and description is not equal to this one; the other
    // record must be critical too.
    return HasSameContent(other) && (other.get() == this || other->IsCritical());
}

void TransferCriticalError::SerializeKeys(SyncSerializer& out) const {
    TransferError::SerializeKeys(out);
    out.AppendString("is_critical").AppendInt(1);
}

// ---- TransferErrorFileEntry ------------------------------------------------

TransferErrorFileEntry::TransferErrorFileEntry(std::shared_ptr<BaseFileEntryError> file_error)
    : TransferError(kFileEntryErrorScope, SE_FILE_ENTRY, std::string()),
      file_error_(std::move(file_error)) {}

bool TransferErrorFileEntry::IsActive() const {
    // Without a file error there is nothing to describe, so such a record counts as inactive
    // whatever its scope and code.
    return TransferError::IsActive() && file_error_ != nullptr;
}

int32_t TransferErrorFileEntry::Refresh(FolderStateOwner& /*owner*/) {
    return file_error_ && file_error_->Refresh() ? 1 : 0;
}

bool TransferErrorFileEntry::Merge(const std::shared_ptr<BaseTransferError>& other) {
    // The first test shows only that both are errors with the same scope and code; whether they
    // can be joined is for the file error's own Merge to decide.
    if (!HasSameContent(other) || !file_error_) return false;
    auto* entry = dynamic_cast<const TransferErrorFileEntry*>(other.get());
    return entry != nullptr && file_error_->Merge(entry->file_error_);
}

bool TransferErrorFileEntry::Equals(const std::shared_ptr<BaseTransferError>& other) const {
    if (!HasSameContent(other)) return false;
    // A record equals itself even without a file error; two different records need one to compare.
    if (other.get() == this) return true;
    auto* entry = dynamic_cast<const TransferErrorFileEntry*>(other.get());
    return entry != nullptr && file_error_ && file_error_->Equals(entry->file_error_);
}

std::string TransferErrorFileEntry::GetDescription() const {
    return file_error_ ? file_error_->GetDescription() : std::string();
}

std::string TransferErrorFileEntry::GetMessage() const {
    return GetDescription();
}

// ---- TransferErrorStuckJobs ------------------------------------------------

TransferErrorStuckJobs::TransferErrorStuckJobs(std::shared_ptr<JobActivityMonitor> monitor)
    : TransferError(kStuckJobsErrorScope, SE_STUCK_JOBS_ACTIVITY_ERROR, std::string()),
      monitor_(std::move(monitor)) {}

int32_t TransferErrorStuckJobs::Refresh(FolderStateOwner& /*owner*/) {
    // Gives 0 when there is no monitor or no job is running, 1 when jobs run but none is newly
    // stuck, and 2 when at least one is newly stuck.
    if (!monitor_ || monitor_->GetRunningJobDescriptions().empty()) return 0;
    return monitor_->GetNewlyStuckJobs().empty() ? 1 : 2;
}

bool TransferErrorStuckJobs::Merge(const std::shared_ptr<BaseTransferError>& other) {
    // Nothing has to be copied over: the description is read from the monitor each time, so a
    // record on the same monitor already tells the same.
    return Equals(other);
}

bool TransferErrorStuckJobs::Equals(const std::shared_ptr<BaseTransferError>& other) const {
    if (!HasSameContent(other)) return false;
    if (other.get() == this) return true;
    auto* stuck = dynamic_cast<const TransferErrorStuckJobs*>(other.get());
    return stuck != nullptr && stuck->monitor_ == monitor_;
}

std::string TransferErrorStuckJobs::GetDescription() const {
    // The list starts on a line of its own, and a line break goes before each job but the first.
    // Jobs "a" and "b" give the error's text, a colon and a space, then "a" and "b" on the next
    // two lines.
    std::string jobs = "\n";
    if (monitor_) {
        bool first = true;
        for (const std::string& job : monitor_->GetRunningJobDescriptions()) {
            if (!first) jobs += '\n';
            jobs += job;
            first = false;
        }
    }
    return Strfmt_String("%s: %s", SyncErrorToText(SE_STUCK_JOBS_ACTIVITY_ERROR).c_str(),
                         jobs.c_str());
}

// ---- TransferWarning -------------------------------------------------------

TransferWarning::TransferWarning(const BencodedDict& record)
    : BaseTransferError(record),
      warning_type_(record.GetInt("warning_type", 0)),
      ignored_(record.GetInt64("ignored", 0) != 0) {
    // As with the scope of an error, a type out of range is only asserted here and makes
    // IsActive() return false.
    SOFT_ASSERT(warning_type_ >= kFirstWarningType && warning_type_ <= kLastWarningType);
}

bool TransferWarning::IsActive() const {
    return BaseError::IsActive() && warning_type_ >= kFirstWarningType &&
           warning_type_ <= kLastWarningType;
}

void TransferWarning::ToDict(BencodedDict& out, FolderStateOwner& owner, bool with_data) const {
    // The base writes the shared keys and, if asked, the details; the two warning keys are added
    // on top whether or not the details are wanted.
    BaseTransferError::ToDict(out, owner, with_data);
    out.SetInt64("warning_type", warning_type_);
    out.SetInt64("ignored", ignored_ ? 1 : 0);
}

int32_t TransferWarning::Refresh(FolderStateOwner& /*owner*/) {
    // Follows IsActive(), so a subclass that has its own idea of being active needs no Refresh of
    // its own to report 0.
    return IsActive() ? 1 : 0;
}

bool TransferWarning::Merge(const std::shared_ptr<BaseTransferError>& /*other*/) {
    return false;
}

bool TransferWarning::IsSameType(const std::shared_ptr<BaseTransferError>& other) const {
    if (!other || other->GetType() != kWarning) return false;
    auto* warning = dynamic_cast<const TransferWarning*>(other.get());
    return warning != nullptr && warning->warning_type_ == warning_type_;
}

bool TransferWarning::Equals(const std::shared_ptr<BaseTransferError>& other) const {
    // Only the type counts at this level: the ignored flag and the time play no part. A subclass
    // that may have several records of one type has to compare more.
    return IsSameType(other);
}

std::string TransferWarning::ToString() const {
    return Strfmt_String("warning=%d, ignored=%d, active=%d", static_cast<int>(warning_type_),
                         ignored_ ? 1 : 0, static_cast<int>(activated_));
}

void TransferWarning::SerializeKeys(SyncSerializer& out) const {
    out.AppendString("warning_type").AppendInt(warning_type_);
    out.AppendString("ignored").AppendInt(ignored_ ? 1 : 0);
}

// ---- ErrorHandler ----------------------------------------------------------

void ErrorHandler::RunInHandlerThread(std::function<void()> task) {
    // Passes the task on to the message thread, the one the folder's records are used on.
    RunInMessageThread(std::move(task));
}
