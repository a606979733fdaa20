// The look at the disk behind a file-system event: which paths reach the
// controller's decision, with which information and whether renames are
// tracked; a rename pair is verified, a move out of the folder counts as
// vanished, an unmounted drive stops a removal, a changed parent is scanned
// instead, and a burst of events for one entry costs one check.
#include "sync/fs/jobs/check_file_on_fs_event_job.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/hash_provider.h"
#include "sync/logging/pnlog.h"
#include "tests/fs/entry_test_util.h"
#include "tests/fs/jobs/job_role_fakes.h"
#include "tests/fs/log_lines.h"
#include "tests/support/temp_folder.h"

namespace {

using Decision = FakeScanFeedback::Decision;

// Runs the real check job on a real folder and records what it asks of the controller: decisions,
// rename checks, scans and reports. Each helper waits until the controller is idle before it
// returns, which is why the tests can read and change the fakes directly between events.
class CheckFileOnFSEventJobTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.ok());
        StartTestLog();
        saved_mask_ = DebugOptions::Get()->GetLogMask();
        DebugOptions::Get()->SetLogMask(saved_mask_ | LOG_FS);
        // The synchronized folder lies one level below the temporary one, so a test can move a
        // file next to it and still stay within the area that is cleaned up.
        root_ = folder_.path() + "/folder";
        ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
        key_ = entrytest::KeyOf(SyncSecret::GenerateA());
        controller_->key = key_;
        controller_->root_path = root_;
        controller_->MakeTree(&hashes_, root_);
        scan_ = std::make_shared<ScanHistoryRecord>();
    }
    void TearDown() override {
        // hashes_ is declared after controller_ and destroyed before it, so the tree that was
        // given its address is dropped here.
        core_.RunOnThread([&] { controller_->tree.reset(); });
        DebugOptions::Get()->SetLogMask(saved_mask_);
    }

    std::string Abs(const std::string& relative) const { return root_ + "/" + relative; }
    void Write(const std::string& relative, const std::string& text = "x") {
        // The stream is a temporary and closes at the end of the statement, so the content is on
        // disk before an event for the file is run.
        std::ofstream(Abs(relative)) << text;
    }
    SyncFileInfo::FileID IdOf(const std::string& path) {
        return SyncFileInfo::Create(path).GetFileID();
    }
    // A tree entry for the item on disk, recording its state and identifier.
    SyncFileEntry* Track(const std::string& relative, int32_t type) {
        SyncFileEntry* entry = nullptr;
        // The item need not exist. For a path never written, the information describes a missing
        // file while the entry below still says it is on disk, which is exactly the state of a
        // file that has vanished.
        const SyncFileInfo info = SyncFileInfo::Create(Abs(relative));
        core_.RunOnThread([&] {
            SyncFileEntry made(*key_, PathVector(relative, '/'), root_, type);
            made.SetExistsOnDisk(true);
            made.SetState(SyncFileEntry::kStateCreated);
            made.SetPVInfo(SyncFileEntry::PVInfo(info, 0));
            made.SetFileId(info.GetFileID());
            // Returns the entry held by the tree, not the local one, which ends with this block;
            // the mark tests reach the tree node through it.
            entry = controller_->tree->Insert(made);
        });
        return entry;
    }
    FSPathContext Context(const std::string& relative) {
        FSPathContext context(Abs(relative), PathVector(relative, '/'));
        core_.RunOnThread([&] {
            context.entry = controller_->FindEntryByDiskPath(context.components);
            // A path of one component has no parent entry to look up, so "f" leaves `parent` as it
            // was, while "dir/child" gets the entry of "dir". An event at the top of the folder
            // therefore cannot be turned into a scan of its parent.
            if (context.components.size() > 1) {
                PathVector folder(context.components);
                folder.pop_back();
                context.parent = controller_->FindEntryByDiskPath(folder);
            }
        });
        return context;
    }
    FSEventOptions Options(bool check_on_disk = true, bool verify_drive = true) {
        FSEventOptions options;
        options.check_on_disk = check_on_disk;
        options.verify_drive = verify_drive;
        // Every event shares the fixture's scan record, so changing its status in a test reaches
        // the jobs made afterwards.
        options.scan.record = scan_;
        return options;
    }
    void Queue(std::unique_ptr<CheckFileOnFSEventJob> job) {
        core_.RunOnThread([&] { controller_->GetJobQueue().QueueEntryJob(std::move(job)); });
        // An assertion in a helper leaves only the helper; the test goes on and its own checks
        // then run on whatever was recorded so far.
        ASSERT_TRUE(controller_->WaitIdle());
    }
    // The context is taken first and the job is then built on the core's thread, because
    // construction already marks the entry's node as having a check queued.
    void RunEvent(const std::string& relative, const FSEventOptions& options) {
        const FSPathContext context = Context(relative);
        std::unique_ptr<CheckFileOnFSEventJob> job;
        core_.RunOnThread(
            [&] { job = std::make_unique<CheckFileOnFSEventJob>(*controller_, context, options); });
        Queue(std::move(job));
    }
    void RunPair(const std::string& relative, const std::string& second_path) {
        const FSPathContext context = Context(relative);
        // The second path is looked up at this moment, so a test has to finish its renames and
        // links before calling. A path that does not exist is allowed and gives information about
        // a missing file.
        auto second = std::make_shared<SyncFileInfo>(SyncFileInfo::Create(second_path));
        std::unique_ptr<CheckFileOnFSEventJob> job;
        core_.RunOnThread([&] {
            job = std::make_unique<CheckFileOnFSEventJob>(*controller_, context, second, Options());
        });
        Queue(std::move(job));
    }

    uint32_t saved_mask_ = 0;
    TempFolder folder_;
    std::string root_;
    JobTestCore core_{1};
    std::shared_ptr<FakeEntryJobController> controller_ =
        std::make_shared<FakeEntryJobController>(core_);
    FakeStoreTraits& store_ = controller_->Make<FakeStoreTraits>();
    FakeFolderDisk& disk_ = controller_->Make<FakeFolderDisk>();
    FakeScanFeedback& scans_ = controller_->Make<FakeScanFeedback>();
    HashProvider hashes_;
    std::shared_ptr<FolderKey> key_;
    std::shared_ptr<ScanHistoryRecord> scan_;
};

