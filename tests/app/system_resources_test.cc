/*
 * Checks a monitor of disk space and processor load by replacing its surroundings with hooks that
 * count, queue or answer from plain fields. In the fixture tests, time moves when a test changes
 * the clock field, and drive measurements wait in a list until the test runs them, so results do
 * not depend on the machine. Drive records mostly enter by handing the monitor a listing directly,
 * after which space checks, path lookups and free space estimates are compared with figures worked
 * out by hand. Other tests use a real worker thread, the live settings hooks, or the system's own
 * mount table and disk figures.
 */
#include "sync/app/system_resources.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "sync/core/work/work_completer.h"
#include "sync/logging/log_file.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/platform/system_stats.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

constexpr uint64_t kGiB = 1ULL << 30;

// Gives the drive and its volume the same number, so the value a test sees in the unload hook or
// in a lookup can be compared directly with the id passed here.
DriveInfo Drive(uint64_t id, const std::string& path, uint64_t capacity, uint64_t free_space) {
    DriveInfo d;
    d.kind = DISK_KIND_OTHER;
    d.id = id;
    d.volume_id = id;
    d.path = path;
    d.capacity = capacity;
    d.free_space = free_space;
    return d;
}

class SystemResourcesTest : public testing::Test {
protected:
    void SetUp() override {
        DebugOptions::Create();
        InitLogFile();
        settings_ = std::make_shared<TransferSettings>();
        TransferSettings::InitDefinitions(settings_);
        monitor_ = std::make_unique<SystemResources>(settings_, MakeHooks());
    }
    // The lambdas capture the fixture and read its fields when called, so a test can change the
    // clock, the interval or the versioning limit after the monitor has been built. No volumes or
    // folder roots are offered and a measurement returns a default record, so a drive job run
    // through these hooks finds no drives.
    SystemResources::Hooks MakeHooks() {
        SystemResources::Hooks hooks;
        hooks.now = [this] { return now_; };
        // The processor job is counted and then destroyed with the parameter, never run. Load
        // figures therefore come from direct calls to UpdateCpuStats. Returning true tells the
        // monitor that the job was accepted.
        hooks.queue_cpu_job = [this](std::unique_ptr<Worker::Job>) {
            ++cpu_jobs_;
            return true;
        };
        hooks.queue_drive_job = [this](std::unique_ptr<Worker::Job> job) {
            drive_jobs_.push_back(std::move(job));
            return true;
        };
        hooks.folder_roots = [] { return std::map<uint64_t, std::string>(); };
        hooks.unload_transfers_on = [this](uint64_t volume) { unloaded_.push_back(volume); };
        hooks.check_folders_disk_space = [this] { ++folder_checks_; };
        hooks.collect_stats = [this] { return collect_stats_; };
        hooks.resources_update_interval = [this] { return interval_; };
        hooks.max_file_size_for_versioning = [this] { return versioning_mib_; };
        hooks.volumes = [] { return std::vector<std::string>(); };
        hooks.measure = [](const std::string&) { return DriveInfo(); };
        return hooks;
    }
    // Runs the queued drive jobs as a worker and the core thread would.
    void RunDriveJobs() {
        // Moving the list out first leaves the member empty, so a job queued while these run is
        // kept for the next call and cannot disturb the loop.
        auto jobs = std::move(drive_jobs_);
        drive_runs_ += static_cast<int>(jobs.size());
        for (auto& job : jobs) {
            // Run gathers the records and Complete hands them to the monitor's callback, so the
            // order matters.
            job->Run();
            job->Complete();
        }
    }
    // Stores new limits, ticks once and runs whatever measurement the tick queued. Tests that
    // count queued drive jobs afterwards therefore start from an empty list.
    void Limits(bool check, int min_gb, const char* percent) {
        settings_->Set<bool>(TS_disk_check_free_space, check);
        settings_->Set<int>(TS_disk_min_free_space_gb, min_gb);
        settings_->Set<std::string>(TS_disk_min_free_space, percent);
        monitor_->SecondsTick();
        RunDriveJobs();
    }

