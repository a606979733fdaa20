// The retry of locked and denied files clears the error of every file that
// can be opened now or is gone, has those scanned again, keeps the error of a
// file that is still denied, and leaves entries that changed meanwhile alone.
// The placeholder disposal deletes or trashes only placeholders.
#include "sync/fs/jobs/periodic_check_jobs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "sync/fs/folder_job_roles.h"
#include "sync/fs/jobs/placeholder_jobs.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/trash/sync_trash_folder.h"
#include "sync/keys/hash_provider.h"
#include "sync/logging/pnlog.h"
#include "sync/util/file_kinds.h"
#include "sync/util/files/folder_root.h"
#include "tests/fs/entry_test_util.h"
#include "tests/fs/jobs/job_role_fakes.h"
#include "tests/support/as_stranger.h"
#include "tests/support/temp_folder.h"

namespace {

// lstat does not follow links, so a link counts as present even when its target is gone.
bool CheckedPathExists(const std::string& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

// This counts matching lines, not matches: a line that holds the text twice adds one.
int CountWith(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
    }));
}

// What the upkeep hears of the jobs; controller thread.
struct PeriodicCheckFakeUpkeep : UpkeepJobResults {
    // The job calls these overrides on the controller thread, so the tests read both vectors
    // inside RunOnThread rather than directly.
    std::vector<std::string> rearmed;
    std::vector<bool> marker_checks;
    void OnMarkerChecked(bool was_in_error) override { marker_checks.push_back(was_in_error); }
    void ScheduleLockedRecheck(const char* reason) override { rearmed.emplace_back(reason); }
};

// The immutable flag as the folder tests set it.
struct Lock : TempFolderTest {
    using TempFolderTest::SetImmutable;
};

// Member order matters here. controller_ is built from core_, and disk_ and scans_ are references
// to fakes made by controller_, so each must be declared after what it uses. folder_ comes first
// and is therefore destroyed last, after everything that holds its path.
class PeriodicCheckJobsTest : public testing::Test {
protected:
    // The key and the root path are set before the tree is made, and the root is opened on the
    // folder before .sync is created in it. Debug logging is switched on because several tests
    // count log lines. The final NewLogLines call drops its result so that lines from the setup do
    // not enter those counts.
    void SetUp() override {
        ASSERT_TRUE(folder_.ok());
        controller_->key = entrytest::KeyOf(SyncSecret::GenerateA());
        controller_->root_path = folder_.path();
        disk_.prefs_path = At(".sync");
        controller_->MakeTree(&hashes_, folder_.path());
        controller_->root = FolderRoot::Open(folder_.path());
        ASSERT_NE(controller_->root, nullptr);
        ASSERT_EQ(mkdir(At(".sync").c_str(), 0755), 0);
        DebugOptions::Create();
        DebugOptions::Get()->SetDebugLogging(true);
        entrytest::NewLogLines();
    }
    // The tree is released on the controller thread, where the tests also fill it, and while core_
    // can still run work. The logging switch is reached through a static accessor, so it is turned
    // off again to keep it from carrying over into other tests.
    void TearDown() override {
        DebugOptions::Get()->SetDebugLogging(false);
        core_.RunOnThread([&] { controller_->tree.reset(); });
    }

