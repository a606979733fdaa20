// The warnings a folder's state files itself on events of the folder's files,
// peers and jobs, and the user interface's operations on the warning trees.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sync/folder_status/file_entry_error.h"
#include "sync/folder_status/files_tree.h"
#include "sync/folder_status/folder_state.h"
#include "sync/folder_status/transfer_warning.h"
#include "sync/util/benc_entity.h"
#include "sync/util/files/path_vector.h"
#include "tests/folder_status/folder_state_fakes.h"
#include "tests/support/soft_assert.h"

namespace {

using folderstate::FakeEntry;
using folderstate::FakeOwner;
using folderstate::MakeEntry;
using folderstate::RecordClockTest;
using RecordEvent = FolderStateOwner::RecordEvent;

// The base class supplies the clock. The helpers read the list afresh at each call, because
// positions and records change with nearly every step of these tests.
class FolderStateWarningsTest : public RecordClockTest {
protected:
    // The warnings of the type, in list order.
    template <class T = TransferWarning>
    std::vector<std::shared_ptr<T>> WarningsOf(int32_t warning_type) const {
        // The cast to T selects the class a test wants to work with, the cast to TransferWarning
        // reads the type number whatever T is. The result shares ownership, so a test can go on
        // reading a warning after the state has dropped it.
        std::vector<std::shared_ptr<T>> found;
        for (const auto& record : state_.GetRecords()) {
            auto warning = std::dynamic_pointer_cast<T>(record);
            auto* typed = dynamic_cast<TransferWarning*>(record.get());
            if (warning && typed && typed->GetWarningType() == warning_type) {
                found.push_back(warning);
            }
        }
        return found;
    }
    // An index past the end gives an empty list, so a missing warning fails the comparison and
    // does not crash the test.
    std::list<std::string> FilesOf(int32_t warning_type, size_t index = 0) const {
        auto warnings = WarningsOf<TransferWarningFiles>(warning_type);
        return index < warnings.size() ? warnings[index]->GetFiles() : std::list<std::string>{};
    }
    // The position of the first warning of the type.
    size_t PositionOf(int32_t warning_type) const { return state_.FindWarning(warning_type); }