    std::shared_ptr<TransferSettings> settings_;
    std::unique_ptr<SystemResources> monitor_;
    int64_t now_ = 1000000;
    int cpu_jobs_ = 0;
    int drive_runs_ = 0;
    // Declared after the monitor, so jobs still waiting at the end of a test are destroyed before
    // it.
    std::vector<std::unique_ptr<Worker::Job>> drive_jobs_;
    std::vector<uint64_t> unloaded_;
    int folder_checks_ = 0;
    bool collect_stats_ = false;
    int64_t interval_ = 60;
    int32_t versioning_mib_ = 0;
};

TEST_F(SystemResourcesTest, DiskSpaceDecisions) {
    struct Case {
        bool check;
        int min_gb;
        const char* percent;
        uint64_t capacity, free_space, required;
        bool ok;
    } cases[] = {
        {false, 5, "50", 100 * kGiB, 0, 10 * kGiB, true},        // checks off
        {true, 0, "0", 100 * kGiB, 10 * kGiB, 10 * kGiB, true},  // exactly enough
        {true, 0, "0", 100 * kGiB, 10 * kGiB, 10 * kGiB + 1, false},
        {true, 1, "0", 100 * kGiB, 2 * kGiB, kGiB / 2, true},  // 1.5 GiB left
        {true, 1, "0", 100 * kGiB, 2 * kGiB, kGiB + kGiB / 2, false},
        {true, 0, "10", 100 * kGiB, 11 * kGiB, 0, true},          // 11 % left
        {true, 0, "10", 100 * kGiB, 11 * kGiB, 2 * kGiB, false},  // 9 % left
        {true, 0, "10", 0, 11 * kGiB, 2 * kGiB, true},            // no capacity: no percentage
        {true, 0, "not a number", 100 * kGiB, 0, 0, true},
        {true, 0, "250", 100 * kGiB, 99 * kGiB, 0, false},  // clamped to 100 %
        {true, -4, "0", 100 * kGiB, 0, 0, true},            // negative minimum is none
    };
    int row = 0;
    for (const auto& c : cases) {
        Limits(c.check, c.min_gb, c.percent);
        // Drive 7 is listed anew in each row, and the new record has to replace the old one for
        // the row's capacity and free space to count. The listing comes after Limits, whose own
        // drive job reports no drives.
        monitor_->OnDisksListed({Drive(7, "/d", c.capacity, c.free_space)});
        EXPECT_EQ(monitor_->CheckDiskSpace(7, c.required), c.ok) << "row " << row;
        ++row;
    }
}

TEST_F(SystemResourcesTest, ShortageIsLoggedWithBothLines) {
    Limits(true, 0, "0");
    monitor_->OnDisksListed({Drive(7, "/d", 100, 10)});
    // Debug logging is a process-wide switch, so it is turned on just around the check and turned
    // off again for the tests that follow.
    DebugOptions::Get()->SetDebugLogging(true);
    CaptureStderr();
    EXPECT_FALSE(monitor_->CheckDiskSpace(7, 11));
    std::string log = GetCapturedStderr();
    DebugOptions::Get()->SetDebugLogging(false);
    EXPECT_NE(log.find("SYS_RES: disk_free: 10 is less then required 11"), std::string::npos);
    // The text searched for stops before the percentage, so its number format is left open.
    EXPECT_NE(log.find("SYS_RES: low disk space on device: disk_free: 10 disk_total: 100 "
                       "min_free_space: 0 GB / "),
              std::string::npos);
}

