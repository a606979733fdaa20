// The application's main menu: its first menu (tagged kMainMenuApp) opens
// the window, the preferences and the help centre and quits; the standard
// menu adds the debug-logging switch to it, the Halvern edition's menu drops
// its preferences item (kMainMenuHidden). The toolkit's side draws what
// these describe. Its configuration item gives a managed agent its
// configuration file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum MainMenuTag : int32_t {
    kMainMenuApp = 9130,
    kMainMenuHidden = 9301,
    kMainMenuOpen = 9131,
    kMainMenuHelp = 9132,
    kMainMenuDebugLogging = 9133,
    kMainMenuQuit = 9134,
    kMainMenuChooseConfig = 9135,
};

struct MainMenuItem {
    int32_t tag = 0;
    std::string title;
    // The action's name among the application's actions ("open", ...).
    std::string action;
    // A separator comes before this item.
    bool after_separator = false;
};

// The first menu's title and its items in order.
std::string MainMenuTitle();
std::vector<MainMenuItem> MainMenuAppItems(bool halvern, bool debug_logging);