    // The state keeps the owner's address, so the owner comes first and is destroyed last.
    FakeOwner owner_;
    FolderState state_{&owner_};
};

TEST_F(FolderStateWarningsTest, EachFileSystemErrorBitFilesItsOwnWarning) {
    struct Row {
        uint32_t bit;
        int32_t warning_type;
    };
    // One bit for each row, so a warning filed under the wrong type cannot be hidden by a right
    // one next to it.
    const Row rows[] = {
        {FolderEntry::kFsLocked, kWarningFileLocked},
        {FolderEntry::kFsPermissions, kWarningFilePermissions},
        {FolderEntry::kFsWriteAcl, kWarningWriteAcl},
        {FolderEntry::kFsReadAcl, kWarningReadAcl},
        {FolderEntry::kFsModificationTime, kWarningSetModificationTime},
        {FolderEntry::kFsInvalidName, kWarningInvalidFileName},
    };
    for (const Row& row : rows) {
        // A new owner for each row keeps the event counts at one addition and one removal.
        FakeOwner owner;
        FolderState state(&owner);
        auto entry = MakeEntry(1, "dir/file");
        entry->fs_errors = row.bit;
        state.AddFileError(entry.get());
        ASSERT_EQ(state.GetRecords().size(), 1u) << row.warning_type;
        auto warning = std::dynamic_pointer_cast<TransferWarningFiles>(state.GetRecords()[0]);
        ASSERT_NE(warning, nullptr);
        EXPECT_EQ(warning->GetWarningType(), row.warning_type);
        // These warnings list the path inside the folder, while the conflict warnings further down
        // list it with the root in front.
        EXPECT_EQ(warning->GetFiles(), std::list<std::string>{"dir/file"});
        ASSERT_EQ(owner.events.size(), 1u);
        // The file is already in the warning when the addition is told. The order matters, because
        // a warning without files is not active and would not be taken.
        EXPECT_EQ(owner.events[0].record->GetCount(), 1) << "listeners hear of a listed file";
        // The same call both files and clears: it compares the entry's present bits with what is
        // listed. With no bit left the file is taken out, and the emptied warning goes with it.
        entry->fs_errors = 0;
        state.AddFileError(entry.get());
        EXPECT_TRUE(state.GetRecords().empty()) << row.warning_type;
        EXPECT_EQ(owner.Count(RecordEvent::kRemoved), 1u);
    }
}

TEST_F(FolderStateWarningsTest, AFileWhoseErrorWentIsTakenOutOfIgnoredWarningsToo) {
    auto a = MakeEntry(1, "a");
    auto b = MakeEntry(2, "b");
    a->fs_errors = b->fs_errors = FolderEntry::kFsLocked;
    state_.AddFileError(a.get());
    // From here on the only locked-file warning is an ignored one, which is the case the next call
    // needs.
    state_.IgnoreWarning(PositionOf(kWarningFileLocked));
    // Only an ignored warning of the type exists: a new error joins it.
    state_.AddFileError(b.get());
    ASSERT_EQ(WarningsOf(kWarningFileLocked).size(), 1u);
    EXPECT_EQ(FilesOf(kWarningFileLocked), (std::list<std::string>{"a", "b"}));

    a->fs_errors = 0;
    // The ignored warning loses the file as an open one would. Otherwise a dismissed warning would
    // go on listing files that have recovered.
    state_.AddFileError(a.get());
    EXPECT_EQ(FilesOf(kWarningFileLocked), std::list<std::string>{"b"});
    // The error changes its kind without passing through zero. One call has to do both halves:
    // take the file out of the locked-file warning, which empties and drops it, and file the
    // permission warning.
    b->fs_errors = FolderEntry::kFsPermissions;
    state_.AddFileError(b.get());
    EXPECT_TRUE(WarningsOf(kWarningFileLocked).empty());
    EXPECT_EQ(FilesOf(kWarningFilePermissions), std::list<std::string>{"b"});
    // A null entry is ignored, and the permission warning remains the only record.
    state_.AddFileError(nullptr);
    EXPECT_EQ(state_.GetRecords().size(), 1u);
}

TEST_F(FolderStateWarningsTest, ANameTooLongIsAFileErrorFiledEachTime) {
    auto entry = MakeEntry(1, "very/long");
    // Both bits are set, and the entry error wins: the locked bit produces no warning of its own.
    entry->fs_errors = FolderEntry::kFsEntryError | FolderEntry::kFsLocked;
    state_.AddFileError(entry.get());
    state_.AddFileError(entry.get());
    // Two calls give two records with the same scope and code. The usual check for equal records
    // does not apply here, so a caller that repeats the call makes the list grow.
    ASSERT_EQ(state_.GetRecords().size(), 2u) << "no held record is compared with it";
    auto record = std::dynamic_pointer_cast<TransferErrorFileEntry>(state_.GetRecords()[0]);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->GetScope(), kFileEntryErrorScope);
    EXPECT_EQ(record->GetCode(), SE_FILE_ENTRY);
    EXPECT_EQ(record->GetFileError()->GetKind(), ERROR_NO_ERROR);
    // The record carries no particular kind, so the description is built from the path and the
    // error number.
    EXPECT_EQ(record->GetDescription(), "Can't download /root/very/long, error: 63");
    EXPECT_FALSE(record->IsCritical());
    EXPECT_TRUE(WarningsOf(kWarningFileLocked).empty()) << "nothing else is filed";
}

