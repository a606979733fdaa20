// A piece transfer and the process-wide index of local files together: a file
// that another folder of this device holds is copied from it, block by block,
// and handed over without any peer; a copy that changed on disk since it was
// indexed is caught by its hashes, never copied on, and dropped from the
// index.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/core_lock.h"
#include "sync/fs/disk_io_buffer.h"
#include "sync/fs/jobs/entry_job.h"
#include "sync/fs/storage/global_file_storage.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/torrent/torrent_file.h"
#include "sync/transfer/file_index_folders.h"
#include "sync/util/digest/base_hash.h"
#include "tests/fs/log_lines.h"
#include "tests/mocks/fake_folder.h"
#include "tests/torrent/torrent_test_support.h"

namespace torrenttest {
namespace {

// Six pieces of 65536 bytes make 393216 bytes. Pieces are also the unit in which the copy is
// checked, so one bad piece can be told from its neighbours.
constexpr uint64_t kPiece = 65536;
constexpr uint64_t kPieces = 6;

class GlobalCacheCopyTest : public TorrentTest {
protected:
    // The order matters: the disk pool runs before the storage that uses it is made, and the held
    // file is on disk, with its hash known, before the index is told of it.
    void SetUp() override {
        TorrentTest::SetUp();
        StartDiskPool();
        content_.resize(kPieces * kPiece);
        // i * 131 alone repeats every 256 bytes as a char, which would make all pieces equal. The
        // shifted term repeats only after 524288 bytes, more than the whole content, so every
        // piece differs and has its own hash.
        for (size_t i = 0; i < content_.size(); ++i)
            content_[i] = static_cast<char>((i * 131) ^ (i >> 11));
        built_ = BuildFile(key_, content_, kPiece);
        ASSERT_EQ(built_.pieces, kPieces);

        // The same content, downloaded, in a folder of this device.
        MakeParents(root_ + "/held/x");
        Write(root_ + "/held/same.bin", content_);
        held_ = MakeEntry("held/same.bin", built_.hash, kPieces, kPieces * kPiece);
        MakeLocal(*held_);
        holder_.SetTransferId(7);
        holder_.SetFilesController(controller_);

        GlobalFileStorage::Environment env;
        env.path = dir_ + "/storage.db";
        env.now = [] { return GetSteadySeconds(); };
        env.completion_queue = [this] { return static_cast<int32_t>(queue_); };
        SetFileIndexFolderQueries(env);
        // The number must be the one given to holder_ above; it is how the storage gets from an
        // index row back to the folder.
        env.find_transfer = [this](uint64_t id) -> BaseTransfer* {
            return id == 7 ? &holder_ : nullptr;
        };
        env.find_entry = [this](BaseTransfer*, const std::string& path) -> const SyncFileEntry* {
            return path == "held/same.bin" ? held_.get() : nullptr;
        };
        CoreLock lock;
        storage_ = std::make_shared<GlobalFileStorage>(env, disk_);
        storage_->OnFileAdded(&holder_, "held/same.bin", built_.hash, content_.size());
    }
    // Goes from the users to the used: transfers are removed and their file work awaited, kept
    // jobs and transfers are dropped, and only then is the storage stopped.
    void TearDown() override {
        for (const std::shared_ptr<TorrentFile>& file : files_) {
            file->Remove("test over");
            Drain([&] { return file->GetFsRefs() == 0; });
        }
        kept_->jobs.clear();
        files_.clear();
        {
            CoreLock lock;
            storage_->Stop();
        }
        // Dropping the fixture's reference need not be the end of the storage, as work still
        // queued may hold another. The weak pointer shows when the last one is gone.
        std::weak_ptr<GlobalFileStorage> gone = storage_;
        storage_.reset();
        Drain([&] { return gone.expired(); });
        TorrentTest::TearDown();
    }

    // Completes the pool's jobs as the core thread does.
    bool Drain(const std::function<bool()>& done) {
        // The lock is taken anew for each check and released in between, so the jobs being
        // completed can take it too.
        return DrainUntil([&] {
            CoreLock lock;
            return done();
        });
    }

    // A transfer of the content under another name, at its local lookup.
    TorrentFile& StartCopy(const std::string& name) {
        // Only the name differs from the held file. The hash is the same, and the hash is what the
        // lookup goes by.
        entries_.push_back(MakeEntry(name, built_.hash, kPieces, kPieces * kPiece));
        SyncFileEntry* live = nullptr;
        {
            CoreLock lock;
            live = controller_->GetTree()->Insert(*entries_.back());
        }
        EXPECT_NE(live, nullptr);
        auto file = std::make_shared<TorrentFile>(settings_);
        file->Init(*live, controller_, nullptr, folder_, nullptr, storage_);
        PartialPath(*live);
        // The metadata is handed over directly, so the piece hashes are known without asking a
        // peer, and the transfer can enter the local lookup at once.
        file->SetMetadata(built_.metadata);
        EXPECT_TRUE(file->ApplyMetadata());
        files_.push_back(file);
        CoreLock lock;
        file->EnterState(BaseTorrentFile::LOOKUP_LOCAL_COPY);
        return *file;
    }

