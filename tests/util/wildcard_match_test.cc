/*
 * Checks WildcardMatch, which compares a whole text with a pattern byte by byte. A table fixes the
 * rules, random patterns are compared with fnmatch, and large inputs exercise storage and running
 * time.
 */
#include "sync/util/wildcard_match.h"

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

TEST(WildcardMatch, Table) {
    struct Case {
        const char* pattern;
        const char* text;
        bool expected;
    };
    // Only '*' and '?' are special. Brackets match themselves, a backslash does not escape the
    // star after it, and '*' also crosses a slash.
    const Case cases[] = {
        {"*.txt", "a.txt", true},
        {"*.txt", "a.TXT", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"a*", "a", true},
        {"*", "", true},
        {"", "", true},
        {"", "a", false},
        {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYbZ", false},
        {"**", "abc", true},
        {"a**b", "ab", true},
        {"?", "", false},
        {"*?", "", false},
        {"*?", "x", true},
        {"abc", "abcd", false},
        {"abcd", "abc", false},
        {"*a", "bbba", true},
        {"*a", "bbab", false},
        {".sync/*", ".sync/ID", true},
        {"*/x", "a/b/x", true},
        {"[a]", "a", false},
        {"[a]", "[a]", true},
        {"\\*", "\\x", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WildcardMatch(c.pattern, c.text), c.expected) << c.pattern << " / " << c.text;
}

TEST(WildcardMatch, BytesAboveAsciiMatchThemselves) {
    EXPECT_TRUE(WildcardMatch("\xC3\xBC*", "\xC3\xBC\xFF"));
    // These two bytes are one letter in UTF-8, but '?' takes a single byte, so two are needed.
    EXPECT_TRUE(WildcardMatch("??", "\xC3\xBC"));
    EXPECT_FALSE(WildcardMatch("?", "\xC3\xBC"));
    // The explicit length 3 keeps the NUL inside the strings; matching must not end there.
    EXPECT_TRUE(WildcardMatch(std::string("a\0b", 3), std::string("a\0b", 3)));
}

// fnmatch without flags treats '*' and '?' the same way for texts without
// '[', '\\' and a leading '.' rule, so it serves as the reference.
TEST(WildcardMatch, AgreesWithFnmatchOnRandomPatterns) {
    // The fixed seed makes a failing round repeat. Patterns have 0 to 8 characters and texts 0 to
    // 11, so empty ones occur too.
    std::mt19937 random(7);
    const char pattern_chars[] = "ab*?/";
    const char text_chars[] = "ab/";
    for (int round = 0; round < 20000; ++round) {
        std::string pattern(random() % 9, 'a');
        for (char& c : pattern) c = pattern_chars[random() % 5];
        std::string text(random() % 12, 'a');
        for (char& c : text) c = text_chars[random() % 3];
        const bool expected = fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
        ASSERT_EQ(WildcardMatch(pattern, text), expected) << pattern << " / " << text;
    }
}

TEST(WildcardMatch, LongPatternsAndTexts) {
    // More live positions than the in-place room of the matcher.
    std::string pattern;
    for (int i = 0; i < 300; ++i) pattern += "*a";
    // Each "*a" uses up at least one 'a', so 300 of them fit 300 letters and fail on 299.
    EXPECT_TRUE(WildcardMatch(pattern, std::string(300, 'a')));
    EXPECT_FALSE(WildcardMatch(pattern, std::string(299, 'a')));
    EXPECT_TRUE(WildcardMatch(pattern + "*", std::string(5000, 'a')));
    // The classic case for backtracking matchers stays linear in the set size.
    EXPECT_FALSE(WildcardMatch("*a*a*a*a*a*a*a*a*b", std::string(20000, 'a')));
}
