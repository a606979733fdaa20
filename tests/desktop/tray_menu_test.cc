/*
 * Checks how the tray's state becomes an icon name and a list of menu items. TrayMenuItems is
 * called again after each change of state, because the list is a snapshot and does not follow
 * later changes. Hidden items stay in the list with their visible flag off, so the tests look
 * items up by tag and not by position. VisibleTags and Find read those lists for the menu test.
 */
#include "sync/desktop/tray_menu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(TrayMenuTest, TheIconIsTheFirstStateThatHolds) {
    struct Case {
        TrayIconState state;
        const char* icon;
    };
    // Each row switches off one more of the leading flags, so the first one still set decides:
    // with error and warning off, notification wins over paused. The last row shows an error on
    // its own.
    const Case cases[] = {
        {{true, true, true, true, true}, "tray_error"},
        {{false, true, true, true, true}, "tray_warning"},
        {{false, false, true, true, false}, "tray_notification"},
        {{false, false, false, true, true}, "tray_paused"},
        {{false, false, false, false, true}, "tray_syncing"},
        {{false, false, false, false, false}, "tray_default"},
        {{true, false, false, false, false}, "tray_error"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TrayIconName(c.state, false), c.icon);
        EXPECT_EQ(TrayIconName(c.state, true), std::string(c.icon) + "_wh");
    }
}

// Keeps the menu's order, so comparing the result checks the order of the items as well as their
// visibility.
std::vector<int32_t> VisibleTags(const std::vector<TrayItem>& items) {
    std::vector<int32_t> tags;
    for (const TrayItem& item : items)
        if (item.visible) tags.push_back(item.tag);
    return tags;
}

// The result refers into items, so one found in a temporary list may be used only within the same
// expression.
const TrayItem& Find(const std::vector<TrayItem>& items, int32_t tag) {
    for (const TrayItem& item : items)
        if (item.tag == tag) return item;
    // Marks the test as failed but lets it run on with the first item; the list must therefore not
    // be empty.
    ADD_FAILURE() << "no item " << tag;
    return items.front();
}

TEST(TrayMenuTest, ShiftShowsTheDebugSwitchAndAPauseHidesTheSpeedAndChecksPause) {
    TrayMenuState state;
    state.speed = "0 B/s up, 0 B/s down";
    state.core_started = true;
    std::vector<TrayItem> items = TrayMenuItems(state);
    // Without shift, the debug switch and the separator before Quit are missing from what is
    // shown.
    EXPECT_EQ(VisibleTags(items),
              (std::vector<int32_t>{kTrayOpen, kTrayShareFiles, kTrayShareFolder,
                                    kTrayOpenSeparator, kTraySpeed, kTrayPause, kTrayPauseSeparator,
                                    kTrayHelp, kTrayHelpSeparator, kTrayQuit}));
    EXPECT_EQ(Find(items, kTrayOpen).title, "Open Vantrel Vudi");
    EXPECT_EQ(Find(items, kTraySpeed).title, "0 B/s up, 0 B/s down");
    EXPECT_EQ(Find(items, kTrayQuit).title, "Quit Vantrel Vudi");
    EXPECT_FALSE(Find(items, kTrayPause).checked);

    state.shift = true;
    state.debug_logging = true;
    items = TrayMenuItems(state);
    EXPECT_TRUE(Find(items, kTrayDebugLogging).visible);
    EXPECT_TRUE(Find(items, kTrayQuitSeparator).visible);
    // The title names what a click would do, not the present state: with logging on it offers to
    // disable it.
    EXPECT_EQ(Find(items, kTrayDebugLogging).title, "Disable Debug Logging");
    state.debug_logging = false;
    EXPECT_EQ(Find(TrayMenuItems(state), kTrayDebugLogging).title, "Enable Debug Logging");

    state.paused = true;
    items = TrayMenuItems(state);
    EXPECT_FALSE(Find(items, kTraySpeed).visible);
    EXPECT_TRUE(Find(items, kTrayPause).checked);

    // Before the core has started only the quit item answers.
    state.core_started = false;
    // Separators are skipped, as they cannot be clicked and their enabled flag is left unchecked.
    for (const TrayItem& item : TrayMenuItems(state))
        if (!item.separator) EXPECT_EQ(item.enabled, item.tag == kTrayQuit) << item.title;
}

}  // namespace