TEST_F(CheckFileOnFSEventJobTest, PresentAndVanishedPathsReachTheDecisionWithRenamesTracked) {
    Write("kept");
    Track("gone", kEntryFile);  // never on disk
    // "kept" is on disk but has no entry, and "gone" has an entry but no file. Both go to the
    // controller, since it is the controller that decides and not the check.
    RunEvent("kept", Options());
    RunEvent("gone", Options());
    ASSERT_EQ(scans_.decisions.size(), 2u);
    // The fields compared are the path, the error of the lookup (0 when the item is there) and,
    // last, whether renames are tracked.
    EXPECT_EQ(scans_.decisions[0], (Decision{Abs("kept"), 0, "", true}));
    EXPECT_EQ(scans_.decisions[1], (Decision{Abs("gone"), ENOENT, "", true}));
    EXPECT_TRUE(scans_.verify_renames.empty());
}

TEST_F(CheckFileOnFSEventJobTest, ARenamePairInsideTheFolderIsVerifiedNotApplied) {
    Write("old");
    // Tracked before the rename, so the entry records the identifier the file had under its old
    // name; the renamed file still has it.
    Track("old", kEntryFile);
    ASSERT_EQ(rename(Abs("old").c_str(), Abs("new").c_str()), 0);
    RunPair("old", Abs("new"));
    ASSERT_EQ(scans_.verify_renames.size(), 1u);
    EXPECT_EQ(scans_.verify_renames[0].path, Abs("old"));
    EXPECT_EQ(scans_.verify_renames[0].second, Abs("new"));
    EXPECT_EQ(scans_.verify_renames[0].id, IdOf(Abs("new")));
    // A verified rename takes the place of the separate decisions: neither the old path nor the
    // new one is sent on as an event of its own.
    EXPECT_TRUE(scans_.decisions.empty());
}

TEST_F(CheckFileOnFSEventJobTest, AMoveOutOfTheFolderCountsAsVanished) {
    Write("old");
    Track("old", kEntryFile);
    const std::string outside = folder_.path() + "/outside";
    ASSERT_EQ(rename(Abs("old").c_str(), outside.c_str()), 0);
    RunPair("old", outside);
    EXPECT_TRUE(scans_.verify_renames.empty());
    ASSERT_EQ(scans_.decisions.size(), 1u);
    // Only the old path is decided on, as missing, and the new location outside the folder is not
    // mentioned to the controller.
    EXPECT_EQ(scans_.decisions[0], (Decision{Abs("old"), ENOENT, "", true}));
    EXPECT_TRUE(LogHasLine("FC[TESTKEY]: Will ignore rename outside of shared folder for file \"" +
                           Abs("old") + "\""));
}

