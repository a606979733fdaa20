// The user interface's state of one run of the program: the desktop window's
// requests and UI location, the web UI's files, and the interface's
// listeners (whether the user wants notifications among them). The program's
// entry makes it and hands it to the desktop front end and to the core it
// starts; a core made without one (a test's) has one of its own, so two
// cores never share an interface.
//
// Threads: each member guards itself.
#pragma once

#include <atomic>

#include "sync/gui/desktop_ui_flags.h"
#include "sync/gui/html_ui_storage.h"
#include "sync/gui/sync_ui_listener.h"

struct ProgramUi {
    // "--minimized": the run started with its window hidden, so figures of a
    // start the user watched are not taken from it.
    std::atomic<bool> start_minimized{false};
    // "--debugui", or a page's request: the interface shows its debugging
    // aids and takes a refused agreement without ending the program.
    std::atomic<bool> debug_ui{false};
    DesktopUI desktop;
    // Whoever serves them keeps a share of the whole (web pages may still be
    // served while the run ends).
    HtmlUIStorage files;
    SyncUIListenerController listeners;
};
