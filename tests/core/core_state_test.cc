/*
 * Tests the store of core errors and warnings against a fake environment and hand-set clocks. A
 * record is added as pending, becomes active on a tick once its delay has passed, and only then is
 * listed, counted, signalled and announced. Removal can be delayed too, and adding the code again
 * cancels it. The other tests change the faked settings, memory, disks, network or device folder
 * and check which records the state raises, updates or drops by itself.
 */
#include "sync/core/core_state.h"

#include <gtest/gtest.h>

#include "sync/core/core_lock.h"
#include "sync/logging/log_file.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/util/benc_entity.h"
#include "tests/support/soft_assert.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// The clocks are globals because the error clock is set with plain functions, which have no
// fixture to refer to. They are not reset between tests, so the checks use differences or the
// current value, not fixed times.
int64_t g_steady = 1000000;
int64_t g_wall = 1700000000;
int64_t SteadyNow() {
    return g_steady;
}
int64_t WallNow() {
    return g_wall;
}

// Holds the answers the fake environment gives. The defaults raise nothing: memory use is 100 of
// 1000, and both locations have 50 GiB free of 100 GiB. The last two fields record what the state
// did: how often it read memory, and which codes it announced.
struct StateProbe {
    bool has_folder = false;
    std::vector<SYNC_ERROR> folder_errors;
    bool folder_102 = false;
    uint64_t total = 1000, used = 100;
    uint64_t capacity = 100ULL << 30;
    uint64_t folders_free = 50ULL << 30, downloads_free = 50ULL << 30;
    bool network = true;
    int memory_reads = 0;
    std::vector<SYNC_ERROR> announced;
};

class CoreStateTest : public testing::Test {
protected:
    void SetUp() override {
        DebugOptions::Create();
        InitLogFile();
        // Set before the state is built, so that its records take their times from the test's
        // clocks.
        ErrorClock::Set(&SteadyNow, &WallNow);
        general_.sync_max_time_diff.store(600);
        general_.free_space_warning_threshold.store(1024);
        // Most of these callbacks read the probe or the test's own settings each time they are
        // called, so a test can change a value after the state exists and see it on the next
        // check.
        CoreState::Environment env;
        env.general_settings = [this]() -> const GeneralSettings& { return general_; };
        env.has_tracker_lists = [] { return true; };
        env.tracker_in_use = [] { return false; };
        env.tracker_disconnected = [] { return false; };
        env.any_needs_tracker_peers = [] { return false; };
        env.device_folder_errors = [this](std::vector<SYNC_ERROR>* out) {
            *out = probe_.folder_errors;
            return probe_.has_folder;
        };
        env.device_folder_has_free_space_error = [this] { return probe_.folder_102; };
        env.total_memory = [this] { return probe_.total; };
        env.process_memory = [this] {
            ++probe_.memory_reads;
            return probe_.used;
        };
        env.cpu_load = [] { return 0u; };
        env.process_cpu_load = [] { return 0u; };
        env.folders_location = [] { return std::string("/folders"); };
        env.downloads_location = [] { return std::string("/downloads"); };
        env.disk_capacity = [this](const std::string&) { return probe_.capacity; };
        env.disk_free = [this](const std::string& path) {
            return path == "/folders" ? probe_.folders_free : probe_.downloads_free;
        };
        env.has_network = [this] { return probe_.network; };
        env.announce = [this](const std::shared_ptr<BaseCoreError>& r) {
            probe_.announced.push_back(r->GetCode());
        };
        env.log_interfaces = nullptr;
        state_ = std::make_unique<CoreState>(env);
        // Counts every event whatever its kind, so tests compare totals or differences in
        // signals_.
        signal_ = state_->events.connect([this](CoreState::Event) { ++signals_; });
    }
    // The connection goes before the state, and the clocks are put back last, when no state is
    // left to read them.
    void TearDown() override {
        signal_.disconnect();
        state_.reset();
        ErrorClock::Set(nullptr, nullptr);
    }
    // With 0 seconds it ticks without moving time, which is enough to activate a record whose
    // delay is 0.
    void TickAfter(int64_t seconds) {
        g_steady += seconds;
        state_->SecondsTick();
    }
    // Looks only at the public list, which leaves out pending records. HasError also finds those,
    // so the two together tell pending from active.
    bool Listed(SYNC_ERROR code) {
        for (const auto& info : state_->GetErrors(false)) {
            if (info.code == code) return true;
        }
        return false;
    }

