// What every strategy shares: switching selective sync off, deselecting a
// subtree, named streams, finding a peer's entry, and refusing what only
// another strategy may do.
#include "sync/fs/strategy/files_controller_strategy.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sync/fs/strategy/read_only_strategy.h"
#include "sync/fs/strategy/read_write_strategy.h"
#include "sync/settings/global_settings.h"
#include "tests/fs/strategy/strategy_test_fixture.h"
#include "tests/support/soft_assert.h"

namespace {

using Strings = std::vector<std::string>;

// Makes one call on a strategy and then compares the flags and state of the entries, the lines in
// the fake controller's journal and, in some cases, the log. The cases share the ReadWriteStrategy
// that SetUp builds, except the last two, which build controllers and strategies of their own to
// compare kinds of folders. Lists of journal paths are compared in order, so they also fix the
// order in which a strategy walks the tree. The flag pair below is compared as a mask, which needs
// both bits and not just one.
constexpr uint32_t kChangedAndPending =
    SyncFileEntry::kChangedSinceSaved | SyncFileEntry::kPendingDiskOperation;

class BaseStrategyTest : public strategytest::StrategyTest {
protected:
    void SetUp() override {
        StrategyTest::SetUp();
        // The base SetUp has to come first, since the strategy is given the fixture's controller.
        strategy_ = std::make_unique<ReadWriteStrategy>(controller_.get());
    }
    // A member of the derived fixture is destroyed before those of its base, so the strategy goes
    // before the controller it points to.
    std::unique_ptr<ReadWriteStrategy> strategy_;
};

TEST_F(BaseStrategyTest, SwitchingSelectiveSyncOffBringsEverythingMissingToDisk) {
    SyncFileEntry* dir = Add("dir", kEntryFolder);
    // The three files differ in the pieces they hold: 2 of 2, 1 of 2 and 0 of 2.
    SyncFileEntry* here = AddSized("dir/here.bin", 2, 2);
    SyncFileEntry* partial = AddSized("dir/partial.bin", 2, 1);
    SyncFileEntry* unselected = AddSized("dir/unselected.bin", 2, 0);
    ASSERT_TRUE(dir && here && partial && unselected);
    unselected->SetSelectedForDownload(false);
    // Cleared so that the flag, if found later, can only come from the call under test.
    for (SyncFileEntry* entry : {dir, here, partial, unselected})
        entry->SetFlag(SyncFileEntry::kChangedSinceSaved, false);

    strategy_->OnSelectiveSyncModeChanged();

    EXPECT_EQ(controller_->calls.front(), "EnablePlaceholdersFeed on");
    // Only the two files that lack pieces get a job, with the detail "drop" for their download
    // data. The folder and the complete file need none.
    EXPECT_EQ(controller_->PathsOf("QueueFixFSErrorJob"),
              (Strings{"dir/partial.bin drop", "dir/unselected.bin drop"}));
    EXPECT_EQ(controller_->PathsOf("EraseFileID"),
              (Strings{"dir/partial.bin", "dir/unselected.bin"}));
    for (SyncFileEntry* entry : {partial, unselected}) {
        EXPECT_TRUE(entry->IsSelectedForDownload()) << entry->GetPath();
        EXPECT_EQ(entry->GetFlags() & kChangedAndPending, kChangedAndPending) << entry->GetPath();
    }
    for (SyncFileEntry* entry : {dir, here})
        EXPECT_EQ(entry->GetFlags() & kChangedAndPending, 0u) << entry->GetPath();
    // Matches the two entries that changed; untouched entries must not cause a save.
    EXPECT_EQ(controller_->Count("MarkChanged"), 2);
}

TEST_F(BaseStrategyTest, DeselectingASubtreeLeavesTheRemovalToOneApplyJob) {
    SyncFileEntry* dir = Add("dir", kEntryFolder);
    SyncFileEntry* held = AddSized("dir/held.bin", 2, 2);
    SyncFileEntry* empty = Add("dir/empty.txt", kEntryEmptyFile);
    ASSERT_TRUE(dir && held && empty);
    // The only entry with an error, so the only one expected under QueueFixFSError below.
    held->SetFSErrorType(2);
    // Already deselected and a placeholder beforehand, so the call also has to take the
    // placeholder mark off.
    empty->SetSelectedForDownload(false);
    empty->SetPlaceholder(true);

    // The false asks for a removal on this device only.
    strategy_->RemoveEntry(dir, false);

    for (SyncFileEntry* entry : {dir, held, empty}) {
        EXPECT_FALSE(entry->HasFlag(SyncFileEntry::kSelectedForDl)) << entry->GetPath();
        EXPECT_FALSE(entry->HasFlag(SyncFileEntry::kPlaceholder)) << entry->GetPath();
        // Deselected, not deleted: the other devices keep it.
        EXPECT_EQ(entry->GetState(), SyncFileEntry::kStateCreated) << entry->GetPath();
    }
    EXPECT_EQ(held->GetFSErrorType(), 0u);
    // The folder comes first, then its children by name, although held.bin was added before
    // empty.txt. Entries without an error are cleared too.
    EXPECT_EQ(controller_->PathsOf("ClearFSError"),
              (Strings{"dir", "dir/empty.txt", "dir/held.bin"}));
    EXPECT_EQ(controller_->PathsOf("QueueFixFSError"), Strings{"dir/held.bin"});
    // One job for the top entry covers the subtree; a job for each child would repeat the work.
    EXPECT_EQ(controller_->PathsOf("QueueFixFSErrorJob"), Strings{"dir keep"});
    EXPECT_EQ(dir->GetFlags() & kChangedAndPending, kChangedAndPending);
    EXPECT_EQ(controller_->CountPrefix("Removed"), 0);
}

TEST_F(BaseStrategyTest, AnUnchangedStreamOnlyLosesItsForcedUpdate) {
    ASSERT_TRUE(Add("doc.txt", kEntryEmptyFile));
    SyncFileEntry* stream = AddSized("doc.txt/meta", 1, 1, kEntryStream);
    ASSERT_TRUE(stream);
    const SyncFileEntry::PVInfo on_disk(kEntryStream, stream->GetSize(), 1000);
    stream->SetPVInfo(on_disk);
    stream->SetFlag(SyncFileEntry::kForceUpdate, true);

    SyncFileEntry same(*key_, PathVector("doc.txt/meta", '/'), "/root", kEntryStream);
    // Same size, with a time of 1001 against the recorded 1000. That is within the resolution of 2
    // that the fake controller reports, and the stream has to count as unchanged.
    same.SetPVInfo(SyncFileEntry::PVInfo(kEntryStream, stream->GetSize(), 1001));
    // The change carries no entry, yet the known stream comes back: the strategy finds it by its
    // path.
    LocalChange change = Change("doc.txt/meta", nullptr, same);
    EXPECT_EQ(strategy_->ProcessLocalStream(change), stream);
    EXPECT_FALSE(stream->HasFlag(SyncFileEntry::kForceUpdate));
    EXPECT_EQ(controller_->CountPrefix("Updated"), 0);

    SyncFileEntry grown(*key_, PathVector("doc.txt/meta", '/'), "/root", kEntryStream);
    // One byte more at the same time as recorded, so the size alone has to be enough for an
    // update.
    grown.SetPVInfo(SyncFileEntry::PVInfo(kEntryStream, stream->GetSize() + 1, 1000));
    // The change refers to its entries by pointer, so it can be aimed at other ones, and grown has
    // to live until the call is over.
    change.new_entry = &grown;
    change.entry = stream;
    EXPECT_EQ(strategy_->ProcessLocalStream(change), stream);
    EXPECT_EQ(controller_->PathsOf("Updated"), Strings{"doc.txt/meta"});
    EXPECT_TRUE(LogHasLine(Line("existing stream \"doc.txt/meta\", was updated, pvi[")));
}

TEST_F(BaseStrategyTest, AStreamTheTreeDoesNotKnowIsAddedAsAnEntry) {
    // A stream's path continues the path of its file, so the file is put into the tree first.
    ASSERT_TRUE(Add("doc.txt", kEntryEmptyFile));
    SyncFileEntry fresh(*key_, PathVector("doc.txt/meta", '/'), "/root", kEntryStream);
    const LocalChange change = Change("doc.txt/meta", nullptr, fresh);
    SyncFileEntry* added = strategy_->ProcessLocalStream(change);
    ASSERT_NE(added, nullptr);
    // The result is the tree's own entry and not the caller's fresh object.
    EXPECT_EQ(added, Find("doc.txt/meta"));
    EXPECT_EQ(controller_->PathsOf("Added"), Strings{"doc.txt/meta"});
}

TEST_F(BaseStrategyTest, APeersEntryIsFoundByItsPathBelowTheRoot) {
    SyncFileEntry* local = Add("dir", kEntryFolder);
    SyncFileEntry* file = Add("dir/a.txt", kEntryEmptyFile);
    ASSERT_TRUE(local && file);
    // Built outside the tree, so only its path can lead to the local entry.
    const SyncFileEntry remote(*key_, PathVector("dir/a.txt", '/'), "/root", kEntryEmptyFile);
    EXPECT_EQ(strategy_->FindLocalEntry(remote), file);
    const SyncFileEntry unknown(*key_, PathVector("dir/b.txt", '/'), "/root", kEntryEmptyFile);
    EXPECT_EQ(strategy_->FindLocalEntry(unknown), nullptr);
}

TEST_F(BaseStrategyTest, ASelectiveFoldersDownloadRequestIsRefusedWithoutACrash) {
    SyncFileEntry* entry = AddSized("a.bin", 2, 0);
    ASSERT_TRUE(entry);
    entry->SetSelectedForDownload(false);
    controller_->selective = true;
    {
        // The scope limits the expected assertion to this one call.
        ExpectSoftAssert expect("files_controller_strategy.cc");
        EXPECT_FALSE(strategy_->SelectForDownload(entry));
    }
    EXPECT_FALSE(entry->IsSelectedForDownload());
    EXPECT_TRUE(controller_->calls.empty());
    EXPECT_TRUE(
        LogHasLine(Line("download of \"a.bin\" refused: ReadWriteStrategy cannot select "
                        "entries")));

    // Not selective: the plain "no".
    controller_->selective = false;
    // Outside the scope above: here false is an ordinary answer and no assertion is expected.
    EXPECT_FALSE(strategy_->SelectForDownload(entry));
}

TEST_F(BaseStrategyTest, TheSharedRemovalRefusesToDeleteWithoutACrash) {
    SyncFileEntry* entry = AddSized("a.bin", 2, 2);
    ASSERT_TRUE(entry);
    {
        ExpectSoftAssert expect("files_controller_strategy.cc");
        // The qualified name bypasses the override in ReadWriteStrategy and runs the shared
        // version, while the log line still names the object's real class.
        strategy_->FilesControllerStrategy::RemoveEntry(entry, true);
    }
    EXPECT_EQ(entry->GetState(), SyncFileEntry::kStateCreated);
    EXPECT_TRUE(entry->IsSelectedForDownload());
    EXPECT_TRUE(controller_->calls.empty());
    EXPECT_TRUE(
        LogHasLine(Line("removal of \"a.bin\" for every device refused: "
                        "ReadWriteStrategy cannot delete")));
}

// A read-only folder publishes and deletes nothing, whatever the disk shows.
TEST_F(BaseStrategyTest, AReadOnlyFolderNeverPublishesOrDeletes) {
    std::shared_ptr<FolderKey> read_only = strategytest::ReadOnlyKey();
    // Declared before the strategy, so it is destroyed after it.
    strategytest::FakeStrategyController controller("/root", read_only);
    ReadOnlyStrategy strategy(&controller);
    SyncFileEntry* entry = controller.GetFolderTree().Insert(
        SyncFileEntry(*read_only, PathVector("a.txt", '/'), "/root", kEntryEmptyFile));
    ASSERT_TRUE(entry);
    const SyncFileEntry disk(*read_only, PathVector("b.txt", '/'), "/root", kEntryEmptyFile);
    // Names a file the tree does not have, while the removals below go to a.txt, which it has.
    // Both ways to change the folder are tried.
    const LocalChange change = Change("b.txt", nullptr, disk);

    EXPECT_EQ(strategy.ProcessLocalEntry(change), nullptr);
    strategy.OnLocalFileRemoved(SyncFileInfo(), entry);
    strategy.RemoveEntry(entry, true);
    strategy.RequestRemoval(entry, true);

    EXPECT_EQ(entry->GetState(), SyncFileEntry::kStateCreated);
    EXPECT_EQ(controller.LookupEntry("b.txt"), nullptr);
    // "Added" does not match lines of "AddEntry", so both are listed.
    for (const char* call : {"Added", "Updated", "Removed", "AddEntry", "QueueRemovePathJob"})
        EXPECT_EQ(controller.CountPrefix(call), 0) << call;
}

// A file removed on disk: deleted on every device only where the folder's
// rules say so; the selective folders, whose rules come later, delete nothing.
TEST_F(BaseStrategyTest, OnlyTheReadWriteRulesDeleteARemovedFileEverywhere) {
    // The three flags choose the strategy; the other two fields are the class and the outcome
    // expected from it.
    struct Case {
        bool selective, placeholders, is_virtual;
        const char* expected_class;
        bool deleted;
    };
    // Without selective, is_virtual decides between the first two classes. With selective,
    // placeholders decides between the last two.
    const Case cases[] = {
        {false, true, false, "ReadWriteStrategy", true},
        {false, true, true, "ShareFilesRWStrategy", true},
        {true, true, false, "SelectiveReadWriteStrategy", false},
        {true, false, false, "WebSelectiveRWStrategy", false},
    };
    for (const Case& c : cases) {
        // A new controller for each case, so that counts start from an empty journal.
        strategytest::FakeStrategyController controller("/root", key_);
        controller.general->enable_placeholders.store(c.placeholders);
        controller.selective = c.selective;
        controller.is_virtual = c.is_virtual;
        // The flags above have to be set by now, because the class is chosen from the controller
        // here.
        auto strategy = CreateFilesControllerStrategy(&controller);
        ASSERT_STREQ(strategy->GetName(), c.expected_class);
        SyncFileEntry* entry = controller.GetFolderTree().Insert(
            SyncFileEntry(*key_, PathVector("a.txt", '/'), "/root", kEntryEmptyFile));
        ASSERT_TRUE(entry);

        strategy->OnLocalFileRemoved(SyncFileInfo(), entry);

        EXPECT_EQ(entry->GetState() == SyncFileEntry::kStateDeleted, c.deleted) << c.expected_class;
        EXPECT_EQ(controller.CountPrefix("Removed"), c.deleted ? 1 : 0) << c.expected_class;
    }
}

}  // namespace
