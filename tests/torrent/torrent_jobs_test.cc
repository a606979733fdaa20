// The disk work of a piece transfer on real temporary files: the jobs run
// as a disk thread would run them and complete on the test thread, and the
// open-file cache opens each file once.
#include "sync/torrent/torrent_jobs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/core_lock.h"
#include "sync/fs/handles/entry_location.h"
#include "sync/fs/handles/file_handle.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/torrent/file_storage.h"
#include "sync/torrent/peer_connection.h"
#include "sync/torrent/torrent_file.h"
#include "tests/fs/log_lines.h"
#include "tests/torrent/failing_handle.h"
#include "tests/torrent/torrent_test_support.h"

namespace torrenttest {
namespace {

class TorrentJobsTest : public TorrentTest {
protected:
    void TearDown() override {
        if (file_) {
            file_->GetFileStorage()->CloseHandle();
            file_.reset();
        }
        TorrentTest::TearDown();
    }

    // A transfer of a file not present here, of `size` bytes in `pieces`.
    TorrentFile& Load(int64_t size, uint32_t pieces, const std::string& name = "f.bin") {
        entry_ = MakeEntry(name, ByteVector(20, 0x21), pieces, size);
        file_ = std::make_shared<TorrentFile>(settings_);
        file_->Init(*entry_, controller_, nullptr, folder_, nullptr);
        return *file_;
    }
    static std::shared_ptr<DiskBuffer> Filled(uint64_t length, char value) {
        std::shared_ptr<DiskBuffer> buffer = AllocateDiskBuffer(length);
        std::fill(buffer->GetMemory(), buffer->GetMemory() + buffer->GetCapacity(),
                  static_cast<uint8_t>(value));
        return buffer;
    }
    // Runs the job as the disk pool would, then completes it here.
    static void RunHere(Worker::Job& job) {
        job.Run();
        job.Complete();
    }

    // Both files of the transfer through handles the test arms.
    void UseFailingHandles() {
        original_ = std::make_shared<FailingHandle>(entry_->GetFullPath());
        suffix_ = std::make_shared<FailingHandle>(PartialPath(*entry_));
        file_->GetFileStorage()->SetHandlesForTesting(original_, suffix_);
    }

    // A downloading transfer whose suffix writes fail with `inject`, that
    // has just received its first block from a peer; `held` pieces are
    // already verified.
    TorrentFile& StartReceiving(int32_t inject, const std::vector<uint64_t>& held = {}) {
        StartDiskPool();
        TorrentFile& file = Load(3 * 65536, 3);
        file.EnterState(BaseTorrentFile::DOWNLOAD);
        for (uint64_t piece : held) file.SetHavePiece(piece, false);
        UseFailingHandles();
        suffix_->Arm(inject);
        sender_ = std::make_shared<PeerConnection>();
        ChunkID chunks[4];
        EXPECT_GT(file.PickChunks(sender_, ByteVector(4, 0xFF), chunks, 1 << 20, 4, ~uint64_t{0}, 0,
                                  0, {}),
                  0u);
        received_ = chunks[0];
        const ByteVector data(static_cast<size_t>(received_.length), 'x');
        file.GotChunk(received_, data.data(), sender_);
        return file;
    }

