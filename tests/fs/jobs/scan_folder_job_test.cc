// The folder scan jobs against a real folder on disk and a small controller:
// one event per listed name in listing order, the pass cap, the names handed
// back for the removal check, subfolders descended into only when the tree
// has them locally, scan marks that drop duplicate scans, a folder that
// cannot be listed reported as a listing error (never as empty), and the
// first scan of an iterative transfer recording every item.
#include "sync/fs/jobs/scan_folder_job.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sync/fs/folder_scan_result.h"
#include "sync/fs/storage/synced_files_db.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/hash_provider.h"
#include "sync/util/files/folder_root.h"
#include "tests/fs/entry_test_util.h"
#include "tests/fs/jobs/job_role_fakes.h"
#include "tests/support/as_stranger.h"
#include "tests/support/temp_folder.h"

namespace {

// The tree, the job queue and the fakes' recorded scans are touched on the core's thread: the
// helpers get there through RunOnThread, and Scan returns only after the queue has gone idle, so
// continuations and subfolder scans are over when a test looks at the results.
class ScanFolderJobTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.ok());
        key_ = entrytest::KeyOf(SyncSecret::GenerateA());
        controller_->key = key_;
        controller_->root_path = folder_.path();
        controller_->MakeTree(&hashes_, folder_.path());
        controller_->root = FolderRoot::Open(folder_.path());
        ASSERT_NE(controller_->root, nullptr);
        record_ = std::make_shared<ScanHistoryRecord>();
        // A scan works only while its record is running; CancelledScanDoesNothing changes this one
        // value and then sees neither events nor a result.
        record_->status = ScanHistoryRecord::kRunning;
    }
    void TearDown() override {
        // Members are destroyed in reverse order, so hashes_ would go before controller_. The tree
        // was given a pointer to hashes_, so it is let go here, on the core's thread, while that
        // provider still exists.
        core_.RunOnThread([&] { controller_->tree.reset(); });
    }

    std::string Path(const std::string& relative) const {
        // An empty name stands for the scanned root itself and gets no trailing slash, so the
        // result can be compared with the paths the jobs build.
        return relative.empty() ? folder_.path() : folder_.path() + "/" + relative;
    }
    void MakeFile(const std::string& relative, const std::string& text = "data") {
        // The stream is a temporary that closes at the end of the statement, so the bytes are on
        // disk before a scan starts. It creates no folders: the parent must have been made first.
        std::ofstream(Path(relative)) << text;
    }
    void MakeFolder(const std::string& relative) {
        ASSERT_EQ(mkdir(Path(relative).c_str(), 0755), 0);
    }
    // An entry of the tree; `local`: present on disk (created).
    SyncFileEntry* AddEntry(const std::string& path, int32_t type, bool local = true) {
        // Filled inside the lambda and returned right after it, which relies on RunOnThread coming
        // back only when the lambda has run.
        SyncFileEntry* entry = nullptr;
        core_.RunOnThread([&] {
            SyncFileEntry made(*key_, PathVector(path, '/'), folder_.path(), type);
            // Without the created state and these flags the entry is known to the tree but not
            // held locally, which is the case where a scan must not descend.
            if (local) {
                made.SetState(SyncFileEntry::kStateCreated);
                made.SetFlag(SyncFileEntry::kSelectedForDl | SyncFileEntry::kExistsOnDisk, true);
            }
            entry = controller_->tree->Insert(made);
        });
        return entry;
    }
    ScanRequest Request() const {
        ScanRequest request;
        // All requests of a test share one record, so the counts of a root scan, its continuations
        // and its subfolders add up in the same place.
        request.record = record_;
        return request;
    }
    // Queues a scan of the folder (absolute path) and waits until the queue
    // is idle.
    void Scan(const std::string& path, ScanRequest request, bool event_flag = false,
              std::chrono::milliseconds pass_time = std::chrono::milliseconds(3000)) {
        core_.RunOnThread([&] {
            // Built on the core's thread because the constructor already sets a scan mark in the
            // tree. The entry passed is null even for a subfolder, so the job has only the path to
            // find its folder by.
            auto job = std::make_unique<ScanFolderJob>(*controller_, nullptr, path, event_flag,
                                                       request, *controller_->tree);
            job->SetPassTime(pass_time);
            controller_->GetJobQueue().QueueEntryJob(std::move(job));
        });
        // A failed ASSERT leaves only this helper, not the calling test, which then goes on to its
        // own checks.
        ASSERT_TRUE(controller_->WaitIdle());
    }
    // The names of the folder in the order the listing gives them.
    std::vector<std::string> ListingOrder(const std::string& relative) const {
        std::vector<std::string> names;
        DIR* dir = opendir(Path(relative).c_str());
        // readdir promises no sorted order, so tests compare with this listing instead of a fixed
        // list. It matches a scan only as long as the folder is not changed in between.
        while (dirent* item = readdir(dir)) {
            const std::string name = item->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(dir);
        return names;
    }
    std::vector<std::string> ScannedPaths() {
        std::vector<std::string> paths;
        // The paths are copied out on the core's thread, so the test can compare them afterwards
        // on its own.
        core_.RunOnThread([&] {
            for (const auto& scanned : scans_.scanned) paths.push_back(scanned.tree_path);
        });
        return paths;
    }

    // Declared first and therefore destroyed last, after the controller that holds an open root in
    // it.
    TempFolder folder_;
    JobTestCore core_{1};
    std::shared_ptr<FakeEntryJobController> controller_ =
        std::make_shared<FakeEntryJobController>(core_);
    // The four fakes are references to objects made through controller_, so they must stay
    // declared below it and cannot be used once it is gone.
    FakeFolderPolicy& policy_ = controller_->Make<FakeFolderPolicy>();
    FakeStoreTraits& store_ = controller_->Make<FakeStoreTraits>();
    FakeFolderDisk& disk_ = controller_->Make<FakeFolderDisk>();
    FakeScanFeedback& scans_ = controller_->Make<FakeScanFeedback>();
    std::shared_ptr<FolderKey> key_;
    HashProvider hashes_;
    std::shared_ptr<ScanHistoryRecord> record_;
};

