/*
 * Checks where the storage folder lies, how it is created and when an existing one is refused. The
 * chosen path is state of the whole process, set by SetStoragePath and read by GetStoragePath and
 * CreateStorageFolder, so tests that change it set it back at their end. The default path is
 * derived from XDG_DATA_HOME, then the home folder. Log output is captured from stderr, and folder
 * modes are read back from the disk.
 */
#include "sync/util/files/storage_paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/settings/settings_file_fixture.h"
#include "tests/support/scoped_environment.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Keeps the sticky, setuid and setgid bits beside the nine permission bits, so that 01777 and 0777
// can be told apart. If stat fails, the expectation fails and the zeroed structure gives 0.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(StorageFolder, PathsOfTheCapacityLimitAreRefusedNotCut) {
    InitLogFile();
    ASSERT_TRUE(SetStoragePath("/tmp/kept"));
    // One slash and capacity minus 2 letters make capacity minus 1 characters, which leaves room
    // for just the terminating null. One letter more is already too long.
    std::string longest = "/" + std::string(kStoragePathCapacity - 2, 'a');
    std::string too_long = longest + "b";
    CaptureStderr();
    EXPECT_FALSE(SetStoragePath(too_long));
    EXPECT_FALSE(SetStoragePath(too_long + std::string(5000, 'c')));
    std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("Storage path refused"), std::string::npos) << log;
    EXPECT_STREQ(GetStoragePath(), "/tmp/kept");
    // Trailing slashes are dropped before the length is judged: this text is longer than the
    // capacity and still accepted.
    EXPECT_TRUE(SetStoragePath(longest + "///"));
    EXPECT_EQ(std::string(GetStoragePath()), longest);
    SetStoragePath("");
}

TEST(StorageFolder, CreatedOwnerOnlyAlongTheWholePath) {
    TempFolder root;
    ScopedEnvironmentVariable xdg("XDG_DATA_HOME");
    // Neither data nor share exists yet, so the whole chain has to be made, and the parents must
    // come out as 0700 too.
    setenv("XDG_DATA_HOME", (root.path() + "/data/share").c_str(), 1);
    std::string path = CreateStoragePath(true);
    EXPECT_EQ(path, root.path() + "/data/share/Vantrel Vudi");
    EXPECT_EQ(ModeOf(path), 0700u);
    EXPECT_EQ(ModeOf(root.path() + "/data"), 0700u);
    EXPECT_EQ(CreateStoragePath(false), path);
}