    std::string At(const std::string& relative) const { return folder_.path() + "/" + relative; }
    // A created file entry carrying the fs error bits.
    SyncFileEntry* AddFile(const std::string& path, uint32_t fs_error) {
        // Only the tree entry is made here. Whether a file, a folder, a link or nothing exists at
        // that path is up to the test, which is how "gone.txt" becomes a vanished file. The type
        // is kEntryFile even for "dir".
        SyncFileEntry entry(*controller_->key, PathVector(path, '/'), folder_.path(),
                            ByteVector(20, 7), 1, 4, kEntryFile);
        entry.SetState(SyncFileEntry::kStateCreated);
        SyncFileEntry* added = nullptr;
        core_.RunOnThread([&] {
            // The error bits go on the entry that Insert returns, because that is the one the job
            // will find in the tree. The pointer belongs to the tree and must not be used after
            // TearDown resets it.
            added = controller_->tree->Insert(entry);
            if (added) added->SetFSErrorType(fs_error);
        });
        EXPECT_NE(added, nullptr) << path;
        return added;
    }
    // The value is copied out on the controller thread, so the caller can compare it on the test
    // thread.
    uint32_t ErrorOf(SyncFileEntry* entry) {
        uint32_t error = 0;
        core_.RunOnThread([&] { error = entry->GetFSErrorType(); });
        return error;
    }
    // Queues the job on the controller thread and blocks until the controller is idle, so the
    // results can be checked straight afterwards. A failed ASSERT here leaves only this helper;
    // the calling test carries on.
    void RunEntryJob(std::unique_ptr<FilesControllerJob> job) {
        core_.RunOnThread([&] { controller_->GetJobQueue().QueueEntryJob(std::move(job)); });
        ASSERT_TRUE(controller_->WaitIdle());
    }
    // The codes the disk fake collected, in order, as text. An accessible file shows up as "0",
    // and an empty result means no file was checked.
    std::vector<std::string> CodesSeen() {
        std::vector<int32_t> codes;
        core_.RunOnThread([&] { codes = disk_.fs_error_codes; });
        std::vector<std::string> out;
        for (int32_t code : codes) out.push_back(std::to_string(code));
        return out;
    }

    TempFolder folder_;
    JobTestCore core_{1};
    HashProvider hashes_;
    std::shared_ptr<FakeEntryJobController> controller_ =
        std::make_shared<FakeEntryJobController>(core_);
    FakeFolderDisk& disk_ = controller_->Make<FakeFolderDisk>();
    FakeScanFeedback& scans_ = controller_->Make<FakeScanFeedback>();
    PeriodicCheckFakeUpkeep upkeep_;
};

// The marks 1, 2 and 3 cover each of the two low error bits alone and both together. "gone.txt"
// and "fine.txt" are never created on disk, yet only the first is rescanned, because only it
// carries an error.
TEST_F(PeriodicCheckJobsTest, ReachableAndVanishedFilesLoseTheirErrorAndAreRescanned) {
    jobtest::WriteText(At("open.txt"), "data");
    ASSERT_EQ(mkdir(At("dir").c_str(), 0755), 0);
    SyncFileEntry* open = AddFile("open.txt", 1);
    SyncFileEntry* gone = AddFile("gone.txt", 2);
    SyncFileEntry* folder = AddFile("dir", 3);
    SyncFileEntry* fine = AddFile("fine.txt", 0);
    RunEntryJob(std::make_unique<RecheckLockedFilesJob>(upkeep_));
    EXPECT_EQ(ErrorOf(open), 0u);
    EXPECT_EQ(ErrorOf(gone), 0u);
    EXPECT_EQ(ErrorOf(folder), 0u);
    EXPECT_EQ(ErrorOf(fine), 0u);
    // Sorting keeps the test independent of the order in which the job visits the entries.
    std::vector<std::string> rescans = scans_.Rescans();
    std::sort(rescans.begin(), rescans.end());
    EXPECT_EQ(rescans, (std::vector<std::string>{At("dir"), At("gone.txt"), At("open.txt")}));
    // The entry without an error was not looked at.
    EXPECT_EQ(CodesSeen().size(), 3u);
    // Nothing is left marked: no further recheck is armed.
    core_.RunOnThread([&] { EXPECT_TRUE(upkeep_.rearmed.empty()); });
    const std::vector<std::string> lines = entrytest::NewLogLines();
    EXPECT_EQ(CountWith(lines, "start RecheckLockedFilesJob \"" + folder_.path() + "\" "), 1);
    EXPECT_EQ(CountWith(lines, "finished RecheckLockedFilesJobd \"" + folder_.path() + "\" "), 1);
}

