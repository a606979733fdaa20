// The files controller's scans: when the next periodic pass is due, the scan
// history and its statuses, a user's pass interrupting a running one, forced
// path scans, forced indexing switching to one full re-index, and a folder
// that cannot be listed losing none of its children. The controller runs on
// a temporary folder with its real queue, jobs and threads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sync/core/core_lock.h"
#include "sync/fs/files_controller_listener.h"
#include "sync/fs/folder_entry_trees.h"
#include "sync/fs/folder_scan_feedback.h"
#include "sync/fs/folder_scans.h"
#include "sync/fs/jobs/torrent_hash_controller.h"
#include "sync/fs/patterns/stream_lists.h"
#include "sync/fs/scan_history.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/settings/global_settings.h"
#include "sync/util/base64.h"
#include "sync/util/util_helpers.h"
#include "tests/fs/controller_thread_test.h"
#include "tests/fs/jobs/entry_job_fixture.h"
#include "tests/fs/log_lines.h"
#include "tests/mocks/files_controller_listener_stub.h"

namespace {

// Holds the folder scans the controller is asked for, when told to, so
// that a pass stays running; counts the paths handed to the event handling.
class HeldScansWatch : public FolderScanWatch {
public:
    explicit HeldScansWatch(const LocalEntryLookup& lookup) : lookup_(lookup) {}

    bool OnScanQueued(ScanKind kind, SyncFileEntry*, const std::string&,
                      const ScanRequest& request) override {
        if (kind != kFolderScan || !hold) return false;
        held.push_back(request);
        return true;
    }
    // Counted only: the paths of forced indexing are not on disk. The entry
    // is no longer marked for a forced update, as once it was indexed.
    bool OnScanPathNow(const std::string& path, bool, bool* answer) override {
        if (look_on_disk) return false;
        ++rescans;
        if (SyncFileEntry* entry = lookup_.FindLocalEntry(path)) {
            entry->SetFlag(SyncFileEntry::kForceUpdate, false);
        }
        *answer = true;
        return true;
    }
    bool OnScanPath(const std::string&, uint32_t) override { return false; }
    bool OnMissingPath(SyncFileEntry*) override { return false; }

    bool hold = false;
    std::vector<ScanRequest> held;
    int rescans = 0;
    // The looks go to disk, as the watcher's do.
    bool look_on_disk = false;

private:
    const LocalEntryLookup& lookup_;
};

class ControllerScansTest : public ControllerThreadTest {
protected:
    void SetUp() override {
        ControllerThreadTest::SetUp();
        context_->general_settings->folder_rescan_interval = 600;
        settings_ = std::make_shared<TransferSettings>(context_->settings);
        // The hashing budget the core hands its folders' indexing.
        hash_ = std::make_shared<TorrentHashController>(context_);
        context_->hash_controller = hash_;
        key_ = FolderKey::CreateFromSecret(
            std::string("A").append(Base32Encode(ByteVector(std::string(20, '\x0b').data(), 20))));
        ASSERT_TRUE(key_);
        controller_ = std::make_shared<SyncFilesController>(settings_, context_);
        auto scans = std::make_unique<HeldScansWatch>(*controller_);
        scans_ = scans.get();
        controller_->SetScanWatch(std::move(scans));
        ASSERT_TRUE(InitController(*controller_, key_));
        RefreshCachedClocks();
    }
    void TearDown() override {
        StopController(controller_);
        ControllerThreadTest::TearDown();
    }