TEST_F(ScanFolderJobTest, PostsOneEventPerNameInListingOrderAndHandsBackTheNames) {
    // File number i holds i bytes: f0 is empty and the sizes add up to 0 + 1 + ... + 29 = 435, the
    // value expected of the record at the end. The folder counts as a folder and adds no size.
    for (int i = 0; i < 30; ++i) MakeFile("f" + std::to_string(i), std::string(i, 'x'));
    MakeFolder("sub");
    SyncFileEntry* known = AddEntry("f3", kEntryFile);
    // In the tree but not on disk. The names handed back must lack it, since that absence is what
    // the removal check goes by.
    AddEntry("gone", kEntryFile);
    Scan(folder_.path(), Request());

    std::vector<std::string> expected = ListingOrder("");
    // Comparing whole vectors checks the order and also that none of the 31 names is missing or
    // posted twice.
    EXPECT_EQ(ScannedPaths(), expected);
    core_.RunOnThread([&] {
        for (const auto& scanned : scans_.scanned) {
            ASSERT_NE(scanned.info, nullptr);
            EXPECT_EQ(scanned.info->GetPath(), Path(scanned.tree_path));
            // Only f3 was put into the tree, so its event carries that very entry and the other 30
            // events carry null.
            EXPECT_EQ(scanned.entry, scanned.tree_path == "f3" ? known : nullptr);
            EXPECT_EQ(scanned.folder, nullptr);
            // This option follows the job's event flag, left false here; the next test passes true
            // and expects the opposite.
            EXPECT_FALSE(scanned.options.check_on_disk);
            EXPECT_TRUE(scanned.options.self_repost);
            EXPECT_TRUE(scanned.options.verify_drive);
            EXPECT_FALSE(scanned.options.report_back);
            EXPECT_EQ(scanned.options.scan.record, record_);
        }
        // One result for the whole scan. A failed ASSERT in a lambda ends the lambda only, but it
        // still keeps the index below from reading an empty vector.
        ASSERT_EQ(scans_.scan_results.size(), 1u);
        const FolderScanResult& result = scans_.scan_results[0].second;
        EXPECT_EQ(result.error, 0);
        EXPECT_EQ(result.names, std::set<std::string>(expected.begin(), expected.end()));
        EXPECT_EQ(result.names.count("gone"), 0u);
    });
    EXPECT_EQ(record_->files, 30);
    EXPECT_EQ(record_->folders, 1);
    EXPECT_EQ(record_->size, 29 * 30 / 2);
}

