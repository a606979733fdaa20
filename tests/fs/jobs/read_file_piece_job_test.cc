// Copying a local file piece by piece: every piece of the chain is read and
// hashed (the last one short), and each way the file can let the reader down
// reaches the callback as an error, never as a piece.
#include "sync/fs/jobs/read_file_piece_job.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sync/fs/disk_io_buffer.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/hash_provider.h"
#include "tests/fs/entry_test_util.h"
#include "tests/fs/jobs/hash_reference.h"
#include "tests/fs/jobs/job_role_fakes.h"
#include "tests/support/temp_folder.h"

namespace {

using hashref::RandomData;

// What one callback call was given.
struct Piece {
    uint64_t offset = 0;
    bool has_data = false;
    std::string data;
    std::string hash;
    uint32_t error = 0;
};

class ReadFilePieceJobTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        key_ = entrytest::KeyOf(SyncSecret::GenerateA());
        ASSERT_TRUE(key_);
        controller_->key = key_;
    }
    void TearDown() override {
        controller_.reset();
        TempFolderTest::TearDown();
    }

    std::string Digest(const std::string& data) const {
        const bool sha256 = key_->GetHashProvider().CreateHash2()->GetDigestSize() == 32;
        return hashref::Digest(data, sha256);
    }

    // Runs a chain for the path to its end; `more` decides, per piece,
    // whether the next one is asked for.
    std::vector<Piece> Run(const std::string& path, uint64_t piece_size,
                           std::function<bool(const Piece&)> more) {
        auto pieces = std::make_shared<std::vector<Piece>>();
        ReadFilePieceJob::Callback callback =
            [pieces, more](uint64_t offset, const std::shared_ptr<DiskBuffer>& data,
                           const ByteVector& hash, uint32_t error) {
                Piece piece;
                piece.offset = offset;
                piece.has_data = data != nullptr;
                if (data) {
                    piece.data.assign(reinterpret_cast<const char*>(data->GetMemory()),
                                      data->GetSize());
                }
                piece.hash.assign(reinterpret_cast<const char*>(hash.data()), hash.size());
                piece.error = error;
                pieces->push_back(piece);
                return more(piece);
            };
        core_.RunOnThread([&] {
            controller_->GetJobQueue().QueueEntryJob(std::make_unique<ReadFilePieceJob>(
                path, piece_size, std::move(callback), *controller_));
        });
        // A follow-up is queued in its predecessor's Complete: the queue is
        // idle only once the chain has ended.
        EXPECT_TRUE(controller_->WaitIdle());
        std::vector<Piece> out;
        // The callback runs on the controller thread.
        core_.RunOnThread([&] { out = *pieces; });
        return out;
    }

    JobTestCore core_{2};
    std::shared_ptr<FakeEntryJobController> controller_ =
        std::make_shared<FakeEntryJobController>(core_);
    std::shared_ptr<FolderKey> key_;
};

// The caller's rule: ask again until the next piece would start at or past
// the end.
std::function<bool(const Piece&)> UntilEnd(uint64_t size, uint64_t piece_size) {
    return [size, piece_size](const Piece& piece) {
        return piece.error == 0 && piece.offset + piece_size < size;
    };
}

TEST_F(ReadFilePieceJobTest, ChainHashesEveryPieceWithTheLastOneShort) {
    struct Case {
        uint64_t size;
        uint64_t piece_size;
    };
    // A short last piece, whole pieces only, a file smaller than one piece,
    // and pieces that are not whole pages.
    for (const Case& c : {Case{5 * 32768 / 2, 32768}, Case{4 * 16384, 16384}, Case{1000, 65536},
                          Case{3 * 5000 + 7, 5000}}) {
        SCOPED_TRACE(c.size);
        const std::string path = dir_ + "/copy";
        const std::string content = RandomData(c.size, static_cast<uint32_t>(c.size));
        Put(path, content);
        const std::vector<Piece> pieces = Run(path, c.piece_size, UntilEnd(c.size, c.piece_size));
        const uint64_t count = (c.size + c.piece_size - 1) / c.piece_size;
        ASSERT_EQ(pieces.size(), count);
        for (uint64_t i = 0; i < count; ++i) {
            const Piece& piece = pieces[i];
            const std::string expected = content.substr(i * c.piece_size, c.piece_size);
            EXPECT_EQ(piece.offset, i * c.piece_size);
            EXPECT_EQ(piece.error, 0u);
            ASSERT_TRUE(piece.has_data);
            EXPECT_EQ(piece.data, expected);
            EXPECT_EQ(piece.hash, Digest(expected));
        }
    }
}

