/*
 * Keeps a snapshot of the core's state for the user interface and runs work on the core through
 * one queue thread. Events and a one-second timer ask for a recheck, which opens or suspends the
 * queue by whether the core is loaded and queues one status computation. That computation reads
 * the source under CoreLock and stores the values, and each changed value is announced to
 * observers by name. Pause and resume change the snapshot at once and set its locked flag, which
 * holds off the computation until their queued operation has run.
 */
#include "sync/desktop/core_controller.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <utility>

#include "sync/core/core_lock.h"
#include "sync/desktop/text_arguments.h"
#include "sync/desktop/text_utils.h"
#include "sync/lang/localize.h"
#include "sync/logging/pnlog.h"
#include "sync/util/posix/thread_signal_stack.h"

// ---------------------------------------------------------------------------
// The snapshot.

CoreStatus::CoreStatus() = default;

// Writes the values directly instead of through Store: no observer can be registered yet.
std::unique_ptr<CoreStatus> CoreStatus::Initial() {
    std::unique_ptr<CoreStatus> status(new CoreStatus);
    status->values_.speed_string = StringForSpeed(0, 0);
    status->values_.starting = true;
    return status;
}

CoreStatusValues CoreStatus::Get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_;
}

void CoreStatus::AddObserver(Observer observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    observers_.push_back(std::move(observer));
}

// Compares and writes under one hold of the mutex, and an equal value returns without a notice.
// Observers are copied and called after the mutex is released, so they may call Get or a setter.
// They run on the setter's thread and get only the field's name; the value may have changed again
// by the time they read it.
template <typename T>
void CoreStatus::Store(T CoreStatusValues::*field, T value, const char* name) {
    std::vector<Observer> observers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (values_.*field == value) return;
        values_.*field = std::move(value);
        observers = observers_;
    }
    for (const Observer& observer : observers) observer(name);
}

// Store needs this to compare whole lists of records.
bool operator==(const CoreErrorRecord& a, const CoreErrorRecord& b) {
    return a.type == b.type && a.code == b.code && a.text == b.text;
}

void CoreStatus::SetLocked(bool value) {
    Store(&CoreStatusValues::locked, value, "locked");
}
// These are two separate stores: an observer told of "sendSpeed" can still read the former receive
// speed.
void CoreStatus::SetSpeeds(uint64_t send, uint64_t recv) {
    Store(&CoreStatusValues::send_speed, send, "sendSpeed");
    Store(&CoreStatusValues::recv_speed, recv, "recvSpeed");
}
void CoreStatus::SetErrors(std::vector<CoreErrorRecord> errors) {
    Store(&CoreStatusValues::errors, std::move(errors), "errors");
}
void CoreStatus::SetWarnings(std::vector<CoreErrorRecord> warnings) {
    Store(&CoreStatusValues::warnings, std::move(warnings), "warnings");
}
void CoreStatus::SetSpeedString(const std::string& value) {
    Store(&CoreStatusValues::speed_string, value, "speedString");
}
void CoreStatus::SetErrorString(const std::string& value) {
    Store(&CoreStatusValues::error_string, value, "errorString");
}
void CoreStatus::SetActivityUp(const std::string& value) {
    Store(&CoreStatusValues::activity_up, value, "activityUp");
}
void CoreStatus::SetActivityDown(const std::string& value) {
    Store(&CoreStatusValues::activity_down, value, "activityDown");
}
void CoreStatus::SetActivityState(const std::string& value) {
    Store(&CoreStatusValues::activity_state, value, "activityState");
}
void CoreStatus::SetActiveTransfer(bool value) {
    Store(&CoreStatusValues::active_transfer, value, "activeTransfer");
}
void CoreStatus::SetPaused(bool value) {
    Store(&CoreStatusValues::paused, value, "paused");
}
void CoreStatus::SetPausedFromUI(bool value) {
    Store(&CoreStatusValues::paused_from_ui, value, "pausedFromUI");
}
void CoreStatus::SetShuttingDown(bool value) {
    Store(&CoreStatusValues::shutting_down, value, "shuttingDown");
}

