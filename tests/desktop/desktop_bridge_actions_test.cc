/*
 * Sends named actions to the desktop bridge and checks which ones it takes, what it replies and
 * what it leaves on disk. The fixture gives each test a temporary folder and its own general
 * settings with the first-run window marked as shown. The save time is fixed, so the name of a
 * saved log can be worked out in advance and compared with the path in the reply.
 */
#include "sync/desktop/desktop_bridge_actions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>

#include "sync/gui/webui/webui_actions.h"
#include "sync/settings/global_settings.h"
#include "sync/util/benc_entity.h"
#include "tests/support/temp_folder.h"

namespace {

class DesktopBridgeActionsTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        // Without this flag the bridge turns both log actions down, so the tests start with it set
        // and one of them clears it.
        general_.is_firstrun_window_shown.store(true);
    }

    bool Answer(const std::string& action, const std::string& folder, BencodedDict* reply) {
        BencodedDict params;
        return AnswerDesktopBridgeAction(action, params, *reply, folder, kSavedAt, general_);
    }
    std::string Downloads() const { return dir_ + "/Downloads"; }
    // Copy 1 is the plain download name. For later copies the four characters of ".log" are cut
    // off and a number goes in before them, so copy 2 ends in " (2).log". The name depends on the
    // process id, which is the same here as in the code under test.
    std::string Saved(int copy) const {
        const std::string name = LogDownloadName(kSavedAt, static_cast<int>(getpid()));
        return Downloads() + "/" +
               (copy == 1
                    ? name
                    : name.substr(0, name.size() - 4) + " (" + std::to_string(copy) + ").log");
    }

    static constexpr time_t kSavedAt = 1700000000;
    // The general settings of the window's core.
    GeneralSettings general_;
};

TEST_F(DesktopBridgeActionsTest, OnlyTheLogActionsAreTheWindowsAndOnlyAfterTheTerms) {
    BencodedDict reply;
    EXPECT_FALSE(Answer("getsyncfolders", Downloads(), &reply));
    EXPECT_FALSE(Answer("events", Downloads(), &reply));
    EXPECT_TRUE(Answer("getlog", Downloads(), &reply));
    EXPECT_NE(reply.GetList("lines"), nullptr);

    general_.is_firstrun_window_shown.store(false);
    // Terms agreed in another core of the process are not this window's.
    std::atomic<bool>& elsewhere = ProcessGeneralSettings()->is_firstrun_window_shown;
    // The flag belongs to the whole process, so its old value is kept and put back below for the
    // tests that follow.
    const bool agreed_elsewhere = elsewhere.exchange(true);
    BencodedDict before;
    EXPECT_FALSE(Answer("getlog", Downloads(), &before));
    EXPECT_FALSE(Answer("downloadlog", Downloads(), &before));
    elsewhere.store(agreed_elsewhere);
    struct stat info {};
    // The folder itself must be missing: a refused download may not even create it.
    EXPECT_NE(stat(Downloads().c_str(), &info), 0) << "saved before the terms were agreed";
}

// The log goes to a file of its own in the download folder (made when
// missing), the user's alone; a file already there, or a link in the way,
// is never written: the next free name is taken.
TEST_F(DesktopBridgeActionsTest, TheLogIsSavedBesideWhatIsThereNeverOverItOrThroughALink) {
    BencodedDict first;
    ASSERT_TRUE(Answer("downloadlog", Downloads(), &first));
    ASSERT_EQ(first.GetText("error"), "") << first.GetText("error");
    const BencodedDict* value = first.GetDict("value");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->GetText("path"), Saved(1));
    struct stat info {};
    ASSERT_EQ(stat(Saved(1).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Someone else's file at the second name, through a link.
    std::ofstream(dir_ + "/elsewhere.txt") << "keep me";
    // The first download took the plain name and the link now takes the second, so the next
    // download has to land on the third.
    ASSERT_EQ(symlink((dir_ + "/elsewhere.txt").c_str(), Saved(2).c_str()), 0);
    BencodedDict second;
    ASSERT_TRUE(Answer("downloadlog", Downloads(), &second));
    ASSERT_NE(second.GetDict("value"), nullptr) << second.GetText("error");
    EXPECT_EQ(second.GetDict("value")->GetText("path"), Saved(3));
    std::ifstream kept(dir_ + "/elsewhere.txt");
    std::stringstream text;
    text << kept.rdbuf();
    EXPECT_EQ(text.str(), "keep me");
}

TEST_F(DesktopBridgeActionsTest, AFolderThatCannotTakeTheLogIsARefusalWithItsReason) {
    const struct {
        const char* name;
        std::string folder;
        const char* says;
    } cases[] = {
        {"no folder", "", "No download folder"},
        {"a file in the way", dir_ + "/file", "Cannot save the log"},
        {"inside a file", dir_ + "/file/Downloads", "Cannot save the log"},
    };
    // The cases above hold path strings, so the file can be made after them. Being a regular file,
    // it can neither serve as a folder nor contain one.
    std::ofstream(dir_ + "/file") << "x";
    for (const auto& c : cases) {
        BencodedDict reply;
        // True means that the action belongs to the bridge, even when saving fails. The failure
        // shows in the error text and in the absent value.
        ASSERT_TRUE(Answer("downloadlog", c.folder, &reply)) << c.name;
        EXPECT_NE(reply.GetText("error").find(c.says), std::string::npos)
            << c.name << ": " << reply.GetText("error");
        EXPECT_EQ(reply.GetDict("value"), nullptr) << c.name;
    }
}

}  // namespace
