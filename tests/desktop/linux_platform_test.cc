/*
 * Checks the Linux platform services against what the test finds out for itself from /proc,
 * getpwuid, gethostname, findmnt and files in a temp folder. SpecialFolderFrom and VersionFrom
 * take their texts as arguments, so tables test them without the machine's own files. The account
 * and sidebar tests first point the environment at the temp folder, which keeps the user's real
 * settings out of the result. The restart tests pass callbacks through Options to watch a run end
 * without ending the test.
 */
#include "sync/desktop/linux_platform.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "tests/support/scoped_environment.h"
#include "tests/support/shell_output.h"
#include "tests/support/temp_folder.h"

namespace {

// Gives the first capture group of the first matching line, or an empty text when the file cannot
// be opened or no line matches. The match points into `line`, so the text is copied out before the
// next line is read.
std::string FirstMatch(const std::string& path, const std::regex& pattern) {
    std::ifstream in(path);
    std::smatch match;
    for (std::string line; std::getline(in, line);) {
        if (std::regex_search(line, match, pattern)) return match[1];
    }
    return std::string();
}

class LinuxPlatformTest : public TempFolderTest {
protected:
    LinuxPlatformServices Platform(LinuxPlatformServices::Options options = {}) {
        return LinuxPlatformServices(std::move(options));
    }
};

TEST(LinuxPlatformFoldersTest, SpecialFoldersFromUserDirs) {
    const std::string home = "/home/ann";
    const std::string dirs =
        "# written by xdg-user-dirs-update\n"
        "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
        "XDG_DOWNLOAD_DIR=\"/data/dl\"\n"
        "XDG_DOCUMENTS_DIR=\"$HOME/\"\n"  // the desktop keeps none: the default
        "XDG_MUSIC_DIR=\"$HOMEmusic\"\n"  // not a folder of the home
        "XDG_PICTURES_DIR=relative\n"     // not quoted: ignored
        "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n"
        "XDG_VIDEOS_DIR=\"$HOME/Videos2\"\n";  // the last line counts
    // The index is the folder's fixed number: 4 is downloads, /data/dl with the file and
    // /home/ann/Downloads without it. Index 2 gives Videos2 because the later line wins. The
    // numbers just outside 0 to 6 give an empty text.
    struct Case {
        int index;
        std::string with_file;
        std::string without_file;
    } cases[] = {
        {0, home, home},
        {1, home + "/Documents", home + "/Documents"},
        {2, home + "/Videos2", home + "/Videos"},
        {3, home + "/Music", home + "/Music"},
        {4, "/data/dl", home + "/Downloads"},
        {5, home + "/Pictures", home + "/Pictures"},
        {6, home + "/Schreibtisch", home + "/Desktop"},
        {7, "", ""},
        {-1, "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LinuxPlatformServices::SpecialFolderFrom(dirs, home, c.index), c.with_file)
            << c.index;
        EXPECT_EQ(LinuxPlatformServices::SpecialFolderFrom("", home, c.index), c.without_file)
            << c.index;
    }
}

TEST_F(LinuxPlatformTest, SpecialFoldersOfThisAccount) {
    ScopedEnvironmentVariable home("HOME", dir_);
    ScopedEnvironmentVariable config("XDG_CONFIG_HOME", dir_ + "/config");
    LinuxPlatformServices platform = Platform();
    EXPECT_EQ(platform.GetDownloadsDirectory(), dir_ + "/Downloads");
    ASSERT_EQ(mkdir((dir_ + "/config").c_str(), 0700), 0);
    Put(dir_ + "/config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\n");
    // The same object answers differently once the file exists, so an answer kept from the first
    // call would fail here.
    EXPECT_EQ(platform.GetDownloadsDirectory(), dir_ + "/Incoming");
    EXPECT_EQ(platform.GetSpecialFolder(4), dir_ + "/Incoming");
    EXPECT_EQ(platform.GetHomeDirectory(), dir_);
}

// A bookmark is one line: a file URI, then optionally a space and a label. The space in My Photos
// therefore has to be written as %20. dir_ is compared unescaped, so its path must hold nothing
// that a URI would escape.
TEST_F(LinuxPlatformTest, SidebarIsTheBookmarksFile) {
    ScopedEnvironmentVariable config("XDG_CONFIG_HOME", dir_);
    LinuxPlatformServices platform = Platform();
    const std::string folder = dir_ + "/My Photos";
    EXPECT_TRUE(platform.AddFolderToFinderSidebar(folder));
    EXPECT_FALSE(platform.AddFolderToFinderSidebar(folder));
    const std::string bookmarks = Get(dir_ + "/gtk-3.0/bookmarks");
    EXPECT_EQ(bookmarks, "file://" + dir_ + "/My%20Photos\n");
    // A labelled bookmark for another folder goes in front; removing our folder has to leave that
    // line as it was.
    Put(dir_ + "/gtk-3.0/bookmarks", "file:///srv Server\n" + bookmarks);
    EXPECT_FALSE(platform.AddFolderToFinderSidebar(folder));
    EXPECT_TRUE(platform.RemoveFolderFromFinderSidebar(folder));
    EXPECT_FALSE(platform.RemoveFolderFromFinderSidebar(folder));
    EXPECT_EQ(Get(dir_ + "/gtk-3.0/bookmarks"), "file:///srv Server\n");
    EXPECT_FALSE(platform.AddFolderToFinderSidebar("relative/path"));
}

TEST_F(LinuxPlatformTest, MachineFactsMatchTheKernelsTables) {
    LinuxPlatformServices platform = Platform();
    const std::string total_kib =
        FirstMatch("/proc/meminfo", std::regex("^MemTotal:\\s+(\\d+) kB"));
    ASSERT_FALSE(total_kib.empty());
    // MemTotal counts units of 1024 bytes, GetTotalMemory single bytes.
    EXPECT_EQ(platform.GetTotalMemory() / 1024, std::stoull(total_kib));
    EXPECT_GT(platform.GetFreeMemory(), 0u);
    EXPECT_LE(platform.GetFreeMemory(), platform.GetTotalMemory());
    EXPECT_GT(platform.GetProcessMemoryUsage(), 0u);
    const std::string model = FirstMatch("/proc/cpuinfo", std::regex("^model name\\s*:\\s*(.*)$"));
    // The expected name is cut at 127 characters. Where /proc/cpuinfo has no such line, FirstMatch
    // gives an empty text and GetCpuModel has to do the same.
    EXPECT_EQ(platform.GetCpuModel(), model.substr(0, 127));
    EXPECT_EQ(platform.GetOSName(), "linux");
    EXPECT_TRUE(std::regex_match(platform.GetOSVersion(), std::regex("\\d+\\.\\d+\\.\\d+")))
        << platform.GetOSVersion();
    EXPECT_EQ(platform.ErrnoToString(ENOENT), strerror(ENOENT));
    // A name too long for the buffer may come back without its closing zero, so the last byte is
    // kept out of the call and stays zero.
    char host[256] = {};
    gethostname(host, sizeof(host) - 1);
    EXPECT_EQ(platform.GetComputerName(), host);
    const passwd* user = getpwuid(getuid());
    ASSERT_NE(user, nullptr);
    // Commas part the gecos field, with the full name first: "Full Name,Room 5" gives "Full Name".
    // Without a comma find returns npos and the whole text is taken. An empty name makes the login
    // name the expected answer.
    const std::string gecos =
        std::string(user->pw_gecos).substr(0, std::string(user->pw_gecos).find(','));
    EXPECT_EQ(platform.GetFullUserName(), gecos.empty() ? user->pw_name : gecos);
    uint64_t total = 0, busy = 0, process = 0;
    platform.GetSystemCpuTicks(&total, &busy, &process);
    EXPECT_GT(total, 0u);
    EXPECT_LE(busy, total);
}

TEST_F(LinuxPlatformTest, VolumesAsFindmntListsThem) {
    const std::string json = test_support::Shell("findmnt -J -o TARGET");
    std::set<std::string> listed;
    const std::regex target("\"target\":\\s*\"([^\"]*)\"");
    // The iterator refers to `json` and `target` without copying them, so both must outlive the
    // loop.
    for (auto it = std::sregex_iterator(json.begin(), json.end(), target);
         it != std::sregex_iterator(); ++it) {
        listed.insert((*it)[1]);
    }
    if (listed.empty()) GTEST_SKIP() << "findmnt lists nothing here: " << json;
    LinuxPlatformServices platform = Platform();
    const std::vector<std::string> volumes = platform.GetMountedVolumes();
    const std::set<std::string> ours(volumes.begin(), volumes.end());
    for (const std::string& mount : listed) {
        // findmnt escapes what JSON must; plain mount points compare as they are.
        if (mount.find('\\') != std::string::npos) continue;
        EXPECT_EQ(ours.count(mount), 1u) << mount;
    }
    for (const std::string& mount : ours) {
        if (mount.find_first_of("\\ ") != std::string::npos) continue;
        // The root always counts, though in a chroot it is no mount point
        // and findmnt leaves it out.
        if (mount == "/") continue;
        EXPECT_EQ(listed.count(mount), 1u) << mount;
    }
    EXPECT_EQ(ours.count("/"), 1u);
}

// VERSION_ID goes before the kernel's version, and the result has three plain numbers: "12" is
// filled up to 12.0.0, and 22.04 becomes 22.4.0 as the leading zero drops. Without VERSION_ID the
// kernel's text loses its suffix: 6.6.7-arch1-1 gives 6.6.7.
TEST(LinuxPlatformVersionTest, VersionTexts) {
    struct Case {
        const char* os_release;
        const char* kernel;
        const char* version;
    } cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", "6.1.0-13-amd64", "12.0.0"},
        {"VERSION_ID=22.04\n", "5.15.0", "22.4.0"},
        {"VERSION_ID=\"3.18.4\"\n", "6.1.0", "3.18.4"},
        {"NAME=Arch\n", "6.6.7-arch1-1", "6.6.7"},
        {"", "6.1.0-13-amd64", "6.1.0"},
        {"", "", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LinuxPlatformServices::VersionFrom(c.os_release, c.kernel), c.version)
            << c.os_release << c.kernel;
}

TEST(LinuxPlatformRestartTest, OneRestartAtATime) {
    int ends = 0;
    LinuxPlatformServices::Options options;
    options.end_run = [&](int32_t code, const std::string& message) {
        ++ends;
        EXPECT_EQ(code, 0);
        EXPECT_EQ(message, "");
    };
    LinuxPlatformServices platform(options);
    EXPECT_TRUE(platform.CanRestart());
    EXPECT_EQ(platform.RestartApplication(), 0u);
    EXPECT_TRUE(platform.IsRelaunchRequested());
    EXPECT_FALSE(platform.CanRestart());
    // The refused second call must not reach end_run again, so `ends` stays at 1.
    EXPECT_EQ(platform.RestartApplication(), PlatformServices::kRestartUnderWay);
    EXPECT_EQ(ends, 1);

    // With managed_peer answering true the run still ends, which takes `ends` to 2, but no
    // relaunch is requested.
    options.managed_peer = [] { return true; };
    LinuxPlatformServices managed(options);
    EXPECT_EQ(managed.RestartApplication(), 0u);
    EXPECT_FALSE(managed.IsRelaunchRequested());
    EXPECT_EQ(ends, 2);
}

TEST(LinuxPlatformHeadlessTest, ChoosersAnswerCancelledAndOpenersRefuseBadTargets) {
    LinuxPlatformServices platform({});
    EXPECT_EQ(platform.BrowseForFolder(), "");
    EXPECT_TRUE(platform.BrowseForFile("conf,json", true).empty());
    EXPECT_FALSE(platform.OpenFile("relative.txt"));
    EXPECT_FALSE(platform.OpenFile("/nonexistent/file"));
    EXPECT_FALSE(platform.OpenUrl("file:///etc/passwd"));
    EXPECT_EQ(platform.GetStorageVolumeUUID(), "");
    // Here the code comes back though no restart was asked for before, so a caller cannot take it
    // as proof that one is running.
    NullPlatformServices null_services;
    EXPECT_EQ(null_services.RestartApplication(), PlatformServices::kRestartUnderWay);
    EXPECT_FALSE(null_services.CanRestart());
}

}  // namespace
