/*
 * Runs each kind of notification and looks at where its effect lands: in the window host, in the
 * interface's pending page callback or in the fake opener. Execute receives the platform services
 * and the DesktopUI as arguments, so a test chooses what can be reached by what it passes. The
 * fixture connects a recording window host and real Linux services to the fake opener. The tests
 * after it build their own interfaces, to cover one without a window host and two side by side.
 */
#include "sync/desktop/sync_notification.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "core/fake_opener.h"
#include "sync/desktop/linux_platform.h"
#include "sync/gui/desktop_ui_flags.h"
#include "sync/gui/desktop_window_host.h"
#include "tests/support/soft_assert.h"

namespace {

// Counts and records window requests instead of opening anything, so a test can compare them
// afterwards.
class FakeWindows : public DesktopWindowHost {
public:
    void ShowMainWindow() override { ++main_window_shown; }
    void OpenWindow(const std::string& name, const std::string& parameters) override {
        // Joined with "|" so that one string shows both values: "preferences|" is the window
        // "preferences" with empty parameters.
        opened.push_back(name + "|" + parameters);
    }
    int main_window_shown = 0;
    std::vector<std::string> opened;
};

class SyncNotificationTest : public FakeOpenerTest {
protected:
    void SetUp() override {
        FakeOpenerTest::SetUp();
        ui_.SetWindowHost(&windows_);
        int32_t id;
        std::string data;
        // Takes and drops a callback that may already be pending, so that NothingHappened()
        // reports only what the test itself caused.
        ui_.TakePendingCallback(&id, &data);
    }
    void TearDown() override {
        ui_.SetWindowHost(nullptr);
        FakeOpenerTest::TearDown();
    }
    // Asking takes the pending callback away, so this can be used once per effect: a second call
    // would no longer see a callback that the first one found.
    bool NothingHappened() {
        int32_t id;
        std::string data;
        return windows_.main_window_shown == 0 && windows_.opened.empty() &&
               !ui_.TakePendingCallback(&id, &data);
    }

    // Declared before ui_, which holds a pointer to it: members are destroyed in reverse order, so
    // the windows outlive the interface.
    FakeWindows windows_;
    DesktopUI ui_;
    // This system's services, which reach the fake opener.
    LinuxPlatformServices platform_{LinuxPlatformServices::Options()};
};

}  // namespace

TEST_F(SyncNotificationTest, TextsAndKindAreKept) {
    std::shared_ptr<SyncNotification> n = std::make_shared<SyncNotificationOpenUrl>(
        "Vudi", "Update", "A new version", "https://example.com/", 1);
    EXPECT_EQ(n->GetHeading(), "Vudi");
    EXPECT_EQ(n->GetTitle(), "Update");
    EXPECT_EQ(n->GetText(), "A new version");
    EXPECT_EQ(n->GetArgument(), "https://example.com/");
    EXPECT_EQ(n->GetKind(), 1);
    // A notification that does nothing has no target, so its argument reads as an empty text.
    EXPECT_EQ(SyncNotificationDoNothing("h", "t", "x", 1).GetArgument(), "");
}

TEST_F(SyncNotificationTest, DoNothingChangesNothing) {
    SyncNotificationDoNothing("h", "t", "x", 1).Execute(platform_, ui_);
    EXPECT_TRUE(NothingHappened());
}

TEST_F(SyncNotificationTest, WindowActions) {
    // The argument has no influence here: the main window is counted once and "ignored" must not
    // turn up as an opened window.
    SyncNotificationOpenMainWindow("h", "t", "x", "ignored", 1).Execute(platform_, ui_);
    EXPECT_EQ(windows_.main_window_shown, 1);
    SyncNotificationOpenWindow("h", "t", "x", "preferences", 0).Execute(platform_, ui_);
    EXPECT_EQ(windows_.opened, std::vector<std::string>{"preferences|"});
}

TEST_F(SyncNotificationTest, PageCallbackIsHandedToThePage) {
    SyncNotificationJSCallback silent("h", "t", "x", 0, "data", 0);
    silent.Execute(platform_, ui_);
    EXPECT_TRUE(NothingHappened()) << "callback id 0 only shows its texts";

    // The kind is handed back unchanged, even a value such as 0x5A that the other tests do not
    // use.
    SyncNotificationJSCallback callback("h", "t", "x", 17, "{\"folder\":1}", 0x5A);
    EXPECT_EQ(callback.GetKind(), 0x5A);
    EXPECT_EQ(callback.GetCallbackId(), 17);
    callback.Execute(platform_, ui_);
    // With a real id, Execute does two things: it brings up the main window and leaves the id and
    // data waiting in the interface for the page.
    EXPECT_EQ(windows_.main_window_shown, 1);
    int32_t id = 0;
    std::string data;
    ASSERT_TRUE(ui_.TakePendingCallback(&id, &data));
    EXPECT_EQ(id, 17);
    EXPECT_EQ(data, "{\"folder\":1}");
    // Taking the callback empties the place, so the page cannot receive the same one twice.
    EXPECT_FALSE(ui_.TakePendingCallback(&id, &data));
}

