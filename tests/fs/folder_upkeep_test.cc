// A folder's upkeep on its own, with a fake folder and a message thread driven
// by hand: what the marker check's outcome does to the watch, which entries
// the fix task retries and when it waits, the local files tree's clean-up,
// the locked-files task that makes no job for a clean folder, and the
// clean-up jobs it queues.
#include "sync/fs/folder_upkeep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/core_message_thread.h"
#include "sync/core/run_context.h"
#include "sync/core/scheduled_task.h"
#include "sync/fs/jobs/cleanup_jobs.h"
#include "sync/fs/jobs/periodic_check_jobs.h"
#include "sync/fs/jobs/scheduled_job.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_settings.h"
#include "tests/fs/entry_test_util.h"
#include "tests/mocks/files_controller_listener_stub.h"

namespace {

constexpr char kFolderUpkeepRoot[] = "/data/folder";

// A fix job of the fake folder: it names its entry.
struct FixJob : FilesControllerJob, ScheduledJob::Worker {
    // Only carries the path, for Take to write down as "fix <path>". The fake folder never runs a
    // job, so all that matters of a job in these tests is whether it is still alive.
    explicit FixJob(std::string path) : path(std::move(path)) {}
    bool Perform(EntryJobController&) override { return true; }
    void Complete(EntryJobController&) override {}
    int32_t Setup(EntryJobController&) override { return kJobComplete; }
    std::string GetPathText() const override { return path; }
    std::string path;
};

struct CleanTempJob : FilesControllerJob {
    bool Perform(EntryJobController&) override { return true; }
    void Complete(EntryJobController&) override {}
    int32_t Setup(EntryJobController&) override { return kJobComplete; }
};

// The fake folder's marker: the check job is only made and held here.
struct FolderUpkeepFakeMarker : FolderMarker {
    bool IsMarkerSetUp() const override { return false; }
    int32_t GetMarkerError() const override { return 0; }
    bool CheckMarker(bool) override { return true; }
};

struct FolderUpkeepFakeFolder : FolderUpkeep::Host {
    FolderKey::LogStub log_key;
    FolderUpkeepFakeMarker marker;
    SyncFileEntryTree* tree = nullptr;
    SyncFileEntryTree* local = nullptr;
    bool queue_idle = true;
    bool held_back = false;
    int32_t marker_error = 0;
    bool initialized = true;
    int resumed = 0;
    int paused = 0;
    int rescans = 0;
    int unloads = 0;
    // What was set up or queued, in order: "marker", "locked", "fix <path>",
    // "temp", "downloaded"; the jobs stay alive in `held`.
    std::vector<std::string> jobs;
    // Owning the jobs here is what keeps them running as far as the upkeep can tell. A test ends a
    // job by dropping it from this vector; clearing `jobs` only forgets the names.
    std::vector<std::unique_ptr<FilesControllerJob>> held;
    FilesControllerListenerStub listener;

    // SetupJob and QueueJob both end here, so `jobs` has one order for the two. The type is told
    // by dynamic_cast, because the upkeep makes some jobs itself and gets others from the host's
    // Make functions. An unknown type is written as "?", which fails the exact comparisons instead
    // of going unnoticed.
    void Take(std::unique_ptr<FilesControllerJob> job) {
        if (!job) return;
        if (dynamic_cast<CheckMutexJob*>(job.get())) {
            jobs.push_back("marker");
        } else if (dynamic_cast<RecheckLockedFilesJob*>(job.get())) {
            jobs.push_back("locked");
        } else if (auto* fix = dynamic_cast<FixJob*>(job.get())) {
            jobs.push_back("fix " + fix->path);
        } else if (dynamic_cast<CleanTempJob*>(job.get())) {
            jobs.push_back("temp");
        } else if (dynamic_cast<CleanDownloadedFilesJob*>(job.get())) {
            jobs.push_back("downloaded");
        } else {
            jobs.push_back("?");
        }
        held.push_back(std::move(job));
    }

