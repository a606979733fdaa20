/*
 * Keeps one record per error code, moves it from pending to activated, and tells listeners when
 * that happens. Requests to add or remove become steps on the core thread, which edit errors_.
 * SecondsTick drives the rest: it runs the checks, drops records that are no longer active,
 * activates those whose delay has passed and recounts the totals. The checks read the system
 * through env_ and answer with AddError or RemoveError, so repeating them piles up no records.
 * Refresh holds the core lock so that these steps run at once and later lookups see their effect.
 */
#include "sync/core/core_state.h"

#include <cmath>
#include <cstdlib>

#include "sync/core/core_listener_list.h"
#include "sync/core/core_lock.h"
#include "sync/core/core_message_thread.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/util/benc_entity.h"

namespace {

// Counted in SecondsTick calls; the delays below are the seconds a record stays pending.
constexpr int64_t kInfoInterval = 60;
constexpr int64_t kDefaultDelay = 5;
constexpr int64_t kTrackerConnectionDelay = 30;
constexpr int64_t kTrackerListDelay = 35;
constexpr double kMemoryLimit = 0.9;

const char* TypeWord(BaseError::ErrorType type) {
    return type == BaseError::kError ? "error" : "warning";
}

}  // namespace

CoreState::CoreState(Environment environment)
    : env_(std::move(environment)), self_(std::make_shared<CoreState*>(this)) {
    // The lambda shares ownership of the defaults, so the reference it returns stays valid while
    // env_ holds the function. Members other than this one, run_on_core_thread, announce and
    // log_interfaces are called without a test, and an empty std::function throws.
    if (!env_.general_settings) {
        auto defaults = std::make_shared<const GeneralSettings>();
        env_.general_settings = [defaults]() -> const GeneralSettings& { return *defaults; };
    }
}

void CoreState::RunOnCoreThread(std::function<void()> step) {
    if (env_.run_on_core_thread)
        env_.run_on_core_thread(std::move(step));
    else
        RunInMessageThread(std::move(step));
}

// Clears the shared cell first: a step that locks it from now on finds null and does nothing, and
// once the members are gone the step's weak_ptr no longer locks.
CoreState::~CoreState() {
    *self_ = nullptr;
    events.disconnect_all();
}

void CoreState::AddError(BaseError::ErrorType type, SYNC_ERROR code, const std::string& text,
                         int32_t delay, int32_t priority) {
    std::weak_ptr<CoreState*> self = self_;
    RunOnCoreThread([self, type, code, text, delay, priority] {
        auto live = self.lock();
        if (live && *live) (*live)->AddNewRecordStep(type, code, text, delay, priority);
    });
}

void CoreState::AddError(std::shared_ptr<BaseCoreError> record) {
    std::weak_ptr<CoreState*> self = self_;
    RunOnCoreThread([self, record = std::move(record)] {
        auto live = self.lock();
        if (live && *live) (*live)->AddRecordStep(record);
    });
}

void CoreState::RemoveError(SYNC_ERROR code, int64_t delay) {
    std::weak_ptr<CoreState*> self = self_;
    RunOnCoreThread([self, code, delay] {
        auto live = self.lock();
        if (live && *live) (*live)->RemoveStep(code, delay);
    });
}

void CoreState::AddNewRecordStep(BaseError::ErrorType type, SYNC_ERROR code,
                                 const std::string& text, int64_t delay, int32_t priority) {
    // A repeated error keeps its first record with its text, delay and age; a scheduled expiry is
    // cancelled and the new arguments are dropped. RemoveError(code, 10) followed within those
    // seconds by AddError leaves a shown record in place, without a second announcement.
    auto it = errors_.find(code);
    if (it != errors_.end()) {
        it->second->ClearExpiring();
        return;
    }
    std::shared_ptr<BaseCoreError> record;
    if (type == BaseError::kError) {
        record = std::make_shared<CoreError>(code, text, delay);
    } else if (type == BaseError::kWarning) {
        record = std::make_shared<CoreWarning>(code, text, delay);
    } else {
        SOFT_ASSERT(false);
        return;
    }
    record->SetPriority(priority);
    AddRecordStep(record);
}

