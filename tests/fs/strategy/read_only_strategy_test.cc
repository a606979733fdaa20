// The read-only strategy: a local edit is kept and its entry invalidated, or
// the folder's version is restored in overwrite mode; unknown local items go
// to the local-only tree or are deleted; nothing is ever published.
#include "sync/fs/strategy/read_only_strategy.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "sync/fs/download_requests.h"
#include "sync/fs/files_controller_listener.h"
#include "sync/fs/folder_strategy_keeper.h"
#include "sync/fs/fs_path_context.h"
#include "sync/fs/jobs/new_entry_job.h"
#include "sync/fs/local_change_intake.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/keys/sync_secret.h"
#include "sync/settings/transfer_setting_id.h"
#include "tests/fs/controller_folder_test.h"
#include "tests/fs/fake_file_info.h"
#include "tests/fs/strategy/strategy_test_fixture.h"
#include "tests/mocks/files_controller_listener_stub.h"

namespace {

using Strings = std::vector<std::string>;

// Checks the read-only strategy first on the fake controller and then behind a real
// SyncFilesController with a directory on disk. A case puts an entry in the folder's tree,
// describes the disk with a second entry or a SyncFileInfo, makes a call and reads the result from
// flags, journal and log. Two pieces of state run through the cases: the kInvalidated flag on an
// entry and the folder's count of such entries, which the strategy keeps in step. Overwrite mode
// decides whether an edit leads to that flag or to a job that restores the folder's version.
constexpr uint32_t kReadOnlyStrategyChangedAndPending =
    SyncFileEntry::kChangedSinceSaved | SyncFileEntry::kPendingDiskOperation;

// File information of a file on disk, at /root/<path>.
std::shared_ptr<SyncFileInfo> DiskFile(const std::string& path, uint64_t size, int64_t mtime) {
    auto info = std::make_shared<FakeFileInfo>(size, mtime);
    // The full path is needed where a strategy names the file on disk; the fake controller's disk
    // map is keyed by the path below the root instead.
    info->path = "/root/" + path;
    return std::make_shared<SyncFileInfo>(info);
}
std::shared_ptr<SyncFileInfo> Unreadable() {
    auto info = std::make_shared<SyncFileInfo>();
    // Different from the ENOENT that the fake controller reports for a path it does not have: a
    // missing file may be made again, an unreadable one has to be left alone.
    info->SetError(EACCES);
    return info;
}

class ReadOnlyStrategyTest : public strategytest::StrategyTest {
protected:
    void SetUp() override {
        StrategyTest::SetUp();
        // Replaces the key and the controller of the base SetUp, so entries must be added after
        // this point.
        UseKey(strategytest::ReadOnlyKey());
    }
    void UseKey(std::shared_ptr<FolderKey> key) {
        // The old strategy goes first, as it points to the controller replaced below.
        strategy_.reset();
        key_ = std::move(key);
        ASSERT_TRUE(key_);
        controller_ = std::make_unique<strategytest::FakeStrategyController>("/root", key_);
        // The constructor already acts on the controller: it sets the naming mode and, for an
        // encrypted key, the overwrite setting. The journal may therefore hold a line before a
        // test makes its first call.
        strategy_ = std::make_unique<ReadOnlyStrategy>(controller_.get());
    }
    // Goes straight to the settings, so no SetOverwriteChanges line gets into the journal.
    void SetSetting(uint64_t id, bool on) { controller_->GetSettings()->Set<bool>(id, on); }
    // "FC[<key>] (R/O): " and the text.
    std::string RoLine(const std::string& text) const {
        // Reads the key at the time of the call, so the text also fits after UseKey.
        return "FC[" + key_->ToTString() + "] (R/O): " + text;
    }
    // What the disk shows for a file of `pieces` pieces whose content hashes
    // as `content`.
    SyncFileEntry DiskEntry(const std::string& path, const std::string& content, uint32_t pieces,
                            int32_t type = kEntryFile) {
        // The size follows from the piece count alone, 4 pieces being 262144 bytes, and the digest
        // from the content text. An edit can thus have the folder's size and differ in nothing but
        // its digest.
        SyncFileEntry entry(*key_, PathVector(path, '/'), "/root", entrytest::Sha1(content), pieces,
                            65536 * pieces, type);
        // The type, size and time the disk showed. Tests compare them with the entry afterwards to
        // see whether the strategy recorded them.
        entry.SetPVInfo(SyncFileEntry::PVInfo(type, 65536 * pieces, 7000));
        return entry;
    }
    SyncFileEntry DiskItem(const std::string& path, int32_t type) {
        SyncFileEntry entry(*key_, PathVector(path, '/'), "/root", type);
        entry.SetTime(5000);
        return entry;
    }
    // An edit kept on disk: the entry's pieces dropped, the count raised.
    void Invalidate(SyncFileEntry* entry) {
        const SyncFileEntry disk =
            DiskEntry(entry->GetPath(), "local edit", entry->GetTotalPieces());
        // Goes through the strategy instead of setting the flag directly, so that the flag and the
        // count rise together. It leaves lines in the journal, which callers clear if they matter.
        strategy_->ProcessLocalEntry(Change(entry->GetPath(), entry, disk));
        ASSERT_TRUE(entry->HasFlag(SyncFileEntry::kInvalidated));
    }
    bool Invalidated(const std::string& path) {
        return Find(path)->HasFlag(SyncFileEntry::kInvalidated);
    }

