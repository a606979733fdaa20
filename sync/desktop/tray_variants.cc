/*
 * Holds the state behind an animated tray icon and builds an alternative tray menu. The setters
 * only store flags; image, badge and frame are worked out when asked for, and SetSyncing starts
 * and stops the sequence that NextFrameDegrees steps through. HalvernTrayMenuItems is independent
 * of the class and keeps no state.
 */
#include "sync/desktop/tray_variants.h"

bool AnimatedTrayItem::SetSyncing(bool syncing) {
    if (syncing == turning_) return false;
    turning_ = syncing;
    // The next turning then starts upright, at 0 degrees.
    if (!syncing) frame_ = 0;
    return syncing;
}

std::string AnimatedTrayItem::ImageName() const {
    const std::string base = paused_ ? "tray_paused" : "tray_default";
    return highlight_ == dark_ ? base : base + "_wh";
}

std::string AnimatedTrayItem::BadgeName() const {
    // An error or a warning hides the count, even a count of 0; 9 still gives "badge-9", 10 gives
    // "badge-9up".
    if (error_ || warning_ || notifications_ > 9) return "badge-9up";
    if (notifications_ >= 1) return "badge-" + std::to_string(notifications_);
    return std::string();
}

// Each call while turning moves on a frame, so call it once per frame shown: 0, 30, 60 and so on
// to 330, then 0 again.
int32_t AnimatedTrayItem::NextFrameDegrees() {
    if (!turning_) return 0;
    const int32_t degrees = frame_ * 360 / kFrames;
    frame_ = (frame_ + 1) % kFrames;
    return degrees;
}

std::vector<TrayItem> HalvernTrayMenuItems(const HalvernTrayState& state) {
    // Decides between the up and down lines and the state line, which are not shown together. The
    // check mark on the pause item follows paused_from_ui instead.
    const bool active = !state.paused && state.has_active_transfer;
    std::vector<TrayItem> items;
    auto line = [&](int32_t tag, const std::string& title, bool visible) {
        TrayItem item;
        item.tag = tag;
        item.title = title;
        // Status lines only show; they do nothing.
        item.enabled = false;
        item.visible = visible;
        items.push_back(item);
    };
    auto separator = [&](int32_t tag) {
        TrayItem item;
        item.tag = tag;
        item.separator = true;
        items.push_back(item);
    };
    // Passed as visible even without an error; the loop at the end hides it when the text is
    // empty.
    line(kHalvernError, state.error, true);
    separator(kHalvernErrorSeparator);
    line(kHalvernActivityUp, state.activity_up, active);
    line(kHalvernActivityDown, state.activity_down, active);
    line(kHalvernActivityState, state.activity_state, !active);
    separator(kHalvernOpenSeparator);
    TrayItem open;
    open.tag = kHalvernOpen;
    open.title = TrayText("Open %APPNAME%");
    items.push_back(open);
    TrayItem pause;
    pause.tag = kHalvernPause;
    pause.title = TrayText("Pause");
    pause.checked = state.paused_from_ui;
    pause.visible = state.can_pause;
    items.push_back(pause);
    separator(kTrayQuitSeparator);
    TrayItem quit;
    quit.tag = kHalvernQuit;
    quit.title = TrayText("Quit %APPNAME%");
    items.push_back(quit);
    // An item with nothing to say does not show; separators stay.
    for (TrayItem& item : items)
        if (!item.separator && item.title.empty()) item.visible = false;
    return items;
}
