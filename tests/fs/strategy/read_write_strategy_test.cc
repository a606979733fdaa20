// The read-write strategy: what a local change, removal, rename and stream
// removal do to the folder's entries, and what the controller is asked.
#include "sync/fs/strategy/read_write_strategy.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sync/core/core_lock.h"
#include "tests/fs/fake_file_info.h"
#include "tests/fs/strategy/strategy_test_fixture.h"

namespace {

using Strings = std::vector<std::string>;

// File information of a folder, for type comparisons.
class FakeFolderInfo : public FakeFileInfo {
public:
    // Size and time are both 0 here, because the comparison this stands for is about the kind of
    // entry, file or folder, and not about its contents.
    FakeFolderInfo() : FakeFileInfo(0, 0) {}
    bool IsFile() const override { return false; }
    bool IsDirectory() const override { return true; }
};

// Information of what the disk holds at /root/a.bin.
SyncFileInfo FileInfo() {
    // 4 * 65536 is 262144, and with the 1000 it matches what the parameterised test below stores
    // through SetPVInfo. Change either number here and the stored state there no longer describes
    // this file.
    auto info = std::make_shared<FakeFileInfo>(4 * 65536, 1000);
    info->path = "/root/a.bin";
    return SyncFileInfo(info);
}
// The path is the same as in FileInfo, so what differs for the strategy is a folder standing where
// the entry says file.
SyncFileInfo FolderInfo() {
    auto info = std::make_shared<FakeFolderInfo>();
    info->path = "/root/a.bin";
    return SyncFileInfo(info);
}

class ReadWriteStrategyTest : public strategytest::StrategyTest {
protected:
    // The strategy is given the raw pointer of controller_, so the base setup has to run before it
    // is built.
    void SetUp() override {
        StrategyTest::SetUp();
        strategy_ = std::make_unique<ReadWriteStrategy>(controller_.get());
    }
    // What the disk shows at the path, as the controller builds it.
    SyncFileEntry FromDisk(const std::string& path, int32_t type, int64_t time) {
        // The path is split at each slash into the parts of the entry. The identifier 7, 11 is the
        // same for every entry made here, so tests can look it up in FileIds() to see that the
        // identifier from disk was mapped.
        SyncFileEntry entry(*key_, PathVector(path, '/'), "/root", type);
        entry.SetTime(time);
        entry.SetFileID(SyncFileInfo::FileID(7, 11));
        return entry;
    }

    // As a member of the derived class it is destroyed before the inherited controller_, whose raw
    // pointer it was given.
    std::unique_ptr<ReadWriteStrategy> strategy_;
};

// Removing one folder has to reach the whole tree below it, so the tree has two levels and both
// kinds of content: a file with all 4 of its pieces and an empty file.
TEST_F(ReadWriteStrategyTest, DeletionMarksChildrenBeforeTheirFolder) {
    SyncFileEntry* dir = Add("dir", kEntryFolder);
    SyncFileEntry* file = AddSized("dir/a.bin", 4, 4);
    Add("dir/sub", kEntryFolder);
    Add("dir/sub/b.txt", kEntryEmptyFile);
    ASSERT_TRUE(dir && file && Find("dir/sub/b.txt"));
    // The identifier and the error are set so that their clearing can be seen: the removal has to
    // forget 3, 4 and bring the error type back to 0.
    file->SetFileID(SyncFileInfo::FileID(3, 4));
    file->SetFSErrorType(1);

    strategy_->RemoveEntry(dir, true);

    // PathsOf keeps the order of the calls, so this checks a depth-first walk: b.txt comes before
    // dir/sub, and dir itself comes last.
    EXPECT_EQ(controller_->PathsOf("Removed"),
              (Strings{"dir/a.bin", "dir/sub/b.txt", "dir/sub", "dir"}));
    for (const char* path : {"dir", "dir/a.bin", "dir/sub", "dir/sub/b.txt"}) {
        SyncFileEntry* entry = Find(path);
        EXPECT_EQ(entry->GetState(), SyncFileEntry::kStateDeleted) << path;
        // A deletion is a change made by this device, so each entry must name this key as owner
        // and carry a signature that still verifies after the state was changed.
        EXPECT_TRUE(entry->IsOwnedBy(*key_)) << path;
        EXPECT_TRUE(key_->VerifyFileSignature(*entry)) << path;
        EXPECT_EQ(entry->GetFSErrorType(), 0u) << path;
    }
    // The file held pieces: its data on disk is cleaned up by a fix job.
    EXPECT_EQ(controller_->PathsOf("EntryChanged"), Strings{"dir/a.bin"});
    EXPECT_EQ(controller_->PathsOf("QueueFixFSError"), Strings{"dir/a.bin"});
    EXPECT_EQ(controller_->PathsOf("ForgetFileID"),
              Strings{SyncFileInfo::FileID(3, 4).ToTString()});
    EXPECT_TRUE(LogHasLine(Line("processing entry removal \"dir/a.bin\", type = file")));
    EXPECT_TRUE(LogHasLine(Line("processing entry removal \"dir\", type = folder")));
}

// A second removal must not turn into a new deletion: the time and the signature stay as they
// were, no removal is reported, and just the stored disk state is cleared.
TEST_F(ReadWriteStrategyTest, DeletingADeletedEntryOnlyResetsItsDiskState) {
    SyncFileEntry* entry = Add("old.txt", kEntryEmptyFile);
    ASSERT_TRUE(entry);
    entry->SetDeletedLocally(*key_, *controller_->torrents);
    ASSERT_TRUE(key_->SignFile(*entry, false));
    // Set after the deletion, and asserted to be non-zero on the next line, so that the 0 expected
    // later can only come from RemoveEntry.
    entry->SetPVInfo(SyncFileEntry::PVInfo(kEntryEmptyFile, 0, 1000));
    ASSERT_NE(entry->GetPVInfo().type, 0);
    const int64_t time = entry->GetTime();
    // The bytes are copied before the call, since comparing the pointer would not show a changed
    // signature. The length is passed explicitly because a signature may contain zero bytes, which
    // would otherwise end the string early.
    const std::string sig(reinterpret_cast<const char*>(entry->GetSig()), SyncFileEntry::kSigSize);

    strategy_->RemoveEntry(entry, true);

    EXPECT_EQ(entry->GetPVInfo().type, 0);
    EXPECT_EQ(entry->GetTime(), time);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry->GetSig()), SyncFileEntry::kSigSize),
              sig);
    EXPECT_EQ(controller_->CountPrefix("Removed"), 0);
    EXPECT_EQ(controller_->Count("MarkChanged"), 1);
    EXPECT_TRUE(LogHasLine(Line("reset pvinfo for removed entry \"old.txt\", type = empty")));
}

