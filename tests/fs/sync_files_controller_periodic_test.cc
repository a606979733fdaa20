// The files controller's periodic checks on a real folder: a missing marker
// pauses watching until the marker is back, the locked-files retry clears
// the errors of files that can be opened and asks again while errors remain,
// and the trash scan expires old items, drops their rows and tells the
// listener, once per scan.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/scheduled_task.h"
#include "sync/core/sqlite/sqlite.h"
#include "sync/fs/disk_io.h"
#include "sync/fs/files_controller_listener.h"
#include "sync/fs/folder_strategy_keeper.h"
#include "sync/fs/folder_upkeep.h"
#include "sync/fs/jobs/placeholder_jobs.h"
#include "sync/fs/storage/sync_db.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/trash/sync_trash_folder.h"
#include "sync/keys/folder_key.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/sync_error.h"
#include "sync/util/base64.h"
#include "sync/util/file_kinds.h"
#include "sync/util/util_helpers.h"
#include "tests/fs/controller_thread_test.h"
#include "tests/fs/jobs/entry_job_fixture.h"
#include "tests/fs/log_lines.h"
#include "tests/mocks/files_controller_listener_stub.h"
#include "tests/support/temp_folder.h"

namespace {

// Uses lstat, so a symbolic link counts as present even when its target is gone. Any failure of
// the call, not just a missing file, reads as absent.
bool Exists(const std::string& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

// Keeps the reported hashes in the order of the calls, repeats included, so a hash reported twice
// would fail the comparison. Tests read the list on the controller's thread.
class RemovedListener : public FilesControllerListenerStub {
public:
    void OnFileRemoved(const ByteVector& hash) override { removed.push_back(hash); }
    std::vector<ByteVector> removed;
};

// Starts a real controller with databases kept in a separate temporary folder. Tests trigger a
// periodic task by hand with RunNow instead of waiting for its time, then wait for the effect.
class PeriodicChecksTest : public ControllerThreadTest {
protected:
    void SetUp() override {
        ControllerThreadTest::SetUp();
        // The folder database lives outside the folder.
        ASSERT_TRUE(storage_.ok());
        context_->storage_path = storage_.path();
        settings_ = PrivateDriveSettings();
        key_ = FolderKey::CreateFromSecret(
            std::string("A").append(Base32Encode(ByteVector(std::string(20, '\x05').data(), 20))));
        ASSERT_TRUE(key_);
        controller_ = std::make_shared<SyncFilesController>(settings_, context_);
        ASSERT_TRUE(InitController(*controller_, key_));
    }
    void TearDown() override {
        StopController(controller_);
        ControllerThreadTest::TearDown();
    }
    // The prefix of this folder's log lines; counting with it leaves out lines that other
    // controllers may have logged.
    std::string Tag() const { return "FC[" + key_->ToTString() + "]: "; }
    SyncFileEntry* AddFile(const std::string& path, uint32_t fs_error) {
        // The result comes back through a local captured by reference, which works because
        // RunOnThread waits for the lambda. A failed insert is reported but still returned as
        // null.
        SyncFileEntry* added = nullptr;
        RunOnThread([&] {
            added = controller_->Changes().AddEntry(
                SyncFileEntry(*key_, PathVector(path, '/'), dir_, kEntryFile));
            if (added) added->SetFSErrorType(fs_error);
        });
        EXPECT_NE(added, nullptr);
        return added;
    }
    uint32_t ErrorOf(SyncFileEntry* entry) {
        uint32_t error = 0;
        RunOnThread([&] { error = entry->GetFSErrorType(); });
        return error;
    }

    TempFolder storage_;
    std::shared_ptr<TransferSettings> settings_;
    std::shared_ptr<FolderKey> key_;
    std::shared_ptr<SyncFilesController> controller_;
};

TEST_F(PeriodicChecksTest, AMissingMarkerPausesWatchingUntilItIsBack) {
    ASSERT_TRUE(controller_->IsWatching());
    const std::string marker = dir_ + "/.sync/ID";
    // The marker's text is kept because the same text must be put back later; the non-empty check
    // makes sure there was something to restore.
    const std::string saved = jobtest::ReadText(marker);
    ASSERT_FALSE(saved.empty());
    ASSERT_EQ(unlink(marker.c_str()), 0);
    NewLogLines();
    ScheduledTask* task = controller_->GetUpkeep().FindTask("CheckMutex");
    // RunNow only sets the check going and its outcome arrives later, hence the waits on the
    // watching state and on the task's reason.
    RunOnThread([&] { task->RunNow("test"); });
    ASSERT_TRUE(WaitUntil([&] { return !controller_->IsWatching(); }));
    EXPECT_TRUE(WaitUntil([&] { return task->GetReason() == "check failed"; }));
    EXPECT_NE(controller_->GetFolderError(true), 0);
    // The expected line is built from the error the folder reports now, so the log and
    // GetFolderError must agree on the number. Reading the lines here also leaves only the second
    // check's lines for the final count.
    EXPECT_EQ(CountLines(NewLogLines(), "CHECK_MUTEX_JOB: check failed with error : " +
                                            std::to_string(controller_->GetFolderError(true))),
              1);
    // The drive is back: the next check resumes watching.
    jobtest::WriteText(marker, saved);
    RunOnThread([&] { task->RunNow("test"); });
    ASSERT_TRUE(WaitUntil([&] { return controller_->IsWatching(); }));
    EXPECT_EQ(controller_->GetFolderError(true), 0);
    // A check that finds the marker again logs nothing under this name.
    EXPECT_EQ(CountLines(NewLogLines(), "CHECK_MUTEX_JOB"), 0);
}

// The folder's root is held open and follows the folder wherever it is moved.
// Once the path names another folder, even a copy with the same marker, the
// marker check makes that the folder's error; the folder put back clears it.
TEST_F(PeriodicChecksTest, APathThatNamesAnotherFolderIsTheFoldersErrorUntilTheFolderIsBack) {
    const std::string marker = dir_ + "/.sync/ID";
    const std::string id = jobtest::ReadText(marker);
    ASSERT_FALSE(id.empty());
    // A sibling path, so the rename stays within one file system and moves the directory itself.
    // The root held open by the controller therefore still refers to the moved folder.
    const std::string away = dir_ + ".away";
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    // The empty folder could be caught by its missing marker alone. The copy has a marker with the
    // right text, so only comparing the folder itself with the one held open can tell it apart.
    const std::vector<Case> cases = {
        {"an empty folder", [&] { ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0); }},
        {"a copy holding the same marker",
         [&] {
             ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
             ASSERT_EQ(mkdir((dir_ + "/.sync").c_str(), 0700), 0);
             jobtest::WriteText(marker, id);
         }},
    };
    ScheduledTask* task = controller_->GetUpkeep().FindTask("CheckMutex");
    for (const Case& c : cases) {
        ASSERT_EQ(rename(dir_.c_str(), away.c_str()), 0) << c.what;
        c.make();
        RunOnThread([&] { task->RunNow("test"); });
        ASSERT_TRUE(WaitUntil([&] { return !controller_->IsWatching(); })) << c.what;
        EXPECT_EQ(controller_->GetFolderError(true), SE_FS_NOT_MOUNTED_FOLDER) << c.what;
        EXPECT_TRUE(LogHasLine("MUTEX[" + dir_ + "]: the path no longer names the folder in use"))
            << c.what;

        // The replacement has to go first, since rename cannot put a directory over one that has
        // contents, as the second case's does.
        ASSERT_TRUE(DeleteDirectoryTree(dir_)) << c.what;
        ASSERT_EQ(rename(away.c_str(), dir_.c_str()), 0) << c.what;
        // The folder must be watching again before the next case begins, otherwise that case's
        // wait for watching to stop would succeed at once.
        RunOnThread([&] { task->RunNow("test"); });
        ASSERT_TRUE(WaitUntil([&] { return controller_->IsWatching(); })) << c.what;
        EXPECT_EQ(controller_->GetFolderError(true), 0) << c.what;
    }
}

TEST_F(PeriodicChecksTest, TheLockedFilesRetryClearsWhatOpensAndAsksAgainWhileErrorsRemain) {
    // Only open.txt is written to disk, so it is the one the retry can open.
    jobtest::WriteText(dir_ + "/open.txt", "data");
    SyncFileEntry* open = AddFile("open.txt", 0);
    SyncFileEntry* acl = AddFile("acl.txt", 0);
    ScheduledTask* task = controller_->GetUpkeep().FindTask("RecheckLockedFiles");
    RunOnThread([&] {
        controller_->Disk().SetFSError(open, 1, true);
        // An access-list error stays after the retry: the task is asked again.
        acl->SetFSErrorType(2 | 4);
        // Recording an error through the disk object is itself what requests the retry, before
        // anything runs the task.
        EXPECT_EQ(task->GetReason(), "Add locked status for entry");
    });
    NewLogLines();
    RunOnThread([&] { task->RunNow("test"); });
    // The question runs on the controller thread already.
    ASSERT_TRUE(WaitUntil([&] { return acl->GetFSErrorType() == 4u; }));
    // The two entries end differently: open goes from 1 to 0, while acl goes from 6 (2 | 4) to 4,
    // losing one bit and keeping the other.
    EXPECT_EQ(ErrorOf(open), 0u);
    EXPECT_TRUE(WaitUntil([&] { return task->GetReason() == "Recheck locked files completed"; }));
    // The last line may be logged after the task's reason has changed, so it is awaited
    // separately. Only then are the new lines collected for the count below.
    EXPECT_TRUE(WaitUntil([&] {
        return LogLineCount(Tag() + "finished RecheckLockedFilesJobd \"" + dir_ + "\" ") > 0;
    }));
    const std::vector<std::string> lines = NewLogLines();
    EXPECT_EQ(CountLines(lines, Tag() + "start RecheckLockedFilesJob \"" + dir_ + "\" "), 1);
}

TEST_F(PeriodicChecksTest, TheLockedFilesRetryOfACleanFolderEndsBeforeTheDisk) {
    AddFile("a.txt", 0);
    ScheduledTask* task = controller_->GetUpkeep().FindTask("RecheckLockedFiles");
    NewLogLines();
    RunOnThread([&] { task->RunNow("test"); });
    // Both conditions are needed before counting: a request still pending or a job still queued
    // could log its start line after the zero had been read.
    ASSERT_TRUE(
        WaitUntil([&] { return !task->IsRequested() && controller_->GetJobQueue().IsIdle(); }));
    const std::vector<std::string> lines = NewLogLines();
    EXPECT_EQ(CountLines(lines, "start RecheckLockedFilesJob"), 0);
    EXPECT_EQ(CountLines(lines, "finished RecheckLockedFilesJobd"), 0);
}

class TrashScanTest : public PeriodicChecksTest {
protected:
    void SetUp() override {
        PeriodicChecksTest::SetUp();
        // Set before the trash is built on the same settings object. Against this limit, the
        // tests' 60-day-old item expires while those 1 and 2 days old stay.
        context_->general_settings->sync_trash_ttl.store(30);
        trash_ = std::make_shared<SyncTrashFolder>(dir_, true, 1, context_->general_settings);
        trash_->SetPath(dir_ + "/.sync", nullptr);
        RunOnThread([&] {
            controller_->SetTrashFolder(trash_);
            controller_->SetListener(&listener_);
        });
        ASSERT_TRUE(trash_->IsAvailable());
    }
    void TearDown() override {
        // The listener is a member of this fixture, so it is detached on the controller's thread
        // before the base class stops the controller. No callback can then reach it while the
        // fixture is being taken apart.
        RunOnThread([&] { controller_->SetListener(nullptr); });
        PeriodicChecksTest::TearDown();
    }
    // A trashed copy, `days` old, recorded in the trash and in the folder
    // database.
    void AddTrashed(const std::string& name, const ByteVector& hash, int days) {
        const std::string path = dir_ + "/.sync/Archive/" + name;
        jobtest::WriteText(path, "old data");
        // The age in seconds is taken off the current time: 60 days are 60 * 24 * 3600 = 5184000
        // seconds. The file and the trash entry get the same moment, so they agree on the age.
        const time_t when = time(nullptr) - static_cast<time_t>(days) * 24 * 3600;
        const struct timeval times[2] = {{when, 0}, {when, 0}};
        // Has to follow the write, which sets the modification time to now.
        ASSERT_EQ(utimes(path.c_str(), times), 0);
        RunOnThread([&] {
            // The last argument matches the 8 bytes of "old data" written above. Saving to the
            // database right after gives the scan a row to remove.
            ASSERT_NE(trash_->AddEntry(name, hash, static_cast<int64_t>(when), 8), nullptr);
            trash_->SaveToDb(*controller_->Disk().GetFolderDb());
        });
    }
    std::vector<std::string> DeletedRows() {
        std::vector<std::string> paths;
        RunOnThread([&] {
            // The query is made, stepped and released on the controller's thread; only the plain
            // strings leave it. The first column of each row is the path.
            SQLiteQuery rows = controller_->Disk().GetFolderDb()->ReadDeletedFiles();
            for (; rows != SQLiteQuery::End(); rows.Next()) {
                std::string path;
                rows.Row() >> path;
                paths.push_back(path);
            }
        });
        return paths;
    }
    // False means either that the scan was refused or that it did not end in time, so one ASSERT
    // on the result covers both.
    bool Scan() {
        bool started = false;
        RunOnThread([&] { started = controller_->GetUpkeep().StartTrashScan(); });
        return started && WaitUntil([&] { return !controller_->IsTrashScanRunning(); });
    }