TEST_F(FolderStateWarningsTest, AConflictAlreadyDismissedStaysDismissed) {
    auto a = MakeEntry(1, "a");
    auto b = MakeEntry(2, "b");
    state_.AddConflictWarning(a.get());
    // The same path again neither lists the file twice nor makes a second warning.
    state_.AddConflictWarning(a.get());
    EXPECT_EQ(FilesOf(kWarningConflict), std::list<std::string>{"/root/a"});
    state_.IgnoreWarning(PositionOf(kWarningConflict));

    state_.AddConflictWarning(a.get());
    EXPECT_EQ(WarningsOf(kWarningConflict).size(), 1u) << "a dismissed path changes nothing";
    // A conflict does not join a dismissed warning, unlike a locked file: the user has not seen
    // this path yet, so it gets an open warning after the ignored one, at index 1.
    state_.AddConflictWarning(b.get());
    auto conflicts = WarningsOf(kWarningConflict);
    ASSERT_EQ(conflicts.size(), 2u) << "a new path while only dismissed ones exist";
    EXPECT_FALSE(conflicts[1]->IsIgnored());
    EXPECT_EQ(FilesOf(kWarningConflict, 1), std::list<std::string>{"/root/b"});
    state_.AddConflictWarning(nullptr);
    EXPECT_EQ(WarningsOf(kWarningConflict).size(), 2u);
}

TEST_F(FolderStateWarningsTest, AModifiedFileIsToldOnceAndNotWhenDismissed) {
    auto a = MakeEntry(1, "a");
    auto b = MakeEntry(2, "b");
    // The result says whether the call brought anything new. A path already listed gives false, a
    // second path gives true.
    EXPECT_TRUE(state_.AddFileModifiedWarning(a.get()));
    EXPECT_FALSE(state_.AddFileModifiedWarning(a.get()));
    EXPECT_TRUE(state_.AddFileModifiedWarning(b.get()));
    state_.IgnoreWarning(PositionOf(kWarningFileModified));
    // After the dismissal a listed path still counts as known, so the caller is not told again. A
    // path that was not listed opens a second warning.
    EXPECT_FALSE(state_.AddFileModifiedWarning(a.get()));
    auto c = MakeEntry(3, "c");
    EXPECT_TRUE(state_.AddFileModifiedWarning(c.get()));
    EXPECT_EQ(WarningsOf(kWarningFileModified).size(), 2u);
    EXPECT_FALSE(state_.AddFileModifiedWarning(nullptr));
}

TEST_F(FolderStateWarningsTest, ClashingNamesGoToOneWarning) {
    auto a = MakeEntry(1, "A");
    auto b = MakeEntry(2, "B");
    state_.AddConflictFileNameWarning(a.get(), "a");
    state_.AddConflictFileNameWarning(b.get(), "b");
    // The clashes are kept in a map by full path, so the second name for the same file replaces
    // the first: "a2" stands where "a" was, and the count stays at two.
    state_.AddConflictFileNameWarning(a.get(), "a2");
    // An empty name or a null entry is dropped, and the name stored before is not overwritten.
    state_.AddConflictFileNameWarning(a.get(), "");
    state_.AddConflictFileNameWarning(nullptr, "x");
    auto clashes = WarningsOf<TransferWarningConflictFileName>(kWarningConflictFileName);
    ASSERT_EQ(clashes.size(), 1u);
    EXPECT_EQ(clashes[0]->GetFiles(),
              (std::map<std::string, std::string>{{"/root/A", "a2"}, {"/root/B", "b"}}));
}

TEST_F(FolderStateWarningsTest, APeerTimeWarningFollowsThatPeersLastResult) {
    PeerID first("0101010101010101010101010101010101010101");
    PeerID second("0202020202020202020202020202020202020202");
    // A good result with nothing held must not create a record.
    state_.UpdatePeerTimeDiffWarning(first, SE_NO_ERROR);
    EXPECT_TRUE(state_.GetRecords().empty());
    // Here the type alone does not make two warnings equal: each peer has its own. Three bad
    // results from two peers therefore give two records.
    state_.UpdatePeerTimeDiffWarning(first, SE_MC_EXCESSIVE_TIME_DIFF);
    state_.UpdatePeerTimeDiffWarning(second, SE_MC_EXCESSIVE_TIME_DIFF);
    state_.UpdatePeerTimeDiffWarning(first, SE_MC_EXCESSIVE_TIME_DIFF);
    EXPECT_EQ(state_.GetRecords().size(), 2u);
    // Only the warning of the peer that now answers well is removed.
    state_.UpdatePeerTimeDiffWarning(first, SE_NO_ERROR);
    auto left = WarningsOf<TransferWarningPeerTimeDiff>(kWarningPeerTimeDiff);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]->GetPeerId(), second);
}

