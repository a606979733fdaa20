/*
 * Drives a real controller on a temporary folder through its start, its job queue, its upkeep
 * tasks, its errors, its strategy and its link to the folder scanner. The fixture only builds the
 * controller; a test starts it, with Init or from a saved state, so what holds before the start
 * can be checked too. Controller state is mostly touched inside RunOnThread, and what jobs do
 * later is polled for with WaitUntil. Jobs that must stay running wait at a gate: the test waits
 * until the job has reached it, checks the queue, then opens it. Listeners and counters live on
 * the test's stack, so they must outlast the jobs and callbacks that use them.
 */
#include "sync/fs/sync_files_controller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sync/core/core_lock.h"
#include "sync/core/core_message_thread.h"
#include "sync/core/run_context.h"
#include "sync/core/scheduled_task.h"
#include "sync/core/work/job_activity_monitor.h"
#include "sync/core/work/worker_pool.h"
#include "sync/fs/disk_io.h"
#include "sync/fs/folder_databases.h"
#include "sync/fs/folder_entry_trees.h"
#include "sync/fs/folder_scans.h"
#include "sync/fs/folder_strategy_keeper.h"
#include "sync/fs/folder_upkeep.h"
#include "sync/fs/folder_watch.h"
#include "sync/fs/jobs/root_paths.h"
#include "sync/fs/storage/sync_db.h"
#include "sync/fs/strategy/files_controller_strategy.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_folder_scanner.h"
#include "sync/fs/trash/sync_trash_folder.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/sync_error.h"
#include "sync/util/base64.h"
#include "sync/util/util_helpers.h"
#include "tests/fs/controller_thread_test.h"
#include "tests/fs/gated_job.h"
#include "tests/fs/log_lines.h"
#include "tests/mocks/files_controller_listener_stub.h"
#include "tests/support/soft_assert.h"
#include "tests/support/temp_folder.h"

namespace {

// The listener the controller holds: the one its jobs report to.
FilesControllerListener* CurrentListenerOf(SyncFilesController& controller) {
    // Only the address is compared: after a stop the controller still has a listener, but no
    // longer the one the test gave it.
    return &controller.Reports().GetListener();
}

// A job whose Setup answers with a phase the queue does not know. The flag it sets on destruction
// shows that the queue really let go of it; the flag must outlive the job.
class BadPhaseJob : public BaseEntryJob {
public:
    explicit BadPhaseJob(bool* destroyed) : destroyed_(destroyed) {}
    ~BadPhaseJob() override { *destroyed_ = true; }
    int32_t Setup(EntryJobController&) override { return 7; }
    bool Perform(EntryJobController&) override { return true; }
    void Complete(EntryJobController&) override {}

private:
    bool* destroyed_;
};

// SetUp leaves the controller built but not started, so a test can change settings or the context
// first, or look at the state before Init.
class FilesControllerTest : public ControllerThreadTest {
protected:
    void SetUp() override {
        ControllerThreadTest::SetUp();
        settings_ = PrivateDriveSettings();
        // A fixed secret, so the folder key and the log tag made from it are the same at each run.
        key_ = FolderKey::CreateFromSecret(
            std::string("A").append(Base32Encode(ByteVector(std::string(20, '\x07').data(), 20))));
        ASSERT_TRUE(key_);
        controller_ = std::make_shared<SyncFilesController>(settings_, context_);
    }
    void TearDown() override {
        StopController(controller_);
        ControllerThreadTest::TearDown();
    }

    // Init, then the first run of the four tasks (armed at once) is let
    // finish, so that their jobs are out of the way of the test's own.
    bool Init(std::function<void()> callback = nullptr) {
        return InitController(*controller_, key_, std::move(callback));
    }
    void SetSetting(TransferSettingId id, auto value) {
        // Taken because this runs on the test's own thread; the interval test sets its value from
        // the controller thread and takes no lock.
        CoreLock lock;
        ASSERT_TRUE(settings_->Set(id, value));
    }
    // The prefix of this folder's log lines. With it, a search finds the lines of this folder and
    // not those of another one.
    std::string Tag() const { return "FC[" + key_->ToTString() + "]: "; }
    // A damaged folder database in place of the controller's own.
    void FailDatabase(const std::string& path) {
        auto db = std::make_shared<SyncDb>(path, controller_->GetSharedFolderKey());
        // Puts the error on the database object directly, so that no file needs to be damaged. The
        // other database is passed back unchanged.
        db->ErSetError(4, SE_FS_DATABASE_ERROR, false, "damaged");
        controller_->Databases().SetForTest(db, controller_->Databases().GetSyncedDb());
    }

