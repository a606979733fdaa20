/*
 * Builds the first menu as plain data: a title, and items in the order they are to be drawn, with
 * their texts looked up through the tray menu's helpers. Nothing is kept between calls.
 */
#include "sync/desktop/main_menu.h"

#include "sync/desktop/tray_menu.h"

std::string MainMenuTitle() {
    return TrayText("%APPSHORTNAME%");
}

std::vector<MainMenuItem> MainMenuAppItems(bool halvern, bool debug_logging) {
    std::vector<MainMenuItem> items;
    auto add = [&](int32_t tag, std::string title, const char* action, bool separated) {
        MainMenuItem item;
        item.tag = tag;
        item.title = std::move(title);
        item.action = action;
        item.after_separator = separated;
        items.push_back(std::move(item));
    };
    add(kMainMenuOpen, TrayText("Open %APPNAME%"), "open", false);
    if (!halvern) add(kMainMenuHidden, TrayText("Preferences"), "preferences", false);
    add(kMainMenuHelp, TrayText("Help Center"), "help", false);
    add(kMainMenuChooseConfig, TrayText("Choose Configuration..."), "choose-config", true);
    // The switch's state shows only in its title, so a list built before the setting changed still
    // tells the old state and has to be built again.
    if (!halvern)
        add(kMainMenuDebugLogging, DebugLoggingTitle(debug_logging), "debug-logging", true);
    add(kMainMenuQuit, TrayText("Quit %APPNAME%"), "quit", true);
    return items;
}
