/*
 * Checks when a job renames an entry's file from a conflict name to the name the controller
 * resolves, and when it leaves the file alone. The tests that use Fix insert an entry, give it a
 * disk name, put a real file in the temporary folder and set disk_.resolve to the wanted name. Fix
 * then queues the job and waits for its destruction. Entries are touched on the core thread
 * through RunOnThread, while files are read directly from the test thread. The last test goes
 * through FixConflictName instead, which queues the job itself.
 */
#include "sync/fs/jobs/fix_conflict_name_job.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "sync/fs/sync_file_entry.h"
#include "sync/keys/hash_provider.h"
#include "sync/util/file_kinds.h"
#include "sync/util/files/folder_root.h"
#include "sync/util/files/path_queries.h"
#include "tests/fs/entry_test_util.h"
#include "tests/fs/jobs/job_role_fakes.h"
#include "tests/support/gates.h"
#include "tests/support/temp_folder.h"

namespace {

// Tells when it is gone.
class WatchedJob : public FixConflictNameJob {
public:
    // Both flags are held by reference, so they must outlive the job, which writes them as it is
    // destroyed.
    WatchedJob(const SyncFileEntry& entry, std::atomic<bool>& gone, std::atomic<bool>& renamed)
        : FixConflictNameJob(entry), gone_(gone), renamed_(renamed) {}
    ~WatchedJob() override {
        // The result is stored before gone_, because the waiting thread reads it as soon as it
        // sees gone_ true. The base class part is still intact here, since a derived destructor
        // runs first.
        renamed_ = IsRenameDone();
        gone_ = true;
    }

private:
    std::atomic<bool>& gone_;
    std::atomic<bool>& renamed_;
};

// The stream is a temporary, so it is flushed and closed when the statement ends and the text is
// on disk before the caller goes on.
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

// A file that can't be opened reads as an empty string, so comparing with a non-empty text also
// checks that the file exists.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class FixConflictNameJobTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.path().empty());
        controller_->key = entrytest::KeyOf(SyncSecret::GenerateA());
        controller_->MakeTree(&hashes_, folder_.path());
        // The root opens the same folder the tree was made for; FakeFolderDisk hands it to the
        // jobs through GetFolderRoot.
        controller_->root = FolderRoot::Open(folder_.path());
        ASSERT_NE(controller_->root, nullptr);
    }
    void TearDown() override {
        // The tree goes on the core thread, before the fixture's members are destroyed. hashes_,
        // whose address was given to MakeTree, is declared last and so would be destroyed first.
        core_.RunOnThread([&] { controller_->tree.reset(); });
    }

    // The returned pointer belongs to the tree's entry; it is good until the test removes the node
    // or TearDown drops the tree.
    SyncFileEntry* Add(const std::string& path, int32_t type) {
        SyncFileEntry* entry = nullptr;
        core_.RunOnThread([&] {
            entry = controller_->tree->Insert(
                SyncFileEntry(*controller_->key, PathVector(path, '/'), folder_.path(), type));
        });
        return entry;
    }
    std::string At(const std::string& relative) const { return folder_.path() + "/" + relative; }
    // Runs a job for the entry to its end; whether it renamed.
    bool Fix(SyncFileEntry* entry) {
        std::atomic<bool> gone{false}, renamed{false};
        auto job = std::make_unique<WatchedJob>(*entry, gone, renamed);
        auto holder = std::make_shared<std::unique_ptr<FilesControllerJob>>(std::move(job));
        // The job is moved out so that Fix keeps no ownership. If holder still owned it, the
        // destructor would not run before Fix returned and the wait below could not succeed.
        core_.RunOnThread([&] { controller_->GetJobQueue().QueueEntryJob(std::move(*holder)); });
        // Waiting for destruction rather than for a new file name covers a job that skips the
        // rename as well as one that does it.
        EXPECT_TRUE(gates::WaitUntil([&] { return gone.load(); }));
        return renamed;
    }

    TempFolder folder_;
    JobTestCore core_{2};
    // Declaration order matters: the controller is built from core_, and the three fakes below are
    // made by the controller.
    std::shared_ptr<FakeEntryJobController> controller_ =
        std::make_shared<FakeEntryJobController>(core_);
    FakeStoreTraits& store_ = controller_->Make<FakeStoreTraits>();
    FakeFolderDisk& disk_ = controller_->Make<FakeFolderDisk>();
    FakeTreeChanges& changes_ = controller_->Make<FakeTreeChanges>();
    HashProvider hashes_;
};