TEST_F(ScanFolderJobTest, EntryScanChecksEveryNameOnDisk) {
    MakeFile("a");
    Scan(folder_.path(), Request(), true);
    core_.RunOnThread([&] {
        ASSERT_EQ(scans_.scanned.size(), 1u);
        EXPECT_TRUE(scans_.scanned[0].options.check_on_disk);
    });
}

// A message that does nothing: it only waits in the queue.
class IdleMessage : public BaseEntryMessage {
public:
    const std::string& GetName() const override {
        // GetName returns a reference, so the string has to outlive the call; a static local does.
        static const std::string name = "IdleMessage";
        return name;
    }
    // This has to equal the priority of the scan, because the pass cap is lowered by the jobs
    // waiting at that priority.
    FCPriority GetPriority() const override { return 1; }
    void Process(EntryJobController&) override {}
};

// A whole-folder job that holds a worker until released: nothing else
// starts while it runs.
class BlockingJob : public BaseEntryJob {
public:
    explicit BlockingJob(std::shared_future<void> release) : release_(std::move(release)) {}
    const std::string& GetName() const override {
        static const std::string name = "BlockingJob";
        return name;
    }
    int32_t Setup(EntryJobController&) override { return kJobPerform; }
    bool Perform(EntryJobController&) override {
        // The worker is held until the promise is fulfilled or destroyed. A promise that goes away
        // without a value also makes the future ready, and wait does not throw, so a test that
        // ends early does not leave the worker stuck.
        release_.wait();
        return true;
    }
    void Complete(EntryJobController&) override {}

private:
    std::shared_future<void> release_;
};

TEST_F(ScanFolderJobTest, AnEmptyQueueGivesTheFullPassCap) {
    MakeFile("a");
    size_t cap = 0;
    core_.RunOnThread([&] {
        ScanFolderJob job(*controller_, nullptr, folder_.path(), false, Request(),
                          *controller_->tree);
        // Setup is where the cap is worked out, so the job is never queued: calling Setup on the
        // core's thread is enough to read it.
        EXPECT_EQ(job.Setup(*controller_), kJobPerformDisk);
        cap = job.GetPassCap();
    });
    EXPECT_EQ(cap, ScanFolderJob::kPassLimit);
}

// With 9995 jobs waiting at the scan's priority a pass stops after 10 items;
// the continuations post the rest, still in listing order and each once.
TEST_F(ScanFolderJobTest, ManyWaitingJobsLowerThePassCap) {
    // More names than one pass of 10 can take, so 15 are left for the continuations.
    for (int i = 0; i < 25; ++i) MakeFile("f" + std::to_string(i));
    size_t cap = 0;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    core_.RunOnThread([&] {
        // Queued first so that it occupies the worker and the idle messages are still waiting when
        // Setup reads the queue. Were they processed at once, the cap would not drop.
        controller_->GetJobQueue().QueueEntryJob(std::make_unique<BlockingJob>(released));
        for (int i = 0; i < 9995; ++i)
            controller_->GetJobQueue().QueueEntryJob(std::make_unique<IdleMessage>());
        auto job = std::make_unique<ScanFolderJob>(*controller_, nullptr, folder_.path(), false,
                                                   Request(), *controller_->tree);
        // Setup, Perform and Complete are called by hand in the order the queue uses, so the first
        // pass can be examined before any continuation runs. If this check fails the lambda ends
        // and cap does not get its value.
        ASSERT_EQ(job->Setup(*controller_), kJobPerformDisk);
        cap = job->GetPassCap();
        job->Perform(*controller_);
        // The pass stopped at its cap with names left over, which is what makes a continuation
        // necessary.
        EXPECT_FALSE(job->IsDone());
        job->Complete(*controller_);
        EXPECT_EQ(scans_.scanned.size(), ScanFolderJob::kPassMinimum);
    });
    EXPECT_EQ(cap, ScanFolderJob::kPassMinimum);
    release.set_value();
    // The limit is a generous minute because the 9995 messages and the remaining passes all have
    // to get through the queue.
    ASSERT_TRUE(controller_->WaitIdle(std::chrono::seconds(60)));
    EXPECT_EQ(ScannedPaths(), ListingOrder(""));
    // The names go back once, after the last pass. A result for each pass would hold only part of
    // the folder, and the other children would look removed.
    core_.RunOnThread([&] { EXPECT_EQ(scans_.scan_results.size(), 1u); });
}

