/*
 * Checks the handles through which files, folders, symbolic links and named streams are accessed,
 * and the factory that picks a handle from a path and an entry type. Local paths get a handle
 * directly, while cloud paths are passed to the store registered under their name or get a handle
 * that refuses every operation tried here. The later tests pin down error reporting: a result
 * comes back through the return value, an optional output argument and the handle's last error,
 * and each must describe the latest call.
 */
#include "sync/fs/handles/sync_handle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sync/fs/handles/file_handle.h"
#include "sync/fs/handles/stream_handle.h"
#include "sync/util/files/cloud_back_end.h"
#include "sync/util/files/file_io.h"
#include "sync/util/files/path_vector.h"
#include "tests/mocks/fake_back_end.h"
#include "tests/support/temp_folder.h"

namespace sync_handle_test {
namespace {

TEST(CreateSyncHandle, MakesTheHandleOfEachEntryTypeClosed) {
    // Two entry types share the file handle: a handle made with type 4 reports type 1. The paths
    // need not exist, since creating a handle opens nothing.
    struct Case {
        int32_t type;
        int32_t entry_type;
    } cases[] = {{1, 1}, {4, 1}, {2, 2}, {3, 3}, {5, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        std::shared_ptr<SyncHandle> handle = CreateSyncHandle("/a/file/tag", c.type);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(handle->GetEntryType(), c.entry_type);
        EXPECT_FALSE(handle->IsOpen());
        EXPECT_EQ(handle->GetOpenMode(), -1);
        EXPECT_EQ(handle->GetLastError(), 0);
        EXPECT_EQ(handle->GetPath(), "/a/file/tag");
    }
    auto link = std::dynamic_pointer_cast<SymlinkHandle>(CreateSyncHandle("/a/l", 3));
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->GetTarget(), "");
    auto stream = std::dynamic_pointer_cast<StreamHandle>(CreateSyncHandle("/a/file/tag", 5));
    ASSERT_NE(stream, nullptr);
    // A stream's path is split at its last separator, so /a/file/tag is the stream tag of /a/file.
    EXPECT_EQ(stream->GetFilePath(), "/a/file");
    EXPECT_EQ(stream->GetName(), "tag");
}

class CreateSyncHandleTest : public TempFolderTest {};

TEST_F(CreateSyncHandleTest, FromFileInfoAndPathVectorTheSeparatorsAreCleaned) {
    std::shared_ptr<SyncHandle> handle = CreateSyncHandle(PathVector("/a//b/"), kEntryFolder);
    EXPECT_EQ(handle->GetPath(), "/a/b");
    EXPECT_EQ(handle->GetEntryType(), 2);

    ASSERT_EQ(mkdir((dir_ + "/b").c_str(), 0700), 0);
    // No type is passed here; it comes from the file info, which is why the folder has to exist on
    // disk first.
    handle = CreateSyncHandle(SyncFileInfo::Create(dir_ + "//b/"));
    EXPECT_EQ(handle->GetPath(), dir_ + "/b");
    EXPECT_EQ(handle->GetEntryType(), 2);
}

TEST(CreateSyncHandleDeathTest, UnknownCloudStoresAndTypesStopTheProcess) {
    // In this style the child process starts the test program anew instead of only forking, which
    // keeps death tests reliable when other threads exist. The process running the test survives
    // each assertion.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(CreateSyncHandle("cloud:/dropbox/account/box/file", kEntryFile), "assert failed");
    EXPECT_DEATH(CreateSyncHandle("cloud:/s3/account/bucket/link", kEntrySymlink), "assert failed");
    EXPECT_DEATH(CreateSyncHandle("cloud:/gs/account/bucket/file/tag", kEntryStream),
                 "assert failed");
    EXPECT_DEATH(CreateSyncHandle("/local/file", 7), "assert failed");
    EXPECT_DEATH(CreateSyncHandle("/local/file", kEntryNone), "assert failed");
}

// A cloud store's handle, as a store would register it.
class FakeCloudHandle : public FileHandle {
public:
    FakeCloudHandle(const std::string& path, int32_t type) : FileHandle(path), type_(type) {}
    // Only the type is overridden, because the class exists so that a cast can prove which factory
    // made the handle.
    int32_t GetEntryType() override { return type_; }

private:
    int32_t type_;
};

TEST(CreateSyncHandle, CloudPathsGoToTheirStoreOrAnswerNotAvailable) {
    auto back_end = std::make_shared<FakeBackEnd>();
    back_end->handle = [](const std::string& path, int32_t type) {
        return std::make_shared<FakeCloudHandle>(path, type);
    };
    RegisterCloudBackEnd("azure", back_end);
    std::shared_ptr<SyncHandle> handle =
        CreateSyncHandle("cloud:/azure/account/container/dir", kEntryFolder);
    EXPECT_NE(std::dynamic_pointer_cast<FakeCloudHandle>(handle), nullptr);
    // The handle is not needed, only the type the store was asked for: an empty file reaches it as
    // type 1, a plain file.
    CreateSyncHandle("cloud:/azure/account/container/empty", kEntryEmptyFile);
    EXPECT_EQ(back_end->handle_types, (std::vector<int32_t>{2, 1}));
    // The registration is made in a table outside this test, so the fake is replaced here and does
    // not stay behind for later tests.
    RegisterCloudBackEnd("azure", nullptr);

    // A known store that registered nothing: every operation fails cleanly.
    handle = CreateSyncHandle("cloud:/s3/account/bucket/file", kEntryFile);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->GetEntryType(), 1);
    // A missing store shows up in the calls, not in a null handle, so callers can go on without
    // checking the pointer. The last error, the transfer status and the output argument carry the
    // same code.
    EXPECT_FALSE(handle->Open(kOpenRead, false));
    EXPECT_EQ(handle->GetLastError(), ENOTSUP);
    IoStatus status;
    char buffer[4];
    EXPECT_EQ(handle->ReadAt(buffer, sizeof buffer, 0, &status), 0u);
    EXPECT_EQ(status.error, ENOTSUP);
    int32_t error = 0;
    EXPECT_FALSE(handle->Delete(false, &error));
    EXPECT_EQ(error, ENOTSUP);
}

TEST(SyncHandle, NameIsTheTextAfterTheLastSeparator) {
    struct Case {
        const char* path;
        const char* name;
    } cases[] = {{"/a/b/file.txt", "file.txt"}, {"plain", "plain"}, {"/a/b/", ""}};
    // The constructors keep a trailing separator, so /a/b/ has an empty name, unlike the paths
    // cleaned by the PathVector overload of the factory. A path without a separator is its own
    // name.
    for (const Case& c : cases) {
        EXPECT_EQ(FileHandle(c.path).GetName(), c.name) << c.path;
        EXPECT_EQ(FolderHandle(c.path).GetName(), c.name) << c.path;
    }
}

TEST(SyncHandle, UploadsAndProviderAttributesAreNotLocalMatters) {
    for (int32_t type : {1, 2, 3, 5}) {
        SCOPED_TRACE(type);
        std::shared_ptr<SyncHandle> handle = CreateSyncHandle("/nowhere/item/s", type);
        int32_t error = 0;
        // Beginning an upload succeeds without starting one, so shared code can call it on local
        // items. Aborting then returns false because nothing is running, but records no error. The
        // last error is read before SetAttributes, which does set it.
        EXPECT_TRUE(handle->BeginUpload(100, 10, false, "", &error));
        EXPECT_FALSE(handle->IsUploading());
        EXPECT_FALSE(handle->AbortUpload("", &error));
        EXPECT_EQ(handle->GetLastError(), 0);
        EXPECT_FALSE(handle->SetAttributes(0x20, &error));
        EXPECT_EQ(error, ENOSYS);
        EXPECT_EQ(handle->GetLastError(), ENOSYS);
        EXPECT_FALSE(handle->IsDeletePending());
        EXPECT_EQ(handle->CancelPending(), 0);
    }
}

// What a closed handle answers: errors or zeros, never a crash.
TEST(SyncHandle, AClosedHandleAnswersEbadfOrZero) {
    for (int32_t type : {1, 5}) {
        SCOPED_TRACE(type);
        std::shared_ptr<SyncHandle> handle = CreateSyncHandle("/nowhere/item/s", type);
        char buffer[8] = {};
        // The status starts with values no call here would produce, so the zeros checked below
        // prove that ReadAt filled it in even though the handle is closed.
        IoStatus status{99, 99};
        EXPECT_FALSE(handle->Seek(3));
        EXPECT_EQ(handle->Read(buffer, sizeof buffer), 0u);
        EXPECT_EQ(handle->Write(buffer, sizeof buffer), 0u);
        EXPECT_EQ(handle->ReadAt(buffer, sizeof buffer, 0, &status), 0u);
        EXPECT_EQ(status.error, 0);
        EXPECT_EQ(status.count, 0u);
        EXPECT_EQ(handle->WriteAt(buffer, sizeof buffer, 0, nullptr), 0u);
        int32_t error = 0;
        EXPECT_FALSE(handle->Flush(&error));
        EXPECT_EQ(error, EBADF);
        if (type == 1) {
            // The error is cleared before each call; otherwise the EBADF left by the previous one
            // would satisfy the check.
            error = 0;
            EXPECT_FALSE(handle->SetSize(10, &error));
            EXPECT_EQ(error, EBADF);
            error = 0;
            EXPECT_FALSE(handle->SetValidDataLength(10, &error));
            EXPECT_EQ(error, EBADF);
        }
        handle->Close();  // closing twice is harmless
        EXPECT_FALSE(handle->IsOpen());
    }
}

class SyncHandleFileTest : public TempFolderTest {};

// Each call reports its own outcome: an earlier failure does not make a later
// Open or transfer look failed.
TEST_F(SyncHandleFileTest, AnEarlierFailureIsNotReportedAgain) {
    const std::string path = dir_ + "/later";
    FileHandle handle(path);
    EXPECT_FALSE(handle.Open(kOpenRead, false));
    EXPECT_EQ(handle.GetLastError(), ENOENT);

    Put(path, "0123456789");
    // The same handle is opened again after its failure, so a last error still at ENOENT would
    // show up here.
    EXPECT_TRUE(handle.Open(kOpenRead, false));
    EXPECT_EQ(handle.GetLastError(), 0);

    // Truncating needs a descriptor open for writing, so this fails and leaves an error behind for
    // the read below to clear.
    EXPECT_FALSE(handle.SetSize(1, nullptr));  // read-only descriptor
    EXPECT_NE(handle.GetLastError(), 0);
    char buffer[4];
    IoStatus status;
    EXPECT_EQ(handle.ReadAt(buffer, 4, 2, &status), 4u);
    EXPECT_EQ(status.error, 0);
    EXPECT_EQ(status.count, 4u);
    EXPECT_EQ(std::string(buffer, 4), "2345");
    EXPECT_EQ(handle.GetLastError(), 0);
}

TEST_F(SyncHandleFileTest, FileTimesWithAndWithoutACreationTime) {
    const std::string path = dir_ + "/timed";
    Put(path, "x");
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);