TEST_F(SystemResourcesTest, UnknownDriveAnswersByLimitAndForcesARefresh) {
    Limits(true, 0, "0");
    // With no minimum set, a drive without a record is assumed to have room, even for 2^62 bytes.
    // Once a minimum of 1 GB is set, the same lookup refuses a single byte.
    EXPECT_TRUE(monitor_->CheckDiskSpace(DriveInfo::kNoDrive, 1ULL << 62));
    EXPECT_TRUE(monitor_->CheckDiskSpace(42, 1));
    Limits(true, 1, "0");
    EXPECT_FALSE(monitor_->CheckDiskSpace(42, 1));
    now_ += 1;  // well within the 61 seconds
    monitor_->SecondsTick();
    // Limits emptied the queue, so this one job stems from the failed lookup of drive 42: it makes
    // a refresh due at the next tick although one second has passed.
    EXPECT_EQ(drive_jobs_.size(), 1u);
}

TEST_F(SystemResourcesTest, DriveOfAPathEndsAtAComponentBoundary) {
    monitor_->OnDisksListed(
        {Drive(1, "/", 10, 5), Drive(2, "/data", 20, 6), Drive(3, "/data/sub/", 30, 7)});
    // The listing is given shortest path first but kept with the deepest mount in front, so a
    // search that stops at the first match finds the most specific drive.
    ASSERT_EQ(monitor_->GetDrives()[0].path, "/data/sub/");
    ASSERT_EQ(monitor_->GetDrives()[1].path, "/data");
    struct Case {
        const char* path;
        uint64_t id;
    } cases[] = {
        {"/data/x", 2},        {"/data", 2},        {"/data2/x", 1}, {"/datax", 1},
        {"/data/sub/file", 3}, {"/data/subway", 2}, {"/", 1},        {"/data/./x/../y", 2},
    };
    // A shared prefix is not enough: "/data2/x" starts with "/data", but the next character is not
    // a slash, so it belongs to "/". In the same way "/data/subway" stays on "/data" and does not
    // move to "/data/sub/".
    for (const auto& c : cases) {
        EXPECT_EQ(monitor_->GetDiskInfo(c.path, true).id, c.id) << c.path;
    }
    EXPECT_EQ(monitor_->GetDiskCapacity("/data2"), 10u);
    EXPECT_EQ(monitor_->GetDiskFreeSpace("/data/q"), 6u);
    SystemResources empty(settings_, MakeHooks());
    EXPECT_EQ(empty.GetDiskInfo("/data", true).id, DriveInfo::kNoDrive);
    EXPECT_EQ(empty.GetDiskCapacity("/data"), 0u);
}

TEST_F(SystemResourcesTest, FullDriveUnloadsItsTransfersAndFoldersLookAgain) {
    Limits(true, 1, "0");
    // Taken after Limits, because the empty listing delivered there may already have triggered a
    // folder check.
    int checks = folder_checks_;
    monitor_->OnDisksListed(
        {Drive(1, "/", 100 * kGiB, 50 * kGiB), Drive(2, "/full", 100 * kGiB, kGiB / 2)});
    // Drive 1 keeps 50 GiB against a minimum of 1 GB, while drive 2 has half a GiB, so volume 2
    // alone is unloaded.
    EXPECT_EQ(unloaded_, (std::vector<uint64_t>{2}));
    EXPECT_EQ(folder_checks_, checks + 1);
    // A drive added later is ignored when its id is known.
    monitor_->OnDiskAdded(Drive(2, "/full/other", 1, 1));
    monitor_->OnDiskAdded(Drive(3, "/new", 1, 1));
    EXPECT_EQ(monitor_->GetDrives().size(), 3u);
    // The record with id 2 keeps its first path, so a file under the rejected path still resolves
    // to "/full".
    EXPECT_EQ(monitor_->GetDiskInfo("/full/other/x", false).path, "/full");
}

