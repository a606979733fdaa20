// The errors and warnings of the whole process (no network, no trackers, low
// memory or disk space, device-folder trouble, unreadable state files, clock
// drift), one record per SYNC_ERROR code. A record is added pending and is
// announced only once its own delay has passed, so short glitches are never
// shown; a removal may be delayed too. Announced records are told to the core
// listeners, signalled on `events`, counted and listed for the interfaces.
//
// Threads: the map changes on the core message thread or under the core lock:
// AddError and RemoveError go through RunInMessageThread, and Refresh and
// UpdateSettingsFileError take the core lock. GetError, HasError and GetErrors
// take no lock (callers run on the core thread or hold the core lock). The
// counts may be read from any thread. `events` guards its own slot list.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/base_error.h"
#include "sync/settings/sync_error.h"
#include "sync/util/sigslot.h"

class BencodedDict;
struct GeneralSettings;
struct RunContext;

struct CoreErrorInfo {
    int32_t type = 0;
    int32_t code = 0;
    std::string text;
    int64_t time = 0;
    int32_t priority = 0;
    // Null when the record has no extra details.
    std::shared_ptr<BencodedDict> extra;
};

class CoreState {
public:
    enum Event : int32_t { kErrorsChanged = 0 };

    // What the checks read of the rest of the system. Every member has a
    // default that reads the live system; tests replace them.
    struct Environment {
        std::function<bool()> has_tracker_lists;
        std::function<bool()> tracker_in_use;
        std::function<bool()> tracker_disconnected;
        std::function<bool()> any_needs_tracker_peers;
        // False when there is no device folder; else its error codes.
        std::function<bool(std::vector<SYNC_ERROR>* errors)> device_folder_errors;
        std::function<bool()> device_folder_has_free_space_error;
        std::function<uint64_t()> total_memory;
        std::function<uint64_t()> process_memory;
        std::function<uint32_t()> cpu_load;
        std::function<uint32_t()> process_cpu_load;
        std::function<std::string()> folders_location;
        std::function<std::string()> downloads_location;
        std::function<uint64_t(const std::string& path)> disk_capacity;
        std::function<uint64_t(const std::string& path)> disk_free;
        std::function<bool()> has_network;
        // Tells every core listener that a record became active.
        std::function<void(const std::shared_ptr<BaseCoreError>&)> announce;
        // Writes the machine's network interfaces to the debug log; unset:
        // nothing is written.
        std::function<void()> log_interfaces;
        // Runs a step on the core's message thread (at once when the caller
        // is there or holds the core lock); unset: the program's core's.
        std::function<void(std::function<void()>)> run_on_core_thread;
        // The core's general settings: the clock difference it allows and
        // the free space it warns below. Unset: a record of the state's own
        // at the defaults.
        std::function<const GeneralSettings&()> general_settings;

        // The running program's services, those of the core whose run context
        // `context` answers (defined by the program, which owns them). The
        // context is asked at each check: the core fills it as it starts.
        static Environment Live(std::function<const RunContext*()> context);
    };

    explicit CoreState(Environment environment);
    CoreState(const CoreState&) = delete;
    CoreState& operator=(const CoreState&) = delete;
    ~CoreState();

    void AddError(BaseError::ErrorType type, SYNC_ERROR code, const std::string& text,
                  int32_t delay, int32_t priority);
    void AddError(std::shared_ptr<BaseCoreError> record);
    // Delay 0 removes at once; a positive delay lets the record expire then.
    void RemoveError(SYNC_ERROR code, int64_t delay);
    std::shared_ptr<BaseCoreError> GetError(SYNC_ERROR code) const;
    bool HasError(SYNC_ERROR code, bool refresh);
    std::vector<CoreErrorInfo> GetErrors(bool refresh);

    void Refresh();
    void SecondsTick();
    void Start();
    void UpdateNetworkError(bool has_network);
    // Unix seconds a tracker reported; -1 when it reported none.
    void SetTimeDifference(int64_t tracker_time);
    void CheckTimeDifference();
    // After every read or write of "sync.dat" or "settings.dat".
    void UpdateSettingsFileError(const std::string& name, bool ok);
    void LogSystemInfo();

    int64_t GetErrorCount() const { return error_count_.load(); }
    int64_t GetWarningCount() const { return warning_count_.load(); }
    int32_t GetTimeDifference() const { return time_difference_; }

    sigslot::signal<Event> events;

private:
    void RunOnCoreThread(std::function<void()> step);
    void AddNewRecordStep(BaseError::ErrorType type, SYNC_ERROR code, const std::string& text,
                          int64_t delay, int32_t priority);
    void AddRecordStep(std::shared_ptr<BaseCoreError> record);
    void RemoveStep(SYNC_ERROR code, int64_t delay);
    void NotifyErrorActivated(const std::shared_ptr<BaseCoreError>& record);
    void EmitEvent(Event event) { events.emit(event); }
    void RefreshTrackers();
    void RefreshDeviceFolder();
    void CheckFreeSpace();
    bool IsLow(const std::string& path) const;

    Environment env_;
    std::map<SYNC_ERROR, std::shared_ptr<BaseCoreError>> errors_;
    std::atomic<int64_t> error_count_{0};
    std::atomic<int64_t> warning_count_{0};
    int32_t time_difference_ = 0;
    int32_t info_countdown_ = 0;
    // Steps posted from other threads reach a live state only.
    std::shared_ptr<CoreState*> self_;
};
