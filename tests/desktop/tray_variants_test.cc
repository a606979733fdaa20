/*
 * Checks the two variants of the tray: an animated item that works out its own badge, image and
 * turning angle, and the Halvern menu built from a state. AnimatedTrayItem keeps what its setters
 * are given, so the table tests create a new item for each case. Its angle depends on the earlier
 * calls, which makes the order of steps in the turning test matter. The menu is a plain list made
 * afresh from HalvernTrayState on each call.
 */
#include "sync/desktop/tray_variants.h"

#include <gtest/gtest.h>

#include <map>

namespace {

TEST(TrayVariantsTest, ThePlainItemAndMenusAreTheDefault) {
    const TrayVariant variant;
    EXPECT_FALSE(variant.animate);
    EXPECT_FALSE(variant.halvern);
}

TEST(TrayVariantsTest, TheBadgeFollowsErrorsWarningsAndTheCount) {
    struct Case {
        bool error;
        bool warning;
        int64_t count;
        const char* badge;
    };
    // Counts of 3 and 9 appear in the badge's name, and 10 is already "badge-9up". An error or a
    // warning gives that same badge whatever the count is, even with 0 or 1.
    const std::vector<Case> cases = {{false, false, 0, ""},         {false, false, 3, "badge-3"},
                                     {false, false, 9, "badge-9"},  {false, false, 10, "badge-9up"},
                                     {true, false, 0, "badge-9up"}, {false, true, 1, "badge-9up"}};
    for (const Case& c : cases) {
        AnimatedTrayItem item;
        item.SetError(c.error);
        item.SetWarning(c.warning);
        item.SetNotificationsCount(c.count);
        EXPECT_EQ(item.BadgeName(), c.badge) << c.count;
    }
}

TEST(TrayVariantsTest, TheImageIsInvertedOnlyWhenHighlightAndAppearanceDiffer) {
    struct Case {
        bool highlight;
        bool dark;
        bool paused;
        const char* image;
    };
    // Highlight and dark cancel each other out: true with true gives the plain image, true with
    // false gives the "_wh" one. Paused changes only the first part of the name.
    for (const Case& c : std::vector<Case>{{true, true, false, "tray_default"},
                                           {true, false, false, "tray_default_wh"},
                                           {false, true, true, "tray_paused_wh"},
                                           {false, false, true, "tray_paused"}}) {
        AnimatedTrayItem item;
        item.SetHighlight(c.highlight);
        item.SetDarkMode(c.dark);
        item.SetPaused(c.paused);
        EXPECT_EQ(item.ImageName(), c.image);
    }
}

TEST(TrayVariantsTest, SyncingTwiceStartsOneTurningThatStopsAtRest) {
    AnimatedTrayItem item;
    // An item at rest stays at 0 degrees, and asking for a frame does not move it on.
    EXPECT_EQ(item.NextFrameDegrees(), 0);
    // True means that this call started the turning, so a caller knows when to begin drawing
    // frames. A repeated call returns false, or a second animation would run beside the first.
    EXPECT_TRUE(item.SetSyncing(true));
    EXPECT_FALSE(item.SetSyncing(true));
    EXPECT_EQ(item.NextFrameDegrees(), 0);
    EXPECT_EQ(item.NextFrameDegrees(), 30);
    // Two frames, 0 and 30 degrees, are already taken. The loop takes the remaining kFrames - 2,
    // so the next one begins a new turn at 0.
    for (int i = 2; i < AnimatedTrayItem::kFrames; ++i) item.NextFrameDegrees();
    EXPECT_EQ(item.NextFrameDegrees(), 0);
    // The last angle handed out was 0, the upright position, so the turning can end at once
    // without a visible jump.
    EXPECT_FALSE(item.SetSyncing(false));
    EXPECT_FALSE(item.turning());
    EXPECT_EQ(item.NextFrameDegrees(), 0);
}

TEST(TrayVariantsTest, TheHalvernMenuShowsActivityWhileActiveAndHidesEmptyLines) {
    HalvernTrayState state;
    state.activity_up = "Up 1 MB/s";
    state.activity_down = "Down 2 MB/s";
    state.activity_state = "Up to date";
    state.has_active_transfer = true;
    // Maps tag to visibility. Reading a tag that is not in the map yields false, so EXPECT_FALSE
    // on the result also holds for an item that the menu leaves out.
    auto visible = [](const std::vector<TrayItem>& items) {
        std::map<int32_t, bool> out;
        for (const TrayItem& item : items) out[item.tag] = item.visible;
        return out;
    };
    std::map<int32_t, bool> shown = visible(HalvernTrayMenuItems(state));
    EXPECT_FALSE(shown[kHalvernError]);
    EXPECT_TRUE(shown[kHalvernActivityUp]);
    EXPECT_TRUE(shown[kHalvernActivityDown]);
    EXPECT_FALSE(shown[kHalvernActivityState]);
    // The separator stays visible although the error line above it is hidden.
    EXPECT_TRUE(shown[kHalvernErrorSeparator]);

    // has_active_transfer is still true, so this shows that a pause takes precedence: the speed
    // lines give way to the state line.
    state.paused = true;
    state.paused_from_ui = true;
    state.error = "Disk full";
    state.can_pause = false;
    const std::vector<TrayItem> items = HalvernTrayMenuItems(state);
    shown = visible(items);
    EXPECT_TRUE(shown[kHalvernError]);
    EXPECT_FALSE(shown[kHalvernActivityUp]);
    EXPECT_TRUE(shown[kHalvernActivityState]);
    EXPECT_FALSE(shown[kHalvernPause]);
    // The items are walked directly here because the map keeps only their visibility. Pause is
    // hidden yet still checked, and the lines that only inform cannot be clicked.
    for (const TrayItem& item : items) {
        if (item.tag == kHalvernPause) {
            EXPECT_TRUE(item.checked);
        }
        if (item.tag == kHalvernActivityUp || item.tag == kHalvernError) {
            EXPECT_FALSE(item.enabled);
        }
    }
    EXPECT_EQ(items.front().tag, kHalvernError);
    EXPECT_EQ(items.back().tag, kHalvernQuit);
}

}  // namespace