TEST_F(ReadWriteStrategyTest, AFolderReplacedByAFileDeletesItsDownloadedChildren) {
    SyncFileEntry* dir = Add("dir", kEntryFolder);
    // The last two numbers are the pieces in total and the pieces held: this child has 2 of 2, the
    // next one 0 of 2. That difference decides which of them is marked deleted.
    SyncFileEntry* held = AddSized("dir/held.bin", 2, 2);
    SyncFileEntry* missing = AddSized("dir/missing.bin", 2, 0);
    ASSERT_TRUE(dir && held && missing);
    missing->SetSelectedForDownload(false);

    const SyncFileEntry disk = FromDisk("dir", kEntryEmptyFile, dir->GetTime() + 10);
    const LocalChange change = Change("dir", dir, disk);
    // The same pointer comes back: the folder's entry is changed in place to the new type, so it
    // is reported as updated, while the removal and addition lists do not contain it.
    EXPECT_EQ(strategy_->ProcessLocalEntry(change), dir);

    EXPECT_EQ(dir->GetType(), kEntryEmptyFile);
    EXPECT_EQ(held->GetState(), SyncFileEntry::kStateDeleted);
    // Nothing of it was here, so there is nothing to delete for anyone.
    EXPECT_EQ(missing->GetState(), SyncFileEntry::kStateCreated);
    EXPECT_EQ(controller_->PathsOf("Removed"), Strings{"dir/held.bin"});
    EXPECT_EQ(controller_->PathsOf("AboutToChange"), Strings{"dir"});
    EXPECT_EQ(controller_->PathsOf("Updated"), Strings{"dir"});
    EXPECT_EQ(controller_->CountPrefix("Added"), 0);
    // The old identifier goes before the new one is mapped.
    EXPECT_EQ(controller_->PathsOf("EraseFileID"), Strings{"dir"});
    EXPECT_EQ(controller_->FileIds().count(SyncFileInfo::FileID(7, 11).ToTString()), 1u);
}

