// A files controller's start job and save job on a temporary folder: what a
// first start makes, what a restart reads back and tells the folder, which
// tasks the start arms, and how saves batch, fail and keep what changed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/scheduled_task.h"
#include "sync/core/sqlite/sqlite.h"
#include "sync/fs/files_controller_listener.h"
#include "sync/fs/folder_databases.h"
#include "sync/fs/folder_entry_trees.h"
#include "sync/fs/folder_setup.h"
#include "sync/fs/folder_upkeep.h"
#include "sync/fs/jobs/files_controller_jobs.h"
#include "sync/fs/jobs/save_files_job.h"
#include "sync/fs/storage/sync_db.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/folder_key.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/base64.h"
#include "sync/util/files/sync_file_info.h"
#include "sync/util/sync_serializer.h"
#include "tests/fs/controller_thread_test.h"
#include "tests/fs/log_lines.h"
#include "tests/mocks/files_controller_listener_stub.h"

namespace {

// What the folder hears of the start, in order.
class StartListener : public FilesControllerListenerStub {
public:
    // In the restart test only the entry marked with a pending disk operation shows up here; the
    // plain entry is read back into the tree without an event.
    void OnEntryLoaded(SyncFileEntry* entry) override {
        events.push_back("loaded " + entry->GetPath());
    }
    void OnControllerReady() override { events.push_back("ready"); }
    void RequestStateSave() override { events.push_back("save state"); }
    std::vector<std::string> events;
};

// A queued start job waits in `held` for the test.
class HeldStartWatch : public EntryJobWatch {
public:
    // Returning true takes the job over: it is moved out of the caller's pointer, which is null
    // afterwards. Any other kind of job is left where it is with false, so a save job still runs
    // as usual.
    bool OnJobSetUp(int32_t, std::unique_ptr<FilesControllerJob>& job,
                    const EntryJobOptions&) override {
        if (!dynamic_cast<InitFilesControllerJob*>(job.get())) return false;
        held = std::move(job);
        return true;
    }
    std::unique_ptr<FilesControllerJob> held;
};

// Borrowed pointer: it is fetched anew for each use, because a restart replaces the controller and
// its databases with it.
SyncDb* JobsDbOf(const SyncFilesController& controller) {
    return controller.Databases().GetDb().get();
}

// Each start in a test uses the same root, key and storage folder, so stopping the controller and
// calling Start again with the saved state acts as a restart of the same folder.
class ControllerDatabaseJobsTest : public ControllerThreadTest {
protected:
    // The base goes first because it makes the temporary folder and the context. The storage path
    // must be in the context before a controller is made from it.
    void SetUp() override {
        ControllerThreadTest::SetUp();
        storage_ = dir_ + "/storage";
        ASSERT_EQ(mkdir(storage_.c_str(), 0700), 0);
        // Two levels that do not exist yet.
        root_ = dir_ + "/new/folder";
        context_->storage_path = storage_;
        settings_ = std::make_shared<TransferSettings>(context_->settings);
        // The secret is the letter A and the Base32 form of 20 bytes: 160 bits at 5 bits a
        // character give 32 characters, 33 with the letter. The fixed bytes give each start the
        // same key.
        key_ = FolderKey::CreateFromSecret(
            std::string("A").append(Base32Encode(ByteVector(std::string(20, '\x07').data(), 20))));
        ASSERT_TRUE(key_);
    }
    // The controller must go first: stopping it needs the message thread, which the base tears
    // down. After a test that already stopped it the pointer is null and the call does nothing.
    void TearDown() override {
        StopController(controller_);
        ControllerThreadTest::TearDown();
    }

