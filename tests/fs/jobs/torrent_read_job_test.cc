#include "sync/fs/jobs/torrent_read_job.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "sync/core/run_context.h"
#include "sync/core/work/worker_pool.h"
#include "sync/fs/disk_io.h"
#include "sync/fs/disk_io_buffer.h"
#include "sync/fs/jobs/file_metadata_job.h"
#include "sync/fs/jobs/torrent_hash_controller.h"
#include "sync/fs/jobs/torrent_hasher.h"
#include "sync/keys/folder_key.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/base64.h"
#include "tests/fs/jobs/hash_reference.h"
#include "tests/fs/jobs/hash_services.h"
#include "tests/fs/log_lines.h"
#include "tests/support/temp_folder.h"

namespace torrent_read_job_test {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kMiB = 1048576;

// A log line about a path: head, the path, tail.
std::string Line(const char* head, const std::string& path, const std::string& tail) {
    return std::string(head).append(path).append(tail);
}

std::string Text(const ByteVector& bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

class ReadJobTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        StartTestLog();
        saved_mask_ = DebugOptions::Get()->GetLogMask();
        // As users run: without debug logging, failures must still reach the
        // log.
        DebugOptions::Get()->SetLogMask(DebugOptions::kDefaultLogMask);
        key_ = FolderKey::CreateFromSecret(
            std::string("A").append(Base32Encode(ByteVector(std::string(20, '\x06').data(), 20))));
        ASSERT_TRUE(key_);
        services_ = std::make_unique<HashServices>(2);
        context_ = services_->Context();
        disk_ = services_->Disk();
        disk_queue_ = services_->DiskQueue();
    }
    void TearDown() override {
        services_.reset();
        DebugOptions::Get()->SetLogMask(saved_mask_);
        TempFolderTest::TearDown();
    }

