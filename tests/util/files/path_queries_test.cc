/*
 * Checks functions that ask about paths without changing them: kind, size, times, access bits,
 * normalized form, exact spelling and link targets, plus helpers that work on path text alone.
 * Most tests build a few files and links, then compare the answers with a table. Two forms of the
 * test folder matter: dir_ as it was given and real_ with its links resolved. Which one an
 * expected result starts with shows whether the function resolved the path.
 */
#include "sync/util/files/path_queries.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "tests/support/temp_folder.h"

namespace {

class PathQueriesTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        // The temp folder may itself lie below a link, so resolved results must be compared with
        // this form. realpath allocates the buffer, which has to be freed here.
        char* real = realpath(dir_.c_str(), nullptr);
        real_ = real;
        free(real);
    }
    std::string real_;  // the folder with links in its own path resolved
};

TEST_F(PathQueriesTest, KindsAndSizesLookAtThePathItself) {
    const std::string sub = dir_ + "/sub", file = dir_ + "/file", link = dir_ + "/link";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    Put(file, "12345");
    ASSERT_EQ(symlink(sub.c_str(), link.c_str()), 0);
    struct Case {
        std::string path;
        bool file, directory, symlink, missing;
        int64_t size;
    } cases[] = {
        {sub, false, true, false, false, -2},
        {file, true, false, false, false, 5},
        {link, false, false, true, false, static_cast<int64_t>(sub.size())},
        {dir_ + "/missing", false, false, false, true, -1},
        {file + "/under-a-file", false, false, false, true, -1},  // ENOTDIR
    };
    // A size of -2 means "do not check" and is used for the directory; -1 is taken, as it is what
    // the function returns on failure. The size of a link is the length of its target text, hence
    // sub.size().
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(FileExists(c.path), c.file);
        EXPECT_EQ(DirectoryExists(c.path), c.directory);
        EXPECT_EQ(IsSymlink(c.path), c.symlink);
        EXPECT_EQ(IsPathMissing(c.path), c.missing);
        if (c.size != -2) {
            EXPECT_EQ(GetFileSizeOfPath(c.path), c.size);
        }
    }
    // A cloud location counts as a directory although nothing local exists under that name.
    EXPECT_TRUE(DirectoryExists("cloud:/s3/acct/bucket"));
    EXPECT_EQ(GetFileSizeInDirectory(dir_, "file"), 5);
    // Only files get a size here: a directory is answered like a missing entry.
    EXPECT_EQ(GetFileSizeInDirectory(dir_, "sub"), -1);
    EXPECT_EQ(GetFileSizeInDirectory(dir_, "missing"), -1);
}

