#include "sync/desktop/gtk/libnotify_centre.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sync/desktop/desktop_notifications.h"
#include "sync/desktop/gtk/glib_main_queue.h"
#include "sync/desktop/sync_notification.h"
#include "tests/desktop/gtk/session_loop.h"
#include "tests/support/shell_output.h"

namespace {

using session_test::RunMainLoopUntil;
using test_support::Shell;

class Clicked : public SyncNotification {
public:
    Clicked(const std::string& title, const std::string& text, int* runs)
        : SyncNotification("Error", title, text, "MY_SYNC", 0), runs_(runs) {}
    void Execute(PlatformServices&, DesktopUI&) override { ++*runs_; }

private:
    int* runs_;
};

int DisplayedCount() {
    return std::atoi(Shell("dunstctl count displayed").c_str());
}

// A notification reaches the session's daemon with its name as text, and
// taking its default action there runs its action here.
TEST(LibnotifyCentreTest, ANotificationReachesTheDaemonAsTextAndItsDefaultActionRunsHere) {
    Shell("dunstctl close-all");
    std::shared_ptr<DesktopNotifications> notifications;
    auto centre = std::make_shared<LibnotifyCentre>(
        "Vudi", [&](uint32_t slot) { notifications->OnClicked(slot); });
    notifications =
        std::make_shared<DesktopNotifications>(std::make_shared<GlibMainQueue>(), centre);
    ASSERT_TRUE(centre->ServiceReadsMarkup()) << "dunst reads markup in bodies";

    int odd_runs = 0;
    int plain_runs = 0;
    notifications->Show(std::make_shared<Clicked>("Can't sync 'plain'", "first", &plain_runs));
    notifications->Show(std::make_shared<Clicked>(
        "Can't sync 'odd'", "Not enough permissions to access '<b>a&b</b>'.", &odd_runs));
    ASSERT_TRUE(RunMainLoopUntil([] { return DisplayedCount() == 2; })) << Shell("dunstctl debug");

    // dunst lists the oldest first (and this version acts on position 0
    // only): the first notification's action must run, not the second's.
    const std::string acted = Shell("dunstctl action 0");
    ASSERT_TRUE(RunMainLoopUntil([&] { return odd_runs + plain_runs > 0; })) << acted;
    EXPECT_EQ(plain_runs, 1);
    EXPECT_EQ(odd_runs, 0);

    // The body went out escaped: the daemon has the name as text, not as
    // bold text.
    Shell("dunstctl close-all");
    ASSERT_TRUE(RunMainLoopUntil([] { return DisplayedCount() == 0; }));
    // Asked on the bus directly: "dunstctl history" goes through systemd's
    // busctl, which a machine without systemd lacks.
    const std::string history = Shell(
        "gdbus call --session --dest org.freedesktop.Notifications --object-path "
        "/org/freedesktop/Notifications --method org.dunstproject.cmd0.NotificationListHistory");
    EXPECT_NE(history.find("Can't sync 'odd'"), std::string::npos) << history;
    EXPECT_NE(history.find("&lt;b&gt;a&amp;b&lt;/b&gt;"), std::string::npos) << history;
    EXPECT_EQ(history.find("<b>a&b</b>"), std::string::npos) << history;
}

}  // namespace
