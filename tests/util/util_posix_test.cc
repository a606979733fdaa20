/*
 * Exercises thin wrappers around POSIX calls for threads, reading, file data, extended attributes,
 * limits and paths. Expected values come from the system itself where possible, through readlink,
 * fstat, getxattr or realpath, so a wrapper is compared with what it wraps. File tests work in a
 * temporary folder. The environment and the descriptor limit belong to the process, so those tests
 * undo their changes, and attribute tests skip themselves where the file system lacks support.
 */
#include "sync/util/posix/util_posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "tests/support/soft_assert.h"
#include "tests/support/temp_folder.h"

namespace {

// Thread body that reports the stack size its own thread really has, through the size_t that out
// points to. The caller must join the thread before it reads or reuses that variable.
void* StackSizeOfThread(void* out) {
    pthread_attr_t attributes;
    // This GNU extension reads the attributes of a running thread. They may hold memory, hence the
    // destroy call.
    pthread_getattr_np(pthread_self(), &attributes);
    size_t size = 0;
    pthread_attr_getstacksize(&attributes, &size);
    pthread_attr_destroy(&attributes);
    *static_cast<size_t*>(out) = size;
    return nullptr;
}

TEST(UtilPosixTest, ThreadsGetAtLeastTheScratchStack) {
    size_t stack = 0;
    pthread_t thread;
    ASSERT_EQ(CreateThreadWithStack(&thread, StackSizeOfThread, &stack), 0);
    pthread_join(thread, nullptr);
    EXPECT_GE(stack, 500000u);

    stack = 0;
    // -1 is the expected result even though the thread starts; its id arrives through the last
    // argument. Asking for the id keeps the thread joinable, so the join below is required.
    EXPECT_EQ(BeginThreadEx(nullptr, 0, StackSizeOfThread, &stack, 0, &thread), -1);
    pthread_join(thread, nullptr);
    EXPECT_GE(stack, 500000u);
}

void* SignalDone(void* done) {
    static_cast<std::atomic<bool>*>(done)->store(true);
    return nullptr;
}

TEST(UtilPosixTest, ThreadWithoutIdRequestedIsDetached) {
    // The detached thread writes to this local variable, so the test may not return until it has
    // seen the flag set.
    std::atomic<bool> done{false};
    EXPECT_EQ(BeginThreadEx(nullptr, 0, SignalDone, &done, 0, nullptr), -1);
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(UtilPosixTest, ReadAllReportsShortFiles) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "abcdef", 6), 6);
    char buffer[8] = {};
    // 0 means that the buffer was filled. Four of the six bytes are taken and two stay in the
    // pipe.
    EXPECT_EQ(ReadAll(fds[0], buffer, 4), 0);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    // With the write end open, the next call would block waiting for more after the two bytes
    // left.
    close(fds[1]);
    // A short read returns the number of bytes received, while a failure returns the errno value,
    // as below; both are positive.
    EXPECT_EQ(ReadAll(fds[0], buffer, 4), 2);
    close(fds[0]);
    EXPECT_EQ(ReadAll(fds[0], buffer, 4), EBADF);
}

TEST(UtilPosixTest, AlignedAllocation) {
    for (size_t alignment : {16u, 64u, 4096u}) {
        void* p = AlignedAlloc(1000, alignment);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u);
        // The aligned pointer goes back through the matching call, not through plain free.
        AlignedFree(p);
    }
}

TEST(UtilPosixTest, SleepMsSleepsAboutThatLong) {
    auto start = std::chrono::steady_clock::now();
    SleepMs(30);
    // Checks a lower bound alone, since a busy system may wake the thread much later.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

TEST(UtilPosixTest, FileTimeAndSize) {
    TempFolder folder;
    ASSERT_TRUE(folder.ok());
    std::string dir = folder.path();
    std::string file = dir + "/f";
    int fd = open(file.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "12345", 5), 5);
    // Odd starting values show that both fields are written: the time has whole seconds, so the
    // fraction goes from 7 to 0.
    FileTimeValue modified{-5, 7};
    EXPECT_TRUE(GetFileTime(fd, nullptr, nullptr, &modified));
    struct stat info;
    fstat(fd, &info);
    EXPECT_EQ(modified.seconds, info.st_mtime);
    EXPECT_EQ(modified.fraction, 0);
    close(fd);
    EXPECT_FALSE(GetFileTime(fd, nullptr, nullptr, &modified));

    int64_t size = 0;
    EXPECT_TRUE(GetFileSizeByPath(file.c_str(), &size));
    EXPECT_EQ(size, 5);
    EXPECT_FALSE(GetFileSizeByPath((dir + "/missing").c_str(), &size));
    // A failed lookup overwrites the 5 from before with -1.
    EXPECT_EQ(size, -1);
}