TEST_F(FixConflictNameJobTest, AFileGetsTheNameTheControllerNowResolves) {
    const struct {
        const char* resolved;
        bool keeps_disk_name;
    } rows[] = {
        {"a.txt", false},     // the canonical name: the entry loses its own disk name
        {"a (2).txt", true},  // another conflict name, now the entry's disk name
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.resolved);
        SyncFileEntry* entry = Add("a.txt", kEntryFile);
        ASSERT_NE(entry, nullptr);
        core_.RunOnThread([&] { entry->SetNameOnDisk("a.Conflict.txt"); });
        WriteFile(At("a.Conflict.txt"), "mine");
        const std::string resolved = row.resolved;
        disk_.resolve = [resolved](const SyncFileEntry&) { return resolved; };
        // The counter runs on across the rows, so each row compares with its own start: 0 to 1 in
        // the first, 1 to 2 in the second.
        const int changes = changes_.changes.load();

        EXPECT_TRUE(Fix(entry));
        EXPECT_EQ(ReadFile(At(row.resolved)), "mine");
        EXPECT_TRUE(IsPathMissing(At("a.Conflict.txt")));
        core_.RunOnThread([&] {
            EXPECT_EQ(entry->HasNameOnDisk(), row.keeps_disk_name);
            // In the first row the entry has no disk name of its own, and GetNameOnDisk is
            // expected to give the canonical a.txt.
            EXPECT_EQ(entry->GetNameOnDisk(), row.resolved);
        });
        EXPECT_EQ(changes_.changes.load(), changes + 1);
        // File and node are both removed because the next row inserts a.txt again and needs a
        // fresh start.
        ASSERT_EQ(unlink(At(row.resolved).c_str()), 0);
        core_.RunOnThread([&] { controller_->tree->RemoveNode(entry->GetNode()); });
    }
}

TEST_F(FixConflictNameJobTest, AnEntryWhoseNameIsRightAlreadyIsSkipped) {
    SyncFileEntry* entry = Add("b.txt", kEntryFile);
    core_.RunOnThread([&] { entry->SetNameOnDisk("b.Conflict.txt"); });
    WriteFile(At("b.Conflict.txt"), "x");
    // The resolved name equals the present disk name, so there is nothing to rename and no change
    // to report.
    disk_.resolve = [](const SyncFileEntry&) { return std::string("b.Conflict.txt"); };
    EXPECT_FALSE(Fix(entry));
    EXPECT_FALSE(IsPathMissing(At("b.Conflict.txt")));
    EXPECT_EQ(changes_.changes.load(), 0);
}

