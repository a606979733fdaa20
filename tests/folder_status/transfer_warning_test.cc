// The warnings that carry files, trees or a peer: what they keep, how they
// fold, how they check themselves against the folder, and the two recounts
// of the tree warnings.
#include "sync/folder_status/transfer_warning.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sync/folder_status/files_tree.h"
#include "sync/folder_status/warning_collectors.h"
#include "sync/util/benc_entity.h"
#include "sync/util/files/path_vector.h"
#include "tests/folder_status/folder_state_fakes.h"

namespace {

using folderstate::FakeEntry;
using folderstate::FakeOwner;
using folderstate::MakeEntry;
using folderstate::RecordClockTest;

class TransferWarningTest : public RecordClockTest {};

// A missing list gives an empty vector, so a wrong page shows up as a failed comparison instead of
// a null dereference.
std::vector<std::string> WarningTexts(const BencodedList* list) {
    std::vector<std::string> texts;
    if (list == nullptr) return texts;
    for (size_t i = 0; i < list->GetCount(); ++i) texts.push_back(list->GetTextAt(i));
    return texts;
}

TEST_F(TransferWarningTest, AFileIsListedOnceAndStampsTheWarningOnlyWhenNew) {
    TransferWarningFileModified warning;
    // Moves the clock away from the construction time first, so the stamp checked below can only
    // come from AddFile().
    Advance(10);
    warning.AddFile("/root/a");
    EXPECT_EQ(warning.GetLastUpdated(), kWallStart + 10);
    Advance(10);
    warning.AddFile("/root/a");
    EXPECT_EQ(warning.GetLastUpdated(), kWallStart + 10);
    EXPECT_EQ(warning.GetCount(), 1);
    warning.AddFile("/root/b");
    EXPECT_EQ(warning.GetLastUpdated(), kWallStart + 20);
    warning.RemoveFile("/root/a");
    EXPECT_EQ(warning.GetLastUpdated(), kWallStart + 20) << "a removal stamps nothing";
    EXPECT_FALSE(warning.HasFile("/root/a"));
    EXPECT_TRUE(warning.IsActive());
    warning.RemoveFile("/root/b");
    EXPECT_FALSE(warning.IsActive());
}

TEST_F(TransferWarningTest, FoldingAListAppendsTheMissingPathsAndKeepsTheLaterTime) {
    auto held = std::make_shared<TransferWarningFileLocked>();
    held->AddFile("a");
    auto same_paths = std::make_shared<TransferWarningFileLocked>();
    same_paths->AddFile("a");
    // The time is later but the path is already held. Merge() still returns true, since the type
    // matches, and leaves the time alone because no path was added.
    same_paths->SetLastUpdated(kWallStart + 100);
    EXPECT_TRUE(held->Merge(same_paths));
    EXPECT_EQ(held->GetLastUpdated(), kWallStart) << "nothing new came";

    auto newer = std::make_shared<TransferWarningFileLocked>();
    // The a in the middle is already held and is skipped, while b and c are appended in their own
    // order, which gives a, b, c. The held time then moves up to the later one, start + 50.
    newer->AddFile("b");
    newer->AddFile("a");
    newer->AddFile("c");
    newer->SetLastUpdated(kWallStart + 50);
    EXPECT_TRUE(held->Merge(newer));
    EXPECT_EQ(held->GetFiles(), (std::list<std::string>{"a", "b", "c"}));
    EXPECT_EQ(held->GetLastUpdated(), kWallStart + 50);

    // False means that the other record is of another type. An empty warning of the same type
    // returns true, so the result does not tell whether anything was added.
    EXPECT_FALSE(held->Merge(std::make_shared<TransferWarningReadACL>()));
    EXPECT_TRUE(held->Merge(std::make_shared<TransferWarningFileLocked>()))
        << "an empty warning of the type folds in with nothing";
}

TEST_F(TransferWarningTest, AConflictStaysWhileItsFileIsKeptUnderAnotherName) {
    FakeOwner owner;
    auto kept = MakeEntry(1, "docs/a (conflict).txt");
    kept->name_on_disk = true;
    auto settled = MakeEntry(2, "b.txt");
    auto deleted = MakeEntry(3, "c.txt");
    // This entry also has a differing name on disk, but its ancestors are not created, which is
    // enough for the conflict to be let go. The settled entry goes for the other reason: its
    // name_on_disk is left unset.
    deleted->name_on_disk = true;
    deleted->ancestors_created = false;
    owner.entries = {kept, settled, deleted};
    TransferWarningConflict conflict;
    for (const auto& entry : owner.entries) conflict.AddFile(entry->full_path);
    conflict.AddFile("/root/unknown");

    BencodedDict data;
    // Runs before Refresh(), because Refresh() removes paths from the warning. FillData() just
    // skips the path it cannot find, so three of the four paths are listed here.
    conflict.FillData(data, owner);
    const BencodedList* files = data.GetList("files");
    ASSERT_NE(files, nullptr);
    ASSERT_EQ(files->GetCount(), 3u) << "the unknown path is left out";
    EXPECT_EQ(files->GetDictAt(0)->GetText("path"), kept->full_path);
    EXPECT_EQ(files->GetDictAt(0)->GetText("real_name"), "a (conflict).txt");

    // Three of the four paths are removed and one remains, which gives 2 for a changed list. The
    // next call finds nothing to remove and gives 1, and the result becomes 0 when the last path
    // goes.
    EXPECT_EQ(conflict.Refresh(owner), 2);
    EXPECT_EQ(conflict.GetFiles(), std::list<std::string>{kept->full_path});
    EXPECT_EQ(conflict.Refresh(owner), 1);
    kept->name_on_disk = false;
    EXPECT_EQ(conflict.Refresh(owner), 0);

    owner.has_files = false;
    TransferWarningConflict other;
    other.AddFile(kept->full_path);
    EXPECT_EQ(other.Refresh(owner), 0) << "no files controller, nothing to check against";
    BencodedDict none;
    other.FillData(none, owner);
    EXPECT_EQ(none.GetList("files"), nullptr);
}

TEST_F(TransferWarningTest, ALockedFileIsShownWithItsFullPathAndLockType) {
    FakeOwner owner;
    auto locked = MakeEntry(1, "x/locked.doc");
    locked->lock_type = 3;
    owner.entries = {locked};
    TransferWarningFileLocked warning;
    // Locked files are held by their path inside the folder, unlike the full paths of the conflict
    // warning. The full path is taken from the matching entry, so gone.doc, which has none, is
    // left out of the output.
    warning.AddFile("x/locked.doc");
    warning.AddFile("gone.doc");
    BencodedDict data;
    warning.FillData(data, owner);
    const BencodedList* files = data.GetList("files");
    ASSERT_NE(files, nullptr);
    ASSERT_EQ(files->GetCount(), 1u);
    EXPECT_EQ(files->GetDictAt(0)->GetText("path"), "/root/x/locked.doc");
    EXPECT_EQ(files->GetDictAt(0)->GetInt("lock_type"), 3);
}

TEST_F(TransferWarningTest, AClashingNameStaysWhileTheFileStillClashesAndIsWanted) {
    FakeOwner owner;
    auto clashing = MakeEntry(1, "A.txt");
    clashing->fs_errors = FolderEntry::kFsClashingName;
    owner.entries = {clashing};
    TransferWarningConflictFileName warning;
    // Stores the clashing name under the full path of the file. The second path below has no entry
    // in the owner; it counts until the first Refresh() removes it, which is why that call returns
    // 2.
    warning.SetFile(clashing->full_path, "a.txt");
    warning.SetFile("/root/other", "OTHER");
    EXPECT_EQ(warning.GetCount(), 2);
    BencodedDict data;
    warning.FillData(data, owner);
    ASSERT_NE(data.GetList("files"), nullptr);
    EXPECT_EQ(data.GetList("files")->GetDictAt(0)->GetText("real_name"), "a.txt");

    EXPECT_EQ(warning.Refresh(owner), 2);
    EXPECT_EQ(warning.Refresh(owner), 1);
    // The clash flag on the entry is still set. No longer needing the download is enough by itself
    // to drop the file and end the warning.
    clashing->needs_download = false;
    EXPECT_EQ(warning.Refresh(owner), 0);

    auto held = std::make_shared<TransferWarningConflictFileName>();
    held->SetFile("/root/p", "kept");
    auto other = std::make_shared<TransferWarningConflictFileName>();
    // Both warnings know /root/p. The name already held wins and the incoming one is discarded,
    // while the new path /root/q is taken over.
    other->SetFile("/root/p", "replaced?");
    other->SetFile("/root/q", "new");
    EXPECT_TRUE(held->Merge(other));
    EXPECT_EQ(held->GetFiles().at("/root/p"), "kept");
    EXPECT_EQ(held->GetFiles().at("/root/q"), "new");
}

TEST_F(TransferWarningTest, APeerTimeWarningLastsWhileThePeerReportsTheDifference) {
    FakeOwner owner;
    PeerID peer("0102030405060708090A0B0C0D0E0F1011121314");
    TransferWarningPeerTimeDiff warning(peer);
    // Having no such peer connected ends the refresh with 0 but keeps the id, so the warning stays
    // active and the next call can return 1 once the peer appears.
    EXPECT_EQ(warning.Refresh(owner), 0) << "no connected peer has the id";
    EXPECT_TRUE(warning.IsActive());
    owner.peers = {{peer, SE_MC_EXCESSIVE_TIME_DIFF}};
    EXPECT_EQ(warning.Refresh(owner), 1);
    BencodedDict data;
    warning.FillData(data, owner);
    EXPECT_EQ(data.GetText("peer_id"), "0102030405060708090A0B0C0D0E0F1011121314");
    // The peer is connected and no longer reports the time difference. Unlike its absence, this
    // clears the id, and the warning turns inactive.
    owner.peers = {{peer, SE_NO_ERROR}};
    EXPECT_EQ(warning.Refresh(owner), 0);
    EXPECT_FALSE(warning.IsActive()) << "the id is cleared";
    // The other warning has the same type and the original peer, but the id held here is gone, so
    // the two no longer fold.
    EXPECT_FALSE(warning.Merge(std::make_shared<TransferWarningPeerTimeDiff>(peer)));
}

TEST_F(TransferWarningTest, TheNoSourceTreeIsGivenOnlyOnceBuilt) {
    TransferWarningNoSource warning(2, 300);
    BencodedDict out;
    // A pending tree is reported as queued, so a caller can tell "ask again later" from the "not
    // found" given below, when no tree exists and none is being built.
    warning.SetTreePending(true);
    EXPECT_FALSE(warning.GetTree(out, false, "", 0, 0));
    EXPECT_EQ(out.GetInt("error"), SE_OPERATION_IS_QUEUED);
    warning.SetTreePending(false);
    BencodedDict before_build;
    EXPECT_FALSE(warning.GetTree(before_build, false, "", 0, 0));
    EXPECT_EQ(before_build.GetInt("error"), SE_OBJECT_NOT_FOUND);

    auto tree = std::make_shared<FilesTree>();
    tree->AddEntry(PathVector("d/e/f", '/'));
    tree->AddEntry(PathVector("d/g", '/'));
    tree->Finalize();
    warning.SetFilesTree(tree, kWallStart + 7);
    BencodedDict file_path;
    // The path must name a folder. A file is refused with an error code in the output, and so is a
    // path that the tree does not have, as the invalidated files test shows.
    EXPECT_FALSE(warning.GetTree(file_path, false, "d/g", 0, 0)) << "g is a file";
    EXPECT_EQ(file_path.GetInt("error"), SE_INVALID_PARAMETER_VALUE);
    BencodedDict page;
    ASSERT_TRUE(warning.GetTree(page, false, "d", 0, 0));
    EXPECT_EQ(page.GetInt64("tree_time"), kWallStart + 7);
    ASSERT_NE(page.GetDict("tree"), nullptr);
    // A page holds the direct children of the folder asked for: the folder e and the file g. The
    // file f lies one level deeper and is not listed.
    EXPECT_EQ(WarningTexts(page.GetDict("tree")->GetList("folders")),
              std::vector<std::string>{"e"});
    EXPECT_EQ(WarningTexts(page.GetDict("tree")->GetList("files")), std::vector<std::string>{"g"});
}

TEST_F(TransferWarningTest, NoSourceWarningsAddUpWhenFolded) {
    auto held = std::make_shared<TransferWarningNoSource>(2, 300);
    auto other = std::make_shared<TransferWarningNoSource>(1, 50);
    other->SetLastUpdated(kWallStart + 9);
    EXPECT_TRUE(held->Merge(other));
    // Counts and sizes are simply added, 2 + 1 files and 300 + 50 bytes. No paths are compared, so
    // a file counted in both warnings would be counted twice.
    EXPECT_EQ(held->GetCount(), 3);
    EXPECT_EQ(held->GetSize(), 350);
    EXPECT_EQ(held->GetLastUpdated(), kWallStart + 9);
    EXPECT_TRUE(held->Merge(std::make_shared<TransferWarningNoSource>(0, 0)));
    EXPECT_EQ(held->GetCount(), 3);
}

TEST_F(TransferWarningTest, InvalidatedFilesMoveInAndOutOfTheirTree) {
    auto tree = std::make_shared<FilesTree>();
    tree->AddEntry(PathVector("p/q", '/'));
    tree->AddEntry(PathVector("p/r", '/'));
    tree->Finalize();
    TransferWarningInvalidatedFiles warning(tree);
    EXPECT_EQ(warning.GetCount(), 2);
    Advance(5);
    // A path that is not in the tree gives null and leaves the time unchanged, although the clock
    // has moved since the warning was made.
    EXPECT_EQ(warning.ExtractPath(PathVector("nothing/here", '/')), nullptr);
    EXPECT_EQ(warning.GetLastUpdated(), kWallStart);
    // The extracted part comes back as a tree of its own that still holds the path from the root,
    // so AddTree() below can put the file back under p and bring the count to 2 again.
    std::shared_ptr<FilesTree> moved = warning.ExtractPath(PathVector("p/q", '/'));
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(warning.GetCount(), 1);
    EXPECT_EQ(warning.GetLastUpdated(), kWallStart + 5);

    Advance(5);
    warning.AddTree(moved);
    EXPECT_EQ(warning.GetCount(), 2);
    EXPECT_EQ(warning.GetLastUpdated(), kWallStart + 10);
    Advance(5);
    auto again = std::make_shared<FilesTree>();
    again->AddEntry(PathVector("p/q", '/'));
    again->Finalize();
    // The tree already holds p/q, so adding it changes nothing and the stamp stays where the
    // previous AddTree() put it.
    warning.AddTree(again);
    EXPECT_EQ(warning.GetLastUpdated(), kWallStart + 10) << "nothing new";

    BencodedDict page;
    ASSERT_TRUE(warning.GetTree(page, false, "p", 1, 0));
    EXPECT_EQ(WarningTexts(page.GetDict("tree")->GetList("files")), std::vector<std::string>{"r"});
    BencodedDict wrong;
    // The name q exists only below p. Paths are resolved from the root of the tree, so the bare
    // name is not found.
    EXPECT_FALSE(warning.GetTree(wrong, false, "q", 0, 0));
    EXPECT_EQ(wrong.GetInt("error"), SE_INVALID_PARAMETER_VALUE);
}

// ---- the recounts ----------------------------------------------------------

TEST_F(TransferWarningTest, TheNoSourceRecountTalliesMissingBytes) {
    struct Row {
        const char* label;
        int32_t type;
        int64_t size;
        uint32_t pieces;
        uint32_t have;
        int64_t missing;
    };
    // The missing bytes follow the share of pieces not held: 2 of 4 pieces of 1000 bytes leaves
    // 500. With 1 of 3 held the exact share is 666.67, which is counted as 667. With no pieces
    // known, the whole size is missing.
    const Row rows[] = {
        {"no pieces known", FolderEntry::kFile, 1000, 0, 0, 1000},
        {"half held", FolderEntry::kFile, 1000, 4, 2, 500},
        {"a third held", FolderEntry::kFile, 1000, 3, 1, 667},
        {"a stream", FolderEntry::kStream, 900, 3, 2, 300},
        {"a folder", FolderEntry::kFolder, 0, 0, 0, 0},
    };
    for (const Row& row : rows) {
        // There is no earlier warning of either kind, so Commit() has nothing to update and
        // returns a new warning if the entry counts.
        NoSourceCollector collector(nullptr, nullptr);
        auto entry = MakeEntry(1, "f");
        entry->type = row.type;
        entry->size = row.size;
        entry->pieces = row.pieces;
        entry->have = row.have;
        collector.Add(*entry);
        std::shared_ptr<TransferWarningNoSource> made = collector.Commit();
        // With nothing missing, Commit() makes no warning at all instead of one with a count of 0,
        // so the row ends before the result is dereferenced.
        if (row.missing == 0) {
            EXPECT_EQ(made, nullptr) << row.label;
            continue;
        }
        ASSERT_NE(made, nullptr) << row.label;
        EXPECT_EQ(made->GetCount(), 1) << row.label;
        EXPECT_EQ(made->GetSize(), row.missing) << row.label;
    }
}

TEST_F(TransferWarningTest, FilesUnchangedSinceTheUserDismissedThemStayDismissed) {
    auto ignored = std::make_shared<TransferWarningNoSource>(5, 5000);
    ignored->SetIgnored(true);
    ignored->SetLastUpdated(kWallStart);
    auto active = std::make_shared<TransferWarningNoSource>(1, 10);
    // A pending tree on a warning asks the collector to build one. The ignored warning has no such
    // request, so it gets new counts but no tree.
    active->SetTreePending(true);
    NoSourceCollector collector(ignored, active);
    auto old_file = MakeEntry(1, "old");
    // The change time is compared with the time of the ignored warning. An equal time counts as
    // unchanged and the file stays dismissed, while one second later puts the other file into the
    // active warning.
    old_file->local_change_time = kWallStart;
    auto new_file = MakeEntry(2, "sub/new");
    new_file->local_change_time = kWallStart + 1;
    collector.Add(*old_file);
    collector.Add(*new_file);
    // The clock moves after the files are added, so the stamp of start + 30 shows that the time is
    // taken in Commit().
    Advance(30);
    EXPECT_EQ(collector.Commit(), nullptr) << "an active warning is there already";
    EXPECT_EQ(ignored->GetCount(), 1);
    EXPECT_EQ(ignored->GetLastUpdated(), kWallStart) << "an ignored warning keeps its time";
    EXPECT_EQ(ignored->GetFilesTree(), nullptr) << "no tree was asked for";
    // The recount replaces the old totals and does not add to them: the active warning goes from 1
    // file of 10 bytes to 1 file of 100, and the ignored one from 5 files to 1.
    EXPECT_EQ(active->GetCount(), 1);
    EXPECT_EQ(active->GetSize(), 100);
    EXPECT_EQ(active->GetLastUpdated(), kWallStart + 30);
    ASSERT_NE(active->GetFilesTree(), nullptr);
    EXPECT_FALSE(active->IsTreePending());
    EXPECT_EQ(active->GetTreeTime(), kWallStart + 30);
    EXPECT_TRUE(active->GetFilesTree()->ContainsEntry(PathVector("sub/new", '/')));
}

TEST_F(TransferWarningTest, TheInvalidatedRecountKeepsDismissedFilesAside) {
    auto ignored_tree = std::make_shared<FilesTree>();
    ignored_tree->AddEntry(PathVector("dismissed", '/'));
    ignored_tree->Finalize();
    auto ignored = std::make_shared<TransferWarningInvalidatedFiles>(ignored_tree);
    ignored->SetIgnored(true);

    auto dismissed = MakeEntry(1, "dismissed");
    dismissed->invalidated = true;
    {
        InvalidatedFilesCollector collector(ignored, nullptr);
        // The file is invalidated, but the ignored warning's tree already holds it. It is not
        // added to an active warning, so the user is not told again about a file already
        // dismissed.
        collector.Update(*dismissed);
        EXPECT_EQ(collector.Commit(), nullptr) << "the ignored warning holds it";
    }
    auto fresh = MakeEntry(2, "dir/fresh");
    fresh->invalidated = true;
    std::shared_ptr<TransferWarningInvalidatedFiles> active;
    {
        // The fresh file is in neither tree and there is no active warning yet, so Commit()
        // returns a new one, which the later blocks pass back in.
        InvalidatedFilesCollector collector(ignored, nullptr);
        collector.Update(*fresh);
        active = collector.Commit();
    }
    ASSERT_NE(active, nullptr);
    EXPECT_EQ(active->GetCount(), 1);

    // Valid again: out of both trees, and both warnings are stamped.
    Advance(3);
    dismissed->invalidated = false;
    {
        InvalidatedFilesCollector collector(ignored, active);
        collector.Update(*dismissed);
        // The removal happens inside the ignored warning that was passed in. Null means that there
        // is no new warning for the caller to add, not that nothing changed.
        EXPECT_EQ(collector.Commit(), nullptr);
    }
    EXPECT_EQ(ignored->GetCount(), 0);
    EXPECT_EQ(ignored->GetLastUpdated(), kWallStart + 3);
    EXPECT_EQ(active->GetLastUpdated(), kWallStart) << "nothing of it changed";
    fresh->invalidated = false;
    {
        InvalidatedFilesCollector collector(ignored, active);
        collector.Update(*fresh);
        // The result is not needed, because the active warning given to the collector is updated
        // in place. Its last file goes, so it becomes inactive and is stamped with the current
        // time.
        collector.Commit();
    }
    EXPECT_FALSE(active->IsActive());
    EXPECT_EQ(active->GetLastUpdated(), kWallStart + 3);
}

}  // namespace