    // On the controller thread: the real look at the path, as the watcher
    // reports a change.
    void LookOnDisk(const std::string& path, bool notification) {
        scans_->look_on_disk = true;
        controller_->ScanPathNow(path, notification);
        scans_->look_on_disk = false;
    }
    // A pass started and, unless held, run to its end.
    void Pass(bool user) {
        RunOnThread([&] { controller_->StartPeriodicScan(user); });
        ASSERT_TRUE(WaitUntil([&] {
            return controller_->GetJobQueue().IsIdle() &&
                   (scans_->hold || !controller_->IsScanInProgress());
        }));
    }
    // Lets the held scans go; their passes end.
    void Release() {
        RunOnThread([&] {
            scans_->hold = false;
            scans_->held.clear();
        });
        ASSERT_TRUE(WaitUntil([&] { return controller_->GetJobQueue().IsIdle(); }));
    }
    std::vector<ScanHistoryRecord> History() {
        std::vector<ScanHistoryRecord> records;
        RunOnThread([&] { records = controller_->GetScans().GetHistory(); });
        return records;
    }
    SyncFileEntry* AddEntry(const std::string& path, int32_t type) {
        SyncFileEntry* added = nullptr;
        RunOnThread([&] {
            SyncFileEntry entry(*key_, PathVector(path, '/'), dir_, type);
            entry.SetState(SyncFileEntry::kStateCreated);
            entry.SetFlag(SyncFileEntry::kSelectedForDl | SyncFileEntry::kExistsOnDisk, true);
            entry.SetExistsOnDisk(true);
            added = controller_->Changes().AddEntry(entry);
        });
        return added;
    }
    void WriteFile(const std::string& relative) { std::ofstream(dir_ + "/" + relative) << "xyz"; }
    // The folder "d" with the file "d/f", indexed, then put aside at "moved"
    // with a link in its place, through which the held root refuses to list.
    // Null when it could not be made.
    SyncFileEntry* UnlistableFolder() {
        if (mkdir((dir_ + "/d").c_str(), 0755) != 0) return nullptr;
        WriteFile("d/f");
        SyncFileEntry* folder = AddEntry("d", kEntryFolder);
        if (!folder || !AddEntry("d/f", kEntryFile)) return nullptr;
        if (rename((dir_ + "/d").c_str(), (dir_ + "/moved").c_str()) != 0 ||
            symlink((dir_ + "/moved").c_str(), (dir_ + "/d").c_str()) != 0)
            return nullptr;
        return folder;
    }

    // New files a pass finds become signed entries.
    ScopedEventIds event_ids_;
    std::shared_ptr<TransferSettings> settings_;
    std::shared_ptr<TorrentHashController> hash_;
    std::shared_ptr<FolderKey> key_;
    std::shared_ptr<SyncFilesController> controller_;
    HeldScansWatch* scans_ = nullptr;
};

TEST_F(ControllerScansTest, NextScanIsDueNowThenNeverWhileRunningThenAfterTheInterval) {
    int64_t next = 1;
    RunOnThread([&] { next = controller_->GetScans().GetNextPeriodicScanTime(); });
    EXPECT_EQ(next, 0);

    RunOnThread([&] { scans_->hold = true; });
    Pass(false);
    RunOnThread([&] {
        ASSERT_EQ(scans_->held.size(), 1u);
        EXPECT_TRUE(controller_->IsScanInProgress());
        EXPECT_EQ(controller_->GetScans().GetNextPeriodicScanTime(), -1);
        // The core is never told to start one.
        EXPECT_EQ(controller_->GetNextScanTime(), std::numeric_limits<int64_t>::max());
    });
    Release();
    RunOnThread([&] {
        EXPECT_FALSE(controller_->IsScanInProgress());
        const int64_t end = controller_->GetScans().GetLastScanEndTime();
        EXPECT_GT(end, 0);
        EXPECT_GE(end, GetCachedSteadySeconds() - 5);
        EXPECT_EQ(controller_->GetScans().GetNextPeriodicScanTime(), end + 600);
        EXPECT_EQ(controller_->GetNextScanTime(), end + 600);
        // A request makes it due at once.
        controller_->GetScans().RequestRescan();
        EXPECT_EQ(controller_->GetScans().GetNextPeriodicScanTime(), 0);
    });
    // Rescans off: never.
    {
        CoreLock lock;
        ASSERT_TRUE(settings_->Set(TS_transfer_job_rescan_enabled, false));
    }
    RunOnThread([&] {
        EXPECT_EQ(controller_->GetScans().GetNextPeriodicScanTime(), -1);
        EXPECT_EQ(controller_->GetNextScanTime(), std::numeric_limits<int64_t>::max());
    });
}

TEST_F(ControllerScansTest, APassOverTheFolderCountsWhatItFoundAndTheHistoryKeepsFive) {
    WriteFile("a");
    WriteFile("b");
    ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0755), 0);
    Pass(false);
    std::vector<ScanHistoryRecord> history = History();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].status, ScanHistoryRecord::kFinished);
    EXPECT_TRUE(history[0].periodic);
    EXPECT_FALSE(history[0].user);
    EXPECT_EQ(history[0].root, dir_);
    // The two files, the folder, and what the folder keeps of its own.
    EXPECT_GE(history[0].files, 2);
    EXPECT_GE(history[0].folders, 1);
    EXPECT_EQ(LogLineCount("finished periodic scan for \"" + dir_ + "\""), 1);

    const uint32_t first_id = history[0].id;
    for (int i = 0; i < 5; ++i) Pass(i % 2 == 0);
    history = History();
    ASSERT_EQ(history.size(), 5u);
    for (const ScanHistoryRecord& record : history) {
        EXPECT_NE(record.id, first_id);
        EXPECT_EQ(record.status, ScanHistoryRecord::kFinished);
    }
    // Newest first: the last pass was a user's.
    EXPECT_TRUE(history[0].user);
    EXPECT_FALSE(history[1].user);
}