// The job picks entries by the two low bits: 4 & 3 is 0, so the entry marked 4 is passed over just
// like the one marked 0. With nothing picked, even the start line stays out of the log.
TEST_F(PeriodicCheckJobsTest, NothingMarkedEndsWithoutLookingAtTheDisk) {
    jobtest::WriteText(At("a.txt"), "data");
    SyncFileEntry* clean = AddFile("a.txt", 0);
    // An ACL error alone is not this job's concern.
    SyncFileEntry* acl = AddFile("b.txt", 4);
    RunEntryJob(std::make_unique<RecheckLockedFilesJob>(upkeep_));
    EXPECT_TRUE(scans_.Rescans().empty());
    EXPECT_TRUE(CodesSeen().empty());
    EXPECT_EQ(ErrorOf(clean), 0u);
    EXPECT_EQ(ErrorOf(acl), 4u);
    EXPECT_EQ(CountWith(entrytest::NewLogLines(), "start RecheckLockedFilesJob"), 0);
}

TEST_F(PeriodicCheckJobsTest, LinkIsNotFollowedToTheFileItNames) {
    TempFolder outside;
    ASSERT_TRUE(outside.ok());
    jobtest::WriteText(outside.path() + "/secret", "data");
    // Mode 0000 on the target means that an ordinary user who followed the link would be denied,
    // while the link itself stays reachable.
    ASSERT_EQ(chmod((outside.path() + "/secret").c_str(), 0000), 0);
    ASSERT_EQ(symlink((outside.path() + "/secret").c_str(), At("link").c_str()), 0);
    SyncFileEntry* link = AddFile("link", 2);
    RunEntryJob(std::make_unique<RecheckLockedFilesJob>(upkeep_));
    // The link itself is what the folder holds: it is accessible.
    EXPECT_EQ(CodesSeen(), (std::vector<std::string>{"0"}));
    EXPECT_EQ(ErrorOf(link), 0u);
    EXPECT_EQ(scans_.Rescans(), (std::vector<std::string>{At("link")}));
}

// The job's steps are called by hand instead of through the queue, so that Perform and Complete
// can run under another user's rights.
TEST_F(PeriodicCheckJobsTest, DeniedFileKeepsItsErrorForAnUnprivilegedUser) {
    jobtest::WriteText(At("denied.txt"), "data");
    jobtest::WriteText(At("open.txt"), "data");
    ASSERT_EQ(chmod(At("denied.txt").c_str(), 0000), 0);
    ASSERT_EQ(chmod(At("open.txt").c_str(), 0644), 0);
    // Another user has to be able to pass through the folder; otherwise "open.txt" would be denied
    // as well and the two files could not be told apart.
    ASSERT_EQ(chmod(folder_.path().c_str(), 0755), 0);
    SyncFileEntry* denied = AddFile("denied.txt", 1);
    SyncFileEntry* open = AddFile("open.txt", 2);
    RecheckLockedFilesJob job(upkeep_);
    int32_t setup = -1;
    core_.RunOnThread([&] { setup = job.Setup(*controller_); });
    // Setup must have found marked entries and asked for the disk step before Perform is called.
    ASSERT_EQ(setup, kJobPerformDisk);
    int32_t in[3] = {-1, -1, -1};
    auto recheck = [&] {
        job.Perform(*controller_);
        job.Complete(*controller_);
        in[0] = static_cast<int32_t>(denied->GetFSErrorType());
        in[1] = static_cast<int32_t>(open->GetFSErrorType());
        in[2] = static_cast<int32_t>(scans_.Rescans().size());
    };
    // Root is not held back by mode bits, so under root the recheck runs as a stranger. Any other
    // user is already unprivileged and runs it directly; the comma expression then yields true.
    const bool ran = geteuid() == 0 ? testsupport::RunAsStranger(recheck) : (recheck(), true);
    // The mode is restored before the first assertion that can end the test, so a failure does not
    // leave an unreadable file behind.
    chmod(At("denied.txt").c_str(), 0644);
    ASSERT_TRUE(ran);
    // Still denied: the access bit is set and the file is not rescanned.
    EXPECT_NE(in[0] & 2, 0);
    EXPECT_EQ(in[1], 0);
    EXPECT_EQ(in[2], 1);
}