TEST_F(FolderStateWarningsTest, TheNoSourceRecountMakesKeepsAndDropsItsWarning) {
    auto a = MakeEntry(1, "a");
    auto b = MakeEntry(2, "d/b");
    // A recount is a sequence of three steps: begin, add each file that lacks a source, then
    // update, which compares the totals with the held warning and makes, changes or drops it.
    state_.BeginNoSourceUpdate(true);
    state_.AddNoSourceFile(*a);
    state_.AddNoSourceFile(*b);
    state_.UpdateNoSourceWarning();
    auto warnings = WarningsOf<TransferWarningNoSource>(kWarningNoSource);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0]->GetCount(), 2);
    // The size is summed over the files added in the pass, 200 for these two.
    EXPECT_EQ(warnings[0]->GetSize(), 200);
    EXPECT_FALSE(warnings[0]->IsIgnored());

    // A tree is built only by the pass after it was asked for.
    EXPECT_TRUE(state_.BuildNoSourceWarningTree(PositionOf(kWarningNoSource)));
    // The request only marks the tree as wanted and schedules a job. Until a pass has run, asking
    // for the tree gives SE_OPERATION_IS_QUEUED, which differs from the SE_NO_WARNING of a wrong
    // position: the caller may ask again later.
    EXPECT_EQ(owner_.scheduled, std::vector<std::string>{"folderstate"});
    BencodedDict pending;
    EXPECT_FALSE(
        state_.GetNoSourceWarningTree(pending, PositionOf(kWarningNoSource), false, "", 0, 0));
    EXPECT_EQ(pending.GetInt("error"), SE_OPERATION_IS_QUEUED);
    state_.BeginNoSourceUpdate(true);
    // The pass counts from nothing, so leaving out the first file lowers the count from 2 to 1.
    // The held warning is changed in place, which is why the pointer taken earlier shows the new
    // count.
    state_.AddNoSourceFile(*b);
    state_.UpdateNoSourceWarning();
    EXPECT_EQ(warnings[0]->GetCount(), 1);
    BencodedDict page;
    // The path "d" asks for the content of that directory, so the file is listed as "b" and not as
    // "d/b".
    ASSERT_TRUE(
        state_.GetNoSourceWarningTree(page, PositionOf(kWarningNoSource), false, "d", 0, 0));
    ASSERT_NE(page.GetDict("tree"), nullptr);
    EXPECT_EQ(page.GetDict("tree")->GetList("files")->GetTextAt(0), "b");

    // Nothing lacks a source any more: the warning goes.
    state_.BeginNoSourceUpdate(true);
    state_.UpdateNoSourceWarning();
    EXPECT_TRUE(state_.GetRecords().empty());
    EXPECT_EQ(owner_.Count(RecordEvent::kRemoved), 1u);
}

TEST_F(FolderStateWarningsTest, AnUnaskedRecountChangesNothing) {
    auto a = MakeEntry(1, "a");
    // With false the pass is not a recount, and files added to it do not count.
    state_.BeginNoSourceUpdate(false);
    state_.AddNoSourceFile(*a);
    state_.UpdateNoSourceWarning();
    EXPECT_TRUE(state_.GetRecords().empty());
    // The flag of the owner overrules the request: even a pass begun with true files nothing.
    owner_.master_share_job = true;
    state_.BeginNoSourceUpdate(true);
    state_.AddNoSourceFile(*a);
    state_.UpdateNoSourceWarning();
    EXPECT_TRUE(state_.GetRecords().empty()) << "the sending side of a share needs no sources";
}

