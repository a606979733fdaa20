// Runs before the web view tests: their script engine frees itself from a
// later turn of the main loop, which the sanitizer misreads in our loop.
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "sync/desktop/config_dialogs.h"
#include "sync/desktop/gtk/setup_dialogs.h"
#include "tests/desktop/gtk/session_loop.h"
#include "tests/support/shell_output.h"

namespace {

using session_test::RunMainLoopFor;
using session_test::RunMainLoopUntil;

using test_support::Shell;

// Used where there is no condition to wait for, above all before checking that nothing happened.
// The loop must turn here, since input events and idle work are handled only from it.
void Settle() {
    RunMainLoopFor(300);
}

// Mapped is asked for as well: a widget on a notebook page that is not the current one keeps its
// visible flag but is not mapped. A null widget counts as not visible, so a wait can poll for one
// that is not there yet.
bool Visible(GtkWidget* widget) {
    return widget != nullptr && gtk_widget_is_visible(widget) && gtk_widget_get_mapped(widget);
}

// A real click of the pointer, through the display server, on the middle of
// a widget that shows.
void Click(GtkWidget* widget) {
    // A failed ASSERT leaves only this helper, not the test that called it; the test then goes on
    // and fails at its own next check.
    ASSERT_TRUE(RunMainLoopUntil([&] { return Visible(widget); }));
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    gint ox = 0;
    gint oy = 0;
    // The origin of the top window on the screen plus the widget's middle within that window gives
    // the pointer's target: with an origin of (100, 50) and a middle at (30, 20) the pointer goes
    // to 130 70.
    gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
    gint x = 0;
    gint y = 0;
    GtkAllocation size;
    gtk_widget_get_allocation(widget, &size);
    ASSERT_TRUE(
        gtk_widget_translate_coordinates(widget, top, size.width / 2, size.height / 2, &x, &y));
    // With --sync the pointer has arrived before the click is sent; otherwise the click could land
    // where the pointer was.
    Shell("xdotool mousemove --sync " + std::to_string(ox + x) + " " + std::to_string(oy + y) +
          " click 1");
    Settle();
}

// The click gives the entry the keyboard focus, which xdotool's keys then follow. The text stands
// in single quotes for the shell, so it must hold none itself. What the entry held before is not
// cleared.
void Type(GtkWidget* entry, const std::string& text) {
    Click(entry);
    Shell("xdotool type --delay 10 '" + text + "'");
    Settle();
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) return "<none>";
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class SetupDialogsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip leaves SetUp before dir_ is set, yet TearDown still runs, which is why that one
        // checks for an empty dir_.
        if (Shell("command -v xdotool").empty()) GTEST_SKIP() << "xdotool is not installed";
        gtk_init(nullptr, nullptr);
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char temp[] = "/tmp/setup-dialogs-XXXXXX";
        ASSERT_NE(mkdtemp(temp), nullptr);
        dir_ = temp;
    }
    void TearDown() override {
        if (!dir_.empty()) Shell("rm -rf '" + dir_ + "'");
    }
    std::string dir_;
};

GtkWidget* AlertButton(GtkWidget* alert) {
    return gtk_dialog_get_widget_for_response(GTK_DIALOG(alert), GTK_RESPONSE_OK);
}

// Joins both texts with "|", so one comparison covers them and an empty second text still shows:
// "Please choose config file|". g_object_get hands out copies, freed here; a text that is not set
// may come as null and counts as empty.
std::string AlertText(GtkWidget* alert) {
    gchar* primary = nullptr;
    gchar* secondary = nullptr;
    g_object_get(alert, "text", &primary, "secondary-text", &secondary, nullptr);
    std::string out = std::string(primary ? primary : "") + "|" + (secondary ? secondary : "");
    g_free(primary);
    g_free(secondary);
    return out;
}

