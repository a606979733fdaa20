/*
 * Turns plain state structs into an icon name and a list of menu items, keeping nothing between
 * calls. TrayMenuItems builds the whole menu anew each time, and its fixed titles pass through
 * TrayText, which localises first and then fills in the names.
 */
#include "sync/desktop/tray_menu.h"

#include "sync/lang/localize.h"

namespace {

// `from` must not be empty, or the loop would not end. The search resumes behind the inserted
// text, so a replacement that contains `from` is not replaced again.
void ReplaceAll(std::string* text, const std::string& from, const std::string& to) {
    for (size_t at = text->find(from); at != std::string::npos;
         at = text->find(from, at + to.size()))
        text->replace(at, from.size(), to);
}

}  // namespace

std::string TrayIconName(const TrayIconState& state, bool dark) {
    // Syncing only picks the starting name; any state below overrides it, so paused while syncing
    // gives "tray_paused".
    std::string name = state.syncing ? "tray_syncing" : "tray_default";
    if (state.error)
        name = "tray_error";
    else if (state.warning)
        name = "tray_warning";
    else if (state.notifications)
        name = "tray_notification";
    else if (state.paused)
        name = "tray_paused";
    return dark ? name + "_wh" : name;
}

std::string TrayText(const char* english) {
    // Without a localizer the text comes back as it is, names and all.
    std::string text = LocalizeString(english);
    ReplaceAll(&text, "%APPSHORTNAME%", "Vudi");
    ReplaceAll(&text, "%APPNAME%", "Vantrel Vudi");
    return text;
}

// The title names what a click will do, so it is the opposite of the state passed in.
std::string DebugLoggingTitle(bool enabled) {
    return TrayText(enabled ? "Disable Debug Logging" : "Enable Debug Logging");
}

std::vector<TrayItem> TrayMenuItems(const TrayMenuState& state) {
    auto item = [&](int32_t tag, std::string title) {
        TrayItem made;
        made.tag = tag;
        made.title = std::move(title);
        made.enabled = state.core_started;
        return made;
    };
    auto separator = [](int32_t tag) {
        TrayItem made;
        made.tag = tag;
        made.separator = true;
        return made;
    };
    // The order of the pushes is the order of the menu; tags only identify items. Hidden items
    // stay in the list, so positions do not shift.
    std::vector<TrayItem> items;
    items.push_back(item(kTrayOpen, TrayText("Open %APPNAME%")));
    items.push_back(item(kTrayShareFiles, TrayText("Share Files...")));
    items.push_back(item(kTrayShareFolder, TrayText("Share Folder...")));
    items.push_back(separator(kTrayOpenSeparator));
    TrayItem speed = item(kTraySpeed, state.speed);
    speed.visible = !state.paused;
    items.push_back(speed);
    TrayItem pause = item(kTrayPause, TrayText("Pause Syncing"));
    pause.checked = state.paused;
    items.push_back(pause);
    items.push_back(separator(kTrayPauseSeparator));
    items.push_back(item(kTrayHelp, TrayText("Help Center")));
    items.push_back(separator(kTrayHelpSeparator));
    TrayItem debug = item(kTrayDebugLogging, DebugLoggingTitle(state.debug_logging));
    debug.visible = state.shift;
    items.push_back(debug);
    TrayItem quit_separator = separator(kTrayQuitSeparator);
    // Hidden together with the debug item, which leaves a single separator between help and quit.
    quit_separator.visible = state.shift;
    items.push_back(quit_separator);
    TrayItem quit = item(kTrayQuit, TrayText("Quit %APPNAME%"));
    // Overrides what `item` took from core_started, so that the program can be left before the
    // core runs.
    quit.enabled = true;
    items.push_back(quit);
    return items;
}
