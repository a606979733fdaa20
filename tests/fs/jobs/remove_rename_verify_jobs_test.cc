// The jobs that remove items from this device, apply a user's rename, and
// verify removals and renames seen on disk before the tree follows them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/run_context.h"
#include "sync/fs/jobs/remove_path_job.h"
#include "sync/fs/jobs/rename_file_job.h"
#include "sync/fs/jobs/verify_jobs.h"
#include "sync/fs/scan_history.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_mutex_file.h"
#include "sync/keys/hash_provider.h"
#include "sync/util/files/folder_root.h"
#include "sync/util/files/path_queries.h"
#include "tests/fs/entry_test_util.h"
#include "tests/fs/jobs/job_role_fakes.h"
#include "tests/support/gates.h"
#include "tests/support/temp_folder.h"

namespace {

// The stream is a temporary, so it is flushed and closed when the statement ends and the next line
// already sees the text on disk. Opening this way truncates, so writing to an existing path
// replaces its content; the tests use that to stand for a user's edit.
void RemoveRenameVerifyJobsWriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

// A missing file reads as an empty string. Comparing the result with non-empty text therefore also
// proves that the file is there.
std::string RemoveRenameVerifyJobsReadFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// lstat looks at the item itself, so a link counts as present whatever its target is. The link
// tests need this: stat would answer for the target instead.
bool RemoveRenameVerifyJobsExists(const std::string& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

// Remembers what the rename job reported.
class RecordingCallback : public RenameFileJobCallback {
public:
    // No lock guards the lists. The tests read them only after Run has seen the job destroyed, so
    // a callback must have been made by then.
    void OnRenameFailed(uint64_t folder_id, const std::string& source) override {
        failed.push_back(source);
        last_folder = folder_id;
    }
    void OnRenameDone(uint64_t folder_id, SyncFileEntry* old_entry,
                      SyncFileEntry* new_entry) override {
        done.push_back({old_entry, new_entry});
        last_folder = folder_id;
    }
    std::vector<std::string> failed;
    // Entries are kept as bare pointers and compared by identity, which shows that the job
    // reported the very entry of the tree and not an equal copy.
    std::vector<std::pair<SyncFileEntry*, SyncFileEntry*>> done;
    uint64_t last_folder = 0;
};

// Tells when it is gone.
template <class Job>
class RemoveRenameVerifyJobsWatched : public Job {
public:
    template <class... Args>
    explicit RemoveRenameVerifyJobsWatched(std::atomic<bool>& gone, Args&&... args)
        : Job(std::forward<Args>(args)...), gone_(gone) {}
    // This body runs before the destructor of Job, so the flag goes up while the base part still
    // has to be torn down. Code that waits for it therefore makes one more call on the controller
    // thread before it looks at results.
    ~RemoveRenameVerifyJobsWatched() override { gone_ = true; }

private:
    // Refers to a flag on the waiting caller's stack, so that caller must stay in its frame until
    // the job is gone.
    std::atomic<bool>& gone_;
};

// Runs real jobs against a real temporary folder and a real tree, while fakes stand in for the
// other roles and record what the jobs ask of them. The tree is filled, searched and dropped on
// the controller thread, which is why the helpers wrap each such step in RunOnThread.
class JobsTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.path().empty());
        root_ = folder_.path();
        // Each test gets a fresh secret. The key made from it is the one the entries are built
        // with, and the read-only test derives its weaker key from it.
        controller_->key = entrytest::KeyOf(SyncSecret::GenerateA());
        controller_->MakeTree(&hashes_, root_);
        controller_->root = FolderRoot::Open(root_);
        controller_->root_path = root_;
        ASSERT_NE(controller_->root, nullptr);
    }
    void TearDown() override {
        // The tree was handed a pointer to hashes_, which is declared last and so destroyed first.
        // Dropping the tree here, on the controller thread, ends it while hashes_ and the core
        // still exist.
        core_.RunOnThread([&] { controller_->tree.reset(); });
    }

    // Plain joining with no normalising: At("../x.txt") gives the root followed by "/../x.txt".
    // The tests of paths that climb out depend on the dots surviving.
    std::string At(const std::string& relative) const { return root_ + "/" + relative; }

    // A tree entry; `recorded` takes what the disk shows now as what the
    // entry last saw there (the item counts as present).
    SyncFileEntry* Add(const std::string& path, int32_t type, bool recorded) {
        // The entry built here is a local that ends with the call. Callers work with the pointer
        // that Insert gives back.
        SyncFileEntry entry(*controller_->key, PathVector(path, '/'), root_, type);
        if (recorded) {
            entry.SetFlag(SyncFileEntry::kSelectedForDl, true);
            entry.SetExistsOnDisk(true);
            // The disk is read at this moment, so a recorded item must be created before Add is
            // called. Whatever a test changes afterwards is what the job finds to differ from the
            // record.
            entry.SetPVInfo(SyncFileEntry::PVInfo(SyncFileInfo::Create(At(path)), 0));
        }
        SyncFileEntry* added = nullptr;
        core_.RunOnThread([&] { added = controller_->tree->Insert(entry); });
        return added;
    }
    // Gives null when the tree has no entry at the path.
    SyncFileEntry* Find(const std::string& path) {
        SyncFileEntry* found = nullptr;
        core_.RunOnThread(
            [&] { found = controller_->FindEntryByPathVector(PathVector(path, '/')); });
        return found;
    }

    // Queues the job on the controller thread and waits until it is destroyed.
    template <class Job, class... Args>
    void Run(Args&&... args) {
        // The job is built inside the lambda, so its constructor already runs on the controller
        // thread. RunOnThread returns only when the lambda is done, which is what makes it sound
        // to capture the arguments and the flag by reference.
        std::atomic<bool> gone{false};
        auto holder = std::make_shared<std::unique_ptr<FilesControllerJob>>();
        core_.RunOnThread([&] {
            *holder = std::make_unique<RemoveRenameVerifyJobsWatched<Job>>(
                gone, std::forward<Args>(args)...);
            // Moving out of the holder leaves the queue as the only owner, so the job's
            // destruction really means that the queue has finished with it.
            controller_->GetJobQueue().QueueEntryJob(std::move(*holder));
        });
        ASSERT_TRUE(gates::WaitUntil([&] { return gone.load(); }));
        // An empty call that has to wait its turn: a destructor still running on the controller
        // thread gets to finish before the test reads the fakes.
        core_.RunOnThread([] {});
    }

    TempFolder folder_;
    TempFolder outside_;
    std::string root_;
    // Members are built in this order and destroyed in reverse. The controller is made from the
    // core and the roles from the controller, so neither line may move up, and the temporary
    // folders outlive them all.
    JobTestCore core_{2};
    std::shared_ptr<FakeEntryJobController> controller_ =
        std::make_shared<FakeEntryJobController>(core_);
    EveryJobRole roles_{*controller_};
    HashProvider hashes_;
};