TEST_F(FolderStateWarningsTest, AfterAnUpgradeFromTwoFiveTheFirstRecountIsFiledAsDismissed) {
    struct Row {
        uint32_t version;
        bool ignored;
    };
    // The version keeps its major number in the top byte and its minor number in the next, so
    // 0x02050003 is a 2.5 whatever its low bits say, and 0x02060000 is not. Zero stands for no
    // upgrade.
    const Row rows[] = {{0x02050003, true}, {0x02060000, false}, {0, false}};
    for (const Row& row : rows) {
        FakeOwner owner;
        FolderState state(&owner);
        state.SetUpgradedFromVersion(row.version);
        auto a = MakeEntry(1, "a");
        state.BeginNoSourceUpdate(true);
        state.AddNoSourceFile(*a);
        state.UpdateNoSourceWarning();
        ASSERT_EQ(state.GetRecords().size(), 1u);
        auto warning = std::dynamic_pointer_cast<TransferWarningNoSource>(state.GetRecords()[0]);
        ASSERT_NE(warning, nullptr);
        EXPECT_EQ(warning->IsIgnored(), row.ignored) << row.version;
        // The version is used up by the first pass, whether or not it led to a dismissed warning.
        EXPECT_EQ(state.GetUpgradedFromVersion(), 0u);
    }
    // A folder that made no recount forgets the version at its first pass.
    FolderState idle(&owner_);
    idle.SetUpgradedFromVersion(0x02050000);
    // No recount was begun, yet the update alone clears the version.
    idle.UpdateNoSourceWarning();
    EXPECT_EQ(idle.GetUpgradedFromVersion(), 0u);
}

TEST_F(FolderStateWarningsTest, InvalidatedFilesGatherInOneWarningThatGoesWhenEmpty) {
    auto a = MakeEntry(1, "x/a");
    auto b = MakeEntry(2, "b");
    a->invalidated = b->invalidated = true;
    // The call reads the entry's flag and works in both directions: it lists an invalidated file
    // and takes out one that is valid again.
    state_.UpdateInvalidatedFilesWarning(*a);
    state_.UpdateInvalidatedFilesWarning(*b);
    auto warnings = WarningsOf<TransferWarningInvalidatedFiles>(kWarningInvalidatedFiles);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0]->GetCount(), 2);
    BencodedDict page;
    ASSERT_TRUE(state_.GetInvalidatedFilesWarningTree(page, PositionOf(kWarningInvalidatedFiles),
                                                      false, "x", 0, 0));
    EXPECT_EQ(page.GetDict("tree")->GetList("files")->GetTextAt(0), "a");

    a->invalidated = b->invalidated = false;
    // Both flags were cleared, but each call deals only with its own entry, so the count goes from
    // 2 to 1 and the warning leaves with the second call.
    state_.UpdateInvalidatedFilesWarning(*a);
    EXPECT_EQ(warnings[0]->GetCount(), 1);
    state_.UpdateInvalidatedFilesWarning(*b);
    EXPECT_TRUE(state_.GetRecords().empty());
    EXPECT_EQ(owner_.Count(RecordEvent::kRemoved), 1u);
}

TEST_F(FolderStateWarningsTest, IgnoringAllInvalidatedFilesMovesThemToAnIgnoredWarning) {
    auto a = MakeEntry(1, "x/a");
    auto b = MakeEntry(2, "x/b");
    a->invalidated = b->invalidated = true;
    state_.UpdateInvalidatedFilesWarning(*a);
    state_.UpdateInvalidatedFilesWarning(*b);
    // The position can be kept across the refused calls because they change nothing in the list.
    // After the successful one it must be looked up again.
    const size_t position = PositionOf(kWarningInvalidatedFiles);

    // A folder that can write refuses to ignore its invalidated files, and the open warning stays
    // as it was.
    owner_.can_write = true;
    EXPECT_FALSE(state_.IgnoreInvalidatedFiles(position, "x"));
    EXPECT_EQ(WarningsOf(kWarningInvalidatedFiles).size(), 1u);
    owner_.can_write = false;
    EXPECT_FALSE(state_.IgnoreInvalidatedFiles(position, "y/z")) << "nothing listed there";

    // The directory covers both files. They move to a new ignored warning and the open one is left
    // empty and dropped, so the type still has one warning but not the same one.
    ASSERT_TRUE(state_.IgnoreInvalidatedFiles(position, "x"));
    auto warnings = WarningsOf<TransferWarningInvalidatedFiles>(kWarningInvalidatedFiles);
    ASSERT_EQ(warnings.size(), 1u) << "the emptied warning went";
    EXPECT_TRUE(warnings[0]->IsIgnored());
    EXPECT_EQ(warnings[0]->GetCount(), 2);

    // A file invalidated again while dismissed stays with the ignored one.
    state_.UpdateInvalidatedFilesWarning(*a);
    EXPECT_EQ(WarningsOf(kWarningInvalidatedFiles).size(), 1u);
}