TEST_F(ReadFilePieceJobTest, PieceAtTheEndIsEmptyWithoutError) {
    const std::string path = dir_ + "/copy";
    const std::string content = RandomData(2 * 4096, 3);
    Put(path, content);
    const std::vector<Piece> pieces =
        Run(path, 4096, [](const Piece& piece) { return piece.offset < 2 * 4096; });
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[2].offset, 2u * 4096);
    EXPECT_EQ(pieces[2].error, 0u);
    EXPECT_TRUE(pieces[2].data.empty());
    EXPECT_EQ(pieces[2].hash, Digest(std::string()));
}

TEST_F(ReadFilePieceJobTest, FileThatShrankGivesErrorTwo) {
    const std::string path = dir_ + "/copy";
    Put(path, RandomData(3 * 8192, 4));
    // The file loses its tail once the first piece is in.
    const std::vector<Piece> pieces = Run(path, 8192, [&](const Piece& piece) {
        if (piece.offset == 0) {
            EXPECT_EQ(truncate(path.c_str(), 8192 + 100), 0);
        }
        return piece.error == 0;
    });
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].error, 0u);
    EXPECT_EQ(pieces[1].offset, 8192u);
    EXPECT_EQ(pieces[1].error, 2u);
    EXPECT_FALSE(pieces[1].has_data);
    EXPECT_TRUE(pieces[1].hash.empty());
}

TEST_F(ReadFilePieceJobTest, UnopenableFilesReportTheirError) {
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> make;
        uint32_t error;
    };
    const Case cases[] = {
        {"missing", [](const std::string& dir) { return dir + "/gone"; }, ENOENT},
        // A copy replaced by a link is not read through it.
        {"link",
         [](const std::string& dir) {
             Put(dir + "/target", "secret");
             EXPECT_EQ(symlink((dir + "/target").c_str(), (dir + "/link").c_str()), 0);
             return dir + "/link";
         },
         ELOOP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Piece> pieces =
            Run(c.make(dir_), 4096, [](const Piece&) { return true; });
        ASSERT_EQ(pieces.size(), 1u);
        EXPECT_EQ(pieces[0].error, c.error);
        EXPECT_FALSE(pieces[0].has_data);
        EXPECT_TRUE(pieces[0].hash.empty());
    }
}

TEST_F(ReadFilePieceJobTest, PiecePastTheEndIsRefused) {
    const std::string path = dir_ + "/copy";
    Put(path, RandomData(4096, 5));
    // The caller asks on although the next piece starts past the end.
    const std::vector<Piece> pieces =
        Run(path, 8192, [](const Piece& piece) { return piece.offset == 0; });
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[1].offset, 8192u);
    EXPECT_EQ(pieces[1].error, static_cast<uint32_t>(EINVAL));
    EXPECT_FALSE(pieces[1].has_data);
}

TEST_F(ReadFilePieceJobTest, DroppedJobReportsCancel) {
    const std::string path = dir_ + "/copy";
    Put(path, RandomData(4096, 6));
    std::vector<Piece> pieces;
    core_.RunOnThread([&] {
        auto job = std::make_unique<ReadFilePieceJob>(
            path, 4096,
            [&](uint64_t offset, const std::shared_ptr<DiskBuffer>& data, const ByteVector& hash,
                uint32_t error) {
                pieces.push_back(Piece{offset, data != nullptr, "",
                                       std::string(hash.begin(), hash.end()), error});
                return true;
            },
            *controller_);
        job.reset();
    });
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].error, static_cast<uint32_t>(ECANCELED));
    EXPECT_FALSE(pieces[0].has_data);
}

TEST_F(ReadFilePieceJobTest, UnreadableFileReportsAccessDenied) {
    const std::string path = dir_ + "/copy";
    Put(path, RandomData(4096, 8));
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    if (geteuid() != 0) {
        const std::vector<Piece> pieces = Run(path, 4096, [](const Piece&) { return true; });
        ASSERT_EQ(pieces.size(), 1u);
        EXPECT_EQ(pieces[0].error, static_cast<uint32_t>(EACCES));
        return;
    }
    // Root reads anything: the test runs again in a process that gave root
    // up, which takes the branch above.
    const std::string command =
        "setpriv --reuid=65534 --regid=65534 --clear-groups /proc/" + std::to_string(getpid()) +
        "/exe --gtest_filter=ReadFilePieceJobTest.UnreadableFileReportsAccessDenied "
        ">/dev/null 2>&1";
    const int status = system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << command;
}

}  // namespace