    std::shared_ptr<SyncTrashFolder> trash_;
    RemovedListener listener_;
};

TEST_F(TrashScanTest, ExpiredItemsLeaveTheTrashTheDatabaseAndTheHashIndex) {
    const ByteVector old_hash(std::string(20, '\x11').data(), 20);
    const ByteVector new_hash(std::string(20, '\x22').data(), 20);
    AddTrashed("old.txt", old_hash, 60);
    AddTrashed("new.txt", new_hash, 1);
    // Both rows must be there beforehand, or the missing old.txt row after the scan would prove
    // nothing.
    ASSERT_EQ(DeletedRows().size(), 2u);
    NewLogLines();
    ASSERT_TRUE(Scan());
    EXPECT_EQ(DeletedRows(), (std::vector<std::string>{"new.txt"}));
    EXPECT_FALSE(Exists(dir_ + "/.sync/Archive/old.txt"));
    EXPECT_TRUE(Exists(dir_ + "/.sync/Archive/new.txt"));
    // The listener hears only about the expired hash, and once. The hash of new.txt must not be
    // reported, because that copy is still in the trash.
    RunOnThread([&] { EXPECT_EQ(listener_.removed, (std::vector<ByteVector>{old_hash})); });
    const std::vector<std::string> lines = NewLogLines();
    EXPECT_EQ(CountLines(lines, Tag() + "started trash scan for \"" + dir_ + "\""), 1);
    EXPECT_EQ(CountLines(lines, Tag() + "finished trash scan in "), 1);
}

TEST_F(TrashScanTest, AScanThatExpiresNothingLeavesTheDatabaseAndStartsOncePerRun) {
    const ByteVector hash(std::string(20, '\x33').data(), 20);
    AddTrashed("recent.txt", hash, 2);
    NewLogLines();
    // Starts as true so that the expected false must come from the second call. Both calls are
    // made within one task on the controller's thread, right after each other.
    bool second = true;
    RunOnThread([&] {
        ASSERT_TRUE(controller_->GetUpkeep().StartTrashScan());
        // One scan at a time.
        second = controller_->GetUpkeep().StartTrashScan();
    });
    EXPECT_FALSE(second);
    ASSERT_TRUE(WaitUntil([&] { return !controller_->IsTrashScanRunning(); }));
    EXPECT_EQ(DeletedRows(), (std::vector<std::string>{"recent.txt"}));
    RunOnThread([&] { EXPECT_TRUE(listener_.removed.empty()); });
    // Two start requests, one finish line: the refused request was not kept for later.
    EXPECT_EQ(CountLines(NewLogLines(), Tag() + "finished trash scan in "), 1);
    // A stopping controller starts none.
    RunOnThread([&] { controller_->Stop(); });
    // Stop was called in an earlier task on the same thread, so the controller is already stopping
    // when this request arrives.
    RunOnThread([&] { EXPECT_FALSE(controller_->GetUpkeep().StartTrashScan()); });
}

// Three placeholders are queued: one with content, one empty and one outside the folder. Their
// ends show the three outcomes: moved to the trash, deleted, and left alone.
TEST_F(TrashScanTest, WrongPlaceholdersTheStrategiesQueueLeaveTheFolderAndOnlyThose) {
    const std::string ext = GetPlaceholderExtensions().front();
    jobtest::WriteText(dir_ + "/full" + ext, "content");
    jobtest::WriteText(dir_ + "/empty" + ext, "");
    TempFolder outside;
    jobtest::WriteText(outside.path() + "/stray" + ext, "not the folder's");
    // The way the selective strategies ask; a path outside the folder is not
    // the folder's to move.
    RunOnThread([&] {
        controller_->GetStrategyKeeper().QueueMovePlaceholderToTrash(dir_ + "/full" + ext);
        controller_->GetStrategyKeeper().QueueMovePlaceholderToTrash(dir_ + "/empty" + ext);
        controller_->GetStrategyKeeper().QueueMovePlaceholderToTrash(outside.path() + "/stray" +
                                                                     ext);
    });
    // The files being gone is not enough, because the third request could still be queued. Only an
    // idle queue makes the check on the outside file meaningful.
    ASSERT_TRUE(WaitUntil([&] {
        return !Exists(dir_ + "/full" + ext) && !Exists(dir_ + "/empty" + ext) &&
               controller_->GetJobQueue().IsIdle();
    }));
    // Content is kept in the trash; an empty placeholder is simply gone.
    EXPECT_EQ(jobtest::ReadText(dir_ + "/.sync/Archive/full" + ext), "content");
    EXPECT_FALSE(Exists(dir_ + "/.sync/Archive/empty" + ext));
    // The contents are read, not just the file's presence, so a file that had been emptied or
    // replaced would be noticed too.
    EXPECT_EQ(jobtest::ReadText(outside.path() + "/stray" + ext), "not the folder's");
}

}  // namespace