    // Adds and removes run at once for a holder of the core lock.
    CoreLock lock_;
    // The core's record; the process's stays as it is.
    GeneralSettings general_;
    StateProbe probe_;
    std::unique_ptr<CoreState> state_;
    sigslot::scoped_connection signal_;
    int signals_ = 0;
};

TEST_F(CoreStateTest, RecordRemovedWhilePendingIsNeverAnnounced) {
    state_->AddError(BaseError::kError, SE_NO_NETWORK, "", 5, 0);
    TickAfter(3);
    EXPECT_TRUE(state_->HasError(SE_NO_NETWORK, false));
    EXPECT_FALSE(Listed(SE_NO_NETWORK));
    state_->RemoveError(SE_NO_NETWORK, 0);
    // By now 8 seconds have passed since the add, more than the delay of 5. A record that had
    // survived its removal would have shown up here.
    TickAfter(5);
    EXPECT_FALSE(state_->HasError(SE_NO_NETWORK, false));
    EXPECT_EQ(signals_, 0);
    EXPECT_TRUE(probe_.announced.empty());
    EXPECT_EQ(state_->GetErrorCount(), 0);
}

TEST_F(CoreStateTest, RecordActivatesOnceItsDelayHasPassed) {
    state_->AddError(BaseError::kError, SE_NO_NETWORK, "", 5, 0);
    // Four of five seconds: still pending, so neither listed nor counted. The next tick brings it
    // to exactly 5, and the delay is inclusive.
    TickAfter(4);
    EXPECT_FALSE(Listed(SE_NO_NETWORK));
    EXPECT_EQ(state_->GetErrorCount(), 0);
    TickAfter(1);
    EXPECT_TRUE(Listed(SE_NO_NETWORK));
    EXPECT_EQ(signals_, 1);
    EXPECT_EQ(probe_.announced, (std::vector<SYNC_ERROR>{SE_NO_NETWORK}));
    EXPECT_EQ(state_->GetErrorCount(), 1);
    EXPECT_EQ(state_->GetWarningCount(), 0);
    TickAfter(1);
    EXPECT_EQ(signals_, 1);
    // Removing an active record announces the change.
    state_->RemoveError(SE_NO_NETWORK, 0);
    EXPECT_EQ(signals_, 2);
    TickAfter(1);
    EXPECT_EQ(state_->GetErrorCount(), 0);
}

TEST_F(CoreStateTest, DelayedRemovalIsCancelledByAddingAgainAndNotMovedBySecondRemoval) {
    state_->AddError(BaseError::kWarning, SE_NO_TRACKER_CONNECTION, "", 0, 0);
    TickAfter(1);
    ASSERT_TRUE(Listed(SE_NO_TRACKER_CONNECTION));
    state_->RemoveError(SE_NO_TRACKER_CONNECTION, 10);
    TickAfter(3);
    state_->AddError(BaseError::kWarning, SE_NO_TRACKER_CONNECTION, "", 0, 0);
    // Thirteen seconds after the removal was asked for, past its delay of 10, the record is still
    // there because the second add cancelled the removal.
    TickAfter(10);
    EXPECT_TRUE(Listed(SE_NO_TRACKER_CONNECTION));

    state_->RemoveError(SE_NO_TRACKER_CONNECTION, 10);
    TickAfter(5);
    // Does not restart the delay. The first removal is due at second 10; had this one moved it,
    // the record would last until second 15.
    state_->RemoveError(SE_NO_TRACKER_CONNECTION, 10);
    TickAfter(4);
    EXPECT_TRUE(Listed(SE_NO_TRACKER_CONNECTION));
    int before = signals_;
    TickAfter(1);  // 10 s after the first removal
    EXPECT_FALSE(state_->HasError(SE_NO_TRACKER_CONNECTION, false));
    EXPECT_EQ(signals_, before + 1);
}

