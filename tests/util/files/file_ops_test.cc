/*
 * Runs path-level operations (rename, replace, copy, mode bits, timestamps, deletion) on real
 * files in a per-test folder. Tests put files in place, call one operation, and then look at the
 * disk as well as at the return value. Failure cases often check errno or a log line too, so the
 * log is started in SetUp. An occupied destination is treated in opposite ways: RenamePath refuses
 * it, while ReplaceFile takes its place. Failing renames come from a fault-injecting Env handed to
 * ReplaceFile, so no broken disk or second volume is needed.
 */
#include "sync/util/files/file_ops.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "sync/util/files/file_io.h"
#include "sync/util/files/path_queries.h"
#include "tests/fs/log_lines.h"
#include "tests/support/fault_injection_env.h"
#include "tests/support/soft_assert.h"
#include "tests/support/temp_folder.h"

namespace {

class FileOpsTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        StartTestLog();
    }
    // Uses lstat, so a link reports its own inode and not its target's. 0 stands for a failed
    // lookup, which means two missing paths would compare as equal.
    static ino_t InodeOf(const std::string& path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }
    // A dangling link counts as existing because lstat does not follow it. Any lstat failure reads
    // as absent, not only ENOENT.
    static bool Exists(const std::string& path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }
};

// Needs a case-sensitive volume: elsewhere the second Put would overwrite the first file and both
// names would hold "upper".
TEST_F(FileOpsTest, RenameOntoAnExistingDifferentFileChangesNothing) {
    const std::string from = dir_ + "/report.txt", to = dir_ + "/Report.txt";
    Put(from, "lower");
    Put(to, "upper");
    // An arbitrary marker: if RenamePath wrote to errno at all, even to clear it, the marker would
    // be gone.
    errno = 1234;
    EXPECT_EQ(RenamePath(from, to), EEXIST);
    EXPECT_EQ(errno, 1234);  // the value tells; errno is untouched
    EXPECT_EQ(Get(from), "lower");
    EXPECT_EQ(Get(to), "upper");
    EXPECT_FALSE(MoveFile(from, to));

    // A name that differs in more than case gets the same refusal.
    const std::string other = dir_ + "/other";
    Put(other, "x");
    EXPECT_EQ(RenamePath(from, other), EEXIST);
    EXPECT_EQ(Get(other), "x");
}

// The rows depend on their order: "a" becomes "b", "b" becomes "B", and the third row starts from
// "B". Moving or removing a row changes what the later ones find.
TEST_F(FileOpsTest, RenameTable) {
    struct Case {
        const char* label;
        const char* from;
        const char* to;
        int result;
    } cases[] = {
        {"onto a missing name", "a", "b", 0},
        {"a change of case only", "b", "B", 0},
        {"into a missing folder", "B", "nofolder/c", -1},
        {"from a missing name", "zzz", "y", -1},
    };
    Put(dir_ + "/a", "data");
    for (const Case& c : cases) {
        // A missing parent folder or source yields -1, unlike an occupied destination, which
        // yields the positive value EEXIST.
        EXPECT_EQ(RenamePath(dir_ + "/" + c.from, dir_ + "/" + c.to), c.result) << c.label;
    }
    // The data must survive both failed rows, so it is read only after the whole table has run.
    EXPECT_EQ(Get(dir_ + "/B"), "data");
    EXPECT_FALSE(Exists(dir_ + "/a"));
    EXPECT_FALSE(Exists(dir_ + "/b"));
}

TEST_F(FileOpsTest, ReplacingAFileWhoseNameDiffersOnlyInCase) {
    // Two distinct files on a case-sensitive volume: a replace is asked for.
    const std::string lower = dir_ + "/report.txt", upper = dir_ + "/Report.txt";
    Put(lower, "new");
    Put(upper, "old");
    // The pair must not be mistaken for one file under two spellings, or "old" would stay in
    // place.
    EXPECT_TRUE(ReplaceFile(lower, upper));
    EXPECT_EQ(Get(upper), "new");
    EXPECT_FALSE(Exists(lower));
}