TEST_F(SystemResourcesTest, ProcessorLoadFromTwoSamples) {
    // The arguments are running totals: all time, busy time and this process's time. The first
    // sample has nothing to be compared with, so the load stays 0.
    monitor_->UpdateCpuStats(1000, 500, 100);
    EXPECT_EQ(monitor_->cpu_load(), 0u);
    // The total grows by 1000, busy time by 250 and process time by 50, which gives 25 % and 5 %.
    monitor_->UpdateCpuStats(2000, 750, 150);
    EXPECT_EQ(monitor_->cpu_load(), 25u);
    EXPECT_EQ(monitor_->process_cpu_load(), 5u);
    // The process share never exceeds the whole machine's.
    monitor_->UpdateCpuStats(3000, 760, 900);
    // Busy time grew by 10 of 1000, or 1 %. The process figure grew by 750, which would be 75 %,
    // and is cut to the machine's 1 %.
    EXPECT_EQ(monitor_->cpu_load(), 1u);
    EXPECT_EQ(monitor_->process_cpu_load(), 1u);
    // Repeating a sample makes the elapsed total zero, which must give a load of 0 and not a
    // division by zero.
    monitor_->UpdateCpuStats(3000, 760, 900);
    EXPECT_EQ(monitor_->cpu_load(), 0u);
    EXPECT_EQ(SystemResources::GetCpuLoad(), 0u);
}

TEST_F(SystemResourcesTest, FreeSpaceEstimateStaysWithinTheDrive) {
    monitor_->OnDisksListed(
        {Drive(1, "/a", 1000, 100),
         Drive(2, "/cloud", SystemResources::kUnlimited, SystemResources::kUnlimited)});
    monitor_->ConsumeSpace(1, 40);
    EXPECT_EQ(monitor_->GetDiskFreeSpace("/a"), 60u);
    // Taking 500 from the remaining 60 stops at 0; the unsigned figure must not wrap around. The
    // negative amount below gives space back and stops at the capacity of 1000.
    monitor_->ConsumeSpace(1, 500);
    EXPECT_EQ(monitor_->GetDiskFreeSpace("/a"), 0u);
    monitor_->ConsumeSpace(1, -5000);
    EXPECT_EQ(monitor_->GetDiskFreeSpace("/a"), 1000u);
    // An unlimited drive keeps its marker value, as subtracting from it would turn it into an
    // ordinary number.
    monitor_->ConsumeSpace(2, 10);
    EXPECT_EQ(monitor_->GetDiskFreeSpace("/cloud"), SystemResources::kUnlimited);
}

TEST_F(SystemResourcesTest, FileEventsMoveTheEstimate) {
    versioning_mib_ = 1;
    // Half the drive is free, so none of the steps below reaches 0 or the capacity, where clamping
    // would hide a wrong amount.
    monitor_->OnDisksListed({Drive(1, "/a", 100 << 20, 50 << 20)});
    auto free_now = [&] { return monitor_->GetDiskFreeSpace("/a"); };
    uint64_t start = free_now();
    // 10 MiB in 3 pieces: 3.34 MiB rounds up to a 4 MiB piece.
    monitor_->OnPiecesChanged(1, 1, 10 << 20, 3, 2, 1);
    EXPECT_EQ(start - free_now(), 4u << 20);
    monitor_->OnPiecesChanged(1, 1, 10 << 20, 3, 3, 1);  // two at once: not counted
    monitor_->OnPiecesChanged(1, 2, 10 << 20, 3, 2, 1);  // a folder takes no space
    EXPECT_EQ(start - free_now(), 4u << 20);
    EXPECT_EQ(SystemResources::PieceSize(100, 1), 1024u);

    start = free_now();
    // The new 3 MiB replace an old 1 MiB, so the net use is 2 MiB.
    monitor_->OnDownloaded(1, true, 3 << 20, 1 << 20, false);
    EXPECT_EQ(start - free_now(), 2u << 20);
    start = free_now();
    monitor_->OnDownloaded(1, true, 3 << 20, 1 << 20, true);  // old version kept in the archive
    EXPECT_EQ(start - free_now(), 3u << 20);
    start = free_now();
    // The old 2 MiB exceed the versioning limit of 1 MiB, so their space is given back even with
    // archiving on: 3 - 2 = 1 MiB.
    monitor_->OnDownloaded(1, true, 3 << 20, 2 << 20, true);  // too large to be kept
    EXPECT_EQ(start - free_now(), 1u << 20);
    monitor_->OnDownloaded(1, false, 3 << 20, 0, false);
    EXPECT_EQ(start - free_now(), 1u << 20);

    start = free_now();
    monitor_->OnRemoteRemoved(1, 1, 5 << 20, true, true, 1);
    EXPECT_EQ(free_now() - start, 5u << 20);
    start = free_now();
    // With the fourth argument false, the last argument's 2 MiB come back and not the file's 5
    // MiB. With the fifth false as well, the next call gives back nothing.
    monitor_->OnRemoteRemoved(1, 1, 5 << 20, false, true, 2 << 20);
    EXPECT_EQ(free_now() - start, 2u << 20);
    start = free_now();
    monitor_->OnRemoteRemoved(1, 1, 5 << 20, false, false, 2 << 20);
    monitor_->OnRemoteRemoved(1, 2, 5 << 20, true, true, 0);
    EXPECT_EQ(free_now(), start);
}

