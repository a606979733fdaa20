/*
 * Implements the life of an error record: it is stamped with both clocks when made, may be given a
 * removal time, and stops being active once that passes. Ages and removal times use the steady
 * clock, so a change of the wall clock does not shift them.
 */
#include "sync/core/base_error.h"

#include <atomic>

#include "sync/util/benc_entity.h"
#include "sync/util/util_helpers.h"

namespace {
std::atomic<ErrorClock::Fn> g_steady{nullptr};
std::atomic<ErrorClock::Fn> g_wall{nullptr};
}  // namespace

int64_t ErrorClock::Now() {
    // Loaded once into a local, so a Set between the test and the call cannot leave a null pointer
    // to call.
    ErrorClock::Fn fn = g_steady.load();
    return fn ? fn() : GetCachedSteadySeconds();
}

int64_t ErrorClock::UnixNow() {
    ErrorClock::Fn fn = g_wall.load();
    return fn ? fn() : GetCachedWallSeconds();
}

void ErrorClock::Set(Fn steady, Fn wall) {
    g_steady.store(steady);
    g_wall.store(wall);
}

BaseError::BaseError(ErrorType type, int64_t delay)
    : type_(type), time_(ErrorClock::UnixNow()), delay_(delay), created_(ErrorClock::Now()) {}

bool BaseError::IsActive() const {
    if (type_ != kError && type_ != kWarning) return false;
    if (time_ == 0) return false;
    // The removal second itself no longer counts: ExpireAfter(10) at 100 leaves the record active
    // through 109 and inactive at 110.
    return !expiring_ || ErrorClock::Now() < expiry_;
}

void BaseError::ExpireAfter(int64_t seconds) {
    // Even a shorter time is ignored until ClearExpiring is called.
    if (expiring_) return;
    expiring_ = 1;
    expiry_ = ErrorClock::Now() + seconds;
}

BaseCoreError::BaseCoreError(ErrorType type, SYNC_ERROR code, std::string text, int64_t delay)
    : BaseError(type, delay), code_(code), text_(std::move(text)) {
    // BaseError starts records as activated; core records must wait out their delay first.
    activated_ = 0;
}

std::string BaseCoreError::GetText() const {
    if (!text_.empty()) return text_;
    return SyncErrorToText(code_);
}

std::shared_ptr<CoreError> CoreError::AsCoreError() {
    // shared_from_this needs a shared_ptr to own the record already, so this cannot be used on a
    // stack object or in a constructor.
    return std::static_pointer_cast<CoreError>(shared_from_this());
}

std::shared_ptr<CoreWarning> CoreWarning::AsCoreWarning() {
    return std::static_pointer_cast<CoreWarning>(shared_from_this());
}

// A scope of 4 or more becomes 0, which makes the warning inactive from the start.
CoreWarningFreeSpace::CoreWarningFreeSpace(int32_t scope, int64_t delay)
    : CoreWarning(SE_RUNNING_OUT_OF_FREE_SPACE, "", delay), scope_(scope >= 4 ? 0 : scope) {}

void CoreWarningFreeSpace::WriteExtra(BencodedDict& extra) const {
    extra.SetInt("scope", scope_);
}

void CoreWarningFreeSpace::SetScope(int32_t scope) {
    // Unlike in the constructor, a scope above 3 keeps the old one: from 1, SetScope(4) changes
    // nothing, while SetScope(0) ends the warning. An unchanged scope keeps its time.
    if (scope > 3 || scope == scope_) return;
    scope_ = scope;
    time_ = ErrorClock::UnixNow();
}

void CoreWarningErrorsSet::WriteExtra(BencodedDict& extra) const {
    extra.AddList("errors");
    BencodedList* errors = extra.GetList("errors");
    if (!errors) return;
    for (SYNC_ERROR code : errors_) errors->AppendInt(code);
}

void CoreWarningErrorsSet::SetErrors(const std::vector<SYNC_ERROR>& codes) {
    errors_ = std::set<SYNC_ERROR>(codes.begin(), codes.end());
}

SettingsFilesError::SettingsFilesError(int64_t delay)
    : CoreError(SE_SETTINGS_NO_ACCESS, SyncErrorToText(SE_SETTINGS_NO_ACCESS), delay) {}
