/*
 * Turns a window description into a concrete layout, looks a description up by id in the
 * configuration text, and builds the address of its page. The functions share no state; what
 * FindWindowInfo fills in can be passed to the other two. Unusable input ends in defaults, false
 * or an empty string.
 */
#include "sync/desktop/window_geometry.h"

#include <algorithm>

#include "sync/desktop/ui_scheme.h"

WindowGeometry GeometryFor(const WindowInfo& info) {
    WindowGeometry geometry;
    // Width and height count as a pair: 800 by 0 opens at 960 by 640, not at 800 by 640.
    const bool sized = info.width > 0 && info.height > 0;
    geometry.width = sized ? info.width : kDefaultWindowWidth;
    geometry.height = sized ? info.height : kDefaultWindowHeight;
    // The least size never exceeds the window's own: a description whose
    // least size is larger would open a window that cannot show its size.
    geometry.min_width = info.min_width > 0 ? std::min(info.min_width, geometry.width) : 0;
    geometry.min_height = info.min_height > 0 ? std::min(info.min_height, geometry.height) : 0;
    geometry.resizable = info.resizeable;
    if (!geometry.resizable) {
        // Fixed at the size it opens with, unless a least size says otherwise.
        if (geometry.min_width == 0) geometry.min_width = geometry.width;
        if (geometry.min_height == 0) geometry.min_height = geometry.height;
        // A fixed window described as 800 by 600 with a least size of 400 by 300 therefore opens
        // at 400 by 300.
        geometry.width = geometry.min_width;
        geometry.height = geometry.min_height;
    }
    // Just the pair -1, -1 centres; -1 with 20 is a literal position.
    geometry.centred = info.x == -1 && info.y == -1;
    geometry.x = geometry.centred ? 0 : info.x;
    geometry.y = geometry.centred ? 0 : info.y;
    geometry.keep_above = info.topmost;
    return geometry;
}

bool FindWindowInfo(const std::string& config_text, const std::string& id, WindowInfo* out) {
    WindowInfoParser parser;
    if (!parser.Parse(config_text)) return false;
    for (const WindowInfo& info : parser.windows()) {
        if (info.id != id) continue;
        *out = info;
        return true;
    }
    return false;
}

std::string WindowPageAddress(const WindowInfo& info) {
    const std::string& page = info.html;
    if (page.empty() || page.size() > 1024 || page[0] == '/' ||
        page.find(':') != std::string::npos || page.find('\\') != std::string::npos)
        return std::string();
    size_t start = 0;
    // Running up to start == size catches a trailing slash: "a/" gives "a", then an empty part,
    // and is refused.
    while (start <= page.size()) {
        const size_t end = std::min(page.find('/', start), page.size());
        const std::string part = page.substr(start, end - start);
        if (part == ".." || part == "." || part.empty()) return std::string();
        start = end + 1;
    }
    return std::string(kUiScheme) + "://sync/" + page;
}
