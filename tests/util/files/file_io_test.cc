/*
 * Exercises the descriptor-level file calls on real files: permissions of new items, open modes,
 * reads and writes with and without an offset, truncation, and whole-file helpers with a size
 * limit. The permission tests depend on process-wide state, the umask and the mask captured from
 * it, so the fixture changes both together and puts both back after each test. Results are checked
 * from outside the code under test, through lstat, the file's bytes and errno. Where errno matters
 * after a failure, it is read before another call can change it.
 */
#include "sync/util/files/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>

#include "sync/fs/handles/entry_location.h"
#include "sync/fs/handles/file_handle.h"
#include "sync/util/files/directory_ops.h"
#include "sync/util/files/file_guard.h"
#include "sync/util/posix/thrsync_posix.h"
#include "tests/support/soft_assert.h"
#include "tests/support/temp_folder.h"

namespace {

class FileIoTest : public TempFolderTest {
protected:
    // The umask goes back first, because CaptureUmask takes its value from the process; in the
    // other order later tests would inherit this test's mask.
    void TearDown() override {
        umask(saved_umask_);
        CaptureUmask();
        TempFolderTest::TearDown();
    }
    // The process umask, captured as the core does at start.
    void UseUmask(mode_t mask) {
        umask(mask);
        CaptureUmask();
    }
    // Uses lstat, so a link reports its own mode and not its target's. A missing path gives 0, so
    // expecting a nonzero mode also proves that the item exists.
    static mode_t ModeOf(const std::string& path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }

    // The umask can be read only by setting it, so it is zeroed for a moment and put back. This
    // runs when the fixture is constructed, before a test can change the value.
    mode_t saved_umask_ = [] {
        mode_t mask = umask(0);
        umask(mask);
        return mask;
    }();
};

TEST_F(FileIoTest, NewFilesTakeTheGroupAndOtherBitsOfTheUmask) {
    UseUmask(027);
    EXPECT_EQ(GetPermissionMask(), 027u);
    const std::string plain = dir_ + "/plain", program = dir_ + "/program";
    int fd = OpenFileDescriptor(plain, kOpenReadWriteCreate, false, 0, false);
    ASSERT_GE(fd, 0);
    CloseFileDescriptor(fd);
    fd = OpenFileDescriptor(program, kOpenReadWriteCreate, false, 0, true);
    ASSERT_GE(fd, 0);
    CloseFileDescriptor(fd);
    // A plain file starts from 0666 and an executable one from 0777; taking away 027 leaves 0640
    // and 0750.
    EXPECT_EQ(ModeOf(plain), 0640u);
    EXPECT_EQ(ModeOf(program), 0750u);

    // The owner bits of the umask are not part of the mask.
    UseUmask(0277);
    EXPECT_EQ(GetPermissionMask(), 077u);
}

// The mask takes only the group and other bits of the umask: whatever the
// process umask, the user can still use what the system made for them.
TEST_F(FileIoTest, AStrictUmaskNeverTakesTheOwnersBits) {
    // Applied in full, 0277 would leave new files at 0400 and new folders at 0500, which their
    // owner could not write to. With the owner bits ignored the mask is 077, giving the 0600 and
    // 0700 in the table.
    UseUmask(0277);
    // Items below a registered folder root are made through the root.
    const std::string synced = dir_ + "/synced";
    ASSERT_EQ(mkdir(synced.c_str(), 0700), 0);
    // Kept in a local so that the registration object lives until the rows below "synced" have
    // run.
    const std::unique_ptr<FolderRootRegistration> registration = RegisterFolderRoot(synced);
    ASSERT_NE(registration, nullptr);
    const ByteVector state("d1:ai1ee", 8);
    // Closes the descriptor at once, since the rows look only at the mode the file was created
    // with.
    const auto opened = [](const std::string& path, int mode, bool executable) {
        const int fd = OpenFileDescriptor(path, mode, false, 0, executable);
        if (fd >= 0) CloseFileDescriptor(fd);
        return fd >= 0;
    };
    using Make = std::function<bool(const std::string&)>;
    // One row for each way of making an item. "parents" creates a child as well, whose mode is
    // checked after the loop, and "root" passes a trailing slash so that the last component is
    // made as a directory too.
    const struct Case {
        const char* path;
        Make make;
        mode_t mode;
    } cases[] = {
        {"settings.dat",
         [&](auto& path) { return SaveGuardedFile(path.c_str(), state, nullptr, nullptr); }, 0600},
        {"whole", [&](auto& path) { return WriteFileAll(path.c_str(), state); }, 0600},
        {"new", [&](auto& path) { return opened(path, kOpenReadWriteCreate, false); }, 0600},
        {"program", [&](auto& path) { return opened(path, kOpenAppend, true); }, 0700},
        {"fresh", [&](auto& path) { return opened(path, kOpenNew, false); }, 0600},
        {"exclusive", [&](auto& path) { return opened(path, kOpenCreateExclusive, false); }, 0600},
        {"folder", [](auto& path) { return CreateDirectory(path); }, 0700},
        {"parents", [](auto& path) { return CreateDirectoryPath(path + "/child"); }, 0700},
        {"root", [](auto& path) { return CreateDirectoriesForPath((path + "/").c_str()); }, 0700},
        {"synced/file",
         [](auto& path) { return FileHandle(path).Open(kOpenReadWriteCreate, false); }, 0600},
        {"synced/folder", [](auto& path) { return FolderHandle(path).Create(false); }, 0700},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string path = dir_ + "/" + c.path;
        ASSERT_TRUE(c.make(path));
        EXPECT_EQ(ModeOf(path), c.mode);
    }
    EXPECT_EQ(ModeOf(dir_ + "/parents/child"), 0700u);
    // The process umask is left as it was.
    const mode_t now = umask(0);
    umask(now);
    EXPECT_EQ(now, 0277u);
}

TEST_F(FileIoTest, OpeningAnExistingFileLeavesItsModeAlone) {
    UseUmask(0277);
    const std::string path = dir_ + "/existing";
    // Neither mode equals the 0700 that a new executable file would get under this umask, so a
    // reset would show.
    for (const mode_t mode : {0444u, 0640u}) {
        Put(path, "x");
        // chmod is not subject to the umask, so the file has exactly this mode whatever Put
        // created it with.
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        // As root (or its owner, for 0640) the file opens for writing: the
        // executable flag and the owner bits of a new file do not apply.
        const int fd = OpenFileDescriptor(path, kOpenReadWriteCreate, false, 0, true);
        // Without root the 0444 file cannot be opened for writing, so a failed open is accepted
        // here; the mode must hold either way.
        if (fd >= 0) CloseFileDescriptor(fd);
        EXPECT_EQ(ModeOf(path), mode);
        unlink(path.c_str());
    }
}

TEST_F(FileIoTest, OpenModesTable) {
    const std::string path = dir_ + "/f";
    // The error column is read only for rows that must fail, as errno means nothing after a
    // success. An empty content_after fits both an empty and a missing file; the opens column
    // tells them apart.
    struct Case {
        const char* label;
        int mode;
        bool exists_before;
        bool opens;
        int error;
        std::string content_after;
    } cases[] = {
        {"read an existing file", kOpenRead, true, true, 0, "old"},
        {"read a missing file", kOpenRead, false, false, ENOENT, ""},
        {"read-write creates", kOpenReadWriteCreate, false, true, 0, ""},
        {"read-write keeps the data", kOpenReadWriteCreate, true, true, 0, "old"},
        {"new empties an existing file", kOpenNew, true, true, 0, ""},
        {"append keeps the data", kOpenAppend, true, true, 0, "old"},
        {"existing read-write needs the file", kOpenReadWrite, false, false, ENOENT, ""},
        {"exclusive refuses an existing file", kOpenCreateExclusive, true, false, EEXIST, "old"},
        {"exclusive creates", kOpenCreateExclusive, false, true, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Every row starts without a file, so nothing carries over from the row before.
        unlink(path.c_str());
        if (c.exists_before) Put(path, "old");
        errno = 0;
        int fd = OpenFileWithMode(path, c.mode);
        EXPECT_EQ(fd >= 0, c.opens);
        if (fd >= 0) CloseFileDescriptor(fd);
        if (!c.opens) {
            EXPECT_EQ(errno, c.error);
        }
        EXPECT_EQ(Get(path), c.content_after);
    }
    errno = 0;
    // Declared before the call because an unknown mode is a caller error that raises a soft assert
    // in file_io.cc, and the call must still return with EINVAL.
    ExpectSoftAssert unknown_mode("sync/util/files/file_io.cc");
    EXPECT_EQ(OpenFileWithMode(path, 7), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(FileIoTest, NewModeGivesAFreshFileWithNewPermissions) {
    UseUmask(022);
    const std::string path = dir_ + "/f";
    Put(path, "old content");
    // 0604 differs from the 0644 that 0666 gives under umask 022. Merely emptying the old file
    // would keep 0604, so the mode shows that a new file took its place.
    ASSERT_EQ(chmod(path.c_str(), 0604), 0);
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    int fd = OpenFileDescriptor(path, kOpenNew, false, 0, false);
    ASSERT_GE(fd, 0);
    CloseFileDescriptor(fd);
    EXPECT_EQ(Get(path), "");
    EXPECT_EQ(ModeOf(path), 0644u);

    // A link at the path is removed, not written through.
    const std::string target = dir_ + "/target";
    Put(target, "keep");
    unlink(path.c_str());
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    fd = OpenFileWithMode(path, kOpenNew);
    ASSERT_GE(fd, 0);
    CloseFileDescriptor(fd);
    EXPECT_EQ(Get(target), "keep");
    struct stat st;
    // stat would follow a link and report a regular file even if the link were still there.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(FileIoTest, FullAndSingleReads) {
    const std::string path = dir_ + "/ten";
    Put(path, "0123456789");
    int fd = OpenFileWithMode(path, kOpenRead);
    ASSERT_GE(fd, 0);
    char buffer[16] = {};
    // A value no read here can produce, so the count must come from the call.
    uint32_t count = 99;
    // Asking for 16 bytes of a 10-byte file still succeeds: reaching the end is no error, and the
    // count tells how much arrived.
    EXPECT_TRUE(ReadFileDescriptor(fd, buffer, 16, &count, nullptr, false));
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(std::string(buffer, count), "0123456789");
    // At the end of the file: true with nothing read.
    EXPECT_TRUE(ReadFileDescriptor(fd, buffer, 16, &count, nullptr, true));
    EXPECT_EQ(count, 0u);

    // With an offset the position stays where it was.
    ASSERT_EQ(SeekFileDescriptor(fd, 2), 0);
    const int64_t offset = 7;
    EXPECT_TRUE(ReadFileDescriptor(fd, buffer, 16, &count, &offset, false));
    EXPECT_EQ(std::string(buffer, count), "789");
    EXPECT_EQ(GetFilePosition(fd), 2);
    CloseFileDescriptor(fd);

    // A pipe delivers in pieces: single mode returns after the first.
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    ASSERT_EQ(write(pipe_fds[1], "abc", 3), 3);
    // The write end is still open, so a full read would block waiting for the other 13 bytes.
    EXPECT_TRUE(ReadFileDescriptor(pipe_fds[0], buffer, 16, &count, nullptr, true));
    EXPECT_EQ(count, 3u);
    close(pipe_fds[0]);
    close(pipe_fds[1]);

    EXPECT_FALSE(ReadFileDescriptor(-1, buffer, 16, &count, nullptr, false));
    EXPECT_EQ(errno, EBADF);
}

TEST_F(FileIoTest, WritesPositionsAndTruncation) {
    const std::string path = dir_ + "/w";
    int fd = OpenFileWithMode(path, kOpenReadWriteCreate);
    ASSERT_GE(fd, 0);
    uint32_t count = 0;
    EXPECT_TRUE(WriteFileDescriptor(fd, "hello world", 11, &count, nullptr, false));
    EXPECT_EQ(count, 11u);
    const int64_t offset = 0;
    EXPECT_TRUE(WriteFileDescriptor(fd, "J", 1, &count, &offset, false));
    // Writing at an explicit offset leaves the position at 11, where the first write ended.
    EXPECT_EQ(GetFilePosition(fd), 11);
    EXPECT_EQ(Get(path), "Jello world");
    EXPECT_EQ(GetFileSizeByDescriptor(fd), 11u);

    // Six back from the end of 11 bytes is 5, and cutting there leaves "Jello".
    EXPECT_EQ(SetFilePosition(fd, -6, kSeekEnd), 5u);
    EXPECT_TRUE(TruncateAtPosition(fd));
    EXPECT_EQ(Get(path), "Jello");
    EXPECT_EQ(SetFilePosition(fd, 1, kSeekStart), 1u);
    // Relative to the position just set: 1 + 2 = 3.
    EXPECT_EQ(SetFilePosition(fd, 2, kSeekCurrent), 3u);
    // A target before the start of the file is refused with the invalid marker.
    EXPECT_EQ(SetFilePosition(fd, -10, kSeekStart), kInvalidFilePosition);
    EXPECT_EQ(TruncateFileDescriptor(fd, 2), 0);
    EXPECT_EQ(Get(path), "Je");
    CloseFileDescriptor(fd);
    // The number is stale after the close, so nothing may open a file between here and the last
    // check, or it could be reused. Note that truncation returns the error number itself, not -1.
    EXPECT_EQ(GetFileSizeByDescriptor(fd), kInvalidFileSize);
    EXPECT_EQ(TruncateFileDescriptor(fd, 0), EBADF);
}

TEST_F(FileIoTest, WholeFileOverItsLimitIsRefusedWithEnomem) {
    const std::string path = dir_ + "/big";
    ASSERT_TRUE(WriteFileAll(path.c_str(), ByteVector(std::string(100, 'x').data(), 100)));
    // Starts nonzero to prove that a failed read resets it to 0.
    size_t size = 7;
    errno = 0;
    EXPECT_EQ(ReadWholeFile(path.c_str(), &size, 99), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(size, 0u);
    // The limit is inclusive: 100 bytes pass at 100 and fail at 99. The caller frees the buffer.
    char* data = ReadWholeFile(path.c_str(), &size, 100);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(size, 100u);
    free(data);
    // A /proc file reports size 0; the limit still holds while reading it.
    errno = 0;
    EXPECT_EQ(ReadWholeFile("/proc/self/status", &size, 10), nullptr);
    EXPECT_EQ(errno, ENOMEM);
}

TEST_F(FileIoTest, WholeFileWriteIsPrivateAndFromAByteVector) {
    // With an empty mask nothing is taken from the requested mode, so the 0600 below is the
    // function's own choice.
    UseUmask(0);
    const std::string path = dir_ + "/secret";
    ASSERT_TRUE(WriteFileAll(path.c_str(), ByteVector("abc", 3)));
    EXPECT_EQ(Get(path), "abc");
    EXPECT_EQ(ModeOf(path), 0600u);
    // An empty vector is a valid write that empties the file, not an error.
    ASSERT_TRUE(WriteFileAll(path.c_str(), ByteVector()));
    EXPECT_EQ(Get(path), "");
    // Missing parent folders are not created; the write fails.
    EXPECT_FALSE(WriteFileAll((dir_ + "/missing/x").c_str(), ByteVector("a", 1)));
}

}  // namespace