TEST_F(ReadWriteStrategyTest, ADownloadedStreamFollowsItsChangedFile) {
    SyncFileEntry* file = Add("doc.txt", kEntryEmptyFile);
    ASSERT_TRUE(file);
    // The stream was last written by another device of the folder.
    std::shared_ptr<FolderKey> other = entrytest::KeyOf(key_->GetSecret()->GetSecretText());
    ASSERT_TRUE(other);
    SyncFileEntry* stream = AddSized("doc.txt/meta", 1, 1, kEntryStream);
    ASSERT_TRUE(stream);
    stream->SetOwner(*other);
    ASSERT_FALSE(stream->IsOwnedBy(*key_));

    // The time is moved forward by 100 so that the stream can be seen to take over the time of its
    // file.
    const int64_t new_time = file->GetTime() + 100;
    const SyncFileEntry disk = FromDisk("doc.txt", kEntryEmptyFile, new_time);
    const LocalChange change = Change("doc.txt", file, disk);
    strategy_->ProcessLocalEntry(change);

    EXPECT_EQ(stream->GetTime(), new_time);
    // Changing the time also makes this device the owner and signs the stream again. Without a new
    // signature the check on the next line would fail.
    EXPECT_TRUE(stream->IsOwnedBy(*key_));
    EXPECT_TRUE(key_->VerifyFileSignature(*stream));
    EXPECT_EQ(stream->GetState(), SyncFileEntry::kStateCreated);
    EXPECT_TRUE(LogHasLine(Line("update time for stream \"meta\" of entry \"doc.txt\" to " +
                                std::to_string(static_cast<uint32_t>(new_time)))));
}

TEST_F(ReadWriteStrategyTest, ANewLocalPathIsAddedAndReported) {
    // The parent has to be in the tree first. The test after this one shows that a path without it
    // is refused.
    ASSERT_TRUE(Add("dir", kEntryFolder));
    const SyncFileEntry disk = FromDisk("dir/new.txt", kEntryEmptyFile, 5000);
    const LocalChange change = Change("dir/new.txt", nullptr, disk);

    SyncFileEntry* added = strategy_->ProcessLocalEntry(change);

    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added, Find("dir/new.txt"));
    EXPECT_EQ(controller_->PathsOf("Added"), Strings{"dir/new.txt"});
    EXPECT_EQ(controller_->PathsOf("SyncEncryptedEntry"), Strings{"dir/new.txt"});
    // The map must point at the entry that was returned, not at the local disk entry, which goes
    // away with the test.
    EXPECT_EQ(controller_->FileIds().at(SyncFileInfo::FileID(7, 11).ToTString()), added);
    EXPECT_TRUE(LogHasLine(Line("new entry: \"dir/new.txt\" state: size:0")));
}

TEST_F(ReadWriteStrategyTest, APathTheTreeCannotHoldIsNotReported) {
    // No parent folder in the tree.
    const SyncFileEntry disk = FromDisk("nowhere/new.txt", kEntryEmptyFile, 5000);
    const LocalChange change = Change("nowhere/new.txt", nullptr, disk);
    // Null is a normal answer here, so a caller has to check the result before using it. No
    // identifier may be mapped either, as there is no entry for it to point to.
    EXPECT_EQ(strategy_->ProcessLocalEntry(change), nullptr);
    EXPECT_EQ(controller_->CountPrefix("Added"), 0);
    EXPECT_EQ(controller_->CountPrefix("AssignFileID"), 0);
}

// One row of the table below: the state of the entry and the disk before the call, then the
// expected answer and piece count.
struct ShouldProcessCase {
    const char* label;
    bool entry;
    bool deleted;
    bool folder_on_disk;
    bool changed_on_disk;
    bool force_update;
    bool stored_disk_state;
    bool expected;
    // The held piece count afterwards (of 4; 2 before).
    uint32_t have_after;
};

class ShouldProcessTest : public ReadWriteStrategyTest,
                          public testing::WithParamInterface<ShouldProcessCase> {};

TEST_P(ShouldProcessTest, AnswersAndRepairsAWrongPieceCount) {
    const ShouldProcessCase& c = GetParam();
    SyncFileEntry* entry = nullptr;
    if (c.entry) {
        entry = AddSized("a.bin", 4, 2);
        ASSERT_TRUE(entry);
        if (c.deleted) entry->SetDeletedLocally(*key_, *controller_->torrents);
        entry->SetFlag(SyncFileEntry::kForceUpdate, c.force_update);
        if (c.stored_disk_state)
            entry->SetPVInfo(SyncFileEntry::PVInfo(kEntryFile, 4 * 65536, 1000));
        // Deselected on purpose: when the piece count is repaired the entry must become selected
        // again, and this makes that visible.
        entry->SetSelectedForDownload(false);
    }
    controller_->changed_on_disk = c.changed_on_disk;

    EXPECT_EQ(
        strategy_->ShouldProcessLocalChange(c.folder_on_disk ? FolderInfo() : FileInfo(), entry),
        c.expected);
    // Without an entry there is no count to read, and for a deleted one it is not checked, so the
    // 0 in the first two rows is never compared.
    if (!entry || c.deleted) return;
    EXPECT_EQ(entry->GetHaveCount(), c.have_after);
    // A count of 4 out of 4 stands for a repair. It must come with a PieceCount call, a selected
    // entry and a log line, and a count that stayed at 2 with none of the three.
    const bool repaired = c.have_after == 4;
    EXPECT_EQ(controller_->PathsOf("PieceCount"), repaired ? Strings{"a.bin"} : Strings{});
    EXPECT_EQ(entry->IsSelectedForDownload(), repaired);
    EXPECT_EQ(LogHasLine(Line("restored numpieces for entry \"a.bin\" (4)")), repaired);
}

