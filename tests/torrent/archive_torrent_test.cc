// A file whose content lies in the folder's archive comes back from there:
// the copy is reserved, checked on the folder drive's pool and handed to the
// files controller; a copy touched since it was archived, or taken by
// another transfer, stays where it is.
#include "sync/torrent/archive_torrent.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <memory>
#include <string>

#include "sync/fs/trash/sync_trash_folder.h"
#include "tests/fs/log_lines.h"
#include "tests/torrent/torrent_test_support.h"

namespace torrenttest {
namespace {

// Each test starts from one archived file: SetUp writes a.txt, moves it into the trash under a
// made-up hash and prepares an entry b.txt with the same hash and size, so that a transfer for
// b.txt can find the copy. Start reserves the copy and begins the check, and Drain waits until the
// transfer has removed itself. The entry, the trash folder and the kept jobs are shared, so what a
// test sees in the trash depends on which references to the transfer are still held.
class ArchiveTorrentTest : public TorrentTest {
protected:
    void SetUp() override {
        TorrentTest::SetUp();
        StartDiskPool();
        const std::string prefs = controller_->Disk().GetPrefsFolderPath();
        MakeParents(prefs + "/x");
        // The size 7 is the length of "content"; the archive record and the entry made below have
        // to agree on both hash and size.
        trash_ = std::make_shared<SyncTrashFolder>(root_, true, 1);
        trash_->SetPath(prefs, nullptr);
        Write(root_ + "/a.txt", "content");
        std::string moved;
        ASSERT_TRUE(trash_->MoveFileToTrash("a.txt", hash_, 7, &moved, true));
        archived_ = moved;
        controller_->SetTrashFolder(trash_);
        entry_ = MakeEntry("b.txt", hash_, 1, 7);
    }
    void TearDown() override {
        // Jobs go first because a kept job holds its transfer; both go before the base class tears
        // down what they use.
        kept_->jobs.clear();
        torrents_.clear();
        TorrentTest::TearDown();
    }

    // The transfer has two owners afterwards, torrents_ and the caller's pointer, so a test that
    // wants it destroyed must clear the one and reset the other.
    std::shared_ptr<ArchiveTorrent> Start(SyncFileEntry& entry) {
        auto archive = std::make_shared<ArchiveTorrent>(settings_);
        archive->Init(entry, controller_, nullptr, folder_);
        archive->StartLoading();
        torrents_.push_back(archive);
        return archive;
    }
    // Runs the check; the transfer removes itself at its end (a job of the
    // files controller may still hold it).
    bool Drain(const std::shared_ptr<ArchiveTorrent>& archive) {
        return DrainUntil([&] { return archive->IsRemoved(); });
    }