TEST_F(FileOpsTest, TwoNamesOfOneFileMayDifferInCase) {
    // Hard links: one file id under both names, as a case-insensitive volume
    // shows one file under two spellings.
    const std::string lower = dir_ + "/name", upper = dir_ + "/NAME";
    Put(lower, "same");
    ASSERT_EQ(link(lower.c_str(), upper.c_str()), 0);
    // Whether the lower-case name is gone is left open: POSIX rename() succeeds and removes
    // neither name when both are links to the same file.
    EXPECT_EQ(RenamePath(lower, upper), 0);
    EXPECT_EQ(Get(upper), "same");
}

TEST_F(FileOpsTest, ReplaceFileSwapsInTheSourceInOneStep) {
    const std::string from = dir_ + "/new", to = dir_ + "/current";
    Put(from, "fresh");
    Put(to, "stale");
    // Taken before the move, since the source name no longer exists afterwards. A copy would give
    // the destination a different inode.
    const ino_t source = InodeOf(from);
    EXPECT_TRUE(ReplaceFile(from, to));
    EXPECT_EQ(Get(to), "fresh");
    EXPECT_EQ(InodeOf(to), source);  // renamed, not copied
    EXPECT_FALSE(Exists(from));

    // Only regular files are moved.
    ASSERT_EQ(mkdir(from.c_str(), 0700), 0);
    // The source name is free again after the move, so a directory can take it. Neither this nor a
    // missing source may disturb the "fresh" destination.
    EXPECT_FALSE(ReplaceFile(from, to));
    EXPECT_FALSE(ReplaceFile(dir_ + "/missing", to));
    EXPECT_EQ(Get(to), "fresh");

    // A link at the destination is replaced, not written through.
    const std::string target = dir_ + "/target", link_path = dir_ + "/link";
    Put(target, "keep");
    ASSERT_EQ(symlink(target.c_str(), link_path.c_str()), 0);
    Put(dir_ + "/src", "data");
    // Writing through the link would turn the target's "keep" into "data"; replacing the link
    // leaves the target alone.
    EXPECT_TRUE(ReplaceFile(dir_ + "/src", link_path));
    EXPECT_EQ(Get(target), "keep");
    EXPECT_FALSE(IsSymlink(link_path));
}

// Only another volume is worked around with a copy: a copy after a failed
// rename would remove the destination and, on a failing disk, leave it cut
// short.
TEST_F(FileOpsTest, ReplaceFileThatCannotRenameLeavesBothFilesAsTheyWere) {
    const std::string from = dir_ + "/new", to = dir_ + "/current";
    for (int error : {EIO, ENOSPC, EACCES}) {
        SCOPED_TRACE(error);
        // Both files are written anew in each round, so every error code meets the same starting
        // state.
        Put(from, "fresh");
        Put(to, "stale");
        FaultInjectionEnv env(Env::Default());
        env.FailAfter(0, error, FaultInjectionEnv::kRenames);
        // Cleared so that the value checked below must come from this call.
        errno = 0;
        EXPECT_FALSE(ReplaceFile(from, to, env));
        EXPECT_EQ(errno, error);
        // Exactly one injected failure shows that the false result comes from the rename itself
        // and not from an earlier step.
        EXPECT_EQ(env.GetFailures(), 1);
        EXPECT_EQ(Get(to), "stale");
        EXPECT_EQ(Get(from), "fresh");
    }
    // Across volumes the copy still stands in.
    FaultInjectionEnv env(Env::Default());
    // The files left by the last round, "fresh" and "stale", are the input here. EXDEV is what
    // rename() reports across file systems.
    env.FailAfter(0, EXDEV, FaultInjectionEnv::kRenames);
    EXPECT_TRUE(ReplaceFile(from, to, env));
    EXPECT_EQ(Get(to), "fresh");
    EXPECT_FALSE(Exists(from));
}