// Two cores in one process: the live hooks of each read its own record, and
// follow it as it changes.
TEST(SystemResourcesLiveHooksTest, EachCoresHooksReadItsOwnGeneralSettings) {
    auto first = std::make_shared<GeneralSettings>();
    auto second = std::make_shared<GeneralSettings>();
    first->collect_stats = true;
    second->collect_stats = false;
    first->agent_resources_update_interval = 30;
    second->agent_resources_update_interval = 90;
    first->max_file_size_for_versioning = 5;
    second->max_file_size_for_versioning = 7;
    const SystemResources::Hooks a = SystemResources::LiveHooks({}, nullptr, first);
    const SystemResources::Hooks b = SystemResources::LiveHooks({}, nullptr, second);
    EXPECT_TRUE(a.collect_stats());
    EXPECT_FALSE(b.collect_stats());
    EXPECT_EQ(a.resources_update_interval(), 30);
    EXPECT_EQ(b.resources_update_interval(), 90);
    EXPECT_EQ(a.max_file_size_for_versioning(), 5);
    EXPECT_EQ(b.max_file_size_for_versioning(), 7);
    // Changed after the hooks were made: they must read the shared record at each call and not
    // keep a copy of the value.
    second->max_file_size_for_versioning = 9;
    EXPECT_EQ(b.max_file_size_for_versioning(), 9);
    EXPECT_EQ(a.max_file_size_for_versioning(), 5);
}

TEST_F(SystemResourcesTest, SamplingAndRefreshIntervals) {
    collect_stats_ = true;
    for (int i = 0; i < 10; ++i) {
        monitor_->SecondsTick();
        ++now_;
    }
    EXPECT_EQ(cpu_jobs_, 5);  // every other tick
    // The job is never run in this loop, so it stays outstanding and no second one joins it.
    EXPECT_EQ(drive_jobs_.size(), 1u);

    collect_stats_ = false;
    cpu_jobs_ = 0;
    drive_runs_ = 0;
    // Run after the counter was reset, so the job left from the first loop is one of the three
    // expected below. The other two fall due within the 122 simulated seconds.
    RunDriveJobs();
    for (int i = 0; i < 122; ++i) {
        monitor_->SecondsTick();
        RunDriveJobs();
        ++now_;
    }
    EXPECT_EQ(cpu_jobs_, 2);  // every 61 ticks
    EXPECT_EQ(drive_runs_, 3);
}

TEST_F(SystemResourcesTest, NoSecondMeasurementWhileOneIsOutstanding) {
    monitor_->SecondsTick();
    ASSERT_EQ(drive_jobs_.size(), 1u);
    now_ += 500;
    monitor_->SecondsTick();
    EXPECT_EQ(drive_jobs_.size(), 1u);
    RunDriveJobs();
    // The clock has not moved since the job completed, yet a new one is queued: a refresh that
    // fell due during a slow measurement starts at the next tick.
    monitor_->SecondsTick();
    EXPECT_EQ(drive_jobs_.size(), 1u);
}

