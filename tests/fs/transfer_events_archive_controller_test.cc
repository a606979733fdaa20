/*
 * Checks how zipped event logs are recognised by name, indexed by id and hour, and deleted once
 * past their limit. The fixture plants files in a temporary folder, starts the controller's scan
 * on a real DiskIO, and drains the completion queue on the test's own thread until the controller
 * reports itself scanned; the index answers queries only from then on. An archive's age is the
 * cached wall clock less the time in its name, measured against the history limit of the settings
 * handed to the controller. Tests that move the clocks hold a SavedClocks, because those clocks
 * are shared by the whole process.
 */
#include "sync/fs/transfer_events_archive_controller.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/run_context.h"
#include "sync/fs/disk_io.h"
#include "sync/settings/global_settings.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/util_helpers.h"
#include "tests/support/soft_assert.h"
#include "tests/support/temp_folder.h"

namespace {

constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 86400;

// The clocks as a test sets them, restored after.
class SavedClocks {
public:
    // Taken at construction and written back in the destructor, so the clocks are restored even
    // when a failed ASSERT leaves the test early.
    SavedClocks() : wall_(GetCachedWallSeconds()), steady_(GetCachedSteadySeconds()) {}
    ~SavedClocks() {
        SetCachedWallSeconds(wall_);
        SetCachedSteadySeconds(steady_);
    }
    // A copy would write the saved values back a second time, whenever it was destroyed itself.
    SavedClocks(const SavedClocks&) = delete;
    SavedClocks& operator=(const SavedClocks&) = delete;

private:
    int64_t wall_;
    int64_t steady_;
};

class EventsArchiveTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root_.ok());
        disk_ = std::make_shared<DiskIO>(std::weak_ptr<RunContext>{});
        // The registered callback does nothing: Drain polls the queue, so no test relies on being
        // woken.
        queue_ = disk_->RegisterCompletionQueue([] {});
        disk_->SetCoreCompletionQueue(static_cast<int32_t>(queue_));
        controller_ =
            std::make_shared<TransferEventsArchiveController>(disk_, root_.path(), general_);
        // An hour boundary well inside the kept range.
        now_ = FloorToHour(GetCachedWallSeconds());
    }
    void TearDown() override {
        // The controller goes first, while the queue and the disk it was given still work; the
        // disk stops last.
        controller_.reset();
        disk_->UnregisterCompletionQueue(queue_);
        disk_->Stop();
    }

    std::string Make(const std::string& folder, const std::string& name) {
        const std::string dir = root_.Path(folder);
        // The result is ignored because several files may share a folder, and the second mkdir
        // then fails harmlessly. Only one level is made, so the folder must not be nested; an
        // empty name means the root itself.
        mkdir(dir.c_str(), 0700);
        const std::string path = dir + "/" + name;
        // The stream is a temporary and closes at the end of the statement, so the file is
        // complete before a scan can meet it. The content is no real archive; the tests depend on
        // names alone.
        std::ofstream(path) << "zip";
        return path;
    }
    // Log("t1", "abc", 5) makes t1/events_log_abc_5.zip. The file itself is new, so whatever age
    // the controller sees comes from the name.
    std::string Log(const std::string& folder, const std::string& id, int64_t time) {
        return Make(folder, "events_log_" + id + "_" + std::to_string(time) + ".zip");
    }
    // Drains completions until the condition holds or time is up.
    template <class Done>
    void Drain(Done done) {
        // The deadline uses the real steady clock, so a test that moves the cached clocks neither
        // shortens nor stretches the wait.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done() && std::chrono::steady_clock::now() < limit) {
            disk_->ProcessCompleted(queue_);
            usleep(2000);
        }
        // ASSERT returns from this helper only: after a timeout the test is marked failed but its
        // body goes on. The condition is evaluated again here, so it must give the same answer
        // when asked twice.
        ASSERT_TRUE(done());
    }
    void Scan() {
        controller_->ScanForEventLogs();
        Drain([this] { return controller_->IsScanned(); });
    }
    // Waits until the database pool has run everything queued so far.
    void Settle() {
        // An empty job goes to the same drive behind the controller's own work, and its completion
        // sets the flag. Tests need this before looking at the disk, since deletions and moves are
        // queued and signal nothing to them.
        bool ran = false;
        disk_->RunAsync(
            DiskIO::kDatabaseDrive, [] {}, [&ran] { ran = true; });
        Drain([&ran] { return ran; });
    }

    TempFolder root_;
    // The general settings of the controller's core.
    std::shared_ptr<GeneralSettings> general_ = std::make_shared<GeneralSettings>();
    std::shared_ptr<DiskIO> disk_;
    uint32_t queue_ = 0;
    std::shared_ptr<TransferEventsArchiveController> controller_;
    int64_t now_ = 0;
};

}  // namespace