TEST(UtilPosixTest, ModuleFileNameIsTheExecutable) {
    char full[PATH_MAX + 1];
    ssize_t length = readlink("/proc/self/exe", full, sizeof full);
    // The path must be longer than the small buffer below for the truncation check to mean
    // anything.
    ASSERT_GT(length, 8);
    // readlink does not add a terminator.
    full[length] = '\0';

    char buffer[PATH_MAX + 1];
    EXPECT_EQ(GetModuleFileName(nullptr, buffer, sizeof buffer), static_cast<uint32_t>(length));
    EXPECT_STREQ(buffer, full);

    char small[8];
    errno = 0;
    // When the path does not fit, the result is the buffer size and the text is cut to 7
    // characters plus a terminator. errno was cleared beforehand, so ENOBUFS comes from this call.
    EXPECT_EQ(GetModuleFileName(nullptr, small, sizeof small), 8u);
    EXPECT_EQ(errno, ENOBUFS);
    EXPECT_EQ(std::string(small), std::string(full, 7));

    int other_module = 0;
    ExpectSoftAssert other_module_asked("sync/util/posix/util_posix.cc");
    // A module other than null is refused with 0 and ENOSYS.
    EXPECT_EQ(GetModuleFileName(&other_module, buffer, sizeof buffer), 0u);
    EXPECT_EQ(errno, ENOSYS);
}

TEST(UtilPosixTest, DefaultsAndEnvironment) {
    EXPECT_EQ(GetDefaultLanguageCode(), "en");
    EXPECT_EQ(GetDefaultCountryCode(), "us");
    setenv("UTIL_POSIX_TEST_VAR", "v a l", 1);
    EXPECT_EQ(GetEnvironmentVariable("UTIL_POSIX_TEST_VAR"), "v a l");
    unsetenv("UTIL_POSIX_TEST_VAR");
    // An unset variable reads as an empty text, not as an error.
    EXPECT_EQ(GetEnvironmentVariable("UTIL_POSIX_TEST_VAR"), "");
}

TEST(UtilPosixTest, ExtendedAttributesStayInUserNamespace) {
    TempFolder folder;
    ASSERT_TRUE(folder.ok());
    std::string dir = folder.path();
    std::string file = dir + "/x";
    close(open(file.c_str(), O_CREAT | O_WRONLY, 0600));
    // Tries a write first, so a file system without such attributes skips the test instead of
    // failing it. errno is read only after the call has failed.
    if (SetXattr(file.c_str(), "probe", "1", 1) != 0 && (errno == ENOTSUP || errno == EPERM)) {
        GTEST_SKIP() << "file system without user extended attributes";
    }
    ASSERT_EQ(SetXattr(file.c_str(), "colour", "red", 3), 0);
    // The raw name carries the namespace prefix.
    char raw[16] = {};
    EXPECT_EQ(getxattr(file.c_str(), "user.colour", raw, sizeof raw), 3);

    char value[16] = {};
    EXPECT_EQ(GetXattr(file.c_str(), "colour", value, sizeof value), 3);
    // Attribute values carry no terminator; the zeroed array supplies it.
    EXPECT_STREQ(value, "red");

    char names[64];
    ssize_t listed = ListXattrs(file.c_str(), names, sizeof names);
    ASSERT_GT(listed, 0);
    // The list holds names that each end in a NUL, so the string is built from the length and the
    // search text includes the NUL.
    std::string all(names, static_cast<size_t>(listed));
    EXPECT_NE(all.find(std::string("colour\0", 7)), std::string::npos);
    EXPECT_EQ(all.find("user."), std::string::npos);
    // A size of 0 asks for the room needed. It must count the names without their prefix, or it
    // would differ from the real listing.
    EXPECT_EQ(ListXattrs(file.c_str(), nullptr, 0), listed);
    char tiny[2];
    EXPECT_EQ(ListXattrs(file.c_str(), tiny, sizeof tiny), -1);
    EXPECT_EQ(errno, ERANGE);

    EXPECT_EQ(RemoveXattr(file.c_str(), "colour"), 0);
    EXPECT_EQ(GetXattr(file.c_str(), "colour", value, sizeof value), -1);
}