    FileHandle closed(path);
    int32_t error = -1;
    // A creation time of -1 means none is given, and then both the modification and the access
    // time are set. The handle was never opened, so the change goes by path.
    ASSERT_TRUE(closed.SetFileTimes(1000000000, -1, &error));
    EXPECT_EQ(error, 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000);
    EXPECT_EQ(st.st_atime, 1000000000);

    // A creation time cannot be set here; the access time stays.
    FileHandle open(path);
    ASSERT_TRUE(open.Open(kOpenReadWrite, false));
    // Passing a creation time is no failure, but only the modification time changes. The access
    // time still has the value from the first call, so the two steps depend on their order.
    ASSERT_TRUE(open.SetFileTimes(1100000000, 900000000, &error));
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1100000000);
    EXPECT_EQ(st.st_atime, 1000000000);

    FileHandle missing(dir_ + "/missing");
    EXPECT_FALSE(missing.SetFileTimes(5, -1, &error));
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(missing.GetLastError(), ENOENT);
}

TEST_F(SyncHandleFileTest, ReadVectorFillsTheWholeVector) {
    const std::string path = dir_ + "/vector";
    Put(path, "abcdef");
    FileHandle handle(path);
    ASSERT_TRUE(handle.Open(kOpenRead, false));
    // The size of the vector decides how much is read: 4 of the 6 bytes in the file.
    ByteVector data(4);
    EXPECT_EQ(handle.ReadVector(&data), 4u);
    EXPECT_EQ(std::string(data.begin(), data.end()), "abcd");
}

