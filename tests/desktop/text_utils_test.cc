/*
 * Checks the helpers that turn numbers, dates, markup, versions and paths into text for the user
 * or for the system. Expected texts for speeds are built with StringForSize, so those tests fix
 * the layout around a size and not the format of the size itself. The time tests pass in their own
 * clock and date writer and so do not depend on when or where they run. Many cases sit right on a
 * boundary, with one value on either side of it.
 */
#include "sync/desktop/text_utils.h"

#include <gtest/gtest.h>

#include <string>

#include "sync/util/files/native_path.h"

namespace {

TEST(TextUtilsTest, RemainingTimes) {
    // Zero gives no text at all. The upper limit is 125798400 seconds, which is 1456 days or 208
    // weeks: one second less still reads as years and weeks, and from the limit on the infinity
    // sign is shown, up to the largest 64-bit value.
    EXPECT_EQ(StringForEta(0), "");
    EXPECT_EQ(StringForEta(59), "59s");
    EXPECT_EQ(StringForEta(125798399), "4y 0w");
    EXPECT_EQ(StringForEta(125798400), "\u221E");
    EXPECT_EQ(StringForEta(UINT64_MAX), "\u221E");
}

TEST(TextUtilsTest, SpeedsAndProgress) {
    // The first argument is the upload speed and the second the download speed.
    EXPECT_EQ(StringForSpeed(0, 0), StringForSize(0) + "/s up, " + StringForSize(0) + "/s down");
    EXPECT_EQ(StringForSpeed(2048, 1024),
              StringForSize(2048) + "/s up, " + StringForSize(1024) + "/s down");
    // A remaining time of 0 drops the brackets as well, while 61 seconds adds " (1m 1s)".
    EXPECT_EQ(ProgressStringForSpeed(1024, 4096, 0, "Down"),
              "Down " + StringForSize(1024) + "/s, " + StringForSize(4096));
    EXPECT_EQ(ProgressStringForSpeed(1024, 4096, 61, "Up"),
              "Up " + StringForSize(1024) + "/s, " + StringForSize(4096) + " (1m 1s)");
    // A long result is cut at 255 characters rather than growing with its arguments.
    EXPECT_EQ(StringWithSpecialFormat("%s", std::string(400, 'x').c_str()).size(), 255u);
}

TEST(TextUtilsTest, HowLongAgo) {
    const int64_t now = 1'700'000'000;
    // Replaces the real date text with the plain seconds, so the cases can tell exactly which
    // moment was passed on.
    const auto date = [](int64_t when) { return "date " + std::to_string(when); };
    struct Case {
        const char* label;
        // Seconds before now; a negative age lies in the future.
        int64_t age;
        std::string text;
    } cases[] = {
        {"just now", 0, "Just now"},
        {"thirty seconds ahead", -30, "Just now"},
        {"59 seconds", 59, "Just now"},
        {"one minute", 60, "1 minute ago"},
        {"119 seconds", 119, "1 minute ago"},
        {"two minutes", 120, "2 mins ago"},
        {"59 minutes", 3599, "59 mins ago"},
        {"one hour", 3600, "1 hour ago"},
        {"two hours", 7200, "2 hours ago"},
        {"23 hours 59", 86399, "23 hours ago"},
        {"one day", 86400, "1 day ago"},
        {"two days", 2 * 86400, "2 days ago"},
        {"seven days 23 hours", 7 * 86400 + 23 * 3600, "7 days ago"},
        {"exactly eight days", 8 * 86400, "date " + std::to_string(now - 8 * 86400)},
        {"two minutes ahead", -120, "date " + std::to_string(now + 120)},
    };
    // Units are rounded down: 119 seconds is 1 minute, 86399 seconds is 23 hours, and 7 days 23
    // hours is 7 days. The date takes over at exactly 8 days. A moment 30 seconds ahead still
    // counts as just now, but one 120 seconds ahead gets a date.
    for (const Case& c : cases)
        EXPECT_EQ(FriendlyLastActionDate(now - c.age, now, date), c.text) << c.label;
    // Without a date writer the default one is used, so only the presence of a text is checked.
    EXPECT_FALSE(FriendlyLastActionDate(now - 9 * 86400, now).empty());
}

TEST(TextUtilsTest, Markup) {
    const std::vector<MarkupSpan> spans =
        ParseMarkup("Read [b]this[/b] and [url=https://example.org/a]the page[/url] [x] [u]u[/u]");
    // Has to stop the test on failure, since the lines below index up to spans[5].
    ASSERT_EQ(spans.size(), 6u);
    EXPECT_EQ(spans[0].text, "Read ");
    EXPECT_EQ(spans[1].kind, MarkupSpan::kBold);
    EXPECT_EQ(spans[1].text, "this");
    EXPECT_EQ(spans[2].text, " and ");
    EXPECT_EQ(spans[3].kind, MarkupSpan::kLink);
    EXPECT_EQ(spans[3].text, "the page");
    EXPECT_EQ(spans[3].address, "https://example.org/a");
    EXPECT_EQ(spans[4].kind, MarkupSpan::kPlain);
    // An unknown tag is ordinary text and joins the spaces around it in one plain span.
    EXPECT_EQ(spans[4].text, " [x] ");
    EXPECT_EQ(spans[5].kind, MarkupSpan::kUnderline);
    // Unclosed tags and a "[" at the very end do not fail.
    for (const char* text : {"[b]open", "[url=x", "[url=x]words", "end [", "[", "[u"}) {
        std::string joined;
        for (const MarkupSpan& span : ParseMarkup(text)) joined += span.text;
        EXPECT_FALSE(joined.empty()) << text;
    }
}

TEST(TextUtilsTest, Versions) {
    // Parts compare as numbers, so 2.10 is above 2.9. A missing part counts as zero, which makes
    // 3.1 equal to 3.1.0. A fourth part does not make a version greater, and neither does a letter
    // after a number.
    struct Case {
        const char* a;
        const char* b;
        bool greater;
    } cases[] = {
        {"2.10", "2.9", true},   {"2.9", "2.10", false},      {"3.1", "3.1.0", false},
        {"3.1.0", "3.1", false}, {"3.1.2.9", "3.1.2", false}, {"3.1.3", "3.1.2.9", true},
        {"4", "3.9.9", true},    {"3.1b", "3.1a", false},     {"", "0.0.1", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsVersionGreater(c.a, c.b), c.greater) << c.a << " " << c.b;
    // Short lists are filled up to three parts, but longer ones are not cut.
    EXPECT_EQ(NormaliseVersionParts({"1"}), (std::vector<std::string>{"1", "0", "0"}));
    EXPECT_EQ(NormaliseVersionParts({"1", "2", "3", "4"}).size(), 4u);
}

TEST(TextUtilsTest, PathsAndUtf16) {
    const std::string name = "Caf\xC3\xA9 \xF0\x9F\x98\x80";
    EXPECT_EQ(FromNativePath(ToNativePath(name)), name);
    // On this system the native path is the same UTF-8 text.
    EXPECT_EQ(ToNativePath(name), name);
    const std::u16string wide = Utf8ToUtf16(name);
    // Four letters and a space take one unit each and the emoji takes two, so 5 + 2 = 7.
    EXPECT_EQ(wide.size(), 7u);  // the emoji is a surrogate pair
    EXPECT_EQ(Utf16ToUtf8(wide), name);
    // The byte C3 needs a continuation byte and "(" is none. Broken input gives an empty result in
    // both directions, not a partly converted text; the next line does the same with half a
    // surrogate pair.
    EXPECT_TRUE(Utf8ToUtf16("\xC3(").empty());
    EXPECT_TRUE(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))).empty());
    EXPECT_FALSE(IsDarkMode());
}

}  // namespace