// ---------------------------------------------------------------------------
// RemovePathJob

TEST_F(JobsTest, AnEntryNeverOnDiskIsOnlyMarkedRemovedWhenAskedTo) {
    // The unmarked case uses n.txt and the marked one m.txt, so the name in the report also shows
    // which of the two entries it came from.
    for (const bool mark : {false, true}) {
        SCOPED_TRACE(mark);
        roles_.changes.removed_from_device.clear();
        SyncFileEntry* entry = Add(mark ? "m.txt" : "n.txt", kEntryFile, false);
        ASSERT_NE(entry, nullptr);
        // Cleared explicitly, so the case does not depend on the flag a new entry starts with.
        core_.RunOnThread([&] { entry->SetFlag(SyncFileEntry::kSelectedForDl, false); });
        Run<RemovePathJob>(*entry, mark);
        if (mark) {
            ASSERT_EQ(roles_.changes.removed_from_device.size(), 1u);
            EXPECT_EQ(roles_.changes.removed_from_device[0].first, "m.txt");
            // The second half of the recorded pair is the mark given to the job, passed on
            // unchanged.
            EXPECT_TRUE(roles_.changes.removed_from_device[0].second);
        } else {
            EXPECT_TRUE(roles_.changes.removed_from_device.empty());
        }
        // Nothing was ever on disk and no placeholder is set, so even the marked removal has no
        // side files to clean up.
        EXPECT_TRUE(roles_.disk.side_files_deleted.empty());
    }
}