    std::unique_ptr<SyncFileEntry> entry_;
    std::shared_ptr<TorrentFile> file_;
    std::shared_ptr<PeerConnection> sender_;
    ChunkID received_;
    std::shared_ptr<FailingHandle> original_;
    std::shared_ptr<FailingHandle> suffix_;
};

TEST_F(TorrentJobsTest, AJobOfARemovedTransferCompletesWithZeroAndTouchesNothing) {
    TorrentFile& file = Load(10000, 3);
    const std::string partial = PartialPath(*entry_);
    file.Remove("test");
    std::vector<uint32_t> results;
    auto record = [&results](uint32_t error) { results.push_back(error); };
    {
        WriteChunkJob write(&file, record, 0, Filled(4096, 'a'));
        EXPECT_EQ(file.GetFsRefs(), 1);
        RunHere(write);
        ReadJob read(&file, record, 0, Filled(100, 'b'), kFileStorageOriginal);
        RunHere(read);
        ReadFileJob whole(
            &file, entry_->GetFullPath(), 100,
            [&](uint32_t error, const std::shared_ptr<DiskBuffer>&) { results.push_back(error); });
        RunHere(whole);
    }
    EXPECT_EQ(results, (std::vector<uint32_t>{0, 0, 0}));
    EXPECT_EQ(SizeOf(partial), -1);
    EXPECT_FALSE(file.GetFileStorage()->HasOpenHandle());
    EXPECT_EQ(file.GetFsRefs(), 0);
}

TEST_F(TorrentJobsTest, AShortReadWithoutAnErrorCompletesWithTwo) {
    TorrentFile& file = Load(10000, 3);
    const std::string partial = PartialPath(*entry_);
    Write(partial, std::string(5000, 'x'));
    uint32_t error = 99;
    ReadJob read(
        &file, [&error](uint32_t result) { error = result; }, 4096, Filled(4096, 0),
        kFileStorageSuffix);
    RunHere(read);
    EXPECT_EQ(error, 2u);
    EXPECT_TRUE(LogHasLine("ReadJob: unable to read from file"));

    uint32_t whole = 99;
    ReadJob first(
        &file, [&whole](uint32_t result) { whole = result; }, 0, Filled(4096, 0),
        kFileStorageSuffix);
    RunHere(first);
    EXPECT_EQ(whole, 0u);
}

TEST_F(TorrentJobsTest, AnUnbufferedWriteOfAShortLastPieceLeavesExactlyItsEnd) {
    context_->general_settings->unbuffered_io.store(true);
    // Three pieces of 4096: the last holds 1808 bytes.
    TorrentFile& file = Load(10000, 3);
    ASSERT_EQ(file.GetPieceSize(), 4096u);
    const std::string partial = PartialPath(*entry_);
    uint32_t error = 99;
    WriteChunkJob write(
        &file, [&error](uint32_t result) { error = result; }, 8192, Filled(1808, 'z'));
    RunHere(write);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(SizeOf(partial), 10000);

    // Buffered, the length alone is written.
    context_->general_settings->unbuffered_io.store(false);
    file.GetFileStorage()->CloseHandle();
    WriteChunkJob middle(
        &file, [&error](uint32_t result) { error = result; }, 4096, Filled(100, 'm'));
    RunHere(middle);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(SizeOf(partial), 10000);
}

// Blocks of the file's storage, in 512-byte units.
int64_t AllocatedOf(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? int64_t(info.st_blocks) : -1;
}

std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Zeros are not written where the file system keeps holes: the partial file
// is sized whole and the zeros' range becomes a hole, which reads as zeros;
// data written before in that range (a piece fetched again) is dropped too,
// and data elsewhere is kept.
TEST_F(TorrentJobsTest, ZerosBecomeAHoleInAFileSizedWhole) {
    constexpr int64_t kSize = 64 * 65536;
    TorrentFile& file = Load(kSize, 64);
    const std::string partial = PartialPath(*entry_);
    uint32_t error = 99;
    auto record = [&error](uint32_t result) { error = result; };
    WriteChunkJob zeros(&file, record, 65536, Filled(65536, 0));
    RunHere(zeros);
    EXPECT_EQ(error, 0u);
    ASSERT_EQ(SizeOf(partial), kSize);
    if (AllocatedOf(partial) != 0) GTEST_SKIP() << "this file system keeps no holes";

    WriteChunkJob data(&file, record, 2 * 65536, Filled(65536, 'd'));
    RunHere(data);
    EXPECT_EQ(error, 0u);
    const int64_t with_data = AllocatedOf(partial);
    EXPECT_GE(with_data, 65536 / 512);
    // The piece before it fetched again, now holding data, then zeros.
    WriteChunkJob over(&file, record, 65536, Filled(65536, 'o'));
    RunHere(over);
    WriteChunkJob again(&file, record, 65536, Filled(65536, 0));
    RunHere(again);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(AllocatedOf(partial), with_data);
    const std::string bytes = Contents(partial);
    ASSERT_EQ(int64_t(bytes.size()), kSize);
    EXPECT_EQ(bytes.substr(0, 2 * 65536), std::string(2 * 65536, '\0'));
    EXPECT_EQ(bytes.substr(2 * 65536, 65536), std::string(65536, 'd'));
    EXPECT_EQ(bytes.substr(3 * 65536), std::string(kSize - 3 * 65536, '\0'));
    // A block of zeros among data is no hole to make, but still zeros.
    auto mixed = Filled(4096, 0);
    mixed->GetMemory()[4095] = 'x';
    WriteChunkJob some(&file, record, 10 * 65536, mixed);
    RunHere(some);
    EXPECT_EQ(Contents(partial).substr(10 * 65536, 4096), std::string(4095, '\0') + "x");
}

// A longer file is never cut back to the transfer's size by a run of zeros,
// and a handle that keeps no holes gets the zeros written.
TEST_F(TorrentJobsTest, ZerosNeverShortenThePartialFileAndAreWrittenWhereNoHoleCanBe) {
    TorrentFile& file = Load(10000, 3);
    const std::string partial = PartialPath(*entry_);
    Write(partial, std::string(12000, 'k'));
    uint32_t error = 99;
    WriteChunkJob zeros(
        &file, [&error](uint32_t result) { error = result; }, 4096, Filled(4096, 0));
    RunHere(zeros);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(SizeOf(partial), 12000);
    EXPECT_EQ(Contents(partial).substr(4096, 4096), std::string(4096, '\0'));
    EXPECT_EQ(Contents(partial).substr(8192), std::string(12000 - 8192, 'k'));
    file.GetFileStorage()->CloseHandle();

    UseFailingHandles();
    suffix_->keeps_holes = false;
    WriteChunkJob written(
        &file, [&error](uint32_t result) { error = result; }, 0, Filled(4096, 0));
    RunHere(written);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(Contents(partial).substr(0, 4096), std::string(4096, '\0'));
}

TEST_F(TorrentJobsTest, AWriteThatCannotOpenItsFileReportsTheError) {
    TorrentFile& file = Load(10000, 3);
    const std::string partial = PartialPath(*entry_);
    // A folder where the partial file must be.
    ASSERT_EQ(mkdir(partial.c_str(), 0755), 0);
    uint32_t error = 0;
    WritePieceJob write(&file, 0, Filled(4096, 'p'), [&error](uint32_t result) { error = result; });
    RunHere(write);
    EXPECT_NE(error, 0u);
    EXPECT_TRUE(LogHasLine("to copy piece 0 from local file"));
}

TEST_F(TorrentJobsTest, APartialFileReplacedByALinkIsNeverFollowed) {
    // The folder's root is held, as a running folder holds it.
    std::unique_ptr<FolderRootRegistration> held = RegisterFolderRoot(root_);
    TorrentFile& file = Load(10000, 3);
    const std::string partial = PartialPath(*entry_);
    const std::string outside = dir_ + "/outside.bin";
    Write(outside, "keep");
    ASSERT_EQ(symlink(outside.c_str(), partial.c_str()), 0);
    uint32_t error = 0;
    WriteChunkJob write(
        &file, [&error](uint32_t result) { error = result; }, 0, Filled(4096, 'w'));
    RunHere(write);
    EXPECT_NE(error, 0u);
    EXPECT_EQ(SizeOf(outside), 4);
}

TEST_F(TorrentJobsTest, HashAndAnonymousJobsRunTheirWork) {
    TorrentFile& file = Load(10000, 3);
    std::shared_ptr<DiskBuffer> buffer = Filled(1000, 'h');
    ByteVector digest;
    HashJob hash(&file, key_->GetHashProvider().CreateHash2(), 0, buffer,
                 [&digest](const ByteVector& result, uint32_t, const std::shared_ptr<DiskBuffer>&) {
                     digest = result;
                 });
    RunHere(hash);
    EXPECT_EQ(digest, Digest(*key_, ByteVector(buffer->GetMemory(), 1000)));

    std::vector<std::string> steps;
    AnonJob anon(
        &file, [&steps] { steps.push_back("perform"); }, [&steps] { steps.push_back("complete"); });
    RunHere(anon);
    EXPECT_EQ(steps, (std::vector<std::string>{"perform", "complete"}));
    // Jobs of one transfer run in offset order.
    ReadJob low(&file, nullptr, 0, Filled(10, 0), kFileStorageSuffix);
    ReadJob high(&file, nullptr, 4096, Filled(10, 0), kFileStorageSuffix);
    EXPECT_TRUE(low.RunsBefore(high));
    EXPECT_FALSE(high.RunsBefore(low));
}

TEST_F(TorrentJobsTest, TheRecheckCutsAPartialFileLongerThanTheEntry) {
    TorrentFile& file = Load(10000, 3);
    const std::string partial = PartialPath(*entry_);
    Write(partial, std::string(10001, 'l'));
    InitialRecheckJob::Result result;
    InitialRecheckJob recheck(&file, *entry_, SyncFileEntry(), controller_,
                              [&result](const InitialRecheckJob::Result& got) { result = got; });
    RunHere(recheck);
    EXPECT_EQ(SizeOf(partial), 10000);
    EXPECT_TRUE(LogHasLine("(too large), will truncate"));
    EXPECT_EQ(result.error, 0u);
}

TEST_F(TorrentJobsTest, TheRecheckFindsAnExistingOrMissingPartialFile) {
    TorrentFile& file = Load(10000, 3);
    const std::string partial = PartialPath(*entry_);
    {
        InitialRecheckJob::Result result;
        InitialRecheckJob recheck(
            &file, *entry_, SyncFileEntry(), controller_,
            [&result](const InitialRecheckJob::Result& got) { result = got; });
        RunHere(recheck);
        EXPECT_FALSE(result.suffix_exists);
        // An empty partial file is made for the download.
        EXPECT_EQ(SizeOf(partial), 0);
    }
    Write(partial, std::string(3000, 'e'));
    InitialRecheckJob::Result result;
    InitialRecheckJob recheck(&file, *entry_, SyncFileEntry(), controller_,
                              [&result](const InitialRecheckJob::Result& got) { result = got; });
    RunHere(recheck);
    EXPECT_TRUE(result.suffix_exists);
    EXPECT_EQ(result.suffix_size, 3000u);
    EXPECT_FALSE(result.rejected);
}

TEST_F(TorrentJobsTest, TheRecheckRefusesAnUnknownFileAtTheEntrysPath) {
    TorrentFile& file = Load(10000, 3);
    const std::string partial = PartialPath(*entry_);
    Write(entry_->GetFullPath(), "the user's own file");
    InitialRecheckJob::Result result;
    InitialRecheckJob recheck(&file, *entry_, SyncFileEntry(), controller_,
                              [&result](const InitialRecheckJob::Result& got) { result = got; });
    RunHere(recheck);
    EXPECT_TRUE(result.modified);
    EXPECT_TRUE(result.file_exists);
    EXPECT_EQ(result.error, 1u);
    ASSERT_NE(result.file_error, nullptr);
    EXPECT_EQ(result.file_error->GetKind(), ERROR_FILE_CHANGED);
    EXPECT_TRUE(LogHasLine("is modified on disk"));
    EXPECT_EQ(SizeOf(partial), -1) << "no download starts beside it";
    EXPECT_EQ(SizeOf(entry_->GetFullPath()), 19);
}

TEST_F(TorrentJobsTest, ThePartialFileOpensOnceAndKeepsItsSizeWhenPiecesAreHeld) {
    TorrentFile& file = Load(10000, 3);
    const std::string partial = PartialPath(*entry_);
    Write(partial, std::string(5000, 'k'));
    // Counted among the new lines: the ring may be full and drop old ones.
    NewLogLines();
    FileStorage& storage = *file.GetFileStorage();
    int32_t error = 0;
    std::shared_ptr<SyncHandle> first = storage.GetHandle(kFileStorageSuffix, 0, &error);
    std::shared_ptr<SyncHandle> second = storage.GetHandle(kFileStorageSuffix, 0, &error);
    ASSERT_TRUE(first && first->IsOpen());
    EXPECT_EQ(first, second);
    EXPECT_EQ(CountLines(NewLogLines(), "FSTORAGE: Opened handle"), 1);
    // Without preallocation a new handle leaves the size alone.
    EXPECT_EQ(SizeOf(partial), 5000);

    // With preallocation on, a transfer holding pieces still keeps its bytes.
    {
        CoreLock lock;
        ASSERT_TRUE(settings_->Set(TS_preallocate, true));
    }
    file.MarkPieceHave(0);
    storage.CloseHandle();
    storage.GetHandle(kFileStorageSuffix, 0, &error);
    EXPECT_EQ(SizeOf(partial), 5000);
    // Holding none, the file takes the entry's size.
    file.ResetHave();
    storage.CloseHandle();
    storage.GetHandle(kFileStorageSuffix, 0, &error);
    EXPECT_EQ(SizeOf(partial), 10000);
    storage.CloseHandle();
    EXPECT_EQ(storage.GetPieceSize(2), 10000u - 2 * 4096u);
    EXPECT_EQ(storage.GetPieceSize(0), 4096u);
}

TEST_F(TorrentJobsTest, TheOriginalFileIsReadThroughOneHandle) {
    entry_ = MakeEntry("orig.bin", ByteVector(20, 0x21), 3, 10000);
    Write(entry_->GetFullPath(), std::string(10000, 'o'));
    file_ = std::make_shared<TorrentFile>(settings_);
    file_->Init(*entry_, controller_, nullptr, folder_, nullptr);
    // Counted among the new lines: the ring may be full and drop old ones.
    NewLogLines();
    std::vector<uint32_t> errors;
    std::shared_ptr<DiskBuffer> buffer = Filled(4096, 0);
    for (int i = 0; i < 2; ++i) {
        ReadJob read(
            file_.get(), [&errors](uint32_t error) { errors.push_back(error); }, 0, buffer,
            kFileStorageOriginal);
        RunHere(read);
    }
    EXPECT_EQ(errors, (std::vector<uint32_t>{0, 0}));
    EXPECT_EQ(buffer->GetMemory()[0], 'o');
    EXPECT_EQ(CountLines(NewLogLines(), "FSTORAGE: Opened handle"), 1);
}

TEST_F(TorrentJobsTest, AReceivedBlockThatCannotBeWrittenEndsTheTransferWithAWriteError) {
    TorrentFile& file = StartReceiving(ENOSPC);
    ChunkID chunks[4];
    ASSERT_TRUE(DrainUntil([&] { return file.GetFileError() != nullptr; }));
    EXPECT_EQ(file.GetFileError()->GetDescription().rfind("Can't write", 0), 0u)
        << file.GetFileError()->GetDescription();
    EXPECT_EQ(file.GetErrorCode(), ENOSPC);
    // The piece was not verified and is not held.
    EXPECT_FALSE(file.HasPiece(received_.piece));
    EXPECT_EQ(file.GetHaveCount(), 0u);
    // A transfer with an error hands out nothing more.
    EXPECT_EQ(
        file.PickChunks(sender_, ByteVector(4, 0xFF), chunks, 1 << 20, 4, ~uint64_t{0}, 0, 0, {}),
        0u);
    file.Remove("test over");
    EXPECT_TRUE(DrainUntil([&] { return file.GetFsRefs() == 0; }));
}

// A suffix whose store lost what it held (a cloud upload the store no
// longer knows) answers ESTALE: the error is the transfer's, and the pieces
// held before are dropped with the entry's record of them, so that the next
// try fetches the file whole rather than finding them missing.
TEST_F(TorrentJobsTest, AWriteWhoseStoreLostTheSuffixDropsTheHeldPieces) {
    TorrentFile& file = StartReceiving(ESTALE, {2});
    ASSERT_TRUE(DrainUntil([&] { return file.GetFileError() != nullptr; }));
    EXPECT_EQ(file.GetErrorCode(), ESTALE);
    EXPECT_FALSE(file.HasPiece(2));
    EXPECT_EQ(file.GetHaveCount(), 0u);
    EXPECT_EQ(entry_->GetHaveCount(), 0u);
    file.Remove("test over");
    EXPECT_TRUE(DrainUntil([&] { return file.GetFsRefs() == 0; }));
}

// Any other failed write keeps what is held.
TEST_F(TorrentJobsTest, AFailedWriteKeepsTheHeldPieces) {
    TorrentFile& file = StartReceiving(EIO, {2});
    ASSERT_TRUE(DrainUntil([&] { return file.GetFileError() != nullptr; }));
    EXPECT_TRUE(file.HasPiece(2));
    EXPECT_EQ(entry_->GetHaveCount(), 1u);
    file.Remove("test over");
    EXPECT_TRUE(DrainUntil([&] { return file.GetFsRefs() == 0; }));
}

TEST_F(TorrentJobsTest, AWriteThatFindsTheSuffixFileGoneWaitsWithoutAnError) {
    NewLogLines();
    TorrentFile& file = StartReceiving(ENOENT);
    std::vector<std::string> lines;
    ASSERT_TRUE(DrainUntil([&] {
        for (std::string& line : NewLogLines()) lines.push_back(std::move(line));
        return CountLines(lines, "missing or broken suffix file on WriteToDisk") == 1;
    }));
    EXPECT_EQ(file.GetFileError(), nullptr);
    EXPECT_FALSE(file.HasPiece(received_.piece));
    file.Remove("test over");
    EXPECT_TRUE(DrainUntil([&] { return file.GetFsRefs() == 0; }));
}

TEST_F(TorrentJobsTest, InjectedDiskErrorsReachTheCallbackAsTheirCode) {
    struct Row {
        bool write;
        int32_t inject;
        uint32_t keep;
        uint32_t expected;
        const char* line;
    } const rows[] = {
        {true, ENOSPC, 0, ENOSPC, "WriteJob: unable to write to file"},
        {true, EIO, 0, EIO, "WriteJob: unable to write to file"},
        // A short write that names no cause is still a failure.
        {true, 0, 100, EIO, "WriteJob: unable to write to file"},
        {false, EIO, 0, EIO, "ReadJob: unable to read from file"},
        {false, 0, 100, 2, "ReadJob: unable to read from file"},
    };
    TorrentFile& file = Load(10000, 3);
    Write(entry_->GetFullPath(), std::string(10000, 'o'));
    UseFailingHandles();
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message()
                     << (row.write ? "write " : "read ") << row.inject << "/" << row.keep);
        uint32_t result = 99;
        auto take = [&result](uint32_t error) { result = error; };
        NewLogLines();
        if (row.write) {
            suffix_->Arm(row.inject, row.keep);
            WriteChunkJob job(&file, take, 4096, Filled(4096, 'w'));
            RunHere(job);
        } else {
            original_->Arm(row.inject, row.keep);
            ReadJob job(&file, take, 0, Filled(4096, 0), kFileStorageOriginal);
            RunHere(job);
        }
        EXPECT_EQ(result, row.expected);
        const std::vector<std::string> lines = NewLogLines();
        EXPECT_EQ(CountLines(lines, row.line), 1);
        EXPECT_EQ(CountLines(lines, Strfmt_String(" - %u", row.expected)), 1);
    }
    EXPECT_EQ(file.GetFsRefs(), 0);
}

