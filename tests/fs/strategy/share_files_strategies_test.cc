// The web-selective and share-files strategies: what the user's selection, a
// local removal, a switch to selective mode and a peer's new entry do to the
// folder's entries, and which partial downloads a removed share-files folder
// deletes.
#include "sync/fs/strategy/share_files_strategies.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sync/util/files/folder_root.h"
#include "tests/fs/strategy/strategy_test_fixture.h"
#include "tests/support/temp_folder.h"

namespace {

using Strings = std::vector<std::string>;

// The two web-selective strategies differ in how the selection is queued.
struct WebVariant {
    // Becomes the suffix of the generated test names, so it may hold only letters and digits and
    // must differ between the variants.
    const char* name;
    // Picks the class in MakeStrategy and, in the removal test, the expected scope: "all" for a
    // writable folder, "this" for one that only receives.
    bool writable;
    // Last word of the fake controller's QueueStrategyMessage record: "job" for the read-write
    // class, "message" for the read-only one.
    const char* queued_as;
};

// Each TEST_P below runs once per WebVariant. The controller and the key come from the base
// fixture; tests act on the strategy and then read what it recorded in the controller's calls and
// messages.
class WebSelectiveTest : public strategytest::StrategyTest,
                         public testing::WithParamInterface<WebVariant> {
protected:
    void SetUp() override {
        StrategyTest::SetUp();
        MakeStrategy();
    }
    // A fresh strategy over a fresh, empty folder.
    void MakeStrategy() {
        // The strategy is given a plain pointer to this controller, so the controller must be made
        // first. A new one also starts with no recorded calls or entries, which lets one test run
        // several cases on the same path.
        controller_ = std::make_unique<strategytest::FakeStrategyController>("/root", key_);
        controller_->selective = true;
        // The class is built directly, not through the factory, so these tests do not depend on
        // how a folder's settings choose a strategy.
        if (GetParam().writable)
            strategy_ = std::make_unique<WebSelectiveRWStrategy>(controller_.get());
        else
            strategy_ = std::make_unique<WebSelectiveROStrategy>(controller_.get());
    }
    // Entries start out selected, so both flags are cleared to get one that is known but neither
    // wanted nor on disk. Null is passed through when the entry could not be added, and callers
    // assert on it.
    SyncFileEntry* AddUnselected(const std::string& path, int32_t type) {
        // The two numbers are the file's pieces and the pieces held: 2 and 0 make a file of which
        // nothing has arrived.
        SyncFileEntry* entry = type == kEntryFile ? AddSized(path, 2, 0) : Add(path, type);
        if (entry) {
            entry->SetSelectedForDownload(false);
            entry->SetExistsOnDisk(false);
        }
        return entry;
    }
    // Runs what the strategy queued, as the folder's entry queue would.
    void RunQueuedMessages() {
        // The cast is unchecked, so this may run only while every queued message is a
        // SelectForDownloadMessage. A test that queues another kind must not use this helper.
        for (auto& message : controller_->messages)
            static_cast<SelectForDownloadMessage&>(*message).Select();
        // Emptied so that a second run does not repeat old selections. The recorded calls stay,
        // because the tests check them afterwards.
        controller_->messages.clear();
    }
    // A peer's version of the path, detached from the tree.
    SyncFileEntry Remote(const std::string& path, int32_t type) {
        return SyncFileEntry(*key_, PathVector(path, '/'), "/root", type);
    }

    // As a member of the derived fixture it is destroyed before the base's controller, to which it
    // holds a pointer.
    std::unique_ptr<FilesControllerStrategy> strategy_;
};

// Selection has two steps: SelectForDownload only queues a message, and the message's Select
// changes the entries. The test checks the state between the two and then after the second.
TEST_P(WebSelectiveTest, SelectingADeepFileSelectsItsParentsAndNothingElse) {
    SyncFileEntry* a = AddUnselected("a", kEntryFolder);
    SyncFileEntry* b = AddUnselected("a/b", kEntryFolder);
    SyncFileEntry* file = AddUnselected("a/b/f.bin", kEntryFile);
    SyncFileEntry* sibling = AddUnselected("a/b/other.bin", kEntryFile);
    SyncFileEntry* top = AddUnselected("top.bin", kEntryFile);
    ASSERT_TRUE(a && b && file && sibling && top);

    // True means the request was accepted, not that the file is selected yet.
    EXPECT_TRUE(strategy_->SelectForDownload(file));
    // Nothing changes before the selection's turn in the queue.
    EXPECT_EQ(controller_->calls,
              Strings{std::string("QueueStrategyMessage a/b/f.bin ") + GetParam().queued_as});
    EXPECT_FALSE(file->IsSelectedForDownload());

    RunQueuedMessages();

    for (SyncFileEntry* entry : {a, b, file}) {
        EXPECT_TRUE(entry->IsSelectedForDownload()) << entry->GetPath();
        // The parents get the flag as well as the file, since each of the three has its own apply
        // job still to run.
        EXPECT_TRUE(entry->HasFlag(SyncFileEntry::kPendingDiskOperation)) << entry->GetPath();
    }
    // The sibling shares both parents with the chosen file, so this fails if selecting a parent on
    // the way up also selected its subtree.
    EXPECT_FALSE(sibling->IsSelectedForDownload());
    EXPECT_FALSE(top->IsSelectedForDownload());
    // Outermost first: each apply job finds its folder made.
    EXPECT_EQ(controller_->PathsOf("QueueFixFSErrorJob"),
              (Strings{"a keep", "a/b keep", "a/b/f.bin keep"}));
    // Only a folder asks for what arrives in it later.
    EXPECT_FALSE(b->HasFlag(SyncFileEntry::kSelectChildrenForDl));
    EXPECT_TRUE(LogHasLine(Line("Entry \"a/b\" is now selected for download")));
}

TEST_P(WebSelectiveTest, SelectingAFolderSelectsItsSubtreeAndWhatArrivesInItLater) {
    SyncFileEntry* dir = AddUnselected("dir", kEntryFolder);
    SyncFileEntry* inside = AddUnselected("dir/in.bin", kEntryFile);
    SyncFileEntry* gone = AddUnselected("dir/gone.bin", kEntryFile);
    AddUnselected("elsewhere", kEntryFolder);
    ASSERT_TRUE(dir && inside && gone);
    // Deleted before the selection, so that the walk over the folder's subtree meets an entry it
    // has to pass over when queuing jobs.
    gone->SetDeletedLocally(*key_, *controller_->torrents);

    ASSERT_TRUE(strategy_->SelectForDownload(dir));
    RunQueuedMessages();

    EXPECT_TRUE(dir->IsSelectedForDownload());
    EXPECT_TRUE(inside->IsSelectedForDownload());
    // This flag on the folder is what later makes ApplyRemoteSelection mark a new child as
    // selected, as the log line checked below says.
    EXPECT_TRUE(dir->HasFlag(SyncFileEntry::kSelectChildrenForDl));
    // A deleted entry has nothing to bring to disk.
    EXPECT_EQ(controller_->PathsOf("QueueFixFSErrorJob"), (Strings{"dir keep", "dir/in.bin keep"}));

    // A peer's new file in the selected folder arrives selected; one
    // elsewhere arrives unselected.
    SyncFileEntry later = Remote("dir/later.bin", kEntryFile);
    // Cleared first, so that the selection seen after the call can only have come from the call.
    later.SetSelectedForDownload(false);
    strategy_->ApplyRemoteSelection(nullptr, later);
    EXPECT_TRUE(later.IsSelectedForDownload());
    EXPECT_TRUE(
        LogHasLine(Line("Mark remote entry \"dir/later.bin\" as selected for dl - parent "
                        "has select_children_for_dl flag")));

    SyncFileEntry other = Remote("elsewhere/new.bin", kEntryFile);
    // The opposite start from the case above: this entry is selected by default, so the call has
    // to clear it. The "elsewhere" folder was never selected and gives no reason to keep it.
    ASSERT_TRUE(other.IsSelectedForDownload());
    strategy_->ApplyRemoteSelection(nullptr, other);
    EXPECT_FALSE(other.IsSelectedForDownload());
}

// A null entry is refused with false and leaves no recorded call, while an already selected file
// is accepted with true and then changes nothing.
TEST_P(WebSelectiveTest, ASelectionOfNothingOrOfASelectedFileDoesNothing) {
    EXPECT_FALSE(strategy_->SelectForDownload(nullptr));
    EXPECT_TRUE(controller_->calls.empty());

    SyncFileEntry* dir = AddUnselected("dir", kEntryFolder);
    SyncFileEntry* file = AddSized("dir/f.bin", 2, 2);
    // The file is selected inside an unselected folder, a mix that would show whether the parents
    // are still walked when the file itself needs no change.
    ASSERT_TRUE(dir && file && file->IsSelectedForDownload());
    ASSERT_TRUE(strategy_->SelectForDownload(file));
    RunQueuedMessages();
    // The parent stays unselected: a file that is already selected does not bring its parents
    // along, unlike the newly selected file in the first test.
    EXPECT_FALSE(dir->IsSelectedForDownload());
    EXPECT_EQ(controller_->CountPrefix("QueueFixFSErrorJob"), 0);
    EXPECT_EQ(controller_->Count("MarkChanged"), 0);
}

// With web selection, deleting a local copy means "not wanted here" rather than "deleted for
// everyone", so the entries must stay in the created state.
TEST_P(WebSelectiveTest, ALocalRemovalOnlyDeselects) {
    SyncFileEntry* dir = Add("dir", kEntryFolder);
    SyncFileEntry* held = AddSized("dir/held.bin", 2, 2);
    SyncFileEntry* sub = Add("dir/sub", kEntryFolder);
    ASSERT_TRUE(dir && held && sub);

    // Only the folder is reported, yet the checks below expect the whole subtree to be deselected.
    strategy_->OnLocalFileRemoved(SyncFileInfo(), dir);

    for (SyncFileEntry* entry : {dir, held, sub}) {
        EXPECT_EQ(entry->GetState(), SyncFileEntry::kStateCreated) << entry->GetPath();
        EXPECT_FALSE(entry->IsSelectedForDownload()) << entry->GetPath();
    }
    // What was removed held the content: none of it is counted as here.
    EXPECT_EQ(held->GetHaveCount(), 0u);
    // The file started with 2 of 2 pieces. If the count survived the removal, the entry would
    // still pass for downloaded although its data is gone.
    EXPECT_FALSE(held->IsDownloaded(true));
    // No other device is told; the apply jobs take what is left locally.
    EXPECT_EQ(controller_->CountPrefix("Removed"), 0);
    EXPECT_EQ(controller_->CountPrefix("QueueRemovePathJob"), 0);
    // PathsOf goes by the whole call name, so the job queued for "dir" does not show up here. The
    // file and the top folder are queued through different calls, and "dir/sub" gets neither.
    EXPECT_EQ(controller_->PathsOf("QueueFixFSError"), Strings{"dir/held.bin"});
    EXPECT_EQ(controller_->PathsOf("QueueFixFSErrorJob"), Strings{"dir keep"});

    // Cleared so that the emptiness check covers only the call with a null entry.
    controller_->calls.clear();
    strategy_->OnLocalFileRemoved(SyncFileInfo(), nullptr);
    EXPECT_TRUE(controller_->calls.empty());
}

// The four entries cover the cases of the switch: a folder, a complete file (2 of 2 pieces), a
// partial one (1 of 4) and a deleted one.
TEST_P(WebSelectiveTest, SwitchingToSelectiveModeDeselectsWhatIsNotDownloaded) {
    SyncFileEntry* dir = Add("dir", kEntryFolder);
    SyncFileEntry* held = AddSized("dir/held.bin", 2, 2);
    SyncFileEntry* partial = AddSized("dir/partial.bin", 4, 1);
    SyncFileEntry* deleted = AddSized("dir/deleted.bin", 2, 0);
    ASSERT_TRUE(dir && held && partial && deleted);
    deleted->SetDeletedLocally(*key_, *controller_->torrents);

    strategy_->OnSelectiveSyncModeChanged();

    EXPECT_TRUE(dir->IsSelectedForDownload());
    EXPECT_TRUE(held->IsSelectedForDownload());
    // One piece of four is not a download, so the file loses its selection, while the complete
    // file beside it keeps its own.
    EXPECT_FALSE(partial->IsSelectedForDownload());
    EXPECT_TRUE(partial->HasFlag(SyncFileEntry::kPendingDiskOperation));
    // Its partial data goes with its apply job.
    EXPECT_EQ(controller_->PathsOf("QueueFixFSErrorJob"), Strings{"dir/partial.bin drop"});
    EXPECT_EQ(controller_->Count("MarkChanged"), 3);
    // The placeholder names stay as they are: no placeholders here.
    EXPECT_EQ(controller_->CountPrefix("EnablePlaceholdersFeed"), 0);
}

// (local entry's state and selection, remote created) -> remote selected.
struct RemoteCase {
    const char* name;
    int local;  // 0: none, 1: created and selected, 2: created unselected, 3: deleted
    // False turns the peer's entry into a deleted one before the call.
    bool remote_created;
    // The first four rows start from the opposite of the expected answer, so a call that did
    // nothing would fail them. The last two expect the starting value to be kept.
    bool remote_selected_before;
    bool expected;
};

TEST_P(WebSelectiveTest, APeersEntryTakesTheLocalSelectionOrArrivesUnselected) {
    const RemoteCase cases[] = {
        {"new entry", 0, true, true, false},
        {"selected here", 1, true, false, true},
        {"unselected here", 2, true, true, false},
        {"deleted here, created there", 3, true, true, false},
        {"deleted there: left as it is (selected)", 1, false, true, true},
        {"deleted there: left as it is (unselected)", 2, false, false, false},
    };
    for (const RemoteCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case uses the path f.txt, so each needs an empty folder; otherwise the entry of
        // the previous case would still be there.
        MakeStrategy();
        SyncFileEntry* local = nullptr;
        if (c.local != 0) {
            local = Add("f.txt", kEntryEmptyFile);
            ASSERT_TRUE(local);
            // Only case 1 leaves the entry selected. Case 3 is therefore unselected as well as
            // deleted.
            local->SetSelectedForDownload(c.local == 1);
            if (c.local == 3) local->SetDeletedLocally(*key_, *controller_->torrents);
        }
        SyncFileEntry remote = Remote("f.txt", kEntryEmptyFile);
        if (!c.remote_created) remote.SetDeletedLocally(*key_, *controller_->torrents);
        // Set after the deletion, so that the starting value is the table's whatever the deletion
        // did to the flag.
        remote.SetSelectedForDownload(c.remote_selected_before);
        strategy_->ApplyRemoteSelection(local, remote);
        EXPECT_EQ(remote.IsSelectedForDownload(), c.expected);
    }
}

// There is no local entry for the stream, and the rule for new entries would leave it unselected.
// Its parent here is a file, and that file's own selection is enough; no select-children flag is
// set on it.
TEST_P(WebSelectiveTest, AStreamOfASelectedFileArrivesSelected) {
    SyncFileEntry* file = Add("f.txt", kEntryEmptyFile);
    ASSERT_TRUE(file && file->IsSelectedForDownload());
    SyncFileEntry stream = Remote("f.txt/user.tag", kEntryStream);
    strategy_->ApplyRemoteSelection(nullptr, stream);
    EXPECT_TRUE(stream.IsSelectedForDownload());
    EXPECT_TRUE(
        LogHasLine(Line("Mark remote entry \"f.txt/user.tag\" as selected for dl - it's "
                        "a stream and parent is selected for dl")));
}

TEST_P(WebSelectiveTest, ARemoveCommandTakesTheLocalCopyOff) {
    SyncFileEntry* file = AddSized("f.bin", 2, 2);
    ASSERT_TRUE(file);
    strategy_->RequestRemoval(file, true);
    // A folder that only receives cannot delete for the others.
    EXPECT_EQ(controller_->PathsOf("QueueRemovePathJob"),
              Strings{GetParam().writable ? "f.bin all" : "f.bin this"});
}

// The lambda turns the variant's name into the test suffix, so a failure reads as .../ReadWrite or
// .../ReadOnly instead of an index.
INSTANTIATE_TEST_SUITE_P(Variants, WebSelectiveTest,
                         testing::Values(WebVariant{"ReadWrite", true, "job"},
                                         WebVariant{"ReadOnly", false, "message"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- share-files: a removed folder's partial downloads ---------------------------

class ShareFilesCleanupTest : public strategytest::StrategyTest {
protected:
    void SetUp() override {
        StrategyTest::SetUp();
        ASSERT_TRUE(temp_.ok());
        controller_ = std::make_unique<strategytest::FakeStrategyController>(temp_.path(), key_);
        controller_->is_virtual = true;
        // The cleanup needs an open root: without one OnFolderRemoved queues no work, which the
        // last test of this fixture relies on.
        controller_->folder_root = FolderRoot::Open(temp_.path());
        ASSERT_TRUE(controller_->folder_root);
        // The partial downloads live below .sync, and an ofstream does not create missing
        // directories, so AddWithPartial would write nothing without this.
        ASSERT_EQ(mkdir(temp_.Path(".sync").c_str(), 0700), 0);
        strategy_ = std::make_unique<ShareFilesROStrategy>(controller_.get());
    }
    // A file of the folder with a partial download on disk.
    SyncFileEntry* AddWithPartial(const std::string& name, uint32_t have, bool running) {
        // Each file is 4 pieces of 65536 bytes, so a have count of 1 is a partial download and 4 a
        // finished one.
        SyncFileEntry detached(*key_, PathVector(name, '/'), temp_.path(), entrytest::Sha1(name), 4,
                               4 * 65536, kEntryFile);
        SyncFileEntry* entry = controller_->GetFolderTree().Insert(detached);
        if (!entry) return nullptr;
        entry->SetHaveCount(have, -1);
        entry->SetDownloading(running);
        // The temporary stream closes at the end of the statement, so the file is on disk before
        // the entry is returned. Its text is arbitrary: the tests vary the entry's state, not the
        // content.
        std::ofstream(PartialOf(*entry)) << "partial";
        return entry;
    }
    std::string PartialOf(const SyncFileEntry& entry) const {
        return entry.GetTempPath('/', ".sync");
    }
    // Uses lstat so that a symlink counts as existing in its own right, whether or not its target
    // does. Any lstat failure reads as "not there".
    static bool Exists(const std::string& path) {
        struct stat status {};
        return lstat(path.c_str(), &status) == 0;
    }

    TempFolder temp_{"share_files"};
    std::unique_ptr<ShareFilesROStrategy> strategy_;
};

// Each entry that must survive differs from the running one in what protects it: idle is not
// downloading, finished has 4 of 4 pieces, and unselected is not wanted.
TEST_F(ShareFilesCleanupTest, RemovingTheFolderDeletesOnlyThePartialsOfRunningDownloads) {
    SyncFileEntry* running = AddWithPartial("running.bin", 1, true);
    SyncFileEntry* idle = AddWithPartial("idle.bin", 1, false);
    SyncFileEntry* finished = AddWithPartial("finished.bin", 4, true);
    SyncFileEntry* unselected = AddWithPartial("unselected.bin", 0, true);
    ASSERT_TRUE(running && idle && finished && unselected);
    unselected->SetSelectedForDownload(false);
    // A plain file with no entry in the tree, to show that the cleanup goes by entries and does
    // not empty the folder.
    std::ofstream(temp_.Path("user.txt")) << "mine";

    strategy_->OnFolderRemoved();
    // Nothing is deleted on the core thread.
    ASSERT_EQ(controller_->drive_work.size(), 1u);
    EXPECT_TRUE(Exists(PartialOf(*running)));
    // Runs the queued work by hand, in place of the drive thread, so the checks below see its
    // result at once.
    controller_->drive_work.front()();

    EXPECT_FALSE(Exists(PartialOf(*running)));
    EXPECT_TRUE(Exists(PartialOf(*idle)));
    EXPECT_TRUE(Exists(PartialOf(*finished)));
    EXPECT_TRUE(Exists(PartialOf(*unselected)));
    EXPECT_TRUE(Exists(temp_.Path("user.txt")));
    EXPECT_TRUE(LogHasLine(Line("Cleanup for path \"" + temp_.path() + "\"")));
}

// Both entries still qualify as running partial downloads, so the work is queued. What spares the
// paths is what lies there when the work runs: a symlink in one case, a directory in the other.
TEST_F(ShareFilesCleanupTest, WhatReplacedAPartialIsLeftAlone) {
    SyncFileEntry* linked = AddWithPartial("linked.bin", 1, true);
    SyncFileEntry* folder = AddWithPartial("folder.bin", 1, true);
    ASSERT_TRUE(linked && folder);
    TempFolder outside{"share_files_outside"};
    std::ofstream(outside.Path("keep.txt")) << "outside";
    // The partial has to go first, because symlink and mkdir both fail on a path that exists.
    ASSERT_EQ(unlink(PartialOf(*linked).c_str()), 0);
    ASSERT_EQ(symlink(outside.Path("keep.txt").c_str(), PartialOf(*linked).c_str()), 0);
    ASSERT_EQ(unlink(PartialOf(*folder).c_str()), 0);
    ASSERT_EQ(mkdir(PartialOf(*folder).c_str(), 0755), 0);

    strategy_->OnFolderRemoved();
    // One piece of work covers both entries; it is not one per file.
    ASSERT_EQ(controller_->drive_work.size(), 1u);
    controller_->drive_work.front()();

    EXPECT_TRUE(Exists(PartialOf(*linked)));
    EXPECT_TRUE(Exists(PartialOf(*folder)));
    // Checked apart from the link itself: following the link would delete a file outside the
    // folder even if the link were left in place.
    EXPECT_TRUE(Exists(outside.Path("keep.txt")));
}

// Two separate reasons for queuing nothing: first the root is open but no download runs, then a
// download runs but the root is gone. Only the second is checked for a log line.
TEST_F(ShareFilesCleanupTest, NothingRunningOrNoRootQueuesNothing) {
    AddWithPartial("idle.bin", 1, false);
    strategy_->OnFolderRemoved();
    EXPECT_TRUE(controller_->drive_work.empty());

    AddWithPartial("running.bin", 1, true);
    controller_->folder_root.reset();
    strategy_->OnFolderRemoved();
    EXPECT_TRUE(controller_->drive_work.empty());
    EXPECT_TRUE(LogHasLine(Line("folder root is not reachable, no partial download deleted")));
}

}  // namespace