TEST_F(FileOpsTest, CopyFileTakesDataPermissionsAndAttributes) {
    const std::string source = dir_ + "/source", copy = dir_ + "/copy";
    std::string data(40000, 'd');  // more than one copy chunk
    // A zero byte in the middle catches a copy that handles the data as a C string, which would
    // stop after 20000 bytes.
    data[20000] = '\0';
    Put(source, data);
    // The execute bits tell a copied mode from the default mode of a newly created file.
    ASSERT_EQ(chmod(source.c_str(), 0750), 0);
    // Not every file system takes user attributes, so the attribute checks below run only when
    // both calls succeed. The second attribute has a zero-length value, which is valid and must
    // not make the copy fail.
    const bool attributes = setxattr(source.c_str(), "user.note", "hello", 5, 0) == 0 &&
                            setxattr(source.c_str(), "user.empty", "", 0, 0) == 0;

    ASSERT_TRUE(CopyFile(source, copy));
    EXPECT_EQ(Get(copy), data);
    struct stat st;
    ASSERT_EQ(stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    if (attributes) {
        // getxattr returns the 5 bytes without a terminator; the zero-filled buffer supplies it
        // for the string comparison.
        char value[16] = {};
        EXPECT_EQ(getxattr(copy.c_str(), "user.note", value, sizeof value), 5);
        EXPECT_EQ(std::string(value), "hello");
    }

    // A link at the destination is replaced, never followed.
    const std::string target = dir_ + "/target", link_path = dir_ + "/link";
    Put(target, "keep");
    ASSERT_EQ(symlink(target.c_str(), link_path.c_str()), 0);
    ASSERT_TRUE(CopyFile(source, link_path));
    EXPECT_EQ(Get(target), "keep");
    EXPECT_EQ(Get(link_path), data);
}

TEST_F(FileOpsTest, CopyFileRefusals) {
    EXPECT_FALSE(CopyFile(dir_, dir_ + "/copy"));  // a directory, without a message
    EXPECT_FALSE(Exists(dir_ + "/copy"));
    errno = 0;
    EXPECT_FALSE(CopyFile(dir_ + "/missing", dir_ + "/copy"));
    EXPECT_EQ(errno, ENOENT);
    // The 2 is the errno value of ENOENT on Linux. A source that cannot be read is logged with its
    // own path only, while the destination failure below names both paths.
    EXPECT_TRUE(LogHasLine("Can't copy file " + dir_ + "/missing - 2 "));
    Put(dir_ + "/s", "x");
    EXPECT_FALSE(CopyFile(dir_ + "/s", dir_ + "/no/such/dir/copy"));
    EXPECT_TRUE(LogHasLine("Can't copy file " + dir_ + "/s to " + dir_ + "/no/such/dir/copy"));
}

TEST_F(FileOpsTest, AttributeBitsTable) {
    // With umask 0 no permission bits are masked out, so read-write comes out as the full 0666.
    // CaptureUmask follows each change of the umask, and the pair at the end puts the old value
    // back for later tests in this process.
    const mode_t previous = umask(0);
    CaptureUmask();
    const std::string path = dir_ + "/f";
    Put(path, "x");
    struct Case {
        uint32_t bits;
        mode_t mode;
    } cases[] = {
        {kAccessReadWrite, 0666},
        {kAccessReadOnly, 0444},
        {kAccessReadWrite | kAccessExecutable, 0777},
        {kAccessReadOnly | kAccessExecutable | kAccessOthersRead, 0555},
    };
    // Read-only gives 0444 and the executable bit adds 0111, which makes 0555. kAccessOthersRead
    // adds nothing further here, as the others already have read permission.
    for (const Case& c : cases) {
        EXPECT_TRUE(SetFileAttributes(path, c.bits)) << c.bits;
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.mode) << c.bits;
    }
    int fd = open(path.c_str(), O_RDONLY);
    // A read-only descriptor is enough, because changing a mode depends on who owns the file and
    // not on how it was opened. This call also sets the 0666 that the last check expects.
    EXPECT_TRUE(SetFileAttributesByDescriptor(fd, path, kAccessReadWrite));
    // Bits that grant nothing are a caller error: refused, and the file keeps
    // its mode.
    ExpectSoftAssert no_permission("sync/util/files/file_ops.cc");
    EXPECT_FALSE(SetFileAttributesByDescriptor(fd, path, kAccessDirectory));
    close(fd);
    EXPECT_FALSE(SetFileAttributes(path, kAccessDirectory));
    // One soft assert for the descriptor form and one for the path form.
    EXPECT_EQ(no_permission.count(), 2);
    EXPECT_TRUE(LogHasLine("Can't set attributes of file " + path + " to 16"));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    umask(previous);
    CaptureUmask();
}

