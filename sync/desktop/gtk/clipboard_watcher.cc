#include "sync/desktop/gtk/clipboard_watcher.h"

#include <gtk/gtk.h>

#include <utility>

namespace {

void OnOwnerChanged(GtkClipboard*, GdkEvent*, gpointer data) {
    static_cast<ClipboardWatcher*>(data)->OnOwnerChange();
}

}  // namespace

ClipboardWatcher::ClipboardWatcher(std::function<void()> on_change)
    : on_change_(std::move(on_change)) {
    clipboard_ = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    handler_ = g_signal_connect(clipboard_, "owner-change", G_CALLBACK(&OnOwnerChanged), this);
    // The display server hears that we listen only once the request is sent;
    // a change before that would go untold.
    gdk_display_flush(gdk_display_get_default());
}

ClipboardWatcher::~ClipboardWatcher() {
    if (handler_ != 0) g_signal_handler_disconnect(clipboard_, handler_);
}

void ClipboardWatcher::OnOwnerChange() {
    if (ignore_next_) {
        ignore_next_ = false;
        return;
    }
    if (on_change_) on_change_();
}