// With its lock, one handle serves several threads; positional writes from
// each land where they were meant to.
TEST_F(SyncHandleFileTest, ALockedHandleIsSharedByThreads) {
    const std::string path = dir_ + "/shared";
    auto handle = std::make_shared<FileHandle>(path);
    // Locking is switched on before the threads start, so none of them can use the handle without
    // it.
    handle->EnableLocking();
    handle->EnableLocking();  // once is enough; a second call keeps the lock
    ASSERT_TRUE(handle->Open(kOpenReadWriteCreate, false));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([handle, t] {
            const std::string block(1000, static_cast<char>('a' + t));
            for (int i = 0; i < 20; ++i) {
                IoStatus status;
                // Each thread owns 20 adjacent blocks of 1000 bytes. Thread 1 writes its block 3
                // at (20 + 3) * 1000 = 23000, so the ranges never overlap and the file ends at
                // 80000 bytes.
                handle->WriteAt(block.data(), 1000, static_cast<uint64_t>((t * 20 + i) * 1000),
                                &status);
                handle->GetSize(nullptr);
                // Seeking moves the position the threads share. The positional writes must not
                // depend on it, or blocks would land in the wrong place.
                handle->Seek(static_cast<uint64_t>(i));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // All threads are joined before the handle is closed and the file is read back.
    handle->Close();
    const std::string written = Get(path);
    ASSERT_EQ(written.size(), 80000u);
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ(written.substr(static_cast<size_t>(t) * 20000, 20000),
                  std::string(20000, static_cast<char>('a' + t)));
    }
}

}  // namespace
}  // namespace sync_handle_test