// ---------------------------------------------------------------------------
// The queue.

CoreOperationQueue::CoreOperationQueue() : thread_(StartThreadWithSignalStack([this] { Run(); })) {}

// Waiting operations are dropped, but a running one is finished before the join returns. The queue
// must not be destroyed from one of its own operations, as the thread would then join itself.
CoreOperationQueue::~CoreOperationQueue() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        for (const auto& operation : waiting_) operation->cancelled = true;
        waiting_.clear();
    }
    wake_.notify_all();
    thread_.join();
}

bool CoreOperationQueue::AddUnique(const std::string& name, std::function<void()> work,
                                   bool replace) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_) return false;
    // An empty name matches nothing, so unnamed operations are added each time. Cancelled ones do
    // not match either, which leaves at most one live operation for each name.
    auto same = [&](const std::shared_ptr<Operation>& op) {
        return op && !op->cancelled && !name.empty() && op->name == name;
    };
    std::shared_ptr<Operation> found;
    if (same(running_)) found = running_;
    for (const auto& op : waiting_)
        if (!found && same(op)) found = op;
    if (found) {
        if (!replace) return false;
        // A waiting operation is removed and never runs. A running one is only marked: its work
        // goes on to the end and the replacement follows it. For example, a resume added while a
        // pause runs starts after that pause is done.
        found->cancelled = true;
        waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), found), waiting_.end());
    }
    auto operation = std::make_shared<Operation>();
    operation->name = name;
    operation->work = std::move(work);
    waiting_.push_back(std::move(operation));
    lock.unlock();
    wake_.notify_all();
    return true;
}

// An operation that was replaced or cancelled while running no longer counts, even though its work
// may still be going on.
bool CoreOperationQueue::HasOperation(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_ && !running_->cancelled && running_->name == name) return true;
    return std::any_of(waiting_.begin(), waiting_.end(),
                       [&](const auto& op) { return !op->cancelled && op->name == name; });
}

size_t CoreOperationQueue::WaitingCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_.size();
}

// Does not interrupt a running operation. Both conditions are woken because opening the queue lets
// the worker go on, while suspending it can satisfy WaitUntilIdle with work still waiting.
void CoreOperationQueue::SetSuspended(bool suspended) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        suspended_ = suspended;
    }
    wake_.notify_all();
    idle_.notify_all();
}

bool CoreOperationQueue::IsSuspended() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return suspended_;
}

// The running operation is only marked, so a caller that needs it finished must call WaitUntilIdle
// afterwards.
void CoreOperationQueue::CancelAll() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& operation : waiting_) operation->cancelled = true;
        if (running_) running_->cancelled = true;
        waiting_.clear();
    }
    idle_.notify_all();
}

void CoreOperationQueue::WaitUntilIdle() {
    std::unique_lock<std::mutex> lock(mutex_);
    // A suspended queue counts as idle even with work waiting, since none of it would start. An
    // operation must not call this: running_ stays set until that operation returns, so the wait
    // would not end.
    idle_.wait(lock, [&] { return !running_ && (waiting_.empty() || suspended_ || stopping_); });
}

void CoreOperationQueue::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || (!suspended_ && !waiting_.empty()); });
        // Stopping comes before waiting work, so nothing new starts once the destructor has begun.
        if (stopping_) break;
        running_ = waiting_.front();
        waiting_.pop_front();
        std::function<void()> work = std::move(running_->work);
        // Released during the work so that operations can use the queue themselves. running_ stays
        // set meanwhile, which is how AddUnique finds a duplicate of the operation being run.
        lock.unlock();
        work();
        lock.lock();
        running_.reset();
        idle_.notify_all();
    }
    idle_.notify_all();
}

// ---------------------------------------------------------------------------
// The controller.

