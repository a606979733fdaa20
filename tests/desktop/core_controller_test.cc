/*
 * Drives the controller between the user interface and the core with a fake core whose fields the
 * tests set. Requests go onto the controller's operation queue, the work there asks the core, and
 * the result is read back as a status snapshot. A test therefore waits for the queue to be idle
 * before it judges a result. It suspends the queue, or leaves the core unloaded, when it wants to
 * see what is still waiting.
 */
#include "sync/desktop/core_controller.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sync/desktop/text_utils.h"

namespace {

// A core whose state the test sets. Called with the core lock held.
class FakeCore : public CoreStatusSource {
public:
    bool HasCore() override { return has_core; }
    bool IsStateLoaded() override { return loaded; }
    bool IsDebugLoggingEnabled() override { return debug; }
    void SetDebugLogging(bool enabled) override {
        debug = enabled;
        ++debug_calls;
    }
    bool CanPauseFromUI() override { return can_pause; }
    int64_t NotificationsCount() override { return notifications; }
    // The user's own pause answers for kUISource; for another source either pause counts. That is
    // how a test can have the core paused while the user has not paused it.
    bool IsPaused(int32_t source) override {
        return source == kUISource ? ui_paused : ui_paused || admin_paused;
    }
    void Pause(int32_t source) override {
        // The controller may pause and resume in the user's name only, so another source fails the
        // test at once.
        EXPECT_EQ(source, kUISource);
        ui_paused = true;
        ++pause_calls;
    }
    void Resume(int32_t source) override {
        EXPECT_EQ(source, kUISource);
        ui_paused = false;
        ++resume_calls;
    }
    Transfers GetTransfers() override { return transfers; }
    std::vector<CoreErrorRecord> GetErrors() override { return errors; }
    int64_t Now() override { return now; }

    // The defaults describe a loaded, idle core that may be paused, so a test sets just what
    // differs.
    bool has_core = true;
    bool loaded = true;
    bool debug = false;
    bool can_pause = true;
    int64_t notifications = 0;
    bool ui_paused = false;
    bool admin_paused = false;
    Transfers transfers;
    std::vector<CoreErrorRecord> errors;
    int64_t now = 1700000000;
    int pause_calls = 0;
    int resume_calls = 0;
    int debug_calls = 0;
};

// The main thread of a test: events are delivered at once.
class InlineQueue : public MainThreadQueue {
public:
    // The work runs on the thread that posts it and is finished before Post returns, so a test can
    // check its effects straight after delivering an event.
    bool Post(std::function<void()> work) override {
        work();
        return true;
    }
};

class CoreControllerTest : public ::testing::Test {
protected:
    // Shared with the controller, so a test can change the core's state while the controller is
    // using it.
    std::shared_ptr<FakeCore> core_ = std::make_shared<FakeCore>();
    std::shared_ptr<FrontEndEvents> events_ =
        std::make_shared<FrontEndEvents>(std::make_shared<InlineQueue>());