// The rows that expect true leave the count at 2, as the change is to be processed anyway. The
// last two rows both answer false and differ in the stored disk state: without it the count goes
// from 2 to 4, with it the 2 stays.
const ShouldProcessCase kShouldProcessCases[] = {
    // label, entry, deleted, folder on disk, changed, force, stored, expected, have after
    {"NewPath", false, false, false, false, false, false, true, 0},
    {"DeletedEntry", true, true, false, false, false, false, true, 0},
    {"OtherType", true, false, true, false, false, false, true, 2},
    {"ChangedOnDisk", true, false, false, true, false, false, true, 2},
    {"ForcedUpdate", true, false, false, false, true, false, true, 2},
    {"WrongPieceCountRepaired", true, false, false, false, false, false, false, 4},
    {"WrongPieceCountWithDiskStateKept", true, false, false, false, false, true, false, 2},
};

INSTANTIATE_TEST_SUITE_P(Cases, ShouldProcessTest, testing::ValuesIn(kShouldProcessCases),
                         [](const testing::TestParamInfo<ShouldProcessCase>& info) {
                             // The label becomes part of the test name, so it must be unique and
                             // made of letters and digits.
                             return std::string(info.param.label);
                         });

TEST_F(ReadWriteStrategyTest, ARemovedFileIsDeletedOnEveryDevice) {
    SyncFileEntry* entry = AddSized("a.bin", 2, 2);
    ASSERT_TRUE(entry);
    // A removed path without an entry is ignored, and the controller must not be called at all.
    strategy_->OnLocalFileRemoved(FileInfo(), nullptr);
    EXPECT_TRUE(controller_->calls.empty());

    strategy_->OnLocalFileRemoved(FileInfo(), entry);
    EXPECT_EQ(entry->GetState(), SyncFileEntry::kStateDeleted);
    EXPECT_EQ(controller_->PathsOf("Removed"), Strings{"a.bin"});
    EXPECT_TRUE(LogHasLine(Line("processing removal for \"a.bin\", exists = 1, placeholder = 0")));
}

TEST_F(ReadWriteStrategyTest, AMissingStreamIsDeleted) {
    ASSERT_TRUE(Add("doc.txt", kEntryEmptyFile));
    SyncFileEntry* stream = AddSized("doc.txt/meta", 1, 1, kEntryStream);
    ASSERT_TRUE(stream);
    strategy_->OnStreamRemoved(stream);
    EXPECT_EQ(stream->GetState(), SyncFileEntry::kStateDeleted);
    // The list holds the stream alone, so the file it belongs to is not removed with it.
    EXPECT_EQ(controller_->PathsOf("Removed"), Strings{"doc.txt/meta"});
    EXPECT_TRUE(LogHasLine(Line("stream \"meta\" was not found in file \"doc.txt\", removing")));
}

TEST_F(ReadWriteStrategyTest, ARenameGoesToTheControllerUnderTheCoreLock) {
    // The lock must be free at the start. Otherwise the word "locked" in the recorded call would
    // not show that OnLocalRename took it.
    ASSERT_FALSE(CoreLock::IsHeldByCurrentThread());
    const SyncFileInfo from = SyncFileInfo::Create("/root/a.txt");
    const SyncFileInfo to = SyncFileInfo::Create("/root/b.txt");
    EXPECT_TRUE(strategy_->CanHandleRename(from, to, nullptr, nullptr));
    strategy_->OnLocalRename(from, to, nullptr, nullptr, nullptr);
    // The whole call list is compared, so asking CanHandleRename first must leave no call behind.
    EXPECT_EQ(controller_->calls,
              Strings{"ProcessRename " + from.GetPath() + " -> " + to.GetPath() + " locked"});
}

TEST_F(ReadWriteStrategyTest, ARemoveCommandQueuesARemovePathJob) {
    SyncFileEntry* entry = Add("a.txt", kEntryEmptyFile);
    ASSERT_TRUE(entry);
    // The flag ends up in the job: true is recorded as "all", false as "this".
    strategy_->RequestRemoval(entry, true);
    strategy_->RequestRemoval(entry, false);
    EXPECT_EQ(controller_->calls,
              (Strings{"QueueRemovePathJob a.txt all", "QueueRemovePathJob a.txt this"}));
    // Nothing is decided before the job runs.
    EXPECT_EQ(entry->GetState(), SyncFileEntry::kStateCreated);
}

}  // namespace