void CoreState::AddRecordStep(std::shared_ptr<BaseCoreError> record) {
    // Unlike AddNewRecordStep, a duplicate leaves the stored record untouched, its expiry
    // included; to change one, callers fetch it with GetError first.
    if (!record || errors_.count(record->GetCode())) return;
    SYNC_ERROR code = record->GetCode();
    DebugLog(LOG_CORE, "CoreState: added pending %s - code: %d, message: \"%s\", delay: %d sec",
             TypeWord(record->GetType()), code, SyncErrorToText(code).c_str(),
             static_cast<int32_t>(record->GetDelay()));
    errors_[code] = record;
    // SecondsTick announces a record as it turns activated, so one that arrives already activated
    // must be announced here.
    if (record->IsActivated()) NotifyErrorActivated(record);
}

void CoreState::RemoveStep(SYNC_ERROR code, int64_t delay) {
    auto it = errors_.find(code);
    if (it == errors_.end()) return;
    // With a positive delay the record stays in the map, and listed if it was shown, until
    // SecondsTick finds it no longer active.
    if (delay > 0) {
        it->second->ExpireAfter(delay);
        return;
    }
    bool was_active = it->second->IsActivated();
    errors_.erase(it);
    // A pending record was not shown to listeners, so it goes without a signal.
    if (!was_active) return;
    DebugLog(LOG_CORE, "CoreState: removed error - code: %d, message: \"%s\"", code,
             SyncErrorToText(code).c_str());
    EmitEvent(kErrorsChanged);
}

void CoreState::NotifyErrorActivated(const std::shared_ptr<BaseCoreError>& record) {
    if (env_.announce) env_.announce(record);
}

std::shared_ptr<BaseCoreError> CoreState::GetError(SYNC_ERROR code) const {
    auto it = errors_.find(code);
    return it == errors_.end() ? nullptr : it->second;
}

bool CoreState::HasError(SYNC_ERROR code, bool refresh) {
    if (refresh) Refresh();
    // Pending records count here, while GetErrors lists activated ones.
    return errors_.count(code) != 0;
}

std::vector<CoreErrorInfo> CoreState::GetErrors(bool refresh) {
    if (refresh) Refresh();
    std::vector<CoreErrorInfo> list;
    for (const auto& [code, record] : errors_) {
        if (!record->IsActivated()) continue;
        CoreErrorInfo info;
        info.type = record->GetType();
        info.code = code;
        info.text = record->GetText();
        info.time = record->GetTime();
        info.priority = record->GetPriority();
        if (record->HasExtra()) {
            info.extra = std::make_shared<BencodedDict>();
            record->WriteExtra(*info.extra);
        }
        list.push_back(std::move(info));
    }
    return list;
}

void CoreState::SecondsTick() {
    // The countdown starts at 0, so the first tick logs and sets it to 60. The next 59 ticks test
    // 60 down to 2, and the one after tests 1 and logs again.
    if (info_countdown_-- <= 1) {
        LogSystemInfo();
        info_countdown_ = kInfoInterval;
    }
    Refresh();
    int64_t now = ErrorClock::Now();
    int64_t errors = 0, warnings = 0;
    for (auto it = errors_.begin(); it != errors_.end();) {
        // Keeps the record alive past the erase below, where its state is still read.
        std::shared_ptr<BaseCoreError> record = it->second;
        std::string message = record->GetText();
        if (!record->IsActive()) {
            it = errors_.erase(it);
            if (record->IsExpiring() && record->IsActivated()) {
                DebugLog(LOG_CORE, "CoreState: removed error - code: %d, message: \"%s\"",
                         record->GetCode(), message.c_str());
                EmitEvent(kErrorsChanged);
            }
            continue;
        }
        // Created at 100 with a delay of 30, a record is activated by the first tick at 130 or
        // later, and is counted in that same tick.
        if (!record->IsActivated() && now >= record->GetCreated() + record->GetDelay()) {
            record->SetActivated(true);
            DebugLog(LOG_CORE, "CoreState: activated %s - code: %d, message: \"%s\"",
                     TypeWord(record->GetType()), record->GetCode(), message.c_str());
            EmitEvent(kErrorsChanged);
            NotifyErrorActivated(record);
        }
        if (record->IsActivated()) {
            if (record->GetType() == BaseError::kWarning) {
                ++warnings;
            } else if (record->GetType() == BaseError::kError) {
                ++errors;
            } else {
                SOFT_ASSERT(false);
            }
        }
        ++it;
    }
    // The totals are built in locals and published at the end, so other threads do not read a
    // half-finished count. A removal between ticks shows in them at the next tick.
    error_count_.exchange(errors);
    warning_count_.exchange(warnings);
}