TEST_F(PeriodicCheckJobsTest, ImmutableFileKeepsItsErrorUntilFreed) {
    jobtest::WriteText(At("locked.txt"), "data");
    // Setting the flag needs both the privilege and a file system that supports it, so the test is
    // skipped where either is lacking.
    if (!Lock::SetImmutable(At("locked.txt"), true)) {
        GTEST_SKIP() << "no immutable flag here";
    }
    SyncFileEntry* locked = AddFile("locked.txt", 2);
    RunEntryJob(std::make_unique<RecheckLockedFilesJob>(upkeep_));
    // The results are stored first and compared only after the flag is cleared. An immutable file
    // cannot be deleted, so leaving the test early would keep the temporary folder from being
    // removed.
    const uint32_t while_locked = ErrorOf(locked);
    const std::vector<std::string> rescans = scans_.Rescans();
    const bool freed = Lock::SetImmutable(At("locked.txt"), false);
    ASSERT_TRUE(freed);
    // It still cannot be replaced: it stays listed, is not rescanned, and
    // the next recheck is armed.
    EXPECT_EQ(while_locked, 2u);
    core_.RunOnThread([&] {
        EXPECT_EQ(upkeep_.rearmed, (std::vector<std::string>{"Recheck locked files completed"}));
    });
    EXPECT_TRUE(rescans.empty());
    EXPECT_EQ(CountWith(entrytest::NewLogLines(), "Unable to check locked state"), 0);

    // The same entry is rechecked with the flag gone. The first run added no rescan, so the single
    // path expected below must come from this one.
    RunEntryJob(std::make_unique<RecheckLockedFilesJob>(upkeep_));
    EXPECT_EQ(ErrorOf(locked), 0u);
    EXPECT_EQ(scans_.Rescans(), (std::vector<std::string>{At("locked.txt")}));
}

// The marker check reads the marker's state before a forced check and hands
// the upkeep whether it was in error; a marker never set up is not read.
struct PeriodicCheckFakeMarker : FolderMarker {
    bool set_up = true;
    int32_t error = 0;
    // The error the check leaves.
    int32_t error_after = 0;
    std::vector<bool> checks;
    bool IsMarkerSetUp() const override { return set_up; }
    int32_t GetMarkerError() const override { return error; }
    // The check overwrites the error, so a job that read the state only afterwards would report
    // the new one. With 100 before and 0 after, the upkeep must still hear true.
    bool CheckMarker(bool force) override {
        checks.push_back(force);
        error = error_after;
        return error == 0;
    }
};

struct MarkerCheckCase {
    const char* name;
    bool set_up;
    int32_t before;
    int32_t after;
    // What the upkeep hears; whether the marker was read.
    bool was_in_error;
    bool checked;
};

class CheckMutexJobCases : public PeriodicCheckJobsTest,
                           public testing::WithParamInterface<MarkerCheckCase> {};