// Through a descriptor (an O_PATH one too) the item itself is reached: a link
// opened without following stays the link, so its target is never changed.
TEST(UtilPosixTest, ExtendedAttributesThroughADescriptor) {
    TempFolder folder;
    ASSERT_TRUE(folder.ok());
    std::string dir = folder.path();
    std::string file = dir + "/x";
    std::string link = dir + "/l";
    close(open(file.c_str(), O_CREAT | O_WRONLY, 0600));
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    // O_PATH refers to the item without opening its content. Linux refuses fgetxattr on such a
    // descriptor with EBADF, so the wrapper needs another way to the item.
    int item = open(file.c_str(), O_PATH | O_CLOEXEC);
    // With O_NOFOLLOW as well, the descriptor stands for the link itself.
    int link_item = open(link.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(item, 0);
    ASSERT_GE(link_item, 0);
    if (SetXattrOfDescriptor(item, "colour", "red", 3) != 0 && errno == ENOTSUP) {
        GTEST_SKIP() << "file system without user extended attributes";
    }
    char raw[16] = {};
    EXPECT_EQ(getxattr(file.c_str(), "user.colour", raw, sizeof raw), 3);
    char value[16] = {};
    EXPECT_EQ(GetXattrOfDescriptor(item, "colour", value, sizeof value), 3);
    EXPECT_STREQ(value, "red");
    char names[64];
    ssize_t listed = ListXattrsOfDescriptor(item, names, sizeof names);
    // A failed listing returns -1, which as a size_t would be huge, so it is turned into an empty
    // string.
    EXPECT_EQ(std::string(names, static_cast<size_t>(listed > 0 ? listed : 0)),
              std::string("colour\0", 7));

    // Linux does not allow user attributes on symbolic links. If the call followed the link, the
    // file's value would become "blue", with a length of 4 instead of the 3 checked below.
    EXPECT_EQ(SetXattrOfDescriptor(link_item, "colour", "blue", 4), -1);
    EXPECT_EQ(GetXattrOfDescriptor(link_item, "colour", value, sizeof value), -1);
    EXPECT_EQ(ListXattrsOfDescriptor(link_item, nullptr, 0), 0);
    EXPECT_EQ(GetXattr(file.c_str(), "colour", value, sizeof value), 3);
    EXPECT_EQ(RemoveXattrOfDescriptor(item, "colour"), 0);
    EXPECT_EQ(GetXattrOfDescriptor(item, "colour", value, sizeof value), -1);
    EXPECT_EQ(errno, ENODATA);
    close(item);
    close(link_item);
}

// Raised to min(hard limit, 8192), never lowered: a process given more (a
// service's own limit, for thousands of folders) keeps it.
TEST(UtilPosixTest, RaiseFileLimitRaisesUpToTheHardLimitAndNeverLowers) {
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const rlim_t hard = saved.rlim_max;
    // A hard limit of 4096 gives 4096, and one of 524288 gives 8192.
    const rlim_t wanted = hard < 8192 ? hard : 8192;
    struct {
        rlim_t soft;
        rlim_t expected;
    } cases[] = {
        {256, wanted},
        {wanted, wanted},
        // Above what it would raise to, where the hard limit allows it.
        {hard > 10000 ? 10000 : hard, hard > 10000 ? 10000 : wanted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.soft);
        // Only the soft limit changes; an unprivileged process could not raise a lowered hard
        // limit again.
        struct rlimit start = saved;
        start.rlim_cur = c.soft;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &start), 0);
        EXPECT_EQ(RaiseFileLimit(), static_cast<int32_t>(c.expected));
        struct rlimit now;
        getrlimit(RLIMIT_NOFILE, &now);
        EXPECT_EQ(now.rlim_cur, c.expected);
        EXPECT_EQ(now.rlim_max, hard);
    }
    // The limit holds for the whole process, so later tests get the old one back.
    setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(UtilPosixTest, CurrentDirectory) {
    char* here = GetCurrentDirectory();
    ASSERT_NE(here, nullptr);
    char expected[PATH_MAX];
    ASSERT_NE(getcwd(expected, sizeof expected), nullptr);
    EXPECT_STREQ(here, expected);
    // The returned text belongs to the caller.
    free(here);
}

}  // namespace

namespace {

TEST(UtilPosixTest, CanonicalPathResolvesLinksOrCleansText) {
    TempFolder folder;
    ASSERT_TRUE(folder.ok());
    std::string dir = folder.path();
    char resolved_dir[PATH_MAX];
    ASSERT_NE(realpath(dir.c_str(), resolved_dir), nullptr);
    // Existing paths are expected under this resolved folder, but missing ones under dir as
    // written, because links are not followed for them.
    std::string real = resolved_dir;
    ASSERT_EQ(mkdir((dir + "/target").c_str(), 0700), 0);
    ASSERT_EQ(symlink((dir + "/target").c_str(), (dir + "/link").c_str()), 0);

    struct Case {
        std::string path;
        // The cleaned text keeps a trailing slash: "//missing/./x/" ends as "/missing/x/".
        std::string expected;
    } cases[] = {
        {dir + "/link", real + "/target"},
        {dir + "/./target/../link", real + "/target"},
        // Not there yet: cleaned by text, links not followed.
        {dir + "/missing/../new", dir + "/new"},
        {dir + "//missing/./x/", dir + "/missing/x/"},
    };
    for (const auto& c : cases) {
        char* canonical = GetCanonicalPath(c.path.c_str());
        ASSERT_NE(canonical, nullptr) << c.path;
        EXPECT_EQ(std::string(canonical), c.expected) << c.path;
        free(canonical);
    }

    char* here = GetCurrentDirectory();
    // A relative name that does not exist is completed with the current directory.
    char* relative = GetCanonicalPath("no-such-entry-here");
    ASSERT_NE(relative, nullptr);
    EXPECT_EQ(std::string(relative), std::string(here) + "/no-such-entry-here");
    free(relative);
    free(here);
    {
        // Null is reported as a caller error, and the result is null as well.
        ExpectSoftAssert no_path("sync/util/posix/util_posix.cc");
        EXPECT_EQ(GetCanonicalPath(nullptr), nullptr);
    }
}

}  // namespace