void CoreState::Refresh() {
    CoreLock lock;
    RefreshTrackers();
    RefreshDeviceFolder();
}

void CoreState::RefreshTrackers() {
    // Without a tracker list there is nothing to connect to, so this error replaces the connection
    // warning instead of standing beside it.
    if (!env_.has_tracker_lists()) {
        AddError(BaseError::kError, SE_NO_TRACKER_LIST_ERROR, "", kTrackerListDelay, 0);
        RemoveError(SE_NO_TRACKER_CONNECTION, 0);
        return;
    }
    RemoveError(SE_NO_TRACKER_LIST_ERROR, 0);
    if (!env_.tracker_in_use()) return;
    if (env_.tracker_disconnected() && env_.any_needs_tracker_peers()) {
        AddError(BaseError::kWarning, SE_NO_TRACKER_CONNECTION, "", kTrackerConnectionDelay, 0);
    } else {
        RemoveError(SE_NO_TRACKER_CONNECTION, 0);
    }
}

void CoreState::RefreshDeviceFolder() {
    std::vector<SYNC_ERROR> folder_errors;
    bool has_folder = env_.device_folder_errors(&folder_errors);
    // Without a device folder the question is not asked and counts as no, which clears the error
    // below.
    bool has_free_space_error = has_folder && env_.device_folder_has_free_space_error();
    if (has_folder) {
        auto stored =
            BaseCoreError::Cast<CoreWarningMasterFolderError>(GetError(SE_MASTER_FOLDER_ERROR));
        if (stored) {
            if (!folder_errors.empty()) {
                // Updating the stored record instead of replacing it keeps its age, so a change of
                // folder errors does not restart the delay.
                stored->SetErrors(folder_errors);
            } else {
                RemoveError(SE_MASTER_FOLDER_ERROR, 0);
            }
        } else if (!folder_errors.empty()) {
            AddError(std::make_shared<CoreWarningMasterFolderError>(folder_errors, kDefaultDelay));
        }
    }
    if (has_free_space_error) {
        AddError(BaseError::kError, SE_FS_NOT_ENOUGH_FREE_SPACE, "", kDefaultDelay, 0);
    } else {
        RemoveError(SE_FS_NOT_ENOUGH_FREE_SPACE, 0);
    }
}

void CoreState::LogSystemInfo() {
    uint64_t total = env_.total_memory();
    uint64_t used = env_.process_memory();
    if (total == 0 || used == 0) return;
    double ratio = static_cast<double>(used) / static_cast<double>(total);
    DebugLog(LOG_CORE, "CoreState: Total memory: %Lu, used by Vudi: %Lu, percentage used: %0.2lf",
             total, used, 100.0 * ratio);
    DebugLog(LOG_CORE, "CoreState: Cpu load: %u", env_.cpu_load());
    DebugLog(LOG_CORE, "CoreState: Process cpu load: %u", env_.process_cpu_load());
    if (env_.log_interfaces && IsDebugLogEnabled(LOG_CORE)) env_.log_interfaces();
    // 15 GB used of 16 gives 0.9375 and raises the error; 14 of 16 gives 0.875 and clears it.
    if (ratio > kMemoryLimit) {
        AddError(BaseError::kError, SE_NOT_ENOUGH_MEMORY, "", kDefaultDelay, 0);
    } else {
        RemoveError(SE_NOT_ENOUGH_MEMORY, 0);
    }
    CheckFreeSpace();
}