namespace {

constexpr char kRecheckStatus[] = "recheckStatus";
constexpr char kChangeSyncingState[] = "changeSyncingState";
constexpr char kDebugLogging[] = "debugLogging";

// The day of the last sync, as the locale writes a date.
std::string DateText(int64_t when) {
    const time_t moment = static_cast<time_t>(when);
    struct tm local = {};
    char text[64] = {};
    if (localtime_r(&moment, &local) == nullptr) return std::string();
    strftime(text, sizeof text, "%x", &local);
    return text;
}

// "2 errors, 1 warning": each part only when it has records.
std::string ErrorCountText(size_t errors, size_t warnings) {
    std::string text;
    if (errors > 0)
        text = FillTextArguments(LocalizeString("%lu errors"), {std::to_string(errors)});
    // The separator is passed as the first argument: empty when there are no errors, a comma and a
    // space after an error count.
    if (warnings > 0)
        text += FillTextArguments(LocalizeString("%@%lu warning"),
                                  {text.empty() ? "" : ", ", std::to_string(warnings)});
    return text;
}

}  // namespace

SyncCoreController::SyncCoreController(std::shared_ptr<CoreStatusSource> source,
                                       std::shared_ptr<FrontEndEvents> events)
    : source_(source ? std::move(source) : std::make_shared<NullCoreStatusSource>()),
      events_(std::move(events)),
      status_(CoreStatus::Initial()) {
    // The callbacks capture this object, so their ids are kept for the destructor to remove them.
    // They are registered before the first check below, so that a core loaded in between is not
    // missed.
    if (events_) {
        observer_ids_.push_back(
            events_->AddObserver("PNSyncOnConfigLoaded", [this](auto&) { RecheckStatus(); }));
        observer_ids_.push_back(
            events_->AddObserver("PNSyncOnShuttingDown", [this](auto&) { OnShuttingDown(); }));
        for (const char* name :
             {"PNSyncOnSyncPaused", "PNSyncOnSyncResumed", "PNSyncOnRequestStateChanged",
              "PNSyncOnNewAccessRequest", "PNSyncOnNotificationChanged"})
            observer_ids_.push_back(events_->AddObserver(name, [this](auto&) { RecheckStatus(); }));
    }
    CheckCoreStatus();
}

// Events and the timer go first, because either could open the queue again through RecheckStatus.
// Suspending before cancelling keeps the worker from starting another operation, and the wait is
// needed because operations use this object. Any process activity still held is given up last.
SyncCoreController::~SyncCoreController() {
    if (events_)
        for (int id : observer_ids_) events_->RemoveObserver(id);
    StopTimer();
    queue_.SetSuspended(true);
    queue_.CancelAll();
    queue_.WaitUntilIdle();
    SetProcessActivity(false);
}

void SyncCoreController::StartTimer() {
    std::lock_guard<std::mutex> lock(timer_mutex_);
    // A second start while a timer thread is held does nothing.
    if (timer_.joinable()) return;
    timer_stopping_ = false;
    timer_ = StartThreadWithSignalStack([this] {
        std::unique_lock<std::mutex> held(timer_mutex_);
        while (!timer_stopping_) {
            // The tick runs without the mutex so that StopTimer can set its flag meanwhile. The
            // first tick comes at once, and each later one a second after the former has ended,
            // unless a stop cuts the wait short.
            held.unlock();
            TimerTick();
            held.lock();
            timer_wake_.wait_for(held, std::chrono::seconds(1), [&] { return timer_stopping_; });
        }
    });
}

void SyncCoreController::StopTimer() {
    std::thread timer;
    {
        std::lock_guard<std::mutex> lock(timer_mutex_);
        timer_stopping_ = true;
        // Taking the thread out under the lock lets only one of several callers join it. The join
        // itself happens without the lock, which the timer thread needs to see the flag. A tick
        // must not call this, as it would join its own thread.
        timer = std::move(timer_);
    }
    timer_wake_.notify_all();
    if (timer.joinable()) timer.join();
}