    // Started on the controller thread, so that the tasks the start armed
    // are looked at before any of them runs.
    void Start(const BencodedDict* state, const std::function<void()>& then = nullptr) {
        // The start is made with the flag that lets it finish inside the call, so the callback
        // must have run by the time RunOnThread returns. A refused start leaves the lambda at the
        // assertion: `then` is skipped and `done` stays false, which fails the check at the end as
        // well.
        controller_ = std::make_shared<SyncFilesController>(settings_, context_);
        bool done = false;
        RunOnThread([&] {
            auto callback = [&done] { done = true; };
            if (state) {
                ASSERT_TRUE(controller_->InitFromState(root_, key_, {}, *state, false, &listener_,
                                                       disk_, callback, monitor_, false));
            } else {
                ASSERT_TRUE(controller_->Init(root_, key_, {}, false, &listener_, disk_, callback,
                                              monitor_));
            }
            if (then) then();
        });
        EXPECT_TRUE(done);
    }
    // The detached entry lives only for this call; the pointer handed back is the tree's entry, to
    // be changed on the controller thread. No file is made on disk. Tests rely on a new entry
    // counting as changed since the last save.
    SyncFileEntry* Add(const std::string& path, int64_t mtime = 1700000000) {
        SyncFileEntry* added = nullptr;
        RunOnThread([&] {
            SyncFileEntry detached(*key_, PathVector(path, '/'), root_, kEntryFile);
            detached.SetMTime(mtime);
            added = controller_->GetTree()->Insert(detached);
        });
        EXPECT_NE(added, nullptr) << path;
        return added;
    }
    // SaveState adds its part to a dictionary that is already open, hence the tokens around it.
    // The part is copied out because the parsed whole ends with the lambda. Changed entries are
    // not written here, so a test that wants them back after a restart saves them first.
    BencodedDict SavedState() {
        BencodedDict state;
        RunOnThread([&] {
            SyncSerializer out;
            out.AppendToken(SyncSerializer::DictBegin);
            controller_->SaveState(&out);
            out.AppendToken(SyncSerializer::DictEnd);
            ByteVector bytes;
            out.CopyTo(&bytes);
            const BencodedDict all(bytes);
            if (const BencodedDict* own = all.GetDict("fc")) state.CopyFrom(*own);
        });
        return state;
    }
    // Entries still marked as changed since the last save.
    size_t Unsaved() {
        size_t count = 0;
        RunOnThread([&] {
            SyncFileEntryTree* tree = controller_->GetTree();
            for (SyncNode* node = tree->begin(); node != tree->end(); node = node->GetNext()) {
                const SyncFileEntry* entry = node->GetEntry();
                // A node may carry no entry; such nodes are passed over and not counted.
                if (entry && entry->HasFlag(SyncFileEntry::kChangedSinceSaved)) ++count;
            }
        });
        return count;
    }
    // Read through the folder's own connection, which holds the file.
    int64_t StoredRows() {
        // Starts at -1 so that a read that leaves it untouched can't pass for an empty table.
        int64_t rows = -1;
        RunOnThread([&] {
            SQLiteQuery count(JobsDbOf(*controller_)->GetFilesConnection(),
                              "SELECT COUNT(*) FROM files");
            count.Row() >> rows;
        });
        return rows;
    }
    // The save may still be running when SaveFiles returns, so the end is polled for on the
    // controller thread. Without the wait the counts that follow could be taken in the middle of a
    // save.
    void SaveAndWait(bool force) {
        RunOnThread([&] { controller_->Databases().SaveFiles(force, true); });
        EXPECT_TRUE(WaitUntil([&] { return !controller_->Databases().IsSaveRunning(); }));
    }
    uint32_t ChangeCount() {
        uint32_t count = 0;
        RunOnThread([&] { count = controller_->Databases().GetChangeCount(); });
        return count;
    }

