// The desktop front end's view of the core: one status snapshot (speeds,
// progress texts, pause state, errors and warnings) kept up to date once a
// second and on the core's events, and the user's pause, resume and debug
// logging commands. Both run on the core operation queue, a serial queue
// that is held while the core's state is not loaded, so the front end never
// reads core objects on its own thread.
//
// Threads: commands from the main thread; the computation and the commands'
// core calls on the queue's thread, one at a time, with the core lock held.
// The snapshot is read and written under its own lock; its observers are
// called on the writing thread and move their work to the main thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sync/desktop/core_events.h"

// One of the core's active error records.
struct CoreErrorRecord {
    static constexpr int32_t kError = 1;
    static constexpr int32_t kWarning = 2;
    int32_t type = 0;
    int32_t code = 0;
    std::string text;
};

// What the status reads of the running core. Every call is made with the
// core lock held. The null form has no core.
class CoreStatusSource {
public:
    struct Transfers {
        uint64_t up_speed = 0;
        uint64_t down_speed = 0;
        uint64_t up_left = 0;
        uint64_t down_left = 0;
        uint64_t up_eta = 0;
        uint64_t down_eta = 0;
        bool active = false;
        // The last completed sync in wall-clock seconds; 0 when none is known.
        int64_t last_sync = 0;
    };
    // The pause source of the user interface; 0 asks for any source.
    static constexpr int32_t kAnySource = 0;
    static constexpr int32_t kUISource = 1;

    virtual ~CoreStatusSource() = default;
    // A core that is not being destroyed.
    virtual bool HasCore() = 0;
    virtual bool IsStateLoaded() = 0;
    virtual bool IsDebugLoggingEnabled() = 0;
    virtual void SetDebugLogging(bool enabled) = 0;
    // "allow_pause_from_ui".
    virtual bool CanPauseFromUI() = 0;
    virtual int64_t NotificationsCount() = 0;
    virtual bool IsPaused(int32_t source) = 0;
    virtual void Pause(int32_t source) = 0;
    virtual void Resume(int32_t source) = 0;
    virtual Transfers GetTransfers() = 0;
    virtual std::vector<CoreErrorRecord> GetErrors() = 0;
    // Wall-clock seconds.
    virtual int64_t Now() = 0;
};

class NullCoreStatusSource final : public CoreStatusSource {
public:
    bool HasCore() override { return false; }
    bool IsStateLoaded() override { return false; }
    bool IsDebugLoggingEnabled() override { return false; }
    void SetDebugLogging(bool) override {}
    bool CanPauseFromUI() override { return false; }
    int64_t NotificationsCount() override { return 0; }
    bool IsPaused(int32_t) override { return false; }
    void Pause(int32_t) override {}
    void Resume(int32_t) override {}
    Transfers GetTransfers() override { return {}; }
    std::vector<CoreErrorRecord> GetErrors() override { return {}; }
    int64_t Now() override { return 0; }
};

// The snapshot's values.
struct CoreStatusValues {
    bool locked = false;
    uint64_t send_speed = 0;
    uint64_t recv_speed = 0;
    std::vector<CoreErrorRecord> errors;
    std::vector<CoreErrorRecord> warnings;
    std::string speed_string;
    std::string error_string;
    std::string activity_up = "Up";
    std::string activity_down = "Down";
    std::string activity_state = "Working";
    bool active_transfer = false;
    bool paused = false;
    bool paused_from_ui = false;
    bool shutting_down = false;
    bool starting = false;
};

// The one snapshot. A property's observers hear of it only when its value
// really changed; they get the property's name.
class CoreStatus {
public:
    using Observer = std::function<void(const std::string& property)>;

    // The first snapshot: no speeds, `starting` set.
    static std::unique_ptr<CoreStatus> Initial();

    CoreStatusValues Get() const;
    void AddObserver(Observer observer);