    std::unique_ptr<SyncCoreController> Make() {
        return std::make_unique<SyncCoreController>(core_, events_);
    }
    // One status computation, run to its end.
    static CoreStatusValues Recheck(SyncCoreController& controller) {
        controller.RecheckStatus();
        // The computation runs on the queue; without this wait the snapshot read next could still
        // be the earlier one.
        controller.queue().WaitUntilIdle();
        return controller.status().Get();
    }
};

TEST_F(CoreControllerTest, TheFirstSnapshotIsStartingAndTheQueueWaitsForTheLoadedState) {
    core_->loaded = false;
    auto controller = Make();
    const CoreStatusValues first = controller->status().Get();
    EXPECT_TRUE(first.starting);
    EXPECT_EQ(first.activity_up, "Up");
    EXPECT_EQ(first.activity_down, "Down");
    EXPECT_EQ(first.activity_state, "Working");
    EXPECT_EQ(first.speed_string, StringForSpeed(0, 0));
    EXPECT_FALSE(controller->IsCoreStarted());

    // Ten requests before the state is loaded: one computation waits.
    for (int i = 0; i < 10; ++i) controller->RecheckStatus();
    EXPECT_EQ(controller->queue().WaitingCount(), 1u);
    EXPECT_TRUE(controller->queue().HasOperation("recheckStatus"));
    // A timer tick adds no second computation to the one that is waiting.
    controller->TimerTick();
    EXPECT_EQ(controller->queue().WaitingCount(), 1u);

    core_->loaded = true;
    // These values differ from the fake's defaults, so finding them in the controller shows that
    // they were fetched from the core after it had loaded.
    core_->notifications = 3;
    core_->can_pause = false;
    events_->Deliver({"PNSyncOnConfigLoaded", {}});
    // True before the wait below: the event itself marks the core as started, not the queued work.
    EXPECT_TRUE(controller->IsCoreStarted());
    controller->queue().WaitUntilIdle();
    EXPECT_EQ(controller->queue().WaitingCount(), 0u);
    EXPECT_EQ(controller->NotificationsCount(), 3);
    EXPECT_FALSE(controller->CanPause());
    // `starting` belongs to the first snapshot and stays.
    EXPECT_TRUE(controller->status().Get().starting);
}

TEST_F(CoreControllerTest, AResumeWhileThePauseWaitsReplacesItAndTheCoreIsNeverPaused) {
    auto controller = Make();
    std::vector<std::string> changed;
    // The observer can be called from the queue's thread as well as from the test's, so the list
    // is guarded.
    std::mutex changed_mutex;
    controller->status().AddObserver([&](const std::string& name) {
        std::lock_guard<std::mutex> lock(changed_mutex);
        changed.push_back(name);
    });
    // Holding the queue keeps the pause waiting long enough for the resume to meet it.
    controller->queue().SetSuspended(true);
    controller->PauseSyncing();
    // The snapshot already shows the pause although the core has not been asked yet. The
    // controller sets it ahead, and locked marks that the request is still open.
    CoreStatusValues now = controller->status().Get();
    EXPECT_TRUE(now.locked);
    EXPECT_TRUE(now.paused);
    EXPECT_TRUE(now.paused_from_ui);
    EXPECT_EQ(changed, (std::vector<std::string>{"locked", "paused", "pausedFromUI"}));

    controller->ResumeSyncing();
    // One operation and not two: the resume took the place of the waiting pause. The call counts
    // below prove it, with no pause and one resume.
    EXPECT_EQ(controller->queue().WaitingCount(), 1u);
    controller->queue().SetSuspended(false);
    controller->queue().WaitUntilIdle();
    EXPECT_EQ(core_->pause_calls, 0);
    EXPECT_EQ(core_->resume_calls, 1);
    // Read without a new computation, so it is the resume operation that clears both flags.
    now = controller->status().Get();
    EXPECT_FALSE(now.locked);
    EXPECT_FALSE(now.paused);

    // A pause that runs reaches the core.
    controller->PauseSyncing();
    controller->queue().WaitUntilIdle();
    EXPECT_EQ(core_->pause_calls, 1);
    EXPECT_TRUE(core_->ui_paused);
    now = Recheck(*controller);
    EXPECT_TRUE(now.paused_from_ui);
    EXPECT_EQ(now.activity_state, "Paused by user");
}

TEST_F(CoreControllerTest, TheAdministratorsPauseOutlastsTheUsersResume) {
    core_->admin_paused = true;
    core_->ui_paused = true;
    auto controller = Make();
    controller->ResumeSyncing();
    controller->queue().WaitUntilIdle();
    CoreStatusValues now = controller->status().Get();
    // The resume cleared the user's pause in the core, but the core still reports itself paused,
    // and the snapshot takes that answer and not the user's wish.
    EXPECT_TRUE(now.paused);
    EXPECT_FALSE(now.locked);
    now = Recheck(*controller);
    EXPECT_TRUE(now.paused);
    EXPECT_FALSE(now.paused_from_ui);
    EXPECT_EQ(now.activity_state, "Paused by administrator");
}

TEST_F(CoreControllerTest, TheErrorTextCountsErrorsAndWarningsAndListsChangeOnlyWithTheirCount) {
    auto controller = Make();
    const CoreErrorRecord e1{CoreErrorRecord::kError, 100, "one"};
    const CoreErrorRecord e2{CoreErrorRecord::kError, 101, "two"};
    const CoreErrorRecord w1{CoreErrorRecord::kWarning, 200, "careful"};
    const CoreErrorRecord w2{CoreErrorRecord::kWarning, 201, "other"};
    // Kind 7 is neither an error nor a warning, so the record counts for neither and leaves the
    // text empty.
    const CoreErrorRecord odd{7, 300, "neither"};
    struct Step {
        std::vector<CoreErrorRecord> records;
        const char* text;
    };
    const Step steps[] = {
        {{e1, e2}, "2 errors"},
        {{w1}, "1 warning"},
        {{e1, e2, w1}, "2 errors, 1 warning"},
        {{e1, e2, w1, w2}, "2 errors, 2 warning"},
        {{odd}, ""},
    };
    // One controller runs through all the steps, so each text has to replace the one before; the
    // last step goes from four counted records to none.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.text);
        core_->errors = step.records;
        EXPECT_EQ(Recheck(*controller).error_string, step.text);
    }

    // The same number of warnings with another record: the held list stays.
    core_->errors = {w1};
    CoreStatusValues now = Recheck(*controller);
    ASSERT_EQ(now.warnings.size(), 1u);
    core_->errors = {w2};
    now = Recheck(*controller);
    ASSERT_EQ(now.warnings.size(), 1u);
    EXPECT_EQ(now.warnings[0].code, 200);
    EXPECT_EQ(now.error_string, "1 warning");
}