    // Not computed from the file's content: copy and entry match only because both are given this
    // value.
    ByteVector hash_ = ByteVector(20, 0xAB);
    std::shared_ptr<SyncTrashFolder> trash_;
    std::string archived_;
    std::unique_ptr<SyncFileEntry> entry_;
    std::vector<std::shared_ptr<ArchiveTorrent>> torrents_;
};

TEST_F(ArchiveTorrentTest, AnArchivedCopyIsHandedBackAndLeavesTheArchive) {
    std::shared_ptr<ArchiveTorrent> archive = Start(*entry_);
    EXPECT_EQ(archive->GetStateValue(), BaseTorrentFile::RECHECK);
    EXPECT_FALSE(trash_->HasFileWithHash(hash_)) << "reserved";
    ASSERT_TRUE(Drain(archive));
    EXPECT_EQ(archive->GetStateValue(), BaseTorrentFile::POST_DOWNLOAD_WORK);
    EXPECT_EQ(archive->GetFileError(), nullptr);
    // The data is still in the archive at this point; moving it is left to the kept job.
    EXPECT_EQ(archive->GetDataPath(), archive->GetArchivePath());
    // The files controller's job that moves it into place holds it.
    ASSERT_EQ(kept_->jobs.size(), 1u);
    EXPECT_EQ(archive->GetFsRefs(), 1);
    EXPECT_TRUE(LogHasLine("removing archive torrent for file: work complete"));
    kept_->jobs.clear();
    EXPECT_EQ(archive->GetFsRefs(), 0);
    // Marked local before the last references go, and the record is then gone; in the tests that
    // skip this, the copy can be found again.
    MakeLocal(*entry_);
    torrents_.clear();
    archive.reset();
    EXPECT_FALSE(trash_->HasFileWithHash(hash_));
    EXPECT_EQ(trash_->FindRecord(archived_), nullptr);
}

TEST_F(ArchiveTorrentTest, ASecondTransferOfTheSameCopyFindsNone) {
    std::shared_ptr<ArchiveTorrent> first = Start(*entry_);
    std::unique_ptr<SyncFileEntry> twin = MakeEntry("c.txt", hash_, 1, 7);
    std::shared_ptr<ArchiveTorrent> second = Start(*twin);
    // No Drain is needed: with the copy reserved by the first transfer, the second ends inside
    // StartLoading.
    EXPECT_TRUE(second->IsRemoved());
    EXPECT_FALSE(second->HasReservedCopy());
    EXPECT_TRUE(LogHasLine("removing archive torrent for file: invalid deleted file"));
    ASSERT_TRUE(Drain(first));
    kept_->jobs.clear();
    // The twin is a local, so torrents_ must let go of the second transfer before the test
    // returns, or it would outlive its entry.
    torrents_.clear();
}

TEST_F(ArchiveTorrentTest, ACopyTouchedSinceItWasArchivedStaysThere) {
    // Looked up before Start, since a reserved copy is no longer reported under its hash.
    const std::string copy = trash_->FindFileByHash(hash_).path;
    ASSERT_FALSE(copy.empty());
    // Both times become 1000 seconds after the epoch while the 7 bytes stay the same, so only the
    // time gives the change away.
    struct utimbuf times = {1000, 1000};
    ASSERT_EQ(utime(copy.c_str(), &times), 0);
    std::shared_ptr<ArchiveTorrent> archive = Start(*entry_);
    ASSERT_TRUE(Drain(archive));
    ASSERT_NE(archive->GetFileError(), nullptr);
    // An error object exists although its kind and code say none, so a null check alone does not
    // tell what went wrong.
    EXPECT_EQ(archive->GetFileError()->GetKind(), ERROR_NO_ERROR);
    EXPECT_EQ(archive->GetFileError()->GetCode(), 0);
    EXPECT_TRUE(LogHasLine("was modified"));
    EXPECT_TRUE(kept_->jobs.empty());
    torrents_.clear();
    archive.reset();
    EXPECT_TRUE(trash_->HasFileWithHash(hash_));
    EXPECT_EQ(SizeOf(copy), 7);
}

TEST_F(ArchiveTorrentTest, AMissingCopyEndsWithItsStatError) {
    const std::string copy = trash_->FindFileByHash(hash_).path;
    ASSERT_FALSE(copy.empty());
    // Only the file is removed, behind the trash folder's back; its record still leads the
    // transfer to the path.
    ASSERT_EQ(unlink(copy.c_str()), 0);
    std::shared_ptr<ArchiveTorrent> archive = Start(*entry_);
    ASSERT_TRUE(Drain(archive));
    ASSERT_NE(archive->GetFileError(), nullptr);
    EXPECT_EQ(archive->GetFileError()->GetKind(), ERROR_NO_ERROR);
    EXPECT_EQ(archive->GetFileError()->GetCode(), ENOENT);
    EXPECT_TRUE(LogHasLine("stat, error 2"));
    EXPECT_TRUE(kept_->jobs.empty()) << "nothing is moved into place";
    ASSERT_EQ(folder_->errors.size(), 1u);
    EXPECT_EQ(folder_->errors[0]->GetCode(), ENOENT);
    torrents_.clear();
}

TEST_F(ArchiveTorrentTest, AnEntryChangedDuringTheCheckKeepsTheCopyArchived) {
    std::shared_ptr<ArchiveTorrent> archive = Start(*entry_);
    // Changed after the copy was reserved and before the wait for the end, so the entry no longer
    // matches the one the transfer started with.
    entry_->SetTime(entry_->GetTime() + 100);
    ASSERT_TRUE(Drain(archive));
    EXPECT_TRUE(LogHasLine("Won't move file from archive, entry has changed"));
    EXPECT_TRUE(kept_->jobs.empty());
    torrents_.clear();
    archive.reset();
    EXPECT_TRUE(trash_->HasFileWithHash(hash_));
}

}  // namespace
}  // namespace torrenttest
