// How a desktop window is laid out from its description ("config.json"
// beside the pages): its size, the least size, a largest size when it may not
// be resized, its place (centred for -1, -1) and whether it stays above the
// others. A description with no usable size takes the main window's default.
//
// Threads: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sync/gui/window_info.h"

struct WindowGeometry {
    int32_t width = 0;
    int32_t height = 0;
    int32_t min_width = 0;
    int32_t min_height = 0;
    // False: the window keeps its least size as its largest too.
    bool resizable = true;
    bool centred = true;
    int32_t x = 0;
    int32_t y = 0;
    bool keep_above = false;
};

// The size a window takes when its description gives none.
constexpr int32_t kDefaultWindowWidth = 960;
constexpr int32_t kDefaultWindowHeight = 640;

WindowGeometry GeometryFor(const WindowInfo& info);

// The description named `id` in the text of "config.json"; false when the
// text is no valid description file or has no such window.
bool FindWindowInfo(const std::string& config_text, const std::string& id, WindowInfo* out);

// The page address of a description: the interface's own scheme, the page's
// path below it; empty for a page that would leave the interface's files
// (an absolute address, "..", a scheme).
std::string WindowPageAddress(const WindowInfo& info);
