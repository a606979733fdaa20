#include "sync/core/tag_condition.h"

#include <gtest/gtest.h>

#include <random>
// The reference matcher only: g++ 12 reports false "maybe uninitialized"
// warnings inside libstdc++'s regex compiler at -O1 (clang has no such
// warning, and would warn of the unknown name).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <string>
#include <vector>

namespace {

std::optional<std::regex> Reference(const std::string& pattern) {
    try {
        return std::regex(pattern, std::regex::ECMAScript);
    } catch (const std::regex_error&) {
        return std::nullopt;
    }
}

// The condition and std::regex take the same patterns and give the same
// verdict on every text.
void ExpectSameAsRegex(const std::string& pattern, const std::vector<std::string>& texts) {
    const std::optional<TagCondition> condition = TagCondition::Compile(pattern);
    const std::optional<std::regex> reference = Reference(pattern);
    ASSERT_EQ(condition.has_value(), reference.has_value()) << pattern;
    if (!condition) return;
    for (const std::string& text : texts) {
        ASSERT_EQ(condition->Matches(text), std::regex_match(text, *reference))
            << "pattern " << pattern << " on \"" << text << "\"";
    }
}

std::string RandomText(std::mt19937& random, const std::string& alphabet, size_t max_length) {
    std::string text;
    const size_t length = random() % (max_length + 1);
    for (size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    return text;
}

// Texts over bytes that the generated patterns care about, a high byte of a
// UTF-8 text and the line ends that '.' refuses among them.
const std::string kTextAlphabet = std::string("ab-_ 1.\n") + "\xc3\xa9" + "\r";

std::vector<std::string> SomeTexts(std::mt19937& random) {
    std::vector<std::string> texts = {""};
    for (int i = 0; i < 24; ++i) texts.push_back(RandomText(random, kTextAlphabet, 7));
    return texts;
}

// A random pattern of the grammar the conditions take.
class PatternMaker {
public:
    explicit PatternMaker(std::mt19937& random) : random_(random) {}

    std::string Disjunction(int depth) {
        std::string out = Alternative(depth);
        while (random_() % 4 == 0) out.append("|").append(Alternative(depth));
        return out;
    }

private:
    std::string Pick(const std::vector<const char*>& choices) {
        return choices[random_() % choices.size()];
    }

    std::string Alternative(int depth) {
        std::string out;
        const int terms = static_cast<int>(random_() % 4);
        for (int i = 0; i < terms; ++i) out += Term(depth);
        return out;
    }

    std::string Term(int depth) {
        if (random_() % 8 == 0) return Pick({"^", "$", "\\b", "\\B"});
        std::string atom = Atom(depth);
        if (random_() % 3 != 0) return atom;
        std::string quantifier =
            Pick({"*", "+", "?", "{0}", "{1}", "{2}", "{0,1}", "{1,3}", "{2,}", "{0,}"});
        if (random_() % 4 == 0) quantifier += "?";
        return atom + quantifier;
    }

    std::string Atom(int depth) {
        switch (random_() % 7) {
            case 0:
                if (depth < 3) return Pick({"(", "(?:"}) + Disjunction(depth + 1) + ")";
                [[fallthrough]];
            case 1:
                return Class();
            case 2:
                return Pick({".", "\\d", "\\D", "\\w", "\\W", "\\s", "\\S"});
            case 3:
                return Pick(
                    {"\\.", "\\-", "\\n", "\\x61", "\\x2d", "\\t", "\\r", "\\\\", "]", "}"});
            default:
                return Pick({"a", "b", "-", "_", " ", "1", "\xc3", "\xa9"});
        }
    }

    std::string Class() {
        std::string out = random_() % 3 == 0 ? "[^" : "[";
        const int items = static_cast<int>(random_() % 4);
        for (int i = 0; i < items; ++i) {
            out += Pick({"a", "b", "-", "_", "a-c", "0-9", "--/", "\\d", "\\w", "\\s", "\\S",
                         "[:alpha:]", "[:space:]", "[:punct:]", "\\]", "\\b", "\\n", ".", "^"});
        }
        return out + "]";
    }

    std::mt19937& random_;
};

TEST(TagConditionTest, MatchesWholeValuesOnly) {
    struct Case {
        const char* pattern;
        const char* value;
        bool matches;
    } cases[] = {
        {"eu.*", "eu-west", true},
        {"eu.*", "xeu", false},  // a search would find it
        {"eu", "eu-west", false},
        {"eu|us", "us", true},
        {"eu|us", "eus", false},
        {"(eu|us)-(west|east)[0-9]+", "us-east12", true},
        {"(eu|us)-(west|east)[0-9]+", "us-east", false},
        {".*", "", true},
        {"a+", "", false},
        {"x{2,3}", "xxxx", false},
        {"x{2,}", "xxxx", true},
        {"[^,]+", "a,b", false},
        {"\\bon\\b.*", "on air", true},
        {"\\bon\\b.*", "online", false},
        {"prod\\.(a|b)", "prod.a", true},
        {"prod\\.(a|b)", "prodxa", false},
        {"^eu$", "eu", true},
        {"caf\xc3\xa9", "caf\xc3\xa9", true},  // UTF-8 text compares byte by byte
        {"[[:upper:]][[:digit:]]", "A7", true},
        {"\\x41", "A", true},
        {"Eu", "eu", false},  // case-sensitive
    };
    for (const auto& c : cases) {
        const std::optional<TagCondition> condition = TagCondition::Compile(c.pattern);
        ASSERT_TRUE(condition) << c.pattern;
        EXPECT_EQ(condition->Matches(c.value), c.matches) << c.pattern << " on " << c.value;
    }
}

TEST(TagConditionTest, MalformedPatternsAreRefusedAsStdRegexRefusesThem) {
    const char* malformed[] = {
        "(",     ")",    "a)",    "(a",         "[",         "[a",    "[^",     "*",        "+a",
        "a|*",   "(*)",  "a{",    "{",          "a{1",       "a{,2}", "a{2,1}", "a{1,2,3}", "^*",
        "$+",    "\\b*", "[z-a]", "[\\d-z]",    "[a-\\w]",   "\\",    "a\\",    "\\x4",     "\\xg1",
        "[\\B]", "(?",   "(?a)",  "[[:nope:]]", "[[:alpha]", "[[=a]", "[[.a]",
    };
    for (const char* pattern : malformed) {
        EXPECT_FALSE(TagCondition::Compile(pattern)) << pattern;
        EXPECT_FALSE(Reference(pattern)) << "std::regex takes " << pattern;
    }
}

TEST(TagConditionTest, ConstructsOutsideTheGrammarAreRefused) {
    // Patterns std::regex takes but a condition does not: a condition using one
    // is refused at registration rather than matched differently.
    const char* refused[] = {
        "(a)\\1",
        "(?=a)a",
        "(?!b)a",
        "\\cA",
        "\\u0041",
        "\\01",
        "a**",
        "a+*",
        "a?{2}",
        "a{2}?{2}",
        "[[=a=]]",
        "[[.a.]]",
        // More than a condition's program may hold.
        "(a{200}){200}",
    };
    for (const char* pattern : refused) EXPECT_FALSE(TagCondition::Compile(pattern)) << pattern;
}

TEST(TagConditionTest, AgreesWithStdRegexOnChosenPatterns) {
    std::mt19937 random(7);
    const char* patterns[] = {
        "",
        "|",
        "a|",
        "()",
        "(?:)",
        "[]",
        "[^]",
        "[]a]",
        "]",
        "}",
        "a^",
        "$a",
        "^$",
        "\\b",
        "\\B",
        "a\\b-",
        "a\\B-",
        "[\\b]",
        "[a-]",
        "[-a]",
        "[\\w-]",
        "[a-z-9]",
        "[--/]",
        "[[]",
        "[a[]",
        "[\\^]",
        "[a^]",
        "\\k",
        "\\-",
        "\\0",
        "[\\0]",
        ".",
        "[.]",
        "[$]",
        "(a|)+",
        "(a*)*",
        "(a*)+b",
        "(?:a|b)*c",
        "a{0}",
        "a{0}b",
        "x*?",
        "a{1,}?",
        "a??",
        "[[:alpha:]]",
        "[^[:alpha:]]",
        "[[:punct:]]",
        "[[:cntrl:]]",
        "[[:print:]]",
        "[[:graph:]]",
        "[[:xdigit:]]",
        "[[:blank:]]",
        "[[:space:]]",
        "[[:alnum:]]",
        "[[:lower:]]",
        "\\s",
        "\\S",
        "\\w",
        "\\W",
        "\\d",
        "\\D",
        "[\\s\\d]",
        "[^\\D]",
        "[\\W\\d]",
        "\\x80",
        "[\\x80-\\xff]",
        "[\\x00-\\x7f]",
        "\\xFf",
        "a{01}",
    };
    for (const char* pattern : patterns) {
        ASSERT_TRUE(TagCondition::Compile(pattern)) << pattern;
        std::vector<std::string> texts = SomeTexts(random);
        for (int c = 0; c < 256; ++c) texts.emplace_back(1, static_cast<char>(c));
        texts.emplace_back(std::string("\0", 1));
        ExpectSameAsRegex(pattern, texts);
        if (HasFailure()) break;
    }
}

TEST(TagConditionTest, AgreesWithStdRegexOnRandomPatterns) {
    std::mt19937 random(12345);
    PatternMaker maker(random);
    for (int round = 0; round < 1200; ++round) {
        ExpectSameAsRegex(maker.Disjunction(0), SomeTexts(random));
        if (HasFailure()) break;
    }
}

// Strings of pattern characters, most of them malformed: whatever a
// condition takes, std::regex takes too, and reads the same way.
TEST(TagConditionTest, WhatItTakesOfRandomPatternTextStdRegexReadsTheSame) {
    const std::string alphabet = "ab-:,01()[]{}|*+?^$.\\dwsbB";
    std::mt19937 random(99);
    for (int round = 0; round < 6000; ++round) {
        const std::string pattern = RandomText(random, alphabet, 8);
        if (!TagCondition::Compile(pattern)) continue;
        ASSERT_TRUE(Reference(pattern)) << pattern;
        ExpectSameAsRegex(pattern, SomeTexts(random));
        if (HasFailure()) break;
    }
}

TEST(TagConditionTest, LongValuesAndNestedLoopsStayCheap) {
    // std::regex recurses per byte here and overflows the stack; a
    // backtracking matcher takes exponential time on the second pattern.
    const std::string long_value = std::string(1 << 20, 'a') + "b";
    EXPECT_TRUE(TagCondition::Compile("(a|c)*b")->Matches(long_value));
    EXPECT_FALSE(TagCondition::Compile("(a*)*c")->Matches(std::string(5000, 'a')));
    EXPECT_TRUE(TagCondition::Compile("a{1000}")->Matches(std::string(1000, 'a')));
    EXPECT_FALSE(TagCondition::Compile("a{1000}")->Matches(std::string(999, 'a')));
}

}  // namespace
