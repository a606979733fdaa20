// The messages a files controller queues for itself, on a real controller in
// a temporary folder with its queue, pools and message thread: a strategy
// change that waits on a timer, selective-mode switches, the full re-index
// message, conflict-name notices, overwrite-mode changes, root-folder moves
// and the signature check of received entries.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sync/core/core_lock.h"
#include "sync/fs/folder_entry_trees.h"
#include "sync/fs/folder_scan_feedback.h"
#include "sync/fs/folder_scans.h"
#include "sync/fs/folder_setup.h"
#include "sync/fs/folder_strategy_keeper.h"
#include "sync/fs/folder_upkeep.h"
#include "sync/fs/jobs/controller_messages.h"
#include "sync/fs/jobs/force_full_indexing_message.h"
#include "sync/fs/received_batches.h"
#include "sync/fs/strategy/read_write_strategy.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/trash/sync_trash_folder.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/keys/folder_key.h"
#include "sync/util/base64.h"
#include "sync/util/util_helpers.h"
#include "tests/fs/controller_thread_test.h"
#include "tests/fs/gated_job.h"
#include "tests/fs/log_lines.h"
#include "tests/mocks/files_controller_listener_stub.h"

namespace {

// What the folder hears of the messages.
class MessagesListener : public FilesControllerListenerStub, public DownloadRequests {
public:
    // Keeps the bare pointer, which the test later compares by address with what AddFile returned.
    // The entries stay the controller's, so nothing here may use them once it is gone.
    void OnFileConflict(SyncFileEntry* entry) override { conflicts.push_back(entry); }
    void RequestDownload(SyncFileEntry*) override { ++wants_download; }
    // Mode and flag go into two lists filled together, so the same index in both belongs to one
    // call.
    void OnSelectiveSyncModeChanged(int32_t mode, bool flag) override {
        modes.push_back(mode);
        flags.push_back(flag);
    }

    std::vector<SyncFileEntry*> conflicts;
    int wants_download = 0;
    std::vector<int32_t> modes;
    std::vector<bool> flags;
};

// A read-write strategy that records the overwrite-mode changes it gets and
// answers whether it may take them as told.
class OverwriteStrategy : public ReadWriteStrategy {
public:
    OverwriteStrategy(StrategyController* controller, bool allowed)
        : ReadWriteStrategy(controller), allowed_(allowed) {}
    bool CanChangeOverwriteMode() const override { return allowed_; }
    // Recorded and not passed on to ReadWriteStrategy, so the changes list is the whole effect.
    // The order of the calls is kept.
    void ChangeOverwriteMode(bool on) override { changes.push_back(on); }