TEST_F(ScanFolderJobTest, DescendsOnlyIntoFoldersTheTreeHasLocally) {
    MakeFolder("local");
    MakeFile("local/in");
    MakeFolder("remote");
    MakeFile("remote/x");
    MakeFolder("new");
    MakeFile("new/y");
    // The three folders differ only in the tree: "local" is present with its flags, "remote" has
    // an entry that is not on disk as far as the tree knows, and "new" has no entry at all. Each
    // holds a file, so a wrong descent shows up as a scanned path.
    AddEntry("local", kEntryFolder);
    AddEntry("remote", kEntryFolder, false);
    Scan(folder_.path(), Request());

    std::vector<std::string> paths = ScannedPaths();
    EXPECT_NE(std::find(paths.begin(), paths.end(), "local/in"), paths.end());
    EXPECT_EQ(std::find(paths.begin(), paths.end(), "remote/x"), paths.end());
    EXPECT_EQ(std::find(paths.begin(), paths.end(), "new/y"), paths.end());
    core_.RunOnThread([&] {
        // The root's names and the subfolder's, each handed back once.
        ASSERT_EQ(scans_.scan_results.size(), 2u);
        // The root's result comes first and the subfolder's second, because a subfolder is reached
        // only through the scan of its parent.
        EXPECT_EQ(scans_.scan_results[1].first,
                  controller_->FindEntryByPathVector(PathVector("local", '/')));
        EXPECT_EQ(scans_.scan_results[1].second.names, std::set<std::string>{"in"});
    });
}

TEST_F(ScanFolderJobTest, AFolderWithoutEntrySkipsAndTheRootIsAlwaysScanned) {
    MakeFolder("unknown");
    MakeFile("unknown/z");
    Scan(Path("unknown"), Request());
    core_.RunOnThread([&] {
        // Skipping leaves no result either: with nothing in the tree there are no children to
        // check for removal.
        EXPECT_TRUE(scans_.scanned.empty());
        EXPECT_TRUE(scans_.scan_results.empty());
    });
    Scan(folder_.path(), Request());
    // The root needs no entry. Its listing reports "unknown" as a name, but the scan still does
    // not go inside, so "unknown/z" stays out.
    EXPECT_EQ(ScannedPaths(), std::vector<std::string>{"unknown"});
}

TEST_F(ScanFolderJobTest, DuplicateScansAreDroppedUnlessForced) {
    MakeFolder("a");
    SyncFileEntry* folder = AddEntry("a", kEntryFolder);
    core_.RunOnThread([&] {
        // The mark is set by the constructor, not by Setup, so a duplicate can be recognised by
        // IsValid before it is ever queued.
        ScanFolderJob first(*controller_, nullptr, folder_.path(), false, Request(),
                            *controller_->tree);
        EXPECT_TRUE(first.IsValid());
        EXPECT_NE(controller_->tree->GetRoot()->GetFlags() & SyncNode::kScanMark, 0);
        // The same folder, and a folder below it, while the first waits.
        ScanFolderJob again(*controller_, nullptr, folder_.path(), false, Request(),
                            *controller_->tree);
        EXPECT_FALSE(again.IsValid());
        // The mark sits on the root, not on "a", so the check has to take the folders above into
        // account: the waiting scan of the root will reach "a" anyway.
        ScanFolderJob below(*controller_, folder, Path("a"), false, Request(), *controller_->tree);
        EXPECT_FALSE(below.IsValid());
        // Another priority has its own mark; a forced scan sets none.
        ScanRequest prioritized = Request();
        prioritized.prioritized = true;
        ScanFolderJob other(*controller_, nullptr, folder_.path(), false, prioritized,
                            *controller_->tree);
        EXPECT_TRUE(other.IsValid());
        ScanRequest forced = Request();
        forced.forced = true;
        ScanFolderJob forced_job(*controller_, nullptr, folder_.path(), false, forced,
                                 *controller_->tree);
        // Valid although the root is already marked by the two scans before it.
        EXPECT_TRUE(forced_job.IsValid());
        // Setup clears the mark: the next scan is valid again.
        first.Setup(*controller_);
        EXPECT_EQ(controller_->tree->GetRoot()->GetFlags() & SyncNode::kScanMark, 0);
        ScanFolderJob later(*controller_, nullptr, folder_.path(), false, Request(),
                            *controller_->tree);
        EXPECT_TRUE(later.IsValid());
    });
    // A job dropped before its Setup leaves no mark behind.
    core_.RunOnThread([&] {
        // A second RunOnThread is needed because the jobs are destroyed only when the first lambda
        // returns. Neither "other" nor "later" got to Setup, so their destructors have to take the
        // marks away; a mark left behind would block later scans of the folder.
        EXPECT_EQ(
            controller_->tree->GetRoot()->GetFlags() & (SyncNode::kScanMark | SyncNode::kScanMark2),
            0);
    });
}

