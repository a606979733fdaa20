/*
 * Checks the desktop file that starts the program at login: how it is written, removed, read back
 * as on or off, and how the program's path is quoted in it. The tests work on real files in a
 * temporary folder made anew for each of them. The last two tests reach further, to the folder
 * derived from the environment and to the front end, which hands its switches on to the entry and
 * to a settings object.
 */
#include "sync/desktop/autostart_entry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "sync/settings/global_settings.h"

namespace {

std::string Read(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class AutostartEntryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/autostart-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override { ASSERT_EQ(system(("rm -rf '" + root_ + "'").c_str()), 0); }
    std::string root_;
};

TEST_F(AutostartEntryTest, OnWritesTheEntryInMissingFoldersAndOffRemovesIt) {
    AutostartEntry entry(root_ + "/config/autostart", "/usr/bin/vudi");
    EXPECT_FALSE(entry.IsEnabled());
    ASSERT_TRUE(entry.Set(true));
    EXPECT_TRUE(entry.IsEnabled());
    const std::string text = Read(root_ + "/config/autostart/vudi.desktop");
    EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nExec=\"/usr/bin/vudi\" --desktop\n"), std::string::npos) << text;
    struct stat info {};
    ASSERT_EQ(stat((root_ + "/config").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // The text passes through a neighbouring .new file at most; none may be left once Set has
    // returned.
    EXPECT_NE(access((root_ + "/config/autostart/vudi.desktop.new").c_str(), F_OK), 0);
    // Again on: the same entry, whole.
    ASSERT_TRUE(entry.Set(true));
    EXPECT_EQ(Read(root_ + "/config/autostart/vudi.desktop"), text);
    ASSERT_TRUE(entry.Set(false));
    EXPECT_FALSE(entry.IsEnabled());
    EXPECT_NE(access((root_ + "/config/autostart/vudi.desktop").c_str(), F_OK), 0);
    // Off when already off is no failure.
    EXPECT_TRUE(entry.Set(false));
}

TEST_F(AutostartEntryTest, AnEntryTheUserSwitchedOffCountsAsOff) {
    AutostartEntry entry(root_, "/usr/bin/vudi");
    const char* const hidden[] = {"Hidden=true", "X-GNOME-Autostart-enabled=false"};
    for (const char* line : hidden) {
        // Opening the stream empties the file, so the second round does not still hold the first
        // round's line. The temporary stream is closed at the end of the statement, before
        // IsEnabled reads the file.
        std::ofstream(root_ + "/vudi.desktop")
            << AutostartEntry::EntryText("/usr/bin/vudi") << line << "\n";
        EXPECT_FALSE(entry.IsEnabled()) << line;
    }
}

TEST_F(AutostartEntryTest, TheProgramsPathIsQuotedAsAnArgument) {
    struct Case {
        const char* program;
        const char* exec;
    };
    // Two layers of escaping add up here. A $ in the path is written as two backslashes and $, and
    // one backslash as four, because the quoted argument escapes it and the file's string value
    // then doubles each backslash. A space needs no escape inside the double quotes.
    const Case cases[] = {
        {"/usr/bin/vudi", "Exec=\"/usr/bin/vudi\" --desktop\n"},
        {"/opt/my apps/vudi", "Exec=\"/opt/my apps/vudi\" --desktop\n"},
        {"/opt/$HOME/`x`/vudi", "Exec=\"/opt/\\\\$HOME/\\\\`x\\\\`/vudi\" --desktop\n"},
        {"/opt/a\"b\\c/vudi", "Exec=\"/opt/a\\\\\"b\\\\\\\\c/vudi\" --desktop\n"},
    };
    for (const Case& c : cases) {
        const std::string text = AutostartEntry::EntryText(c.program);
        EXPECT_NE(text.find(c.exec), std::string::npos) << c.program << "\n" << text;
    }
    // A path that would end the line is not written at all.
    AutostartEntry entry(root_, "/opt/a\nExec=/bin/sh");
    EXPECT_FALSE(entry.Set(true));
    EXPECT_NE(access((root_ + "/vudi.desktop").c_str(), F_OK), 0);
}

TEST_F(AutostartEntryTest, TheFolderFollowsTheSessionsConfigurationHome) {
    const char* config = getenv("XDG_CONFIG_HOME");
    const char* home = getenv("HOME");
    // Copies are kept because the pointers from getenv may no longer hold once setenv or unsetenv
    // has run. The checks below are EXPECTs, so a failed one still reaches the lines that put the
    // variables back.
    const std::string saved_config = config != nullptr ? config : "";
    const std::string saved_home = home != nullptr ? home : "";
    setenv("XDG_CONFIG_HOME", "/c", 1);
    setenv("HOME", "/h", 1);
    EXPECT_EQ(AutostartEntry::DefaultFolder(), "/c/autostart");
    // A relative value is passed over as if unset, and the folder comes from HOME instead: /h
    // gives /h/.config/autostart.
    setenv("XDG_CONFIG_HOME", "relative", 1);
    EXPECT_EQ(AutostartEntry::DefaultFolder(), "/h/.config/autostart");
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("HOME");
    EXPECT_EQ(AutostartEntry::DefaultFolder(), "");
    AutostartEntry nowhere(AutostartEntry::DefaultFolder(), "/usr/bin/vudi");
    EXPECT_FALSE(nowhere.Set(true));
    EXPECT_FALSE(nowhere.IsEnabled());
    if (config != nullptr) setenv("XDG_CONFIG_HOME", saved_config.c_str(), 1);
    if (home != nullptr) setenv("HOME", saved_home.c_str(), 1);
}

TEST_F(AutostartEntryTest, TheDesktopsUpdateSwitchIsItsCoresSetting) {
    auto general = std::make_shared<GeneralSettings>();
    DesktopUiFrontEnd front_end(AutostartEntry(root_, "/usr/bin/vudi"), general);
    // This object is shared by the whole process, so its switch is remembered here and put back
    // below for the tests that follow.
    GeneralSettings& process = *ProcessGeneralSettings();
    const bool process_switch = process.check_update.load();
    front_end.SetCheckForUpdate(true);
    EXPECT_TRUE(general->check_update.load());
    EXPECT_TRUE(front_end.IsCheckForUpdateEnabled());
    front_end.SetCheckForUpdate(false);
    EXPECT_FALSE(general->check_update.load());
    EXPECT_FALSE(front_end.IsCheckForUpdateEnabled());
    // The switch of another core of the process is left alone and not read.
    EXPECT_EQ(process.check_update.load(), process_switch);
    // Set to the opposite of the front end's own value, so a front end that read the wrong object
    // would answer true.
    process.check_update.store(true);
    EXPECT_FALSE(front_end.IsCheckForUpdateEnabled());
    process.check_update.store(process_switch);
    // Start at login through the front end is the entry.
    front_end.SetAutoStart(true);
    EXPECT_TRUE(front_end.IsAutoStartEnabled());
    EXPECT_EQ(access((root_ + "/vudi.desktop").c_str(), F_OK), 0);
    front_end.SetAutoStart(false);
    EXPECT_FALSE(front_end.IsAutoStartEnabled());
}

}  // namespace