TEST(EventsArchiveNamesTest, OnlyNamesOfTheirKindGiveATimeAndAnId) {
    // Time and id are read separately, so a name can give one without the other:
    // events_log_abc_x.zip has the id abc but time 0. Zero and the empty string mean that nothing
    // was found. In events_log_A1_1700000000_2.zip the time is the number after the id, and the
    // trailing _2 is ignored. A number too large for 64 bits gives 0 rather than a wrapped value.
    const struct {
        const char* name;
        uint64_t events_time;
        const char* events_id;
        uint64_t legacy_time;
        const char* legacy_id;
    } cases[] = {
        {"events_log_abc_5.zip", 5, "abc", 0, ""},
        {"events_log_A1_1700000000_2.zip", 1700000000, "A1", 0, ""},
        {"events_log_abc_x.zip", 0, "abc", 0, ""},
        {"events_log_abc_12", 0, "abc", 0, ""},
        {"events_log_a-b_12.zip", 0, "", 0, ""},
        {"events_log__12.zip", 0, "", 0, ""},
        {"events_log_abc_99999999999999999999999.zip", 0, "abc", 0, ""},
        {"transfer_job_log_J7.txt.1700000000.zip", 0, "", 1700000000, "J7"},
        {"transfer_job_log_J7.txt.1700000000.zip.bak", 0, "", 0, "J7"},
        {"transfer_job_log_J7.log.17.zip", 0, "", 0, "J7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TransferEventsArchiveController::EventsLogTime(c.name), c.events_time);
        EXPECT_EQ(TransferEventsArchiveController::EventsLogId(c.name), c.events_id);
        EXPECT_EQ(TransferEventsArchiveController::LegacyLogTime(c.name), c.legacy_time);
        EXPECT_EQ(TransferEventsArchiveController::LegacyLogId(c.name), c.legacy_id);
    }
}

TEST(EventsArchiveNamesTest, ArchivesAreKeptForTheLimitAndOneHour) {
    SavedClocks saved;
    // A fixed time makes the ages below exact, whatever the real date.
    const int64_t now = 1800000000;
    SetCachedWallSeconds(now);
    // The hour is added to the limit, and its end already counts as expired: with 0 days, an age
    // of 3599 seconds is kept and 3600 is not. With 30 days, 2592000 seconds is kept and 2595600
    // is not. A negative age, a time in the future, never expires.
    const struct {
        int64_t limit_days;
        int64_t age;
        bool expired;
    } cases[] = {
        {0, kHour - 1, false},         {0, kHour, true},      {30, 30 * kDay, false},
        {30, 30 * kDay + kHour, true}, {1, -5 * kDay, false}, {0, 0, false},
    };
    GeneralSettings general;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.limit_days) + " days, age " + std::to_string(c.age));
        general.history_time_limit.store(c.limit_days);
        EXPECT_EQ(TransferEventsArchiveController::IsExpired(now - c.age, general), c.expired);
    }
}