TEST_F(FolderStateWarningsTest, IgnoringPartOfTheFilesJoinsTheIgnoredWarning) {
    auto a = MakeEntry(1, "x/a");
    auto b = MakeEntry(2, "x/b");
    auto c = MakeEntry(3, "c");
    a->invalidated = b->invalidated = c->invalidated = true;
    for (const auto& entry : {a, b, c}) state_.UpdateInvalidatedFilesWarning(*entry);
    // A path may name a single file. One of three files moves, which leaves 2 in the open warning
    // and 1 in the ignored one.
    ASSERT_TRUE(state_.IgnoreInvalidatedFiles(PositionOf(kWarningInvalidatedFiles), "x/a"));
    auto warnings = WarningsOf<TransferWarningInvalidatedFiles>(kWarningInvalidatedFiles);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_FALSE(warnings[0]->IsIgnored());
    EXPECT_EQ(warnings[0]->GetCount(), 2);
    EXPECT_TRUE(warnings[1]->IsIgnored());
    EXPECT_EQ(warnings[1]->GetCount(), 1);

    // The open warning is found first because it comes before the ignored one in the list. Below
    // "x" it now holds only "x/b", which joins the existing ignored warning: the counts become 1
    // and 2, and no third warning appears.
    ASSERT_TRUE(state_.IgnoreInvalidatedFiles(PositionOf(kWarningInvalidatedFiles), "x"));
    warnings = WarningsOf<TransferWarningInvalidatedFiles>(kWarningInvalidatedFiles);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0]->GetCount(), 1);
    EXPECT_EQ(warnings[1]->GetCount(), 2);
    {
        // A path that is not in the tree raises a soft assert in the tree code. The block limits
        // the expectation to this one call.
        ExpectSoftAssert expected("files_tree.cc");
        EXPECT_FALSE(state_.IgnoreInvalidatedFiles(PositionOf(kWarningInvalidatedFiles), "q"));
    }
}

// Ignoring what the ignored warning itself lists once emptied it and lost
// the files: they must stay dismissed in a warning of their own.
TEST_F(FolderStateWarningsTest, IgnoringTheWholeIgnoredWarningKeepsItsFilesDismissed) {
    auto a = MakeEntry(1, "x/a");
    a->invalidated = true;
    state_.UpdateInvalidatedFilesWarning(*a);
    ASSERT_TRUE(state_.IgnoreInvalidatedFiles(PositionOf(kWarningInvalidatedFiles), "x"));
    auto before = WarningsOf<TransferWarningInvalidatedFiles>(kWarningInvalidatedFiles);
    ASSERT_EQ(before.size(), 1u);
    ASSERT_TRUE(before[0]->IsIgnored());

    // The ignored warning is now the only one of its type, so the position leads to it: the files
    // are moved out of an ignored warning and must end in an ignored one again.
    ASSERT_TRUE(state_.IgnoreInvalidatedFiles(PositionOf(kWarningInvalidatedFiles), "x"));
    auto after = WarningsOf<TransferWarningInvalidatedFiles>(kWarningInvalidatedFiles);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_TRUE(after[0]->IsIgnored());
    EXPECT_EQ(after[0]->GetCount(), 1);
    // The count alone could be right with a wrong file, so the tree is asked for the path itself.
    EXPECT_TRUE(after[0]->GetFilesTree()->ContainsEntry(PathVector("x/a", '/')));
}

}  // namespace
