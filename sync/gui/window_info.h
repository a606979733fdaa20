// The descriptions of the desktop windows: which page of the UI each shows and
// how large it may be, read from "config.json" beside the pages. The file is
// JSON with comments: an array (arrays inside it only group) of objects with
// the keys "id", "html", "parameter" (texts), "width", "height", "min-width",
// "min-height" (numbers, read as the whole number they begin with) and
// "topmost", "resizeable" (booleans). Any other key, a value of the wrong
// type, a null or a top level that is no array fails the whole file.
//
// Threads: plain values; a parser belongs to one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct WindowInfo {
    std::string id;
    std::string html;
    std::string parameter;
    // -1, -1: the platform centres the window.
    int32_t x = -1;
    int32_t y = -1;
    int32_t width = 0;
    int32_t height = 0;
    bool topmost = false;
    // -1: the width (height) once the object ends.
    int32_t min_width = -1;
    int32_t min_height = -1;
    bool resizeable = true;
};

class WindowInfoParser {
public:
    // Parses the whole text; true when it is a valid description file.
    bool Parse(const std::string& text);
    const std::vector<WindowInfo>& windows() const { return windows_; }

    static bool IsKeyAllowed(const std::string& key);

    // The stream parser's callbacks; false stops the parse.
    bool OnStartArray();
    bool OnEndArray();
    bool OnStartMap();
    bool OnMapKey(const std::string& key);
    bool OnEndMap();
    bool OnString(const std::string& text);
    bool OnNumber(const std::string& text);
    bool OnBoolean(bool value);

private:
    struct Entry {
        int kind;  // 0 an array, 1 an object or a key
        std::string name;
    };
    // Pops the top key entry, which must be one of `names`; its name in *key.
    bool PopKey(std::initializer_list<const char*> names, std::string* key);

    std::vector<Entry> stack_;
    WindowInfo current_;
    std::vector<WindowInfo> windows_;
    bool done_ = false;
};