    // Whether the index still names a copy of the content.
    bool Indexed() {
        // Both flags are captured by reference and the answer may come later from the disk, so the
        // function waits for the callback before it reads `found`. A null buffer means that no
        // copy was found.
        bool answered = false;
        bool found = false;
        {
            CoreLock lock;
            storage_->LookupFile(
                built_.hash, kPiece, [] { return CreateSha1(); },
                [&](uint64_t, const std::shared_ptr<DiskBuffer>& buffer, const ByteVector&,
                    int32_t) {
                    found = buffer != nullptr;
                    answered = true;
                    return false;
                });
        }
        EXPECT_TRUE(Drain([&] { return answered; }));
        return found;
    }

    std::string content_;
    BuiltFile built_;
    // find_entry hands out a bare pointer to this entry, so it has to outlive the storage's use of
    // it.
    std::unique_ptr<SyncFileEntry> held_;
    FakeFolder holder_;
    std::shared_ptr<GlobalFileStorage> storage_;
    std::vector<std::unique_ptr<SyncFileEntry>> entries_;
    std::vector<std::shared_ptr<TorrentFile>> files_;
};

TEST_F(GlobalCacheCopyTest, AFileHeldInAnotherFolderIsCopiedAndHandedOverWithNoPeer) {
    ASSERT_TRUE(Indexed());
    NewLogLines();
    TorrentFile& file = StartCopy("copy.bin");
    // The finished file arrives as a job that is kept and not run, which lets the test look at the
    // transfer before the file is moved.
    ASSERT_TRUE(Drain([&] { return kept_->jobs.size() == 1; }));
    EXPECT_TRUE(LogHasLine("file was found in global storage"));
    EXPECT_TRUE(LogHasLine("removing torrent for file: work complete"));
    EXPECT_EQ(file.GetHaveCount(), kPieces);
    // All six pieces are there while the download count is zero: bytes copied from a local file do
    // not count as downloaded.
    EXPECT_EQ(file.GetBytesDownloaded(), 0u);
    EXPECT_EQ(file.GetConnectionCount(), 0u);
    // The files controller moves it into place.
    std::unique_ptr<FilesControllerJob> job = std::move(kept_->jobs[0]);
    kept_->jobs.clear();
    ASSERT_NE(job->Setup(*controller_), kJobSkip);
    job->Perform(*controller_);
    job->Complete(*controller_);
    job.reset();
    std::ifstream in(root_ + "/copy.bin", std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::string placed((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    // Compared inside EXPECT_TRUE so that a mismatch does not print hundreds of kilobytes.
    EXPECT_TRUE(placed == content_);
    EXPECT_TRUE(Indexed()) << "a good copy stays in the index";
}

TEST_F(GlobalCacheCopyTest, ACopyChangedOnDiskIsCaughtByItsHashAndDroppedFromTheIndex) {
    // The second block changed without any event that the index heard.
    std::string changed = content_;
    // One flipped bit at offset 65636, inside the second piece. The file keeps its size, so only
    // the hash can tell the change.
    changed[kPiece + 100] ^= 0x10;
    Write(root_ + "/held/same.bin", changed);
    NewLogLines();
    TorrentFile& file = StartCopy("copy.bin");
    ASSERT_TRUE(Drain([&] { return file.GetStateValue() == BaseTorrentFile::DOWNLOAD; }));
    // Piece 0 was copied and stays. Pieces 2 to 5 are still good in the held file, yet the count
    // remains 1, because copying ends at the first piece that fails.
    ASSERT_TRUE(Drain([&] { return file.HasPiece(0); }));
    EXPECT_FALSE(file.HasPiece(1));
    EXPECT_EQ(file.GetHaveCount(), 1u);
    EXPECT_TRUE(LogHasLine("notifying global storage about removed file, err = 0, hash valid = 0"));
    EXPECT_TRUE(kept_->jobs.empty()) << "nothing is handed over";
    // The changed bytes never reached the download.
    const std::string suffix = file.GetFileStorage()->GetPath(kFileStorageSuffix);
    std::ifstream in(suffix, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    // Guards the comparison of the first piece; the file may well be longer than that.
    ASSERT_GE(written.size(), kPiece);
    EXPECT_EQ(written.substr(0, kPiece), content_.substr(0, kPiece));
    // Searches the whole file and not just the second piece's place, so the changed block would be
    // found wherever it was written.
    EXPECT_EQ(written.find(changed.substr(kPiece, kPiece)), std::string::npos);
    EXPECT_FALSE(Indexed()) << "the changed copy's row went";
}

}  // namespace
}  // namespace torrenttest