bool CoreState::IsLow(const std::string& path) const {
    if (path.empty()) return false;
    uint64_t capacity = env_.disk_capacity(path);
    uint64_t free = env_.disk_free(path);
    // The setting is in MiB: 200 becomes 209715200 bytes. A negative value is raised to 0, which
    // no free space is below; cast as it stands, it would become a huge threshold.
    uint64_t threshold = static_cast<uint64_t>(std::max<int32_t>(
                             env_.general_settings().free_space_warning_threshold.load(), 0)) *
                         1048576ULL;
    // The first test rejects a reading of 0 for both figures, which would otherwise pass as a full
    // disk.
    return capacity > free && free < threshold;
}

void CoreState::CheckFreeSpace() {
    bool folders_low = IsLow(env_.folders_location());
    bool downloads_low = IsLow(env_.downloads_location());
    if (!folders_low && !downloads_low) {
        RemoveError(SE_RUNNING_OUT_OF_FREE_SPACE, 0);
        return;
    }
    // The values combine as bits: 1 for the folders location, 2 for downloads, 3 for both.
    int32_t scope = folders_low && downloads_low ? 3 : (folders_low ? 1 : 2);
    auto stored = BaseCoreError::Cast<CoreWarningFreeSpace>(GetError(SE_RUNNING_OUT_OF_FREE_SPACE));
    if (stored) {
        stored->SetScope(scope);
    } else {
        AddError(std::make_shared<CoreWarningFreeSpace>(scope, kDefaultDelay));
    }
}

void CoreState::Start() {
    UpdateNetworkError(env_.has_network());
}

void CoreState::UpdateNetworkError(bool has_network) {
    if (has_network) {
        RemoveError(SE_NO_NETWORK, 0);
    } else {
        AddError(BaseError::kError, SE_NO_NETWORK, "", kDefaultDelay, 0);
    }
}

void CoreState::SetTimeDifference(int64_t tracker_time) {
    if (tracker_time == -1) return;
    // Positive when the local clock is ahead: local 1000 and tracker 940 give 60.
    time_difference_ = static_cast<int32_t>(ErrorClock::UnixNow() - tracker_time);
    CheckTimeDifference();
}

void CoreState::CheckTimeDifference() {
    // More than half of the allowed difference raises the error: with a limit of 600, 300 clears
    // it and 301 raises it. A limit of 0 or less turns the check off and removes an earlier error.
    int32_t limit = env_.general_settings().sync_max_time_diff.load();
    // Widened before taking the magnitude: the 32-bit minimum has none.
    int64_t difference = std::llabs(static_cast<int64_t>(time_difference_));
    if (limit > 0 && difference > limit / 2) {
        AddError(BaseError::kError, SE_MC_EXCESSIVE_TIME_DIFF, "", kDefaultDelay, 0);
    } else {
        RemoveError(SE_MC_EXCESSIVE_TIME_DIFF, 0);
    }
}

void CoreState::UpdateSettingsFileError(const std::string& name, bool ok) {
    if (name != "sync.dat" && name != "settings.dat") return;
    // Under the lock, lookup and change form one unit, and the steps posted below run at once.
    CoreLock lock;
    // One record covers both files. If both fail and sync.dat then succeeds, that name is taken
    // off and the record stays for settings.dat.
    std::shared_ptr<BaseCoreError> stored = GetError(SE_SETTINGS_NO_ACCESS);
    if (stored) {
        auto files = BaseCoreError::Cast<SettingsFilesError>(stored);
        if (!files) return;
        if (ok) {
            files->RemoveFile(name);
        } else {
            files->AddFile(name);
        }
        if (!files->IsActive()) RemoveError(SE_SETTINGS_NO_ACCESS, 0);
        return;
    }
    if (ok) return;
    auto record = std::make_shared<SettingsFilesError>(kDefaultDelay);
    record->AddFile(name);
    AddError(record);
}