TEST_F(EventsArchiveTest, TheScanIndexesWellFormedNamesAndDeletesExpiredOnes) {
    // Both times fall in the same hour, 7200 and 6600 seconds before the boundary in now_, so the
    // second archive must join the first in the index and not replace it.
    const std::string a1 = Log("t1", "abc", now_ - 2 * kHour);
    const std::string a2 = Log("t1", "abc", now_ - 2 * kHour + 600);
    const std::string a3 = Log("t2", "abc", now_);
    const std::string other = Log("t2", "def", now_);
    const std::string old = Log("t1", "abc", 5);
    // This file, the legacy name outside the legacy folder and the archive directly in the root
    // are left on disk but stay out of the index, as the exact lists below show.
    const std::string no_digits = Make("t1", "events_log_abc_x.zip");
    const std::string legacy_here =
        Make("t1", "transfer_job_log_J7.txt." + std::to_string(now_) + ".zip");
    const std::string legacy = Make(TransferEventsArchiveController::kLegacyFolder,
                                    "transfer_job_log_J7.txt." + std::to_string(now_) + ".zip");
    const std::string top = Make("", "events_log_abc_" + std::to_string(now_) + ".zip");
    Scan();

    EXPECT_FALSE(FileExists(old)) << "expired at the first scan";
    for (const std::string& kept : {a1, a2, a3, no_digits, legacy_here, legacy, top}) {
        EXPECT_TRUE(FileExists(kept)) << kept;
    }
    // The archives of one hour go under the hour, in path order.
    EXPECT_EQ(controller_->GetAllArchives("abc"), (std::vector<std::string>{a1, a2, a3}));
    EXPECT_EQ(controller_->GetAllArchives("def"), std::vector<std::string>{other});
    EXPECT_EQ(controller_->GetAllArchives("J7"), std::vector<std::string>{legacy});
    EXPECT_TRUE(controller_->GetAllArchives("ab").empty()) << "ids match exactly";
}

// A core's controller keeps archives for its own core's limit: a week-old
// archive goes under a process limit of 30 days where the core keeps 1.
TEST_F(EventsArchiveTest, TheScanKeepsArchivesForTheLimitOfItsCore) {
    SavedClocks saved;
    GeneralSettings& process = *ProcessGeneralSettings();
    // The process settings outlive this test, so the old limit is put back at the end. Keep to
    // EXPECT checks in between: a failed ASSERT in this body would return before the restore.
    const int64_t process_limit = process.history_time_limit.load();
    process.history_time_limit.store(30);
    auto general = std::make_shared<GeneralSettings>();
    general->history_time_limit.store(1);
    const std::string week = Log("t", "abc", now_ - 7 * kDay);
    const std::string hour = Log("t", "abc", now_ - kHour);
    controller_ = std::make_shared<TransferEventsArchiveController>(disk_, root_.path(), general);
    Scan();
    EXPECT_FALSE(FileExists(week));
    EXPECT_TRUE(FileExists(hour));
    EXPECT_EQ(controller_->GetAllArchives("abc"), std::vector<std::string>{hour});
    process.history_time_limit.store(process_limit);
}