TEST_F(FileOpsTest, TimesOfPathsDescriptorsAndLinks) {
    const std::string path = dir_ + "/f", link_path = dir_ + "/l";
    Put(path, "x");
    ASSERT_EQ(symlink(path.c_str(), link_path.c_str()), 0);
    struct stat st;

    ASSERT_TRUE(SetPathTimes(path, 1000000000));
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(st.st_atim.tv_sec, 1000000000);

    // With a creation time only the modification time can change here.
    ASSERT_TRUE(SetFileTimesByPath(path, 1100000000, 900000000));
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);
    EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
    // -1 stands for "no creation time", so the access time moves along with the modification time
    // again.
    ASSERT_TRUE(SetFileTimesByPath(path, 1200000000, -1));
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, 1200000000);

    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_TRUE(SetDescriptorTimes(fd, 1300000000));
    // The call before sets both times to 1300000000. This one passes a creation time and moves
    // only the modification time, which leaves the access time at 1300000000.
    ASSERT_TRUE(SetFileTimesByDescriptor(fd, path, 1400000000, 5));
    close(fd);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1400000000);
    EXPECT_EQ(st.st_atim.tv_sec, 1300000000);

    ASSERT_TRUE(SetLinkTimes(link_path, 1500000000));
    // lstat reads the link's own time; the stat that follows goes through to the target.
    ASSERT_EQ(lstat(link_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1400000000);  // the target kept its time

    EXPECT_FALSE(SetPathTimes(dir_ + "/missing", 1));
}

TEST_F(FileOpsTest, DeletingFiles) {
    const std::string path = dir_ + "/f";
    Put(path, "x");
    EXPECT_TRUE(DeleteFile(path));
    EXPECT_FALSE(DeleteFile(path));
    // errno is read right after the failing call, before another call can change it.
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(RemoveFile(path), -1);
    EXPECT_FALSE(ForceDeleteFile(path));
    EXPECT_EQ(errno, ENOENT);
    Put(path, "x");
    EXPECT_TRUE(ForceDeleteFile(path));
    EXPECT_FALSE(Exists(path));
}

TEST_F(FileOpsTest, ALockedFileIsReportedAndStaysLocked) {
    const std::string path = dir_ + "/locked";
    Put(path, "keep");
    // Setting the flag takes privileges and a file system that supports it, so the test is skipped
    // where either is lacking.
    if (!SetImmutable(path, true)) GTEST_SKIP() << "the immutable flag cannot be set here";
    EXPECT_TRUE(IsPathLocked(path));
    errno = 0;
    EXPECT_FALSE(ForceDeleteFile(path));
    // Even the forced delete does not clear the flag to get its way.
    EXPECT_EQ(errno, EPERM);
    EXPECT_TRUE(LogHasLine("Can't delete locked file " + path));
    EXPECT_EQ(Get(path), "keep");
    EXPECT_TRUE(IsPathLocked(path));  // the user's lock stays
    // An immutable file cannot be unlinked, so the flag must go before the temp folder is cleaned
    // up. The checks above are EXPECTs, so a failed one still lets the test get here.
    ASSERT_TRUE(SetImmutable(path, false));
    EXPECT_FALSE(IsPathLocked(path));
}

}  // namespace