TEST_F(ScanFolderJobTest, CancelledScanDoesNothing) {
    MakeFile("a");
    record_->status = ScanHistoryRecord::kInterrupted;
    Scan(folder_.path(), Request());
    core_.RunOnThread([&] {
        EXPECT_TRUE(scans_.scanned.empty());
        EXPECT_TRUE(scans_.scan_results.empty());
    });
}

TEST_F(ScanFolderJobTest, FolderErrorStopsTheScan) {
    MakeFile("a");
    // An entry without a file: had the scan handed back the names, "b" would be missing from them
    // and count as removed.
    AddEntry("b", kEntryFile);
    disk_.folder_error = 5;
    Scan(folder_.path(), Request());
    core_.RunOnThread([&] {
        EXPECT_TRUE(scans_.scanned.empty());
        // No result at all, unlike a folder that cannot be listed, which hands back a result
        // carrying an error code.
        EXPECT_TRUE(scans_.scan_results.empty());
    });
}

// A folder that cannot be opened must not hand back an empty name set: every
// tree child would then count as removed.
TEST_F(ScanFolderJobTest, AFolderThatCannotBeOpenedIsAListingError) {
    MakeFolder("locked");
    MakeFile("locked/kept");
    SyncFileEntry* folder = AddEntry("locked", kEntryFolder);
    AddEntry("locked/kept", kEntryFile);
    // A link in the folder's place cannot be listed through the held root
    // (ELOOP), as a folder without read access cannot (EACCES).
    ASSERT_EQ(rename(Path("locked").c_str(), Path("moved").c_str()), 0);
    // The target still holds "kept", so following the link would list it without trouble. The
    // error arises only because the link itself is refused.
    ASSERT_EQ(symlink(Path("moved").c_str(), Path("locked").c_str()), 0);
    core_.RunOnThread([&] {
        controller_->GetJobQueue().QueueEntryJob(std::make_unique<ScanFolderJob>(
            *controller_, folder, Path("locked"), false, Request(), *controller_->tree));
    });
    ASSERT_TRUE(controller_->WaitIdle());
    core_.RunOnThread([&] {
        EXPECT_TRUE(scans_.scanned.empty());
        ASSERT_EQ(scans_.scan_results.size(), 1u);
        EXPECT_EQ(scans_.scan_results[0].first, folder);
        // The code is what separates this result from that of a folder that is really empty; the
        // names alone look the same.
        EXPECT_NE(scans_.scan_results[0].second.error, 0);
        EXPECT_TRUE(scans_.scan_results[0].second.names.empty());
    });
}

