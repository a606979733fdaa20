// The debug options against a real "debug.txt" in a temporary storage folder,
// and the file and path helpers they stand on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sync/logging/log_file.h"
#include "sync/logging/pnlog.h"
#include "sync/util/files/file_io.h"
#include "sync/util/files/storage_paths.h"
#include "sync/util/util_helpers.h"
#include "tests/support/temp_folder.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Copies by the reported size, so NUL bytes survive, and frees the buffer that ReadWholeFile hands
// over. A file that can't be read gives "<missing>", which no test writes as content, so it can't
// be taken for an empty file.
std::string ReadText(const std::string& path) {
    size_t size = 0;
    char* data = ReadWholeFile(path.c_str(), &size);
    if (data == nullptr) return "<missing>";
    std::string text(data, size);
    free(data);
    return text;
}

// Sets the modification time by hand. Reloading goes by that time, and two writes within one tick
// of the real clock could otherwise look like the same file.
void WriteText(const std::string& path, const std::string& text, time_t mtime) {
    ASSERT_TRUE(WriteFileAll(path.c_str(), text.data(), static_cast<int32_t>(text.size())));
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

class DebugOptionsTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.path().empty());
        SetStoragePath(folder_.path());
        debug_txt_ = folder_.path() + "/debug.txt";
        // Load puts these variables above the file, so values from the shell that runs the tests
        // would hide what a test writes to "debug.txt".
        unsetenv("VANTREL_SYNC_DEBUG_LOG");
        unsetenv("VANTREL_SYNC_DEBUG_FEATURES");
        DebugOptions::Create();
        options_ = DebugOptions::Get();
        ASSERT_NE(options_, nullptr);
        InitLogFile();
        Reset();
    }
    void TearDown() override {
        unsetenv("VANTREL_SYNC_DEBUG_LOG");
        unsetenv("VANTREL_SYNC_DEBUG_FEATURES");
        Reset();
        SetStoragePath("");
    }
    // The options outlive a test, so this runs before and after each one. It leaves the log mask
    // at 0x80000000, the value that tests expect where nothing was loaded.
    void Reset() {
        options_->Parse("{}");  // clears the times and the update server
        options_->SetDebugLogging(false);
        options_->SetFeaturesMask(0);
        // Starting from 0 shows that the -1 checked after a load was set by that load.
        HttpDiagnosticsFlag.store(0);
    }
    // Walks the core seconds clock through the seconds given and ticks.
    void TickAt(int64_t seconds) {
        SetCachedSteadySeconds(seconds);
        DebugOptions::CheckReload();
    }

    TempFolder folder_;
    std::string debug_txt_;
    DebugOptions* options_ = nullptr;
};