TEST_F(TorrentJobsTest, AnInjectedDiskErrorBecomesTheTransfersOnlyFileError) {
    StartDiskPool();
    TorrentFile& file = Load(10000, 3);
    Write(entry_->GetFullPath(), std::string(10000, 'o'));
    UseFailingHandles();
    suffix_->Arm(ENOSPC);
    original_->Arm(EIO);
    // As the transfer's writing and serving take a failed job: the error is
    // the transfer's file error.
    std::vector<uint32_t> results;
    auto take = [&file, &results](uint32_t error) {
        results.push_back(error);
        if (error != 0) file.SetFileError(static_cast<int32_t>(error));
    };
    ASSERT_TRUE(
        file.QueueDiskJob(std::make_unique<WriteChunkJob>(&file, take, 0, Filled(4096, 'w'))));
    ASSERT_TRUE(DrainUntil([&] { return results.size() == 1; }));
    ASSERT_TRUE(file.QueueDiskJob(
        std::make_unique<ReadJob>(&file, take, 0, Filled(4096, 0), kFileStorageOriginal)));
    ASSERT_TRUE(DrainUntil([&] { return results.size() == 2 && file.GetFsRefs() == 0; }));

    EXPECT_EQ(results, (std::vector<uint32_t>{ENOSPC, EIO}));
    EXPECT_EQ(file.GetErrorCode(), ENOSPC);
    ASSERT_EQ(folder_->errors.size(), 1u) << "the later error is dropped";
    EXPECT_EQ(folder_->errors[0]->GetCode(), ENOSPC);
    EXPECT_FALSE(file.WantsConnections());
    EXPECT_TRUE(file.IsIdleUnloadAllowed());
    EXPECT_EQ(SizeOf(PartialPath(*entry_)), 0) << "nothing was written";

    // The transfer's end carries the same error to its folder.
    file.GetFileStorage()->CloseHandle();
    file_.reset();
    ASSERT_EQ(folder_->ended.size(), 1u);
    EXPECT_EQ(folder_->ended[0]->GetCode(), ENOSPC);
}

