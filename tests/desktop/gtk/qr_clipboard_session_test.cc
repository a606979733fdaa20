/*
 * Checks QR images and the clipboard watcher against programs outside the process. A link is
 * written as a PNG and read back by zbarimg, and xclip plays the other program that changes the
 * clipboard while this one runs its main loop. A test whose tool is not installed is skipped. The
 * watcher's test builds on one running count of changes, so its steps depend on their order.
 */
#include <cairo.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "sync/desktop/gtk/clipboard_watcher.h"
#include "sync/desktop/gtk/qr_image.h"
#include "tests/desktop/gtk/session_loop.h"
#include "tests/support/shell_output.h"

namespace {

using session_test::RunMainLoopFor;
using session_test::RunMainLoopUntil;

using test_support::Shell;

TEST(QrImageTest, AShareLinksImageDecodesBackToTheLink) {
    if (Shell("command -v zbarimg").empty()) GTEST_SKIP() << "zbarimg (zbar-tools) is missing";
    const std::string link =
        "https://link.example/#f=Holiday%20photos&sz=2E6&t=6&s=ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"
        "&i=C2PVXNI2K7&e=1700000000&v=2.7";
    // mkstemps fills in the X's in place, so this must be a writable array; the 4 is the length of
    // the ".png" suffix it leaves alone.
    char path[] = "/tmp/qr-XXXXXX.png";
    const int fd = mkstemps(path, 4);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_TRUE(WriteQrPng(link, 300, path));
    EXPECT_EQ(Shell(std::string("zbarimg --quiet --raw '") + path + "' 2>/dev/null | tail -n 1"),
              link + "\n");
    // The dotted form has a transparent ground and the same modules.
    cairo_surface_t* dots = QrTransparentImageForString(link, 300);
    ASSERT_NE(dots, nullptr);
    // Cairo may hold drawing back, so the surface is flushed before its bytes are read.
    cairo_surface_flush(dots);
    // Byte 3 is the alpha of the first pixel in a 32-bit ARGB surface on a little-endian machine.
    EXPECT_EQ(cairo_image_surface_get_data(dots)[3], 0) << "a corner pixel is transparent";
    cairo_surface_destroy(dots);
    unlink(path);
}

TEST(QrImageTest, TooSmallAnImageOrNothingToEncodeGivesNone) {
    EXPECT_EQ(QrImageForString("https://link.example/#f=x", 10), nullptr);
    EXPECT_EQ(QrImageForString("", 100), nullptr);
    // The largest QR code holds 2953 bytes in byte mode, which lower-case letters need, so 8000
    // cannot fit at any image size.
    EXPECT_EQ(QrTransparentImageForString(std::string(8000, 'a'), 1000), nullptr);
}

TEST(ClipboardWatcherTest, AChangeByAnotherProgramIsToldAndOurOwnIsNot) {
    if (Shell("command -v xclip").empty()) GTEST_SKIP() << "xclip is missing";
    gtk_init(nullptr, nullptr);
    int changes = 0;
    ClipboardWatcher watcher([&] { ++changes; });
    RunMainLoopFor(300);
    Shell("printf '%s' 'from another program' | xclip -selection clipboard >/dev/null 2>&1");
    ASSERT_TRUE(RunMainLoopUntil([&] { return changes == 1; }));
    // Our own copy, announced first, is not reported.
    watcher.IgnoreNextChange();
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "ours", -1);
    // A change that must not be reported gives nothing to wait for, so the loop runs for a fixed
    // time before the count is checked.
    RunMainLoopFor(1000);
    EXPECT_EQ(changes, 1);
    // A further change from outside shows that the announcement covered one change and did not
    // silence the watcher for good.
    Shell("printf '%s' 'again' | xclip -selection clipboard >/dev/null 2>&1");
    ASSERT_TRUE(RunMainLoopUntil([&] { return changes == 2; }));
}

}  // namespace