TEST_F(JobsTest, APlaceholderIsRemovedOnlyWithTheMark) {
    for (const bool mark : {false, true}) {
        SCOPED_TRACE(mark);
        roles_.changes.removed_from_device.clear();
        roles_.disk.side_files_deleted.clear();
        // Both rounds use the same path. The unmarked one goes first and must do nothing, so the
        // marked one still finds a placeholder to remove.
        SyncFileEntry* entry = Add("p.txt", kEntryFile, false);
        core_.RunOnThread([&] {
            entry->SetFlag(SyncFileEntry::kSelectedForDl, false);
            entry->SetPlaceholder(true);
        });
        Run<RemovePathJob>(*entry, mark);
        // The full path is missing: only the side files (the placeholder
        // among them) go.
        EXPECT_EQ(roles_.disk.side_files_deleted.size(), mark ? 1u : 0u);
        EXPECT_EQ(roles_.changes.removed_from_device.size(), mark ? 1u : 0u);
    }
}

TEST_F(JobsTest, ARecordedFolderGoesWithItsFilesAndTheStrategyIsTold) {
    // The folder and its files have to exist before they are added, because each entry records
    // what the disk shows at that time.
    ASSERT_EQ(mkdir(At("d").c_str(), 0755), 0);
    RemoveRenameVerifyJobsWriteFile(At("d/a.txt"), "one");
    RemoveRenameVerifyJobsWriteFile(At("d/b.txt"), "two");
    Add("d", kEntryFolder, true);
    Add("d/a.txt", kEntryFile, true);
    Add("d/b.txt", kEntryFile, true);
    // The job gets only the folder's entry and has to reach both files by itself.
    Run<RemovePathJob>(*Find("d"), false);
    EXPECT_FALSE(RemoveRenameVerifyJobsExists(At("d")));
    // One report for the whole subtree: the folder is named, while d/a.txt and d/b.txt get no
    // removal reports of their own. The same holds for the side files.
    ASSERT_EQ(roles_.changes.removed_from_device.size(), 1u);
    EXPECT_EQ(roles_.changes.removed_from_device[0].first, "d");
    EXPECT_FALSE(roles_.changes.removed_from_device[0].second);
    EXPECT_EQ(roles_.disk.side_files_deleted, std::vector<std::string>{"d"});
}

// Removed from this device alone, a downloaded file and the files of a
// removed folder count none of their pieces as held any more: an entry
// passing for downloaded would have its new placeholder taken for a stale
// one, and that placeholder's deletion read as a removal from every device.
TEST_F(JobsTest, ContentRemovedFromThisDeviceIsNoLongerCountedAsHeld) {
    ASSERT_EQ(mkdir(At("s").c_str(), 0755), 0);
    RemoveRenameVerifyJobsWriteFile(At("s/a.bin"), "inside");
    RemoveRenameVerifyJobsWriteFile(At("b.bin"), "alone");
    // Like Add, but for a file that has content to count. Only the recorded disk info has to match
    // the real file, which holds a few bytes; the size given to the entry is 131072 and is not
    // taken from the disk.
    const auto sized = [&](const std::string& path) {
        SyncFileEntry entry(*controller_->key, PathVector(path, '/'), root_, entrytest::Sha1(path),
                            2, 65536 * 2, kEntryFile);
        entry.SetFlag(SyncFileEntry::kSelectedForDl, true);
        // The count of 2 equals the 2 given to the constructor, which makes the entry pass for
        // downloaded.
        entry.SetHaveCount(2, -1);
        entry.SetPVInfo(SyncFileEntry::PVInfo(SyncFileInfo::Create(At(path)), 0));
        SyncFileEntry* added = nullptr;
        core_.RunOnThread([&] { added = controller_->tree->Insert(entry); });
        return added;
    };
    Add("s", kEntryFolder, true);
    SyncFileEntry* inside = sized("s/a.bin");
    SyncFileEntry* alone = sized("b.bin");
    ASSERT_TRUE(inside && alone);
    // Checks the starting point. Without it the later expectation that the entry is not downloaded
    // could hold from the outset and prove nothing.
    ASSERT_TRUE(inside->IsDownloaded(true));
    // Two separate jobs: s/a.bin is reached only through its folder, b.bin directly. That gives
    // two removal reports, "s" and "b.bin", though three entries are affected.
    for (const char* path : {"s", "b.bin"}) Run<RemovePathJob>(*Find(path), false);
    EXPECT_FALSE(RemoveRenameVerifyJobsExists(At("s")));
    EXPECT_FALSE(RemoveRenameVerifyJobsExists(At("b.bin")));
    ASSERT_EQ(roles_.changes.removed_from_device.size(), 2u);
    for (SyncFileEntry* entry : {inside, alone}) {
        SCOPED_TRACE(entry->GetPath());
        EXPECT_EQ(entry->GetHaveCount(), 0u);
        EXPECT_FALSE(entry->IsDownloaded(true));
        // Exactly one change report for each file entry: zero would leave listeners with the old
        // count, and two would mean the entry was handled twice.
        EXPECT_EQ(std::count(roles_.reports.changed_entries.begin(),
                             roles_.reports.changed_entries.end(), entry),
                  1);
    }
}