TEST_F(SyncNotificationTest, OpenUrlOpensOnlyWebAddresses) {
    // The refused addresses run before the accepted one. The final check compares the whole list
    // of calls, so one that slipped through would stand in it beside or instead of the web
    // address.
    SyncNotificationOpenUrl("h", "t", "x", "file:///etc/passwd", 1).Execute(platform_, ui_);
    SyncNotificationOpenUrl("h", "t", "x", "vtlsync://link", 1).Execute(platform_, ui_);
    {
        // An empty address is expected to raise a soft assert in the named source file. The block
        // keeps that expectation to this one call.
        ExpectSoftAssert empty_address("sync/desktop/sync_notification.cc");
        SyncNotificationOpenUrl("h", "t", "x", "", 1).Execute(platform_, ui_);
    }
    SyncNotificationOpenUrl("h", "t", "x", "https://example.com/help", 1).Execute(platform_, ui_);
    // Only the web address reached the opener.
    EXPECT_EQ(WaitForCalls(1), (Calls{{"https://example.com/help"}}));
}

// What a notification opens goes through the services it is given: the null
// ones open nothing, so the opener hears only the later click.
TEST_F(SyncNotificationTest, TheNullServicesOpenNothing) {
    // The folder really exists, so its absence from the opener's calls comes from the null
    // services and not from a missing path.
    mkdir((dir_ + "/Shown").c_str(), 0700);
    NullPlatformServices no_platform;
    SyncNotificationOpenUrl("h", "t", "x", "https://example.com/none", 1).Execute(no_platform, ui_);
    SyncNotificationOpenPath("h", "t", "x", dir_ + "/Shown", {}, 1).Execute(no_platform, ui_);
    SyncNotificationOpenUrl("h", "t", "x", "https://example.com/help", 1).Execute(platform_, ui_);
    EXPECT_EQ(WaitForCalls(1), (Calls{{"https://example.com/help"}}));
}

TEST_F(SyncNotificationTest, OpenPathShowsTheFolder) {
    mkdir((dir_ + "/Photos").c_str(), 0700);
    // With no items the folder itself goes to the opener.
    SyncNotificationOpenPath("h", "t", "x", dir_ + "/Photos", {}, 1).Execute(platform_, ui_);
    EXPECT_EQ(WaitForCalls(1), (Calls{{dir_ + "/Photos"}}));
    Put(dir_ + "/Photos/a.jpg", "jpg");
    SyncNotificationOpenPath n("h", "t", "x", dir_ + "/Photos", {"a.jpg"}, 1);
    EXPECT_EQ(n.GetItems(), std::vector<std::string>{"a.jpg"});
    n.Execute(platform_, ui_);
    // The count covers both runs, the folder alone and the folder with an item. Only the number is
    // checked, not what the second call passed.
    EXPECT_EQ(WaitForCalls(2).size(), 2u);
}

TEST(SyncNotificationHeadless, WindowRequestsWithoutAHostAreOnlyLogged) {
    // No window host is ever set, so the two window requests have nowhere to go, while the
    // callback is still kept in the interface and can be taken later.
    DesktopUI ui;
    NullPlatformServices no_platform;
    SyncNotificationOpenMainWindow("h", "t", "x", "", 0).Execute(no_platform, ui);
    SyncNotificationOpenWindow("h", "t", "x", "settings", 0).Execute(no_platform, ui);
    SyncNotificationJSCallback("h", "t", "x", 3, "d", 0).Execute(no_platform, ui);
    int32_t id = 0;
    std::string data;
    ASSERT_TRUE(ui.TakePendingCallback(&id, &data));
    EXPECT_EQ(id, 3);
}

// Two runs' interfaces in one process: each notification reaches the windows
// and keeps the page callback of the interface it was run with.
TEST(SyncNotificationTwoInterfaces, EachKeepsItsOwnWindowsAndCallback) {
    // The windows come before the interfaces so that they outlive them, and both are detached
    // again at the end of the test.
    FakeWindows first_windows;
    FakeWindows second_windows;
    DesktopUI first;
    DesktopUI second;
    first.SetWindowHost(&first_windows);
    second.SetWindowHost(&second_windows);
    first.SetUIPath("/srv/first");
    NullPlatformServices no_platform;
    SyncNotificationJSCallback("h", "t", "x", 5, "one", 0).Execute(no_platform, first);
    SyncNotificationOpenWindow("h", "t", "x", "settings", 0).Execute(no_platform, second);

    EXPECT_EQ(first_windows.main_window_shown, 1);
    EXPECT_TRUE(first_windows.opened.empty());
    EXPECT_EQ(second_windows.main_window_shown, 0);
    EXPECT_EQ(second_windows.opened, std::vector<std::string>{"settings|"});
    int32_t id = 0;
    std::string data;
    // The second interface is asked first: a callback kept in shared state would be found here,
    // and it must still be waiting in the first one afterwards.
    EXPECT_FALSE(second.TakePendingCallback(&id, &data));
    ASSERT_TRUE(first.TakePendingCallback(&id, &data));
    EXPECT_EQ(id, 5);
    EXPECT_EQ(data, "one");
    EXPECT_EQ(first.GetUIPath(), "/srv/first");
    EXPECT_EQ(second.GetUIPath(), "");
    first.SetWindowHost(nullptr);
    second.SetWindowHost(nullptr);
}
