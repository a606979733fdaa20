// The web UI session identifier: parsing cookie values, comparing, copying
// and generating.
#include "sync/http/webui_guid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "tests/support/soft_assert.h"

namespace {

const char kValid[] = "a0B1c2D3e4F5g6H7i8J9";

// The text on the heap at its exact size, so a read past its zero byte
// is caught.
std::unique_ptr<char[]> Exact(const std::string& text) {
    // The extra byte holds the terminating zero, which c_str() supplies, so even an empty text
    // gets a one-byte array.
    std::unique_ptr<char[]> copy(new char[text.size() + 1]);
    std::memcpy(copy.get(), text.c_str(), text.size() + 1);
    return copy;
}

TEST(WebUIGuidTest, ParseTakesExactlyTheIdentifierForm) {
    const std::string twenty = kValid;
    const struct {
        const char* name;
        std::string text;
        bool accepted;
    } cases[] = {
        {"20 characters", twenty, true},
        {"20 characters and more cookies", twenty + "; other=1", true},
        {"20 characters and a bare ;", twenty + ";", true},
        {"every alphabet end", "09azAZ09azAZ09azAZ09", true},
        {"19 characters", twenty.substr(0, 19), false},
        {"21 characters", twenty + "x", false},
        {"then a space", twenty + " ", false},
        {"then a carriage return", twenty + "\r\n", false},
        {"empty", "", false},
        {"with -", "a0B1c2D3e4-5g6H7i8J9", false},
        {"with _", "_0B1c2D3e4F5g6H7i8J9", false},
        {"with +", "a0B1c2D3e4F5g6H7i8J+", false},
        {"with /", "a0B1c2D3e/F5g6H7i8J9", false},
        {"with =", "a0B1c2D3e4F5g6H7i8=9", false},
        {"with a byte above ASCII", "a0B1c2D3e4F5g6H7i8J\xC3", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WebUIGuid guid;
        // The guid starts with a known value, so a refused Parse must be seen to leave it
        // unchanged: after the 19-character case it still reads as twenty z's.
        ASSERT_TRUE(guid.Parse("zzzzzzzzzzzzzzzzzzzz"));
        auto text = Exact(c.text);
        EXPECT_EQ(guid.Parse(text.get()), c.accepted);
        // An accepted text is cut at 20 characters: with "; other=1" behind it, only the
        // identifier is kept.
        const std::string expected = c.accepted ? c.text.substr(0, 20) : "zzzzzzzzzzzzzzzzzzzz";
        EXPECT_EQ(std::string(guid.c_str()), expected);
    }
    WebUIGuid guid;
    EXPECT_FALSE(guid.Parse(nullptr));
    EXPECT_STREQ(guid.c_str(), "");
}

TEST(WebUIGuidTest, EqualityAndCopies) {
    WebUIGuid empty, other_empty, set, same;
    EXPECT_TRUE(empty == other_empty);
    ASSERT_TRUE(set.Parse(kValid));
    ASSERT_TRUE(same.Parse(kValid));
    EXPECT_TRUE(set == same);
    EXPECT_TRUE(set == kValid);
    EXPECT_FALSE(empty == set);
    WebUIGuid last_differs;
    // Only the twentieth character differs, 8 instead of 9, so a comparison that stopped one
    // character short would wrongly call the two equal.
    ASSERT_TRUE(last_differs.Parse("a0B1c2D3e4F5g6H7i8J8"));
    EXPECT_FALSE(set == last_differs);

    WebUIGuid copy(set);
    EXPECT_TRUE(copy == set);
    WebUIGuid assigned;
    assigned = set;
    EXPECT_STREQ(assigned.c_str(), kValid);
    // The reference names the same object, so the next line assigns the guid to itself. An
    // assignment that cleared its target before copying would lose the text here.
    WebUIGuid& self = assigned;
    assigned = self;
    EXPECT_STREQ(assigned.c_str(), kValid);
    assigned = empty;
    EXPECT_STREQ(assigned.c_str(), "");

    ExpectSoftAssert expected("webui_guid.cc");
    // The cast gives the null the type const char*, so this is a comparison with text, as with
    // kValid above, and it must yield false.
    EXPECT_FALSE(set == static_cast<const char*>(nullptr));
}

TEST(WebUIGuidTest, GeneratedIdentifiersAreFreshAndFromTheAlphabet) {
    std::set<std::string> seen;
    std::set<char> characters;
    // 500 identifiers of 20 characters give the 10,000 draws counted below. With even draws, the
    // chance that one of the 62 characters is missing is negligible.
    for (int i = 0; i < 500; ++i) {
        WebUIGuid guid;
        ASSERT_TRUE(guid.Generate());
        const std::string text = guid.c_str();
        ASSERT_EQ(text.size(), WebUIGuid::kLength);
        for (char c : text) {
            // strchr would also find the terminating zero, but text was built from c_str() and so
            // cannot contain one.
            ASSERT_NE(std::strchr(WebUIGuid::kAlphabet, c), nullptr) << text;
            characters.insert(c);
        }
        // insert reports false in second when the text is already in the set, so a repeated
        // identifier fails here.
        EXPECT_TRUE(seen.insert(text).second) << text;
        // What a generated identifier looks like is what a cookie gives back.
        WebUIGuid parsed;
        EXPECT_TRUE(parsed.Parse((text + "; x=1").c_str()));
        EXPECT_TRUE(parsed == guid);
    }
    // 10,000 draws leave no character of the alphabet out.
    EXPECT_EQ(characters.size(), 62u);
}

}  // namespace