TEST_F(CheckFileOnFSEventJobTest, ARenameOntoTheSamePathIsAPlainEvent) {
    // The file was never written, so after the pair is reduced to a plain event the lookup gives
    // ENOENT and the decision reads like that of any vanished path.
    Track("same", kEntryFile);
    RunPair("same", Abs("same"));
    EXPECT_TRUE(scans_.verify_renames.empty());
    ASSERT_EQ(scans_.decisions.size(), 1u);
    EXPECT_EQ(scans_.decisions[0], (Decision{Abs("same"), ENOENT, "", true}));
    EXPECT_TRUE(LogHasLine("FC[TESTKEY]: Will ignore rename into the same path for file \"" +
                           Abs("same") + "\""));
}

TEST_F(CheckFileOnFSEventJobTest, TwoNamesOfOneFileAreLoggedAsACollisionAndBothProcessed) {
    Write("a");
    // A hard link gives one file two names with the same identifier, and unlike after a rename
    // both of them still exist.
    ASSERT_EQ(link(Abs("a").c_str(), Abs("b").c_str()), 0);
    Track("a", kEntryFile);
    RunPair("a", Abs("b"));
    // The text stops before the identifier itself, whose value differs from run to run.
    EXPECT_TRUE(LogHasLine("FC[TESTKEY]: Detected file_id collision: \"" + Abs("a") + "\" and \"" +
                           Abs("b") + "\" both have file_id = "));
    ASSERT_EQ(scans_.decisions.size(), 2u);
    // Renames are not tracked for either name. With both present under one identifier, a match by
    // identifier would take one name for the moved form of the other.
    EXPECT_EQ(scans_.decisions[0], (Decision{Abs("a"), 0, "", false}));
    EXPECT_EQ(scans_.decisions[1], (Decision{Abs("b"), 0, "", false}));
}

TEST_F(CheckFileOnFSEventJobTest, AVanishedPathOnAMissingDriveIsNotProcessed) {
    Track("top", kEntryFile);
    // A missing drive makes every path look vanished, so the lookup's ENOENT is no proof of a
    // removal and the check ends without a decision.
    disk_.drive_available = false;
    RunEvent("top", Options());
    EXPECT_TRUE(scans_.decisions.empty());
    EXPECT_TRUE(LogHasLine("FC[TESTKEY]: Failed to check mutex file for removal for \"" +
                           Abs("top") + "\""));
    // A watcher notification is not held back by the drive check; the
    // controller checks the drive again before any removal.
    FSEventOptions prioritized = Options();
    // Everything else stays as in the first event, so the decision below is due to this flag
    // alone.
    prioritized.scan.prioritized = true;
    RunEvent("top", prioritized);
    ASSERT_EQ(scans_.decisions.size(), 1u);
    EXPECT_EQ(scans_.decisions[0].error, ENOENT);
}

TEST_F(CheckFileOnFSEventJobTest, AChangedParentIsScannedInsteadOfTheChild) {
    ASSERT_EQ(mkdir(Abs("dir").c_str(), 0755), 0);
    Track("dir", kEntryFolder);
    Write("dir/child");
    // The folder on disk no longer shows what its entry recorded.
    disk_.changed_on_disk = [](const SyncFileEntry& entry, const SyncFileInfo&) {
        return entry.GetType() == kEntryFolder;
    };
    RunEvent("dir/child", Options());
    EXPECT_TRUE(scans_.decisions.empty());
    // Exactly one scan, of the parent. The child is not decided on as well, since the scan covers
    // it.
    EXPECT_EQ(scans_.scanned_paths, std::vector<std::string>{Abs("dir")});
    // The line is matched up to the opening bracket, because the details that follow depend on the
    // folder on disk.
    EXPECT_TRUE(LogHasLine("FC[TESTKEY]: got fs event for path \"" + Abs("dir/child") +
                           "\", but its parent has been changed ("));
    // Without the parent check the child itself is looked at.
    RunEvent("dir/child", Options(false));
    ASSERT_EQ(scans_.decisions.size(), 1u);
    EXPECT_EQ(scans_.decisions[0].path, Abs("dir/child"));
}