TEST_F(ControllerScansTest, APassOverAnIndexedUnchangedFolderQueuesNothingPerItem) {
    WriteFile("a");
    WriteFile("b");
    ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0755), 0);
    WriteFile("sub/c");
    // The first pass indexes what it finds.
    Pass(false);
    RunOnThread([&] {
        for (const char* path : {"a", "b", "sub", "sub/c"}) {
            const SyncFileEntry* entry = controller_->Trees().FindEntry(path);
            ASSERT_NE(entry, nullptr) << path;
            EXPECT_TRUE(entry->IsDownloaded(false)) << path;
        }
        EXPECT_EQ(controller_->Trees().FindEntry("sub/c")->GetSize(), 3);
    });
    const std::string setup = "Setup entry job \"";
    ASSERT_GT(LogLineCount(setup + "NewEntryJob\""), 0);
    // Only the later passes' lines are read below: the ring of recent lines
    // may drop the first pass's meanwhile, so counts of the whole ring would
    // not compare.
    NewLogLines();
    for (int i = 0; i < 2; ++i) Pass(i == 0);
    // Nothing changed: the passes listed the folders and looked at no item
    // again, let alone indexed one.
    const std::vector<std::string> passes = NewLogLines();
    ASSERT_FALSE(passes.empty());
    EXPECT_EQ(CountLines(passes, setup + "CheckFileOnFSEventJob\""), 0);
    EXPECT_EQ(CountLines(passes, setup + "NewEntryJob\""), 0);
    EXPECT_EQ(CountLines(passes, "was updated, current state"), 0);
    const std::vector<ScanHistoryRecord> history = History();
    ASSERT_EQ(history.size(), 3u);
    EXPECT_GE(history[0].files, 3);
    // "sub" and the preferences folder the first start made.
    EXPECT_EQ(history[0].folders, 2);

    // A changed file is indexed again by the next pass, and only that one.
    std::ofstream(dir_ + "/sub/c") << "longer";
    Pass(false);
    const std::vector<std::string> changed = NewLogLines();
    EXPECT_EQ(CountLines(changed, setup + "NewEntryJob\" for path \"sub/c\""), 1);
    EXPECT_EQ(CountLines(changed, setup + "NewEntryJob\" for path \"a\""), 0);
    RunOnThread([&] { EXPECT_EQ(controller_->Trees().FindEntry("sub/c")->GetSize(), 6); });
}

// The names of a file's streams are read with the listing: a pass counts
// them and hands them on for a new file and again for an unchanged one, and
// a file without any hands none on. A stream handed on becomes an entry of
// its own, hashed from the stream's value.
TEST_F(ControllerScansTest, APassHandsOnTheStreamsItsListingFound) {
    WriteFile("tagged");
    WriteFile("plain");
    const std::string tagged = dir_ + "/tagged";
    if (setxattr(tagged.c_str(), "user.alpha", "12345", 5, 0) != 0) {
        GTEST_SKIP() << "no user attributes here: " << strerror(errno);
    }
    bool streams = false;
    RunOnThread([&] {
        streams = controller_->Store().SyncsStreams();
        controller_->Lists().Streams().AddFeed(std::make_unique<StreamWhiteList::AllFeed>());
    });
    if (!streams) GTEST_SKIP() << "the folder's probe found no streams";
    NewLogLines();
    Pass(false);
    const std::vector<std::string> first = NewLogLines();
    std::vector<ScanHistoryRecord> history = History();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].streams, 1);
    EXPECT_EQ(
        CountLines(first, "processing alternate stream \"alpha\" for file \"" + tagged + "\""), 1);
    EXPECT_EQ(CountLines(first, "for file \"" + dir_ + "/plain\""), 0);
    // The stream itself is read and indexed, not the file that carries it.
    EXPECT_EQ(CountLines(first, "failed to init tf"), 0);
    ASSERT_TRUE(WaitUntil([&] { return controller_->GetJobQueue().IsIdle(); }));
    RunOnThread([&] {
        const SyncFileEntry* stream = controller_->Trees().FindEntry("tagged/alpha");
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(stream->GetType(), kEntryStream);
        EXPECT_EQ(stream->GetSize(), 5);
        EXPECT_FALSE(stream->GetFileHash().IsEmpty());
    });
    // Unchanged: the next pass reads the names again and still finds one.
    Pass(false);
    history = History();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].streams, 1);
    EXPECT_EQ(CountLines(NewLogLines(), "processing alternate stream \"alpha\""), 1);
}

