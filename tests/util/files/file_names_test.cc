#include "sync/util/files/file_names.h"

#include <gtest/gtest.h>

#include <string>

#include "sync/util/string/utf8.h"
#include "tests/support/soft_assert.h"

namespace {

std::string Repeat(const std::string& piece, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += piece;
    return text;
}

// Length in UTF-16 units of valid UTF-8.
size_t Utf16Length(const std::string& text) {
    size_t units = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) units += (c >= 0xF0) ? 2 : 1;
    }
    return units;
}

TEST(FileNamesTest, ValidNames) {
    struct Case {
        const char* name;
        bool valid;
    } cases[] = {{".", false}, {"..", false}, {"a/b", false}, {"/", false},   {"../x", false},
                 {"", true},   {".x", true},  {"...", true},  {"a\\b", true}, {"name", true}};
    for (const Case& c : cases) EXPECT_EQ(IsValidFileName(c.name), c.valid) << c.name;
}

TEST(FileNamesTest, LongNameKeepsItsShortExtension) {
    const std::string name = std::string(296, 'a') + ".txt";
    const std::string limited = LimitFileNameLength(name);
    EXPECT_EQ(limited.size(), 245u);
    EXPECT_EQ(limited, std::string(241, 'a') + ".txt");
}

TEST(FileNamesTest, LongExtensionIsCutToo) {
    // A third of 30 is 10, below the 12-byte extension: the 28-unit base is
    // cut to 20 and the extension to the 10 units left.
    const std::string name = std::string(28, 'b') + ".ext45678901";
    ASSERT_EQ(name.size(), 40u);
    EXPECT_EQ(TruncateFileName(name, 30, 0), std::string(20, 'b') + ".ext456789");
}

TEST(FileNamesTest, NamesThatFitStayAsTheyAre) {
    const std::string fits = std::string(245, 'c');
    EXPECT_EQ(LimitFileNameLength(fits), fits);
    // 100 characters of three bytes each: 300 bytes, but only 100 units.
    const std::string wide = Repeat("\xE6\x96\x87", 100);
    EXPECT_EQ(TruncateFileName(wide, 245, 0), wide);
    EXPECT_EQ(LimitFileNameLength("short.txt"), "short.txt");
}

TEST(FileNamesTest, NeverSplitsASurrogatePair) {
    // 'x' then emoji (two UTF-16 units each): unit 245 falls inside a pair.
    const std::string emoji = "\xF0\x9F\x98\x80";
    const std::string name = std::string("x").append(Repeat(emoji, 200));
    const std::string cut = TruncateFileName(name, 245, 0);
    EXPECT_TRUE(IsValidUtf8(cut.c_str()));
    EXPECT_EQ(cut, std::string("x").append(Repeat(emoji, 122)));
    EXPECT_EQ(Utf16Length(cut), 245u);
}

TEST(FileNamesTest, NameWithoutExtensionIsCutToTheLimit) {
    EXPECT_EQ(LimitFileNameLength(std::string(400, 'd')), std::string(245, 'd'));
}

TEST(FileNamesTest, NotUtf8ComesBackFromTheUnitRule) {
    const std::string bad = std::string(300, 'e') + "\xFF";
    EXPECT_EQ(TruncateFileName(bad, 245, 0), bad);
}

TEST(FileNamesTest, NameFitsTheVolumeInBytes) {
    // Within the unit limit but above 255 bytes, which no Linux volume takes:
    // the limited name is at most 245 bytes, cut between characters, and
    // keeps its extension.
    const std::string wide = Repeat("\xE6\x96\x87", 100) + ".pdf";
    const std::string limited = LimitFileNameLength(wide);
    EXPECT_LE(limited.size(), kMaxFileNameLength);
    EXPECT_TRUE(IsValidUtf8(limited.c_str()));
    EXPECT_EQ(limited, Repeat("\xE6\x96\x87", 80) + ".pdf");

    // Not UTF-8 at all: still cut to the byte limit.
    const std::string bad = std::string(300, 'e') + "\xFF";
    EXPECT_EQ(LimitFileNameLength(bad).size(), kMaxFileNameLength);
}

TEST(FileNamesTest, LengthIsValidUpToTheVolumeLimitInBytes) {
    struct Case {
        const char* label;
        std::string name;
        bool valid;
    } cases[] = {
        {"255 ASCII bytes", std::string(255, 'a'), true},
        {"256 ASCII bytes", std::string(256, 'a'), false},
        {"85 three-byte characters", Repeat("\xE6\x96\x87", 85), true},
        {"100 three-byte characters", Repeat("\xE6\x96\x87", 100), false},
        {"empty", "", true},
    };
    for (const Case& c : cases) EXPECT_EQ(IsFileNameLengthValid(c.name), c.valid) << c.label;
}

TEST(FileNamesTest, HundredCjkCharactersBecomeACreatableName) {
    // 300 bytes: too long for a Linux volume until limited.
    const std::string name = Repeat("\xE4\xB8\xAD", 100) + ".txt";
    ASSERT_FALSE(IsFileNameLengthValid(name));
    const std::string limited = LimitFileNameLength(name);
    EXPECT_TRUE(IsFileNameLengthValid(limited));
    EXPECT_TRUE(IsValidUtf8(limited.c_str()));
    EXPECT_EQ(limited, Repeat("\xE4\xB8\xAD", 80) + ".txt");
}

TEST(FileNamesTest, ExtensionLongerThanTheNameIsClamped) {
    // A caller error: the whole name counts as the extension and is cut to
    // the limit like a name without one.
    const std::string name = std::string(40, 'x');
    ExpectSoftAssert caller_error("sync/util/files/file_names.cc");
    EXPECT_EQ(TruncateFileName(name, 30, 500), std::string(30, 'x'));
}

TEST(FileNamesTest, TrailingDotsAndSpacesTable) {
    struct Case {
        std::string name;
        std::string expected;
    } cases[] = {
        {"name. .", "name___"}, {"...", "___"}, {"a.b", "a.b"},
        {"a b ", "a b_"},       {"", ""},       {" .x", " .x"},
    };
    for (Case c : cases) {
        std::string name = c.name;
        ReplaceTrailingDotsAndSpaces(&name);
        EXPECT_EQ(name, c.expected) << "'" << c.name << "'";
    }
}

}  // namespace