// As a user without access, the folder is unreadable: EACCES is a listing
// error too. Runs as a stranger without root's rights.
TEST_F(ScanFolderJobTest, PermissionDeniedIsAListingError) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges in a child";
    MakeFolder("private");
    MakeFile("private/kept");
    // The stranger must be able to pass through the parent, so that the refusal comes from the
    // 0700 folder alone.
    ASSERT_EQ(chmod(folder_.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(Path("private").c_str(), 0700), 0);
    SyncFileEntry* folder = AddEntry("private", kEntryFolder);
    AddEntry("private/kept", kEntryFile);
    int code = 0;
    ASSERT_TRUE(testsupport::RunAsStranger([&] {
        ScanFolderJob job(*controller_, folder, Path("private"), false, Request(),
                          *controller_->tree);
        // Called directly so that the listing happens inside the lambda with the stranger's
        // rights; a queued job would be performed by a worker instead.
        job.Setup(*controller_);
        job.Perform(*controller_);
        code = job.GetListingError();
    }));
    EXPECT_EQ(code, EACCES);
}

TEST_F(ScanFolderJobTest, OutdatedJobRestartsForAnExistingFolder) {
    MakeFolder("a");
    SyncFileEntry* folder = AddEntry("a", kEntryFolder);
    core_.RunOnThread([&] {
        ScanFolderJob job(*controller_, folder, Path("a"), false, Request(), *controller_->tree);
        // Called by hand on a job that was never queued. It asks for a new scan of the same path
        // with the same record, so the restarted scan goes on counting in that record and is
        // cancelled with it.
        job.OnOutdated(*controller_);
        ASSERT_EQ(scans_.folder_scans.size(), 1u);
        EXPECT_EQ(scans_.folder_scans[0].first, Path("a"));
        EXPECT_EQ(scans_.folder_scans[0].second.record, record_);
    });
}

class ScanSyncedFilesJobTest : public ScanFolderJobTest {};

TEST_F(ScanSyncedFilesJobTest, RecordsEveryItemDepthFirstAndSkipsIgnoredFolders) {
    // The database lies inside the scanned folder, so the scan meets it as an ordinary file.
    const std::string db_path = Path("records.db");
    auto db = std::make_shared<SyncedFilesDB>(db_path, key_);
    ASSERT_TRUE(db->Open(*policy_.settings));
    disk_.synced_db = db;
    MakeFile("top");
    MakeFolder("d");
    MakeFile("d/inner");
    MakeFolder("d/e");
    MakeFile("d/e/deep");
    MakeFolder("skip");
    MakeFile("skip/hidden");
    // The predicate gets absolute paths and matches the folder alone. "skip/hidden" stays
    // unrecorded because the job does not enter its parent, not because it matches.
    policy_.ignored = [&](const std::string& path) { return path == Path("skip"); };
    core_.RunOnThread([&] {
        // No entries were added to the tree, yet "d" and "d/e" are entered: unlike ScanFolderJob,
        // this job descends without asking for local entries.
        controller_->GetJobQueue().QueueEntryJob(
            std::make_unique<ScanSyncedFilesJob>(*controller_, folder_.path(), Request(), nullptr));
    });
    ASSERT_TRUE(controller_->WaitIdle());
    core_.RunOnThread([&] { EXPECT_EQ(scans_.synced_files_scans, 1); });
    // top, d, d/inner, d/e, d/e/deep and the database file itself.
    for (const char* path : {"top", "d", "d/inner", "d/e", "d/e/deep"}) {
        // Records are found by the hash of the path relative to the root, made with the folder
        // key's hash provider. A missing one shows as an empty second half, so that half tells
        // recorded from skipped.
        const auto found =
            db->Find(SyncedFileRecord::HashPath(path, key_->GetHashProvider()), true);
        EXPECT_FALSE(found.first) << path;
        EXPECT_FALSE(found.second.IsEmpty()) << path;
    }
    for (const char* path : {"skip", "skip/hidden"}) {
        const auto found =
            db->Find(SyncedFileRecord::HashPath(path, key_->GetHashProvider()), true);
        EXPECT_TRUE(found.second.IsEmpty()) << path;
    }
    // Exactly "d" and "d/e"; the ignored folder is not counted.
    EXPECT_EQ(record_->folders, 2);
    // A lower bound, as "top", "d/inner" and "d/e/deep" make three and what the database keeps in
    // the folder comes on top.
    EXPECT_GE(record_->files, 3);
}

}  // namespace
