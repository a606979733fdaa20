// What the tray item shows: its icon by the core's state (the first of
// error, warning, notifications waiting, paused, syncing that holds) and the
// items of its menu with their titles, visibility, check marks and whether
// they can be used. The toolkit's side draws what these describe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TrayIconState {
    bool error = false;
    bool warning = false;
    bool notifications = false;
    bool paused = false;
    bool syncing = false;
};

// "tray_error", ..., "tray_default"; the light variant ("_wh") for a dark
// appearance.
std::string TrayIconName(const TrayIconState& state, bool dark);

enum TrayItemTag : int32_t {
    kTrayOpen = 1,
    kTrayOpenSeparator = 2,
    kTraySpeed = 9001,
    kTrayPause = 9002,
    kTrayPauseSeparator = 5,
    kTrayHelp = 6,
    kTrayHelpSeparator = 7,
    kTrayDebugLogging = 9003,
    kTrayQuitSeparator = 9011,
    kTrayQuit = 10,
    // The desktop's share command: files (as a link) or one folder.
    kTrayShareFiles = 11,
    kTrayShareFolder = 12,
};

struct TrayItem {
    int32_t tag = 0;
    bool separator = false;
    std::string title;
    bool visible = true;
    bool checked = false;
    // Until the core has started only the quit item can be used.
    bool enabled = true;
};

struct TrayMenuState {
    std::string speed;
    bool paused = false;
    bool debug_logging = false;
    bool core_started = false;
    // The Shift key was held as the menu opened: the debug item shows.
    bool shift = false;
};

// The menu in order.
std::vector<TrayItem> TrayMenuItems(const TrayMenuState& state);
// The title of the debug-logging switch for its current state.
std::string DebugLoggingTitle(bool enabled);
// A text of the menu, localised, the product's names put in.
std::string TrayText(const char* english);