TEST_P(CheckMutexJobCases, TheUpkeepHearsWhetherTheMarkerWasInErrorBeforeTheCheck) {
    const MarkerCheckCase& c = GetParam();
    PeriodicCheckFakeMarker marker;
    marker.set_up = c.set_up;
    marker.error = c.before;
    marker.error_after = c.after;
    // The marker lives on the test's stack; RunEntryJob returns only once the controller is idle,
    // so the job is done with it before it goes out of scope.
    RunEntryJob(std::make_unique<CheckMutexJob>(marker, upkeep_));
    core_.RunOnThread([&] {
        // Exactly one report is expected in every case, including the marker that was never set
        // up, which is reported as false.
        EXPECT_EQ(upkeep_.marker_checks, std::vector<bool>{c.was_in_error});
        // Always forced: an unplugged drive is seen at once.
        EXPECT_EQ(marker.checks, c.checked ? std::vector<bool>{true} : std::vector<bool>{});
    });
    const int failed_lines = CountWith(entrytest::NewLogLines(), "CHECK_MUTEX_JOB: check failed");
    // The failure line follows the state after the check, not before: 0 then 100 logs one line,
    // 100 then 0 logs none. Without a check there is no line either.
    EXPECT_EQ(failed_lines, c.checked && c.after != 0 ? 1 : 0);
}

// The last case starts with error 100 but expects false, which shows that the stored error is
// ignored when the marker is not set up. The names become part of the test names, so they must be
// unique and free of punctuation.
INSTANTIATE_TEST_SUITE_P(
    Markers, CheckMutexJobCases,
    testing::Values(MarkerCheckCase{"SoundStaysSound", true, 0, 0, false, true},
                    MarkerCheckCase{"SoundGoesMissing", true, 0, 100, false, true},
                    MarkerCheckCase{"MissingComesBack", true, 100, 0, true, true},
                    MarkerCheckCase{"MissingStaysMissing", true, 100, 100, true, true},
                    MarkerCheckCase{"NeverSetUpIsNotRead", false, 100, 0, false, false}),
    [](const testing::TestParamInfo<MarkerCheckCase>& info) { return info.param.name; });

// What the disposal of a placeholder leaves: deleted, in the trash, or where
// it was.
struct PlaceholderCase {
    const char* name;
    const char* content;
    bool trash_on;
    // At most one of the two flags is true; when both are false, the file has been deleted for
    // good.
    bool stays;
    bool trashed;
};

class PlaceholderJobTest : public PeriodicCheckJobsTest,
                           public testing::WithParamInterface<PlaceholderCase> {};

TEST_P(PlaceholderJobTest, DisposesOfPlaceholdersOnly) {
    const PlaceholderCase& c = GetParam();
    auto trash = std::make_shared<SyncTrashFolder>(folder_.path(), c.trash_on, 1);
    trash->SetPath(At(".sync"), nullptr);
    disk_.trash = trash;
    std::string name = c.name;
    // A name without a dot gets the first known placeholder extension, so "full" becomes a
    // placeholder, while "notes.txt" is used as it stands and is an ordinary file.
    if (name.find('.') == std::string::npos) name += GetPlaceholderExtensions().front();
    jobtest::WriteText(At(name), c.content);
    RunEntryJob(std::make_unique<MovePlaceHolderToTrashJob>(At(name)));
    EXPECT_EQ(CheckedPathExists(At(name)), c.stays) << name;
    EXPECT_EQ(CheckedPathExists(At(".sync/Archive/" + name)), c.trashed) << name;
    // A trashed placeholder must keep its bytes, not just its name.
    if (c.trashed) {
        EXPECT_EQ(jobtest::ReadText(At(".sync/Archive/" + name)), c.content);
    }
}

// An empty placeholder is deleted even with the trash on, and one with content is trashed or, with
// the trash off, deleted. "notes.txt" stays under both settings. It appears twice, so the cases
// keep their default numbering instead of being named after the file.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlaceholderJobTest,
    testing::Values(PlaceholderCase{"empty", "", true, false, false},
                    PlaceholderCase{"full", "content", true, false, true},
                    PlaceholderCase{"off", "content", false, false, false},
                    PlaceholderCase{"notes.txt", "user data", false, true, false},
                    PlaceholderCase{"notes.txt", "user data", true, true, false}));

}  // namespace
