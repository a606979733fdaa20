/*
 * Checks plain string functions with literal input; the tests share no state and touch no files.
 * Splitting takes a text apart into raw lines, decoding turns a raw line into the text it stands
 * for, and escaping goes the other way, so that decoding its result gives the text back. Format
 * signatures and the UTF-8 check are tried on their own.
 */
#include "sync/lang/language_text.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::string_literals;

namespace {

TEST(LanguageTextTest, LinesSplitAtRunsOfLineEnds) {
    // A run of line ends makes a single break: the two after "one" and the four after "two" leave
    // no empty lines behind. An empty text therefore can't be stored as an empty line, which is
    // why it is written as "*".
    const auto lines = SplitLanguageLines("one\r\ntwo\n\n\r\rthree\rfour\n");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "one");
    EXPECT_EQ(lines[1], "two");
    EXPECT_EQ(lines[2], "three");
    EXPECT_EQ(lines[3], "four");
    EXPECT_TRUE(SplitLanguageLines("\r\n\n").empty());
}

TEST(LanguageTextTest, LinesDecode) {
    struct Case {
        const char* label;
        std::string raw;
        std::string decoded;
    } cases[] = {
        {"plain", "Hello", "Hello"},
        {"star keeps trailing blanks", "abcde  *", "abcde  "},
        {"only a last star goes", "a*b*", "a*b"},
        {"line feed escape", "one\\ntwo", "one\ntwo"},
        {"carriage return escape", "a\\rb", "a\rb"},
        {"backslash before another letter", "\\a\\\\b", "a\\b"},
        {"double bar is a NUL", "x||y", "x\0y"s},
        {"single bar stays", "a|b", "a|b"},
        {"three bars", "|||", "\0|"s},
        {"backslash at the end stands for itself", "end\\", "end\\"},
        {"lone backslash", "\\", "\\"},
        {"escaped star is kept before the star rule", "a\\**", "a*"},
        {"star alone is the empty text", "*", ""},
        {"file filter with NULs", "All files (*.*)||*.*||", "All files (*.*)\0*.*\0"s},
    };
    for (const Case& c : cases) EXPECT_EQ(DecodeLanguageLine(c.raw), c.decoded) << c.label;
}

TEST(LanguageTextTest, EscapedTextsDecodeBack) {
    const std::string texts[] = {"",       "plain",  "two\r\nlines",           "tab\t",
                                 "blank ", "nul\0"s, "All files (*.*)\0*.*\0"s};
    for (const std::string& text : texts) {
        const std::string escaped = EscapeLanguageLine(text);
        // A line end left in the escaped form would make SplitLanguageLines cut the text in two.
        EXPECT_EQ(escaped.find_first_of("\r\n"), std::string::npos) << escaped;
        EXPECT_EQ(DecodeLanguageLine(escaped), text) << escaped;
    }
    EXPECT_EQ(EscapeLanguageLine(""), "*");
    EXPECT_EQ(EscapeLanguageLine("a b "), "a b *");
    EXPECT_EQ(EscapeLanguageLine("a\nb"), "a\\nb");
}

TEST(LanguageTextTest, FormatSignatures) {
    // A signature holds the conversions and not the letters around them: "%dd %dh" and "%dT %dS"
    // agree because both take two %d. A doubled percent sign takes no argument and adds nothing.
    EXPECT_EQ(FormatSignature("%dd %dh"), FormatSignature("%dT %dS"));
    EXPECT_NE(FormatSignature("%dd %dh"), FormatSignature("%sd %dh"));
    EXPECT_NE(FormatSignature("%d"), FormatSignature("%Ld"));
    EXPECT_EQ(FormatSignature("100%% of %s"), FormatSignature("%s: 100%%"));
    EXPECT_EQ(FormatSignature("no formats"), "");
    // A placeholder left in a stored text would read an argument.
    EXPECT_NE(FormatSignature("Share with %APPNAME%"), "");
}

TEST(LanguageTextTest, Utf8Check) {
    EXPECT_TRUE(
        IsLanguageTextUtf8("Gr\xC3\xBC\xC3\x9F"
                           "e\0x"s));
    EXPECT_FALSE(IsLanguageTextUtf8("\xC3"));
    EXPECT_FALSE(IsLanguageTextUtf8("\xC0\xAF"));      // overlong '/'
    EXPECT_FALSE(IsLanguageTextUtf8("\xED\xA0\x80"));  // surrogate
    EXPECT_FALSE(IsLanguageTextUtf8("\xFF"));
}

}  // namespace