TEST_F(ControllerScansTest, AKnownFileChangedOnDiskIsHashedAgainWhenTheWatcherReportsIt) {
    ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0755), 0);
    WriteFile("sub/c");
    Pass(false);
    RunOnThread([&] { ASSERT_NE(controller_->Trees().FindEntry("sub/c"), nullptr); });
    const std::string indexing = "Setup entry job \"NewEntryJob\" for path \"sub/c\"";
    NewLogLines();  // only this change's lines are read below

    std::ofstream(dir_ + "/sub/c") << "longer";
    // As the watcher reports it: one look at the path.
    RunOnThread([&] { LookOnDisk(dir_ + "/sub/c", false); });
    ASSERT_TRUE(WaitUntil([&] { return controller_->GetJobQueue().IsIdle(); }));
    RunOnThread([&] {
        const SyncFileEntry* entry = controller_->Trees().FindEntry("sub/c");
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->GetSize(), 6);
        EXPECT_FALSE(entry->GetFileHash().IsEmpty());
    });
    // Hashed once, never given up and tried again.
    const std::vector<std::string> lines = NewLogLines();
    EXPECT_EQ(CountLines(lines, indexing), 1);
    EXPECT_EQ(CountLines(lines, "torrent creation aborted"), 0);
    EXPECT_EQ(CountLines(lines, "failed to init tf"), 0);
}

// Many files changed at once, each reported as the watcher reports it: every
// entry takes its new content, none is lost on the way.
TEST_F(ControllerScansTest, ManyFilesChangedAtOnceAreAllHashedAgain) {
    std::vector<std::string> files;
    for (int d = 0; d < 3; ++d) {
        const std::string folder = "d" + std::to_string(d);
        ASSERT_EQ(mkdir((dir_ + "/" + folder).c_str(), 0755), 0);
        for (int f = 0; f < 5; ++f) {
            files.push_back(folder + "/f" + std::to_string(f));
            WriteFile(files.back());
        }
    }
    Pass(false);
    for (const std::string& file : files) std::ofstream(dir_ + "/" + file) << "rewritten";
    RunOnThread([&] {
        for (const std::string& file : files) {
            LookOnDisk(dir_ + "/" + file, false);
        }
    });
    ASSERT_TRUE(WaitUntil([&] { return controller_->GetJobQueue().IsIdle(); }));
    RunOnThread([&] {
        for (const std::string& file : files) {
            const SyncFileEntry* entry = controller_->Trees().FindEntry(file);
            ASSERT_NE(entry, nullptr) << file;
            EXPECT_EQ(entry->GetSize(), 9) << file;
        }
    });
}