TEST_F(CoreStateTest, AddingAStoredCodeKeepsTheStoredRecord) {
    state_->AddError(BaseError::kError, SE_BIND_PORT_BUSY, "Bind port 1 is busy", 5, 0);
    state_->AddError(BaseError::kError, SE_BIND_PORT_BUSY, "Bind port 2 is busy", 5, 7);
    // Neither a new text or priority nor a ready-made record object replaces what is stored under
    // the code; the first add wins until the record is removed.
    state_->AddError(std::make_shared<CoreError>(SE_BIND_PORT_BUSY, "other", 0));
    auto record = state_->GetError(SE_BIND_PORT_BUSY);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->GetText(), "Bind port 1 is busy");
    EXPECT_EQ(record->GetPriority(), 0);
}

TEST_F(CoreStateTest, UnknownTypeIsRefused) {
    {
        // Expects the soft assertion that the bad type raises in the named source file. Execution
        // goes on after it, so the check below can show that nothing was stored.
        ExpectSoftAssert unknown_type("sync/core/core_state.cc");
        state_->AddError(static_cast<BaseError::ErrorType>(7), SE_NO_NETWORK, "", 5, 0);
    }
    EXPECT_FALSE(state_->HasError(SE_NO_NETWORK, false));
}

TEST_F(CoreStateTest, SettingsFilesErrorFollowsEachFile) {
    state_->UpdateSettingsFileError("sync.dat", false);
    auto files = BaseCoreError::Cast<SettingsFilesError>(state_->GetError(SE_SETTINGS_NO_ACCESS));
    ASSERT_TRUE(files);
    EXPECT_EQ(files->GetFiles(), (std::set<std::string>{"sync.dat"}));
    EXPECT_EQ(files->GetText(), SyncErrorToText(SE_SETTINGS_NO_ACCESS));
    state_->UpdateSettingsFileError("settings.dat", false);
    // This name is ignored: the set below holds only settings.dat once sync.dat is cleared. If it
    // had been added, the record would also outlive the last clear.
    state_->UpdateSettingsFileError("other.dat", false);
    state_->UpdateSettingsFileError("sync.dat", true);
    // The pointer taken earlier shows the change, so the stored record is updated in place, not
    // replaced.
    EXPECT_EQ(files->GetFiles(), (std::set<std::string>{"settings.dat"}));
    state_->UpdateSettingsFileError("settings.dat", true);
    EXPECT_FALSE(state_->HasError(SE_SETTINGS_NO_ACCESS, false));
    // Clearing a file when no record exists must not create one.
    state_->UpdateSettingsFileError("sync.dat", true);
    EXPECT_FALSE(state_->HasError(SE_SETTINGS_NO_ACCESS, false));
}

TEST_F(CoreStateTest, TimeDifferenceAgainstHalfTheLimit) {
    // The error needs a gap above half the limit in either direction: for 600, a gap of 300 passes
    // and 301 raises it. A limit of 0 or less turns the check off. The order of the cases matters,
    // since the fifth also shows that an error already raised is dropped.
    struct Case {
        int32_t limit;
        int64_t difference;
        bool raised;
    } cases[] = {
        {600, 300, false}, {600, -300, false}, {600, 301, true},
        {600, -301, true}, {0, 100000, false}, {-5, 100000, false},
    };
    for (const auto& c : cases) {
        general_.sync_max_time_diff.store(c.limit);
        state_->SetTimeDifference(g_wall - c.difference);
        EXPECT_EQ(state_->HasError(SE_MC_EXCESSIVE_TIME_DIFF, false), c.raised)
            << c.limit << " " << c.difference;
    }
    // A negative time is no reading, so the difference from the last case stays stored.
    state_->SetTimeDifference(-1);
    EXPECT_EQ(state_->GetTimeDifference(), 100000);
}

// Two cores in one process: each state holds the clock to its own core's
// limit, whatever the process's record allows.
TEST_F(CoreStateTest, TheLimitIsTheCoresOwnNotTheProcesss) {
    GeneralSettings& process = *ProcessGeneralSettings();
    // The process's settings outlive this test, so the old limit is kept here and put back at the
    // end.
    const int32_t saved = process.sync_max_time_diff.load();
    process.sync_max_time_diff.store(0);
    general_.sync_max_time_diff.store(600);
    state_->SetTimeDifference(g_wall - 301);
    EXPECT_TRUE(state_->HasError(SE_MC_EXCESSIVE_TIME_DIFF, false));
    // The two limits now trade places. The process's would allow the check and the core's turns it
    // off, so the error must go.
    process.sync_max_time_diff.store(100000);
    general_.sync_max_time_diff.store(0);
    state_->CheckTimeDifference();
    EXPECT_FALSE(state_->HasError(SE_MC_EXCESSIVE_TIME_DIFF, false));
    process.sync_max_time_diff.store(saved);
}

