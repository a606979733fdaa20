/*
 * Checks what happens to a configuration the user chooses or pastes, how a former settings folder
 * is moved, and how a translation file is compared with the program's texts. The dialog tests call
 * the functions behind the pages directly and then look at the files in a temporary storage
 * folder. The lock on the former folder is held by a real second process, so that test needs the
 * flock tool and waits for the lock to change hands.
 */
#include "sync/desktop/config_dialogs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "sync/desktop/translation_check.h"
#include "tests/support/shell_output.h"

namespace {

using config_dialogs::ApplyChosenConfig;
using config_dialogs::DialogError;

class ConfigDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        char temp[] = "/tmp/config-dialog-XXXXXX";
        ASSERT_NE(mkdtemp(temp), nullptr);
        dir_ = temp;
        storage_ = dir_ + "/storage";
        mkdir(storage_.c_str(), 0700);
    }
    void TearDown() override { test_support::Shell("rm -rf '" + dir_ + "'"); }
    // Gives back the full path for use as a chosen file. A name may contain a folder, but that
    // folder has to exist already, since the stream does not create it.
    std::string Write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ + "/" + name) << text;
        return dir_ + "/" + name;
    }
    std::string Conf() {
        std::ifstream in(storage_ + "/sync.conf");
        // The marker tells a missing file from an empty one, which would give an empty text.
        if (!in) return "<none>";
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string dir_;
    std::string storage_;
};