    std::unique_ptr<ReadOnlyStrategy> strategy_;
};

TEST_F(ReadOnlyStrategyTest, ALocalEditIsKeptAndItsEntryInvalidatedOnce) {
    SyncFileEntry* entry = AddSized("a.bin", 4, 4);
    ASSERT_TRUE(entry);
    // A copy taken before the edit, to be compared afterwards.
    const FileHash folder_hash = entry->GetFileHash();
    const SyncFileEntry disk = DiskEntry("a.bin", "local edit", 4);

    // Null although the path has an entry: the caller gets nothing back to publish.
    EXPECT_EQ(strategy_->ProcessLocalEntry(Change("a.bin", entry, disk)), nullptr);

    EXPECT_TRUE(entry->HasFlag(SyncFileEntry::kInvalidated));
    EXPECT_EQ(entry->GetHaveCount(), 0u);
    EXPECT_EQ(controller_->invalidated_count, 1u);
    // Written once, with the new total.
    EXPECT_EQ(controller_->PathsOf("InvalidatedCount"), Strings{"1"});
    // The folder's version is still the entry's; nothing was published and
    // nothing will be written over the edit.
    EXPECT_TRUE(entry->GetFileHash() == folder_hash);
    EXPECT_EQ(entry->GetState(), SyncFileEntry::kStateCreated);
    EXPECT_EQ(controller_->CountPrefix("Added"), 0);
    EXPECT_EQ(controller_->CountPrefix("Updated"), 0);
    // The prefix also covers QueueFixFSErrorJob, so no kind of repair was queued.
    EXPECT_EQ(controller_->CountPrefix("QueueFixFSError"), 0);
    EXPECT_TRUE(LogHasLine(RoLine("Set invalidate to 1 for entry \"a.bin\"")));
    // The folder is told, so that its list of invalidated files shows it.
    EXPECT_EQ(controller_->PathsOf("EntryChanged"), Strings{"a.bin"});

    // A second edit of the same file is still one file that differs.
    const SyncFileEntry again = DiskEntry("a.bin", "another edit", 4);
    strategy_->ProcessLocalEntry(Change("a.bin", entry, again));
    EXPECT_EQ(controller_->invalidated_count, 1u);
    EXPECT_EQ(controller_->PathsOf("EntryChanged"), Strings{"a.bin"});
}

TEST_F(ReadOnlyStrategyTest, OnlyEntriesSelectedForDownloadAreCounted) {
    SyncFileEntry* entry = AddSized("a.bin", 4, 4);
    ASSERT_TRUE(entry);
    entry->SetSelectedForDownload(false);
    const SyncFileEntry disk = DiskEntry("a.bin", "local edit", 4);

    strategy_->ProcessLocalEntry(Change("a.bin", entry, disk));

    EXPECT_TRUE(entry->HasFlag(SyncFileEntry::kInvalidated));
    EXPECT_EQ(controller_->invalidated_count, 0u);
    // The flag is set, but the count is not even rewritten with its old value.
    EXPECT_EQ(controller_->CountPrefix("InvalidatedCount"), 0);
}

TEST_F(ReadOnlyStrategyTest, ASelectiveFolderGivesUpAnEditedDownload) {
    // Set after the strategy was built, so the strategy has to ask the controller at the time of
    // the change.
    controller_->selective = true;
    SyncFileEntry* entry = AddSized("a.bin", 4, 4);
    ASSERT_TRUE(entry);
    const SyncFileEntry disk = DiskEntry("a.bin", "local edit", 4);

    strategy_->ProcessLocalEntry(Change("a.bin", entry, disk));

    // No longer downloaded here: nothing is written over the edit.
    EXPECT_FALSE(entry->IsSelectedForDownload());
    EXPECT_FALSE(entry->HasFlag(SyncFileEntry::kInvalidated));
    // What the disk shows is recorded although the file is no longer wanted here.
    EXPECT_EQ(entry->GetPVInfo(), disk.GetPVInfo());
    EXPECT_EQ(controller_->CountPrefix("QueueFixFSErrorJob"), 0);
}

TEST_F(ReadOnlyStrategyTest, AnUnhashedEntryOfTheSameSizeIsNotTheSameFile) {
    // The tree entry's digest is not known: the local file of the same size
    // may be anything and must not become the folder's version.
    SyncFileEntry* entry = controller_->GetFolderTree().Insert(SyncFileEntry(
        *key_, PathVector("a.bin", '/'), "/root", ByteVector(), 4, 4 * 65536, kEntryFile));
    ASSERT_TRUE(entry);
    // Guards the premise: with a digest in place, the test would only repeat the ordinary edit.
    ASSERT_TRUE(entry->GetFileHash().IsEmpty());
    const SyncFileEntry disk = DiskEntry("a.bin", "local edit", 4);

    strategy_->ProcessLocalEntry(Change("a.bin", entry, disk));

    EXPECT_TRUE(entry->HasFlag(SyncFileEntry::kInvalidated));
    EXPECT_EQ(controller_->CountPrefix("QueueFixFSErrorJob"), 0);
    // No disk state is recorded, in contrast to the accepted file in the next test, whose recorded
    // state equals the disk's.
    EXPECT_EQ(entry->GetPVInfo().type, 0);
}

TEST_F(ReadOnlyStrategyTest, AnIdenticalLocalFileClearsTheInvalidation) {
    SyncFileEntry* entry = AddSized("a.bin", 4, 4);
    ASSERT_TRUE(entry);
    Invalidate(entry);
    ASSERT_EQ(controller_->invalidated_count, 1u);
    controller_->calls.clear();

    // Put back as the folder has it: same content as the entry's digest.
    const SyncFileEntry disk = DiskEntry("a.bin", "a.bin", 4);
    strategy_->ProcessLocalEntry(Change("a.bin", entry, disk));

    EXPECT_FALSE(entry->HasFlag(SyncFileEntry::kInvalidated));
    // Down from 1, as the flag and the count fall together too.
    EXPECT_EQ(controller_->invalidated_count, 0u);
    // The folder's list of invalidated files lets go of it (told again by
    // the recreation; the list takes the same state twice alike).
    const Strings told = controller_->PathsOf("EntryChanged");
    EXPECT_NE(std::find(told.begin(), told.end(), "a.bin"), told.end());
    // The apply job confirms what the disk holds, recorded beforehand.
    EXPECT_EQ(controller_->PathsOf("QueueFixFSErrorJob"), Strings{"a.bin keep"});
    EXPECT_EQ(entry->GetPVInfo(), disk.GetPVInfo());
    EXPECT_TRUE(LogHasLine(RoLine("will recreate entry \"a.bin\", type 1")));
}

// The targets matter only for symlinks. tree_deleted marks the folder's entry as deleted before
// the disk item is shown, and same is the expected verdict.
struct SameContentCase {
    const char* label;
    int32_t tree_type;
    int32_t disk_type;
    const char* tree_target;
    const char* disk_target;
    bool tree_deleted;
    bool same;
};

class SameContentTest : public ReadOnlyStrategyTest,
                        public testing::WithParamInterface<SameContentCase> {};

TEST_P(SameContentTest, OnlyTheFoldersVersionIsAccepted) {
    const SameContentCase& c = GetParam();
    SyncFileEntry* entry = Add("item", c.tree_type);
    ASSERT_TRUE(entry);
    if (c.tree_type == kEntrySymlink) entry->SetLinkContent(c.tree_target);
    // Done on the entry itself, so the strategy first hears of the item in the call below.
    if (c.tree_deleted) entry->SetDeletedLocally(*key_, *controller_->torrents);
    SyncFileEntry disk = DiskItem("item", c.disk_type);
    if (c.disk_type == kEntrySymlink) disk.SetLinkContent(c.disk_target);

    strategy_->ProcessLocalEntry(Change("item", entry, disk));

    EXPECT_EQ(entry->HasFlag(SyncFileEntry::kInvalidated), !c.same);
    // An accepted item gets one job and no flag, a refused one the flag and no job.
    EXPECT_EQ(controller_->CountPrefix("QueueFixFSErrorJob"), c.same ? 1 : 0);
}

// OtherLink differs only in its target, x/y against x/z. In DeletedInFolder the types agree, but
// the folder's version is a deletion, so a file on disk cannot match it.
const SameContentCase kSameContentCases[] = {
    // label, tree type, disk type, tree target, disk target, tree deleted, same
    {"Folder", kEntryFolder, kEntryFolder, "", "", false, true},
    {"EmptyFile", kEntryEmptyFile, kEntryEmptyFile, "", "", false, true},
    {"SameLink", kEntrySymlink, kEntrySymlink, "x/y", "x/y", false, true},
    {"OtherLink", kEntrySymlink, kEntrySymlink, "x/y", "x/z", false, false},
    {"OtherType", kEntryEmptyFile, kEntryFolder, "", "", false, false},
    {"DeletedInFolder", kEntryEmptyFile, kEntryEmptyFile, "", "", true, false},
};

// Each label becomes part of a test name, so labels have to be unique and use only characters
// GoogleTest allows there.
INSTANTIATE_TEST_SUITE_P(Cases, SameContentTest, testing::ValuesIn(kSameContentCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(ReadOnlyStrategyTest, ForcedOverwriteRestoresTheFoldersVersion) {
    // Set after construction, so the strategy has to read the setting when the change arrives.
    SetSetting(TS_overwrite_changes, true);
    SyncFileEntry* entry = AddSized("a.bin", 4, 4);
    ASSERT_TRUE(entry);
    const SyncFileEntry disk = DiskEntry("a.bin", "local edit", 4);

    EXPECT_EQ(strategy_->ProcessLocalEntry(Change("a.bin", entry, disk)), nullptr);

    EXPECT_FALSE(entry->HasFlag(SyncFileEntry::kInvalidated));
    EXPECT_EQ(controller_->invalidated_count, 0u);
    // Only what the disk showed may be written over.
    EXPECT_EQ(entry->GetPVInfo(), disk.GetPVInfo());
    // Compared with the whole mask, as a test for nonzero would pass with only one of the two
    // bits.
    EXPECT_TRUE((entry->GetFlags() & kReadOnlyStrategyChangedAndPending) ==
                kReadOnlyStrategyChangedAndPending);
    EXPECT_EQ(controller_->PathsOf("QueueFixFSErrorJob"), Strings{"a.bin keep"});
    EXPECT_EQ(controller_->CountPrefix("Added"), 0);
}

TEST_F(ReadOnlyStrategyTest, AWritableKeyIsNeverForcedToOverwrite) {
    UseKey(strategytest::WritableKey());
    // UseKey made a new controller with settings of its own, so the setting has to be written
    // after it.
    SetSetting(TS_overwrite_changes, true);
    SyncFileEntry* entry = AddSized("a.bin", 4, 4);
    ASSERT_TRUE(entry);
    const SyncFileEntry disk = DiskEntry("a.bin", "local edit", 4);

    strategy_->ProcessLocalEntry(Change("a.bin", entry, disk));

    // The setting is on, yet the edit is treated as if it were off: the access of the key decides
    // as well.
    EXPECT_TRUE(entry->HasFlag(SyncFileEntry::kInvalidated));
    EXPECT_EQ(controller_->CountPrefix("QueueFixFSErrorJob"), 0);
}

TEST_F(ReadOnlyStrategyTest, SwitchingOverwriteOnRestoresInvalidatedFiles) {
    SyncFileEntry* a = AddSized("a.bin", 4, 4);
    SyncFileEntry* b = AddSized("b.bin", 2, 2);
    ASSERT_TRUE(a && b && Add("dir", kEntryFolder));
    Invalidate(a);
    Invalidate(b);
    ASSERT_EQ(controller_->invalidated_count, 2u);
    // a.bin still holds the edit; b.bin was deleted since.
    controller_->disk["a.bin"] = DiskFile("a.bin", 123, 9000);
    controller_->calls.clear();
    SetSetting(TS_overwrite_changes, true);

    strategy_->ChangeOverwriteMode(true);

    EXPECT_FALSE(a->HasFlag(SyncFileEntry::kInvalidated));
    EXPECT_FALSE(b->HasFlag(SyncFileEntry::kInvalidated));
    EXPECT_EQ(controller_->invalidated_count, 0u);
    EXPECT_EQ(controller_->PathsOf("NoLongerInvalidated"), (Strings{"a.bin", "b.bin"}));
    // The folder gets a job although it was never invalidated. It is not counted: the log line
    // says 2 and only the two files appear under NoLongerInvalidated.
    EXPECT_EQ(controller_->PathsOf("QueueFixFSErrorJob"),
              (Strings{"a.bin keep", "b.bin keep", "dir keep"}));
    // The edit is replaced only as it was read; the missing file is made.
    EXPECT_EQ(a->GetPVInfo().size, 123);
    // The time 9000 comes from the disk map as read during this call. The edit that Invalidate
    // showed earlier had the time 7000.
    EXPECT_EQ(a->GetPVInfo().mtime, 9000);
    EXPECT_TRUE((b->GetFlags() & kReadOnlyStrategyChangedAndPending) ==
                kReadOnlyStrategyChangedAndPending);
    // One scan for the whole batch, not one for each restored entry.
    EXPECT_EQ(controller_->Count("RequestRescan"), 1);
    EXPECT_EQ(controller_->Count("FilesWantDownload"), 1);
    EXPECT_TRUE(LogHasLine(RoLine("change overwrite mode to 1")));
    EXPECT_TRUE(
        LogHasLine(RoLine("recreating entries (2) in overwrite mode for sync folder "
                          "\"/root\"")));
}

TEST_F(ReadOnlyStrategyTest, TheCountNeverDropsBelowZero) {
    SyncFileEntry* a = AddSized("a.bin", 4, 4);
    SyncFileEntry* b = AddSized("b.bin", 2, 2);
    ASSERT_TRUE(a && b);
    Invalidate(a);
    Invalidate(b);
    // Two entries are flagged but the count says one. Taking 2 from an unsigned 1 would wrap to a
    // huge number, so the strategy has to stop at zero.
    controller_->invalidated_count = 1;

    // Null means the whole tree; an entry limits the work to it and what lies below, plus the
    // folders that lead to it.
    EXPECT_EQ(strategy_->RecreateInvalidatedEntries(nullptr), 2u);
    EXPECT_EQ(controller_->invalidated_count, 0u);

    // Nothing left to restore: nothing reported.
    controller_->calls.clear();
    EXPECT_EQ(strategy_->RecreateInvalidatedEntries(nullptr), 0u);
    // A scan is asked for only when something was restored.
    EXPECT_EQ(controller_->Count("RequestRescan"), 0);
    EXPECT_EQ(controller_->CountPrefix("InvalidatedCount"), 0);
}

TEST_F(ReadOnlyStrategyTest, AnUnreadableFileIsNotWrittenOver) {
    SyncFileEntry* a = AddSized("a.bin", 4, 4);
    ASSERT_TRUE(a);
    Invalidate(a);
    controller_->disk["a.bin"] = Unreadable();
    controller_->calls.clear();

    // A skipped entry is not part of the result.
    EXPECT_EQ(strategy_->RecreateInvalidatedEntries(a), 0u);

    // Kept as it was: still invalidated, still counted, tried again later.
    EXPECT_TRUE(a->HasFlag(SyncFileEntry::kInvalidated));
    EXPECT_EQ(controller_->invalidated_count, 1u);
    EXPECT_EQ(controller_->CountPrefix("QueueFixFSErrorJob"), 0);
    EXPECT_TRUE(LogHasLine(
        RoLine("unable to obtain file info for entry \"a.bin\", error: " + std::to_string(EACCES) +
               ". Won't recreate entry right now (R/O)")));
}

TEST_F(ReadOnlyStrategyTest, RestoringBelowAnEntryStartsWithItsFolders) {
    ASSERT_TRUE(Add("dir", kEntryFolder));
    ASSERT_TRUE(Add("dir/sub", kEntryFolder));
    SyncFileEntry* file = AddSized("dir/sub/a.bin", 4, 4);
    ASSERT_TRUE(file);
    Invalidate(file);
    controller_->calls.clear();

    // Only the file is counted; the folders on its way get jobs but were not invalidated.
    EXPECT_EQ(strategy_->RecreateInvalidatedEntries(Find("dir/sub")), 1u);

    // The list starts above the entry that was passed and goes down, parent before child, so that
    // the folders are dealt with before the file that needs them.
    EXPECT_EQ(controller_->PathsOf("QueueFixFSErrorJob"),
              (Strings{"dir keep", "dir/sub keep", "dir/sub/a.bin keep"}));
}

TEST_F(ReadOnlyStrategyTest, AnEncryptedFolderSecretAlwaysOverwrites) {
    const std::shared_ptr<SyncSecret> secret = SyncSecret::Create(SyncSecret::GenerateD());
    ASSERT_TRUE(secret);
    const std::string encrypted = secret->GetEncryptedSecretText();
    ASSERT_FALSE(encrypted.empty());
    // A new strategy is built for this key, and the expectations below look at what its
    // constructor did.
    UseKey(entrytest::KeyOf(encrypted));
    ASSERT_EQ(key_->GetSecret()->GetAccessType(), ACCESS_ENCRYPTED);

    EXPECT_EQ(controller_->Count("SetOverwriteChanges on"), 1);
    EXPECT_TRUE(controller_->GetSettings()->Get<bool>(TS_overwrite_changes));
    EXPECT_FALSE(strategy_->CanChangeOverwriteMode());
    SyncFileEntry* a = AddSized("a.bin", 4, 4);
    ASSERT_TRUE(a);
    // Set on the entry directly, so neither the journal nor the count changes. It is an entry that
    // a switch to overwriting would otherwise restore.
    a->SetInvalidated(true, *controller_->torrents);
    controller_->calls.clear();

    // Both directions have to be ignored, since the mode is fixed by the key.
    strategy_->ChangeOverwriteMode(false);
    strategy_->ChangeOverwriteMode(true);

    EXPECT_TRUE(controller_->calls.empty());
    EXPECT_TRUE(a->HasFlag(SyncFileEntry::kInvalidated));
}

TEST_F(ReadOnlyStrategyTest, AnOrdinaryReadOnlyKeyMayChangeOverwriteMode) {
    EXPECT_TRUE(strategy_->CanChangeOverwriteMode());
    // Unlike for the encrypted key, the constructor leaves the setting as it found it.
    EXPECT_EQ(controller_->CountPrefix("SetOverwriteChanges"), 0);
    EXPECT_EQ(controller_->naming_mode, 1u);
}

TEST_F(ReadOnlyStrategyTest, AnUnknownLocalItemGoesToTheLocalTree) {
    ASSERT_TRUE(Add("dir", kEntryFolder));
    const SyncFileEntry file = DiskItem("dir/new.txt", kEntryEmptyFile);
    const SyncFileEntry folder = DiskItem("dir/newdir", kEntryFolder);

    // The null entry says that the folder's tree has nothing at this path.
    EXPECT_EQ(strategy_->ProcessLocalEntry(Change("dir/new.txt", nullptr, file)), nullptr);
    EXPECT_EQ(strategy_->ProcessLocalEntry(Change("dir/newdir", nullptr, folder)), nullptr);

    // Not in the folder's tree; in the local-only tree, under a copy of the
    // folder it lies in.
    EXPECT_EQ(Find("dir/new.txt"), nullptr);
    SyncFileEntryTree* local = controller_->GetLocalOnlyTree();
    ASSERT_NE(local->FindNode("dir"), nullptr);
    EXPECT_EQ(local->FindNode("dir")->GetType(), kEntryFolder);
    ASSERT_NE(local->FindNode("dir/new.txt"), nullptr);
    // Only the new folder is scanned, as it may hold more unknown items; a file needs no scan.
    EXPECT_EQ(controller_->PathsOf("QueueLocalOnlyFolderScan"), Strings{"dir/newdir"});
    EXPECT_EQ(controller_->CountPrefix("Added"), 0);
    EXPECT_EQ(controller_->CountPrefix("AddEntry"), 0);
    EXPECT_TRUE(
        LogHasLine(RoLine("entry \"dir/new.txt\" was not found in local/common tree (R/O)")));

    // Seen again, changed.
    SyncFileEntry changed = DiskItem("dir/new.txt", kEntryFile);
    changed.SetPVInfo(SyncFileEntry::PVInfo(kEntryFile, 10, 9000));
    // The entry is still null, because the folder's tree does not know the path. The strategy has
    // to find its earlier record in the local-only tree and change it there.
    strategy_->ProcessLocalEntry(Change("dir/new.txt", nullptr, changed));
    EXPECT_EQ(local->FindNode("dir/new.txt")->GetType(), kEntryFile);
    EXPECT_TRUE(
        LogHasLine(RoLine("entry \"dir/new.txt\" was found in local tree, but was changed "
                          "(R/O)")));
}

TEST_F(ReadOnlyStrategyTest, ALocalOnlyParentIsKnown) {
    SyncFileEntryTree* local = controller_->GetLocalOnlyTree();
    // Put only into the local-only tree, so a parent can be found nowhere else.
    ASSERT_TRUE(local->Insert(DiskItem("mine", kEntryFolder)));
    FSPathContext inside("/root/mine/a.txt", PathVector("mine/a.txt", '/'));
    FSPathContext elsewhere("/root/other/a.txt", PathVector("other/a.txt", '/'));

    EXPECT_TRUE(strategy_->IsParentKnown(inside));
    // The node belongs to the local-only tree, so a caller cannot assume that a parent node is
    // part of the folder's tree.
    EXPECT_EQ(strategy_->FindParentNode(inside), local->FindNode("mine")->GetNode());
    EXPECT_FALSE(strategy_->IsParentKnown(elsewhere));
    EXPECT_EQ(strategy_->FindParentNode(elsewhere), nullptr);
}

// The first three values after the label are the conditions for a deletion; removed says whether
// all of them are met.
struct UnknownCase {
    const char* label;
    bool delete_unknown;
    bool continuous;
    // 0 no entry, 1 a created entry, 2 a deleted entry
    int entry;
    bool removed;
};

class UnknownItemTest : public ReadOnlyStrategyTest,
                        public testing::WithParamInterface<UnknownCase> {};

TEST_P(UnknownItemTest, IsDeletedOnlyWhenTheFolderSaysSo) {
    const UnknownCase& c = GetParam();
    SetSetting(TS_sync_ro_delete_unknown_files, c.delete_unknown);
    controller_->continuous = c.continuous;
    SyncFileEntry* entry = c.entry == 0 ? nullptr : Add("a.bin", kEntryEmptyFile);
    // The entry stays in the tree but is marked deleted, and has to be treated like a path the
    // folder does not know.
    if (c.entry == 2) entry->SetDeletedLocally(*key_, *controller_->torrents);
    // Makes a known entry count as changed, so that KnownEntryKept gets true and only a removal
    // gives false.
    controller_->changed_on_disk = true;

    const bool process = strategy_->ShouldProcessLocalChange(*DiskFile("a.bin", 10, 1000), entry);

    // An item that is queued for deletion must not be indexed as well.
    EXPECT_EQ(process, !c.removed);
    // The path comes from the file information and is the full one; the number after it is the
    // entry type.
    EXPECT_EQ(controller_->PathsOf("QueueRemoveUnknownPath"),
              c.removed ? Strings{"/root/a.bin 1"} : Strings{});
    EXPECT_EQ(LogHasLine(RoLine("Will remove unknown entry \"/root/a.bin\" (R/O) due to "
                                "sync_ro_delete_unknown_files flag")),
              c.removed);
}

// Each kept row breaks one condition: Kept lacks the setting, KnownEntryKept has a live entry and
// OneOffTransferKept is not continuous.
const UnknownCase kUnknownCases[] = {
    // label, delete unknown, continuous, entry, removed
    {"Kept", false, true, 0, false},
    {"Removed", true, true, 0, true},
    {"DeletedEntryRemoved", true, true, 2, true},
    {"KnownEntryKept", true, true, 1, false},
    {"OneOffTransferKept", true, false, 0, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, UnknownItemTest, testing::ValuesIn(kUnknownCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(ReadOnlyStrategyTest, AKnownPathIsIndexedOnlyWhenChangedOnDisk) {
    SyncFileEntry* entry = Add("a.txt", kEntryEmptyFile);
    ASSERT_TRUE(entry);
    // For a live entry the answer follows the comparison with the disk, so switching this value
    // switches the result.
    controller_->changed_on_disk = false;
    EXPECT_FALSE(strategy_->ShouldProcessLocalChange(*DiskFile("a.txt", 0, 1000), entry));
    controller_->changed_on_disk = true;
    EXPECT_TRUE(strategy_->ShouldProcessLocalChange(*DiskFile("a.txt", 0, 1000), entry));
}

TEST_F(ReadOnlyStrategyTest, ALocalRemovalDropsTheCopyAndKeepsTheEntry) {
    ASSERT_TRUE(Add("dir", kEntryFolder));
    SyncFileEntry* file = AddSized("dir/a.bin", 4, 4);
    ASSERT_TRUE(file);
    // The id and the error are set so that the test can see both being cleared with the copy.
    file->SetFileID(SyncFileInfo::FileID(3, 4));
    file->SetFSErrorType(1);

    // Only the folder is reported, so the strategy has to go through its children itself.
    strategy_->OnLocalFileRemoved(SyncFileInfo(), Find("dir"));

    EXPECT_EQ(Find("dir")->GetState(), SyncFileEntry::kStateCreated);
    EXPECT_EQ(file->GetState(), SyncFileEntry::kStateCreated);
    EXPECT_TRUE(file->HasFlag(SyncFileEntry::kInvalidated));
    EXPECT_EQ(file->GetHaveCount(), 0u);
    EXPECT_EQ(file->GetFSErrorType(), 0u);
    EXPECT_FALSE(file->GetFileId().IsValid());
    // The file counts, the removed folder does not.
    EXPECT_EQ(controller_->invalidated_count, 1u);
    EXPECT_EQ(controller_->CountPrefix("Removed"), 0);
    EXPECT_EQ(controller_->CountPrefix("QueueRemovePathJob"), 0);
    EXPECT_EQ(controller_->CountPrefix("QueueFixFSErrorJob"), 0);
}

TEST_F(ReadOnlyStrategyTest, ALocalRemovalUnderForcedOverwriteBringsTheFilesBack) {
    SetSetting(TS_overwrite_changes, true);
    ASSERT_TRUE(Add("dir", kEntryFolder));
    SyncFileEntry* file = AddSized("dir/a.bin", 4, 4);
    ASSERT_TRUE(file);
    // A recorded disk state, so that its reset to type 0 below can be seen.
    file->SetPVInfo(SyncFileEntry::PVInfo(kEntryFile, 4 * 65536, 1000));

    strategy_->OnLocalFileRemoved(SyncFileInfo(), Find("dir"));

    EXPECT_FALSE(file->HasFlag(SyncFileEntry::kInvalidated));
    // The file is gone, so the record of what the disk held must go as well.
    EXPECT_EQ(file->GetPVInfo().type, 0);
    EXPECT_TRUE((file->GetFlags() & kReadOnlyStrategyChangedAndPending) ==
                kReadOnlyStrategyChangedAndPending);
    // The folder comes before the file inside it, which needs the folder to exist.
    EXPECT_EQ(controller_->PathsOf("QueueFixFSErrorJob"), (Strings{"dir keep", "dir/a.bin keep"}));
    EXPECT_TRUE(
        LogHasLine(RoLine("set fs error for entry \"dir/a.bin\", type 1, will be "
                          "recreated (R/O)")));
}

TEST_F(ReadOnlyStrategyTest, ARemovedDeletedEntryLosesItsInvalidation) {
    SyncFileEntry* file = AddSized("a.bin", 4, 4);
    ASSERT_TRUE(file);
    Invalidate(file);
    // Deleted after it was invalidated, so the entry starts with the flag set and counted.
    file->SetDeletedLocally(*key_, *controller_->torrents);

    strategy_->OnLocalFileRemoved(SyncFileInfo(), file);

    EXPECT_FALSE(file->HasFlag(SyncFileEntry::kInvalidated));
    EXPECT_EQ(controller_->invalidated_count, 0u);
    EXPECT_TRUE(LogHasLine(RoLine("reset invalidated flag for file \"a.bin\"")));
}

TEST_F(ReadOnlyStrategyTest, AFolderReplacedByAFileDropsItsChildren) {
    SyncFileEntry* dir = Add("dir", kEntryFolder);
    SyncFileEntry* child = AddSized("dir/a.bin", 4, 4);
    ASSERT_TRUE(dir && child);
    // The same path as the folder, now with the type of an empty file.
    const SyncFileEntry disk = DiskItem("dir", kEntryEmptyFile);

    strategy_->ProcessLocalEntry(Change("dir", dir, disk));

    EXPECT_TRUE(child->HasFlag(SyncFileEntry::kInvalidated));
    EXPECT_EQ(child->GetState(), SyncFileEntry::kStateCreated);
    // The folder itself is kept as the folder's version and invalidated.
    EXPECT_TRUE(dir->HasFlag(SyncFileEntry::kInvalidated));
    // The folder and its child both count here, while a folder that is simply removed does not.
    EXPECT_EQ(controller_->invalidated_count, 2u);
}

TEST_F(ReadOnlyStrategyTest, InvalidatedEntriesAreListedWithinTheNodeBound) {
    SyncFileEntry* a = AddSized("a.bin", 4, 4);
    ASSERT_TRUE(Add("b.txt", kEntryEmptyFile));
    SyncFileEntry* c = AddSized("c.bin", 4, 4);
    ASSERT_TRUE(a && c);
    Invalidate(a);
    Invalidate(c);

    EXPECT_EQ(strategy_->GetInvalidatedEntries({}, 0).size(), 0u);
    // The bound limits the nodes visited and not the results: 2 nodes are a.bin and b.txt, and
    // only the first is invalidated. A third node is needed to reach c.bin.
    EXPECT_EQ(strategy_->GetInvalidatedEntries({}, 2), std::vector<SyncFileEntry*>{a});
    EXPECT_EQ(strategy_->GetInvalidatedEntries({}, 3), (std::vector<SyncFileEntry*>{a, c}));
    EXPECT_EQ(strategy_->GetInvalidatedEntries({nullptr}, 100).size(), 3u);
}

TEST_F(ReadOnlyStrategyTest, SelectingTakesTheLocalCopyAsItIs) {
    SyncFileEntry* a = AddSized("a.bin", 4, 4);
    ASSERT_TRUE(a);
    a->SetSelectedForDownload(false);
    // Set directly on a deselected entry, so the count stays at 0 and must not be lowered when the
    // flag goes.
    a->SetInvalidated(true, *controller_->torrents);
    controller_->disk["a.bin"] = DiskFile("a.bin", 77, 8000);

    // The false is not a refusal: the flag is gone, the disk state is recorded and the log says
    // that the entry is selected.
    EXPECT_FALSE(strategy_->SelectForDownload(a));

    EXPECT_FALSE(a->HasFlag(SyncFileEntry::kInvalidated));
    EXPECT_EQ(a->GetPVInfo().size, 77);
    EXPECT_EQ(controller_->PathsOf("EntryChanged"), Strings{"a.bin"});
    EXPECT_EQ(controller_->invalidated_count, 0u);
    EXPECT_TRUE(LogHasLine(RoLine("entry \"a.bin\" is now selected for download")));
}

TEST_F(ReadOnlyStrategyTest, AnswersOfAFolderThatMayOnlyReceive) {
    EXPECT_EQ(strategy_->IsReadOnly(), 1);
    EXPECT_FALSE(strategy_->KeepsSelection());
    EXPECT_TRUE(strategy_->CreatesUnselectedEntries());
    EXPECT_FALSE(strategy_->UsesPlaceholders());
    EXPECT_FALSE(strategy_->CanHandleRename(SyncFileInfo(), SyncFileInfo(), nullptr, nullptr));
    SyncFileEntry* a = AddSized("a.bin", 4, 4);
    ASSERT_TRUE(a);
    EXPECT_TRUE(strategy_->PrepareTargetPath(a));
    // The true asks for a removal on every device, which this strategy has to ignore.
    strategy_->RequestRemoval(a, true);
    EXPECT_EQ(controller_->CountPrefix("QueueRemovePathJob"), 0);
    EXPECT_EQ(a->GetState(), SyncFileEntry::kStateCreated);
}

// ---- what the files controller answers a read-only strategy ----

class CountListener : public FilesControllerListenerStub, public DownloadRequests {
public:
    void OnInvalidatedCountChanged(uint32_t count) override { counts.push_back(count); }
    void OnEntryNoLongerInvalidated(SyncFileEntry*, uint32_t count) override {
        no_longer.push_back(count);
    }
    void RequestDownload(SyncFileEntry* entry) override { wants.push_back(entry); }

    std::vector<uint32_t> counts;
    // The totals that came with the callback, so a test can see the count the listener was given
    // at that moment.
    std::vector<uint32_t> no_longer;
    // A null in this list is a request that names no particular entry.
    std::vector<SyncFileEntry*> wants;
};

class ReadOnlyControllerTest : public ControllerFolderTest<SyncFilesController> {
protected:
    void SetUp() override {
        ControllerFolderTest::SetUp();
        // After the base SetUp, as there has to be a controller to listen to.
        Listen(&listener_);
    }
    void TearDown() override {
        // Detached first, so that the controller has no pointer to the listener while the base
        // fixture takes things down.
        Listen(nullptr);
        ControllerFolderTest::TearDown();
    }
    // One object takes both roles, and null detaches both.
    void Listen(CountListener* listener) {
        controller_->SetListener(listener);
        controller_->SetDownloadRequests(listener);
    }
    size_t QueuedJobs() {
        size_t queued = 0;
        // The highest priority is included, so a job at any level shows up in the sum.
        for (FCPriority priority = 0; priority <= kMaxFCPriority; ++priority)
            queued += controller_->GetJobQueue().GetQueuedCount(priority);
        return queued;
    }
    void Write(const std::string& path, const std::string& text) {
        FILE* file = fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr) << path;
        fputs(text.c_str(), file);
        fclose(file);
    }
    SyncFileEntry* Insert(const std::string& path, int32_t type) {
        // Straight into the tree, with no scan, job or notice. The result may be null, which the
        // tests assert on.
        return controller_->GetStrategyKeeper().GetFolderTree().Insert(
            SyncFileEntry(*key_, PathVector(path, '/'), root_, type));
    }

    CountListener listener_;
};

TEST_F(ReadOnlyControllerTest, TheInvalidatedCountReachesTheListener) {
    // Used through the interface that a strategy sees, so the calls below take the same way as a
    // strategy's own.
    StrategyController& strategy_side = controller_->GetStrategyKeeper();
    strategy_side.SetInvalidatedCount(3);
    strategy_side.SetInvalidatedCount(2);
    SyncFileEntry* entry = Insert("a.txt", kEntryEmptyFile);
    ASSERT_TRUE(entry);
    strategy_side.NotifyEntryNoLongerInvalidated(entry);
    strategy_side.NotifyFilesWantDownload();

    EXPECT_EQ(strategy_side.GetInvalidatedCount(), 2u);
    EXPECT_EQ(listener_.counts, (std::vector<uint32_t>{3, 2}));
    // The listener gets the current total, 2, along with the entry.
    EXPECT_EQ(listener_.no_longer, std::vector<uint32_t>{2});
    EXPECT_EQ(listener_.wants, std::vector<SyncFileEntry*>{nullptr});
}

// The folder as this device may only receive it.
class ReceiveOnlyControllerTest : public ReadOnlyControllerTest {
protected:
    // Replaces the key the base fixture would use, so that the controller is set up with a
    // read-only one.
    std::shared_ptr<FolderKey> MakeKey() override { return strategytest::ReadOnlyKey(); }
    void SetUp() override {
        ReadOnlyControllerTest::SetUp();
        // Held to the end of SetUp, so the strategy is swapped under the core lock.
        CoreLock lock;
        FolderStrategyKeeper& keeper = controller_->GetStrategyKeeper();
        // The keeper is both the owner of the new strategy and the controller that the strategy
        // calls.
        keeper.Adopt(std::make_shared<ReadOnlyStrategy>(&keeper));
    }
};

TEST_F(ReceiveOnlyControllerTest, AnIndexedEditIsKeptOnDiskAndOnlyInvalidatesTheEntry) {
    const std::shared_ptr<FolderKey> key = controller_->GetSharedFolderKey();
    SyncFileEntry* entry = controller_->GetStrategyKeeper().GetFolderTree().Insert(SyncFileEntry(
        *key, PathVector("a.txt", '/'), root_, entrytest::Sha1("hello"), 1, 5, kEntryFile));
    ASSERT_TRUE(entry);
    // The entry starts with its one piece, so a count of 0 at the end is a real loss.
    ASSERT_TRUE(entry->SetHavePieces(1, nullptr));
    // Five bytes, like the folder's "hello", so the size cannot give the edit away.
    Write(root_ + "/a.txt", "edit!");
    FSPathContext context(root_ + "/a.txt", *controller_);
    context.LoadFileInfo(0);
    // Confirms that the context found the entry by its path, which the rest of the test relies on.
    ASSERT_EQ(context.entry, entry);
    const ScanRequest request;
    // What indexing the edited file would yield: same path and size, another digest.
    auto indexed = std::make_shared<SyncFileEntry>(*key, PathVector("a.txt", '/'), root_,
                                                   entrytest::Sha1("edit!"), 1, 5, kEntryFile);

    controller_->LocalChanges().AddIndexedEntry(
        NewEntryRecord{context, request, indexed, kEntryFile});

    EXPECT_TRUE(entry->HasFlag(SyncFileEntry::kInvalidated));
    EXPECT_TRUE(entry->GetFileHash() == entrytest::Sha1("hello"));
    EXPECT_EQ(entry->GetHaveCount(), 0u);
    EXPECT_EQ(listener_.counts, std::vector<uint32_t>{1});
    // No job is waiting at any priority, so nothing is queued that could write over the edit.
    EXPECT_EQ(QueuedJobs(), 0u);
    FILE* file = fopen((root_ + "/a.txt").c_str(), "r");
    ASSERT_NE(file, nullptr);
    // Zeroed and read one byte short, so the text always ends with a terminator.
    char text[16] = {};
    EXPECT_EQ(fread(text, 1, sizeof(text) - 1, file), 5u);
    fclose(file);
    EXPECT_STREQ(text, "edit!");
}

TEST_F(ReadOnlyControllerTest, EntryInformationIsReadBelowTheHeldRootOnly) {
    // A neighbour of the root, still inside the fixture's own directory.
    const std::string outside = dir_ + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    Write(outside + "/secret.txt", "not the folder's");
    Write(root_ + "/a.txt", "hello");
    // A link the folder holds, pointing out of it.
    ASSERT_EQ(symlink(outside.c_str(), (root_ + "/link").c_str()), 0);
    SyncFileEntry* file = Insert("a.txt", kEntryFile);
    // The tree calls it a folder while the disk has a link, so the entry below it would lead
    // outside if the link were followed.
    ASSERT_TRUE(Insert("link", kEntryFolder));
    SyncFileEntry* beyond = Insert("link/secret.txt", kEntryFile);
    ASSERT_TRUE(file && beyond);
    StrategyController& strategy_side = controller_->GetStrategyKeeper();

    const std::shared_ptr<SyncFileInfo> inside = strategy_side.ReadEntryInfo(*file);
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->GetError(), 0);
    EXPECT_TRUE(inside->Exists());
    EXPECT_EQ(inside->GetSize(), 5u);

    const std::shared_ptr<SyncFileInfo> through_link = strategy_side.ReadEntryInfo(*beyond);
    ASSERT_TRUE(through_link);
    // Either an error or a missing file is accepted; what must not happen is that the file behind
    // the link is reported as found.
    EXPECT_FALSE(through_link->GetError() == 0 && through_link->Exists());

    // Deleting an unknown item is only ever queued for a path of the folder.
    EXPECT_FALSE(strategy_side.QueueRemoveUnknownPath(outside + "/secret.txt", 1));
    // The root itself is refused too, as only paths below it may be deleted.
    EXPECT_FALSE(strategy_side.QueueRemoveUnknownPath(root_, 2));
    struct stat status {};
    // The file outside the folder is still there after the refused request.
    EXPECT_EQ(stat((outside + "/secret.txt").c_str(), &status), 0);
}

}  // namespace