// The limit is strict: 9000 of 10000 is exactly 90 percent and raises nothing, while 9001 does.
TEST_F(CoreStateTest, MemoryAboveNinetyPercentRaisesTheError) {
    probe_.total = 10000;
    probe_.used = 9000;
    state_->LogSystemInfo();
    EXPECT_FALSE(state_->HasError(SE_NOT_ENOUGH_MEMORY, false));
    probe_.used = 9001;
    state_->LogSystemInfo();
    EXPECT_TRUE(state_->HasError(SE_NOT_ENOUGH_MEMORY, false));
    // Unknown figures skip the pass: the record stays as it was.
    probe_.used = 0;
    state_->LogSystemInfo();
    EXPECT_TRUE(state_->HasError(SE_NOT_ENOUGH_MEMORY, false));
}

TEST_F(CoreStateTest, FreeSpaceScopeFollowsTheLowDisks) {
    // 100 MiB counts as low under the threshold of 1024 set in the fixture, while the default of
    // 50 GiB does not.
    const uint64_t low = 100ULL << 20;
    probe_.downloads_free = low;
    state_->LogSystemInfo();
    auto warning =
        BaseCoreError::Cast<CoreWarningFreeSpace>(state_->GetError(SE_RUNNING_OUT_OF_FREE_SPACE));
    ASSERT_TRUE(warning);
    // The scope is a sum of flags: 1 for the folders location and 2 for the downloads location, so
    // 3 means that both are low.
    EXPECT_EQ(warning->GetScope(), 2);
    probe_.folders_free = low;
    state_->LogSystemInfo();
    EXPECT_EQ(warning->GetScope(), 3);
    TickAfter(5);
    ASSERT_TRUE(Listed(SE_RUNNING_OUT_OF_FREE_SPACE));
    size_t announced = probe_.announced.size();
    probe_.downloads_free = 50ULL << 30;
    // Moves only the wall clock, so the new time on the record can come only from the change of
    // scope. That change must not announce the active record a second time.
    g_wall += 100;
    state_->LogSystemInfo();
    EXPECT_EQ(warning->GetScope(), 1);
    EXPECT_EQ(warning->GetTime(), g_wall);
    EXPECT_EQ(probe_.announced.size(), announced);
    // A full disk (capacity equal to free) is not "low".
    probe_.folders_free = probe_.capacity;
    state_->LogSystemInfo();
    EXPECT_FALSE(state_->HasError(SE_RUNNING_OUT_OF_FREE_SPACE, false));
}

TEST_F(CoreStateTest, DeviceFolderErrorsGiveAWarningAndTheSpaceError) {
    probe_.has_folder = true;
    probe_.folder_errors = {SE_FS_DATABASE_ERROR, SE_FS_NOT_ENOUGH_FREE_SPACE};
    probe_.folder_102 = true;
    TickAfter(0);
    // The first tick raises the records and this one takes them past their delay, since only
    // active records appear in the list read below.
    TickAfter(5);
    EXPECT_TRUE(state_->HasError(SE_FS_NOT_ENOUGH_FREE_SPACE, false));
    auto list = state_->GetErrors(false);
    const CoreErrorInfo* warning = nullptr;
    for (const auto& info : list) {
        if (info.code == SE_MASTER_FOLDER_ERROR) warning = &info;
    }
    ASSERT_NE(warning, nullptr);
    ASSERT_TRUE(warning->extra);
    // A bencoded dictionary whose six-letter key "errors" holds the list of the integers 102 and
    // 110, the folder's two error codes.
    EXPECT_EQ(warning->extra->SerializeToString(), "d6:errorsli102ei110eee");
    EXPECT_EQ(warning->text, "SE_MASTER_FOLDER_ERROR");

    probe_.folder_errors.clear();
    probe_.folder_102 = false;
    // Drops both records at once, without a tick or a delay.
    state_->Refresh();
    EXPECT_FALSE(state_->HasError(SE_MASTER_FOLDER_ERROR, false));
    EXPECT_FALSE(state_->HasError(SE_FS_NOT_ENOUGH_FREE_SPACE, false));
}