TEST_F(CheckFileOnFSEventJobTest, TheScannerHearsWhetherTheEventWasTakenWithFileIds) {
    Write("f");
    struct Case {
        bool accept;
        bool file_ids;
        bool handled;
    };
    // The event counts as handled only when the pre-check accepts it and the store has file
    // identifiers; either one missing turns the report to false.
    for (const Case& c :
         {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
        scans_.scanner_reports.clear();
        scans_.decisions.clear();
        scans_.accept_events = c.accept;
        store_.file_ids = c.file_ids;
        FSEventOptions options = Options();
        options.report_back = true;
        RunEvent("f", options);
        // The scanner gets one report for each event, also when the pre-check refuses it, so it is
        // not left waiting for an answer.
        EXPECT_EQ(scans_.scanner_reports,
                  (std::vector<std::pair<std::string, bool>>{{Abs("f"), c.handled}}));
        // A refused pre-check looks at nothing.
        EXPECT_EQ(scans_.decisions.size(), c.accept ? 1u : 0u);
    }
}

TEST_F(CheckFileOnFSEventJobTest, ACancelledScanOrAFolderErrorDecidesNothing) {
    Write("f");
    scan_->status = ScanHistoryRecord::kInterrupted;
    RunEvent("f", Options());
    // Set back to running, so that only the folder error can stop the second event. The empty list
    // below then speaks for both events.
    scan_->status = ScanHistoryRecord::kRunning;
    disk_.folder_error = 7;
    RunEvent("f", Options());
    EXPECT_TRUE(scans_.decisions.empty());
    disk_.folder_error = 0;
    // The same event with both obstacles gone does reach the controller, which shows that they
    // were what held back the first two.
    RunEvent("f", Options());
    EXPECT_EQ(scans_.decisions.size(), 1u);
}

TEST_F(CheckFileOnFSEventJobTest, ASecondCheckOfOneEntryIsDroppedWhileTheFirstWaits) {
    Write("f");
    SyncFileEntry* entry = Track("f", kEntryFile);
    const FSPathContext context = Context("f");
    core_.RunOnThread([&] {
        // These jobs live on the stack and are never queued: building one sets the mark, and
        // destroying it at the end of the block lets go.
        CheckFileOnFSEventJob first(*controller_, context, Options());
        EXPECT_TRUE(first.IsValid());
        EXPECT_NE(entry->GetNode()->GetFlags() & SyncNode::kEventCheckQueued, 0);
        // The mark set by the first job makes this one invalid at construction, so a burst of
        // events leaves one check waiting.
        CheckFileOnFSEventJob second(*controller_, context, Options());
        EXPECT_FALSE(second.IsValid());
        // A forced check is valid even though the mark is set, so it cannot be swallowed by a
        // check that was queued earlier.
        FSEventOptions forced = Options();
        forced.scan.forced = true;
        CheckFileOnFSEventJob third(*controller_, context, forced);
        EXPECT_TRUE(third.IsValid());
    });
    // The waiting check let go of the mark when it went.
    core_.RunOnThread(
        [&] { EXPECT_EQ(entry->GetNode()->GetFlags() & SyncNode::kEventCheckQueued, 0); });
    RunEvent("f", Options());
    core_.RunOnThread(
        [&] { EXPECT_EQ(entry->GetNode()->GetFlags() & SyncNode::kEventCheckQueued, 0); });
    // One decision in all: the three jobs built above never ran, and the queued one found the mark
    // free.
    EXPECT_EQ(scans_.decisions.size(), 1u);
}

// A waiting check whose entry takes a new version before it runs (the file's
// change indexed meanwhile) lets go of the mark on the entry's node all the
// same, whether it runs, is found outdated or is dropped: a mark left behind
// dropped every later check of the path, and the next change of the file was
// never indexed.
TEST_F(CheckFileOnFSEventJobTest, ACheckWhoseEntryTookANewVersionLetsGoOfTheMark) {
    Write("f");
    SyncFileEntry* entry = Track("f", kEntryFile);
    const FSPathContext context = Context("f");
    // The three ways a waiting check can end. The last one calls nothing on the job, so there the
    // destructor alone has to let go of the mark.
    for (const char* end : {"outdated", "setup", "dropped"}) {
        SCOPED_TRACE(end);
        core_.RunOnThread([&] {
            auto waiting =
                std::make_unique<CheckFileOnFSEventJob>(*controller_, context, Options());
            ASSERT_TRUE(waiting->IsValid());
            // Moves the entry to a new version after the job was built on the old one. The mark
            // sits on the tree node, so letting go of it must not depend on the entry still having
            // the version the job remembers.
            entry->SetTime(entry->GetTime() + 1);
            entry->SetOTime(entry->GetOTime() + 1);
            if (std::string(end) == "outdated") waiting->OnOutdated(*controller_);
            if (std::string(end) == "setup") waiting->Setup(*controller_);
            // The job is destroyed before the flag is read, so the check covers the whole end of
            // the job in each round.
            waiting.reset();
            EXPECT_EQ(entry->GetNode()->GetFlags() & SyncNode::kEventCheckQueued, 0);
            // Shows the effect on later events: the next check is accepted. It is destroyed at the
            // end of the block and frees the mark again, which the following round needs for its
            // own waiting job to be valid.
            CheckFileOnFSEventJob next(*controller_, context, Options());
            EXPECT_TRUE(next.IsValid());
        });
    }
}

}  // namespace
