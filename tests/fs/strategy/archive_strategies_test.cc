// The archive and read-only file-system strategies: an archive folder moves
// an unknown local file aside before a received file takes its name, and
// keeps the entry for a retry when it cannot; a read-only file system adopts
// local files whose etag or hash shows the entry's content.
#include "sync/fs/strategy/archive_strategies.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/core_lock.h"
#include "sync/fs/folder_strategy_keeper.h"
#include "sync/util/files/folder_root.h"
#include "sync/util/util_helpers.h"
#include "tests/fs/controller_folder_test.h"
#include "tests/fs/strategy/strategy_test_fixture.h"
#include "tests/support/as_stranger.h"
#include "tests/support/temp_folder.h"

namespace {

using Strings = std::vector<std::string>;

// Runs the strategy on a real temporary folder with a fake controller. The strategy gets a plain
// pointer to the controller, which the base class owns and which therefore outlives it.
class ArchiveStrategyTest : public strategytest::StrategyTest {
protected:
    void SetUp() override {
        StrategyTest::SetUp();
        ASSERT_TRUE(temp_.ok());
        controller_ = std::make_unique<strategytest::FakeStrategyController>(temp_.path(), key_);
        controller_->archive = true;
        controller_->folder_root = FolderRoot::Open(temp_.path());
        ASSERT_TRUE(controller_->folder_root);
        strategy_ = std::make_unique<ArchiveStrategy>(controller_.get());
    }
    // A received file the tree has no local file for.
    SyncFileEntry* AddReceived(const std::string& path) {
        SyncFileEntry detached(*key_, PathVector(path, '/'), temp_.path(), entrytest::Sha1(path), 1,
                               100, kEntryFile);
        // Insert returns the entry that lives in the tree. The detached one ends with this
        // function, so tests must work with the returned pointer.
        return controller_->GetFolderTree().Insert(detached);
    }
    void Put(const std::string& name, const std::string& bytes) {
        // The stream is a temporary and closes at the end of the statement, so the bytes are in
        // the file before the next line of a test looks at it.
        std::ofstream(temp_.Path(name), std::ios::binary) << bytes;
    }
    std::string Get(const std::string& name) {
        std::ifstream in(temp_.Path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool Exists(const std::string& name) {
        struct stat status {};
        // lstat does not follow links, so a link counts as existing by itself, whatever it points
        // to.
        return lstat(temp_.Path(name).c_str(), &status) == 0;
    }

    TempFolder temp_{"archive_strategy"};
    std::unique_ptr<ArchiveStrategy> strategy_;
};

TEST_F(ArchiveStrategyTest, AnUnknownLocalFileIsMovedToAFreeTimeStampedName) {
    // The stamp goes in front of the extension, or at the end when there is none. In the second
    // case the stamped name and number 0 are both taken, so the file ends up with number 1.
    struct Case {
        const char* name;
        const char* path;
        Strings taken;
        const char* moved_to;
    };
    const Case cases[] = {
        {"the time-stamped name", "a/report.txt", {}, "a/report.d1700000000.txt"},
        {"the numbered names after it",
         "b/report.txt",
         {"b/report.d1700000000.txt", "b/report.d1700000000.0.txt"},
         "b/report.d1700000000.1.txt"},
        {"a name without extension", "c/README", {}, "c/README.d1700000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.path;
        // Each case has a one-letter folder of its own, so the files of one case cannot occupy the
        // names of another.
        const std::string dir = path.substr(0, 1);
        ASSERT_EQ(mkdir(temp_.Path(dir).c_str(), 0755), 0);
        ASSERT_TRUE(controller_->GetFolderTree().Insert(
            SyncFileEntry(*key_, PathVector(dir, '/'), temp_.path(), kEntryFolder)));
        Put(path, "local version");
        // Every occupied name holds its own name as content, so a move that overwrote one of them
        // would show in the check below.
        for (const std::string& taken : c.taken) Put(taken, "kept: " + taken);
        SyncFileEntry* entry = AddReceived(path);
        ASSERT_TRUE(entry);

        EXPECT_TRUE(strategy_->PrepareTargetPath(entry));

        EXPECT_FALSE(Exists(path));
        EXPECT_EQ(Get(c.moved_to), "local version");
        for (const std::string& taken : c.taken) EXPECT_EQ(Get(taken), "kept: " + taken);
        EXPECT_EQ(entry->GetFSErrorType(), 0u);
    }
}

TEST_F(ArchiveStrategyTest, OnlyAnUnknownRegularFileIsMoved) {
    // Nothing at the target.
    SyncFileEntry* free = AddReceived("free.txt");
    ASSERT_TRUE(free);
    EXPECT_TRUE(strategy_->PrepareTargetPath(free));

    // A file the tree knows: its own local copy, replaced the usual way.
    Put("known.txt", "known");
    SyncFileEntry* known = AddReceived("known.txt");
    ASSERT_TRUE(known);
    // The ID is made up and not read from the file. Having one is what marks the entry as known
    // locally, while the entries without one count as unknown.
    known->SetFileID(SyncFileInfo::FileID(3, 4));
    EXPECT_TRUE(strategy_->PrepareTargetPath(known));
    EXPECT_EQ(Get("known.txt"), "known");

    // A folder or a link at the target is no file to archive.
    ASSERT_EQ(mkdir(temp_.Path("dir.txt").c_str(), 0755), 0);
    // The link leads to a regular file, so a check that followed links would take it for one and
    // move it.
    ASSERT_EQ(symlink("known.txt", temp_.Path("link.txt").c_str()), 0);
    for (const char* name : {"dir.txt", "link.txt"}) {
        SyncFileEntry* entry = AddReceived(name);
        ASSERT_TRUE(entry);
        EXPECT_TRUE(strategy_->PrepareTargetPath(entry)) << name;
        EXPECT_TRUE(Exists(name)) << name;
    }
    std::vector<std::string> names;
    ASSERT_EQ(ListDirectory(&names, temp_.path(), true), 0);
    // The three are known.txt, dir.txt and link.txt. A stamped copy would make a fourth, and
    // preparing free.txt must not create anything.
    EXPECT_EQ(names.size(), 3u);
}

TEST_F(ArchiveStrategyTest, AFileBehindALinkIsNeverMoved) {
    TempFolder outside{"archive_outside"};
    std::ofstream(outside.Path("report.txt")) << "outside";
    // The tree holds docs as an ordinary folder while the disk has a link there. The path
    // docs/report.txt therefore leads out of the synced folder into the other one.
    ASSERT_EQ(symlink(outside.path().c_str(), temp_.Path("docs").c_str()), 0);
    SyncFileEntry* docs = controller_->GetFolderTree().Insert(
        SyncFileEntry(*key_, PathVector("docs", '/'), temp_.path(), kEntryFolder));
    SyncFileEntry* entry = AddReceived("docs/report.txt");
    ASSERT_TRUE(docs && entry);

    // The move must be refused here, since renaming through the link would change a file that does
    // not belong to this folder. The pending flag and the error keep the entry for a later
    // attempt.
    EXPECT_FALSE(strategy_->PrepareTargetPath(entry));

    EXPECT_TRUE(entry->HasFlag(SyncFileEntry::kPendingDiskOperation));
    EXPECT_NE(entry->GetFSErrorType(), 0u);
    std::vector<std::string> names;
    ASSERT_EQ(ListDirectory(&names, outside.path(), true), 0);
    EXPECT_EQ(names, Strings{"report.txt"});
}

// The move is refused (the folder cannot be written): false, the entry keeps
// a file-system error and stays pending for the retry, the local file stays
// where it was; once the folder can be written the retry moves it.
TEST_F(ArchiveStrategyTest, AFailedMoveIsRecordedAndRetriedAndLosesNothing) {
    Put("report.txt", "local version");
    SyncFileEntry* entry = AddReceived("report.txt");
    ASSERT_TRUE(entry);

    // Bits of the child's answer: 1 prepared, 2 fs error set, 4 pending.
    int outcome = 0;
    if (geteuid() == 0) {
        // The superuser writes anywhere: the attempt runs as a stranger
        // without its privileges, in a folder only root may write.
        ASSERT_EQ(chmod(temp_.path().c_str(), 0755), 0);
        // The outcome is only packed into bits here and compared after both branches, so one check
        // covers the run as root and the run as an ordinary user.
        ASSERT_TRUE(testsupport::RunAsStranger([&] {
            const bool prepared = strategy_->PrepareTargetPath(entry);
            outcome = (prepared ? 1 : 0) | (entry->GetFSErrorType() != 0 ? 2 : 0) |
                      (entry->HasFlag(SyncFileEntry::kPendingDiskOperation) ? 4 : 0);
        }));
    } else {
        // Renaming needs write permission on the folder that holds the name, not on the file. Mode
        // 0555 takes that away and still lets the file be read.
        ASSERT_EQ(chmod(temp_.path().c_str(), 0555), 0);
        const bool prepared = strategy_->PrepareTargetPath(entry);
        outcome = (prepared ? 1 : 0) | (entry->GetFSErrorType() != 0 ? 2 : 0) |
                  (entry->HasFlag(SyncFileEntry::kPendingDiskOperation) ? 4 : 0);
        EXPECT_TRUE(
            LogHasLine(Line("Failed to rename archived file '" + temp_.Path("report.txt") +
                            "' to '" + temp_.Path("report.d1700000000.txt") + "'. Error: 13")));
        // Write permission has to be back before the retry below, which would otherwise fail in
        // the same way.
        ASSERT_EQ(chmod(temp_.path().c_str(), 0755), 0);
    }
    // 2 | 4 is 6: an error was set and the entry is pending, while bit 1 is missing because the
    // target was not prepared.
    EXPECT_EQ(outcome, 2 | 4);
    EXPECT_EQ(Get("report.txt"), "local version");
    EXPECT_FALSE(Exists("report.d1700000000.txt"));

    // The retry, with the folder writable again.
    EXPECT_TRUE(strategy_->PrepareTargetPath(entry));
    // The stamped name is the one the refused attempt aimed for. It is still free, because that
    // attempt left nothing behind.
    EXPECT_EQ(Get("report.d1700000000.txt"), "local version");
}

TEST_F(ArchiveStrategyTest, AnUnreachableRootKeepsTheEntryForARetry) {
    Put("report.txt", "local version");
    SyncFileEntry* entry = AddReceived("report.txt");
    ASSERT_TRUE(entry);
    // Only the controller's handle on the root is dropped. The folder itself stays on disk, so the
    // file can still be read by its path at the end.
    controller_->folder_root.reset();

    EXPECT_FALSE(strategy_->PrepareTargetPath(entry));
    EXPECT_TRUE(entry->HasFlag(SyncFileEntry::kPendingDiskOperation));
    EXPECT_EQ(controller_->PathsOf("SetFSError"), Strings{"report.txt"});
    EXPECT_EQ(Get("report.txt"), "local version");
}

// ---- an archive folder's own controller -----------------------------------------

class ArchiveFolderTest : public ControllerFolderTest<SyncFilesController> {
protected:
    void SetUp() override {
        ControllerFolderTest<SyncFilesController>::SetUp();
        controller_->Policy().SetArchive(true);
    }
};

TEST_F(ArchiveFolderTest, TheFolderMovesAnUnknownFileAsideUnderTheCurrentTime) {
    CoreLock lock;
    // The root must be open before the strategy runs, since without one the preparation fails as
    // in the test above.
    ASSERT_TRUE(controller_->GetFolderRoot());
    // Built on the keeper of a real controller in place of the fake one, so the archive flag, the
    // root and the time come from the code a folder uses.
    ArchiveStrategy strategy(&controller_->GetStrategyKeeper());
    Put(root_ + "/report.txt", "local version");
    SyncFileEntry* entry = controller_->Changes().AddEntry(SyncFileEntry(
        *key_, PathVector("report.txt", '/'), root_, entrytest::Sha1("x"), 1, 100, kEntryFile));
    ASSERT_TRUE(entry);
    // Sets the cached clock that the stamp is taken from, which makes the new name predictable:
    // 1700000123 gives report.d1700000123.txt.
    SetCachedWallSeconds(1700000123);

    EXPECT_TRUE(strategy.PrepareTargetPath(entry));
    // Ends the fixed time so that later tests do not see it. The check before it is an EXPECT, so
    // this line is reached even when the preparation fails.
    RefreshCachedClocks();

    EXPECT_EQ(Get(root_ + "/report.d1700000123.txt"), "local version");
    struct stat status {};
    EXPECT_NE(lstat((root_ + "/report.txt").c_str(), &status), 0);
}

// ---- the read-only file system --------------------------------------------------

class ReadOnlyFSStrategyTest : public strategytest::StrategyTest {
protected:
    void SetUp() override {
        StrategyTest::SetUp();
        strategy_ = std::make_unique<ReadOnlyFSStrategy>(controller_.get());
    }

    std::unique_ptr<ReadOnlyFSStrategy> strategy_;
};

// The tree entry's etag and hash, the local file's; adopted or not.
struct MatchCase {
    const char* name;
    const char* etag;
    // False removes the hash the tree entry was created with, for the cases where the entry's hash
    // is unknown.
    bool hashed;
    const char* disk_etag;
    // 0: no hash, 1: the entry's hash, 2: another one.
    int disk_hash;
    bool adopted;
};

TEST_F(ReadOnlyFSStrategyTest, ALocalFileIsAdoptedByEtagOrHash) {
    // Equal, non-empty etags are enough unless both hashes are known and differ. Equal hashes are
    // enough whatever the etags say. Two empty etags prove nothing, so the last case is not
    // adopted.
    const MatchCase cases[] = {
        {"same etag, no hashes", "e1", false, "e1", 0, true},
        {"same etag, local hash unknown", "e1", true, "e1", 0, true},
        {"same etag, entry hash unknown", "e1", false, "e1", 2, true},
        {"same etag, hashes differ", "e1", true, "e1", 2, false},
        {"same hash, no etags", "", true, "", 1, true},
        {"same hash, etags differ", "e1", true, "e2", 1, true},
        {"etags and hashes differ", "e1", true, "e2", 2, false},
        {"no etags, no entry hash", "", false, "", 2, false},
        {"empty etags do not match", "", false, "", 0, false},
    };
    int index = 0;
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "f" + std::to_string(index++) + ".bin";
        SyncFileEntry* entry = AddSized(path, 4, 0);
        ASSERT_TRUE(entry);
        entry->SetETag(c.etag);
        if (!c.hashed) entry->SetFileHash(*key_, ByteVector(), entry->GetSize(), 4);
        // The entry must still wait for its content. Otherwise the check after the call could not
        // tell an adoption from the state before it.
        ASSERT_FALSE(entry->IsDownloaded(true));

        SyncFileEntry disk(*key_, PathVector(path, '/'), "/root", kEntryFile);
        disk.SetETag(c.disk_etag);
        if (c.disk_hash != 0) {
            // The entry's hash is made from its path, so hashing the path again gives the same
            // digest, and any other text gives a different one.
            const std::string source = c.disk_hash == 1 ? path : "other content";
            disk.SetFileHash(*key_, entrytest::Sha1(source), entry->GetSize(), 4);
        }
        disk.SetMTime(1234567);
        // Clears the calls of earlier cases and of the setup, so that the count below belongs to
        // this case alone.
        controller_->calls.clear();

        // The result is null whether the file is adopted or not. An adoption shows only in the
        // tree's own entry, which takes over the local time and is marked as changed.
        EXPECT_EQ(strategy_->ProcessLocalEntry(Change(path, entry, disk)), nullptr);

        EXPECT_EQ(entry->IsDownloaded(true), c.adopted);
        EXPECT_EQ(controller_->Count("MarkChanged"), c.adopted ? 1 : 0);
        if (c.adopted) {
            EXPECT_EQ(entry->GetRMTime(), 1234567);
            EXPECT_TRUE(entry->HasFlag(SyncFileEntry::kChangedSinceSaved));
        }
    }
    EXPECT_TRUE(LogHasLine("FC[" + key_->ToTString() +
                           "] (R/O FS): entry \"f0.bin\" was found in local tree and matches by "
                           "etag = e1"));
}

TEST_F(ReadOnlyFSStrategyTest, OnlyAnEntryWaitingForItsContentIsAdopted) {
    // This entry has all 4 of its 4 bytes, while the next one has none and is then deleted. Both
    // get the etag of the local file, so only their state can prevent the adoption.
    SyncFileEntry* held = AddSized("held.bin", 4, 4);
    SyncFileEntry* deleted = AddSized("deleted.bin", 4, 0);
    ASSERT_TRUE(held && deleted);
    deleted->SetDeletedLocally(*key_, *controller_->torrents);
    for (SyncFileEntry* entry : {held, deleted}) {
        entry->SetETag("e1");
        SyncFileEntry disk(*key_, PathVector(entry->GetPath(), '/'), "/root", kEntryFile);
        disk.SetETag("e1");
        EXPECT_EQ(strategy_->ProcessLocalEntry(Change(entry->GetPath(), entry, disk)), nullptr);
    }
    // Adopting the local file would bring the deleted entry back, so its state is checked besides
    // the missing MarkChanged call.
    EXPECT_EQ(deleted->GetState(), SyncFileEntry::kStateDeleted);
    EXPECT_EQ(controller_->Count("MarkChanged"), 0);
}

TEST_F(ReadOnlyFSStrategyTest, LocalRemovalsAndRenamesChangeNothing) {
    SyncFileEntry* file = AddSized("f.bin", 4, 4);
    SyncFileEntry* other = AddSized("g.bin", 4, 4);
    ASSERT_TRUE(file && other);
    // The infos are empty and the stream is null, since these handlers are expected to do nothing
    // with either. The checks below would show a change to the entry or a call to the controller.
    strategy_->OnLocalFileRemoved(SyncFileInfo(), file);
    strategy_->OnLocalRename(SyncFileInfo(), SyncFileInfo(), file, other, nullptr);
    strategy_->OnStreamRemoved(file);
    strategy_->RemoveEntry(file, false);
    EXPECT_TRUE(controller_->calls.empty());
    EXPECT_TRUE(file->IsDownloaded(true));
    EXPECT_TRUE(file->IsSelectedForDownload());
    // The entry stays selected as it was, yet asking the strategy to select it is answered with
    // false.
    EXPECT_FALSE(strategy_->SelectForDownload(file));
}

}  // namespace