    std::shared_ptr<TransferSettings> settings_;
    std::shared_ptr<FolderKey> key_;
    std::shared_ptr<SyncFilesController> controller_;
};

TEST_F(FilesControllerTest, InitInitialisesAndWatchesAndASecondStopChangesNothing) {
    EXPECT_FALSE(controller_->IsInitialized());
    int callbacks = 0;
    // The callback counts by reference and has run once by the time Init returns, as the check
    // below expects.
    ASSERT_TRUE(Init([&callbacks] { ++callbacks; }));
    EXPECT_TRUE(controller_->IsInitialized());
    EXPECT_TRUE(controller_->IsWatching());
    EXPECT_EQ(callbacks, 1);
    EXPECT_EQ(controller_->GetRootPath(), dir_);
    ASSERT_NE(controller_->GetTree(), nullptr);
    ASSERT_NE(controller_->GetLocalFilesTree(), nullptr);
    // The root is held for every file operation below it.
    EXPECT_NE(controller_->GetFolderRoot(), nullptr);

    FilesControllerListenerStub mine;
    // Both stops are made in one turn on the controller thread, so nothing else can change the
    // listener between a call and its check.
    RunOnThread([&] {
        controller_->SetListener(&mine);
        controller_->Stop();
        EXPECT_TRUE(controller_->IsStopping());
        EXPECT_FALSE(controller_->IsWatching());
        // The first stop let go of the folder's listener.
        EXPECT_NE(CurrentListenerOf(*controller_), &mine);
        // Set again on purpose: if the second stop went through the whole shutdown once more, it
        // would take this listener away as the first one did.
        controller_->SetListener(&mine);
        controller_->Stop();
        EXPECT_EQ(CurrentListenerOf(*controller_), &mine);
        // A stopped controller does not start watching again.
        controller_->Resume();
        EXPECT_FALSE(controller_->IsWatching());
    });
}

TEST_F(FilesControllerTest, FromStateTheQueuedInitJobInitialisesLaterWithTheSavedFlags) {
    BencodedDict state;
    // The saved values live one level down, under "fc", where SaveState puts them.
    BencodedDict* own = state.AddDict("fc")->AsDict();
    own->SetBool("fs_notifications", false);
    own->SetBool("periodic_enabled", false);
    // With a scanner present, a folder that wants no notifications can only have that from its
    // saved flag.
    context_->scanner = std::make_shared<SyncFolderScanner>(std::weak_ptr<RunContext>{});
    // A folder that ran before has its preferences folder, where the marker
    // goes.
    ASSERT_EQ(mkdir((dir_ + "/.sync").c_str(), 0755), 0);
    bool called = false;
    // The start and the check share one turn on the controller thread. The queued job needs a
    // later turn, so the check cannot come too late.
    RunOnThread([&] {
        ASSERT_TRUE(controller_->InitFromState(
            dir_, key_, {}, state, false, nullptr, disk_, [&called] { called = true; }, monitor_,
            true));
        // Queued: nothing is initialised before the job's turn.
        EXPECT_FALSE(controller_->IsInitialized());
    });
    // Waits for the callback as well, since it writes to a local variable of this test.
    EXPECT_TRUE(WaitUntil([&] { return controller_->IsInitialized() && called; }));
    EXPECT_TRUE(controller_->IsWatching());
    EXPECT_FALSE(controller_->IsPeriodicScanEnabled());
    // The folder asked for no notifications, whatever the scanner offers.
    EXPECT_FALSE(controller_->WantsFSNotifications());
}

TEST_F(FilesControllerTest, AfterStopAQueuedJobIsRefusedWithTheShutdownLine) {
    ASSERT_TRUE(Init());
    std::atomic<int> ran{0};
    // Nothing else is running, so a message queued from the controller thread itself runs before
    // the call returns, and the counter can be read at once.
    RunOnThread([&] { controller_->QueueMessage([&ran] { ++ran; }, 3); });
    EXPECT_EQ(ran.load(), 1);
    EXPECT_TRUE(LogHasLine(Tag() + "Setup entry job \"AnonMessage\" for path \"\", next state is "
                                   "\"SKIP\", running 1/0, queue size 0 0 0 0 "));

    const std::string refused = Tag() + "Won't process entry jobs anymore, I'm about to shutdown";
    // The log may already hold such lines, so the test compares with the count before the stop.
    const int before = LogLineCount(refused);
    RunOnThread([&] {
        controller_->Stop();
        controller_->QueueMessage([&ran] { ++ran; }, 3);
        // Two refused calls, one message and one job, make two more lines. The line is logged
        // within the call, so there is nothing to wait for.
        controller_->QueueJob([&ran] { ++ran; }, nullptr, 2);
    });
    EXPECT_EQ(LogLineCount(refused), before + 2);
    EXPECT_EQ(ran.load(), 1);
}

TEST_F(FilesControllerTest, StopDropsTheWaitingJobs) {
    ASSERT_TRUE(Init());
    auto gate = std::make_shared<Gate>();
    std::atomic<int> done{0};
    std::atomic<int> ran{0};
    RunOnThread([&] {
        // Only this job gets to run. It stays at the gate and so keeps its path and the folder
        // busy for the two requests after it.
        controller_->QueueEntryJob(std::make_unique<GatedJob>("a", gate, &done));
        // Behind the running job on the same path.
        controller_->QueueEntryJob(std::make_unique<GatedJob>("a", gate, &done));
        // A folder-wide message waits for every running job.
        controller_->QueueMessage([&ran] { ++ran; }, 3);
    });
    // Without this wait the stop could come before the first job had begun its work, and the count
    // of finished jobs would not be certain.
    ASSERT_TRUE(gate->WaitForWaiters(1));
    RunOnThread([&] {
        // The queues are told apart by priority: the second job waits in 2, the message in 3.
        EXPECT_EQ(controller_->GetJobQueue().GetQueuedCount(2), 1u);
        EXPECT_EQ(controller_->GetJobQueue().GetQueuedCount(3), 1u);
        controller_->Stop();
        EXPECT_EQ(controller_->GetJobQueue().GetQueuedCount(2), 0u);
        EXPECT_EQ(controller_->GetJobQueue().GetQueuedCount(3), 0u);
    });
    // Opened only after the stop, so the running job ends normally in a controller that has
    // already dropped the rest.
    gate->Open();
    // The running job finishes; the dropped ones never run.
    EXPECT_TRUE(WaitUntil([&] { return controller_->GetJobQueue().IsIdle(); }));
    EXPECT_EQ(done.load(), 1);
    EXPECT_EQ(ran.load(), 0);
}

TEST_F(FilesControllerTest, CallsFromOtherThreadsRunOnTheControllerThread) {
    ASSERT_TRUE(Init());
    std::promise<bool> on_thread;
    // The test thread is not the core message thread.
    controller_->QueueMessage([&] { on_thread.set_value(thread_->IsCurrentThread()); }, 2);
    std::future<bool> result = on_thread.get_future();
    // A bounded wait, so that a message that is lost fails the test after ten seconds and does not
    // hang it.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(result.get());

    // Work on a disk thread, its completion back on the controller thread.
    std::promise<std::pair<bool, bool>> sides;
    // Starts as true, the wrong answer, so work that never ran cannot pass for work done on
    // another thread. Shared between the two lambdas, it lives as long as either of them.
    auto work_on_thread = std::make_shared<bool>(true);
    controller_->QueueJob([work_on_thread, this] { *work_on_thread = thread_->IsCurrentThread(); },
                          [&, work_on_thread] {
                              sides.set_value({*work_on_thread, thread_->IsCurrentThread()});
                          },
                          2);
    std::future<std::pair<bool, bool>> both = sides.get_future();
    ASSERT_EQ(both.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const std::pair<bool, bool> seen = both.get();
    EXPECT_FALSE(seen.first);
    EXPECT_TRUE(seen.second);
}

TEST_F(FilesControllerTest, WaitingMessagesRunByPriorityOnTheControllerThread) {
    ASSERT_TRUE(Init());
    auto gate = std::make_shared<Gate>();
    std::atomic<int> done{0};
    std::vector<int> order;
    RunOnThread([&] {
        // Keeps the folder busy so that both messages have to wait; otherwise each would run as it
        // was queued and priority would play no part.
        controller_->QueueEntryJob(std::make_unique<GatedJob>("busy", gate, &done));
        controller_->QueueMessage([&order] { order.push_back(2); }, 2);
        controller_->QueueMessage([&order] { order.push_back(3); }, 3);
    });
    ASSERT_TRUE(gate->WaitForWaiters(1));
    RunOnThread([&] { EXPECT_TRUE(order.empty()); });
    gate->Open();
    ASSERT_TRUE(WaitUntil([&] { return order.size() == 2; }));
    // Queued as 2 then 3, run as 3 then 2: the higher number goes first.
    EXPECT_EQ(order, (std::vector<int>{3, 2}));
}

TEST_F(FilesControllerTest, TheTwentyFirstJobWaitsWithTwoDiskWorkers) {
    // Set before Init, so that the controller starts with two workers.
    SetSetting(TS_disk_worker_pool_size, 2);
    ASSERT_TRUE(Init());
    auto gate = std::make_shared<Gate>();
    std::atomic<int> done{0};
    for (int i = 0; i < 21; ++i) {
        // Each job has a path of its own, file0 to file20, so none waits behind another for its
        // path and only the limit of 20 running jobs can hold one back.
        controller_->QueueEntryJob(
            std::make_unique<GatedJob>("file" + std::to_string(i), gate, &done));
    }
    ASSERT_TRUE(WaitUntil([&] { return controller_->GetJobQueue().GetRunningCount() == 20; }));
    // Of the 21 jobs 20 run, though there are just two disk workers, and the last one stays in the
    // queue of priority 2.
    RunOnThread([&] { EXPECT_EQ(controller_->GetJobQueue().GetQueuedCount(2), 1u); });
    gate->Open();
    EXPECT_TRUE(WaitUntil([&] { return done.load() == 21; }));
    EXPECT_TRUE(WaitUntil([&] { return controller_->GetJobQueue().IsIdle(); }));
}

TEST_F(FilesControllerTest, FolderErrorIsZeroBeforeInitAndTheDatabaseErrorAfter) {
    // The damaged database is in place, yet the folder reports no error as long as it is not
    // initialised.
    FailDatabase(dir_ + "/folder.db");
    EXPECT_EQ(controller_->GetFolderError(false), 0);
    // Starting makes the folder's databases anew.
    ASSERT_TRUE(Init());
    EXPECT_EQ(controller_->GetFolderError(false), 0);
    FailDatabase(dir_ + "/folder.db");
    // The number is SE_FS_DATABASE_ERROR, the code that FailDatabase put on the database.
    EXPECT_EQ(controller_->GetFolderError(false), 110);
    // Leaving the databases aside, the mutex file speaks: it is sound.
    EXPECT_EQ(controller_->GetFolderError(true), 0);
}

TEST_F(FilesControllerTest, TheFourTasksReadTheirIntervalsAtEachArming) {
    ASSERT_TRUE(Init());
    for (const char* name :
         {"CheckMutex", "RecheckLockedFiles", "FixFSErrors", "CleanupLocalFiles"}) {
        EXPECT_NE(controller_->GetUpkeep().FindTask(name), nullptr) << name;
    }
    // Kept across both rounds: re-arming must reuse the task and not replace it, which is checked
    // by address below.
    ScheduledTask* task = controller_->GetUpkeep().FindTask("RecheckLockedFiles");
    for (int interval : {7, 9}) {
        RunOnThread([&] {
            // Changed while the task is already armed. The new value counts because the run
            // requested next reads it when it arms the task again.
            ASSERT_TRUE(settings_->Set<int>(TS_recheck_locked_files_interval, interval));
            task->RunNow("test");
        });
        // The run has to be over and the next one armed before the due time means anything.
        ASSERT_TRUE(WaitUntil([&] { return !task->IsRequested() && task->IsArmed(); }));
        RunOnThread([&] {
            // The same task, re-armed with the interval it read just now.
            EXPECT_EQ(controller_->GetUpkeep().FindTask("RecheckLockedFiles"), task);
            // With a last run at T the task is due at T + 7 in the first round and at T + 9 in the
            // second.
            EXPECT_EQ(task->GetDue(), task->GetLastRun() + interval);
        });
        // Moves the test clock well past both intervals, so the second round starts from another
        // time.
        now_ += 100;
    }
}

TEST_F(FilesControllerTest, CleanupLocalFilesRemovesNothingWhileAJobRuns) {
    ASSERT_TRUE(Init());
    auto gate = std::make_shared<Gate>();
    std::atomic<int> done{0};
    RunOnThread([&] {
        // Nodes without entries are enough, as the clean-up compares paths: "a/b" stands in both
        // trees, "c" in the local one only.
        controller_->GetTree()->AddNode(PathVector("a/b", '/'), nullptr);
        controller_->GetLocalFilesTree()->AddNode(PathVector("a/b", '/'), nullptr);
        controller_->GetLocalFilesTree()->AddNode(PathVector("c", '/'), nullptr);
        controller_->QueueEntryJob(std::make_unique<GatedJob>("x", gate, &done));
    });
    ASSERT_TRUE(gate->WaitForWaiters(1));
    RunOnThread([&] {
        // A single running job makes the clean-up refuse, even though that job's path "x" has
        // nothing to do with the nodes.
        EXPECT_FALSE(controller_->GetUpkeep().CleanupLocalFiles());
        EXPECT_NE(controller_->GetLocalFilesTree()->LookupNode(PathVector("a/b", '/')), nullptr);
    });
    gate->Open();
    ASSERT_TRUE(WaitUntil([&] { return controller_->GetJobQueue().IsIdle(); }));
    RunOnThread([&] {
        EXPECT_TRUE(controller_->GetUpkeep().CleanupLocalFiles());
        SyncFileEntryTree* local = controller_->GetLocalFilesTree();
        // Known to the folder tree: dropped. Only local: kept.
        EXPECT_EQ(local->LookupNode(PathVector("a/b", '/')), nullptr);
        EXPECT_NE(local->LookupNode(PathVector("c", '/')), nullptr);
    });
    EXPECT_TRUE(LogHasLine(Tag() + "Removing cached entry a/b from local files tree"));
}

TEST_F(FilesControllerTest, AMutexFileInErrorSuspendsTheFolderAndDefersTheFixes) {
    ASSERT_TRUE(Init());
    ASSERT_TRUE(controller_->IsWatching());
    // The check reads the marker again: it must really be gone.
    ASSERT_EQ(unlink((dir_ + "/.sync/ID").c_str()), 0);
    RunOnThread([&] {
        // The error is recorded by hand first, so the test can tell whether the check replaces it
        // or keeps it.
        controller_->GetMarkerFile().SetError(SE_FS_NOT_MOUNTED_FOLDER, "marker gone");
        controller_->GetUpkeep().FindTask("CheckMutex")->RunNow("test");
        controller_->GetUpkeep().FindTask("FixFSErrors")->RunNow("test");
    });
    EXPECT_TRUE(WaitUntil([&] { return !controller_->IsWatching(); }));
    // The reasons show how the tasks were armed again: the fixes are put off until the marker is
    // sound, and the check itself will run again.
    EXPECT_TRUE(WaitUntil([&] {
        return controller_->GetUpkeep().FindTask("FixFSErrors")->GetReason() == "retry later";
    }));
    EXPECT_TRUE(WaitUntil([&] {
        return controller_->GetUpkeep().FindTask("CheckMutex")->GetReason() == "check failed";
    }));
    // The marker keeps the first error it recorded: the check that finds it
    // gone confirms the failure without replacing it.
    EXPECT_EQ(controller_->GetFolderError(false), SE_FS_NOT_MOUNTED_FOLDER);
    // A marker in error keeps the folder from watching again.
    RunOnThread([&] {
        controller_->Resume();
        EXPECT_FALSE(controller_->IsWatching());
    });
}

TEST_F(FilesControllerTest, ARemovedFolderIsNotSavedAndStops) {
    ASSERT_TRUE(Init());
    // One call both marks the folder as not to be saved and stops it; no separate Stop is needed.
    RunOnThread([&] { controller_->CleanupSyncFolder(true, true); });
    EXPECT_TRUE(controller_->IsNoSave());
    EXPECT_TRUE(controller_->IsStopping());
    EXPECT_FALSE(controller_->IsWatching());
}

TEST_F(FilesControllerTest, ARemovedPlaceholderFolderLosesItsPlaceholdersAndServiceData) {
    // Switched on before the start, because the folder decides on placeholders as it is
    // initialised.
    context_->general_settings->enable_placeholders.store(true);
    // Calls the controller's own Init, since the fixture's helper has no way to pass the fourth
    // argument that differs here.
    const bool initialised =
        controller_->Init(dir_, key_, {}, true, nullptr, disk_, nullptr, monitor_);
    ASSERT_TRUE(initialised);
    ASSERT_TRUE(WaitUntil([this] { return controller_->GetJobQueue().IsIdle(); }));
    ASSERT_TRUE(controller_->Store().UsesPlaceholders());
    const std::string placeholder = dir_ + "/report.pdf.vtlsp";
    const std::string kept = dir_ + "/report.pdf";
    const std::string service = dir_ + "/.sync/leftover";
    // The result is ignored: the start may have made this folder already, and then mkdir just
    // fails.
    mkdir((dir_ + "/.sync").c_str(), 0755);
    for (const std::string& path : {placeholder, kept, service}) {
        FILE* file = fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr) << path;
        fclose(file);
    }
    RunOnThread([&] { controller_->CleanupSyncFolder(true, false); });
    // The files are removed in the background, so the test polls until they are gone.
    EXPECT_TRUE(WaitUntil([&] { return access(placeholder.c_str(), F_OK) != 0; }));
    EXPECT_TRUE(WaitUntil([&] { return access(service.c_str(), F_OK) != 0; }));
    // Checked last, once both removals were seen: an ordinary file beside its placeholder must
    // survive them.
    EXPECT_EQ(access(kept.c_str(), F_OK), 0);
}

TEST_F(FilesControllerTest, TheCleanUpsAreQueuedAsEntryJobs) {
    ASSERT_TRUE(Init());
    mkdir((dir_ + "/.sync").c_str(), 0755);
    // Has the form of a partial download, but no entry in the tree belongs to it.
    const std::string orphan = dir_ + "/.sync/" + std::string(40, 'A') + ".!sync";
    FILE* file = fopen(orphan.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fclose(file);
    RunOnThread([&] { controller_->GetUpkeep().QueueCleanTempFiles(); });
    EXPECT_TRUE(WaitUntil([&] { return LogHasLine(Tag() + "Clean temp files job completed"); }));
    // A partial download of no entry is not the clean-up's to delete.
    EXPECT_TRUE(LogHasLine(Tag() + "Cleanup of temp files skips 1 files"));
    EXPECT_EQ(access(orphan.c_str(), F_OK), 0);
    // Not a selective folder: the request ends at once.
    controller_->GetUpkeep().QueueCleanDownloadedFiles();
    EXPECT_TRUE(LogHasLine(Tag() + "Queue clean downloaded files job"));
    EXPECT_TRUE(WaitUntil([this] {
        return LogHasLine(Tag() +
                          "Setup entry job \"CleanDownloadedFilesJob\" for path \"\", next state "
                          "is \"SKIP\"");
    }));
}

TEST_F(FilesControllerTest, BadRootsAreRefused) {
    const std::string cases[] = {
        "",      "relative/path",         "/a//b", "/a/./b", "/a/../b",
        "/a/..", std::string("/a\0b", 4), "/a/b/",
    };
    for (const std::string& root : cases) {
        // A new controller for each root, so that a refusal cannot be left over from the case
        // before. A refused root leaves the path empty as well.
        auto controller = std::make_shared<SyncFilesController>(settings_, context_);
        EXPECT_FALSE(controller->Init(root, key_, {}, false, nullptr, disk_, nullptr, {})) << root;
        EXPECT_FALSE(controller->IsInitialized()) << root;
        EXPECT_TRUE(controller->GetRootPath().empty()) << root;
    }
    // Paths below the root follow the opposite rule for the first character: they must be
    // relative, where the root must be absolute.
    EXPECT_TRUE(FolderEntryTrees::IsAcceptablePath("a/b.txt", false));
    EXPECT_FALSE(FolderEntryTrees::IsAcceptablePath("/a", false));
    EXPECT_FALSE(FolderEntryTrees::IsAcceptablePath("a/../b", false));
}

TEST(FolderRootTextTest, ACloudRootMustBeAWellFormedLocationWithACleanPath) {
    // After "cloud:/" a known store, an account and a bucket are required, and a path below the
    // bucket is optional. So "cloud:/s3/acct" fails for want of a bucket, and "ftp" is no known
    // store.
    const std::pair<std::string, bool> cases[] = {
        {"/data/folder", true},
        {"cloud:/s3/acct/bucket/shared", true},
        {"cloud:/s3/acct/bucket", true},
        {"cloud:/azure/acct/container/a/b", true},
        {"cloud:/s3/acct", false},
        {"cloud:/ftp/acct/bucket/shared", false},
        {"cloud:/s3/acct/bucket/../other", false},
        {"cloud:/s3/acct/bucket/./shared", false},
        {std::string("cloud:/s3/acct/bucket/a\0b", sizeof("cloud:/s3/acct/bucket/a\0b") - 1),
         false},
        {"/data/../etc", false},
    };
    for (const auto& [root, acceptable] : cases) {
        EXPECT_EQ(SyncFilesController::IsAcceptableRoot(root), acceptable) << root;
    }
}

TEST(FolderRootTextTest, APathBelowAStoreRootIsCleanAndStrictlyBelowIt) {
    const std::string root = "cloud:/s3/acct/bucket/shared";
    std::string relative;
    EXPECT_TRUE(RelativeToRootPath(root, root + "/a/b.txt", &relative));
    EXPECT_EQ(relative, "a/b.txt");
    // The path root + "x/a" begins with the same characters but lies in another folder, so a plain
    // prefix comparison is not enough. The root itself is refused too, with or without a slash
    // after it.
    for (const std::string& path :
         {root, root + "/", root + "x/a", root + "/a/../../b", root + "/a//b", root + "/./a",
          std::string("cloud:/s3/acct/bucket/other/a")}) {
        EXPECT_FALSE(RelativeToRootPath(root, path, &relative)) << path;
    }
}

TEST_F(FilesControllerTest, AJobAnsweringAnUnknownPhaseIsDroppedNotFatal) {
    ASSERT_TRUE(Init());
    bool destroyed = false;
    {
        // Expects the soft assert from that source file while the object lives, so the wait for
        // the idle queue has to stay within this scope.
        ExpectSoftAssert expected("entry_job_queue.cc");
        RunOnThread([&] { controller_->QueueEntryJob(std::make_unique<BadPhaseJob>(&destroyed)); });
        EXPECT_TRUE(WaitUntil([&] { return controller_->GetJobQueue().IsIdle(); }));
    }
    EXPECT_TRUE(destroyed);
    EXPECT_TRUE(LogHasLine("answered phase 7, dropped"));
}

TEST_F(FilesControllerTest, StrategyChangeIsRefusedWhileJobsRun) {
    // A controller that was not started has no strategy it could change, so it is not ready
    // either.
    EXPECT_FALSE(controller_->GetStrategyKeeper().IsReadyForChange());
    ASSERT_TRUE(Init());
    EXPECT_TRUE(controller_->GetStrategyKeeper().IsReadyForChange());
    auto gate = std::make_shared<Gate>();
    std::atomic<int> done{0};
    RunOnThread([&] { controller_->QueueEntryJob(std::make_unique<GatedJob>("x", gate, &done)); });
    ASSERT_TRUE(gate->WaitForWaiters(1));
    RunOnThread([&] {
        EXPECT_FALSE(controller_->GetStrategyKeeper().IsReadyForChange());
        // Asking for the change anyway trips a soft assert, which is expected here, and the call
        // returns false with the job left running.
        ExpectSoftAssert expected("folder_strategy_keeper.cc");
        EXPECT_FALSE(controller_->GetStrategyKeeper().Change());
    });
    gate->Open();
    EXPECT_TRUE(WaitUntil([&] { return controller_->GetJobQueue().IsIdle(); }));
}

TEST_F(FilesControllerTest, WatchingNeedsTheScannerTheSettingAndTheFolderFlag) {
    ASSERT_TRUE(Init());
    // No scanner in this core.
    EXPECT_FALSE(controller_->WantsFSNotifications());
    // Put into the context after the start: the answer is worked out at each call, so neither the
    // scanner nor the setting below needs a new Init.
    context_->scanner = std::make_shared<SyncFolderScanner>(std::weak_ptr<RunContext>{});
    EXPECT_TRUE(controller_->WantsFSNotifications());
    SetSetting(TS_enable_file_system_notifications, false);
    EXPECT_FALSE(controller_->WantsFSNotifications());
}

}  // namespace

// ---- the folder's strategy --------------------------------------------------------

TEST_F(FilesControllerTest, AWritableFolderGetsTheReadWriteStrategyAndItsTrash) {
    ASSERT_TRUE(Init());
    RunOnThread([&] {
        // ASSERT leaves the lambda at once, so the name below is not read through a null pointer.
        ASSERT_NE(controller_->GetStrategyKeeper().Get(), nullptr);
        EXPECT_STREQ(controller_->GetStrategyKeeper().Get()->GetName(), "ReadWriteStrategy");
        EXPECT_EQ(controller_->GetStrategyKeeper().GetNamingMode(), 0u);
        EXPECT_FALSE(controller_->Store().UsesPlaceholders());
        // The strategy's Init asked for the placeholders feed.
        EXPECT_TRUE(controller_->GetStrategyKeeper().IsPlaceholdersFeedEnabled());
        ASSERT_NE(controller_->Disk().GetTrashFolder(), nullptr);
        EXPECT_EQ(controller_->Disk().GetTrashFolder()->GetTrashPath(), dir_ + "/.sync/Archive");
    });
}

TEST_F(FilesControllerTest, ARestoredFolderTakesItsTrashModeAndProbeResultsFromTheSavedState) {
    BencodedDict state;
    BencodedDict* own = state.AddDict("fc")->AsDict();
    own->SetBool("delete_to_trash", false);
    // Probe results sit in a dictionary of their own under "fc"; this one is read back below as it
    // was saved.
    own->AddDict("fs_probes")->AsDict()->SetInt("mtime_resolution", 2);
    RunOnThread([&] {
        ASSERT_TRUE(controller_->InitFromState(dir_, key_, {}, state, false, nullptr, disk_,
                                               nullptr, monitor_, true));
        // Checked in the same turn that queued the start, so the trash folder and the probes are
        // set up from the state before the init job runs.
        ASSERT_NE(controller_->Disk().GetTrashFolder(), nullptr);
        EXPECT_FALSE(controller_->Disk().GetTrashFolder()->IsEnabled());
        // The probes know their folder and what an earlier start found.
        EXPECT_EQ(controller_->GetProbes().GetPath(), dir_);
        ASSERT_TRUE(controller_->GetProbes().GetMTimeResolution().has_value());
        EXPECT_EQ(*controller_->GetProbes().GetMTimeResolution(), 2);
    });
    // Lets the queued start finish, so that TearDown does not stop the controller halfway through
    // it.
    EXPECT_TRUE(WaitUntil([&] { return controller_->IsInitialized(); }));
}

TEST_F(FilesControllerTest, AnIdleFolderChangesItsStrategyAndSaysSo) {
    ASSERT_TRUE(Init());
    RunOnThread([&] {
        // Kept for its address only. The strategy behind it may be gone after the change, so it
        // must not be used.
        const FilesControllerStrategy* before = controller_->GetStrategyKeeper().Get().get();
        EXPECT_TRUE(controller_->GetStrategyKeeper().Change());
        EXPECT_NE(controller_->GetStrategyKeeper().Get().get(), before);
        EXPECT_STREQ(controller_->GetStrategyKeeper().Get()->GetName(), "ReadWriteStrategy");
    });
    EXPECT_TRUE(LogHasLine(Tag() + "strategy changed to ReadWriteStrategy"));
}

// A file's identifier names it; a stream keeps the identifier of its file's
// data but never takes the file's place in the map.
TEST_F(FilesControllerTest, StreamsKeepTheirIdentifierButStayOutOfTheMap) {
    ASSERT_TRUE(Init());
    RunOnThread([&] {
        SyncFileEntry* file = controller_->Changes().AddEntry(
            SyncFileEntry(*key_, PathVector("f", '/'), dir_, kEntryFile));
        SyncFileEntry* stream = controller_->Changes().AddEntry(
            SyncFileEntry(*key_, PathVector("f/user.tag", '/'), dir_, kEntryStream));
        ASSERT_NE(file, nullptr);
        ASSERT_NE(stream, nullptr);
        SyncFileInfo::FileID id;
        id.id_high = 7;
        id.id_low = 42;
        controller_->Disk().AssignFileID(file, id);
        // Assigned after the file, so a stream that did enter the map would displace the file and
        // the lookup below would show it.
        controller_->Disk().AssignFileID(stream, id);
        EXPECT_EQ(stream->GetFileId(), id);
        EXPECT_EQ(controller_->Trees().FindEntryByFileID(id), file);

        // Erasing works on both sides: the entry loses its identifier and the map no longer finds
        // it.
        controller_->Disk().EraseFileID(file);
        EXPECT_FALSE(file->GetFileId().IsValid());
        EXPECT_EQ(controller_->Trees().FindEntryByFileID(id), nullptr);
        // Paths from outside are looked up only when they are clean.
        EXPECT_EQ(controller_->Trees().LookupEntry("f"), file);
        EXPECT_EQ(controller_->Trees().LookupEntry("../f"), nullptr);
        EXPECT_EQ(controller_->Trees().LookupEntry("/f"), nullptr);
    });
}

// Keeps the error mask from before each change, so the list shows both how often the listener was
// called and what it was told.
class ErrorListener : public FilesControllerListenerStub {
public:
    void OnFSErrorChanged(SyncFileEntry*, uint8_t old_mask) override {
        old_masks.push_back(old_mask);
    }
    std::vector<uint8_t> old_masks;
};

TEST_F(FilesControllerTest, TheListenerHearsOfAnErrorOnlyWhenItChanges) {
    ASSERT_TRUE(Init());
    ErrorListener listener;
    RunOnThread([&] {
        controller_->SetListener(&listener);
        SyncFileEntry* file = controller_->Changes().AddEntry(
            SyncFileEntry(*key_, PathVector("f", '/'), dir_, kEntryFile));
        ASSERT_NE(file, nullptr);
        controller_->Disk().SetFSError(file, 1, true);
        // Sets a bit that is already set, so the mask stays 1 and the listener must not be called.
        controller_->Disk().SetFSError(file, 1, true);
        controller_->Disk().SetFSError(file, 64, true);
        controller_->Disk().SetFSError(file, 1, false);
        EXPECT_EQ(file->GetFSErrorType(), 64u);
        // Taken off before the test returns, because the listener lives on its stack and the
        // controller lives on until TearDown.
        controller_->SetListener(nullptr);
    });
    // Three calls for four requests: 0 before the first error, 1 before 64 is added, and 65, which
    // is 1 + 64, before the 1 is cleared.
    EXPECT_EQ(listener.old_masks, (std::vector<uint8_t>{0, 1, 65}));
}

TEST_F(FilesControllerTest, AnEntrysFirstErrorAsksForTheLockedFilesRecheck) {
    ASSERT_TRUE(Init());
    RunOnThread([&] {
        SyncFileEntry* file = controller_->Changes().AddEntry(
            SyncFileEntry(*key_, PathVector("f", '/'), dir_, kEntryFile));
        ASSERT_NE(file, nullptr);
        ScheduledTask* recheck = controller_->GetUpkeep().FindTask("RecheckLockedFiles");
        // The first error on the entry requests the recheck, which is seen by the reason left on
        // the task.
        controller_->Disk().SetFSErrorFromCode(file, EACCES, false);
        EXPECT_EQ(recheck->GetReason(), "Add locked status for entry");
        EXPECT_EQ(controller_->Disk().GetFSErrorCount(), 1);
        controller_->Disk().SetFSErrorFromCode(file, 300, false);
        EXPECT_EQ(file->GetFSErrorType(), 3u);
        // The count is of entries in error, not of errors, so a second error on the same file
        // leaves it at 1.
        EXPECT_EQ(controller_->Disk().GetFSErrorCount(), 1);
        // Code 0 stands for success: it clears the entry's error and takes it out of the count.
        controller_->Disk().SetFSErrorFromCode(file, 0, true);
        EXPECT_EQ(controller_->Disk().GetFSErrorCount(), 0);
    });
}

// ---- the folder scanner ------------------------------------------------------------

class RootListener : public FilesControllerListenerStub {
public:
    void OnRootFolderMoved() override { ++moved; }
    int moved = 0;
};

TEST_F(FilesControllerTest, AWatchedFolderGetsItsChangesFromTheScannerUntilItStops) {
    auto scanner = std::make_shared<SyncFolderScanner>(std::weak_ptr<RunContext>{});
    context_->scanner = scanner;
    ASSERT_TRUE(Init());
    RootListener listener;
    RunOnThread([&] {
        // The scanner was in the context before the start, so Init has already registered the
        // folder with it.
        EXPECT_TRUE(controller_->GetWatch().IsRegistered());
        controller_->SetListener(&listener);
        // Called directly in place of a real move of the root; the event must reach the listener
        // within the call.
        controller_->GetWatch().OnRootFolderEvent();
        controller_->GetWatch().RequestRescan();
        EXPECT_TRUE(controller_->GetScans().IsRescanRequested());
        // Hands the scanner a changed path without touching the disk. The path is only noted here,
        // and a later tick passes it on.
        scanner->ScanPath(dir_ + "/new.txt", false);
    });
    EXPECT_EQ(listener.moved, 1);
    // The change reaches the controller at a later tick of the scanner, as
    // a check of the path queued (the test's frozen clock keeps it waiting).
    bool reached = false;
    // At most 100 rounds with a pause of 100 ms, so about ten seconds before the test gives up.
    for (int i = 0; i < 100 && !reached; ++i) {
        RunOnThread([&] {
            // The cached time has to move on before the tick, or the scanner would see no time
            // pass between the rounds.
            RefreshCachedClocks();
            scanner->OnSecondsTick();
            // The sign of arrival is a queue that is no longer idle, as the check of the path is
            // now waiting in it.
            reached = !controller_->GetJobQueue().IsIdle();
        });
        if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(reached);
    RunOnThread([&] {
        // The listener is local to this test, so it is taken off before the controller is stopped.
        controller_->SetListener(nullptr);
        controller_->Stop();
        EXPECT_FALSE(controller_->GetWatch().IsRegistered());
    });
    // The scanner let go of the controller.
    EXPECT_TRUE(WaitUntil([&] { return controller_.use_count() == 1; }));
}
