// Runs before the web view tests (see dialogs_session_test.cc).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>

#include "sync/desktop/debug_ui_logger.h"
#include "sync/desktop/gtk/ui_dump.h"
#include "tests/desktop/gtk/session_loop.h"
#include "tests/support/temp_folder.h"

namespace {

TEST(DebugUIDumpTest, TheDumpWalksEachWindowsWidgetsAndKeepsPasswordsOut) {
    // The widgets need a display; without one the test is skipped and not failed.
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
    TempFolder temp("ui_dump");
    ASSERT_TRUE(temp.ok());
    const std::string ring = temp.Path("ui.ring");
    auto logger = DebugUILogger::Install(ring, 1 << 16, "3.1.2", "");
    ASSERT_NE(logger, nullptr);
    // From here an abort ends the process in the default way, whatever handler was in place after
    // Install.
    signal(SIGABRT, SIG_DFL);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Choose a configuration");
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* button = gtk_button_new_with_label("Ok");
    gtk_actionable_set_action_name(GTK_ACTIONABLE(button), "app.ok");
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), "/home/user/sync.conf");
    GtkWidget* password = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(password), "hunter2-secret");
    // Hidden text is what marks this entry as a password field; the other entry differs in being
    // visible, and its text is expected in the dump.
    gtk_entry_set_visibility(GTK_ENTRY(password), FALSE);
    gtk_container_add(GTK_CONTAINER(box), button);
    gtk_container_add(GTK_CONTAINER(box), entry);
    gtk_container_add(GTK_CONTAINER(box), password);
    gtk_container_add(GTK_CONTAINER(window), box);
    gtk_widget_show_all(window);
    // Lets GTK handle the pending events, so that the window is shown before the dump walks it.
    session_test::RunMainLoopFor(200);

    DumpUserInterface(*logger);
    // The logger is closed before its file is read back.
    logger.reset();
    std::ifstream in(ring, std::ios::binary);
    std::stringstream read;
    read << in.rdbuf();
    // The file is binary, and the string keeps its full length, so the searches run past NUL
    // bytes.
    const std::string text = read.str();
    const size_t begin = text.find("Begin UI dump\n");
    const size_t end = text.find("End UI dump\n");
    ASSERT_NE(begin, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    // The checks look between the two markers, so other log lines cannot satisfy them.
    const std::string dump = text.substr(begin, end - begin);
    EXPECT_NE(dump.find("GtkWindow: "), std::string::npos) << dump;
    EXPECT_NE(dump.find("\"Choose a configuration\""), std::string::npos) << dump;
    EXPECT_NE(dump.find("GtkWidget: GtkBox"), std::string::npos) << dump;
    // The button must directly follow the start of the box's children, which shows nesting and
    // order.
    EXPECT_NE(dump.find(" children begin\nGtkWidget: GtkButton"), std::string::npos) << dump;
    EXPECT_NE(dump.find("title: Ok\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("action descr: app.ok\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("stringValue: /home/user/sync.conf\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find(" children end\n"), std::string::npos) << dump;
    // Searches the whole file and not just the dump, so the password must not have been logged
    // anywhere else either.
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    // Destroying the window also destroys the widgets inside it.
    gtk_widget_destroy(window);
}

}  // namespace
