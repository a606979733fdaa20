/*
 * Runs the text helpers over tables of inputs and expected results, covering number parsing, hash
 * text and tags, suffix and list lookup, command lines and query strings. The table loops report
 * the input of a failing row. Two helpers put a duty on the caller: the array from
 * SplitCommandLine goes back through FreeStringArray with its count, and the result of
 * BuildQueryString has to be compared with the buffer size to notice a cut.
 */
#include "sync/util/text_helpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(ParseInt32, ClampsAndReportsFailures) {
    struct Case {
        const char* text;
        // Kept as raw bits so that one column serves both parsers: -5 is 0xFFFFFFFB here.
        uint32_t bits;
        bool ok;
    };
    // Values out of range clamp and still succeed: 5000000000 to 0xFFFFFFFF, -5000000000 to
    // 0x80000000. Trailing text, or a number too large even for 64 bits, fails with 0.
    const Case cases[] = {
        {"42", 42, true},
        {"0x10", 16, true},
        {"-5", static_cast<uint32_t>(-5), true},
        {"abc", 0, false},
        {"12abc", 0, false},
        {"", 0, false},
        {"5000000000", 0xFFFFFFFFu, true},
        {"4294967295", 0xFFFFFFFFu, true},
        {"-5000000000", 0x80000000u, true},
        {"99999999999999999999999", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Starts as the opposite of the expected flag, so a parser that leaves it unwritten is
        // caught.
        bool ok = !c.ok;
        EXPECT_EQ(static_cast<uint32_t>(ParseInt32(c.text, &ok)), c.bits);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(ParseUInt32(c.text), c.bits);
    }
    EXPECT_EQ(ParseInt32("-5"), -5);
    bool ok = true;
    EXPECT_EQ(ParseUInt32(nullptr, &ok), 0u);
    EXPECT_FALSE(ok);
}

TEST(HashToHex, FortyUpperCaseDigits) {
    uint8_t hash[20];
    for (int i = 0; i < 20; ++i) hash[i] = static_cast<uint8_t>(0xA0 + i);
    // Two digits for each of 20 bytes, plus the terminator.
    char buffer[41];
    EXPECT_EQ(HashToHex(buffer, sizeof buffer, hash), buffer);
    EXPECT_STREQ(buffer, "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3");
}

TEST(HasComOrNetSuffix, LooksFromTheLastDot) {
    struct Case {
        const char* text;
        bool expected;
    };
    // Case is ignored and the last dot decides: x.com.org ends in .org, and com has no dot.
    const Case cases[] = {{"x.COM", true},   {"a.b.net", true},    {"x.org", false},
                          {"com", false},    {"x.com.org", false}, {".com", true},
                          {"x.comx", false}, {"", false}};
    for (const Case& c : cases) EXPECT_EQ(HasComOrNetSuffix(c.text), c.expected) << c.text;
    EXPECT_FALSE(HasComOrNetSuffix(nullptr));
}

TEST(HasValidHashTag, ComparesWithTheDigestOfTheFirst18Bytes) {
    uint8_t record[20];
    for (int i = 0; i < 18; ++i) record[i] = static_cast<uint8_t>(i + 1);
    // SHA-1 of the bytes 1..18 begins C9 D4.
    record[18] = 0xC9;
    record[19] = 0xD4;
    EXPECT_TRUE(HasValidHashTag(record));
    record[19] = 0xD5;
    EXPECT_FALSE(HasValidHashTag(record));
    record[19] = 0xD4;
    // The tag is right again but the data differs, so the digest must really be computed over the
    // record.
    record[0] ^= 1;
    EXPECT_FALSE(HasValidHashTag(record));
}

TEST(MultiStringIndexOfExact, IsCaseSensitive) {
    // The written final zero and the literal's own terminator together form the empty entry that
    // ends the list. Results are entry indexes, not offsets.
    const char multi[] = "one\0Two\0three\0";
    EXPECT_EQ(MultiStringIndexOfExact("Two", multi), 1);
    EXPECT_EQ(MultiStringIndexOfExact("two", multi), -1);
    EXPECT_EQ(MultiStringIndexOfExact("three", multi), 2);
}

TEST(SplitCommandLine, QuotesAndBlanks) {
    struct Case {
        const char* line;
        std::vector<std::string> arguments;
    };
    // A quote opens a quoted argument only at the argument's start, so a"b c" splits at its blank.
    // Inside quotes, a backslash before a quote yields the quote, while other backslashes stay.
    const Case cases[] = {
        {"a \"b c\" d", {"a", "b c", "d"}},
        {"  \t a\t\tb  ", {"a", "b"}},
        {"", {}},
        {"   ", {}},
        {"\"say \\\"hi\\\"\" x", {"say \"hi\"", "x"}},
        {"\"unterminated quote", {"unterminated quote"}},
        {"a\"b c\"", {"a\"b", "c\""}},
        {"\"\" x", {"", "x"}},
        {"back\\slash \"a\\b\"", {"back\\slash", "a\\b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        char** args = nullptr;
        int count = SplitCommandLine(c.line, &args);
        ASSERT_EQ(count, static_cast<int>(c.arguments.size()));
        for (int i = 0; i < count; ++i) EXPECT_EQ(args[i], c.arguments[i]);
        FreeStringArray(args, count);
    }
}

TEST(BuildQueryString, SeparatorsNullValuesAndCuts) {
    const QueryParameter parameters[] = {
        {"a=%U", "x y"},
        {"b=%s", nullptr},
        {"c=%s", "3"},
    };
    char buffer[64];
    // The null b disappears with its separator: ?a=x%20y is 8 characters and &c=3 is 4, giving 12.
    EXPECT_EQ(BuildQueryString(buffer, sizeof buffer, parameters, 3, kQueryStartWithQuestionMark),
              12u);
    EXPECT_STREQ(buffer, "?a=x%20y&c=3");
    EXPECT_EQ(BuildQueryString(buffer, sizeof buffer, parameters, 3, 0), 12u);
    EXPECT_STREQ(buffer, "&a=x%20y&c=3");

    const QueryParameter skipped_first[] = {{"a=%s", nullptr}, {"b=%s", "2"}};
    // The question mark goes to the first piece written, not to the first parameter.
    BuildQueryString(buffer, sizeof buffer, skipped_first, 2, kQueryStartWithQuestionMark);
    EXPECT_STREQ(buffer, "?b=2");
    BuildQueryString(buffer, sizeof buffer, skipped_first, 2,
                     kQueryStartWithQuestionMark | kQueryWriteNullValues);
    EXPECT_STREQ(buffer, "?a=<NULL>&b=2");

    // A piece that does not fit: the size plus what was written before it.
    char small[12];
    // After 8 characters, &c=3 and a terminator would need 13 bytes of 12. The result is 12 + 8 =
    // 20, and the buffer keeps only whole pieces.
    EXPECT_EQ(BuildQueryString(small, sizeof small, parameters, 3, kQueryStartWithQuestionMark),
              sizeof small + 8);
    EXPECT_STREQ(small, "?a=x%20y");
}