    const StringSerializable& GetLogKey() const override { return log_key; }
    void SetupJob(std::unique_ptr<FilesControllerJob> job) override { Take(std::move(job)); }
    void QueueJob(std::unique_ptr<FilesControllerJob> job) override { Take(std::move(job)); }
    // Making a job records nothing; it shows up in `jobs` only once the upkeep hands it back to be
    // set up or queued.
    std::unique_ptr<FilesControllerJob> MakeFixJob(SyncFileEntry& entry) override {
        return std::make_unique<FixJob>(entry.GetPath());
    }
    std::unique_ptr<FilesControllerJob> MakeCleanTempFilesJob() override {
        return std::make_unique<CleanTempJob>();
    }
    bool IsQueueIdle() const override { return queue_idle; }
    SyncFileEntryTree* GetTree() const override { return tree; }
    SyncFileEntryTree* GetLocalFilesTree() const override { return local; }
    bool AreFixesHeldBack() const override { return held_back; }
    void UnloadOutdatedPieces() override { ++unloads; }
    int32_t GetMarkerError() const override { return marker_error; }
    FolderMarker& GetMarker() override { return marker; }
    bool IsInitialized() const override { return initialized; }
    bool IsStopping() const override { return false; }
    void ResumeWatching() override { ++resumed; }
    void PauseWatching() override { ++paused; }
    void RequestRescan() override { ++rescans; }
    std::shared_ptr<SyncTrashFolder> GetTrash() const override { return nullptr; }
    std::shared_ptr<SyncDb> GetDb() const override { return nullptr; }
    std::string GetPrefsFolderPath() const override {
        return std::string(kFolderUpkeepRoot) + "/.sync";
    }
    std::string GetRootPath() const override { return kFolderUpkeepRoot; }
    std::shared_ptr<DiskIO> GetDiskIO() const override { return nullptr; }
    int64_t GetFolderDriveId() const override { return -1; }
    std::function<void()> WhileFolderLives(std::function<void()> call) override { return call; }
    FilesControllerListener& GetListener() override { return listener; }
};

class FolderUpkeepTasksTest : public ::testing::Test {
protected:
    // The clock hook reads now_, so the thread's time moves only when a test adds to it. Both
    // trees have their roots before the upkeep can reach them through the host. StartTasks comes
    // last, as it registers the tasks that FindTask then looks up by name.
    void SetUp() override {
        key_ = entrytest::KeyOf(SyncSecret::GenerateA());
        ZuveZoruzedOruruv::Hooks hooks;
        hooks.clock = [this] { return now_.load(); };
        thread_ = std::make_unique<ZuveZoruzedOruruv>(std::move(hooks));
        tree_holder_ = std::make_unique<SyncFileEntryTree>(&key_->GetHashProvider(), nullptr, '/');
        local_holder_ = std::make_unique<SyncFileEntryTree>(&key_->GetHashProvider(), nullptr, '/');
        tree_holder_->CreateRoot(kFolderUpkeepRoot);
        local_holder_->CreateRoot(kFolderUpkeepRoot);
        auto host = std::make_unique<FolderUpkeepFakeFolder>();
        folder_ = host.get();
        folder_->tree = tree_holder_.get();
        folder_->local = local_holder_.get();
        upkeep_ = std::make_unique<FolderUpkeep>(std::move(host));
        upkeep_->StartTasks(*thread_, settings_);
    }
    void TearDown() override {
        // The tasks go before the thread they are registered with.
        upkeep_.reset();
    }

    SyncFileEntryTree& Tree() { return *tree_holder_; }
    SyncFileEntryTree& Local() { return *local_holder_; }
    // Inserts straight into the given tree, past the upkeep, so nothing is armed or queued until a
    // test calls the upkeep itself.
    SyncFileEntry* Add(SyncFileEntryTree& tree, const std::string& path, int32_t type) {
        return tree.Insert(SyncFileEntry(*key_, PathVector(path, '/'), kFolderUpkeepRoot, type));
    }
    // Runs the task at once, in one pass of the thread.
    void Run(const char* name) {
        // A missing task fails the assertion and leaves only this helper, not the calling test,
        // which then goes on to its own checks.
        ScheduledTask* task = upkeep_->FindTask(name);
        ASSERT_NE(task, nullptr) << name;
        task->RunNow("test");
        thread_->RunPass();
    }