TEST_F(CoreControllerTest, SpeedsProgressAndTheLastSyncFollowTheCore) {
    auto controller = Make();
    core_->transfers.last_sync = core_->now;
    CoreStatusValues now = Recheck(*controller);
    EXPECT_EQ(now.activity_state, "Last synced Just now");
    // No speed changed: the first snapshot's progress texts stay.
    EXPECT_EQ(now.activity_down, "Down");

    // The numbers agree with each other: 1 << 20 bytes left at 2048 a second take 512 seconds.
    core_->transfers.down_speed = 2048;
    core_->transfers.down_left = 1 << 20;
    core_->transfers.down_eta = 512;
    core_->transfers.active = true;
    now = Recheck(*controller);
    EXPECT_EQ(now.activity_state, "");
    EXPECT_TRUE(now.active_transfer);
    EXPECT_EQ(now.recv_speed, 2048u);
    EXPECT_EQ(now.speed_string, StringForSpeed(0, 2048));
    EXPECT_EQ(now.activity_down, ProgressStringForSpeed(2048, 1 << 20, 512, "↓"));
    // Nothing is being sent, so the text that was "Up" is now empty: a changed speed renews both
    // directions.
    EXPECT_EQ(now.activity_up, "");

    // No completed sync known: no text either.
    core_->transfers = {};
    now = Recheck(*controller);
    EXPECT_EQ(now.activity_state, "");
    // The speed fell from 2048 to 0, which is a change, so the text is worked out again and does
    // not return to "Down".
    EXPECT_EQ(now.activity_down, "");
}

TEST_F(CoreControllerTest, TheTimerHoldsTheSessionAwakeWhileTransfersRun) {
    auto controller = Make();
    std::vector<bool> wishes;
    controller->SetProcessActivityHandler([&](bool on) { wishes.push_back(on); });
    core_->transfers.active = true;
    Recheck(*controller);
    controller->TimerTick();
    controller->TimerTick();
    controller->queue().WaitUntilIdle();
    core_->transfers.active = false;
    Recheck(*controller);
    controller->TimerTick();
    controller->queue().WaitUntilIdle();
    // The handler hears about changes, not ticks: three ticks gave two calls, one when transfers
    // began and one when they ended.
    EXPECT_EQ(wishes, (std::vector<bool>{true, false}));
}

TEST_F(CoreControllerTest, AfterShutdownNothingQueuedRunsAndTheCoreStaysStopped) {
    auto controller = Make();
    controller->queue().SetSuspended(true);
    controller->PauseSyncing();
    events_->Deliver({"PNSyncOnShuttingDown", {}});
    // The event throws away the pause that was waiting.
    EXPECT_EQ(controller->queue().WaitingCount(), 0u);
    controller->RecheckStatus();
    controller->TimerTick();
    // The fake still says that it is loaded, so this answer comes from the shutdown the controller
    // has seen. Later requests do not bring the core back.
    EXPECT_FALSE(controller->IsCoreStarted());
    EXPECT_TRUE(controller->status().Get().shutting_down);
    // Opening the queue would let a forgotten operation run, and pause_calls would then show it.
    controller->queue().SetSuspended(false);
    controller->queue().WaitUntilIdle();
    EXPECT_EQ(core_->pause_calls, 0);
}

TEST_F(CoreControllerTest, WithoutACoreTheStatusOnlySaysItIsGoing) {
    auto controller = Make();
    core_->has_core = false;
    // The core went between the check and the computation.
    controller->RecheckStatus();
    EXPECT_FALSE(controller->IsCoreStarted());
    // Opened by hand, so that a computation held back for lack of a core runs and meets the
    // missing core itself.
    controller->queue().SetSuspended(false);
    controller->queue().WaitUntilIdle();
    EXPECT_TRUE(controller->status().Get().shutting_down);
}

TEST_F(CoreControllerTest, TheDebugSwitchGoesToTheCoreAndFollowsIt) {
    auto controller = Make();
    controller->SetDebugLogging(true);
    EXPECT_TRUE(core_->debug);
    // The core changes its switch on its own; the next computation brings the controller into
    // line.
    core_->debug = false;
    Recheck(*controller);
    EXPECT_FALSE(controller->IsDebugLoggingEnabled());

    // Before the core is started the switch waits on the queue.
    core_->loaded = false;
    controller->CheckCoreStatus();
    // The direct switch above has already been counted, so the checks below compare with this
    // number and not with zero.
    const int calls = core_->debug_calls;
    controller->SetDebugLogging(true);
    controller->SetDebugLogging(true);
    EXPECT_EQ(core_->debug_calls, calls);
    // Two requests, one waiting operation: the later one replaces the earlier, and the core is
    // called once when the queue opens.
    EXPECT_EQ(controller->queue().WaitingCount(), 1u);
    core_->loaded = true;
    controller->CheckCoreStatus();
    controller->queue().WaitUntilIdle();
    EXPECT_EQ(core_->debug_calls, calls + 1);
    EXPECT_TRUE(core_->debug);
}

}  // namespace