// One dialog goes through three refusals and then a success, so the steps depend on each other:
// each alert must be gone before the next click, and the state of "sync.conf" is carried from one
// step to the next.
TEST_F(SetupDialogsTest, TheConfigurationDialogRefusesBadChoicesAndTakesAPastedConfiguration) {
    const std::string storage = dir_ + "/storage";
    mkdir(storage.c_str(), 0700);
    std::ofstream(dir_ + "/agent.json") << "{\"management_server\":{\"token\":\"S3CRET\"}}";
    // This file is in the way of the copy tried below; its content differs from agent.json, so a
    // replacement would be noticed.
    std::ofstream(storage + "/sync.conf") << "{\"kept\":true}";
    ChooseConfigDialog dialog(storage, {});
    dialog.Show();
    GtkNotebook* tabs = GTK_NOTEBOOK(dialog.Widget("tabs"));

    // The file page: OK with an empty path is refused, the dialog stays.
    Click(gtk_notebook_get_tab_label(tabs, dialog.Widget("path")));
    ASSERT_EQ(gtk_notebook_get_current_page(tabs), 1);
    // The paste button belongs to the other page, so its absence confirms that the page really
    // changed.
    EXPECT_FALSE(Visible(dialog.Widget("use_from_clipboard")));
    Click(dialog.Widget("ok"));
    ASSERT_TRUE(RunMainLoopUntil([&] { return dialog.alert() != nullptr; }));
    EXPECT_EQ(AlertText(dialog.alert()), "Please choose config file|");
    Click(AlertButton(dialog.alert()));
    ASSERT_TRUE(RunMainLoopUntil([&] { return dialog.alert() == nullptr; }));
    EXPECT_FALSE(dialog.done());

    // A file, while "sync.conf" is there: the copy error, nothing replaced.
    Type(dialog.Widget("conf_path"), dir_ + "/agent.json");
    // Makes sure that every key arrived before OK is clicked; a lost key would otherwise show up
    // as a different error of the dialog.
    EXPECT_EQ(gtk_entry_get_text(GTK_ENTRY(dialog.Widget("conf_path"))), dir_ + "/agent.json");
    Click(dialog.Widget("ok"));
    ASSERT_TRUE(RunMainLoopUntil([&] { return dialog.alert() != nullptr; }));
    EXPECT_EQ(AlertText(dialog.alert()),
              "Please choose config file|Failed to copy config file: File exists");
    EXPECT_EQ(ReadFile(storage + "/sync.conf"), "{\"kept\":true}");
    Click(AlertButton(dialog.alert()));
    ASSERT_TRUE(RunMainLoopUntil([&] { return dialog.alert() == nullptr; }));

    // The text page: pasted text that is no JSON is refused.
    unlink((storage + "/sync.conf").c_str());
    Click(gtk_notebook_get_tab_label(tabs, dialog.Widget("editor_page")));
    ASSERT_TRUE(RunMainLoopUntil([&] { return Visible(dialog.Widget("use_from_clipboard")); }));
    // printf '%s' adds no newline, so the clipboard holds exactly the 8 characters waited for
    // below. xclip stays in the background to serve the selection, hence its output is sent away
    // from the shell's.
    Shell("printf '%s' 'not json' | xclip -selection clipboard >/dev/null 2>&1");
    Click(dialog.Widget("use_from_clipboard"));
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(dialog.Widget("editor")));
    // The clipboard's text is delivered through the main loop, so OK may be clicked only once the
    // buffer has been filled.
    ASSERT_TRUE(RunMainLoopUntil([&] { return gtk_text_buffer_get_char_count(buffer) == 8; }));
    Click(dialog.Widget("ok"));
    ASSERT_TRUE(RunMainLoopUntil([&] { return dialog.alert() != nullptr; }));
    EXPECT_EQ(AlertText(dialog.alert()),
              "Unnable to save configuration file|Error: the text is no JSON configuration");
    Click(AlertButton(dialog.alert()));
    ASSERT_TRUE(RunMainLoopUntil([&] { return dialog.alert() == nullptr; }));
    EXPECT_EQ(ReadFile(storage + "/sync.conf"), "<none>");

    // A pasted configuration becomes "sync.conf", owner-only.
    gtk_text_buffer_set_text(buffer, "", -1);
    const std::string pasted = "{\"management_server\":{\"token\":\"T0KEN\"}}";
    Shell("printf '%s' '" + pasted + "' | xclip -selection clipboard >/dev/null 2>&1");
    Click(dialog.Widget("use_from_clipboard"));
    // The buffer was emptied first, so this count can only come from the new paste. GTK counts
    // characters and size() bytes; they agree because the text is plain ASCII, 39 of each.
    ASSERT_TRUE(RunMainLoopUntil(
        [&] { return gtk_text_buffer_get_char_count(buffer) == static_cast<int>(pasted.size()); }));
    Click(dialog.Widget("ok"));
    ASSERT_TRUE(RunMainLoopUntil([&] { return dialog.done(); }));
    EXPECT_TRUE(dialog.result());
    EXPECT_EQ(ReadFile(storage + "/sync.conf"), pasted);
    struct stat info {};
    ASSERT_EQ(stat((storage + "/sync.conf").c_str(), &info), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
    // the owner, nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// The work is held back by a flag while the test goes on clicking and turning the loop. That works
// only because the dialog runs the work off the main loop's thread; on it, the wait for the flag
// would stop the loop for good.
TEST_F(SetupDialogsTest, TheUpgradeWaitsForConsentMovesTheSettingsAndHoldsItsWindowMeanwhile) {
    const std::string former = dir_ + "/former";
    const std::string current = dir_ + "/current";
    mkdir(former.c_str(), 0700);
    std::ofstream(former + "/settings.dat") << "kept";
    // Both flags are shared between the test and the thread that does the work, hence atomic:
    // started tells the test that the work has begun, release lets it go on.
    std::atomic<bool> release{false};
    std::atomic<bool> started{false};
    UpgradeWarningDialog dialog(former, current, [&](const std::string& f, const std::string& c) {
        started = true;
        while (!release) g_usleep(10000);
        return config_dialogs::MigrateFormerSettings(f, c, 1);
    });
    dialog.Show();
    Settle();
    GtkWidget* ok = dialog.Widget("ok");
    EXPECT_FALSE(gtk_widget_get_sensitive(ok));
    // A click on the disabled OK does nothing.
    Click(ok);
    // There is no event to wait for here; the settling time at the end of Click is what gives a
    // wrongly started upgrade the chance to show.
    EXPECT_FALSE(started);
    Click(dialog.Widget("eula_checkbox"));
    ASSERT_TRUE(RunMainLoopUntil([&] { return gtk_widget_get_sensitive(ok); }));
    // The box is clicked three times in all, on, off and on again, to see that OK follows it both
    // ways and not just the first time.
    Click(dialog.Widget("eula_checkbox"));
    ASSERT_TRUE(RunMainLoopUntil([&] { return !gtk_widget_get_sensitive(ok); }));
    Click(dialog.Widget("eula_checkbox"));
    Click(ok);
    ASSERT_TRUE(RunMainLoopUntil([&] { return started.load(); }));
    EXPECT_TRUE(dialog.upgrading());
    EXPECT_FALSE(gtk_widget_get_sensitive(ok));
    EXPECT_FALSE(Visible(dialog.Widget("cancel")));
    EXPECT_FALSE(Visible(dialog.Widget("eula_checkbox")));
    // Closing, as a window manager asks, is refused while the move runs.
    gtk_window_close(GTK_WINDOW(dialog.window()));
    // gtk_window_close only queues the close request, so the loop has to turn before the window is
    // looked at.
    Settle();
    EXPECT_TRUE(Visible(dialog.window()));
    EXPECT_FALSE(dialog.done());
    release = true;
    ASSERT_TRUE(RunMainLoopUntil([&] { return dialog.done(); }));
    EXPECT_TRUE(dialog.result());
    EXPECT_EQ(ReadFile(current + "/settings.dat"), "kept");
    // The former folder itself is gone, not just its file: the settings were moved, not copied.
    EXPECT_EQ(access(former.c_str(), F_OK), -1);
}

TEST_F(SetupDialogsTest, AFormerProgramThatWillNotStopLeavesBothFoldersAndOffersTryAgain) {
    const std::string former = dir_ + "/former";
    const std::string current = dir_ + "/current";
    mkdir(former.c_str(), 0700);
    std::ofstream(former + "/settings.dat") << "kept";
    // With -o flock closes the lock's descriptor in the command it starts, so flock alone holds
    // the lock and not sleep. "$!" is flock's pid, and killing it therefore frees the lock at
    // once, even while sleep lives on.
    const std::string holder =
        Shell("flock -o '" + former + "/sync.pid' sleep 60 >/dev/null 2>&1 & echo $!");
    // The holder starts in the background and may not have the lock yet. flock -n gives up at once
    // on a held lock, so "free" is printed only while nobody has it, and the loop ends when the
    // holder does.
    while (Shell("flock -n '" + former + "/sync.pid' true && echo free") == "free\n")
        g_usleep(50000);
    // Counts the attempts: the first is refused because of the lock, the second comes from Try
    // Again, which makes the 2 checked at the end.
    int runs = 0;
    UpgradeWarningDialog dialog(former, current, [&](const std::string& f, const std::string& c) {
        ++runs;
        return config_dialogs::MigrateFormerSettings(f, c, 1);
    });
    dialog.Show();
    Click(dialog.Widget("eula_checkbox"));
    Click(dialog.Widget("ok"));
    ASSERT_TRUE(RunMainLoopUntil([&] { return Visible(dialog.Widget("try_again")); }));
    EXPECT_FALSE(dialog.done());
    EXPECT_FALSE(Visible(dialog.Widget("ok")));
    EXPECT_TRUE(Visible(dialog.Widget("cancel")));
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(dialog.Widget("informative"))),
                 "Unable to close Plenwarden Vudi process, please close it manually and try again");
    // A refused upgrade must leave the old settings whole and not even create the new folder.
    EXPECT_EQ(ReadFile(former + "/settings.dat"), "kept");
    EXPECT_EQ(access(current.c_str(), F_OK), -1);

    // Once it is gone, Try Again moves the settings.
    Shell("kill " + holder);
    // The same probe the other way round: it waits until the lock can be taken, so that Try Again
    // does not meet a holder that is still dying.
    while (Shell("flock -n '" + former + "/sync.pid' true && echo free") != "free\n")
        g_usleep(50000);
    Click(dialog.Widget("try_again"));
    ASSERT_TRUE(RunMainLoopUntil([&] { return dialog.done(); }));
    EXPECT_TRUE(dialog.result());
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(ReadFile(current + "/settings.dat"), "kept");
}

}  // namespace
