/*
 * Checks GetTempFileName, which creates an empty private file under a new name and returns that
 * name, and GetTempPath, which supplies the directory from TMPDIR. Names consist of the process
 * id, a rising counter and a suffix. The tests steer the functions through TMPDIR, so the fixture
 * saves that variable and restores it, and failures are looked up in the test log.
 */
#include "sync/util/files/temp_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/fs/log_lines.h"
#include "tests/support/soft_assert.h"
#include "tests/support/temp_folder.h"

namespace {

class TempFilesTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        StartTestLog();
        const char* saved = getenv("TMPDIR");
        // Remembers whether the variable was set at all, since an unset variable must be unset
        // again and not set to an empty text.
        had_tmpdir_ = saved != nullptr;
        if (saved) saved_tmpdir_ = saved;
    }
    void TearDown() override {
        if (had_tmpdir_) {
            setenv("TMPDIR", saved_tmpdir_.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
        TempFolderTest::TearDown();
    }
    // The counter in "<pid>-<counter>.<suffix>".
    static unsigned CounterOf(const std::string& path) {
        // The directory may contain dashes too, so the last one is searched. The counter is
        // hexadecimal and reading stops at the dot: "-000a.tmp" gives 10.
        size_t dash = path.rfind('-');
        return static_cast<unsigned>(strtoul(path.c_str() + dash + 1, nullptr, 16));
    }

    bool had_tmpdir_ = false;
    std::string saved_tmpdir_;
};

TEST_F(TempFilesTest, NamesAreMadeInTheTemporaryDirectory) {
    setenv("TMPDIR", (dir_ + "/").c_str(), 1);
    std::string suffix;
    const std::string name = GetTempFileName(&suffix);
    // The suffix is passed by pointer because an empty one is filled in with the default; "dat"
    // below is used as given.
    EXPECT_EQ(suffix, "vtl");
    char expected_start[64];
    // The process id is written as eight hexadecimal digits: 1234 becomes "/000004d2-".
    snprintf(expected_start, sizeof expected_start, "/%08x-", static_cast<unsigned>(getpid()));
    ASSERT_EQ(name.rfind(dir_ + expected_start, 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".vtl");
    EXPECT_EQ(name.find("//"), std::string::npos);
    // The name is taken: an empty private file is there.
    struct stat st;
    ASSERT_EQ(lstat(name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);

    std::string dat = "dat";
    const std::string second = GetTempFileName(&dat);
    EXPECT_EQ(second.substr(second.size() - 4), ".dat");
    EXPECT_GT(CounterOf(second), CounterOf(name));
}

TEST_F(TempFilesTest, AGuessedNameIsSkippedNotFollowed) {
    setenv("TMPDIR", dir_.c_str(), 1);
    std::string suffix = "tmp";
    const std::string first = GetTempFileName(&suffix);
    // Someone plants a link at the next name.
    char planted[1024];
    // Builds the name that the next call would choose, with the same process id and a counter one
    // higher.
    snprintf(planted, sizeof planted, "%s/%08x-%04x.tmp", dir_.c_str(),
             static_cast<unsigned>(getpid()), CounterOf(first) + 1);
    const std::string target = dir_ + "/victim";
    Put(target, "keep");
    ASSERT_EQ(symlink(target.c_str(), planted), 0);

    const std::string next = GetTempFileName(&suffix);
    // The planted name used up one counter value, so the file gets the one after it. The unchanged
    // target shows that the link was not written through.
    EXPECT_EQ(CounterOf(next), CounterOf(first) + 2);
    EXPECT_EQ(Get(target), "keep");
}

TEST_F(TempFilesTest, AnUnusableDirectoryEndsTheSearch) {
    Put(dir_ + "/not-a-directory", "x");
    setenv("TMPDIR", (dir_ + "/not-a-directory").c_str(), 1);
    std::string suffix = "x";
    // Cleared so that the value checked below can only come from the call.
    errno = 0;
    EXPECT_EQ(GetTempFileName(&suffix), "");
    // Another counter value would not help here, so this error ends the search, unlike a name that
    // is already taken.
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_TRUE(LogHasLine("GetTempFileName: can't create " + dir_ + "/not-a-directory/"));

    setenv("TMPDIR", "", 1);
    EXPECT_EQ(GetTempFileName(&suffix), "");
    EXPECT_TRUE(LogHasLine("GetTempFileName: GetTempPath failed with error"));
}

TEST_F(TempFilesTest, TemporaryPathTexts) {
    char buffer[64];
    unsetenv("TMPDIR");
    // The returned length leaves out the terminating null: 4 for "/tmp", and 8 for "/var/tmp" once
    // its trailing slash is dropped.
    EXPECT_EQ(GetTempPath(sizeof buffer, buffer), 4u);
    EXPECT_STREQ(buffer, "/tmp");
    setenv("TMPDIR", "/var/tmp/", 1);
    EXPECT_EQ(GetTempPath(sizeof buffer, buffer), 8u);
    EXPECT_STREQ(buffer, "/var/tmp");
    setenv("TMPDIR", "/a/long/directory", 1);
    {
        // Cut to the buffer, which the bounded copy reports.
        ExpectSoftAssert cut("sync/util/string/string_util.cc");
        // A buffer of 7 holds 6 characters and the null, so "/a/long/directory" is cut to
        // "/a/lon".
        EXPECT_EQ(GetTempPath(7, buffer), 6u);
    }
    EXPECT_STREQ(buffer, "/a/lon");
    char* var_tmp = GetVarTmpDirectory();
    EXPECT_STREQ(var_tmp, "/var/tmp");
    // The returned text belongs to the caller, who frees it.
    free(var_tmp);
}

}  // namespace