TEST_F(CoreStateTest, ListHoldsActiveRecordsWithTheirExtras) {
    probe_.downloads_free = 100ULL << 20;  // the tick's own check agrees with scope 2
    state_->AddError(std::make_shared<CoreWarningFreeSpace>(2, 0));
    state_->AddError(BaseError::kError, SE_NO_NETWORK, "", 0, 3);
    TickAfter(0);
    // Has a delay of 5 and no tick after it, so it stays pending and the list below has two
    // entries, not three.
    state_->AddError(BaseError::kError, SE_NOT_ENOUGH_MEMORY, "", 5, 0);
    auto list = state_->GetErrors(false);
    ASSERT_EQ(list.size(), 2u);
    // Listed first although it was added second, so the list does not follow the order of adding.
    EXPECT_EQ(list[0].code, SE_NO_NETWORK);
    EXPECT_EQ(list[0].priority, 3);
    EXPECT_EQ(list[0].text, "No network connection");
    EXPECT_EQ(list[0].time, g_wall);
    EXPECT_FALSE(list[0].extra);
    EXPECT_EQ(list[1].code, SE_RUNNING_OUT_OF_FREE_SPACE);
    ASSERT_TRUE(list[1].extra);
    EXPECT_EQ(list[1].extra->SerializeToString(), "d5:scopei2ee");
    EXPECT_EQ(state_->GetWarningCount(), 1);
}

TEST_F(CoreStateTest, SystemInformationOnFirstTickThenEverySixtieth) {
    TickAfter(1);
    EXPECT_EQ(probe_.memory_reads, 1);
    // Ticks 2 to 60 read nothing; the read comes again on tick 61, sixty ticks after the first.
    for (int i = 0; i < 59; ++i) TickAfter(1);
    EXPECT_EQ(probe_.memory_reads, 1);
    TickAfter(1);
    EXPECT_EQ(probe_.memory_reads, 2);
}

TEST_F(CoreStateTest, StartRaisesTheNetworkErrorWithoutANetwork) {
    probe_.network = false;
    state_->Start();
    EXPECT_TRUE(state_->HasError(SE_NO_NETWORK, false));
    state_->UpdateNetworkError(true);
    EXPECT_FALSE(state_->HasError(SE_NO_NETWORK, false));
}

TEST_F(CoreStateTest, ActivationAndRemovalAreLogged) {
    // The options are shared by the whole process, so debug logging is turned off again before the
    // checks.
    DebugOptions::Get()->SetDebugLogging(true);
    CaptureStderr();
    state_->AddError(BaseError::kError, SE_NO_NETWORK, "", 0, 0);
    TickAfter(0);
    state_->RemoveError(SE_NO_NETWORK, 0);
    std::string log = GetCapturedStderr();
    DebugOptions::Get()->SetDebugLogging(false);
    EXPECT_NE(log.find("CoreState: added pending error - code: 12, message: \"No network "
                       "connection\", delay: 0 sec"),
              std::string::npos);
    EXPECT_NE(log.find("CoreState: activated error - code: 12"), std::string::npos);
    EXPECT_NE(log.find("CoreState: removed error - code: 12, message: \"No network connection\""),
              std::string::npos);
}

// Having the right code is not enough for the cast: a plain warning object with the free space
// code is refused because it was not built as the specific class. A scope outside 1 to 3, here 9,
// is stored as 0.
TEST_F(CoreStateTest, RecordOfAnotherCodeDoesNotCastToAFixedCodeClass) {
    auto warning = std::make_shared<CoreWarning>(SE_RUNNING_OUT_OF_FREE_SPACE, "", 0);
    EXPECT_FALSE(BaseCoreError::Cast<CoreWarningFreeSpace>(warning));
    auto space = std::make_shared<CoreWarningFreeSpace>(9, 0);
    EXPECT_EQ(space->GetScope(), 0);
    EXPECT_FALSE(space->IsActive());
    EXPECT_EQ(space->AsCoreWarning().get(), space.get());
    EXPECT_FALSE(space->AsCoreError());
}

}  // namespace