    std::string storage_;
    std::string root_;
    std::shared_ptr<TransferSettings> settings_;
    std::shared_ptr<FolderKey> key_;
    // The controller gets a plain pointer to this listener. Declared before controller_, it is
    // also destroyed after it.
    StartListener listener_;
    std::shared_ptr<SyncFilesController> controller_;
};

// ---- starting ---------------------------------------------------------------------------

TEST_F(ControllerDatabaseJobsTest, AFirstStartMakesTheFolderAndArmsTheTasksOnceStarted) {
    // Drops the lines logged so far, so that the counts below cover this start alone.
    NewLogLines();
    bool armed_checked = false;
    Start(nullptr, [&] {
        ScheduledTask* check = controller_->GetUpkeep().FindTask("CheckMutex");
        ScheduledTask* recheck = controller_->GetUpkeep().FindTask("RecheckLockedFiles");
        EXPECT_TRUE(check->IsArmed());
        EXPECT_EQ(check->GetReason(), "init");
        EXPECT_TRUE(recheck->IsArmed());
        EXPECT_EQ(recheck->GetReason(), "init");
        // Nothing was loaded with a pending disk operation.
        EXPECT_FALSE(controller_->GetUpkeep().FindTask("FixFSErrors")->IsArmed());
        armed_checked = true;
    });
    EXPECT_TRUE(armed_checked);
    struct stat status {};
    ASSERT_EQ(stat(root_.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    ASSERT_EQ(stat((root_ + "/.sync").c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_TRUE(controller_->IsInitialized());
    EXPECT_TRUE(controller_->Databases().IsLoaded());
    EXPECT_EQ(controller_->GetFolderError(false), SE_NO_ERROR);
    // The root's identifier is new to the saved state.
    EXPECT_EQ(controller_->GetSetup().GetRootFileID(), SyncFileInfo::Create(root_).GetFileID());
    EXPECT_EQ(listener_.events, (std::vector<std::string>{"save state", "ready"}));
    const std::vector<std::string> lines = NewLogLines();
    EXPECT_EQ(CountLines(lines, "init from scratch"), 1);
    EXPECT_EQ(CountLines(lines, "init complete"), 1);
    // The folder root is held now that it exists.
    EXPECT_NE(controller_->GetFolderRoot(), nullptr);
}

// Each task waits its own setting's period after its last run; a setting
// the folder changed is read at the arming, not a fixed default.
TEST_F(ControllerDatabaseJobsTest, TheTasksAreArmedWithTheirSettingsPeriods) {
    // Must come before Start, since the period is read when the start arms the task. The other
    // rows are not set here and so expect the periods that hold without a change.
    ASSERT_TRUE(settings_->Set<int>(TS_recheck_locked_files_interval, 1234));
    struct Case {
        const char* task;
        int64_t period;
    };
    const Case cases[] = {
        {"CheckMutex", 15},
        {"RecheckLockedFiles", 1234},
        {"FixFSErrors", 300},
        {"CleanupLocalFiles", 600},
    };
    Start(nullptr, [&] {
        // The fix task waits for something to fix: armed here only to see
        // its period.
        controller_->GetUpkeep().FindTask("FixFSErrors")->Schedule("test");
        for (const Case& c : cases) {
            SCOPED_TRACE(c.task);
            ScheduledTask* task = controller_->GetUpkeep().FindTask(c.task);
            ASSERT_NE(task, nullptr);
            EXPECT_TRUE(task->IsArmed());
            // Comparing the difference keeps the check free of what the clock reads: a last run at
            // 1000 with a period of 15 is due at 1015.
            EXPECT_EQ(task->GetDue() - task->GetLastRun(), c.period);
        }
    });
}

TEST_F(ControllerDatabaseJobsTest, ARestartHandsOverWhatWaitsForAFixAndArmsTheFix) {
    Start(nullptr);
    Add("a.txt");
    SyncFileEntry* locked = Add("b.txt");
    // Both marks are set before the save in the same call, so the stored row carries them and the
    // next controller can find the entry waiting for a fix.
    RunOnThread([&] {
        locked->SetFlag(SyncFileEntry::kPendingDiskOperation, true);
        locked->SetFSErrorType(1);
        controller_->Databases().SaveFiles(true, false);
    });
    const BencodedDict state = SavedState();
    // Returns only once the old controller is destroyed, so the next one does not open the
    // databases while the old one is still writing them.
    StopController(controller_);

    listener_.events.clear();
    bool fix_armed = false;
    Start(&state, [&] {
        ScheduledTask* fix = controller_->GetUpkeep().FindTask("FixFSErrors");
        fix_armed = fix->IsArmed() && fix->GetReason() == "init";
    });
    EXPECT_TRUE(fix_armed);
    // The same root: the saved state needs no new save.
    EXPECT_EQ(listener_.events, (std::vector<std::string>{"loaded b.txt", "ready"}));
    RunOnThread([&] {
        EXPECT_NE(controller_->Trees().FindEntry("a.txt"), nullptr);
        EXPECT_NE(controller_->Trees().FindEntry("b.txt"), nullptr);
    });
}

// A restart that finds another folder's marker at the root (a different
// drive mounted there): the folder says so, does not watch what is there,
// and leaves the other folder's marker as it was.
TEST_F(ControllerDatabaseJobsTest, ARestartFindingAnotherFoldersMarkerNeitherWatchesNorRewritesIt) {
    Start(nullptr);
    ASSERT_EQ(controller_->GetFolderError(false), SE_NO_ERROR);
    const BencodedDict state = SavedState();
    StopController(controller_);

    const std::string marker = root_ + "/.sync/ID";
    const std::string other(20, '\x3c');
    // The temporary stream is flushed and closed at the end of this statement, so the whole
    // 20-byte marker is on disk before the controller starts.
    std::ofstream(marker, std::ios::binary | std::ios::trunc) << other;
    // Start also expects its callback, so a start that ends in a folder error must still report
    // that it is done.
    Start(&state);
    bool watching = true;
    int32_t error = 0;
    RunOnThread([&] {
        watching = controller_->IsWatching();
        error = controller_->GetFolderError(false);
    });
    EXPECT_EQ(error, SE_SYNC_ID_CORRUPTED);
    EXPECT_FALSE(watching);
    std::ifstream in(marker, std::ios::binary);
    // The whole file is compared, so a rewritten, shortened or extended marker fails alike.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), other);
}

TEST_F(ControllerDatabaseJobsTest, ARootWithAnotherIdentifierMakesTheCoreSaveItsState) {
    Start(nullptr);
    BencodedDict state = SavedState();
    StopController(controller_);
    const SyncFileInfo::FileID actual = SyncFileInfo::Create(root_).GetFileID();
    ASSERT_TRUE(actual.IsValid());
    state.Erase("id_low");
    // One more than the real value makes the saved identifier differ from the root's: with 500 on
    // disk the state says 501. The start must take the identifier found on disk and ask for a
    // state save.
    state.SetInt64("id_low", static_cast<int64_t>(actual.id_low + 1));
    // A secret in the state stays out of the log.
    state.SetText("secret", "HIDDENVALUE42");

    listener_.events.clear();
    NewLogLines();
    Start(&state);
    EXPECT_EQ(controller_->GetFolderError(true), SE_NO_ERROR);
    EXPECT_EQ(controller_->GetSetup().GetRootFileID(), actual);
    EXPECT_EQ(listener_.events, (std::vector<std::string>{"save state", "ready"}));
    EXPECT_EQ(controller_->GetSetup().GetRootFileID(), actual);
    const std::vector<std::string> lines = NewLogLines();
    EXPECT_EQ(CountLines(lines, "init with dict"), 1);
    EXPECT_EQ(CountLines(lines, "\"secret\":\"[secret]\""), 1);
    EXPECT_EQ(CountLines(lines, "HIDDENVALUE42"), 0);
}

TEST_F(ControllerDatabaseJobsTest, AFolderRemovedWhileItsDatabasesAreReadIsCleanedUpNotStarted) {
    Start(nullptr);
    Add("a.txt");
    // Puts a.txt into the database, so the held job has an entry to read and its absence at the
    // end means something.
    RunOnThread([&] { controller_->Databases().SaveFiles(true, false); });
    // Copied now, while the controller that owns the database still exists; the path is needed
    // after it is gone.
    const std::string db_path = JobsDbOf(*controller_)->GetPath();
    const BencodedDict state = SavedState();
    StopController(controller_);

    controller_ = std::make_shared<SyncFilesController>(settings_, context_);
    auto start_watch = std::make_unique<HeldStartWatch>();
    // Taken before the watch moves into the controller, which owns it from then on. The watch has
    // to be set before the start call, as that is where the start job is queued.
    HeldStartWatch& starts = *start_watch;
    controller_->SetJobWatch(std::move(start_watch));
    listener_.events.clear();
    bool done = false;
    RunOnThread([&] {
        ASSERT_TRUE(controller_->InitFromState(
            root_, key_, {}, state, false, &listener_, disk_, [&done] { done = true; }, monitor_,
            true));
    });
    ASSERT_TRUE(starts.held);
    // The test walks the held job through its steps by hand: Attach and Setup on the controller
    // thread, Perform here in place of a disk worker, Complete on the controller thread again.
    // That leaves a gap after the read in which the folder can be removed.
    FilesControllerJob& job = *starts.held;
    RunOnThread([&] {
        ASSERT_TRUE(job.Attach(controller_));
        ASSERT_EQ(job.Setup(*controller_), kJobPerformDisk);
    });
    ASSERT_TRUE(job.Perform(*controller_));
    NewLogLines();
    RunOnThread([&] {
        // The folder is removed before the read tree is handed over.
        controller_->CleanupSyncFolder(false, false);
        job.Complete(*controller_);
        // Ends the job on the controller thread and before StopController, which waits until the
        // test holds the last reference to the controller. `job` must not be used after this.
        starts.held.reset();
        EXPECT_EQ(controller_->Trees().FindEntry("a.txt"), nullptr)
            << "the read tree went with the job";
        EXPECT_FALSE(controller_->IsWatching());
    });
    EXPECT_FALSE(done);
    EXPECT_TRUE(listener_.events.empty());
    EXPECT_EQ(CountLines(NewLogLines(), "init complete"), 0);
    StopController(controller_);
    struct stat status {};
    EXPECT_NE(stat(db_path.c_str(), &status), 0) << "the removed folder's database goes";
}

// ---- saving -----------------------------------------------------------------------------

TEST_F(ControllerDatabaseJobsTest, ASaveTakesTwiceTheCountLimitAndLeavesTheRestForTheNext) {
    // With a limit of 10 one save takes 2 x 10 = 20 of the 25 entries and leaves 5 marked. The
    // second save takes those 5, which makes 25 rows.
    ASSERT_TRUE(settings_->Set<int>(TS_db_save_files_count_limit, 10));
    Start(nullptr);
    for (int i = 0; i < 25; ++i) Add("f" + std::to_string(100 + i));
    NewLogLines();
    SaveAndWait(true);
    EXPECT_EQ(Unsaved(), 5u);
    EXPECT_EQ(ChangeCount(), 5u) << "the entries left out are counted as changes";
    EXPECT_EQ(StoredRows(), 20);
    EXPECT_EQ(CountLines(NewLogLines(), "SAVE_FILES_JOB: saved 20 records"), 1);

    SaveAndWait(true);
    EXPECT_EQ(Unsaved(), 0u);
    EXPECT_EQ(StoredRows(), 25);
    EXPECT_EQ(CountLines(NewLogLines(), "SAVE_FILES_JOB: saved 5 records"), 1);
}

TEST_F(ControllerDatabaseJobsTest, AnEntryChangedWhileTheJobWritesStaysMarkedForTheNextSave) {
    Start(nullptr);
    SyncFileEntry* entry = Add("a.txt");
    std::unique_ptr<SaveFilesJob> job;
    RunOnThread([&] {
        job = std::make_unique<SaveFilesJob>(controller_);
        ASSERT_TRUE(job->Attach(controller_));
        // Setup takes the entry and clears its mark before anything is written. A mark seen later
        // therefore means a newer change, and that is how the two can be told apart.
        ASSERT_EQ(job->Setup(*controller_), kJobPerformDisk);
        EXPECT_FALSE(entry->HasFlag(SyncFileEntry::kChangedSinceSaved));
        // The core thread changes the entry while the job writes.
        entry->SetMTime(1700000500);
        entry->SetFlag(SyncFileEntry::kChangedSinceSaved, true);
    });
    ASSERT_TRUE(job->Perform(*controller_));
    EXPECT_TRUE(job->IsSaved());
    RunOnThread([&] {
        // Complete must leave the new mark alone. If it cleared it, the row would keep the time
        // 1700000000 while the entry holds 1700000500, and no later save would pick it up.
        job->Complete(*controller_);
        job.reset();
    });
    EXPECT_EQ(Unsaved(), 1u);
    SaveAndWait(true);
    EXPECT_EQ(Unsaved(), 0u);
}

TEST_F(ControllerDatabaseJobsTest, AJobThatNeverWritesGivesItsEntriesBack) {
    Start(nullptr);
    Add("a.txt");
    Add("b.txt");
    const uint32_t before = ChangeCount();
    RunOnThread([&] {
        // The job is destroyed at the end of this lambda with neither Perform nor Complete called.
        // Its destruction alone has to mark both entries again and add them to the change count.
        auto job = std::make_unique<SaveFilesJob>(controller_);
        ASSERT_TRUE(job->Attach(controller_));
        ASSERT_EQ(job->Setup(*controller_), kJobPerformDisk);
        EXPECT_EQ(job->GetTakenCount(), 2u);
    });
    EXPECT_EQ(Unsaved(), 2u);
    EXPECT_EQ(ChangeCount(), before + 2);
    EXPECT_FALSE(controller_->Databases().IsSaveRunning());
}

TEST_F(ControllerDatabaseJobsTest, AFailedWriteKeepsTheEntriesMarkedAndReportsTheError) {
    Start(nullptr);
    Add("a.txt");
    // One row is stored before the failure, so the later counts show that old rows survive: 1
    // before, 1 after the failed write, 201 after the retry.
    SaveAndWait(true);
    ASSERT_EQ(Unsaved(), 0u);
    // Each name has at least 305 characters, so 200 of them come to some 61,000 bytes, far more
    // than four pages of SQLite's default 4096 bytes can take. The names exist only in the tree,
    // so file name limits don't matter.
    for (int i = 0; i < 200; ++i) Add("new-" + std::string(300, 'n') + std::to_string(i));
    RunOnThread([&] {
        SQLiteDB* files = JobsDbOf(*controller_)->GetFilesConnection();
        int64_t pages = 0;
        SQLiteQuery(files, "PRAGMA page_count").Row() >> pages;
        // The cap makes SQLite report a full database after four more pages. It belongs to this
        // connection and is not stored in the file, so a reopened database is free of it and the
        // retry can succeed.
        ASSERT_TRUE(files->Exec("PRAGMA max_page_count = " + std::to_string(pages + 4)));
    });
    NewLogLines();
    SaveAndWait(true);
    EXPECT_EQ(Unsaved(), 200u);
    EXPECT_EQ(ChangeCount(), 200u) << "every unwritten entry stays counted";
    // The write is all or nothing: none of the 200 rows stays behind, even if some fitted before
    // the cap was reached.
    EXPECT_EQ(StoredRows(), 1);
    const std::vector<std::string> lines = NewLogLines();
    EXPECT_EQ(CountLines(lines, "SAVE_FILES_JOB: saved 0 records"), 1);
    EXPECT_EQ(CountLines(lines, "save files failed, 200 changed entries kept: " +
                                    std::string(strerror(ENOSPC))),
              1);
    int32_t error = 0;
    RunOnThread([&] { error = controller_->GetFolderError(false); });
    EXPECT_EQ(error, SE_FS_DATABASE_ERROR);

    // Not again at once; after the save interval from a reopened database.
    RunOnThread([&] { controller_->Databases().SaveFiles(false, true); });
    EXPECT_TRUE(WaitUntil([&] { return !controller_->Databases().IsSaveRunning(); }));
    EXPECT_EQ(Unsaved(), 200u);
    // The core's clock moves only when the test moves it, here from 1000 to 1300. The save that
    // follows is not forced, so it goes ahead only because enough time has passed.
    now_ += 300;
    SaveAndWait(false);
    EXPECT_EQ(Unsaved(), 0u);
    EXPECT_EQ(StoredRows(), 201);
    // A save that succeeds must also clear the folder error which the failed one raised.
    RunOnThread([&] { error = controller_->GetFolderError(false); });
    EXPECT_EQ(error, SE_NO_ERROR);
}

}  // namespace