TEST_F(EventsArchiveTest, RangeAndHourQueries) {
    // Yesterday's midnight: all four archives, the one a day later included, then lie no later
    // than now_.
    const int64_t day = FloorToDay(now_) - kDay;
    const std::string h0 = Log("t", "abc", day);
    const std::string h1 = Log("t", "abc", day + kHour);
    const std::string h5 = Log("t", "abc", day + 5 * kHour);
    const std::string next = Log("t", "abc", day + kDay);
    Scan();

    EXPECT_EQ(controller_->GetArchivesForHours("abc", day, 1), std::vector<std::string>{h0});
    // Bit n of the mask selects hour n, so 0x22, bits 1 and 5, gives 01:00 and 05:00. The time
    // passed lies in hour 7, which is not selected; it only names the day.
    EXPECT_EQ(controller_->GetArchivesForHours("abc", day + 7 * kHour + 5, 0x22u | (1u << 24)),
              (std::vector<std::string>{h1, h5}))
        << "a time inside the day means the day; bits above 23 are ignored";
    // The range starts at 01:30 and is widened back to 01:00, while its end at 05:00 is inclusive.
    EXPECT_EQ(controller_->GetArchivesInRange("abc", day + kHour + 1800, day + 5 * kHour),
              (std::vector<std::string>{h1, h5}))
        << "from inside an hour takes the whole hour";
    EXPECT_EQ(controller_->GetArchivesInRange("abc", day, day + kDay),
              (std::vector<std::string>{h0, h1, h5, next}));
    // An unknown id is an ordinary empty answer without a soft assert, unlike the bad arguments
    // below: a reversed range, a zero start, an empty mask and an empty id.
    EXPECT_TRUE(controller_->GetArchivesInRange("xyz", day, day + kDay).empty());
    {
        ExpectSoftAssert bad_arguments("transfer_events_archive_controller.cc");
        EXPECT_TRUE(controller_->GetArchivesInRange("abc", day + kDay, day).empty());
        EXPECT_TRUE(controller_->GetArchivesInRange("abc", 0, day).empty());
        EXPECT_TRUE(controller_->GetArchivesForHours("abc", day, 0).empty());
        EXPECT_TRUE(controller_->GetArchivesForHours("", day, 1).empty());
        EXPECT_TRUE(controller_->GetAllArchives("").empty());
    }
}

TEST_F(EventsArchiveTest, ArchivesRecordedDuringTheScanAppearAfterIt) {
    const std::string found = Log("t", "abc", now_ - kHour);
    // Only a path: no such file is made, so recording must not depend on finding it on disk.
    const std::string recorded = root_.Path("t/events_log_abc_" + std::to_string(now_) + ".zip");
    int calls = 0;
    std::vector<std::string> seen_by_call;
    // Adding 100 makes a wrong run visible: the final count would be 100 or 101 in place of 1.
    controller_->CallWhenScanned("upload", [&] { calls += 100; });
    controller_->CallWhenScanned("upload", [&] {
        ++calls;
        seen_by_call = controller_->GetAllArchives("abc");
    });
    // The scan's result is taken in only when Drain processes completions, so everything up to
    // there counts as during the scan, however fast the disk is.
    controller_->ScanForEventLogs();
    controller_->RecordArchive("abc", recorded);
    {
        ExpectSoftAssert refused("transfer_events_archive_controller.cc");
        controller_->RecordArchive("abc", root_.Path("t/events_log_abc_x.zip"));
        controller_->RecordArchive("", recorded);
    }
    {
        ExpectSoftAssert empty_index("transfer_events_archive_controller.cc");
        EXPECT_TRUE(controller_->GetAllArchives("abc").empty()) << "nothing before the scan";
    }
    Drain([this] { return controller_->IsScanned(); });
    EXPECT_EQ(calls, 1) << "the later call replaced the first";
    EXPECT_EQ(seen_by_call, (std::vector<std::string>{found, recorded}));

    // After the scan a call runs at once, and records go straight in.
    controller_->CallWhenScanned("again", [&] { ++calls; });
    EXPECT_EQ(calls, 2);
    const std::string later =
        root_.Path("t/events_log_abc_" + std::to_string(now_ + kHour) + ".zip");
    controller_->RecordArchive("abc", later);
    EXPECT_EQ(controller_->GetAllArchives("abc"),
              (std::vector<std::string>{found, recorded, later}));
}