// A file edited since it was recorded, or one the tree never knew, is the
// user's: it stays, with its folder, and the entry is not taken as removed.
TEST_F(JobsTest, LocalEditsAndUnknownItemsAreNotDeleted) {
    const struct {
        const char* name;
        const char* kept;
    } rows[] = {{"an edited file", "e/a.txt"}, {"an unknown file", "e/new.txt"}};
    // Each row builds the same folder and then disturbs it in one way. The untouched e/b.txt must
    // go in both, which shows that the job passes over the kept file and does not give up at it.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        roles_.changes.removed_from_device.clear();
        roles_.scans.scanned_paths.clear();
        ASSERT_EQ(mkdir(At("e").c_str(), 0755), 0);
        RemoveRenameVerifyJobsWriteFile(At("e/a.txt"), "one");
        RemoveRenameVerifyJobsWriteFile(At("e/b.txt"), "two");
        Add("e", kEntryFolder, true);
        Add("e/a.txt", kEntryFile, true);
        Add("e/b.txt", kEntryFile, true);
        if (std::string(row.kept) == "e/a.txt") {
            // The text grows from 3 to 14 bytes, so the edit shows in the size even if both writes
            // fall within the same clock tick.
            RemoveRenameVerifyJobsWriteFile(At("e/a.txt"), "edited, longer");
        } else {
            RemoveRenameVerifyJobsWriteFile(At("e/new.txt"), "new");
        }
        // Read before the job runs, so one comparison serves both rows, whatever the kept file
        // holds.
        const std::string content = RemoveRenameVerifyJobsReadFile(At(row.kept));
        Run<RemovePathJob>(*Find("e"), true);
        EXPECT_EQ(RemoveRenameVerifyJobsReadFile(At(row.kept)), content);
        EXPECT_FALSE(RemoveRenameVerifyJobsExists(At("e/b.txt")));
        // The folder cannot go while the kept file is in it, so no removal is reported even though
        // the mark was given.
        EXPECT_TRUE(roles_.changes.removed_from_device.empty());
        // The kept file is the only path sent to be scanned, which is how the tree gets to learn
        // of the user's version.
        EXPECT_EQ(roles_.scans.scanned_paths, std::vector<std::string>{At(row.kept)});
        ASSERT_EQ(unlink(At(row.kept).c_str()), 0);
        // rmdir fails on a folder that is not empty, so this cleanup also proves that the kept
        // file was the last thing left.
        ASSERT_EQ(rmdir(At("e").c_str()), 0);
        // A new tree for the next row, so that no entry recorded in this one remains.
        core_.RunOnThread([&] { controller_->MakeTree(&hashes_, root_); });
    }
}

TEST_F(JobsTest, AFileGoneBeforeTheJobCountsAsRemoved) {
    RemoveRenameVerifyJobsWriteFile(At("g.txt"), "x");
    SyncFileEntry* entry = Add("g.txt", kEntryFile, true);
    // Deleted after it was recorded, so the entry counts the file as present while the disk no
    // longer has it. The job treats that as already done: the side files are still cleaned up and
    // the removal is still reported.
    ASSERT_EQ(unlink(At("g.txt").c_str()), 0);
    Run<RemovePathJob>(*entry, true);
    EXPECT_EQ(roles_.disk.side_files_deleted, std::vector<std::string>{"g.txt"});
    EXPECT_EQ(roles_.changes.removed_from_device.size(), 1u);
}