TEST_F(ConfigDialogTest, EachPageAnswersAsItShould) {
    const std::string good = Write("good.json", "{\"management_server\":{\"token\":\"T0K\"}}");
    const std::string bad = Write("bad.json", "not json");
    mkdir((dir_ + "/folder").c_str(), 0700);
    struct Case {
        const char* name;
        std::string page;
        std::string path;
        std::string text;
        bool ok;
        std::string message;
        std::string detail;
    };
    // The rows share one storage folder and none may leave a sync.conf, so the successful calls
    // come after the loop. The console page succeeds without writing anything. The huge text is
    // all spaces and so no JSON either; its expected message shows that the size is what gets
    // reported.
    const std::vector<Case> cases = {
        {"console", "console", "", "", true, "", ""},
        {"no path", "path", "", "", false, "Please choose config file", ""},
        {"missing file", "path", dir_ + "/none.json", "", false, "Please choose config file",
         "File '" + dir_ + "/none.json' does not exist"},
        {"a folder", "path", dir_ + "/folder", "", false, "Please choose config file",
         "Failed to copy config file: not a file"},
        {"not json", "path", bad, "", false, "Please choose config file",
         "Failed to copy config file: the file holds no JSON configuration"},
        {"pasted, not json", "editor", "", "{\"a\":", false, "Unnable to save configuration file",
         "Error: the text is no JSON configuration"},
        {"pasted, huge", "editor", "", std::string(config_dialogs::kMaxConfigBytes + 1, ' '), false,
         "Unnable to save configuration file", "Error: the text is too big for a configuration"},
        {"another page", "other", "", "", false, "Invalid choice", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object for each row, so that a message left from the row before cannot pass for
        // this one's.
        DialogError error;
        EXPECT_EQ(ApplyChosenConfig(c.page, c.path, c.text, storage_, &error), c.ok);
        EXPECT_EQ(error.message, c.message);
        EXPECT_EQ(error.detail, c.detail);
        EXPECT_EQ(Conf(), "<none>");
    }
    DialogError error;
    ASSERT_TRUE(ApplyChosenConfig("path", good, "", storage_, &error));
    EXPECT_EQ(Conf(), "{\"management_server\":{\"token\":\"T0K\"}}");
    struct stat info {};
    ASSERT_EQ(stat((storage_ + "/sync.conf").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The copy never replaces a configuration that is there.
    EXPECT_FALSE(ApplyChosenConfig("path", good, "", storage_, &error));
    EXPECT_EQ(error.message, "Please choose config file");
    EXPECT_EQ(error.detail, "Failed to copy config file: File exists");
    // The refused copy must not leave its temporary file behind either.
    EXPECT_EQ(access((storage_ + "/sync.conf.new").c_str(), F_OK), -1);
    // The pasted text does, in one rename.
    ASSERT_TRUE(ApplyChosenConfig("editor", "", "{\"x\":1}", storage_, &error));
    EXPECT_EQ(Conf(), "{\"x\":1}");
    // The mode is checked again because the rename puts a new file in place, with its own mode.
    ASSERT_EQ(stat((storage_ + "/sync.conf").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(ConfigDialogTest, TheMigrationMovesTheFormerFolderOnlyOnceItsProgramIsGone) {
    const std::string former = dir_ + "/former";
    const std::string current = dir_ + "/current";
    mkdir(former.c_str(), 0700);
    Write("former/settings.dat", "kept");
    // The former program holds its pid file: nothing moves.
    const std::string holder = test_support::Shell("flock -o '" + former +
                                                   "/sync.pid' sleep 30 >/dev/null 2>&1 & echo $!");
    // The background job needs a moment to take the lock. The probe prints "free" as long as it
    // can get the lock itself, so this loop ends once the holder has it, or after 50 rounds of 100
    // ms, about five seconds.
    for (int i = 0; i < 50 && test_support::Shell("flock -n '" + former +
                                                  "/sync.pid' true && echo free") == "free\n";
         ++i)
        usleep(100000);
    EXPECT_FALSE(config_dialogs::MigrateFormerSettings(former, current, 1));
    EXPECT_EQ(access((former + "/settings.dat").c_str(), F_OK), 0);
    EXPECT_EQ(access(current.c_str(), F_OK), -1);
    test_support::Shell("kill " + holder);
    // The same probe the other way round: wait until the killed holder has let go, or the next
    // call could still find the lock taken.
    for (int i = 0; i < 50 && test_support::Shell("flock -n '" + former +
                                                  "/sync.pid' true && echo free") != "free\n";
         ++i)
        usleep(100000);
    // A folder already at the new place stays, and so does the former one.
    mkdir(current.c_str(), 0700);
    // True does not mean that something moved: the settings are still in the former folder
    // afterwards.
    EXPECT_TRUE(config_dialogs::MigrateFormerSettings(former, current, 1));
    EXPECT_EQ(access((former + "/settings.dat").c_str(), F_OK), 0);
    // rmdir removes only an empty folder, so the move below also depends on the call above having
    // put nothing here.
    rmdir(current.c_str());
    EXPECT_TRUE(config_dialogs::MigrateFormerSettings(former, current, 1));
    EXPECT_EQ(access(former.c_str(), F_OK), -1);
    EXPECT_EQ(access((current + "/settings.dat").c_str(), F_OK), 0);
}

TEST(TranslationCheckTest, SpecialsAreRemovedBeforeALookUp) {
    // The & before a letter goes, %s becomes %@, and the star at the end goes with the space
    // before it. In the next line the & is followed by a space and stays, while the outer spaces
    // are cut.
    EXPECT_EQ(RemoveSpecials("&Open %s folder *"), "Open %@ folder");
    EXPECT_EQ(RemoveSpecials(" A & B "), "A & B");
    EXPECT_EQ(RemoveSpecials("plain"), "plain");
}

TEST(TranslationCheckTest, TheReportListsMissingAndUnknownTexts) {
    char temp[] = "/tmp/translation-XXXXXX";
    ASSERT_NE(mkdtemp(temp), nullptr);
    const std::string dir = temp;
    const std::string program = dir + "/vudi";
    std::map<std::string, std::string> pairs;
    // Without a language file next to the program the check answers false and writes no log.
    EXPECT_FALSE(CheckForTranslationFile(program, dir + "/english.txt", &pairs));
    EXPECT_NE(access((program + ".log").c_str(), F_OK), 0);

    // The file holds pairs of lines, a text and its translation, with blank lines between the
    // pairs. Line ends are mixed on purpose. The "\\n" is a backslash and an n in the file, and
    // becomes a real line break in the map.
    std::ofstream(program + ".lang.txt") << "Open\r\nÖffnen\r\n\r\nQuit\nBeenden\n\r\r\nTwo\\nlines"
                                            "\nZwei\\nZeilen\n\nOld text\nAlt\n";
    std::ofstream(dir + "/english.txt")
        << "1:Open\n2:Quit\n3:Two\\nlines\n4:Pause: now\nx\n5:New\n";
    ASSERT_TRUE(CheckForTranslationFile(program, dir + "/english.txt", &pairs));
    EXPECT_EQ(pairs.at("Open"), "Öffnen");
    EXPECT_EQ(pairs.at("Two\nlines"), "Zwei\nZeilen");
    std::ifstream in(program + ".log");
    std::stringstream report;
    report << in.rdbuf();
    // Open and Quit are in both files and so in neither list. Missing texts follow the order of
    // english.txt; the unknown ones come sorted, with "Old text" first although it is last in the
    // language file.
    EXPECT_EQ(report.str(),
              "*******\r\nList of strings not found in the language file:\r\n*******\r\n"
              "Two\\nlines\nPause: now\nNew\n"
              "\r\n*******\r\nList of unknown strings in the language file:\r\n*******\r\n"
              "Old text\nTwo\\nlines\n");
    test_support::Shell("rm -rf '" + dir + "'");
}

}  // namespace