TEST_F(ControllerScansTest, AnAutomaticStartWaitsAndAUserStartInterrupts) {
    // The ring is full of start lines of earlier passes: each line these
    // passes write pushes one out, so only the lines written after a mark
    // are counted.
    for (int i = 0; i < 600; ++i)
        DebugLog(LOG_FS, "FC[earlier]: started periodic scan for \"/earlier/%d\"", i);
    RunOnThread([&] { scans_->hold = true; });
    Pass(false);
    NewLogLines();
    RunOnThread([&] { controller_->GetScans().RequestRescan(); });
    Pass(false);
    RunOnThread([&] {
        EXPECT_EQ(scans_->held.size(), 1u);
        EXPECT_TRUE(controller_->GetScans().IsRescanRequested());
    });
    EXPECT_EQ(CountLines(NewLogLines(), "started periodic scan for"), 0);

    Pass(true);
    RunOnThread([&] {
        ASSERT_EQ(scans_->held.size(), 2u);
        EXPECT_EQ(scans_->held[0].record->status, ScanHistoryRecord::kInterrupted);
        EXPECT_FALSE(scans_->held[0].forced);
        EXPECT_TRUE(scans_->held[1].forced);
        EXPECT_EQ(scans_->held[1].record->status, ScanHistoryRecord::kRunning);
        EXPECT_TRUE(scans_->held[1].record->user);
        EXPECT_FALSE(controller_->GetScans().IsRescanRequested());
        EXPECT_TRUE(controller_->GetScans().IsUserScanInProgress());
    });
    EXPECT_EQ(CountLines(NewLogLines(), "started periodic scan for"), 1);
    Release();
    std::vector<ScanHistoryRecord> history = History();
    ASSERT_EQ(history.size(), 2u);
    std::vector<int32_t> statuses{history[0].status, history[1].status};
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<int32_t>{ScanHistoryRecord::kFinished,
                                              ScanHistoryRecord::kInterrupted}));
}

TEST_F(ControllerScansTest, AForcedPathScanPutsThePeriodicPassBehindIt) {
    ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0755), 0);
    ASSERT_NE(AddEntry("sub", kEntryFolder), nullptr);
    RunOnThread([&] { scans_->hold = true; });
    Pass(false);
    RunOnThread([&] { controller_->ForceScanPath("sub"); });
    EXPECT_TRUE(LogHasLine("force scan for path \"sub\""));
    RunOnThread([&] {
        ASSERT_EQ(scans_->held.size(), 2u);
        const ScanRequest& forced = scans_->held[1];
        EXPECT_TRUE(forced.forced);
        EXPECT_FALSE(forced.prioritized);
        EXPECT_EQ(forced.priority, 3);
    });
    std::vector<ScanHistoryRecord> history = History();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_TRUE(history[0].periodic);
    EXPECT_EQ(history[0].status, ScanHistoryRecord::kRunningBehind);
    EXPECT_FALSE(history[1].periodic);
    EXPECT_EQ(history[1].status, ScanHistoryRecord::kRunning);
    EXPECT_EQ(history[1].root, "sub");

    // An empty path asks for a whole pass at once, even right after one.
    Release();
    RunOnThread([&] { controller_->ForceScanPath(""); });
    ASSERT_TRUE(WaitUntil([&] { return controller_->GetJobQueue().IsIdle(); }));
    history = History();
    ASSERT_EQ(history.size(), 3u);
    EXPECT_TRUE(history[0].periodic);
    EXPECT_TRUE(history[0].user);
}

// Entries missing from a listing that failed are never taken as removed:
// the folder is listed again later instead.
TEST_F(ControllerScansTest, AFolderThatCannotBeListedKeepsItsChildren) {
    SyncFileEntry* folder = UnlistableFolder();
    ASSERT_NE(folder, nullptr);
    // Only this scan's lines count: the ring still holds earlier tests' lines.
    NewLogLines();
    RunOnThread([&] { controller_->QueueEntryScan(folder, dir_ + "/d", ScanRequest()); });
    ASSERT_TRUE(WaitUntil([&] { return controller_->GetJobQueue().IsIdle(); }));
    const std::vector<std::string> lines = NewLogLines();
    EXPECT_EQ(CountLines(lines, "scan folder job for path \"" + dir_ + "/d\" failed"), 1);
    EXPECT_EQ(CountLines(lines, "will verify that drive is mounted"), 0);
    RunOnThread([&] {
        EXPECT_NE(controller_->Trees().FindEntry("d/f"), nullptr);
        EXPECT_TRUE(controller_->GetScans().GetListingRetry("d", nullptr, nullptr));
    });
}

