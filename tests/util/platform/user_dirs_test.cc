/*
 * Checks how a folder is read out of user-dirs text and how the downloads folder is found through
 * the account's configuration. The first case hands text and home folder straight to the parser,
 * so it touches no disk. The second points XDG_CONFIG_HOME at a temporary folder and asks twice,
 * before and after a user-dirs.dirs file is written there.
 */
#include "sync/util/platform/user_dirs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temp_folder.h"

namespace {

TEST(UserDirsTest, TheLastUsableLineOfTheKeyCountsElseTheFallbackInHome) {
    const std::string home = "/home/ada";
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"", "/home/ada/Downloads"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\n", "/home/ada/Incoming"},
        {"XDG_DOWNLOAD_DIR=\"/srv/in\"\nXDG_DOWNLOAD_DIR=\"$HOME/Later\"\n", "/home/ada/Later"},
        // The home folder itself: the desktop keeps no folder of its own.
        {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "/home/ada/Downloads"},
        {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", "/home/ada/Downloads"},
        // Relative, unquoted, "$HOMEX" and other keys are not taken.
        {"XDG_DOWNLOAD_DIR=\"in\"\n", "/home/ada/Downloads"},
        {"XDG_DOWNLOAD_DIR=/srv/in\n", "/home/ada/Downloads"},
        {"XDG_DOWNLOAD_DIR=\"$HOMEX/in\"\n", "/home/ada/Downloads"},
        {"XDG_MUSIC_DIR=\"/srv/music\"\n#XDG_DOWNLOAD_DIR=\"/srv/in\"\n", "/home/ada/Downloads"},
        {"XDG_DOWNLOAD_DIR=\"/srv/in\"\nXDG_DOWNLOAD_DIR=\"bad\"\n", "/srv/in"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UserDirFromText(c.text, home, "XDG_DOWNLOAD_DIR", "Downloads"), c.expected)
            << c.text;
    }
}

// The core's default download place: never empty or relative, which would
// land downloads in whatever the current folder is.
TEST(UserDirsTest, TheDownloadsFolderComesFromThisAccountsFile) {
    TempFolder folder("user_dirs");
    ASSERT_TRUE(folder.ok());
    const std::string config = folder.Path("config");
    std::filesystem::create_directories(config);
    const char* saved = getenv("XDG_CONFIG_HOME");
    // Copied because the setenv below may invalidate the pointer; saved itself is later only
    // compared with null, to tell unset from empty.
    const std::string kept = saved != nullptr ? saved : "";
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // No file exists yet, so this takes the fallback. A result cached here would make the second
    // call fail its check.
    const std::string without = GetUserDownloadsFolder();
    // The temporary stream is destroyed at the end of this statement, which closes the file before
    // the next call reads it.
    std::ofstream(config + "/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"/srv/incoming\"\n";
    const std::string with = GetUserDownloadsFolder();
    // Restored before the checks, since a failing ASSERT returns from the test and would skip it.
    if (saved != nullptr)
        setenv("XDG_CONFIG_HOME", kept.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
    ASSERT_FALSE(without.empty());
    EXPECT_EQ(without.front(), '/');
    EXPECT_EQ(without.substr(without.size() - 10), "/Downloads");
    EXPECT_EQ(with, "/srv/incoming");
}

}  // namespace