void SyncCoreController::TimerTick() {
    // A suspended queue ends the tick here, so the timer does not open it; the constructor's check
    // and the events do.
    if (!IsCoreStarted()) return;
    RecheckStatus();
    // The recheck is only queued, so this may still use the result of an earlier computation.
    SetProcessActivity(status_->Get().active_transfer);
}

void SyncCoreController::CheckCoreStatus() {
    // Once OnShuttingDown has both suspended the queue and set the flag, a late event cannot open
    // it again, even if the core still reports itself loaded.
    if (status_->Get().shutting_down && queue_.IsSuspended()) return;
    bool loaded;
    {
        CoreLock lock;
        loaded = source_->HasCore() && source_->IsStateLoaded();
    }
    queue_.SetSuspended(!loaded);
}

// The queue's suspension is the only record of this, so the answer is as old as the last check or
// shutdown notice.
bool SyncCoreController::IsCoreStarted() const {
    return !queue_.IsSuspended();
}

void SyncCoreController::RecheckStatus() {
    CheckCoreStatus();
    // Without replacement, a burst of events adds one computation, and none while one is running.
    // On a suspended queue it waits until the core is loaded.
    queue_.AddUnique(
        kRecheckStatus, [this] { ComputeStatus(); }, false);
}

void SyncCoreController::OnShuttingDown() {
    queue_.SetSuspended(true);
    queue_.CancelAll();
    status_->SetShuttingDown(true);
    status_->SetActiveTransfer(false);
}

void SyncCoreController::SetDebugLogging(bool enabled) {
    debug_logging_.store(enabled);
    if (IsCoreStarted()) {
        CoreLock lock;
        source_->SetDebugLogging(enabled);
        return;
    }
    // Before the core is loaded the wish waits in the queue, and a later one replaces it: on, then
    // off, leaves only off to be applied.
    queue_.AddUnique(
        kDebugLogging,
        [this, enabled] {
            CoreLock lock;
            source_->SetDebugLogging(enabled);
        },
        true);
}

void SyncCoreController::PauseSyncing() {
    // Locked is set first, so that a computation starting after it does not overwrite the new
    // state with the core's old one. If the queue is suspended, the flag stays set until the
    // operation can run.
    status_->SetLocked(true);
    status_->SetPaused(true);
    status_->SetPausedFromUI(true);
    // Pause and resume share one name, so the later request takes the place of one still waiting.
    queue_.AddUnique(
        kChangeSyncingState,
        [this] {
            CoreLock lock;
            SOFT_ASSERT(source_->IsStateLoaded());
            source_->Pause(CoreStatusSource::kUISource);
            status_->SetLocked(false);
        },
        true);
}

void SyncCoreController::ResumeSyncing() {
    status_->SetLocked(true);
    status_->SetPaused(false);
    status_->SetPausedFromUI(false);
    queue_.AddUnique(
        kChangeSyncingState,
        [this] {
            CoreLock lock;
            SOFT_ASSERT(source_->IsStateLoaded());
            source_->Resume(CoreStatusSource::kUISource);
            // Resuming lifts only the user's own pause. If another source still holds one, the
            // false shown in advance is put right here, before locked is cleared.
            status_->SetPaused(source_->IsPaused(CoreStatusSource::kAnySource));
            status_->SetLocked(false);
        },
        true);
}

void SyncCoreController::SetProcessActivityHandler(std::function<void(bool)> handler) {
    std::lock_guard<std::mutex> lock(activity_mutex_);
    activity_handler_ = std::move(handler);
}

void SyncCoreController::SetProcessActivity(bool active) {
    // The handler is called with this mutex held, so it must not call back into either of these
    // two methods. It hears only changes: true, true, false gives two calls. Without a handler the
    // held state is not updated, so one installed during a transfer gets its true at the next
    // tick.
    std::lock_guard<std::mutex> lock(activity_mutex_);
    if (!activity_handler_ || active == activity_held_) return;
    activity_held_ = active;
    activity_handler_(active);
}