TEST_F(PathQueriesTest, TimesAndDevices) {
    const std::string file = dir_ + "/file";
    Put(file, "x");
    // The first entry is the access time and the second the modification time, so 2000 is the
    // value expected below.
    const struct timespec times[2] = {{1000, 0}, {2000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    EXPECT_EQ(GetPathModificationTime(file), 2000);
    // The kernel sets the change time to the current time and utimensat cannot choose it, so it
    // lies far above 2000.
    EXPECT_GT(GetPathChangeTime(file), 2000);
    EXPECT_EQ(GetPathModificationTime(dir_ + "/missing"), 0);
    EXPECT_EQ(GetPathChangeTime(dir_ + "/missing"), 0);
    EXPECT_FALSE(IsOnOtherDevice(file, dir_));
    // /proc is a file system of its own, so its device number differs from that of the temp
    // folder.
    EXPECT_TRUE(IsOnOtherDevice(file, "/proc/self"));
    // When one path cannot be looked up, the answer is false and not an error.
    EXPECT_FALSE(IsOnOtherDevice(file, dir_ + "/missing"));
    EXPECT_TRUE(IsPathAccessible(file, R_OK));
    EXPECT_FALSE(IsPathAccessible(dir_ + "/missing", F_OK));
}

TEST_F(PathQueriesTest, AccessBitsTable) {
    const std::string file = dir_ + "/file", sub = dir_ + "/sub", fifo = dir_ + "/fifo";
    Put(file, "x");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink(file.c_str(), (dir_ + "/link").c_str()), 0);
    struct Case {
        std::string path;
        mode_t mode;  // 0: leave as made
        uint32_t bits;
    } cases[] = {
        {file, 0600, kAccessReadWrite},
        {file, 0744, kAccessReadWrite | kAccessExecutable | kAccessOthersRead},
        {file, 0004, kAccessOthersRead | kAccessReadOnly},  // others' bits count for everybody
        {sub, 0, kAccessDirectory | kAccessReadWrite | kAccessExecutable | kAccessOthersRead},
        {fifo, 0, kAccessDevice | kAccessReadWrite},
        {dir_ + "/link", 0,
         kAccessSymlink | kAccessReadWrite | kAccessExecutable | kAccessOthersRead},
        {dir_ + "/missing", 0, 0xFFFFFFFF},
    };
    // For 0744 the owner's bits give read-write and executable, and the others' read bit gives
    // kAccessOthersRead. The link shows all of these whatever its target allows, since Linux gives
    // links mode 0777. A missing path yields a value with every bit set, so callers must compare
    // with it before testing single bits.
    for (const Case& c : cases) {
        if (c.mode != 0) {
            // chmod follows links, so the link row has mode 0 and the target's mode stays as it
            // is.
            ASSERT_EQ(chmod(c.path.c_str(), c.mode), 0);
        }
        EXPECT_EQ(GetFileAccess(c.path), c.bits) << c.path << " " << std::oct << c.mode;
    }
}

TEST_F(PathQueriesTest, AccessBitsOfAStranger) {
    // Neither owner nor root nor in the group: only the others' bits count.
    const std::string file = dir_ + "/file";
    Put(file, "x");
    ASSERT_EQ(chmod(file.c_str(), 0604), 0);
    // The stranger must be able to pass through the folder, or the lookup would fail before the
    // file's bits mattered.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become a stranger";
    // Ids are changed in a child so that the test process keeps its root rights for the tests that
    // follow.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: once the user id is dropped, the process may no longer change its
        // group. Exit code 2 tells a failed change of ids from wrong access bits, which give 1.
        // _exit skips the exit handlers and buffered output inherited from the parent.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
        _exit(GetFileAccess(file) == (kAccessOthersRead | kAccessReadOnly) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(PathQueriesTest, NormalizedFolderPaths) {
    const std::string sub = dir_ + "/sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    ASSERT_EQ(symlink(sub.c_str(), (dir_ + "/link").c_str()), 0);
    struct Case {
        std::string path;
        std::string normalized;
    } cases[] = {
        {dir_ + "//sub//", real_ + "/sub"},
        {dir_ + "/link/", real_ + "/sub"},
        {dir_ + "/sub/../sub/./", real_ + "/sub"},
        {dir_ + "/missing//x/", dir_ + "/missing/x"},
        {"/", "/"},
        {"cloud:/s3/acct/bucket//", "cloud:/s3/acct/bucket"},
        {"cloud://s3//acct/bucket", "cloud://s3//acct/bucket"},
    };
    // An existing path comes back with its links resolved and starts with real_. A missing one
    // cannot be resolved, so only its extra separators go and it keeps dir_. Cloud locations lose
    // trailing separators, but doubled ones inside them stay.
    for (const Case& c : cases) EXPECT_EQ(NormalizePath(c.path), c.normalized) << c.path;
    // The working directory belongs to the whole process, so it is saved here and restored for the
    // other tests.
    char* previous = getcwd(nullptr, 0);
    ASSERT_NE(previous, nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    EXPECT_EQ(NormalizePath("sub"), real_ + "/sub");
    EXPECT_EQ(chdir(previous), 0);
    free(previous);
}

TEST_F(PathQueriesTest, ExactNameUnderALinkedAncestor) {
    // The folder is reached through a link: every item below it must still be
    // found under its own name.
    const std::string real_folder = dir_ + "/real", linked = dir_ + "/linked";
    ASSERT_EQ(mkdir(real_folder.c_str(), 0700), 0);
    ASSERT_EQ(symlink(real_folder.c_str(), linked.c_str()), 0);
    Put(real_folder + "/Item.txt", "x");
    ASSERT_EQ(symlink("/etc", (real_folder + "/etc-link").c_str()), 0);

    std::string on_disk;
    EXPECT_TRUE(PathExistsWithExactName(linked + "/Item.txt", &on_disk));
    EXPECT_EQ(on_disk, real_ + "/real/Item.txt");
    EXPECT_TRUE(PathExistsWithExactName(linked + "/etc-link", &on_disk));
    EXPECT_EQ(on_disk, real_ + "/real/etc-link");  // the link itself, not /etc
    // A different case is a different name, even though the rest of the path matches.
    EXPECT_FALSE(PathExistsWithExactName(linked + "/item.txt", &on_disk));
    EXPECT_FALSE(PathExistsWithExactName(linked + "/Item.txt/x", &on_disk));
    EXPECT_TRUE(PathExistsWithExactName("/", &on_disk));

    EXPECT_EQ(GetFileSystemSpelling(linked + "/Item.txt"), real_ + "/real/Item.txt");
    // The last component keeps its own name: the result ends in "/linked" and not in "/real",
    // where the link points.
    EXPECT_EQ(GetFileSystemSpelling(linked), real_ + "/linked");
    EXPECT_EQ(GetFileSystemSpelling(dir_ + "/missing"), dir_ + "/missing");
}

TEST_F(PathQueriesTest, LinkTargetsOfAnyLength) {
    // Long enough to overflow a small fixed buffer, yet below the 4096 bytes at which Linux
    // refuses a link target.
    const std::string long_target = "/" + std::string(3000, 't');
    const std::string link = dir_ + "/long";
    ASSERT_EQ(symlink(long_target.c_str(), link.c_str()), 0);
    int error = 0;
    EXPECT_EQ(ReadSymlink(link, &error), long_target);
    // An empty result alone does not tell why, so the reason is handed back through the second
    // argument.
    EXPECT_EQ(ReadSymlink(dir_ + "/missing", &error), "");
    EXPECT_EQ(error, ENOENT);
}

TEST_F(PathQueriesTest, FileIdsHaveNoPathHere) {
    errno = 0;
    EXPECT_EQ(GetPathByFileID(SyncFileInfo::FileID()), "");
    EXPECT_EQ(errno, 0);  // an invalid id touches nothing
    // A valid id gets as far as the lookup, which is reported as unsupported; the default id above
    // is turned away earlier and leaves errno alone.
    EXPECT_EQ(GetPathByFileID(SyncFileInfo::FileID(1, 2)), "");
    EXPECT_EQ(errno, ENOTSUP);
}

TEST(PathTextTest, JoiningAndCutting) {
    struct Case {
        std::vector<std::string> texts;
        std::string joined;
    } cases[] = {
        {{"a", "", "c"}, "a/c"},    {{"a", ""}, "a/"}, {{"", "b"}, "b"},
        {{"a", "b", "c"}, "a/b/c"}, {{}, ""},
    };
    // The results fit a rule that adds a separator only when the text so far is not empty and does
    // not end in one. {"a", ""} gives "a/", and a following "c" then gives "a/c" without a doubled
    // separator.
    for (const Case& c : cases) EXPECT_EQ(JoinStrings(c.texts, '/'), c.joined);
    EXPECT_EQ(JoinPath("/dir", "name"), "/dir/name");
    EXPECT_EQ(GetPathDirectory("/a/b/c"), "/a/b");
    // A name without a separator comes back whole, while "/a" gives an empty text because nothing
    // stands before its only separator.
    EXPECT_EQ(GetPathDirectory("name"), "name");
    EXPECT_EQ(GetPathDirectory("/a"), "");
    EXPECT_TRUE(IsSeparatorAt("a/b", 1));
    EXPECT_FALSE(IsSeparatorAt("a/b", 0));
    // A position past the end is answered with false, so callers need no length check of their
    // own.
    EXPECT_FALSE(IsSeparatorAt("a/b", 9));
    EXPECT_TRUE(IsDotOrDotDot("."));
    EXPECT_TRUE(IsDotOrDotDot(".."));
    EXPECT_FALSE(IsDotOrDotDot("..."));
    EXPECT_FALSE(IsDotOrDotDot(".x"));
}

}  // namespace
