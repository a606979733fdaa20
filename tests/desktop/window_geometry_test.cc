/*
 * Checks how a window description becomes the geometry a window opens with, how a description is
 * found by id in the JSON-like text, and how its page becomes an address. GeometryFor,
 * FindWindowInfo and WindowPageAddress work on the same WindowInfo: the lookup fills it, the other
 * two read it. Two tests walk tables of cases, and the lookup test also passes what it found
 * through GeometryFor, so parsing defaults and geometry rules are checked together.
 */
#include "sync/desktop/window_geometry.h"

#include <gtest/gtest.h>

namespace {

// Leaving out x and y gives -1 for both, the pair that GeometryFor takes as "no place" and answers
// with a centred window at 0, 0.
WindowInfo Info(int32_t width, int32_t height, int32_t min_width, int32_t min_height,
                bool resizeable, int32_t x = -1, int32_t y = -1, bool topmost = false) {
    WindowInfo info;
    info.width = width;
    info.height = height;
    info.min_width = min_width;
    info.min_height = min_height;
    info.resizeable = resizeable;
    info.x = x;
    info.y = y;
    info.topmost = topmost;
    return info;
}

TEST(WindowGeometryTest, TheDescriptionSetsSizeLeastSizePlaceAndLayer) {
    struct Case {
        const char* what;
        WindowInfo info;
        WindowGeometry want;
    };
    // The wanted values are positional, with keep_above last; rows that leave it out take the
    // type's default. When least size and size disagree, resizeable decides: a fixed 600x400
    // window with least size 300x200 opens at 300x200, while a resizeable 400x300 one with least
    // size 800x600 keeps its size and has the least size cut to 400x300. One bad dimension
    // replaces both, so -5x300 becomes the full default size.
    const Case cases[] = {
        {"main window", Info(960, 640, 360, 480, true), {960, 640, 360, 480, true, true, 0, 0}},
        {"fixed error window",
         Info(480, 240, 480, 240, false),
         {480, 240, 480, 240, false, true, 0, 0}},
        {"fixed at a least size below its size",
         Info(600, 400, 300, 200, false),
         {300, 200, 300, 200, false, true, 0, 0}},
        {"least size above the size",
         Info(400, 300, 800, 600, true),
         {400, 300, 400, 300, true, true, 0, 0}},
        {"no size",
         Info(0, 0, -1, -1, true),
         {kDefaultWindowWidth, kDefaultWindowHeight, 0, 0, true, true, 0, 0}},
        {"negative size",
         Info(-5, 300, -1, -1, false),
         {kDefaultWindowWidth, kDefaultWindowHeight, kDefaultWindowWidth, kDefaultWindowHeight,
          false, true, 0, 0}},
        {"placed",
         Info(500, 400, 500, 400, true, 20, 30),
         {500, 400, 500, 400, true, false, 20, 30}},
        {"one coordinate -1 is a place",
         Info(500, 400, 500, 400, true, -1, 0),
         {500, 400, 500, 400, true, false, -1, 0}},
        {"topmost",
         Info(500, 400, 500, 400, true, -1, -1, true),
         {500, 400, 500, 400, true, true, 0, 0, true}},
    };
    for (const Case& c : cases) {
        const WindowGeometry got = GeometryFor(c.info);
        EXPECT_EQ(got.width, c.want.width) << c.what;
        EXPECT_EQ(got.height, c.want.height) << c.what;
        EXPECT_EQ(got.min_width, c.want.min_width) << c.what;
        EXPECT_EQ(got.min_height, c.want.min_height) << c.what;
        EXPECT_EQ(got.resizable, c.want.resizable) << c.what;
        EXPECT_EQ(got.centred, c.want.centred) << c.what;
        EXPECT_EQ(got.x, c.want.x) << c.what;
        EXPECT_EQ(got.y, c.want.y) << c.what;
        EXPECT_EQ(got.keep_above, c.want.keep_above) << c.what;
    }
}

TEST(WindowGeometryTest, FindsTheNamedDescriptionOfTheShippedForm) {
    // The text opens with a comment line, which strict JSON would refuse, so the lookup has to
    // accept it.
    const std::string config =
        "// The desktop windows.\n"
        "[{\"id\": \"main\", \"html\": \"index.html\", \"width\": 960, \"height\": 640,\n"
        "  \"min-width\": 360, \"min-height\": 480},\n"
        " {\"id\": \"error\", \"html\": \"index.html\", \"width\": 480, \"height\": 240,"
        " \"resizeable\": false}]";
    WindowInfo info;
    ASSERT_TRUE(FindWindowInfo(config, "error", &info));
    EXPECT_EQ(info.width, 480);
    EXPECT_FALSE(info.resizeable);
    const WindowGeometry error = GeometryFor(info);
    // "error" gives no least size; being fixed, it gets its own 480x240 as the least size.
    EXPECT_EQ(error.min_width, 480);
    EXPECT_EQ(error.min_height, 240);
    ASSERT_TRUE(FindWindowInfo(config, "main", &info));
    EXPECT_EQ(GeometryFor(info).min_height, 480);
    EXPECT_FALSE(FindWindowInfo(config, "nosuch", &info));
    // The text must be a list even for a single window, and an unknown key fails the lookup
    // although the id matches.
    EXPECT_FALSE(FindWindowInfo("{\"id\": \"main\"}", "main", &info));
    EXPECT_FALSE(FindWindowInfo("[{\"id\": \"main\", \"unknown\": 1}]", "main", &info));
}

TEST(WindowGeometryTest, APageAddressStaysInTheInterfacesFiles) {
    struct Case {
        const char* page;
        const char* want;
    };
    // An empty result means the page is refused. A query string is kept, but dot segments, empty
    // segments, a leading slash, a scheme or a backslash refuse the whole page; nothing is
    // normalised, so even "./index.html" fails.
    const Case cases[] = {
        {"index.html", "pnsyncui://sync/index.html"},
        {"dialogs/share.html?folder=1", "pnsyncui://sync/dialogs/share.html?folder=1"},
        {"", ""},
        {"/etc/passwd", ""},
        {"../index.html", ""},
        {"a/../../b.html", ""},
        {"./index.html", ""},
        {"a//b.html", ""},
        {"https://example.org/", ""},
        {"file:///etc/passwd", ""},
        {"a\\..\\b.html", ""},
    };
    for (const Case& c : cases) {
        WindowInfo info;
        info.html = c.page;
        EXPECT_EQ(WindowPageAddress(info), c.want) << c.page;
    }
}

}  // namespace