// A folder that stays unlistable is listed again on its own, each time after
// twice the wait, up to the rescan interval; it is reported once, and it
// never makes the whole folder be scanned. Once it lists, what it holds is
// taken up and the retries end.
TEST_F(ControllerScansTest, AFolderThatCannotBeListedIsListedAgainAloneLessOftenEachTime) {
    class Reports : public FilesControllerListenerStub {
    public:
        void OnFileReport(const std::string& path, int32_t code, const std::string&) override {
            // The code is the listing's errno, which depends on the kernel.
            lines.push_back(path + (code != 0 ? " failed" : " 0"));
        }
        std::vector<std::string> lines;
    } reports;
    context_->general_settings->folder_rescan_interval = 30;
    SyncFileEntry* folder = UnlistableFolder();
    ASSERT_NE(folder, nullptr);
    const int64_t start = 50000;
    SetCachedSteadySeconds(start);
    RunOnThread([&] { controller_->SetListener(&reports); });
    // Whatever stops the test: the listener goes before it does, the clock
    // runs again.
    struct AtEnd {
        std::function<void()> call;
        ~AtEnd() { call(); }
    } at_end{[&] {
        RunOnThread([&] { controller_->SetListener(nullptr); });
        RefreshCachedClocks();
    }};
    NewLogLines();
    RunOnThread([&] { controller_->QueueEntryScan(folder, dir_ + "/d", ScanRequest()); });
    ASSERT_TRUE(WaitUntil([&] { return controller_->GetJobQueue().IsIdle(); }));

    const std::string failed = "scan folder job for path \"" + dir_ + "/d\" failed";
    int64_t clock = start;
    int listings = 1;
    std::vector<int64_t> waits;
    for (int round = 0; round < 5; ++round) {
        int64_t due = 0;
        int64_t wait = 0;
        RunOnThread(
            [&] { ASSERT_TRUE(controller_->GetScans().GetListingRetry("d", &due, &wait)); });
        waits.push_back(wait);
        EXPECT_EQ(due, clock + wait);
        // Not a second early.
        SetCachedSteadySeconds(due - 1);
        now_ += wait - 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        EXPECT_EQ(LogLineCount(failed), listings) << round;
        clock = due;
        SetCachedSteadySeconds(clock);
        now_ += 1;
        ++listings;
        ASSERT_TRUE(WaitUntil([&] {
            return LogLineCount(failed) == listings && controller_->GetJobQueue().IsIdle();
        })) << round;
    }
    EXPECT_EQ(waits, (std::vector<int64_t>{5, 10, 20, 30, 30}));
    RunOnThread([&] {
        EXPECT_FALSE(controller_->GetScans().IsRescanRequested());
        EXPECT_EQ(reports.lines, std::vector<std::string>{dir_ + "/d failed"});
    });
    EXPECT_TRUE(History().empty()) << "no pass over the whole folder";

    // The folder is back: the next try lists it and takes up what is new.
    ASSERT_EQ(unlink((dir_ + "/d").c_str()), 0);
    ASSERT_EQ(rename((dir_ + "/moved").c_str(), (dir_ + "/d").c_str()), 0);
    WriteFile("d/g");
    SetCachedSteadySeconds(clock + 30);
    now_ += 30;
    ASSERT_TRUE(WaitUntil([&] {
        return !controller_->GetScans().GetListingRetry("d", nullptr, nullptr) &&
               controller_->Trees().FindEntry("d/g") != nullptr;
    }));
    EXPECT_EQ(LogLineCount("\"" + dir_ + "/d\" can be listed again"), 1);
    RunOnThread([&] { EXPECT_NE(controller_->Trees().FindEntry("d/f"), nullptr); });
}

// An item the listing names but that cannot be examined (here its path is
// longer than the system takes) is logged as skipped, never left out without
// a word, and the rest of the folder is indexed.
TEST_F(ControllerScansTest, AnItemThatCannotBeExaminedIsLoggedAndTheRestIndexed) {
    // Folders of 200 bytes each: the 22nd is named by a path from the root
    // (its folder's) longer than a system call takes, PATH_MAX.
    constexpr int kDepth = 22;
    std::vector<std::string> names;
    for (int i = 0; i < kDepth; ++i) {
        std::string name = "d" + std::to_string(100 + i);
        names.push_back(name.append(196, 'x'));
    }
    int parent = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(parent, 0);
    for (const std::string& name : names) {
        ASSERT_EQ(mkdirat(parent, name.c_str(), 0755), 0) << strerror(errno);
        const int child = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY);
        close(parent);
        parent = child;
        ASSERT_GE(parent, 0);
    }
    close(parent);
    WriteFile("plain");
    NewLogLines();
    Pass(false);
    const std::vector<std::string> lines = NewLogLines();
    EXPECT_EQ(CountLines(lines, "fs event for locked entry \"" + dir_ + "/" + names[0]), 1);

    std::string path;
    RunOnThread([&] {
        EXPECT_NE(controller_->Trees().FindEntry("plain"), nullptr);
        for (int i = 0; i < kDepth; ++i) {
            path.append(i == 0 ? "" : "/").append(names[i]);
            if (i + 1 < kDepth) {
                EXPECT_NE(controller_->Trees().FindEntry(path), nullptr) << i;
            } else {
                EXPECT_EQ(controller_->Trees().FindEntry(path), nullptr);
            }
        }
    });
}