// Whether the folder's root is held or not (a folder whose root could not
// be held goes on by plain paths), a link in place of either file is never
// read, written or cut through.
TEST_F(TorrentJobsTest, ALinkInPlaceOfEitherFileIsNeverFollowed) {
    const std::string outside = dir_ + "/outside-with-a-long-name.bin";
    const std::string secret(100, 's');
    Write(outside, secret);
    const std::string unheld = dir_ + "/unheld";
    ASSERT_EQ(mkdir(unheld.c_str(), 0755), 0);
    for (const std::string& root : {root_, unheld}) {
        SCOPED_TRACE(root);
        {
            auto entry = std::make_unique<SyncFileEntry>(
                *key_, PathVector("l.bin"), root, ByteVector(20, 0x21), 3, 10000, kEntryFile);
            entry->SetState(SyncFileEntry::kStateCreated);
            entry_ = std::move(entry);
        }
        file_ = std::make_shared<TorrentFile>(settings_);
        file_->Init(*entry_, controller_, nullptr, folder_, nullptr);
        const std::string partial = PartialPath(*entry_);
        ASSERT_EQ(symlink(outside.c_str(), partial.c_str()), 0);
        ASSERT_EQ(symlink(outside.c_str(), entry_->GetFullPath().c_str()), 0);

        std::vector<uint32_t> errors;
        auto take = [&errors](uint32_t error) { errors.push_back(error); };
        {
            WriteChunkJob write(file_.get(), take, 0, Filled(4096, 'w'));
            RunHere(write);
        }
        std::shared_ptr<DiskBuffer> read_suffix = Filled(100, 0);
        std::shared_ptr<DiskBuffer> read_original = Filled(100, 0);
        {
            ReadJob suffix(file_.get(), take, 0, read_suffix, kFileStorageSuffix);
            RunHere(suffix);
            ReadJob original(file_.get(), take, 0, read_original, kFileStorageOriginal);
            RunHere(original);
        }
        std::shared_ptr<DiskBuffer> whole;
        {
            ReadFileJob read(file_.get(), entry_->GetFullPath(), 100,
                             [&](uint32_t error, const std::shared_ptr<DiskBuffer>& buffer) {
                                 errors.push_back(error);
                                 whole = buffer;
                             });
            RunHere(read);
        }
        ASSERT_EQ(errors.size(), 4u);
        for (uint32_t error : errors) EXPECT_NE(error, 0u);
        EXPECT_NE(read_suffix->GetMemory()[0], 's');
        EXPECT_NE(read_original->GetMemory()[0], 's');
        EXPECT_EQ(whole, nullptr);
        EXPECT_FALSE(file_->GetFileStorage()->HasOpenHandle());
        // Nothing is at the entry's own path for the check below.
        ASSERT_EQ(unlink(entry_->GetFullPath().c_str()), 0);

        // The link is longer than a one-piece entry: the check before a
        // download would cut it, and must not cut what it points to.
        auto small = std::make_unique<SyncFileEntry>(*key_, PathVector("l.bin"), root,
                                                     ByteVector(20, 0x21), 1, 10, kEntryFile);
        small->SetState(SyncFileEntry::kStateCreated);
        {
            InitialRecheckJob recheck(file_.get(), *small, SyncFileEntry(), controller_,
                                      [](const InitialRecheckJob::Result&) {});
            RunHere(recheck);
        }
        EXPECT_EQ(SizeOf(outside), 100);
        std::ifstream in(outside, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), secret);
        unlink(partial.c_str());
        file_.reset();
    }
}