// A recorded folder or file replaced by a link to somewhere else: the link
// is never followed and what it points at stays.
TEST_F(JobsTest, ALinkInPlaceOfARecordedItemIsNeitherFollowedNorDeleted) {
    RemoveRenameVerifyJobsWriteFile(outside_.path() + "/keep.txt", "outside");
    for (const int32_t type : {kEntryFolder, kEntryFile}) {
        SCOPED_TRACE(type);
        roles_.changes.removed_from_device.clear();
        // A real item of the right type is created first so that Add can record it, and only then
        // is it swapped for the link. The entry and the disk disagree just as they would after a
        // user's replacement.
        if (type == kEntryFolder) {
            ASSERT_EQ(mkdir(At("l").c_str(), 0755), 0);
        } else {
            RemoveRenameVerifyJobsWriteFile(At("l"), "x");
        }
        SyncFileEntry* entry = Add("l", type, true);
        if (type == kEntryFolder) {
            ASSERT_EQ(rmdir(At("l").c_str()), 0);
        } else {
            ASSERT_EQ(unlink(At("l").c_str()), 0);
        }
        // The link leads to a folder in both rounds, so for the file entry the type behind the
        // link is wrong as well.
        ASSERT_EQ(symlink(outside_.path().c_str(), At("l").c_str()), 0);
        Run<RemovePathJob>(*entry, true);
        EXPECT_EQ(RemoveRenameVerifyJobsReadFile(outside_.path() + "/keep.txt"), "outside");
        // The check uses lstat, so it is the link itself that must still be there, not just its
        // target.
        EXPECT_TRUE(RemoveRenameVerifyJobsExists(At("l")));
        EXPECT_TRUE(roles_.changes.removed_from_device.empty());
        ASSERT_EQ(unlink(At("l").c_str()), 0);
        core_.RunOnThread([&] { controller_->MakeTree(&hashes_, root_); });
    }
}

// ---------------------------------------------------------------------------
// RemoveUnknownPathJob

