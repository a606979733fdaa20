/*
 * Drives a transfer's event log against real files and zips in a temporary folder, under a clock
 * the test sets. Records are handed over, a flush, a rename or an archive request starts the
 * writing, and the result is polled for on disk, because it may come after the call has returned.
 * The fixture builds the log's services from its own fields, so the root must be chosen before a
 * log is made, while the clock can move under a living one.
 */
#include "sync/management/transfer_events_log.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sync/settings/global_settings.h"
#include "tests/fs/core_threads.h"
#include "tests/support/shell_output.h"
#include "tests/support/soft_assert.h"
#include "tests/support/temp_folder.h"

namespace {

// 2026-12-20 10:00:00 UTC.
constexpr int64_t kTen = 1797760800;
constexpr int64_t kHour = 3600;

// Names come back sorted. A directory that cannot be opened gives an empty list, just as an empty
// one does.
std::vector<std::string> List(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (struct dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// A missing file reads as empty text, so a wait may look at a file that has yet to appear.
std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

size_t CountLines(const std::string& text) {
    return std::count(text.begin(), text.end(), '\n');
}

// Without the size check, a text shorter than the tail would make the unsigned subtraction wrap
// and compare() throw.
bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::shared_ptr<const HistoryEvent> Record(int64_t seconds, int32_t level = 3,
                                           const std::string& message = "Folder added",
                                           BencodedDict data = BencodedDict()) {
    auto event = std::make_shared<HistoryEvent>(7, seconds, level, 0, message, "Docs", data, "m1");
    return event;
}

class TransferEventsLogTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(storage_.ok());
        root_ = storage_.Path("events");
        // The process-wide limit outlives the test, so it is kept here for TearDown to put back.
        size_limit_ = ProcessGeneralSettings()->history_log_size.load();
        now_.store(kTen + 5);
    }
    void TearDown() override { ProcessGeneralSettings()->history_log_size.store(size_limit_); }

    // Takes root_ and general_ as they are at the call, so a test that replaces root_ does it
    // before making the log. The callbacks hold `this` and must not run after the fixture is gone.
    TransferEventsLogServices Services() {
        TransferEventsLogServices services;
        services.disk_io = core_.disk;
        services.worker_pool = core_.pool;
        services.events_root = root_;
        services.general_settings = general_;
        services.wall_seconds = [this] { return now_.load(); };
        services.transfer_exists = [](uint64_t) { return false; };
        services.archived = [this](const std::string& id, const std::string& path) {
            // A report can come from a core thread while the test reads the list through
            // Archived(), so both take the lock.
            std::lock_guard<std::mutex> hold(mutex_);
            archived_.push_back(id + " " + path);
        };
        return services;
    }
    // The id is job1 whatever the transfer, so a test with two logs gives one of them another id
    // afterwards.
    std::unique_ptr<TransferEventsLog> MakeLog(uint64_t transfer = 5,
                                               const std::string& name = "Docs") {
        auto log = std::make_unique<TransferEventsLog>(Services(), transfer);
        log->SetIdentity(0, "job1", name);
        return log;
    }
    std::string Dir(const std::string& name = "Docs") const { return root_ + "/" + name; }
    // An hour is named by its first second: HourFile(kTen) ends in
    // Docs/events_log_job1_1797760800.txt.
    std::string HourFile(int64_t hour, const std::string& name = "Docs",
                         const std::string& id = "job1") const {
        return Dir(name) + "/events_log_" + id + "_" + std::to_string(hour) + ".txt";
    }
    // Polls every 5 ms and gives up after 60 s. The condition is checked before the clock, so one
    // that already holds always passes.
    template <class Done>
    bool WaitFor(Done done) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    std::vector<std::string> Zips(const std::string& name = "Docs") const {
        std::vector<std::string> zips;
        for (const std::string& file : List(Dir(name)))
            if (EndsWith(file, ".zip")) zips.push_back(file);
        return zips;
    }
    // `n` archives in the folder's directory, each whole (a zip still being
    // written fails its test).
    bool Zipped(size_t n, const std::string& name = "Docs") const {
        // The count must match exactly, so a surplus archive fails too. One with empty content
        // counts as unfinished, since Unzipped gives the same empty text for both.
        const std::vector<std::string> zips = Zips(name);
        if (zips.size() != n) return false;
        for (const std::string& zip : zips)
            if (Unzipped(Dir(name) + "/" + zip).empty()) return false;
        return true;
    }
    std::vector<std::string> Archived() {
        std::lock_guard<std::mutex> hold(mutex_);
        return archived_;
    }
    // The one file the archive holds, as unzip reads it; "" when the
    // archive fails its test.
    static std::string Unzipped(const std::string& zip) {
        if (test_support::Shell("unzip -tq '" + zip + "'").find("No errors") == std::string::npos)
            return std::string();
        return test_support::Shell("unzip -p '" + zip + "'");
    }

    // Declared first and so destroyed last: the core's threads have ended by the time the folder's
    // object goes.
    TempFolder storage_;
    std::string root_;
    std::atomic<int64_t> now_{0};
    int64_t size_limit_ = 0;
    // The general settings of the logs' core.
    std::shared_ptr<GeneralSettings> general_ = std::make_shared<GeneralSettings>();
    std::mutex mutex_;
    std::vector<std::string> archived_;
    // Last: its thread, which runs the completions, ends first.
    CoreThreads core_;
};

// At 11:00:05 one flush takes a record of 10:59:58 and two of the 11:00 hour. A record's own time
// picks its file, so the first goes to the 10:00 file, which is zipped because its hour is over.
TEST_F(TransferEventsLogTest, RecordsFillTheirHourAndAFinishedHourIsZippedOnceWritten) {
    std::unique_ptr<TransferEventsLog> log = MakeLog();
    now_.store(kTen + kHour + 5);
    log->HandleEvent(Record(kTen + kHour - 2, 3, "late"), 5);
    log->HandleEvent(Record(kTen + kHour + 1, 3, "first"), 5);
    log->HandleEvent(Record(kTen + kHour + 2, 3, "second"), 0);
    log->Flush();
    // This is the time of the newest record, 11:00:02, not the start of the hour; the file's
    // modification time below is the same second.
    EXPECT_EQ(kTen + kHour + 2, log->GetOpenHour());

    ASSERT_TRUE(
        WaitFor([&] { return Zipped(1) && CountLines(Read(HourFile(kTen + kHour))) == 2; }));
    const std::string zip = Dir() + "/" + Zips()[0];
    EXPECT_EQ(Dir() + "/events_log_job1_" + std::to_string(kTen) + ".txt." +
                  std::to_string(kTen + kHour + 5) + ".zip",
              zip);
    const std::string ten = Unzipped(zip);
    EXPECT_EQ(1u, CountLines(ten));
    EXPECT_NE(std::string::npos, ten.find("2026-12-20T10:59:58.000 | INF | Docs | m1 | late | "));
    // The source is gone once zipped; the finished hour's archive is told
    // even though no transfer of the id exists.
    EXPECT_TRUE(WaitFor([&] { return access(HourFile(kTen).c_str(), F_OK) != 0; }));
    ASSERT_TRUE(WaitFor([&] { return Archived().size() == 1; }));
    EXPECT_EQ("job1 " + zip, Archived()[0]);
    struct stat info;
    ASSERT_EQ(0, stat(HourFile(kTen + kHour).c_str(), &info));
    EXPECT_EQ(kTen + kHour + 2, info.st_mtime);
    EXPECT_EQ(0600u, info.st_mode & 0777);

    // The next hour's first flush, with nothing queued, zips the 11:00 file.
    now_.store(kTen + 2 * kHour + 10);
    log->Flush();
    // Zero means no open hour: the flush closed 11:00 and had no record to open 12:00 with.
    EXPECT_EQ(0, log->GetOpenHour());
    ASSERT_TRUE(WaitFor([&] { return Zipped(2); }));
    EXPECT_TRUE(WaitFor([&] { return access(HourFile(kTen + kHour).c_str(), F_OK) != 0; }));
    bool found = false;
    for (const std::string& name : Zips()) {
        // The ".txt." matters: 1797764400.txt. is found only in the second archive's name, while
        // the first has 1797764405 as its time of zipping, followed by ".zip".
        if (name.find(std::to_string(kTen + kHour) + ".txt.") == std::string::npos) continue;
        found = true;
        const std::string eleven = Unzipped(Dir() + "/" + name);
        EXPECT_EQ(2u, CountLines(eleven));
        EXPECT_LT(eleven.find("| first |"), eleven.find("| second |"));
    }
    EXPECT_TRUE(found);
    // Of a transfer that no longer exists, only the archives of a write are
    // told of.
    EXPECT_EQ(1u, Archived().size());
}

// The size limit is the one of the log's core: a core that allows 1 MiB
// rotates where the process's 100 MiB would not.
TEST_F(TransferEventsLogTest, TheSizeLimitIsTheOneOfTheLogsCore) {
    // Set far above the 1.5 MB written below, so a rotation can come only from the log's own limit
    // of 1 MiB.
    ProcessGeneralSettings()->history_log_size.store(100);
    TransferEventsLogServices services = Services();
    services.general_settings = std::make_shared<GeneralSettings>();
    services.general_settings->history_log_size.store(1);
    auto log = std::make_unique<TransferEventsLog>(std::move(services), 5);
    log->SetIdentity(0, "job1", "Docs");
    // Three records of 300 KiB make 900 KiB; the fourth brings the file to about 1200 KiB, past
    // the limit of 1024 KiB.
    for (int i = 0; i < 5; ++i) {
        BencodedDict data;
        data.SetText("blob", std::string(300 * 1024, 'x'));
        log->HandleEvent(Record(kTen + i, 3, "record " + std::to_string(i), std::move(data)), 5);
    }
    log->Flush();
    EXPECT_TRUE(WaitFor([&] { return Zipped(1); }));
}

// Rotation follows the line that crosses the limit, so a file may end up larger than it. Records 0
// to 3 fill the old file, and record 4 starts a new one under the plain hour name.
TEST_F(TransferEventsLogTest, AFileThatCrossesTheSizeLimitIsRotatedZippedAndANewOneStarted) {
    general_->history_log_size.store(1);
    std::unique_ptr<TransferEventsLog> log = MakeLog();
    BencodedDict big;
    big.SetText("blob", std::string(300 * 1024, 'x'));
    for (int i = 0; i < 5; ++i) {
        BencodedDict data;
        data.CopyFrom(big);
        data.SetInt("n", i);
        log->HandleEvent(Record(kTen + i, 3, "record " + std::to_string(i), std::move(data)), 5);
    }
    log->Flush();
    ASSERT_TRUE(WaitFor([&] { return Zipped(1); }));
    const std::string zip = Zips()[0];
    // events_log_job1_HOUR_NOW.txt.NOW.zip
    EXPECT_EQ("events_log_job1_" + std::to_string(kTen) + "_" + std::to_string(kTen + 5) + ".txt." +
                  std::to_string(kTen + 5) + ".zip",
              zip);
    const std::string old_file = Unzipped(Dir() + "/" + zip);
    // The line that crossed 1 MiB is the old file's last one.
    EXPECT_EQ(4u, CountLines(old_file));
    EXPECT_NE(std::string::npos, old_file.find("record 3"));
    ASSERT_TRUE(WaitFor([&] { return CountLines(Read(HourFile(kTen))) == 1; }));
    EXPECT_NE(std::string::npos, Read(HourFile(kTen)).find("record 4"));
}

// The clock stands still, so hour and second alone would give all three rotated files one name.
// Three archives with three lines in all show that none replaced another.
TEST_F(TransferEventsLogTest, TwoRotationsInOneSecondKeepBothFiles) {
    general_->history_log_size.store(0);  // every line crosses the limit
    std::unique_ptr<TransferEventsLog> log = MakeLog();
    for (int i = 0; i < 3; ++i) log->HandleEvent(Record(kTen + i, 3, "r" + std::to_string(i)), 5);
    log->Flush();
    ASSERT_TRUE(WaitFor([&] { return Zipped(3); }));
    std::string all;
    for (const std::string& zip : Zips()) all += Unzipped(Dir() + "/" + zip);
    EXPECT_EQ(3u, CountLines(all));
    for (const char* text : {"| r0 |", "| r1 |", "| r2 |"})
        EXPECT_NE(std::string::npos, all.find(text)) << text;
}

// A record is kept when its level is at most the setting: 6 and 100 act like 5 here, and -1 keeps
// nothing.
TEST_F(TransferEventsLogTest, LevelsDecideWhatIsKept) {
    struct Case {
        int32_t setting;
        std::vector<int32_t> kept;
    };
    const Case cases[] = {
        {4, {1, 2, 3, 4}}, {6, {1, 2, 3, 4, 5}}, {100, {1, 2, 3, 4, 5}}, {-1, {}}, {1, {1}},
    };
    for (const Case& c : cases) {
        TransferEventsLog log(Services(), 5);
        log.SetLoggingLevel(c.setting);
        for (int32_t level = 1; level <= 5; ++level) {
            log.HandleEvent(Record(kTen, level), 5);
        }
        // What the queue holds shows in the level the log reports and in
        // the file a flush writes; the queue is read through a flush.
        log.SetIdentity(0, "lv" + std::to_string(c.setting + 10), "Levels");
        log.Flush();
        // Each setting has its own id, so the cases share a directory but not a file. Adding 10
        // avoids a minus sign: -1 becomes lv9.
        const std::string file = Dir("Levels") + "/events_log_lv" + std::to_string(c.setting + 10) +
                                 "_" + std::to_string(kTen) + ".txt";
        if (c.kept.empty()) {
            // A file that should stay absent cannot be waited for, so a wrong write gets 50 ms to
            // show itself.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_FALSE(access(file.c_str(), F_OK) == 0) << c.setting;
            continue;
        }
        ASSERT_TRUE(WaitFor([&] { return CountLines(Read(file)) == c.kept.size(); })) << c.setting;
        const std::string text = Read(file);
        const char* names[] = {"", "ERR", "WRN", "INF", "TRC", "FEV"};
        for (int32_t level : c.kept)
            EXPECT_NE(std::string::npos, text.find(std::string(" | ") + names[level] + " | "))
                << c.setting << " " << level;
    }
}

// Each log is handed all three records and picks by the number passed with them: its own
// transfer's, or 0 for none.
TEST_F(TransferEventsLogTest, RecordsOfAnotherTransferStayOutAndThoseOfNoneGoIntoEveryLog) {
    std::unique_ptr<TransferEventsLog> first = MakeLog(5, "A");
    std::unique_ptr<TransferEventsLog> second = MakeLog(6, "B");
    second->SetIdentity(0, "job2", "B");
    for (TransferEventsLog* log : {first.get(), second.get()}) {
        log->HandleEvent(Record(kTen, 3, "of five"), 5);
        log->HandleEvent(Record(kTen, 3, "of six"), 6);
        log->HandleEvent(Record(kTen, 3, "Startup"), 0);
        log->Flush();
    }
    const std::string a = HourFile(kTen, "A"), b = HourFile(kTen, "B", "job2");
    ASSERT_TRUE(WaitFor([&] { return CountLines(Read(a)) == 2 && CountLines(Read(b)) == 2; }));
    EXPECT_NE(std::string::npos, Read(a).find("of five"));
    EXPECT_EQ(std::string::npos, Read(a).find("of six"));
    EXPECT_NE(std::string::npos, Read(b).find("of six"));
    for (const std::string& path : {a, b}) EXPECT_NE(std::string::npos, Read(path).find("Startup"));
}

TEST_F(TransferEventsLogTest, TheFanOutFeedsEveryLogUntilItGoes) {
    TransferEventsLogs logs(Services());
    std::unique_ptr<TransferEventsLog> one = logs.MakeLog(5);
    one->SetIdentity(0, "job1", "Docs");
    {
        // It has the same transfer as the first log, so the record would be its own too; only its
        // destruction at the end of this block keeps it out.
        std::unique_ptr<TransferEventsLog> gone = logs.MakeLog(5);
        gone->SetIdentity(0, "job9", "Gone");
    }
    logs.HandleEvent(Record(kTen, 3, "heard"), 5);
    one->Flush();
    ASSERT_TRUE(WaitFor([&] { return CountLines(Read(HourFile(kTen))) == 1; }));
    EXPECT_TRUE(List(Dir("Gone")).empty());
}

// A slash or NUL byte becomes an underscore. The names "." and ".." lose their dots, as they would
// mean the root or its parent, but ".._.." is an ordinary name and keeps them.
TEST_F(TransferEventsLogTest, DirectoryNamesAreOneSafeComponent) {
    const std::pair<std::string, std::string> cases[] = {
        {"a/b", "a_b"},   {".", "_"},         {"..", "__"},
        {"Docs", "Docs"}, {"../..", ".._.."}, {std::string("x\0y", 3), "x_y"},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(expected, TransferEventsLog::MakeDirectoryName(name));
    EXPECT_LE(TransferEventsLog::MakeDirectoryName(std::string(400, 'n')).size(), 255u);
}

// Second 61 past ten gives 10:01:01, and 250000 microseconds give .250. A field without a value
// still keeps its separator, so the later ones do not shift.
TEST_F(TransferEventsLogTest, TheLineHoldsEveryFieldAndAnEmptyDataEndsWithTheSeparator) {
    BencodedDict data;
    data.SetText("path", "a.txt");
    auto event =
        std::make_shared<HistoryEvent>(7, kTen + 61, 2, 0, "File changed", "Docs", data, "meta");
    event->microseconds = 250000;
    EXPECT_EQ("2026-12-20T10:01:01.250 | WRN | Docs | meta | File changed | {\"path\":\"a.txt\"}\n",
              TransferEventsLog::FormatLine(*event));
    EXPECT_EQ("2026-12-20T10:00:00.000 | INF | Docs | m1 | Folder added | \n",
              TransferEventsLog::FormatLine(*Record(kTen)));
    ExpectSoftAssert odd("sync/management/transfer_events_log.cc");
    EXPECT_EQ(" |  | Docs | m1 | x | \n", TransferEventsLog::FormatLine(*Record(0, 9, "x")));
}

// The rename alone zips what was written under the old name, with no further flush, and also
// sweeps the new directory for files of this log's id.
TEST_F(TransferEventsLogTest, ARenamedFolderZipsItsOldFilesAndStaleOnesOfTheNewName) {
    std::unique_ptr<TransferEventsLog> log = MakeLog();
    log->HandleEvent(Record(kTen + 1, 3, "before"), 5);
    log->Flush();
    ASSERT_TRUE(WaitFor([&] { return CountLines(Read(HourFile(kTen))) == 1; }));
    // A file of the new name from an earlier run, and one of another log
    // that shares the directory.
    mkdir(Dir("Renamed").c_str(), 0700);
    std::ofstream(HourFile(kTen - kHour, "Renamed")) << "old run\n";
    // job12 begins with job1, so matching on the bare prefix would take this file too; the whole
    // id has to match.
    std::ofstream(HourFile(kTen - kHour, "Renamed", "job12")) << "another\n";
    log->SetName("Renamed");
    ASSERT_TRUE(WaitFor([&] { return Zipped(1, "Docs") && Zipped(1, "Renamed"); }));
    EXPECT_NE(std::string::npos, Unzipped(Dir("Docs") + "/" + Zips("Docs")[0]).find("before"));
    EXPECT_EQ("old run\n", Unzipped(Dir("Renamed") + "/" + Zips("Renamed")[0]));
    EXPECT_EQ("another\n", Read(HourFile(kTen - kHour, "Renamed", "job12")));
    EXPECT_EQ(HourFile(kTen, "Renamed"), log->GetCurrentLogFilePath());
}

// Nothing is flushed here: the record is handed over just before Stop, and ArchiveAll must still
// leave it written and zipped.
TEST_F(TransferEventsLogTest, AStoppedLogTakesNothingAndArchivesEverything) {
    std::unique_ptr<TransferEventsLog> log = MakeLog();
    log->HandleEvent(Record(kTen + 1, 3, "last"), 5);
    log->Stop();
    log->HandleEvent(Record(kTen + 2, 3, "too late"), 5);
    log->ArchiveAll();
    // A single entry means the text file has been removed too, not only that its archive is whole.
    ASSERT_TRUE(
        WaitFor([&] { return Zipped(1) && !List(Dir()).empty() && List(Dir()).size() == 1; }));
    const std::string text = Unzipped(Dir() + "/" + Zips()[0]);
    EXPECT_NE(std::string::npos, text.find("last"));
    EXPECT_EQ(std::string::npos, text.find("too late"));
}

// A flush without an identity keeps the queue. With the name Blocked the flush takes "waiting"
// out, cannot open its file and drops it, so after the next change of name only "after" reaches
// Docs.
TEST_F(TransferEventsLogTest, RecordsWaitWhileTheLogHasNoNameAndAFailedOpenLosesOnlyItsBatch) {
    TransferEventsLog log(Services(), 5);
    log.HandleEvent(Record(kTen, 3, "waiting"), 5);
    log.Flush();
    EXPECT_TRUE(List(root_).empty());
    EXPECT_EQ("", log.GetCurrentLogFilePath());
    // The directory's place is taken by a file: the write cannot open.
    mkdir(root_.c_str(), 0700);
    std::ofstream(Dir("Blocked")) << "not a directory";
    log.SetIdentity(0, "job1", "Blocked");
    log.Flush();
    log.SetName("Docs");
    log.HandleEvent(Record(kTen + 1, 3, "after"), 5);
    log.Flush();
    ASSERT_TRUE(WaitFor([&] { return CountLines(Read(HourFile(kTen))) == 1; }));
    EXPECT_NE(std::string::npos, Read(HourFile(kTen)).find("after"));
    EXPECT_EQ("not a directory", Read(Dir("Blocked")));
}

// A small tmpfs for the test's events, unmounted when it goes.
struct SmallDisk {
    explicit SmallDisk(const std::string& at) : path(at) {
        mkdir(path.c_str(), 0700);
        // Mounting needs root; otherwise mounted stays false and the destructor has nothing to
        // unmount.
        mounted = geteuid() == 0 && mount("tmpfs", path.c_str(), "tmpfs", 0, "size=64k") == 0;
    }
    ~SmallDisk() {
        // Detached lazily, because the core's threads outlive this object and a file still open
        // there would make a plain unmount fail as busy.
        if (mounted) umount2(path.c_str(), MNT_DETACH);
    }
    std::string path;
    bool mounted = false;
};

TEST_F(TransferEventsLogTest, AFullDiskLosesOnlyTheLinesThatDidNotFitAndTheNextBatchWrites) {
    SmallDisk disk(storage_.Path("small"));
    if (!disk.mounted) GTEST_SKIP() << "no small tmpfs (needs root)";
    // Must come before MakeLog, which passes the root on through Services().
    root_ = disk.path + "/events";
    std::unique_ptr<TransferEventsLog> log = MakeLog();
    // A line takes about 72 bytes, so 2000 of them come to some 140 KB, over twice what the 64 KB
    // disk holds.
    for (int i = 0; i < 2000; ++i)
        log->HandleEvent(Record(kTen + 1, 3, "filler record number " + std::to_string(i)), 5);
    log->Flush();
    struct stat info = {};
    ASSERT_TRUE(WaitFor(
        [&] { return stat(HourFile(kTen).c_str(), &info) == 0 && info.st_size >= 32 * 1024; }));
    // What did fit is whole lines: a line the disk took only part of is cut
    // off, or the next write would run on from it.
    EXPECT_TRUE(WaitFor([&] {
        const std::string text = Read(HourFile(kTen));
        return !text.empty() && text.back() == '\n';
    }));
    // Room again: the next batch goes into a fresh file of the hour.
    unlink(HourFile(kTen).c_str());
    log->HandleEvent(Record(kTen + 2, 3, "after the disk filled"), 5);
    log->Flush();
    ASSERT_TRUE(WaitFor([&] { return Contains(Read(HourFile(kTen)), "after the disk filled"); }));
    // The lines that did not fit are lost for good, not queued again for this batch.
    EXPECT_EQ(std::string::npos, Read(HourFile(kTen)).find("filler"));
}

}  // namespace