TEST_F(SystemResourcesTest, MeasurementThatCannotBeQueuedIsTriedAtTheNextTick) {
    SystemResources::Hooks hooks = MakeHooks();
    int attempts = 0;
    // A refused job must neither count as outstanding nor start a new interval, or the tick one
    // second later would not try again.
    hooks.queue_drive_job = [&](std::unique_ptr<Worker::Job>) {
        ++attempts;
        return false;
    };
    SystemResources monitor(settings_, hooks);
    monitor.SecondsTick();
    ++now_;
    monitor.SecondsTick();
    EXPECT_EQ(attempts, 2);
}

TEST_F(SystemResourcesTest, DriveListingFiltersAndFallsBackToFolderRoots) {
    std::vector<DriveInfo> listed;
    DiskStatsJob::Probes probes;
    probes.volumes = [] { return std::vector<std::string>{"/", "/bind", "/proc", "/mnt"}; };
    probes.normalize = [](const std::string& p) { return p; };
    probes.measure = [](const std::string& p) {
        if (p == "/") return Drive(5, "/", 1, 1);
        if (p == "/bind") return Drive(5, "/bind", 2, 2);  // same volume again
        if (p == "/mnt") return Drive(3, "/mnt", 3, 3);
        if (p == "/srv/folder") return Drive(9, "/srv/folder", 4, 4);
        return DriveInfo();
    };
    // Volume 5 is already listed through "/", so its root adds no record. Volume 9 appears in no
    // mount and is measured through its folder root.
    std::map<uint64_t, std::string> roots{{5, "/ignored"}, {9, "/srv/folder"}};
    DiskStatsJob job([&](std::vector<DriveInfo> records) { listed = std::move(records); }, roots,
                     probes);
    ASSERT_TRUE(job.Run());
    job.Complete();
    ASSERT_EQ(listed.size(), 3u);
    // The records come out by ascending id, 3, 5 and 9, not in the order the volumes were probed.
    // For id 5 the first path found is kept.
    EXPECT_EQ(listed[0].id, 3u);
    EXPECT_EQ(listed[1].path, "/");
    EXPECT_EQ(listed[2].path, "/srv/folder");
}

TEST_F(SystemResourcesTest, NewFolderRootMeasuredUnlessAlreadyARecord) {
    monitor_->OnDisksListed({Drive(1, "/", 10, 5)});
    monitor_->MeasureFolderRoot("/");
    EXPECT_TRUE(drive_jobs_.empty());
    // Lying below "/" is not enough to skip a root; its path has to match a record.
    monitor_->MeasureFolderRoot("/srv");
    ASSERT_EQ(drive_jobs_.size(), 1u);
    RunDriveJobs();  // measures nothing: the record is not added
    EXPECT_EQ(monitor_->GetDrives().size(), 1u);
}

