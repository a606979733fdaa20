// The tray's two alternatives to the plain item and menu, chosen by the menu
// controller's switch (TrayVariant): an item that turns its icon while
// syncing and carries a badge, and the Halvern edition's menu with activity
// lines in place of the speed line. The plain item and menu stay the default.
//
// Threads: the front end's main thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sync/desktop/tray_menu.h"

struct TrayVariant {
    // The animated item in place of the plain one.
    bool animate = false;
    // The Halvern edition's menus in place of the standard ones.
    bool halvern = false;
};

// The animated item: its image, badge and turning.
class AnimatedTrayItem {
public:
    // Frames of one turn; the toolkit shows one every kFrameMs while turning.
    static constexpr int32_t kFrames = 12;
    static constexpr int32_t kFrameMs = 100;

    void SetPaused(bool paused) { paused_ = paused; }
    void SetHighlight(bool highlight) { highlight_ = highlight; }
    void SetDarkMode(bool dark) { dark_ = dark; }
    void SetError(bool error) { error_ = error; }
    void SetWarning(bool warning) { warning_ = warning; }
    void SetNotificationsCount(int64_t count) { notifications_ = count; }
    // True when this started the turning (not when it already turned).
    bool SetSyncing(bool syncing);
    bool turning() const { return turning_; }

    // "tray_default" / "tray_paused", the light variant ("_wh") when the
    // highlight and the appearance differ.
    std::string ImageName() const;
    // "badge-9up", "badge-1" ... "badge-9", or "" for none.
    std::string BadgeName() const;
    // The next frame's turn in degrees (0 while still), counter-clockwise as
    // the item turns.
    int32_t NextFrameDegrees();

private:
    bool paused_ = false;
    bool highlight_ = false;
    bool dark_ = false;
    bool error_ = false;
    bool warning_ = false;
    bool turning_ = false;
    int64_t notifications_ = 0;
    int32_t frame_ = 0;
};

enum HalvernTrayTag : int32_t {
    kHalvernError = 9101,
    kHalvernErrorSeparator = 9111,
    kHalvernActivityUp = 9102,
    kHalvernActivityDown = 9103,
    kHalvernActivityState = 9104,
    kHalvernPause = 9105,
    kHalvernOpen = 9106,
    kHalvernQuit = 9107,
    kHalvernOpenSeparator = 9108,
    kHalvernHiddenMainItem = 9301,
};

struct HalvernTrayState {
    std::string error;
    std::string activity_up;
    std::string activity_down;
    std::string activity_state;
    bool paused = false;
    bool paused_from_ui = false;
    bool has_active_transfer = false;
    bool can_pause = true;
};

// The Halvern tray menu in order, updated from the core's status.
std::vector<TrayItem> HalvernTrayMenuItems(const HalvernTrayState& state);