void SyncCoreController::ComputeStatus() {
    CoreLock lock;
    CoreStatus& status = *status_;
    // The core is asked for again because it may have gone since the queue was opened.
    if (!source_->HasCore()) {
        status.SetShuttingDown(true);
        return;
    }
    const bool core_debug = source_->IsDebugLoggingEnabled();
    // The core's own setting wins over the stored one. This call takes CoreLock again on the same
    // thread, so it relies on nested holds being allowed.
    if (debug_logging_.load() != core_debug) SetDebugLogging(core_debug);
    // The values up to here are refreshed even while a pause or resume is pending; those after the
    // locked test are not.
    can_pause_.store(source_->CanPauseFromUI());
    notifications_count_.store(source_->NotificationsCount());
    // A pause or resume is under way: its operation sets what the user sees.
    if (status.Get().locked) return;

    const bool paused = source_->IsPaused(CoreStatusSource::kAnySource);
    const bool paused_from_ui = source_->IsPaused(CoreStatusSource::kUISource);
    status.SetPaused(paused);
    status.SetPausedFromUI(paused_from_ui);

    const CoreStatusSource::Transfers transfers = source_->GetTransfers();
    // A pause takes precedence over transfers. Data left in either direction, or a last sync of 0,
    // gives an empty text, so "Last synced" appears only when nothing is left and a sync time is
    // known.
    if (paused) {
        status.SetActivityState(paused_from_ui ? LocalizeString("Paused by user")
                                               : LocalizeString("Paused by administrator"));
    } else if (transfers.down_left > 0 || transfers.up_left > 0 || transfers.last_sync == 0) {
        status.SetActivityState(std::string());
    } else {
        status.SetActivityState(FillTextArguments(
            LocalizeString("Last synced %@"),
            {FriendlyLastActionDate(transfers.last_sync, source_->Now(), DateText)}));
    }
    status.SetActiveTransfer(transfers.active);

    const CoreStatusValues before = status.Get();
    if (before.send_speed != transfers.up_speed || before.recv_speed != transfers.down_speed) {
        status.SetSpeeds(transfers.up_speed, transfers.down_speed);
        status.SetSpeedString(StringForSpeed(transfers.up_speed, transfers.down_speed));
        status.SetActivityUp(transfers.up_left > 0
                                 ? ProgressStringForSpeed(transfers.up_speed, transfers.up_left,
                                                          transfers.up_eta, "↑")
                                 : std::string());
        status.SetActivityDown(transfers.down_left > 0
                                   ? ProgressStringForSpeed(transfers.down_speed,
                                                            transfers.down_left, transfers.down_eta,
                                                            "↓")
                                   : std::string());
    }

    std::vector<CoreErrorRecord> errors;
    std::vector<CoreErrorRecord> warnings;
    // Records of another type go into neither list.
    for (CoreErrorRecord& record : source_->GetErrors()) {
        if (record.type == CoreErrorRecord::kError) errors.push_back(std::move(record));
        if (record.type == CoreErrorRecord::kWarning) warnings.push_back(std::move(record));
    }
    // A list whose count is unchanged stays: the menus redraw on a new count.
    const bool errors_changed = errors.size() != before.errors.size();
    const bool warnings_changed = warnings.size() != before.warnings.size();
    // The counts are taken before the moves below empty the new lists. With 2 errors and 1 warning
    // stored and 3 errors and 1 warning read, only the errors are stored, and the text is built
    // from 3 and 1.
    const size_t error_count = errors_changed ? errors.size() : before.errors.size();
    const size_t warning_count = warnings_changed ? warnings.size() : before.warnings.size();
    if (errors_changed) status.SetErrors(std::move(errors));
    if (warnings_changed) status.SetWarnings(std::move(warnings));
    if (errors_changed || warnings_changed)
        status.SetErrorString(ErrorCountText(error_count, warning_count));
}