TEST_F(JobsTest, AnUnknownFolderIsDeletedWithWhatIsInIt) {
    ASSERT_EQ(mkdir(At("u").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(At("u/deep").c_str(), 0755), 0);
    RemoveRenameVerifyJobsWriteFile(At("u/deep/x.txt"), "x");
    // A link inside the unknown folder. Deleting the tree must remove the link but not walk
    // through it, or keep.txt outside would go too.
    ASSERT_EQ(symlink(outside_.path().c_str(), At("u/out").c_str()), 0);
    RemoveRenameVerifyJobsWriteFile(outside_.path() + "/keep.txt", "outside");
    // No entry exists for this path; the job works from the path and the expected type alone.
    Run<RemoveUnknownPathJob>(At("u"), kEntryFolder);
    EXPECT_FALSE(RemoveRenameVerifyJobsExists(At("u")));
    EXPECT_EQ(RemoveRenameVerifyJobsReadFile(outside_.path() + "/keep.txt"), "outside");
}

TEST_F(JobsTest, AnUnknownPathOutsideTheRootOrOfAnotherTypeStays) {
    RemoveRenameVerifyJobsWriteFile(outside_.path() + "/keep.txt", "outside");
    ASSERT_EQ(symlink(outside_.path().c_str(), At("link").c_str()), 0);
    ASSERT_EQ(mkdir(At("now_a_folder").c_str(), 0755), 0);
    // Each row fails for its own reason: a path plainly elsewhere, one that begins with the root's
    // text but climbs out through "..", one that leaves the root through a link, and a folder
    // where a file was expected. Comparing path prefixes would let the second and third through.
    const struct {
        std::string path;
        int32_t type;
    } rows[] = {
        {outside_.path() + "/keep.txt", kEntryFile},
        {At("../") + "keep.txt", kEntryFile},
        {At("link/keep.txt"), kEntryFile},
        {At("now_a_folder"), kEntryFile},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        Run<RemoveUnknownPathJob>(row.path, row.type);
    }
    // The first and third rows name this same file, once directly and once through the link, so
    // one check covers both.
    EXPECT_EQ(RemoveRenameVerifyJobsReadFile(outside_.path() + "/keep.txt"), "outside");
    EXPECT_TRUE(RemoveRenameVerifyJobsExists(At("now_a_folder")));
}

// ---------------------------------------------------------------------------
// RenameFileJob

TEST_F(JobsTest, ARenameMovesTheFileAndReportsBothEntries) {
    RemoveRenameVerifyJobsWriteFile(At("a.txt"), "mine");
    SyncFileEntry* source = Add("a.txt", kEntryFile, true);
    SyncFileEntry moved(*controller_->key, PathVector("b.txt", '/'), root_, kEntryFile);
    SyncFileEntry* target = nullptr;
    // Stands in for the tree's part of the rename. It inserts without RunOnThread, so it relies on
    // the job calling it on the controller thread.
    roles_.changes.rename = [&](const std::string&, const std::string&) {
        target = controller_->tree->Insert(moved);
        return target;
    };
    // The job holds a bare pointer to the callback. Run returns after the job is gone, so a local
    // is enough.
    RecordingCallback callback;
    Run<RenameFileJob>(uint64_t{7}, At("a.txt"), At("b.txt"), &callback);
    EXPECT_EQ(RemoveRenameVerifyJobsReadFile(At("b.txt")), "mine");
    EXPECT_FALSE(RemoveRenameVerifyJobsExists(At("a.txt")));
    ASSERT_EQ(roles_.changes.renames.size(), 1u);
    EXPECT_EQ(roles_.changes.renames[0], std::make_pair(At("a.txt"), At("b.txt")));
    ASSERT_EQ(callback.done.size(), 1u);
    EXPECT_EQ(callback.done[0].first, source);
    EXPECT_EQ(callback.done[0].second, target);
    // Needed beside the comparison above, which would also hold if both pointers were null.
    EXPECT_NE(target, nullptr);
    EXPECT_TRUE(callback.failed.empty());
    EXPECT_EQ(callback.last_folder, 7u);
}

// Every refusal and failure is reported once, and the disk is left as it was.
TEST_F(JobsTest, ARefusedOrFailedRenameChangesNothing) {
    RemoveRenameVerifyJobsWriteFile(At("src.txt"), "mine");
    Add("src.txt", kEntryFile, true);
    RemoveRenameVerifyJobsWriteFile(At("taken.txt"), "theirs");
    RemoveRenameVerifyJobsWriteFile(At("known.txt"), "known");
    Add("known.txt", kEntryFile, true);
    // Rows share src.txt because a refusal must leave it in place for the next one. taken.txt is
    // on disk but has no entry, so it serves both as an occupied destination and as a source the
    // tree does not know.
    const struct {
        const char* name;
        std::string source;
        std::string destination;
    } rows[] = {
        {"a file at the destination", At("src.txt"), At("taken.txt")},
        {"a live entry at the destination", At("src.txt"), At("known.txt")},
        {"no entry at the source", At("taken.txt"), At("free.txt")},
        {"a destination outside the root", At("src.txt"), outside_.path() + "/x.txt"},
        {"a destination climbing out", At("src.txt"), At("../x.txt")},
        {"the same path", At("src.txt"), At("src.txt")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new callback for each row, so a list of exactly one path proves a single report for
        // that row.
        RecordingCallback callback;
        Run<RenameFileJob>(uint64_t{1}, row.source, row.destination, &callback);
        EXPECT_EQ(callback.failed, std::vector<std::string>{row.source});
        EXPECT_TRUE(callback.done.empty());
    }
    // Checked after all the rows: the refusals come before the tree is asked to change anything.
    EXPECT_TRUE(roles_.changes.renames.empty());
    EXPECT_EQ(RemoveRenameVerifyJobsReadFile(At("src.txt")), "mine");
    EXPECT_EQ(RemoveRenameVerifyJobsReadFile(At("taken.txt")), "theirs");
    EXPECT_EQ(RemoveRenameVerifyJobsReadFile(At("known.txt")), "known");
    EXPECT_FALSE(RemoveRenameVerifyJobsExists(outside_.path() + "/x.txt"));
}

TEST_F(JobsTest, ARenameOntoADeletedEntryOrOfAnEntryWithoutFileIsAllowed) {
    RemoveRenameVerifyJobsWriteFile(At("f.txt"), "mine");
    Add("f.txt", kEntryFile, true);
    // Has an entry but no file. Once marked deleted it no longer blocks its path, unlike the live
    // known.txt of the test before.
    SyncFileEntry* gone = Add("gone.txt", kEntryFile, false);
    core_.RunOnThread(
        [&] { gone->SetDeletedLocally(*controller_->key, *roles_.reports.torrents); });
    // Not selected for download and never on disk: only the tree moves.
    SyncFileEntry* cloud = Add("cloud.txt", kEntryFile, false);
    core_.RunOnThread([&] { cloud->SetFlag(SyncFileEntry::kSelectedForDl, false); });
    for (const auto& [from, to] :
         {std::make_pair("f.txt", "gone.txt"), std::make_pair("cloud.txt", "cloud2.txt")}) {
        SCOPED_TRACE(from);
        RecordingCallback callback;
        Run<RenameFileJob>(uint64_t{1}, At(from), At(to), &callback);
        EXPECT_TRUE(callback.failed.empty());
        EXPECT_EQ(callback.done.size(), 1u);
    }
    EXPECT_EQ(RemoveRenameVerifyJobsReadFile(At("gone.txt")), "mine");
    // The entry moved without a file, so the job must not create one under the new name.
    EXPECT_FALSE(RemoveRenameVerifyJobsExists(At("cloud2.txt")));
    // Both cases reach the tree, including the one that had nothing to move on disk.
    EXPECT_EQ(roles_.changes.renames.size(), 2u);
}

TEST_F(JobsTest, AFolderWithoutWriteAccessRefusesRenames) {
    RemoveRenameVerifyJobsWriteFile(At("r.txt"), "mine");
    Add("r.txt", kEntryFile, true);
    std::shared_ptr<FolderKey> read_only =
        FolderKey::CreateFromSecret(controller_->key->GetSecret()->GetReadOnlySecretText());
    ASSERT_TRUE(read_only);
    // Confirms that the derived key cannot write; otherwise a failed rename below could have some
    // other cause.
    ASSERT_FALSE(read_only->CanWrite());
    // Swapped only now, after the entry went in under the key that can write, so the key is the
    // one thing that differs from a rename that works.
    controller_->key = read_only;
    RecordingCallback callback;
    Run<RenameFileJob>(uint64_t{1}, At("r.txt"), At("s.txt"), &callback);
    EXPECT_EQ(callback.failed.size(), 1u);
    EXPECT_TRUE(RemoveRenameVerifyJobsExists(At("r.txt")));
}

// ---------------------------------------------------------------------------
// VerifyFilesRemovedJob

TEST_F(JobsTest, RemovalsWaitForTheDriveAndMarkerCheck) {
    SyncMutexFile mutex(roles_.policy.settings);
    ASSERT_EQ(mkdir(At(".sync").c_str(), 0755), 0);
    mutex.Init(root_, ByteVector(std::string(16, '\x05').data(), 16), 0, true, {}, true);
    ASSERT_EQ(mutex.ErGetError(), 0);
    // The marker has to be there at first, or the second half would pass without the loss of the
    // marker playing a part.
    ASSERT_TRUE(RemoveRenameVerifyJobsExists(mutex.GetMarkerPath()));
    SyncFileEntry* folder = Add("f", kEntryFolder, false);
    FolderScanResult listed;
    listed.names = {"kept.txt"};

    // With the marker in place the listing is handed on as it came, under the folder's path.
    Run<VerifyFilesRemovedJob>(*controller_, folder, listed, &mutex);
    ASSERT_EQ(roles_.scans.verified_results.size(), 1u);
    EXPECT_EQ(roles_.scans.verified_results[0].first, "f");
    EXPECT_EQ(roles_.scans.verified_results[0].second.names, listed.names);

    // The marker is gone (a replaced folder, an unmounted drive): nothing
    // goes on to be removed.
    ASSERT_EQ(unlink(mutex.GetMarkerPath().c_str()), 0);
    // This run has no folder entry. The single result counted below is still the one from the
    // first run.
    Run<VerifyFilesRemovedJob>(*controller_, nullptr, listed, &mutex);
    EXPECT_EQ(roles_.scans.verified_results.size(), 1u);
    EXPECT_NE(mutex.ErGetError(), 0);
}

// ---------------------------------------------------------------------------
// VerifyRenameJob

class VerifyRenameTest : public JobsTest {
protected:
    // Reads the disk at each call, so the file must exist by then for the id to mean anything.
    SyncFileInfo::FileID IdOf(const std::string& relative) {
        return SyncFileInfo::Create(At(relative)).GetFileID();
    }
    // Clears the records first, so the expectations after a call concern that call alone.
    void Verify(const SyncFileInfo::FileID& id, const ScanRequest& request = {}) {
        roles_.scans.scanned_paths.clear();
        roles_.scans.verified_renames.clear();
        Run<VerifyRenameJob>(*controller_, At("old.txt"), At("new.txt"), id, request);
    }
    // Compares the whole list: both paths, old before new, and no other scan.
    bool Rescanned() const {
        return roles_.scans.scanned_paths == std::vector<std::string>{At("old.txt"), At("new.txt")};
    }
};

TEST_F(VerifyRenameTest, AConfirmedRenameIsHandedOn) {
    // The state a finished rename leaves behind: the tree still has the old name, while the disk
    // has only the new one.
    Add("old.txt", kEntryFile, false);
    RemoveRenameVerifyJobsWriteFile(At("new.txt"), "x");
    Verify(IdOf("new.txt"));
    ASSERT_EQ(roles_.scans.verified_renames.size(), 1u);
    EXPECT_EQ(roles_.scans.verified_renames[0], std::make_pair(At("old.txt"), At("new.txt")));
    EXPECT_TRUE(roles_.scans.scanned_paths.empty());
}

TEST_F(VerifyRenameTest, AnyDoubtCancelsAndRescansBothPaths) {
    const struct {
        const char* name;
        bool source_there;
        bool destination_there;
        bool other_id;
    } rows[] = {
        {"the source is still there", true, true, false},
        {"the destination is gone", false, false, false},
        {"the destination is another file", false, true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The results are ignored because in the first round neither file exists yet.
        unlink(At("old.txt").c_str());
        unlink(At("new.txt").c_str());
        // Created while new.txt may exist beside it. Two files present at once cannot share an id,
        // so the mismatch in the last row is certain.
        RemoveRenameVerifyJobsWriteFile(At("other.txt"), "o");
        if (row.source_there) RemoveRenameVerifyJobsWriteFile(At("old.txt"), "x");
        if (row.destination_there) RemoveRenameVerifyJobsWriteFile(At("new.txt"), "x");
        const SyncFileInfo::FileID id =
            row.other_id ? IdOf("other.txt") : SyncFileInfo::FileID(1, 1);
        // The first row passes the true id of new.txt, so only the surviving source can cancel it.
        // The second has no file to read an id from and passes the fixed (1, 1). The third passes
        // the id of other.txt.
        Verify(row.destination_there && !row.other_id ? IdOf("new.txt") : id);
        EXPECT_TRUE(roles_.scans.verified_renames.empty());
        EXPECT_TRUE(Rescanned());
    }
}

TEST_F(VerifyRenameTest, AnEntryReplacedMeanwhileCancels) {
    RemoveRenameVerifyJobsWriteFile(At("new.txt"), "x");
    // The job saw no entry at the source; one appears before it completes.
    std::atomic<bool> gone{false};
    // Run would queue the job as soon as it is built. Here the entry has to appear between the two
    // steps, and doing all three in one call keeps the job from starting before the insert.
    core_.RunOnThread([&] {
        auto job = std::make_unique<RemoveRenameVerifyJobsWatched<VerifyRenameJob>>(
            gone, *controller_, At("old.txt"), At("new.txt"), IdOf("new.txt"), ScanRequest{});
        controller_->tree->Insert(
            SyncFileEntry(*controller_->key, PathVector("old.txt", '/'), root_, kEntryFile));
        controller_->GetJobQueue().QueueEntryJob(std::move(job));
    });
    ASSERT_TRUE(gates::WaitUntil([&] { return gone.load(); }));
    core_.RunOnThread([] {});
    EXPECT_TRUE(roles_.scans.verified_renames.empty());
    EXPECT_TRUE(Rescanned());
}

TEST_F(VerifyRenameTest, ACancelledScanDropsTheJob) {
    RemoveRenameVerifyJobsWriteFile(At("old.txt"), "x");
    auto state = std::make_shared<SharedScanState>();
    state->record.status = ScanHistoryRecord::kInterrupted;
    ScanRequest request;
    request.priority = 3;
    // The pointer shares ownership of the whole state but points at the record inside it, so the
    // record stays valid as long as the request does.
    request.record = std::shared_ptr<ScanHistoryRecord>(state, &state->record);
    // Built only to read its priority and never queued: the job takes the 3 from the request.
    EXPECT_EQ(VerifyRenameJob(*controller_, At("old.txt"), At("new.txt"), IdOf("old.txt"), request)
                  .GetPriority(),
              3);
    // old.txt is still on disk, which would normally cancel the rename and rescan both paths. An
    // interrupted scan ends the job before that, so not even a rescan is asked for.
    Verify(IdOf("old.txt"), request);
    EXPECT_TRUE(roles_.scans.verified_renames.empty());
    EXPECT_TRUE(roles_.scans.scanned_paths.empty());
}

}  // namespace
