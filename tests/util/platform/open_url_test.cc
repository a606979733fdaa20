/*
 * Checks which addresses may go to the system's opener, and that they reach it unchanged as a
 * single argument. The fixture records the opener's calls, and WaitForCalls returns the argument
 * lists collected so far for comparison. Folders take a separate route through RevealInFinder,
 * which needs an existing absolute path.
 */
#include "sync/util/platform/open_url.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/fake_opener.h"

TEST(IsOpenableUrl, OnlyWebAddresses) {
    struct Case {
        const char* url;
        bool expected;
    };
    const Case cases[] = {
        {"http://example.com", true},
        {"https://example.com/a?b=c#d", true},
        {"HTTPS://Example.com", true},
        {"file:///etc/passwd", false},
        {"vtlsync://x", false},
        {"javascript:alert(1)", false},
        {"ftp://example.com", false},
        {"http:", false},
        {"http://", false},
        {"https:///path", false},
        {"http:/example.com", false},
        {"", false},
        {"-http://x", false},
        {"http://a b", false},
        {"http://a\nb", false},
        {"http://a\x7F", false},
        {"/tmp/file.html", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsOpenableUrl(c.url), c.expected) << c.url;
}

class OpenUrlTest : public FakeOpenerTest {};

TEST_F(OpenUrlTest, OpensWebAddressesAsOneArgument) {
    const std::string url = "https://example.com/a b?x=';rm -rf /;'";
    EXPECT_FALSE(OpenUrl(url)) << "spaces are refused";
    // Contains no space, so it passes the check, yet a shell would expand ${IFS} and run $(id).
    const std::string quoted = "https://example.com/?x=';touch${IFS}pwned;'&y=$(id)";
    ASSERT_TRUE(OpenUrl(quoted));
    EXPECT_EQ(WaitForCalls(1), (Calls{{quoted}}));
    struct stat info {};
    EXPECT_NE(stat((dir_ + "/pwned").c_str(), &info), 0);
}

TEST_F(OpenUrlTest, RefusedSchemesStartNothing) {
    EXPECT_FALSE(OpenUrl("file:///etc/passwd"));
    EXPECT_FALSE(OpenUrl("vtlsync://open?x"));
    EXPECT_FALSE(OpenUrl(""));
    // This accepted call acts as a marker: had a refused one started the opener, the list would
    // hold more than this entry.
    ASSERT_TRUE(OpenUrl("http://example.com/"));
    EXPECT_EQ(WaitForCalls(1), (Calls{{"http://example.com/"}}));
}

TEST_F(OpenUrlTest, RevealShowsTheFolder) {
    mkdir((dir_ + "/folder").c_str(), 0700);
    Put(dir_ + "/folder/file.txt", "x");
    ASSERT_TRUE(RevealInFinder(dir_ + "/folder", {}));
    // Waiting here fixes the order of the two recorded calls.
    WaitForCalls(1);
    // A file is shown by its folder, never opened.
    ASSERT_TRUE(RevealInFinder(dir_ + "/folder/file.txt", {"file.txt"}));
    EXPECT_EQ(WaitForCalls(2), (Calls{{dir_ + "/folder"}, {dir_ + "/folder"}}));

    EXPECT_FALSE(RevealInFinder("relative/path", {}));
    EXPECT_FALSE(RevealInFinder(dir_ + "/missing", {}));
    EXPECT_FALSE(RevealInFinder("", {}));
}

TEST(OpenUrlWithoutOpener, FailsWhenTheOpenerIsMissing) {
    const char* path = getenv("PATH");
    // Copied because setenv may invalidate the pointer from getenv.
    const std::string saved = path ? path : "";
    setenv("PATH", "/nonexistent", 1);
    // Does not abort on failure, so PATH is restored either way.
    EXPECT_FALSE(OpenUrl("https://example.com"));
    setenv("PATH", saved.c_str(), 1);
}