TEST_F(ControllerScansTest, ForcedIndexingSwitchesToOneFullReindexAfterTenThousandFiles) {
    constexpr int kFiles = 10010;
    RunOnThread([&] {
        for (int i = 0; i < kFiles; ++i) {
            SyncFileEntry entry(*key_, PathVector("f" + std::to_string(i), '/'), dir_, kEntryFile);
            entry.SetState(SyncFileEntry::kStateCreated);
            entry.SetFlag(SyncFileEntry::kSelectedForDl | SyncFileEntry::kExistsOnDisk, true);
            ASSERT_NE(controller_->Changes().AddEntry(entry), nullptr);
        }
    });
    FolderScanFeedback::ForceIndexBatch batch;
    RunOnThread([&] {
        for (int i = 0; i < kFiles; ++i)
            controller_->GetScanFeedback().ForceIndexFile(
                controller_->Trees().FindEntry("f" + std::to_string(i)), &batch);
        // Counter values 0 to 10000 were rescanned one by one; the next file
        // queued the one full re-index.
        EXPECT_EQ(scans_->rescans, 10001);
        EXPECT_TRUE(batch.full);
        EXPECT_EQ(batch.count, kFiles);
        EXPECT_EQ(controller_->GetScans().PendingFullIndexing()->load(), 1);
        EXPECT_TRUE(controller_->Trees().FindEntry("f10009")->HasFlag(SyncFileEntry::kForceUpdate));
        // A second batch while it waits queues nothing more.
        FolderScanFeedback::ForceIndexBatch again;
        again.count = 20000;
        controller_->GetScanFeedback().ForceIndexFile(controller_->Trees().FindEntry("f1"), &again);
        EXPECT_EQ(controller_->GetScans().PendingFullIndexing()->load(), 1);
        EXPECT_EQ(scans_->rescans, 10001);
    });
    ASSERT_TRUE(
        WaitUntil([&] { return controller_->GetScans().PendingFullIndexing()->load() == 0; }));
    ASSERT_TRUE(WaitUntil([&] { return controller_->GetJobQueue().IsIdle(); }));
    // The one re-index went over the files still marked: the one that queued
    // it, the eight the pass marked after it, and "f1", marked again while
    // the message waited.
    RunOnThread([&] {
        EXPECT_EQ(scans_->rescans, 10001 + 10);
        for (int i = 0; i < kFiles; ++i) {
            EXPECT_FALSE(controller_->Trees()
                             .FindEntry("f" + std::to_string(i))
                             ->HasFlag(SyncFileEntry::kForceUpdate));
        }
    });
}

TEST_F(ControllerScansTest, ForcedIndexingSkipsWhatCannotBeIndexed) {
    SyncFileEntry* absent = nullptr;
    RunOnThread([&] {
        SyncFileEntry entry(*key_, PathVector("absent", '/'), dir_, kEntryFile);
        absent = controller_->Changes().AddEntry(entry);
    });
    ASSERT_NE(absent, nullptr);
    SyncFileEntry* folder = AddEntry("folder", kEntryFolder);
    FolderScanFeedback::ForceIndexBatch batch;
    RunOnThread([&] {
        controller_->GetScanFeedback().ForceIndexFile(absent, &batch);
        controller_->GetScanFeedback().ForceIndexFile(folder, &batch);
        EXPECT_FALSE(absent->HasFlag(SyncFileEntry::kForceUpdate));
        EXPECT_EQ(scans_->rescans, 0);
        EXPECT_EQ(batch.count, 0);
    });
    EXPECT_TRUE(LogHasLine("won't forcibly index file"));
}

}  // namespace