    std::shared_ptr<FolderKey> key_;
    std::atomic<int64_t> now_{100000};
    std::unique_ptr<ZuveZoruzedOruruv> thread_;
    std::shared_ptr<TransferSettings> settings_ = RunContext().settings;
    std::unique_ptr<SyncFileEntryTree> tree_holder_;
    std::unique_ptr<SyncFileEntryTree> local_holder_;
    FolderUpkeepFakeFolder* folder_ = nullptr;
    std::unique_ptr<FolderUpkeep> upkeep_;
};

TEST_F(FolderUpkeepTasksTest, AMarkerInErrorStopsTheWatchAndASoundOneResumesIt) {
    struct Case {
        const char* what;
        int32_t error;
        bool initialized;
        bool was_in_error;
        int resumed, paused, rescans;
    };
    // An error pauses the watch, even a repeated one. A sound marker resumes it only in an
    // initialized folder, and asks for a rescan only when the check before had failed: the third
    // row gives one resume and one rescan, the first a resume alone.
    const Case cases[] = {
        {"sound", 0, true, false, 1, 0, 0},
        {"sound before the tree is loaded", 0, false, false, 0, 0, 0},
        {"sound again after an error", 0, true, true, 1, 0, 1},
        {"in error", SE_FS_NOT_MOUNTED_FOLDER, true, false, 0, 1, 0},
        {"still in error", SE_FS_NOT_MOUNTED_FOLDER, true, true, 0, 1, 0},
    };
    for (const Case& c : cases) {
        folder_->resumed = folder_->paused = folder_->rescans = 0;
        folder_->marker_error = c.error;
        folder_->initialized = c.initialized;
        ScheduledTask* task = upkeep_->FindTask("CheckMutex");
        // Puts a known reason on the task, so that a check that arms nothing shows as "before" and
        // a failed one as "check failed".
        task->Schedule("before");
        upkeep_->OnMarkerChecked(c.was_in_error);
        EXPECT_EQ(folder_->resumed, c.resumed) << c.what;
        EXPECT_EQ(folder_->paused, c.paused) << c.what;
        EXPECT_EQ(folder_->rescans, c.rescans) << c.what;
        // A marker in error is checked again at the task's interval.
        EXPECT_EQ(task->GetReason(), c.error != 0 ? "check failed" : "before") << c.what;
    }
}

TEST_F(FolderUpkeepTasksTest, TheMarkerTaskMakesOneCheckAtATimeUnlessTheFolderHasNoMarker) {
    Run("CheckMutex");
    EXPECT_EQ(folder_->jobs, (std::vector<std::string>{"marker"}));
    // While its check lives, the task makes none.
    Run("CheckMutex");
    EXPECT_EQ(folder_->jobs.size(), 1u);
    // Destroying the held job is what ends the check and lets the task make the next one, raising
    // the count from 1 to 2.
    folder_->held.clear();
    now_ += 10;
    Run("CheckMutex");
    EXPECT_EQ(folder_->jobs.size(), 2u);

    folder_->held.clear();
    upkeep_->StubMarkerCheck(*thread_);
    // `held` is empty, so a living check cannot be the reason why the count stays at 2: after
    // StubMarkerCheck the task is still found by name but makes no job.
    Run("CheckMutex");
    EXPECT_EQ(folder_->jobs.size(), 2u);
}

TEST_F(FolderUpkeepTasksTest,
       FixesRetryTheEntriesWithAPendingDiskOperationAndWaitWhileTheFolderIsInError) {
    ASSERT_NE(Add(Tree(), "a", kEntryFolder), nullptr);
    SyncFileEntry* failed = Add(Tree(), "a/failed.txt", kEntryFile);
    SyncFileEntry* fine = Add(Tree(), "a/fine.txt", kEntryFile);
    ASSERT_TRUE(failed && fine);
    failed->SetFlag(SyncFileEntry::kPendingDiskOperation, true);

    // The held-back pass must do none of the work: no fix is made and no pieces are unloaded. It
    // only arms the task again, with the reason "retry later".
    folder_->held_back = true;
    Run("FixFSErrors");
    EXPECT_TRUE(folder_->jobs.empty());
    EXPECT_EQ(folder_->unloads, 0);
    EXPECT_EQ(upkeep_->FindTask("FixFSErrors")->GetReason(), "retry later");

    folder_->held_back = false;
    now_ += 1000;
    Run("FixFSErrors");
    EXPECT_EQ(folder_->jobs, (std::vector<std::string>{"fix a/failed.txt"}));
    EXPECT_EQ(folder_->unloads, 1);

    // A fix asked for one entry is not the task's: the task runs again while
    // it lives, but not while its own fix does.
    folder_->jobs.clear();
    ASSERT_NE(upkeep_->QueueFixJob(*fine), nullptr);
    now_ += 1000;
    Run("FixFSErrors");
    EXPECT_EQ(folder_->jobs, (std::vector<std::string>{"fix a/fine.txt"}));
    // Index 0 is the task's fix for a/failed.txt. With it gone the task may retry that entry,
    // while the fix for a/fine.txt, still alive, does not stand in its way.
    folder_->held.erase(folder_->held.begin());
    now_ += 1000;
    Run("FixFSErrors");
    EXPECT_EQ(folder_->jobs, (std::vector<std::string>{"fix a/fine.txt", "fix a/failed.txt"}));
}

TEST_F(FolderUpkeepTasksTest, TheLocalFilesTreeLosesWhatTheFolderTreeKnowsOnceNoJobRuns) {
    // "a/b" is in both trees and "c" only in the local one, so a clean-up should drop the first
    // and keep the second.
    ASSERT_NE(Tree().AddNode(PathVector("a/b", '/'), nullptr), nullptr);
    ASSERT_NE(Local().AddNode(PathVector("a/b", '/'), nullptr), nullptr);
    ASSERT_NE(Local().AddNode(PathVector("c", '/'), nullptr), nullptr);

    // A busy queue makes the clean-up refuse as a whole: it returns false, and the local tree
    // keeps even what the folder tree already knows.
    folder_->queue_idle = false;
    EXPECT_FALSE(upkeep_->CleanupLocalFiles());
    EXPECT_NE(Local().LookupNode(PathVector("a/b", '/')), nullptr);

    folder_->queue_idle = true;
    EXPECT_TRUE(upkeep_->CleanupLocalFiles());
    EXPECT_EQ(Local().LookupNode(PathVector("a/b", '/')), nullptr);
    EXPECT_NE(Local().LookupNode(PathVector("c", '/')), nullptr);

    // A peer's entry that stands for a local leaf arms the clean-up; one
    // the local tree does not hold does not.
    ScheduledTask* task = upkeep_->FindTask("CleanupLocalFiles");
    task->Schedule("before");
    SyncFileEntry* other = Add(Tree(), "d", kEntryFile);
    ASSERT_NE(other, nullptr);
    upkeep_->OnRemoteEntryApplied(*other);
    EXPECT_EQ(task->GetReason(), "before");
    // "c" survived the clean-up above, so the local tree still has a leaf at this path and the
    // call arms the task; "d" never had one.
    SyncFileEntry* known = Add(Tree(), "c", kEntryFile);
    ASSERT_NE(known, nullptr);
    upkeep_->OnRemoteEntryApplied(*known);
    EXPECT_EQ(task->GetReason(), "got entry from remote");
}

TEST_F(FolderUpkeepTasksTest, TheLockedFilesTaskMakesAJobOnlyForAFolderWithALockedEntry) {
    SyncFileEntry* entry = Add(Tree(), "locked.txt", kEntryFile);
    ASSERT_NE(entry, nullptr);
    Run("RecheckLockedFiles");
    EXPECT_TRUE(folder_->jobs.empty());

    // The tree holds the same single entry in both runs; with this error type on it, the task
    // finds something to recheck and makes its one job.
    entry->SetFSErrorType(RecheckLockedFilesJob::kLockErrors);
    now_ += 1000;
    Run("RecheckLockedFiles");
    EXPECT_EQ(folder_->jobs, (std::vector<std::string>{"locked"}));
}

TEST_F(FolderUpkeepTasksTest, TheCleanUpsQueueTheirJobs) {
    // The first job comes from the host's MakeCleanTempFilesJob, the second is a
    // CleanDownloadedFilesJob the upkeep makes itself, although this host has no trash, database
    // or disk to offer. Both are only queued here and do no work.
    upkeep_->QueueCleanTempFiles();
    EXPECT_TRUE(upkeep_->QueueCleanDownloadedFiles());
    EXPECT_EQ(folder_->jobs, (std::vector<std::string>{"temp", "downloaded"}));
    // Without a trash there is nothing to scan.
    EXPECT_FALSE(upkeep_->StartTrashScan());
    EXPECT_FALSE(upkeep_->IsTrashScanRunning());
}

}  // namespace
