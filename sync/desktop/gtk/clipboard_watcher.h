// Tells when the desktop's clipboard changes hands (GTK's owner-change), so
// the front end can offer a link the user copied. The program's own copies
// are announced first (IgnoreNextChange) and not reported.
//
// Threads: the main thread.
#pragma once

#include <functional>

typedef struct _GtkClipboard GtkClipboard;

class ClipboardWatcher {
public:
    explicit ClipboardWatcher(std::function<void()> on_change);
    ~ClipboardWatcher();
    ClipboardWatcher(const ClipboardWatcher&) = delete;
    ClipboardWatcher& operator=(const ClipboardWatcher&) = delete;

    void IgnoreNextChange() { ignore_next_ = true; }
    void OnOwnerChange();

private:
    std::function<void()> on_change_;
    GtkClipboard* clipboard_ = nullptr;
    unsigned long handler_ = 0;
    bool ignore_next_ = false;
};
