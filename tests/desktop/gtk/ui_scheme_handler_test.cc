/*
 * Loads a small page through the pnsyncui scheme into a real WebKit view and checks that its
 * script and picture come with it, then that a missing page fails with a readable error. The
 * signal callbacks write into one Load on the test's stack, and Spin turns the main loop until
 * that Load says the page is done. A display is needed, though the window is drawn offscreen.
 */
#include "sync/desktop/gtk/ui_scheme_handler.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "sync/gui/html_ui_storage.h"
#include "web_view_support.h"

namespace {

ByteVector SchemeBytes(const std::string& text) {
    return ByteVector(text.begin(), text.end());
}

struct Load {
    bool finished = false;
    bool failed = false;
    std::string error;
};

void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) static_cast<Load*>(data)->finished = true;
}

// Returning FALSE leaves the failure to WebKit's own handling. WebKit still reports
// WEBKIT_LOAD_FINISHED after a failed load, so waiting for `finished` covers both outcomes and
// `failed` tells them apart.
gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
    auto* load = static_cast<Load*>(data);
    load->failed = true;
    load->error = error != nullptr ? error->message : "";
    return FALSE;
}

using web_view_test::Spin;

std::string Evaluate(WebKitWebView* view, const char* script) {
    return web_view_test::RunScript(view, script, false);
}

TEST(UiSchemeHandlerTest, AWebViewLoadsTheInterfaceFromTheSchemeAndAMissingPageFails) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    HtmlUIStorage storage;
    storage.SetFile("session-test/index.html",
                    SchemeBytes("<html><head><title>probe</title>"
                                "<script src=\"app.js\"></script></head>"
                                "<body><img id=i src=\"dot.svg\"></body></html>"));
    storage.SetFile("session-test/app.js", SchemeBytes("window.probe = 'script ran';"));
    storage.SetFile("session-test/dot.svg",
                    SchemeBytes("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"7\" "
                                "height=\"5\"><rect width=\"7\" height=\"5\"/></svg>"));

    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    RegisterUiScheme(context, &storage);
    GtkWidget* window = gtk_offscreen_window_new();
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);

    Load load;
    g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), &load);
    g_signal_connect(view, "load-failed", G_CALLBACK(OnLoadFailed), &load);
    // The path after the host is the name in the storage: this address asks for
    // session-test/index.html.
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "pnsyncui://sync/session-test/index.html");
    ASSERT_TRUE(Spin([&] { return load.finished; }));
    EXPECT_FALSE(load.failed) << load.error;
    EXPECT_STREQ(webkit_web_view_get_title(WEBKIT_WEB_VIEW(view)), "probe");
    // The script and the picture came through the scheme with their types.
    EXPECT_EQ(Evaluate(WEBKIT_WEB_VIEW(view), "window.probe"), "script ran");
    // `complete` is also true for a broken picture, so this only waits. The proof is naturalWidth
    // below: 7 is the SVG's width, a broken picture has 0.
    Spin([&] {
        return Evaluate(WEBKIT_WEB_VIEW(view), "document.getElementById('i').complete") == "true";
    });
    EXPECT_EQ(Evaluate(WEBKIT_WEB_VIEW(view), "document.getElementById('i').naturalWidth"), "7");

    // The handlers hold the address of `load`, so it is reset in place. A `finished` left true by
    // the first page would end the next wait at once.
    load = Load();
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "pnsyncui://sync/session-test/missing.html");
    ASSERT_TRUE(Spin([&] { return load.finished; }));
    EXPECT_TRUE(load.failed);
    EXPECT_NE(load.error.find("no such file"), std::string::npos) << load.error;

    gtk_widget_destroy(window);
    g_object_unref(context);
}

}  // namespace