TEST(StorageFolder, AFailedCreationIsLoggedAndThePathStillReturned) {
    InitLogFile();
    TempFolder root;
    std::string blocker = root.path() + "/file";
    // A plain file stands where the parent folder should be, so making a folder below it fails
    // with ENOTDIR.
    FILE* f = fopen(blocker.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    ScopedEnvironmentVariable xdg("XDG_DATA_HOME");
    setenv("XDG_DATA_HOME", blocker.c_str(), 1);
    CaptureStderr();
    std::string path = CreateStoragePath(true);
    std::string log = GetCapturedStderr();
    EXPECT_EQ(path, blocker + "/Vantrel Vudi");
    EXPECT_NE(
        log.find("Failed to create storage \"" + path + "\" error: " + std::to_string(ENOTDIR)),
        std::string::npos)
        << log;
}

TEST(StorageFolder, WithoutHomeThePasswordDatabaseIsAsked) {
    ScopedEnvironmentVariable home("HOME");
    ScopedEnvironmentVariable xdg("XDG_DATA_HOME");
    unsetenv("HOME");
    unsetenv("XDG_DATA_HOME");
    struct passwd* entry = getpwuid(getuid());
    // Mirrors the expected fallback: the user's password entry if it names a home, else /tmp.
    std::string expected = entry && entry->pw_dir && *entry->pw_dir ? entry->pw_dir : "/tmp";
    EXPECT_EQ(GetHomeFolder(), expected);
    EXPECT_EQ(GetDefaultStoragePath(true), expected + "/.local/share/Vantrel Vudi");
}

TEST(StorageFolder, CreateStorageFolderMakesOneOwnerOnlyLevel) {
    TempFolder root;
    ASSERT_TRUE(SetStoragePath(root.path() + "/state"));
    EXPECT_TRUE(CreateStorageFolder());
    EXPECT_EQ(ModeOf(root.path() + "/state"), 0700u);
    // A folder that is already there counts as success.
    EXPECT_TRUE(CreateStorageFolder());
    ASSERT_TRUE(SetStoragePath(root.path() + "/a/b"));
    // The parent "a" is missing, and only the last level is ever made, so this fails.
    EXPECT_FALSE(CreateStorageFolder());
    SetStoragePath("");
    EXPECT_FALSE(CreateStorageFolder());
}

TEST(StorageFolder, FoldersAreMadeOwnerOnlyWhateverTheUmask) {
    TempFolder root;
    // The umask removes bits from the mode given to mkdir: under 0777 a plain mkdir would leave
    // mode 0000. The result must be 0700 for each mask.
    for (mode_t mask : {0000, 0022, 0777}) {
        SCOPED_TRACE(mask);
        const std::string path = root.path() + "/made" + std::to_string(mask);
        mode_t previous = umask(mask);
        int error = CreateOwnerOnlyFolder(path);
        // The umask belongs to the whole process, so it is put back before anything else creates
        // files.
        umask(previous);
        EXPECT_EQ(error, 0);
        EXPECT_EQ(ModeOf(path), 0700u);
        // Something already there is left as it is.
        EXPECT_EQ(CreateOwnerOnlyFolder(path), EEXIST);
    }
    EXPECT_EQ(CreateOwnerOnlyFolder(root.path() + "/no/parent"), ENOENT);
}

TEST(StorageFolder, AFolderOthersCanReachIsMadeOwnerOnlyOrRefused) {
    InitLogFile();
    TempFolder root;
    // Folders of this user lose the access of group and others. The sticky 01777 folder is meant
    // for sharing, as /tmp is, so it is refused and its mode left alone.
    const struct {
        const char* name;
        mode_t mode;
        mode_t after;
        bool refused;
    } cases[] = {
        {"others write", 0777, 0700, false},     {"group writes", 0770, 0700, false},
        {"others read only", 0755, 0700, false}, {"group reads", 0750, 0700, false},
        {"owner only", 0700, 0700, false},       {"shared place", 01777, 01777, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = root.path() + "/" + c.name;
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        // mkdir's mode is subject to the umask, so chmod sets the exact one.
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        CaptureStderr();
        const std::string refusal = SecureStorageFolder(path);
        std::string log = GetCapturedStderr();
        EXPECT_EQ(ModeOf(path), c.after);
        if (c.refused) {
            EXPECT_NE(
                refusal.find("Can't use storage folder \"" + path +
                             "\": others can write it (mode 1777), and it is a shared folder"),
                std::string::npos)
                << refusal;
        } else {
            EXPECT_EQ(refusal, "");
        }
        // The log must mention the change exactly when the mode changed, so "owner only" and
        // "shared place" stay silent.
        EXPECT_EQ(log.find("made owner-only") != std::string::npos, c.after != c.mode) << log;
    }
    std::string file = root.path() + "/file";
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_NE(SecureStorageFolder(file).find("Not a directory"), std::string::npos);
}

TEST(StorageFolder, AFolderOfAnotherUserThatOthersCanWriteIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
    InitLogFile();
    TempFolder root;
    const std::string path = root.path() + "/theirs";
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    ASSERT_EQ(chmod(path.c_str(), 0777), 0);
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    // Root could change this mode, but a folder owned by someone else is refused and left at 0777
    // as found.
    EXPECT_NE(SecureStorageFolder(path).find("(mode 0777), and it is not this user's own"),
              std::string::npos);
    EXPECT_EQ(ModeOf(path), 0777u);
}

}  // namespace