TEST(SystemResourcesWorkerTest, HungMountStallsOnlyTheMonitorsOwnWorker) {
    DebugOptions::Create();
    auto settings = std::make_shared<TransferSettings>();
    TransferSettings::InitDefinitions(settings);
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    // Raised on the drive worker's thread and read by the test's thread.
    std::atomic<int> measured{0};
    int64_t now = 1000000;
    SystemResources::Hooks hooks;
    hooks.now = [&] { return now; };
    hooks.collect_stats = [] { return false; };
    hooks.resources_update_interval = [] { return 60; };
    hooks.volumes = [] { return std::vector<std::string>{"/hung", "/ok"}; };
    hooks.measure = [&](const std::string& path) {
        if (path == "/hung") {
            std::unique_lock<std::mutex> hold(mutex);
            // Holds the worker inside the measurement, as a mount that does not answer would,
            // until the test sets the flag.
            cv.wait(hold, [&] { return release; });
            return DriveInfo();
        }
        measured.fetch_add(1);
        return Drive(1, path, 100, 50);
    };
    WorkCompleter completer;
    // Finished jobs wait in this queue until ProcessCompleted runs them on the test's thread,
    // which is how the drive list gets filled.
    uint32_t queue = completer.RegisterCompletionQueue([] {});
    {
        SystemResources monitor(settings, hooks);
        monitor.StartDriveWorker(&completer, [queue] { return static_cast<int32_t>(queue); });
        monitor.SecondsTick();
        // Far beyond the 60 second interval, so a second measurement would be due if the first
        // were not outstanding. The count of one for "/ok" at the end shows that none was started.
        now += 200;
        monitor.SecondsTick();  // the first measurement is still stuck
        {
            // The flag is set under the mutex so that the waiting thread cannot miss the change
            // between testing it and going to sleep.
            std::lock_guard<std::mutex> hold(mutex);
            release = true;
        }
        cv.notify_all();
        // Waits up to 200 times 10 ms, about two seconds, for the result to arrive.
        for (int i = 0; i < 200 && monitor.GetDrives().empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            completer.ProcessCompleted(queue);
        }
        ASSERT_EQ(monitor.GetDrives().size(), 1u);
        EXPECT_EQ(monitor.GetDrives()[0].path, "/ok");
        EXPECT_EQ(measured.load(), 1);
    }
    completer.UnregisterCompletionQueue(queue);
}

TEST(SystemStatsTest, MountTableLinesAndLiveFigures) {
    // The mount point is the fifth field. The mount table writes a space as a backslash and the
    // octal code 040, which has to be turned back into a space.
    EXPECT_EQ(
        ParseMountInfoLine("36 35 98:0 /mnt1 /mnt/with\\040space rw,noatime - ext3 /dev/root rw"),
        "/mnt/with space");
    EXPECT_EQ(ParseMountInfoLine("garbage"), "");
    EXPECT_EQ(ParseMountInfoLine("1 2 3:4 / relative rw"), "");
    EXPECT_GT(GetTotalMemory(), 0u);
    EXPECT_GT(GetProcessMemoryUsage(), 0u);
    EXPECT_LT(GetProcessMemoryUsage(), GetTotalMemory());
    EXPECT_GT(GetFreeMemory(), 0u);
    EXPECT_LE(GetFreeMemory(), GetTotalMemory());
    uint64_t total = 0, busy = 0, process = 0;
    GetSystemCpuAndMemoryStats(&total, &busy, &process);
    EXPECT_GT(total, 0u);
    EXPECT_LE(busy, total);
    bool has_root = false;
    for (const auto& v : GetMountedVolumes()) has_root |= v == "/";
    EXPECT_TRUE(has_root);
}

TEST(DriveInfoTest, KindsAndALiveMeasurement) {
    EXPECT_EQ(ClassifyDisk(0x6969, 0, 1), DISK_KIND_NETWORK);
    EXPECT_EQ(ClassifyDisk(0xFF534D42, -1, -1), DISK_KIND_NETWORK);
    // The file system number is judged first: with the same flags 1 and 0, this one is a network
    // drive and the next is removable. Removable in turn goes before solid state, and flags of -1
    // decide nothing.
    EXPECT_EQ(ClassifyDisk(0x65735546, 1, 0), DISK_KIND_NETWORK);
    EXPECT_EQ(ClassifyDisk(0xEF53, 1, 0), DISK_KIND_REMOVABLE);
    EXPECT_EQ(ClassifyDisk(0xEF53, 0, 0), DISK_KIND_SOLID_STATE);
    EXPECT_EQ(ClassifyDisk(0xEF53, -1, -1), DISK_KIND_OTHER);
    DriveInfo root = GetDriveInfo("/");
    EXPECT_NE(root.id, DriveInfo::kNoDrive);
    EXPECT_EQ(root.id, root.volume_id);
    EXPECT_GT(root.capacity, 0u);
    EXPECT_LE(root.free_space, root.capacity);
    EXPECT_EQ(GetDriveInfo("/no/such/path/here").id, DriveInfo::kNoDrive);
}

}  // namespace