    std::shared_ptr<TorrentHashController> Controller(uint64_t limit = 128 * kMiB) {
        return std::make_shared<TorrentHashController>(context_, limit);
    }
    // `drive` is the drive whose worker a completed hash job wakes: the one
    // the read runs on, where a test queues it on a drive.
    std::unique_ptr<TorrentReadJob> MakeRead(const std::string& path, uint64_t length,
                                             std::shared_ptr<TorrentHashController> controller,
                                             int64_t drive = 3) {
        return std::make_unique<TorrentReadJob>(context_->settings, path, key_, length, false,
                                                drive, nullptr, std::move(controller));
    }
    // Waits until every chunk queued is hashed and has given its memory back.
    static bool WaitHashed(const TorrentReadJob& read) {
        for (int i = 0; i < 4000; ++i) {
            if (read.GetController()->GetBytesInUse() == 0) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    std::shared_ptr<FolderKey> key_;
    std::unique_ptr<HashServices> services_;
    std::shared_ptr<RunContext> context_;
    std::shared_ptr<DiskIO> disk_;
    int32_t disk_queue_ = -1;
    uint32_t saved_mask_ = 0;
};

TEST_F(ReadJobTest, AFileLargerThanAChunkIsReadInChunksAndHashedExactly) {
    const std::string path = dir_ + "/three";
    const std::string data = hashref::RandomData(3 * kMiB, 1);
    Put(path, data);
    std::unique_ptr<TorrentReadJob> read = MakeRead(path, data.size(), Controller());
    EXPECT_EQ(read->GetChunkSize(), 2 * kMiB);
    ASSERT_TRUE(read->Open());
    EXPECT_EQ(read->ReadNext(), 2 * kMiB);
    EXPECT_TRUE(read->HasMore());
    EXPECT_EQ(read->ReadNext(), 1 * kMiB);  // short of a full buffer: the end
    EXPECT_FALSE(read->HasMore());
    EXPECT_FALSE(read->IsFailed());
    ASSERT_TRUE(WaitHashed(*read));
    ASSERT_TRUE(read->GetMetadata());
    const uint64_t piece = read->GetHasher()->GetPieceLength();
    const hashref::Expected expected = hashref::Metadata(data, piece, false);
    EXPECT_EQ(Text(read->GetMetadataBytes()), expected.metadata);
    EXPECT_EQ(Text(read->GetInfoHash()), expected.info_hash);
    // The chunks' buffers wait to be used again.
    EXPECT_GE(read->GetController()->GetFreeBufferCount(), 1u);
    EXPECT_LE(read->GetController()->GetFreeBufferCount(), 2u);
}

TEST_F(ReadJobTest, ChunksFollowTheLargerPieceSetting) {
    auto settings = std::make_shared<TransferSettings>(context_->settings);
    EXPECT_EQ(TorrentReadJob::GetChunkSize(settings), 2 * kMiB);
    ASSERT_TRUE(settings->Set<int>(TS_torrent_max_piece_size, 5000000));
    EXPECT_EQ(TorrentReadJob::GetChunkSize(settings), 8 * kMiB);
    ASSERT_TRUE(settings->Set<int>(TS_torrent_max_piece_size, 1024));
    EXPECT_EQ(TorrentReadJob::GetChunkSize(settings), 2 * kMiB);
}

// A file whose size is not what the read expected, whichever way it changed
// while being read, gives no metadata.
TEST_F(ReadJobTest, AFileThatChangesSizeWhileReadGivesNoMetadata) {
    const struct {
        const char* label;
        uint64_t expected;
        uint64_t on_disk;
        uint64_t after_first;  // the size the file takes after the first read; 0 keeps it
    } cases[] = {
        {"grows", 5 * kMiB, 5 * kMiB, 7 * kMiB},
        {"shrinks", 5 * kMiB, 5 * kMiB, 3 * kMiB},
        {"truncated to nothing", 5 * kMiB, 5 * kMiB, 1},
        {"larger than recorded", 1000000, 1500000, 0},
        {"smaller than recorded", 1500000, 1000000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = dir_ + "/changing";
        Put(path, hashref::RandomData(c.on_disk, 2));
        std::unique_ptr<TorrentReadJob> read = MakeRead(path, c.expected, Controller());
        ASSERT_TRUE(read->Open());
        read->ReadNext();
        if (c.after_first) {
            ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(c.after_first)), 0);
        }
        for (int i = 0; i < 10 && read->HasMore(); ++i) read->ReadNext();
        EXPECT_FALSE(read->HasMore());
        EXPECT_TRUE(read->IsSizeChanged());
        EXPECT_TRUE(LogHasLine(Line("TorrentController: file \"", path,
                                    "\" size changed during hashing or was aborted")));
        WaitHashed(*read);
        EXPECT_FALSE(read->GetMetadata());
    }
}

TEST_F(ReadJobTest, UnreadableMissingAndVanishingFilesGiveNoMetadata) {
    // A folder cannot be read as a file: refused at the open or at the read.
    std::unique_ptr<TorrentReadJob> folder = MakeRead(dir_, 4096, Controller());
    if (folder->Open()) {
        folder->ReadNext();
        EXPECT_TRUE(folder->IsFailed());
        EXPECT_TRUE(LogHasLine(Line("TorrentController: (reading) failed to read from file \"",
                                    dir_, std::string("\" - ").append(std::to_string(EISDIR)))));
    } else {
        EXPECT_TRUE(
            LogHasLine(Line("TorrentController: (reading) failed to open file \"", dir_, "\"")));
    }
    EXPECT_FALSE(folder->GetMetadata());

    const std::string missing = dir_ + "/missing";
    std::unique_ptr<TorrentReadJob> absent = MakeRead(missing, 10, Controller());
    EXPECT_FALSE(absent->Open());
    EXPECT_FALSE(absent->GetMetadata());
    EXPECT_TRUE(LogHasLine(Line("TorrentController: (reading) failed to open file \"", missing,
                                std::string("\" - ").append(std::to_string(ENOENT)))));

    // Removed between two chunks: read to its end from the open handle, yet
    // no metadata for a file that is gone.
    const std::string path = dir_ + "/vanishing";
    Put(path, hashref::RandomData(5 * kMiB, 4));
    std::unique_ptr<TorrentReadJob> read = MakeRead(path, 5 * kMiB, Controller());
    ASSERT_TRUE(read->Open());
    read->ReadNext();
    ASSERT_EQ(unlink(path.c_str()), 0);
    for (int i = 0; i < 10 && read->HasMore(); ++i) read->ReadNext();
    WaitHashed(*read);
    EXPECT_FALSE(read->GetMetadata());
    EXPECT_TRUE(
        LogHasLine(Line("TorrentController: file \"", path, "\" disappeared during hashing")));
}

TEST_F(ReadJobTest, AnEmptyFileReadsOnceAndGivesEmptyPieces) {
    const std::string path = dir_ + "/empty";
    Put(path, "");
    std::unique_ptr<TorrentReadJob> read = MakeRead(path, 0, Controller());
    ASSERT_TRUE(read->Open());
    EXPECT_EQ(read->ReadNext(), 0u);
    EXPECT_FALSE(read->HasMore());
    EXPECT_FALSE(read->IsFailed());
    ASSERT_TRUE(WaitHashed(*read));
    ASSERT_TRUE(read->GetMetadata());
    EXPECT_EQ(Text(read->GetMetadataBytes()), hashref::Metadata("", 32768, false).metadata);
}

// A small file is read in one call and hashed on the reading thread: its
// metadata is there as soon as the call returns, without a chunk buffer or a
// hash job of the pool.
TEST_F(ReadJobTest, ASmallFileIsReadInOneCallAndHashedOnTheReadingThread) {
    const uint64_t limit = TorrentReadJob::kInlineHashLimit;
    for (const uint64_t size : {uint64_t{0}, uint64_t{1}, uint64_t{1024}, uint64_t{32769}, limit}) {
        SCOPED_TRACE(size);
        const std::string path = dir_ + "/small";
        const std::string data = hashref::RandomData(size, 9);
        Put(path, data);
        std::unique_ptr<TorrentReadJob> read = MakeRead(path, size, Controller());
        ASSERT_TRUE(read->Open());
        ASSERT_TRUE(read->CanHashInline());
        EXPECT_EQ(read->ReadAndHash(), size);
        EXPECT_FALSE(read->HasMore());
        EXPECT_FALSE(read->CanHashInline());
        ASSERT_TRUE(read->GetMetadata());
        const hashref::Expected expected =
            hashref::Metadata(data, read->GetHasher()->GetPieceLength(), false);
        EXPECT_EQ(Text(read->GetMetadataBytes()), expected.metadata);
        EXPECT_EQ(Text(read->GetInfoHash()), expected.info_hash);
        EXPECT_EQ(read->GetController()->GetFreeBufferCount(), 0u);
        EXPECT_EQ(read->GetController()->GetBytesInUse(), 0u);
    }
    const std::string path = dir_ + "/larger";
    Put(path, hashref::RandomData(limit + 1, 9));
    std::unique_ptr<TorrentReadJob> read = MakeRead(path, limit + 1, Controller());
    ASSERT_TRUE(read->Open());
    EXPECT_FALSE(read->CanHashInline());
    EXPECT_EQ(read->ReadAndHash(), 0u);
    EXPECT_TRUE(read->HasMore());
}

// Read in one call, a small file of another size than listed is found at
// once and gives no metadata; so does one removed before it was read.
TEST_F(ReadJobTest, ASmallFileOfAnotherSizeOrGoneGivesNoMetadata) {
    const struct {
        const char* label;
        uint64_t expected;
        uint64_t on_disk;  // 0: removed after the open
    } cases[] = {
        {"grew", 1000, 1001},
        {"grew past the limit", 1000, TorrentReadJob::kInlineHashLimit + 10},
        {"shrank", 1000, 999},
        {"removed", 1000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = dir_ + "/changing";
        Put(path, hashref::RandomData(c.on_disk != 0 ? c.on_disk : c.expected, 2));
        std::unique_ptr<TorrentReadJob> read = MakeRead(path, c.expected, Controller());
        ASSERT_TRUE(read->Open());
        if (c.on_disk == 0) {
            ASSERT_EQ(unlink(path.c_str()), 0);
        }
        read->ReadAndHash();
        EXPECT_FALSE(read->HasMore());
        EXPECT_TRUE(read->IsFailed());
        EXPECT_EQ(read->IsSizeChanged(), c.on_disk != 0);
        EXPECT_FALSE(read->GetMetadata());
    }
}

TEST_F(ReadJobTest, AChunkWithoutMemoryFailsTheReadInsteadOfWritingThroughNull) {
    const std::string path = dir_ + "/data";
    Put(path, hashref::RandomData(100000, 5));
    std::unique_ptr<TorrentReadJob> read = MakeRead(path, 100000, Controller());
    ASSERT_TRUE(read->Open());
    AlignedBuf::FailAllocationsForTesting(true);
    const uint64_t count = read->ReadNext();
    AlignedBuf::FailAllocationsForTesting(false);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(read->IsFailed());
    EXPECT_FALSE(read->HasMore());
    EXPECT_FALSE(read->GetMetadata());
    EXPECT_EQ(read->GetController()->GetBytesInUse(), 0u);
}

TEST(HashControllerTest, TheOverLimitFlagHasHysteresis) {
    TorrentHashController controller(nullptr, 128 * kMiB);
    const uint64_t chunk = 2 * kMiB;
    // On when 64 chunks wait.
    for (int i = 1; i <= 64; ++i) {
        controller.AddInUse(chunk);
        EXPECT_EQ(controller.IsOverLimit(), i == 64) << i;
    }
    // Off only when fewer than 32 remain.
    for (int waiting = 63; waiting >= 0; --waiting) {
        controller.ReleaseInUse(chunk);
        EXPECT_EQ(controller.IsOverLimit(), waiting >= 32) << waiting;
    }
    // Below the limit again it stays off until the limit is reached anew.
    for (int i = 1; i <= 40; ++i) controller.AddInUse(chunk);
    EXPECT_FALSE(controller.IsOverLimit());
    EXPECT_EQ(FormatJobDescription("/a/b", nullptr), "/a/b");
    const int64_t offset = 4194304;
    EXPECT_EQ(FormatJobDescription("/a/b", &offset), "/a/b offset: 4194304");
}

// A budget smaller than one chunk, 0 included, lets one chunk at a time go
// rather than stopping every reader for good.
TEST(HashControllerTest, ABudgetBelowOneChunkStillLetsOneChunkGo) {
    for (const uint64_t limit : {uint64_t{0}, uint64_t{1}, kMiB}) {
        TorrentHashController controller(nullptr, limit);
        EXPECT_FALSE(controller.IsOverLimit()) << limit;
        controller.AddInUse(2 * kMiB);
        EXPECT_TRUE(controller.IsOverLimit()) << limit;
        controller.ReleaseInUse(2 * kMiB);
        EXPECT_FALSE(controller.IsOverLimit()) << limit;
    }
}

// A reader of a large file keeps the whole budget in flight: its buffers are
// reused, yet what is held, waiting or free, stays within the limit, and the
// surplus goes once nothing waits.
TEST(HashControllerTest, ChunkBuffersAreReusedWithinTheLimitAndTheSurplusFreedWhenIdle) {
    for (const uint64_t limit_chunks : {uint64_t{24}, uint64_t{64}}) {
        SCOPED_TRACE(limit_chunks);
        const uint64_t chunk = 2 * kMiB;
        auto controller = std::make_shared<TorrentHashController>(nullptr, limit_chunks * chunk);
        std::vector<std::shared_ptr<DiskBuffer>> waiting;
        std::set<const uint8_t*> originals;
        for (int i = 0; i < 40; ++i) {
            waiting.push_back(controller->AcquireBuffer(chunk));
            ASSERT_TRUE(waiting.back()->IsAllocated());
            originals.insert(waiting.back()->GetMemory());
            controller->AddInUse(chunk);
        }
        size_t most_free = 0;
        while (waiting.size() > 1) {
            // As a hash job completes: its bytes first, then its buffer.
            controller->ReleaseInUse(chunk);
            waiting.pop_back();
            const size_t free = controller->GetFreeBufferCount();
            most_free = std::max(most_free, free);
            EXPECT_LE(controller->GetBytesInUse() + free * chunk,
                      std::max<uint64_t>(limit_chunks,
                                         TorrentHashController::kMaxFreeBuffers + waiting.size()) *
                          chunk);
        }
        EXPECT_EQ(most_free, std::min<size_t>(39, limit_chunks - 1));
        // Taken again, free buffers are the same memory, not fresh allocations.
        std::vector<std::shared_ptr<DiskBuffer>> again;
        for (size_t i = controller->GetFreeBufferCount(); i > 0; --i) {
            again.push_back(controller->AcquireBuffer(chunk));
            EXPECT_EQ(originals.count(again.back()->GetMemory()), 1u);
        }
        EXPECT_EQ(controller->GetFreeBufferCount(), 0u);
        again.clear();
        // The last one done: back to the few always kept.
        controller->ReleaseInUse(chunk);
        waiting.clear();
        EXPECT_EQ(controller->GetBytesInUse(), 0u);
        EXPECT_EQ(controller->GetFreeBufferCount(), TorrentHashController::kMaxFreeBuffers);
    }
}

TEST_F(ReadJobTest, HashJobsWithoutAPoolAreDroppedAndGiveTheirMemoryBack) {
    auto context = std::make_shared<RunContext>();  // no pool
    auto controller = std::make_shared<TorrentHashController>(context, 4 * kMiB);
    auto hasher = std::make_shared<TorrentHasher>(nullptr, key_, 1 * kMiB, 0);
    auto buffer = std::make_shared<DiskBuffer>(3 * kMiB);
    controller->QueueHashJob(hasher, buffer, 0, 1 * kMiB, nullptr, "x");
    EXPECT_EQ(controller->GetBytesInUse(), 0u);
    EXPECT_FALSE(controller->IsOverLimit());
    EXPECT_EQ(hasher->GetHashedPieces(), 0u);
}

// The whole disk step on the drive's worker: reading pauses while the budget
// is used up and goes on as hash jobs complete.
TEST_F(ReadJobTest, TheDiskStepHashesAFileThroughTheRealJobsWithinItsBudget) {
    const std::string path = dir_ + "/large";
    const std::string data = hashref::RandomData(21 * kMiB + 12345, 8);
    Put(path, data);
    const int64_t drive = disk_->AddVirtualDrive(1);
    auto controller = Controller(4 * kMiB);  // two chunks at a time
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false, ok = false;
    std::string metadata, info_hash;
    auto job = std::make_unique<FileMetadataJob>(
        MakeRead(path, data.size(), controller, drive), disk_, drive,
        [&](bool success, const ByteVector& m, const ByteVector& h) {
            std::lock_guard<std::mutex> lock(mutex);
            finished = true;
            ok = success;
            metadata = Text(m);
            info_hash = Text(h);
            done.notify_all();
        });
    job->SetCompletionQueue(disk_queue_);
    disk_->QueueJob(std::move(job), drive, true);
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(done.wait_for(lock, 60s, [&] { return finished; }));
    }
    ASSERT_TRUE(ok);
    const uint64_t piece = CalcPieceLengthFor(data.size(), 32768, 2097152, 0);
    const hashref::Expected expected = hashref::Metadata(data, piece, false);
    EXPECT_EQ(metadata, expected.metadata);
    EXPECT_EQ(info_hash, expected.info_hash);
    EXPECT_EQ(controller->GetBytesInUse(), 0u);
}

TEST_F(ReadJobTest, TheDiskStepGivesUpWhenHashingMakesNoProgress) {
    const std::string path = dir_ + "/stalled";
    Put(path, hashref::RandomData(1 * kMiB, 9));
    const int64_t drive = disk_->AddVirtualDrive(1);
    // Hash jobs go nowhere: the controller's services have no pool.
    auto controller =
        std::make_shared<TorrentHashController>(std::make_shared<RunContext>(), 128 * kMiB);
    std::atomic<int> calls{0};
    std::atomic<bool> result{true};
    auto job =
        std::make_unique<FileMetadataJob>(MakeRead(path, 1 * kMiB, controller), disk_, drive,
                                          [&](bool success, const ByteVector&, const ByteVector&) {
                                              result = success;
                                              ++calls;
                                          });
    job->SetStallLimit(100ms);
    job->SetCompletionQueue(disk_queue_);
    disk_->QueueJob(std::move(job), drive, true);
    for (int i = 0; i < 3000 && calls == 0; ++i) {
        disk_->WakeDrive(drive);  // what a late completion would do
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(result);
    EXPECT_TRUE(
        LogHasLine(Line("TorrentController: file \"", path, "\" made no hashing progress")));
}

}  // namespace
}  // namespace torrent_read_job_test
