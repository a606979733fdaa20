/*
 * Checks how the command line and the JSON file named by --config decide a start: desktop or
 * headless, crash reporter on or off, and the path in crash_storage. The fixture writes files into
 * the temp folder and passes command lines to ChooseLaunch. The pipe test also calls
 * ReadLaunchConfig directly, and the last test checks the argument list that CoreArguments leaves
 * for the core. A missing or malformed file gives the defaults.
 */
#include "sync/desktop/launch_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "sync/util/files/storage_paths.h"
#include "tests/support/temp_folder.h"

namespace {

class LaunchConfigTest : public TempFolderTest {
protected:
    // The choice for a command line in a desktop build with a display.
    LaunchChoice Choose(std::vector<std::string> arguments, bool desktop_built = true,
                        bool display = true) {
        // The pointers go into the strings of the by-value `arguments`, so they are good until
        // this call returns. No closing null is added; the count alone marks the end.
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        return ChooseLaunch(static_cast<int>(argv.size()), argv.data(),
                            {desktop_built, display, true});
    }
    std::string File(const std::string& name, const std::string& text) {
        Put(dir_ + "/" + name, text);
        return dir_ + "/" + name;
    }
};

// Only the JSON literal false turns the desktop off, and only a non-empty string sets the storage
// path. The binary case states its length, 21, because a plain C string would stop at the zero
// byte: 18 characters of valid JSON, the zero and two more bytes. That tail spoils the whole file,
// so the desktop stays on. The 100000 open brackets have to be refused without using up the stack.
TEST_F(LaunchConfigTest, UseGuiAndStoragePathOfEveryType) {
    const std::string fallback = GetDefaultStoragePath(true);
    struct Case {
        const char* label;
        std::string json;
        bool desktop;
        std::string storage;
    } cases[] = {
        {"false turns the desktop off", R"({"use_gui": false})", false, fallback},
        {"true keeps it", R"({"use_gui": true})", true, fallback},
        {"zero is no false", R"({"use_gui": 0})", true, fallback},
        {"the text false is no false", R"({"use_gui": "false"})", true, fallback},
        {"null is no false", R"({"use_gui": null})", true, fallback},
        {"a list is no false", R"({"use_gui": [false]})", true, fallback},
        {"a storage text", R"({"storage_path": "/srv/vudi"})", true, "/srv/vudi"},
        {"a storage number is ignored", R"({"storage_path": 5})", true, fallback},
        {"an empty storage text gives the default", R"({"storage_path": ""})", true, fallback},
        {"a storage object is ignored", R"({"storage_path": {"a": 1}})", true, fallback},
        {"both", R"({"use_gui": false, "storage_path": "/x", "other": 1})", false, "/x"},
        {"not JSON", "use_gui = false", true, fallback},
        {"a top-level list", "[false]", true, fallback},
        {"cut short", R"({"use_gui": fal)", true, fallback},
        {"binary", std::string("{\"use_gui\": false}\0\xFF\xFE", 21), true, fallback},
        {"empty file", "", true, fallback},
        {"deeply nested", std::string(100000, '[') + std::string(100000, ']'), true, fallback},
        {"nested but shallow enough",
         R"({"use_gui": false, "deep": [[[[[[[[[[{"a": "[[[["}]]]]]]]]]]})", false, fallback},
    };
    for (const Case& c : cases) {
        const std::string path = File("launch.json", c.json);
        const LaunchChoice choice = Choose({"vudi", "--desktop", "--config", path});
        EXPECT_EQ(choice.desktop, c.desktop) << c.label;
        EXPECT_EQ(choice.crash_storage, c.storage) << c.label;
    }
}

// With two files named, the later one decides: gui then headless gives no desktop, headless then
// gui gives /a.
TEST_F(LaunchConfigTest, TheLastConfigCounts) {
    const std::string gui = File("gui.json", R"({"use_gui": true, "storage_path": "/a"})");
    const std::string headless =
        File("headless.json", R"({"use_gui": false, "storage_path": "/b"})");
    EXPECT_FALSE(Choose({"vudi", "--desktop", "--config", gui, "--config", headless}).desktop);
    EXPECT_EQ(Choose({"vudi", "--desktop", "--config", headless, "--config", gui}).crash_storage,
              "/a");
    // A "--config" with nothing after it names no file.
    EXPECT_TRUE(Choose({"vudi", "--desktop", "--config", headless, "--config"}).desktop == false);
    // No file and a file that does not exist both leave use_gui true, so --desktop is enough.
    EXPECT_TRUE(Choose({"vudi", "--desktop", "--config"}).desktop);
    EXPECT_TRUE(Choose({"vudi", "--desktop", "--config", dir_ + "/missing.json"}).desktop);
}

// --no-breakpad counts even as argv[0] or where --config expects its value, unlike --desktop,
// which is no switch as the program path. The whole word must match: --no-breakpads leaves the
// reporter on.
TEST_F(LaunchConfigTest, CrashReportingSwitchInEveryPosition) {
    const std::string path = File("launch.json", R"({"use_gui": false})");
    struct Case {
        const char* label;
        std::vector<std::string> arguments;
        bool reporter;
    } cases[] = {
        {"absent", {"vudi", "--config", path}, true},
        {"as the program path", {"--no-breakpad", "--config", path}, false},
        {"first option", {"vudi", "--no-breakpad", "--config", path}, false},
        {"between", {"vudi", "--config", path, "--no-breakpad", "--storage", "/s"}, false},
        {"last", {"vudi", "--config", path, "--no-breakpad"}, false},
        {"as the config's value", {"vudi", "--config", "--no-breakpad"}, false},
        {"only a prefix", {"vudi", "--no-breakpads"}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Choose(c.arguments).crash_reporter, c.reporter) << c.label;
}

TEST_F(LaunchConfigTest, DesktopNeedsTheBuildTheDisplayAndTheSwitch) {
    const std::string path = File("launch.json", R"({"use_gui": true})");
    EXPECT_TRUE(Choose({"vudi", "--desktop", "--config", path}).desktop);
    EXPECT_FALSE(Choose({"vudi", "--config", path}).desktop);
    EXPECT_FALSE(Choose({"vudi", "--desktop", "--config", path}, false, true).desktop);
    EXPECT_FALSE(Choose({"vudi", "--desktop", "--config", path}, true, false).desktop);
    // The program path is no switch.
    EXPECT_FALSE(Choose({"--desktop", "--config", path}).desktop);
}

TEST_F(LaunchConfigTest, AHeadlessBuildLeavesTheFileToTheCore) {
    const std::string fifo = dir_ + "/launch.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Read here, a pipe would reach the core empty; nothing waits on it.
    LaunchConfig config;
    // Opening a pipe for reading normally blocks until a writer comes, and none does here, so a
    // plain open in ReadLaunchConfig would hang the test instead of failing it.
    ReadLaunchConfig(&config, fifo);
    EXPECT_TRUE(config.use_gui);
    const std::string path = File("launch.json", R"({"use_gui": false, "storage_path": "/x"})");
    std::vector<std::string> arguments = {"vudi", "--desktop", "--config", path};
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    // The first flag says this is no desktop build. The file asks for /x, yet crash_storage is the
    // default, so ChooseLaunch took nothing from the file.
    const LaunchChoice choice = ChooseLaunch(4, argv.data(), {false, true, false});
    EXPECT_FALSE(choice.desktop);
    EXPECT_FALSE(choice.crash_reporter);
    EXPECT_EQ(choice.crash_storage, GetDefaultStoragePath(true));
}

// For a desktop run CoreArguments drops the --desktop switches and the links, wherever they stand,
// and keeps the rest in order: the second case goes from six arguments to three. In avtlsync:x the
// scheme's name starts one character late, so the argument stays.
TEST_F(LaunchConfigTest, TheCoreDoesNotSeeTheDesktopSwitchNorTheDesktopRunsLinks) {
    struct Case {
        bool desktop;
        std::vector<std::string> arguments;
        std::vector<std::string> core;
    };
    const Case cases[] = {
        {true, {"vudi", "--desktop", "--config", "x", "--desktop"}, {"vudi", "--config", "x"}},
        // The desktop entry's start with the link it opens.
        {true,
         {"vudi", "--desktop", "vtlsync://secret#f=a", "--config", "x", "pnsync://b"},
         {"vudi", "--config", "x"}},
        // Headless, a link is an argument the core refuses with its usage.
        {false,
         {"vudi", "vtlsync://secret", "--config", "x"},
         {"vudi", "vtlsync://secret", "--config", "x"}},
        // Only the scheme at the start makes a link.
        {true, {"vudi", "--config", "avtlsync:x"}, {"vudi", "--config", "avtlsync:x"}},
    };
    for (const Case& c : cases) {
        // The table is const and argv needs writable strings, so each case works on a copy, which
        // lives past the comparison of the returned pointers.
        std::vector<std::string> arguments = c.arguments;
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        const std::vector<char*> core =
            CoreArguments(static_cast<int>(argv.size()), argv.data(), c.desktop);
        // One more than the expected list, for the null pointer that closes an argv. ASSERT stops
        // a wrong size here, before the loop could index past the end.
        ASSERT_EQ(core.size(), c.core.size() + 1) << c.arguments[1];
        for (size_t i = 0; i < c.core.size(); ++i) EXPECT_STREQ(core[i], c.core[i].c_str());
        EXPECT_EQ(core.back(), nullptr);
    }
}

}  // namespace