TEST_F(TorrentJobsTest, TheRecheckMarksAnotherItemUnderTheEntrysNameAsAPathConflict) {
    CoreLock lock;
    ASSERT_TRUE(settings_->Set(TS_fix_conflicting_paths, false));
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced before completion" : "the same file");
        const std::string name = replaced ? "r.bin" : "s.bin";
        SyncFileEntry detached(*key_, PathVector(name), root_, ByteVector(20, 0x21), 3, 10000,
                               kEntryFile);
        detached.SetState(SyncFileEntry::kStateCreated);
        SyncFileEntry* entry = controller_->Changes().AddEntry(detached);
        ASSERT_NE(entry, nullptr);
        const std::string path = entry->GetFullPath();
        // A file the entry does not know of is at its path.
        Write(path, "found here");
        auto file = std::make_shared<TorrentFile>(settings_);
        file->Init(*entry, controller_, nullptr, folder_, nullptr);
        InitialRecheckJob::Result result;
        InitialRecheckJob recheck(
            file.get(), *entry, SyncFileEntry(), controller_,
            [&result](const InitialRecheckJob::Result& got) { result = got; });
        recheck.Run();
        if (replaced) {
            // Another item takes the name between the disk's look and the
            // completion.
            ASSERT_EQ(rename(path.c_str(), (path + ".old").c_str()), 0);
            Write(path, "another");
        }
        recheck.Complete();
        EXPECT_TRUE(result.modified);
        ASSERT_NE(result.file_error, nullptr);
        EXPECT_EQ(result.file_error->GetKind(), ERROR_FILE_CHANGED);
        EXPECT_EQ((entry->GetFSErrorType() & 64u) != 0, replaced);
    }
}

}  // namespace
}  // namespace torrenttest