TEST_F(EventsArchiveTest, CancelledCallsNeverRun) {
    int calls = 0;
    controller_->CallWhenScanned("a", [&] { ++calls; });
    controller_->CallWhenScanned("b", [&] { ++calls; });
    // Only the call named "a" goes; "b" still runs and brings the count to 1.
    controller_->CancelWhenScanned("a");
    Scan();
    EXPECT_EQ(calls, 1);
    controller_->CallWhenScanned("c", [&] { ++calls; });
    EXPECT_EQ(calls, 2);

    // A second, unscanned controller is needed because the first now runs calls at once. The empty
    // name cancels every waiting call, so the count stays at 2.
    auto other = std::make_shared<TransferEventsArchiveController>(disk_, root_.path(), general_);
    other->CallWhenScanned("a", [&] { ++calls; });
    other->CallWhenScanned("b", [&] { ++calls; });
    other->CancelWhenScanned("");
    other->ScanForEventLogs();
    Drain([&] { return other->IsScanned(); });
    EXPECT_EQ(calls, 2);
}

// With a limit of 0 days an archive lives one hour past its time; the daily
// expiry removes it from the index and from the disk, once a day only.
TEST_F(EventsArchiveTest, TheDailyExpiryRemovesArchivesPastTheLimit) {
    SavedClocks saved;
    general_->history_time_limit.store(0);
    const std::string fresh = Log("t", "abc", now_);
    const std::string older = Log("t", "abc", now_ - 3 * kHour);
    // Half an hour on, the fresh archive is inside its hour, while the older one is three and a
    // half hours old and goes in the scan.
    SetCachedWallSeconds(now_ + 30 * 60);
    Scan();
    EXPECT_FALSE(FileExists(older));
    EXPECT_EQ(controller_->GetAllArchives("abc"), std::vector<std::string>{fresh});

    // The archive is now exactly one hour old and so expired, but the steady clock has not moved.
    // Wall time decides what is expired, steady time decides when to look again.
    SetCachedWallSeconds(now_ + kHour);
    controller_->RemoveOldArchives();
    // Without this wait, a deletion wrongly queued but not yet run would go unnoticed by the next
    // check.
    Settle();
    EXPECT_TRUE(FileExists(fresh)) << "no check before a day has passed";

    SetCachedSteadySeconds(GetCachedSteadySeconds() + kDay);
    controller_->RemoveOldArchives();
    Settle();
    EXPECT_FALSE(FileExists(fresh));
    EXPECT_TRUE(controller_->GetAllArchives("abc").empty());
}

TEST_F(EventsArchiveTest, LegacyJobLogsMoveIntoTheirFolder) {
    const std::string name = "transfer_job_log_J7.txt." + std::to_string(now_) + ".zip";
    const std::string log = Make("old", name);
    const std::string expired = Make("old", "transfer_job_log_J8.txt.5.zip");
    const std::string odd = Make("old", "transfer_job_log_J9.zip");
    // The key need not match the id in the file name: the J7 log moves although it is listed as
    // "anything". An expired log and one without a time stay where they are, and a missing file
    // does not stop the others.
    controller_->MigrateScriptLogs(
        {{"anything", log}, {"J8", expired}, {"J9", odd}, {"J0", root_.Path("old/missing")}});
    Settle();
    EXPECT_FALSE(FileExists(log));
    EXPECT_TRUE(FileExists(
        root_.Path(std::string(TransferEventsArchiveController::kLegacyFolder) + "/" + name)));
    EXPECT_TRUE(FileExists(expired));
    EXPECT_TRUE(FileExists(odd));
}

TEST_F(EventsArchiveTest, AScanThatOutlivesItsControllerDoesNothing) {
    const std::string log = Log("t", "abc", now_);
    int calls = 0;
    controller_->CallWhenScanned("a", [&] { ++calls; });
    controller_->ScanForEventLogs();
    const std::weak_ptr<TransferEventsArchiveController> watch = controller_;
    // Dropped while the scan is still queued. Settle then lets the queued work run out, which must
    // neither run the waiting call nor touch the file.
    controller_.reset();
    EXPECT_TRUE(watch.expired()) << "a queued scan must not keep its controller alive";
    Settle();
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(FileExists(log));
}