    std::vector<bool> changes;

private:
    bool allowed_;
};

// Rescans are counted, not run (the paths of forced indexing are not on
// disk).
class CountedRescans : public FolderScanWatch {
public:
    bool OnScanQueued(ScanKind, SyncFileEntry*, const std::string&, const ScanRequest&) override {
        return false;
    }
    // Returning true with a true answer stands in for the rescan, so a path that is not on disk
    // still counts as done. This hook alone counts. The other three return false and leave no
    // trace.
    bool OnScanPathNow(const std::string&, bool, bool* answer) override {
        ++rescans;
        *answer = true;
        return true;
    }
    bool OnScanPath(const std::string&, uint32_t) override { return false; }
    bool OnMissingPath(SyncFileEntry*) override { return false; }
    int rescans = 0;
};

// Says when it goes.
class WatchedJob : public BaseEntryJob {
public:
    // The flag belongs to the test and has to outlive the job. It is atomic because the job may
    // die on the message thread while the test thread polls it.
    explicit WatchedJob(std::atomic<bool>* destroyed)
        : BaseEntryJob(std::string("watched"), SyncFileEntryRef()), destroyed_(destroyed) {}
    ~WatchedJob() override { *destroyed_ = true; }
    int32_t Setup(EntryJobController&) override { return kJobSkip; }
    bool Perform(EntryJobController&) override { return true; }
    void Complete(EntryJobController&) override {}

private:
    std::atomic<bool>* destroyed_;
};

// Runs a real controller on the message thread while the test body stays on its own. Controller
// work goes through RunOnThread, which returns after its lambda has run, so locals may be captured
// by reference and read right afterwards. What the lambda queued may still be waiting then, which
// is why the tests call WaitIdle before they check results.
class ControllerMessagesTest : public ControllerThreadTest {
protected:
    // The base set-up comes first because dir_, context_, disk_ and monitor_ are used below. The
    // root folder has to exist before Init, and the scan watch and the download requests are set
    // before it so that whatever Init starts finds them in place.
    void SetUp() override {
        ControllerThreadTest::SetUp();
        settings_ = PrivateDriveSettings();
        // Twenty bytes are 160 bits, which Base32 writes as 32 characters with no padding, so the
        // string handed over is 33 long with its leading letter. The bytes are fixed, so each run
        // starts from the same input.
        key_ = FolderKey::CreateFromSecret(
            std::string("A").append(Base32Encode(ByteVector(std::string(20, '\x0d').data(), 20))));
        ASSERT_TRUE(key_);
        root_ = dir_ + "/first";
        ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
        controller_ = std::make_shared<SyncFilesController>(settings_, context_);
        auto rescans = std::make_unique<CountedRescans>();
        // Taken before the move below empties the unique_ptr. From then on the controller owns the
        // counter, and this pointer is good only while the controller keeps it.
        rescans_ = rescans.get();
        controller_->SetScanWatch(std::move(rescans));
        controller_->SetDownloadRequests(&listener_);
        ASSERT_TRUE(
            controller_->Init(root_, key_, {}, false, &listener_, disk_, nullptr, monitor_));
        // Waits out the start-up work: the four upkeep tasks no longer requested, the controller
        // initialized and its queue idle. Without this, late start-up work could add log lines or
        // rescans to the counts of a test. Each name must be that of an existing task, because the
        // result of FindTask is used directly.
        ASSERT_TRUE(WaitUntil([&] {
            for (const char* name :
                 {"CheckMutex", "RecheckLockedFiles", "FixFSErrors", "CleanupLocalFiles"}) {
                if (controller_->GetUpkeep().FindTask(name)->IsRequested()) return false;
            }
            return controller_->IsInitialized() && controller_->GetJobQueue().IsIdle();
        }));
        RefreshCachedClocks();
    }
    // The controller stops before the base takes down what it was built on. Some tests have
    // already stopped it by now, and the last one leaves the pointer null, so this call meets
    // those states as well.
    void TearDown() override {
        StopController(controller_);
        ControllerThreadTest::TearDown();
    }

    // Looks at the job queue alone. A strategy change waiting on its timer is a separate matter,
    // so the first two tests wait for a new strategy or a log line instead. The result is false if
    // the queue did not become idle in time, hence the ASSERT_TRUE around the calls.
    bool WaitIdle() {
        return WaitUntil([&] { return controller_->GetJobQueue().IsIdle(); });
    }
    // Puts an entry in the tree without making a file, although its flags say that it is on disk.
    // The local entry is a template that dies with the lambda. The pointer returned is the one
    // AddEntry gave, not owned by the caller, and null if nothing was added.
    SyncFileEntry* AddFile(const std::string& path, bool marked) {
        SyncFileEntry* added = nullptr;
        RunOnThread([&] {
            SyncFileEntry entry(*key_, PathVector(path, '/'), root_, kEntryFile);
            entry.SetState(SyncFileEntry::kStateCreated);
            entry.SetFlag(SyncFileEntry::kSelectedForDl | SyncFileEntry::kExistsOnDisk, true);
            added = controller_->Changes().AddEntry(entry);
            // Set on the added entry, not on the template, so the mark is exactly what the caller
            // asked for whatever AddEntry did with the flags.
            if (added) added->SetFlag(SyncFileEntry::kForceUpdate, marked);
        });
        return added;
    }
    // The start of this folder's log lines. With it in front, a count takes in this folder's lines
    // and no line logged under another key.
    std::string Tag() const { return "FC[" + key_->ToTString() + "]: "; }