// Nothing is renamed onto a path that is taken, and a placeholder never goes
// beside its real file; the tree keeps the old name on disk.
TEST_F(FixConflictNameJobTest, ATakenTargetOrAPlaceholderBesideItsFileIsLeftAlone) {
    const struct {
        const char* name;
        bool placeholder;
    } rows[] = {
        {"a file holds the name", false},
        {"a placeholder beside its real file", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SyncFileEntry* entry = Add("c.txt", kEntryFile);
        std::string before;
        core_.RunOnThread([&] {
            entry->SetNameOnDisk("c.Conflict.txt");
            if (row.placeholder) {
                entry->SetSelectedForDownload(false);
                entry->SetPlaceholder(true);
            }
            // Read after the flags are set, since they decide whether the path on disk carries the
            // placeholder extension.
            before = entry->GetPathOnDisk();
        });
        EXPECT_EQ(HasPlaceholderExtension(before), row.placeholder);
        WriteFile(before, "moved?");
        WriteFile(At("c.txt"), "real");
        disk_.resolve = [](const SyncFileEntry&) { return std::string("c.txt"); };

        EXPECT_FALSE(Fix(entry));
        EXPECT_EQ(ReadFile(At("c.txt")), "real");
        EXPECT_EQ(ReadFile(before), "moved?");
        // Cutting the plain conflict path off the front of `before` leaves the placeholder
        // extension, so this is where the placeholder would have landed. In the first row the cut
        // leaves nothing and the path is c.txt itself, which exists; hence the second condition.
        EXPECT_TRUE(IsPathMissing(At("c.txt") + before.substr(At("c.Conflict.txt").size())) ||
                    !row.placeholder);
        core_.RunOnThread([&] { EXPECT_EQ(entry->GetNameOnDisk(), "c.Conflict.txt"); });
        EXPECT_EQ(changes_.changes.load(), 0);
        ASSERT_EQ(unlink(At("c.txt").c_str()), 0);
        ASSERT_EQ(unlink(before.c_str()), 0);
        core_.RunOnThread([&] { controller_->tree->RemoveNode(entry->GetNode()); });
    }
}

TEST_F(FixConflictNameJobTest, ARenameNeverFollowsALinkOutOfTheFolder) {
    TempFolder outside;
    WriteFile(outside.path() + "/d.Conflict.txt", "outside");
    // The tree knows sub as a folder while the disk has a link there, so a rename by plain path
    // would act in the outside folder.
    ASSERT_EQ(symlink(outside.path().c_str(), At("sub").c_str()), 0);
    ASSERT_NE(Add("sub", kEntryFolder), nullptr);
    SyncFileEntry* entry = Add("sub/d.txt", kEntryFile);
    ASSERT_NE(entry, nullptr);
    core_.RunOnThread([&] { entry->SetNameOnDisk("d.Conflict.txt"); });
    disk_.resolve = [](const SyncFileEntry&) { return std::string("d.txt"); };
    EXPECT_FALSE(Fix(entry));
    EXPECT_EQ(ReadFile(outside.path() + "/d.Conflict.txt"), "outside");
    EXPECT_TRUE(IsPathMissing(outside.path() + "/d.txt"));
}

TEST_F(FixConflictNameJobTest, DeletingTheClashingEntryQueuesOneFixForTheSibling) {
    SyncFileEntry* deleted = Add("E.txt", kEntryFile);
    SyncFileEntry* other = Add("e.txt", kEntryFile);
    SyncFileEntry* unrelated = Add("f.txt", kEntryFile);
    ASSERT_TRUE(deleted && other && unrelated);
    core_.RunOnThread([&] {
        // All three are on disk.
        for (SyncFileEntry* entry : {deleted, other, unrelated}) {
            entry->SetState(SyncFileEntry::kStateCreated);
            entry->SetFlag(SyncFileEntry::kExistsOnDisk, true);
        }
        other->SetNameOnDisk("e.Conflict.txt");
        unrelated->SetNameOnDisk("f.Conflict.txt");
    });
    WriteFile(At("e.Conflict.txt"), "e");
    // Each entry resolves to its canonical name, as though no clash were left; for `other` that is
    // e.txt.
    disk_.resolve = [](const SyncFileEntry& entry) { return entry.GetName(); };
    bool queued = false;
    // The entry passed in is the one whose name goes away. It is still in the tree during the
    // call, and its sibling differs from it only in case.
    core_.RunOnThread([&] { queued = FixConflictName(*controller_, *deleted); });
    EXPECT_TRUE(queued);
    EXPECT_TRUE(gates::WaitUntil([&] { return !IsPathMissing(At("e.txt")); }));
    // The new name on disk doesn't by itself show that the tree was told, so the counter is
    // awaited too before the entries are read.
    EXPECT_TRUE(gates::WaitUntil([&] { return changes_.changes.load() == 1; }));
    core_.RunOnThread([&] {
        EXPECT_FALSE(other->HasNameOnDisk());
        EXPECT_TRUE(unrelated->HasNameOnDisk());
    });
}

}  // namespace