// Every category but the lines of each file, block and request, which are
// one setting away.
TEST_F(DebugOptionsTest, MissingFileIsWrittenWithEveryCategoryButThePerItemLines) {
    ASSERT_FALSE(Exists(debug_txt_));
    options_->LoadFile();
    // The file holds BFFFFFFF, which is every bit but 0x40000000. Taking it in clears 0x10 as
    // well, so the mask in use is 0xBFFFFFEF while the file keeps the fuller number.
    EXPECT_EQ(ReadText(debug_txt_), "BFFFFFFF\n0\n");
    EXPECT_EQ(options_->GetLogMask(), 0xBFFFFFEFu);
    EXPECT_EQ(HttpDiagnosticsFlag.load(), -1);
    EXPECT_FALSE(IsDebugLogEnabled(LOG_PORTMAP));
    EXPECT_TRUE(IsDebugLogEnabled(LOG_FS));
    EXPECT_FALSE(IsDebugLogEnabled(LOG_FS | LOG_DETAIL3));
    struct stat st;
    ASSERT_EQ(stat(debug_txt_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);  // created 0600 less the umask
}

TEST_F(DebugOptionsTest, EmptyFileIsRewritten) {
    // The rewritten file takes its second line from the features mask in force, here 3, while its
    // first line is the default log mask.
    WriteText(debug_txt_, "", 1000);
    options_->SetFeaturesMask(0x3);
    options_->LoadFile();
    EXPECT_EQ(ReadText(debug_txt_), "BFFFFFFF\n3\n");
    EXPECT_EQ(options_->GetLogMask(), 0xBFFFFFEFu);
}

TEST_F(DebugOptionsTest, ParseTable) {
    // No row of the table yields these two values, so a row that should change nothing can't pass
    // by coincidence.
    const uint32_t kOldLog = 0x12345602, kOldFeatures = 0x77;
    // Numbers are read as hexadecimal and the log mask loses bit 0x10: "1f" gives 0x0F, "FFFF"
    // gives 0xFFEF, and "123456789" first becomes 0xFFFFFFFF and then 0xFFFFFFEF. JSON without a
    // readable log mask falls back to 0x80000000 and still takes the features. The last two
    // numbers of a row count only where changes is true.
    const struct {
        const char* text;
        bool changes;
        uint32_t log_mask, features;
    } cases[] = {
        {"1f", true, 0x0F, 0},
        {"FFFF 3", true, 0xFFEF, 3},
        {"0x20\n0x8\n", true, 0x20, 8},
        {"  80000000\n", true, 0x80000000, 0},
        {"0", true, 0, 0},                   // an explicit 0 is a request for silence
        {"123456789", true, 0xFFFFFFEF, 0},  // beyond 32 bits saturates
        {"{}", true, 0x80000000, 0},
        {"{\"log_mask\":\"\"}", true, 0x80000000, 0},
        {"{\"log_mask\":\"ff\",\"features_mask\":\"100\"}", true, 0xEF, 0x100},
        {"{\"log_mask\":\"zz\",\"features_mask\":\"1\"}", true, 0x80000000, 1},
        {"{\"log_mask\":255}", true, 0x80000000, 0},  // not a text: as if missing
        // Text that does not parse leaves everything as it was.
        {"", false, 0, 0},
        {"garbage", false, 0, 0},
        {"zz 10", false, 0, 0},
        {"{broken", false, 0, 0},
        {"{\"log_mask\":\"ff\"", false, 0, 0},
        {"[1,2]", false, 0, 0},
    };
    for (const auto& c : cases) {
        options_->SetLogMask(kOldLog);
        options_->SetFeaturesMask(kOldFeatures);
        options_->Parse(c.text);
        EXPECT_EQ(options_->GetLogMask(), c.changes ? c.log_mask : kOldLog) << c.text;
        EXPECT_EQ(options_->GetFeaturesMask(), c.changes ? c.features : kOldFeatures) << c.text;
    }
}

TEST_F(DebugOptionsTest, ParseLogsTheMaskBeforeClearing) {
    CaptureStderr();
    options_->Parse("8000001F 2");
    std::string out = GetCapturedStderr();
    EXPECT_EQ(options_->GetLogMask(), 0x8000000Fu);
    // The message names the mask as it was asked for, 8000001F, and the mask kept is 8000000F: the
    // line is written before bit 0x10 goes.
    EXPECT_NE(out.find("Debug log mask has been set to 8000001F"), std::string::npos) << out;
    EXPECT_NE(out.find("Features mask has been set to 2"), std::string::npos) << out;
}

TEST_F(DebugOptionsTest, JsonTimesAndUpdateServer) {
    options_->Parse(
        "{\"notifications_time_adj\":500,\"management_server_time_adj\":-5,"
        "\"update_server\":\"https://updates.test/\"}");
    EXPECT_EQ(options_->GetNotificationsTimeAdjust(), 500);
    // The -5 given above is not taken: a negative adjustment leaves 0.
    EXPECT_EQ(options_->GetManagementTimeAdjust(), 0);
    EXPECT_EQ(GetNotificationsTime(), 500);
    // Release builds as well: the README's run command makes one.
    EXPECT_EQ(GetUpdateServerUrl(), "https://updates.test/");
    // The text form keeps the times.
    options_->Parse("1 2");
    EXPECT_EQ(options_->GetNotificationsTimeAdjust(), 500);

    options_->Parse("{}");
    EXPECT_EQ(options_->GetUpdateServer(), "");
    // With no server set the built-in address is used, so the result is still an https address and
    // not an empty text.
    EXPECT_EQ(GetUpdateServerUrl().rfind("https://", 0), 0u);
    // Without the adjustment: the wall clock, whatever the steady one reads.
    SetCachedSteadySeconds(987654);
    SetCachedWallSeconds(1797000000);
    EXPECT_EQ(GetNotificationsTime(), 1797000000);
    // The cached clocks are shared by the process; left at the made-up seconds they would mislead
    // later tests.
    RefreshCachedClocks();
}

TEST_F(DebugOptionsTest, UnparsableFileKeepsTheDefaultMask) {
    // One text for each form, the plain numbers and the JSON, since both have to fail without
    // changing the mask or the file.
    for (const char* text : {"not a mask\n", "{\"log_mask\": oops}"}) {
        WriteText(debug_txt_, text, 1000);
        options_->LoadFile();
        EXPECT_EQ(options_->GetLogMask(), 0x80000000u) << text;
        EXPECT_EQ(ReadText(debug_txt_), text);  // the user's file is left alone
        EXPECT_TRUE(IsLogEnabled());
    }
}

TEST_F(DebugOptionsTest, OversizedFileIsNotReadNorReplaced) {
    // Had these 70 KiB of 'F' been read, the number would have been capped and the mask would be
    // 0xFFFFFFEF, so 0x80000000 below shows that the file was passed over.
    std::string big(70 * 1024, 'F');
    WriteText(debug_txt_, big, 1000);
    options_->LoadFile();
    EXPECT_EQ(options_->GetLogMask(), 0x80000000u);
    EXPECT_EQ(ReadText(debug_txt_).size(), big.size());
}

TEST_F(DebugOptionsTest, EnvironmentOverridesWithoutTouchingTheFile) {
    setenv("VANTREL_SYNC_DEBUG_LOG", "FFFF", 1);
    options_->Load();
    EXPECT_EQ(options_->GetLogMask(), 0xFFEFu);
    EXPECT_EQ(options_->GetFeaturesMask(), 0u);
    EXPECT_FALSE(Exists(debug_txt_));  // neither read nor written

    WriteText(debug_txt_, "1\n2\n", 1000);
    setenv("VANTREL_SYNC_DEBUG_LOG", "80000000", 1);
    setenv("VANTREL_SYNC_DEBUG_FEATURES", "9", 1);
    options_->Load();
    EXPECT_EQ(options_->GetLogMask(), 0x80000000u);
    EXPECT_EQ(options_->GetFeaturesMask(), 9u);
    EXPECT_EQ(ReadText(debug_txt_), "1\n2\n");
    struct stat st;
    ASSERT_EQ(stat(debug_txt_.c_str(), &st), 0);
    // The same content written again would pass the check above; the old time shows that the file
    // was not rewritten.
    EXPECT_EQ(st.st_mtime, 1000);

    // An empty variable counts as unset: the file is read.
    setenv("VANTREL_SYNC_DEBUG_LOG", "", 1);
    options_->Load();
    EXPECT_EQ(options_->GetLogMask(), 1u);
    // The features variable still says 9 here, yet the file's 2 wins: without a log variable the
    // features variable is not looked at either.
    EXPECT_EQ(options_->GetFeaturesMask(), 2u);
}

TEST_F(DebugOptionsTest, ChangedFileIsReloadedOnTheFifthSecond) {
    // The record outlives the test: fresh times keep a repeated run honest.
    static time_t round = 0;
    // The first run uses the times 11000, 12000 and 13000, a repeated one 21000 and so on, so the
    // time remembered from the last run never matches.
    const time_t t = 10000 * ++round;
    WriteText(debug_txt_, "8000FFFF\n0\n", t + 1000);
    const int64_t base = 100000;  // a multiple of five
    TickAt(base + 1);
    EXPECT_EQ(options_->GetLogMask(), 0x80000000u);  // off the five-second beat
    TickAt(base);
    EXPECT_EQ(options_->GetLogMask(), 0x8000FFEFu);  // first check loads any file

    WriteText(debug_txt_, "80000021\n4\n", t + 2000);
    for (int64_t s = base + 1; s < base + 5; ++s) {
        TickAt(s);
        EXPECT_EQ(options_->GetLogMask(), 0x8000FFEFu) << s;
    }
    TickAt(base + 5);
    EXPECT_EQ(options_->GetLogMask(), 0x80000021u);
    EXPECT_EQ(options_->GetFeaturesMask(), 4u);
    EXPECT_EQ(HttpDiagnosticsFlag.load(), -1);

    // An unchanged file is not read again.
    options_->SetLogMask(0x80000002);
    TickAt(base + 10);
    // Reading the file again would have brought 0x80000021 back over the value set by hand.
    EXPECT_EQ(options_->GetLogMask(), 0x80000002u);

    // A mask of 0 switches reloading off.
    options_->SetLogMask(0);
    WriteText(debug_txt_, "FFFFFFFF\n0\n", t + 3000);
    TickAt(base + 15);
    // With reloading still on, the changed file would have given 0xFFFFFFEF at this tick.
    EXPECT_EQ(options_->GetLogMask(), 0u);
}

// The debug-logging switch is the one way to port-mapping lines: its own
// save, read back on the five-second beat, must not take that bit away. A
// later edit of the file is still taken up.
TEST_F(DebugOptionsTest, TheSwitchOutlivesTheReloadOfItsOwnSave) {
    static time_t round = 0;
    // These times end in 0000 and 0100, those of the test above in 1000, 2000 and 3000, so neither
    // test can leave behind a time that the other one uses.
    const time_t t = 20000 * ++round + 500000;
    WriteText(debug_txt_, "80000000\n0\n", t);
    const int64_t base = 200000;  // a multiple of five
    TickAt(base);
    ASSERT_EQ(options_->GetLogMask(), 0x80000000u);

    options_->SetDebugLogging(true);
    options_->Save();
    EXPECT_EQ(ReadText(debug_txt_), "FFFFFFFF\n0\n");
    for (int64_t s = base + 5; s <= base + 15; s += 5) {
        TickAt(s);
        // The saved file says FFFFFFFF, but parsing it would give 0xFFFFFFEF. The full mask, held
        // over three beats, shows that the save was not taken for somebody's edit.
        EXPECT_EQ(options_->GetLogMask(), 0xFFFFFFFFu) << s;
    }
    EXPECT_TRUE(IsDebugLogEnabled(LOG_NORMAL | LOG_PORTMAP));

    // The save took its time from the real clock, and t + 100 lies far before it: a file counts as
    // changed when its time differs, even if it is older.
    WriteText(debug_txt_, "80000002\n0\n", t + 100);
    TickAt(base + 20);
    EXPECT_EQ(options_->GetLogMask(), 0x80000002u);
}

TEST_F(DebugOptionsTest, ReloadWithoutFileDoesNothing) {
    // A multiple of five, so the check does run; unlike LoadFile it writes no default file when
    // there is none.
    TickAt(100000);
    EXPECT_EQ(options_->GetLogMask(), 0x80000000u);
    EXPECT_FALSE(Exists(debug_txt_));
}

TEST_F(DebugOptionsTest, FailedSaveIsLogged) {
    SetStoragePath(folder_.path() + "/missing-folder");
    options_->SetDebugLogging(true);
    CaptureStderr();
    options_->Save();
    std::string out = GetCapturedStderr();
    EXPECT_NE(out.find("Can't save debug options to file " + folder_.path() +
                       "/missing-folder/debug.txt"),
              std::string::npos)
        << out;
}

TEST_F(DebugOptionsTest, NoStorageFolderMeansNoFile) {
    SetStoragePath("");
    options_->LoadFile();
    options_->Save();
    EXPECT_EQ(options_->GetLogMask(), 0x80000000u);
    // No folder gives no path at all. Joining the parts regardless would yield "/debug.txt" in the
    // root folder.
    EXPECT_EQ(MakeStoragePath("debug.txt"), "");
    EXPECT_EQ(GetStorageFilePath("debug.txt"), nullptr);
}

// ---- The file and path helpers under the debug options ----

TEST(FileIo, ReadWholeFile) {
    TempFolder folder;
    std::string path = folder.path() + "/f";
    // Starts at a wrong value to show that a failed read sets the size to 0.
    size_t size = 99;
    EXPECT_EQ(ReadWholeFile(path.c_str(), &size), nullptr);
    EXPECT_EQ(size, 0u);

    ASSERT_TRUE(WriteFileAll(path.c_str(), "", 0));
    char* data = ReadWholeFile(path.c_str(), &size);
    // An empty file gives a buffer with just the closing NUL, which tells it apart from a failed
    // read and its null pointer.
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(data[0], 0);
    free(data);

    std::string text(10000, 'a');
    text[5000] = '\0';  // binary content survives
    ASSERT_TRUE(WriteFileAll(path.c_str(), text.data(), static_cast<int32_t>(text.size())));
    data = ReadWholeFile(path.c_str(), &size);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(data, size), text);
    EXPECT_EQ(data[size], 0);
    free(data);

    // The limit counts the content without the closing NUL and is inclusive: 10000 bytes fail
    // against 9999 and pass against 10000.
    EXPECT_EQ(ReadWholeFile(path.c_str(), &size, 9999), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    data = ReadWholeFile(path.c_str(), &size, 10000);
    EXPECT_NE(data, nullptr);
    free(data);

    EXPECT_EQ(ReadWholeFile(folder.path().c_str(), &size), nullptr);  // a folder
    EXPECT_EQ(ReadWholeFile(nullptr, &size), nullptr);

    // Files that report size 0 but have content.
    data = ReadWholeFile("/proc/self/status", &size);
    ASSERT_NE(data, nullptr);
    EXPECT_GT(size, 0u);
    EXPECT_EQ(strlen(data), size);
    free(data);
}

TEST(FileIo, WriteFileAllReplacesLinksAndRefusesBadInput) {
    TempFolder folder;
    std::string target = folder.path() + "/target";
    std::string link = folder.path() + "/link";
    ASSERT_TRUE(WriteFileAll(target.c_str(), "keep", 4));
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_TRUE(WriteFileAll(link.c_str(), "new", 3));
    // The new content took the place of the link itself. Writing through the link would have
    // changed the file it points to.
    EXPECT_EQ(ReadText(target), "keep");
    EXPECT_EQ(ReadText(link), "new");
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    EXPECT_FALSE(WriteFileAll(target.c_str(), "x", -1));
    EXPECT_FALSE(WriteFileAll((folder.path() + "/no/such/dir").c_str(), "x", 1));
    EXPECT_FALSE(WriteFileAll(nullptr, "x", 1));
    EXPECT_EQ(ReadText(target), "keep");
}

TEST(StoragePaths, DefaultFolderFollowsXdgAndHome) {
    const char* old_xdg = getenv("XDG_DATA_HOME");
    const char* old_home = getenv("HOME");
    // Copied because setenv and unsetenv may invalidate the text that getenv points to; the old
    // pointers are afterwards used just to tell set from unset.
    std::string saved_xdg = old_xdg ? old_xdg : "";
    std::string saved_home = old_home ? old_home : "";

    setenv("XDG_DATA_HOME", "/data/home", 1);
    EXPECT_EQ(GetDefaultStoragePath(true), "/data/home/Vantrel Vudi");
    EXPECT_EQ(GetDefaultStoragePath(false), "/data/home");
    setenv("XDG_DATA_HOME", "relative/path", 1);  // not absolute: ignored
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(GetDefaultStoragePath(true), "/home/someone/.local/share/Vantrel Vudi");
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(GetDefaultStoragePath(false), "/home/someone/.local/share");
    unsetenv("HOME");
    std::string fallback = GetDefaultStoragePath(false);
    // 13 is the length of "/.local/share". What stands before it depends on the machine, so the
    // rest is only checked to be absolute.
    EXPECT_EQ(fallback.substr(fallback.size() - 13), "/.local/share");
    EXPECT_EQ(fallback[0], '/');

    // A variable that was unset at the start needs nothing, as both are unset by this point.
    if (old_xdg) setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
    if (old_home) setenv("HOME", saved_home.c_str(), 1);
}

TEST(StoragePaths, FilePathsInsideTheFolder) {
    TempFolder folder;
    SetStoragePath(folder.path() + "/");
    EXPECT_EQ(std::string(GetStoragePath()), folder.path());
    EXPECT_EQ(MakeStoragePath("sync.dat"), folder.path() + "/sync.dat");
    char* canonical = GetStorageFilePath("sync.dat");
    ASSERT_NE(canonical, nullptr);
    char resolved[PATH_MAX];
    // The temporary folder may itself be reached through a link, so the expected path is resolved
    // in the same way.
    ASSERT_NE(realpath(folder.path().c_str(), resolved), nullptr);
    EXPECT_EQ(std::string(canonical), std::string(resolved) + "/sync.dat");
    free(canonical);
    SetStoragePath("");
    EXPECT_STREQ(GetStoragePath(), "");
}

}  // namespace