    std::shared_ptr<TransferSettings> settings_;
    std::shared_ptr<FolderKey> key_;
    std::string root_;
    // Declared before controller_, so it is destroyed after it. The controller holds its address
    // twice, as listener and as the taker of download requests.
    MessagesListener listener_;
    std::shared_ptr<SyncFilesController> controller_;
    CountedRescans* rescans_ = nullptr;
};

// ---- strategy changes ---------------------------------------------------------------

TEST_F(ControllerMessagesTest, AStrategyChangeWaitsOnATimerAndRunsOnceTheJobsEnd) {
    auto gate = std::make_shared<Gate>();
    RunOnThread([&] { controller_->QueueEntryJob(std::make_unique<GatedJob>("busy", gate)); });
    // The job has to be inside the gate before a change is asked for. If it had not started, the
    // strategy might be changed at once and there would be no wait to observe.
    ASSERT_TRUE(gate->WaitForWaiters(1));
    const FilesControllerStrategy* before = nullptr;
    // Called for its side effect: it takes the lines logged so far, so the next call returns just
    // what came after this point.
    NewLogLines();
    // The old strategy is read and the change asked for in one turn of the thread, so no queued
    // message can swap the strategy in between.
    RunOnThread([&] {
        before = controller_->GetStrategyKeeper().Get().get();
        controller_->GetStrategyKeeper().MaybeQueueChange();
        // Not ready: nothing changes at once.
        EXPECT_EQ(controller_->GetStrategyKeeper().Get().get(), before);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::vector<std::string> waiting = NewLogLines();
    // Looked at again now and then, not on every pass of the thread (which
    // would be thousands of times in this half second).
    const int checks = CountLines(waiting, Tag() + "strategy change waits for running jobs");
    EXPECT_GE(checks, 1);
    // Fifteen checks in 500 ms is one every 33 ms or so on average. A loop that asks again on
    // every pass goes far beyond that, while a slow timer still has to show at least one check.
    EXPECT_LE(checks, 15);
    RunOnThread([&] { EXPECT_EQ(controller_->GetStrategyKeeper().Get().get(), before); });
    // Ends the job that held the change back. Nobody asks for the change again, so the new
    // strategy has to come from the wait already under way.
    gate->Open();
    EXPECT_TRUE(WaitUntil([&] { return controller_->GetStrategyKeeper().Get().get() != before; }));
    EXPECT_EQ(CountLines(NewLogLines(), Tag() + "strategy changed to ReadWriteStrategy"), 1);
    // The chain ended with the change.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // At the densest rate accepted above, one check in about 33 ms, these 300 ms would hold about
    // nine lines, so a timer left running would show.
    EXPECT_EQ(CountLines(NewLogLines(), "strategy change waits"), 0);
}

TEST_F(ControllerMessagesTest, AStrategyChangeOfAStoppingFolderEndsItsWait) {
    auto gate = std::make_shared<Gate>();
    RunOnThread([&] { controller_->QueueEntryJob(std::make_unique<GatedJob>("busy", gate)); });
    ASSERT_TRUE(gate->WaitForWaiters(1));
    RunOnThread([&] { controller_->GetStrategyKeeper().MaybeQueueChange(); });
    ASSERT_TRUE(WaitUntil([] { return LogHasLine("strategy change waits for running jobs"); }));
    const FilesControllerStrategy* before = controller_->GetStrategyKeeper().Get().get();
    NewLogLines();
    // The gate is still shut here, so the job is still running. The wait therefore ends because of
    // the stop and not because the change became possible.
    RunOnThread([&] { controller_->Stop(); });
    EXPECT_TRUE(WaitUntil([] { return LogHasLine("strategy change dropped, the folder stops"); }));
    // Takes off the lines up to the drop, so a check logged just before the stop is not counted as
    // one after it.
    NewLogLines();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(CountLines(NewLogLines(), "strategy change waits"), 0);
    RunOnThread([&] { EXPECT_EQ(controller_->GetStrategyKeeper().Get().get(), before); });
    // Lets the held job finish, so that TearDown does not have to stop a controller whose job is
    // still blocked.
    gate->Open();
}

// ---- selective sync -------------------------------------------------------------------

TEST_F(ControllerMessagesTest, TheSameSelectiveModeChangesNothingAndCallsNoCompletion) {
    int completions = 0;
    const FilesControllerStrategy* before = controller_->GetStrategyKeeper().Get().get();
    NewLogLines();
    RunOnThread([&] {
        // The flag is true, yet asking for mode 0, which is already in force, is enough to end the
        // call early. The completion is not called in that case, so a caller must not wait for it.
        controller_->GetStrategyKeeper().ChangeSelectiveMode(0, true,
                                                             [&completions] { ++completions; });
    });
    ASSERT_TRUE(WaitIdle());
    RunOnThread([&] {
        EXPECT_EQ(controller_->GetStrategyKeeper().Get().get(), before);
        EXPECT_FALSE(controller_->GetScans().IsRescanRequested());
    });
    EXPECT_EQ(completions, 0);
    EXPECT_TRUE(listener_.modes.empty());
    EXPECT_EQ(listener_.wants_download, 0);
    EXPECT_EQ(CountLines(NewLogLines(), "Switch selective mode"), 0);
}

TEST_F(ControllerMessagesTest, ASelectiveSwitchInstallsANewStrategyAndTellsTheFolder) {
    int completions = 0;
    const FilesControllerStrategy* before = controller_->GetStrategyKeeper().Get().get();
    RunOnThread([&] {
        controller_->GetStrategyKeeper().ChangeSelectiveMode(1, true,
                                                             [&completions] { ++completions; });
    });
    ASSERT_TRUE(WaitIdle());
    RunOnThread([&] {
        EXPECT_TRUE(controller_->Policy().IsSelective());
        EXPECT_TRUE(controller_->Policy().IsSelective());
        // Inside a lambda a failed ASSERT leaves the lambda and not the test. It guards the uses
        // of the pointer that follow in this block, and the checks after the block still run.
        ASSERT_NE(controller_->GetStrategyKeeper().Get(), nullptr);
        EXPECT_NE(controller_->GetStrategyKeeper().Get().get(), before);
        EXPECT_STRNE(controller_->GetStrategyKeeper().Get()->GetName(), "ReadWriteStrategy");
        EXPECT_TRUE(controller_->GetScans().IsRescanRequested());
    });
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(listener_.wants_download, 1);
    EXPECT_EQ(listener_.modes, std::vector<int32_t>{1});
    EXPECT_EQ(listener_.flags, std::vector<bool>{true});
    EXPECT_TRUE(LogHasLine(Tag() + "Switch selective mode to 1"));

    // And back: the plain strategy again.
    RunOnThread([&] { controller_->GetStrategyKeeper().ChangeSelectiveMode(0, false, nullptr); });
    ASSERT_TRUE(WaitIdle());
    RunOnThread([&] {
        EXPECT_FALSE(controller_->Policy().IsSelective());
        EXPECT_STREQ(controller_->GetStrategyKeeper().Get()->GetName(), "ReadWriteStrategy");
    });
    // The listener is not cleared between the two switches, so the list holds both in order: 1 for
    // the way in, 0 for the way back.
    EXPECT_EQ(listener_.modes, (std::vector<int32_t>{1, 0}));
}

// ---- the full re-index message -----------------------------------------------------

TEST_F(ControllerMessagesTest, AFullIndexingMessageThatNeverRunsGivesItsCountBack) {
    // The count is shared between the test and the messages. Building a message raises it and
    // destroying an unrun one lowers it, so here it goes 0, 1, 0 when the inner block ends.
    auto pending = std::make_shared<std::atomic<int32_t>>(0);
    {
        ForceFullIndexingMessage dropped(controller_->GetScanFeedback(), pending, key_);
        EXPECT_EQ(pending->load(), 1);
    }
    EXPECT_EQ(pending->load(), 0);
    // Queued on a stopping controller, it is dropped unrun.
    RunOnThread([&] {
        // The stop comes first, so the message meets a queue that no longer runs anything. The
        // count is checked with no further wait, so the message has to be gone by the time
        // RunOnThread returns.
        controller_->Stop();
        controller_->QueueEntryMessage(std::make_unique<ForceFullIndexingMessage>(
            controller_->GetScanFeedback(), pending, key_));
    });
    EXPECT_EQ(pending->load(), 0);
}

TEST_F(ControllerMessagesTest, AFullIndexingMessageIndexesTheMarkedEntriesOnly) {
    for (const char* name : {"a", "b", "c"}) ASSERT_NE(AddFile(name, true), nullptr);
    for (const char* name : {"d", "e"}) ASSERT_NE(AddFile(name, false), nullptr);
    auto pending = std::make_shared<std::atomic<int32_t>>(0);
    NewLogLines();
    RunOnThread([&] {
        controller_->QueueEntryMessage(std::make_unique<ForceFullIndexingMessage>(
            controller_->GetScanFeedback(), pending, key_));
    });
    ASSERT_TRUE(WaitIdle());
    RunOnThread([&] {
        // Five entries are in the tree and three carry the mark, so three rescans reach the
        // counter. A walk that ignored the mark would give five.
        EXPECT_EQ(rescans_->rescans, 3);
        EXPECT_EQ(pending->load(), 0);
        EXPECT_FALSE(controller_->Trees().FindEntry("d")->HasFlag(SyncFileEntry::kForceUpdate));
    });
    const std::vector<std::string> lines = NewLogLines();
    EXPECT_EQ(CountLines(lines, Tag() + "will traverse all files to find entries with "
                                        "'force_update'"),
              1);
    // One message makes one walk over the tree, however many entries it finds: a single start
    // line, a single end line and three index lines in between.
    EXPECT_EQ(CountLines(lines, Tag() + "traverse complete"), 1);
    EXPECT_EQ(CountLines(lines, "will forcibly index file"), 3);
}

// ---- conflict names -------------------------------------------------------------------

TEST_F(ControllerMessagesTest, AConflictNameIsReportedUnlessTheNameOnDiskIsTheEntrysOwn) {
    SyncFileEntry* plain = AddFile("plain", false);
    SyncFileEntry* own = AddFile("own", false);
    SyncFileEntry* other = AddFile("other", false);
    ASSERT_TRUE(plain && own && other);
    RunOnThread([&] {
        // Entries kept at an absolute place of their own: under their own
        // name, and under another one.
        own->SetNameOnDisk(dir_ + "/elsewhere/own");
        other->SetNameOnDisk(dir_ + "/elsewhere/other (conflict)");
        // Without an absolute place of its own this entry would be the same case as "plain", and
        // the test would no longer tell the two apart.
        ASSERT_TRUE(own->HasAbsolutePath());
        // Four cases in queue order. "plain" has no name on disk of its own and is reported. "own"
        // ends in its own name and is passed over. "other" ends in "other (conflict)" and is
        // reported. "missing" has no entry, so there is nothing to report. That leaves plain, then
        // other.
        for (const char* name : {"plain", "own", "other", "missing"}) {
            controller_->QueueEntryMessage(std::make_unique<NotifyConflictNameMessage>(
                *controller_, controller_->Reports(), root_ + "/" + name));
        }
    });
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(listener_.conflicts, (std::vector<SyncFileEntry*>{plain, other}));
}

// ---- overwrite mode ------------------------------------------------------------------

TEST_F(ControllerMessagesTest, AnOverwriteModeChangeReachesOnlyAStrategyThatTakesIt) {
    for (const bool allowed : {true, false}) {
        // The test keeps its own reference, so the recorded changes can still be read whatever the
        // keeper does with the strategy.
        auto strategy =
            std::make_shared<OverwriteStrategy>(&controller_->GetStrategyKeeper(), allowed);
        RunOnThread([&] {
            // Adopted in the same turn and ahead of the two requests, so both messages meet this
            // strategy and not the one from the pass before.
            controller_->GetStrategyKeeper().Adopt(strategy);
            controller_->GetStrategyKeeper().QueueOverwriteMode(true);
            controller_->GetStrategyKeeper().QueueOverwriteMode(false);
        });
        ASSERT_TRUE(WaitIdle());
        EXPECT_EQ(strategy->changes,
                  allowed ? (std::vector<bool>{true, false}) : std::vector<bool>{})
            << "allowed " << allowed;
    }
}

// ---- root folder -----------------------------------------------------------------------

TEST_F(ControllerMessagesTest, ARootMoveMovesTheTreeAndTheTrashAndKeepsWatching) {
    const std::string moved = dir_ + "/second";
    ASSERT_EQ(mkdir(moved.c_str(), 0755), 0);
    // The folder found again has its own ignore list, which the move reads.
    ASSERT_EQ(mkdir((moved + "/.sync").c_str(), 0755), 0);
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // list is complete before the move reads it. A stream does not create folders, which is why
    // .sync is made first.
    std::ofstream(moved + "/.sync/IgnoreList") << "*.moved\n";
    ASSERT_NE(AddFile("kept", false), nullptr);
    // Checked before the move as well, so that the true answer at the end can be put down to the
    // list in the new folder.
    EXPECT_FALSE(controller_->Policy().IsPathIgnored(moved + "/a.moved"));
    // Holding a reference keeps the old trash object alive, so a new one cannot be given the same
    // address and the comparison by pointer below stays meaningful.
    std::shared_ptr<SyncTrashFolder> old_trash = controller_->Disk().GetTrashFolder();
    std::string old_marker;
    RunOnThread([&] {
        // Has to be read before the move, since the same call gives the path under the new root
        // afterwards.
        old_marker = controller_->GetMarkerFile().GetMarkerPath();
        controller_->ChangeRootFolder(moved);
    });
    // Searching backwards from position 0 can match at the very start only, so this is a prefix
    // test. The substr below depends on it: with root /t/first and marker /t/first/x, it cuts off
    // the root and leaves /x, which gives /t/second/x.
    ASSERT_EQ(old_marker.rfind(root_ + "/", 0), 0u) << old_marker;
    ASSERT_TRUE(WaitIdle());
    RunOnThread([&] {
        EXPECT_EQ(controller_->GetRootPath(), moved);
        EXPECT_EQ(controller_->Disk().GetPrefsFolderPath(), moved + "/.sync");
        ASSERT_NE(controller_->Disk().GetTrashFolder(), nullptr);
        EXPECT_NE(controller_->Disk().GetTrashFolder(), old_trash);
        EXPECT_EQ(controller_->Disk().GetTrashFolder()->GetTrashPath(), moved + "/.sync/Archive");
        // Entries keep their folder-relative paths under the new root.
        SyncFileEntry* kept = controller_->Trees().FindEntry("kept");
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(kept->GetFullPath(), moved + "/kept");
        // The lookup by full path has to follow the move too, and has to give the very same entry
        // object as the lookup by relative path.
        EXPECT_EQ(controller_->FindLocalEntry(moved + "/kept"), kept);
        // The marker is looked for at the new root under its old name.
        EXPECT_EQ(controller_->GetMarkerFile().GetMarkerPath(),
                  moved + old_marker.substr(root_.size()));
        EXPECT_NE(controller_->GetSetup().GetRootDeviceId(), 0u);
        EXPECT_TRUE(controller_->IsWatching());
    });
    EXPECT_TRUE(controller_->Policy().IsPathIgnored(moved + "/a.moved"));
}

TEST_F(ControllerMessagesTest, ARootMoveWhileStoppingMovesEverythingButDoesNotStart) {
    const std::string moved = dir_ + "/second";
    ASSERT_EQ(mkdir(moved.c_str(), 0755), 0);
    // The stop, the move and the checks share one turn of the thread, so no other message can
    // change the state between them.
    RunOnThread([&] {
        controller_->Stop();
        // A stopping queue runs nothing: the body runs as its turn would.
        controller_->MoveRootFolder(moved);
        EXPECT_EQ(controller_->GetRootPath(), moved);
        ASSERT_NE(controller_->Disk().GetTrashFolder(), nullptr);
        EXPECT_EQ(controller_->Disk().GetTrashFolder()->GetTrashPath(), moved + "/.sync/Archive");
        EXPECT_FALSE(controller_->IsWatching());
    });
}

TEST_F(ControllerMessagesTest, ARootMoveToAPathThatIsNotCleanMovesNothing) {
    // One path for each reason to refuse: not absolute, absolute but with a ".." step in it, and
    // empty.
    for (const std::string& bad :
         {std::string("relative/path"), dir_ + "/../escape", std::string()}) {
        RunOnThread([&] { controller_->ChangeRootFolder(bad); });
        ASSERT_TRUE(WaitIdle());
        RunOnThread([&] {
            EXPECT_EQ(controller_->GetRootPath(), root_) << bad;
            // A refusal must come before the watch on the old root is given up, or the folder
            // would keep its path and miss later changes.
            EXPECT_TRUE(controller_->IsWatching()) << bad;
        });
    }
}

// ---- signatures of received entries ------------------------------------------------

// One bad entry never holds back the rest of its batch: a peer would send
// the same batch at every merge and nothing of it would ever arrive.
TEST_F(ControllerMessagesTest, ABatchWithOneBadSignatureRefusesThatEntryAloneAndAppliesTheRest) {
    // Builds new objects on each call, with the same five paths r0 to r4 and the same spoiled
    // entry. The second batch thus repeats the first in content while sharing no entry with it.
    auto make_batch = [&] {
        auto batch = std::make_shared<ReceivedBatch>();
        for (int i = 0; i < 5; ++i) {
            auto entry = std::make_unique<SyncFileEntry>(
                *key_, PathVector("r" + std::to_string(i), '/'), root_, kEntryFile);
            // EXPECT and not ASSERT, because a failed ASSERT returns without a value and this
            // lambda has to return the batch.
            EXPECT_TRUE(key_->SignFile(*entry, false));
            batch->files.push_back(std::move(entry));
        }
        // The third entry changed after it was signed.
        batch->files[2]->SetMTime(12345);
        return batch;
    };
    auto batch = make_batch();
    NewLogLines();
    RunOnThread([&] { EXPECT_TRUE(controller_->GetReceivedBatches().QueueCheck(batch)); });
    // Two waits are needed. This one ends when the signature check has given its answer, and
    // WaitIdle below covers the entry jobs that the accepted entries go on to.
    ASSERT_TRUE(WaitUntil([&] { return controller_->GetReceivedBatches().Pending().size() == 0; }));
    EXPECT_TRUE(batch->done);
    EXPECT_FALSE(batch->all_valid);
    // One answer for each file, at the same index, so the false at index 2 is r2.
    EXPECT_EQ(batch->valid, (std::vector<bool>{true, true, false, true, true}));
    ASSERT_TRUE(WaitIdle());
    std::vector<std::string> lines = NewLogLines();
    // The path is quoted once.
    EXPECT_EQ(CountLines(lines, "failed to verify signature of remote file \"r2\""), 1);
    // A path that was already quoted and then quoted again would start with two quote marks, which
    // is what this looks for.
    EXPECT_EQ(CountLines(lines, "\"\"r2"), 0);
    EXPECT_EQ(CountLines(lines, "refused remote entry \"/r2\": its signature failed"), 1);
    // The others went on to their entry jobs.
    for (const char* path : {"\"r0\"", "\"r1\"", "\"r3\"", "\"r4\""})
        EXPECT_EQ(CountLines(lines, std::string("entry job \"FileEntryJob\" for path ") + path), 1)
            << path;
    EXPECT_EQ(CountLines(lines, "entry job \"FileEntryJob\" for path \"r2\""), 0);

    // The same entry again is refused again, but logged once only.
    auto again = make_batch();
    RunOnThread([&] { EXPECT_TRUE(controller_->GetReceivedBatches().QueueCheck(again)); });
    ASSERT_TRUE(WaitUntil([&] { return controller_->GetReceivedBatches().Pending().size() == 0; }));
    ASSERT_TRUE(WaitIdle());
    lines = NewLogLines();
    // The refusal is remembered beyond the batch, since this entry is a new object in a new batch.
    // The missing entry job in the next check shows that the silence does not mean it was let
    // through.
    EXPECT_EQ(CountLines(lines, "refused remote entry"), 0);
    EXPECT_EQ(CountLines(lines, "entry job \"FileEntryJob\" for path \"r2\""), 0);

    auto good = std::make_shared<ReceivedBatch>();
    auto entry = std::make_unique<SyncFileEntry>(*key_, PathVector("g", '/'), root_, kEntryFile);
    ASSERT_TRUE(key_->SignFile(*entry, false));
    good->files.push_back(std::move(entry));
    RunOnThread([&] { EXPECT_TRUE(controller_->GetReceivedBatches().QueueCheck(good)); });
    ASSERT_TRUE(WaitUntil([&] { return controller_->GetReceivedBatches().Pending().size() == 0; }));
    EXPECT_TRUE(good->all_valid);
    // With every signature good the list stays empty instead of holding true for each file. Code
    // that reads the result has to look at all_valid before it uses an index into valid.
    EXPECT_TRUE(good->valid.empty());
}

// ---- jobs handed over from other threads ---------------------------------------

TEST_F(ControllerMessagesTest, AJobPostedToAControllerThatIsGoneGoesWithItsMessage) {
    std::atomic<bool> destroyed{false};
    // A weak reference lets the test see the controller go without keeping it alive.
    std::weak_ptr<SyncFilesController> weak = controller_;
    RunOnThread([&] {
        EntryJobOptions posted;
        posted.post = true;
        controller_->QueueEntryJob(std::make_unique<WatchedJob>(&destroyed), posted);
        // The job travels in a message that runs after this one.
        EXPECT_FALSE(destroyed.load());
        controller_->Stop();
        // Gives up the fixture's reference while the posted message is still waiting, so the
        // message comes up with the controller stopped and let go. The job must then be destroyed
        // with the message and not left behind.
        controller_.reset();
    });
    EXPECT_TRUE(WaitUntil([&] { return destroyed.load(); }));
    EXPECT_TRUE(weak.expired());
}

}  // namespace