    // Each stores the value when it differs and tells the observers.
    void SetLocked(bool value);
    void SetSpeeds(uint64_t send, uint64_t recv);
    void SetErrors(std::vector<CoreErrorRecord> errors);
    void SetWarnings(std::vector<CoreErrorRecord> warnings);
    void SetSpeedString(const std::string& value);
    void SetErrorString(const std::string& value);
    void SetActivityUp(const std::string& value);
    void SetActivityDown(const std::string& value);
    void SetActivityState(const std::string& value);
    void SetActiveTransfer(bool value);
    void SetPaused(bool value);
    void SetPausedFromUI(bool value);
    void SetShuttingDown(bool value);

private:
    CoreStatus();
    template <typename T>
    void Store(T CoreStatusValues::*field, T value, const char* name);

    mutable std::mutex mutex_;
    CoreStatusValues values_;
    std::vector<Observer> observers_;
};

// A serial queue of operations with names, on a thread of its own. A held
// queue keeps its operations until it is released.
class CoreOperationQueue {
public:
    CoreOperationQueue();
    ~CoreOperationQueue();
    CoreOperationQueue(const CoreOperationQueue&) = delete;
    CoreOperationQueue& operator=(const CoreOperationQueue&) = delete;

    // An operation with a name that one waiting or running already has: with
    // `replace` that one is cancelled (a running one still finishes) and this
    // one added; without, this one is dropped. False when dropped.
    bool AddUnique(const std::string& name, std::function<void()> work, bool replace);
    // Whether an operation of that name waits or runs, not cancelled.
    bool HasOperation(const std::string& name) const;
    size_t WaitingCount() const;

    void SetSuspended(bool suspended);
    bool IsSuspended() const;
    // Cancels every waiting operation; they never run.
    void CancelAll();
    // Until nothing waits (or the queue is held) and nothing runs.
    void WaitUntilIdle();

private:
    struct Operation {
        std::string name;
        std::function<void()> work;
        bool cancelled = false;
    };

    void Run();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::shared_ptr<Operation>> waiting_;
    std::shared_ptr<Operation> running_;
    bool suspended_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

class SyncCoreController {
public:
    SyncCoreController(std::shared_ptr<CoreStatusSource> source,
                       std::shared_ptr<FrontEndEvents> events);
    ~SyncCoreController();
    SyncCoreController(const SyncCoreController&) = delete;
    SyncCoreController& operator=(const SyncCoreController&) = delete;

    // The once-a-second status request, on a thread of its own.
    void StartTimer();
    void StopTimer();
    void TimerTick();

    // Holds the queue while the core's state is not loaded, releases it once
    // it is.
    void CheckCoreStatus();
    bool IsCoreStarted() const;
    // Queues one status computation; one already waiting or running absorbs
    // the request.
    void RecheckStatus();

    // From the main thread: the snapshot shows the change at once, the core
    // follows on the queue.
    void PauseSyncing();
    void ResumeSyncing();
    void SetDebugLogging(bool enabled);

    // While transfers run the front end keeps the session from idling; told
    // of every change of that wish.
    void SetProcessActivityHandler(std::function<void(bool)> handler);

    CoreStatus& status() { return *status_; }
    bool IsDebugLoggingEnabled() const { return debug_logging_.load(); }
    bool CanPause() const { return can_pause_.load(); }
    int64_t NotificationsCount() const { return notifications_count_.load(); }
    CoreOperationQueue& queue() { return queue_; }

private:
    void OnShuttingDown();
    void ComputeStatus();
    void SetProcessActivity(bool active);

    std::shared_ptr<CoreStatusSource> source_;
    std::shared_ptr<FrontEndEvents> events_;
    std::vector<int> observer_ids_;
    std::unique_ptr<CoreStatus> status_;
    std::atomic<bool> debug_logging_{false};
    std::atomic<bool> can_pause_{true};
    std::atomic<int64_t> notifications_count_{0};

    std::mutex activity_mutex_;
    std::function<void(bool)> activity_handler_;
    bool activity_held_ = false;

    std::mutex timer_mutex_;
    std::condition_variable timer_wake_;
    bool timer_stopping_ = false;
    std::thread timer_;

    // Last, so it stops (and its operations end) before the rest goes.
    CoreOperationQueue queue_;
};
