#include "sync/util/net/parsed_url.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
// The reference matcher only: g++ 12 reports false "maybe uninitialized"
// warnings inside libstdc++'s regex compiler at -O1.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <string>
#include <vector>

#include "tests/support/soft_assert.h"

namespace {

// The URL pattern as the ECMAScript grammar reads it; the hand-written
// matcher must give the same verdict and the same groups on short texts.
const char kPattern[] =
    "([a-zA-Z]+)://((([^/:]*):([^/:]*))@)?(\\[[a-fA-F0-9\\:]+\\]|[^/\\[\\] \\:]+)"
    "(\\:([0-9]+))?((/[^ #\\?]*)?(\\x3f([^ #]*))?(#([^ ]*))?)";

void ExpectSameAsRegex(const std::string& text) {
    static const std::regex pattern(kPattern, std::regex::ECMAScript);
    std::smatch expected;
    const bool matched = std::regex_match(text, expected, pattern);
    UrlRegex actual(text);
    ASSERT_EQ(actual.Matched(), matched) << text;
    if (!matched) return;
    for (int group = 0; group < UrlRegex::kGroupCount; ++group) {
        EXPECT_EQ(actual.Group(group), expected[group].matched ? expected[group].str() : "")
            << text << " group " << group;
    }
}

TEST(UrlRegexTest, AgreesWithThePatternOnChosenTexts) {
    const char* texts[] = {
        "http://host",
        "http://host/",
        "HTTPS://Host.Example:8443/a/b?x=1&y#frag",
        "sync://a:b@host/p",
        "sync://a:b@c@host/p",  // '@' inside the password
        "sync://a:b@c@host:12/p?q#f",
        "sync://a:@host",  // empty password
        "sync://:@host",
        "sync://a@host",  // no ':' before '@': all host
        "sync://a:b@",    // credentials but no host
        "sync://a:b@h x",
        "http://[::1]:80/x",
        "http://[::1]",
        "http://[::1",
        "http://[g::1]/",
        "http://[]/",
        "http://host?q[1]",  // '[' ends the host run; '?' starts a query
        "http://host#a?b#c",
        "http://host?a#b ",  // trailing space: no match
        "http://ho st/",
        "http://host/a b",
        "http://host:/",
        "http://host:12a/",
        "http://host:12?x",
        "http://host:12#x",
        "http://host::12",
        "h1://host/",
        "://host",
        "http:/host",
        "http://",
        "http:///path",
        "link://x/#f=a&t=1&i=B&s=C",
        "link://x#f=a",
        "a://b?c?d#e#f",
        "a://b/c?d[e]#f[g]",
        "a://x:y@z?w@v",
    };
    for (const char* text : texts) ExpectSameAsRegex(text);
}

TEST(UrlRegexTest, AgreesWithThePatternOnRandomTexts) {
    // Few characters, most of them meaningful to the pattern, so that the
    // backtracking paths (several '@', '?' inside a host run, ports, spaces)
    // come up often.
    const std::string alphabet = "aB9:/@[]?# &=f";
    const std::vector<std::string> prefixes = {"s://", "http://", "https://", "s:/", ""};
    std::mt19937 random(12345);
    for (int round = 0; round < 20000; ++round) {
        std::string text = prefixes[random() % prefixes.size()];
        const size_t length = random() % 14;
        for (size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
        ExpectSameAsRegex(text);
        if (HasFailure()) break;
    }
}

TEST(UrlRegexTest, LongTextsAreMatchedWithoutDeepRecursion) {
    const std::string long_path =
        "http://host/" + std::string(1 << 20, 'a') + "?x=" + std::string(1 << 20, 'b');
    EXPECT_TRUE(UrlRegex(long_path).Matched());
    // Every '@' of the password is a candidate end of the credentials; each
    // try must stay cheap or this text takes minutes.
    const std::string many_ats = "s://u:" + std::string(200000, '@') + " ";
    EXPECT_FALSE(UrlRegex(many_ats).Matched());
    const std::string many_marks = "s://" + std::string(200000, '?') + " ";
    EXPECT_FALSE(UrlRegex(many_marks).Matched());
}

struct FieldCase {
    const char* text;
    bool valid;
    const char* scheme;
    const char* host;
    unsigned port;
    bool port_given;
    const char* path;
};

TEST(ParsedUrlTest, SplitsTheParts) {
    const FieldCase cases[] = {
        {"HTTPS://Example.COM/a", true, "https", "example.com", 443, false, "/a"},
        {"HTTP://Example.COM/a", true, "http", "example.com", 80, false, "/a"},
        {"link://Example.COM/a", true, "link", "Example.COM", 80, false, "/a"},
        {"http://host:443/x", true, "http", "host", 443, true, "/x"},
        {"http://host/x", true, "http", "host", 80, false, "/x"},
        {"https://host:65537/", true, "https", "host", 1, true, "/"},
        {"http://[::1]:8080/p", true, "http", "[::1]", 8080, true, "/p"},
        {"http://[ABCD::1]", true, "http", "[abcd::1]", 80, false, ""},
        {"ftp://h", true, "ftp", "h", 80, false, ""},
        // Port 0 or a multiple of 65536: not a usable address.
        {"http://host:0/x", false, "http", "", 0, true, ""},
        {"http://host:131072/x", false, "http", "", 0, true, ""},
        // Texts outside the pattern leave everything empty.
        {"http://ho st/", false, "", "", 0, false, ""},
        {"host/path", false, "", "", 0, false, ""},
        {"h2://host/", false, "", "", 0, false, ""},
    };
    for (const FieldCase& c : cases) {
        ParsedUrl url(c.text);
        EXPECT_EQ(url.valid, c.valid) << c.text;
        EXPECT_EQ(url.scheme, c.scheme) << c.text;
        EXPECT_EQ(url.https, url.scheme == "https") << c.text;
        EXPECT_EQ(url.host, c.host) << c.text;
        EXPECT_EQ(url.port, c.port) << c.text;
        EXPECT_EQ(url.portGiven, c.port_given) << c.text;
        EXPECT_EQ(url.path, c.path) << c.text;
        if (!c.valid) {
            EXPECT_TRUE(url.params.empty()) << c.text;
            EXPECT_FALSE(url.hasCredentials) << c.text;
        }
    }
}

TEST(ParsedUrlTest, CredentialsBecomeABasicAuthorization) {
    ParsedUrl url("http://user:pa@ss@host/x");
    ASSERT_TRUE(url.valid);
    EXPECT_EQ(url.userInfo, "user:pa@ss");
    EXPECT_TRUE(url.hasCredentials);
    EXPECT_EQ(url.authorization, "dXNlcjpwYUBzcw==");
    EXPECT_EQ(url.host, "host");
    EXPECT_EQ(url.ToString(), "http://user:pa@ss@host/x");
    EXPECT_EQ(url.GetBaseUrl(), "http://user:pa@ss@host/");

    ParsedUrl plain("http://host/x");
    plain.SetAuthorization("dG9rZW4=");
    EXPECT_TRUE(plain.hasCredentials);
    EXPECT_EQ(plain.authorization, "dG9rZW4=");
    EXPECT_EQ(plain.userInfo, "");
}

TEST(ParsedUrlTest, ParameterSegments) {
    ParsedUrl url("http://h/p?a&b=&c=1=2&&d=x#y");
    ASSERT_TRUE(url.valid);
    EXPECT_EQ(url.separator, '?');
    struct Want {
        const char* name;
        const char* value;
        bool name_only;
    } want[] = {{"a", "", true},
                {"b", "", false},
                {"c", "1=2", false},
                {"", "", true},
                {"d", "x#y", false}};
    ASSERT_EQ(url.params.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ(url.params[i].name, want[i].name) << i;
        EXPECT_EQ(url.params[i].value, want[i].value) << i;
        EXPECT_EQ(url.params[i].nameOnly, want[i].name_only) << i;
    }
    EXPECT_EQ(url.GetQuery(), "a&b=&c=1=2&&d=x#y");
    EXPECT_EQ(url.ToString(), "http://h/p?a&b=&c=1=2&&d=x#y");

    // A trailing '&' adds nothing.
    EXPECT_EQ(ParsedUrl("http://h/?a=1&").params.size(), 1u);
}

TEST(ParsedUrlTest, ParametersAfterAHashReadLikeAQuery) {
    ParsedUrl hashed("link://share.example/#f=Docs&t=1");
    ParsedUrl queried("link://share.example/?f=Docs&t=1");
    ASSERT_TRUE(hashed.valid);
    EXPECT_EQ(hashed.separator, '#');
    ASSERT_EQ(hashed.params.size(), queried.params.size());
    for (size_t i = 0; i < hashed.params.size(); ++i) {
        EXPECT_EQ(hashed.params[i].name, queried.params[i].name);
        EXPECT_EQ(hashed.params[i].value, queried.params[i].value);
    }
    EXPECT_EQ(hashed.ToString(), "link://share.example/#f=Docs&t=1");
    EXPECT_EQ(hashed.GetPathAndQuery(), "/#f=Docs&t=1");
}

TEST(ParsedUrlTest, GetParamDecodesOnlyWhenAsked) {
    ParsedUrl url("http://h/?n=%41+b%2&flag&n=second");
    std::string out = "unchanged";
    EXPECT_FALSE(url.GetParam("missing", out, true));
    EXPECT_EQ(out, "unchanged");
    ASSERT_TRUE(url.GetParam("n", out, true));
    EXPECT_EQ(out, "A b%2");
    ASSERT_TRUE(url.GetParam("n", out, false));
    EXPECT_EQ(out, "%41+b%2");
    ASSERT_TRUE(url.GetParam("flag", out, true));
    EXPECT_EQ(out, "");
    EXPECT_FALSE(url.GetParam("N", out, true));
}

TEST(ParsedUrlTest, AddingParametersKeepsTheirOrder) {
    ParsedUrl url("https://h/p?a=1&b=2");
    url.AddParam("a", "x y", true);
    url.AddParam("c d", "&", true);
    url.AddParam("", "ignored", false);
    EXPECT_EQ(url.GetQuery(), "a=x%20y&b=2&c%20d=%26");

    url.AddFlag("b", false);
    url.AddFlag("e", false);
    url.AddFlag("", false);
    EXPECT_EQ(url.GetQuery(), "a=x%20y&b&c%20d=%26&e");
    // The flag's stored value stays and comes back once it has a value again.
    std::string out;
    ASSERT_TRUE(url.GetParam("b", out, false));
    EXPECT_EQ(out, "");
    url.AddParam("b", "3", false);
    EXPECT_EQ(url.GetQuery(), "a=x%20y&b=3&c%20d=%26&e");
}

TEST(ParsedUrlTest, WritesBackWhatItRead) {
    EXPECT_EQ(ParsedUrl("http://host/a/b").ToString(), "http://host/a/b");
    EXPECT_EQ(ParsedUrl("http://host:8080/a").ToString(), "http://host:8080/a");
    // The default port is not written, even for a scheme that is not http.
    EXPECT_EQ(ParsedUrl("ftp://host/a").ToString(), "ftp://host/a");
    EXPECT_EQ(ParsedUrl("http://host").GetBaseUrl(), "http://host");
    EXPECT_EQ(ParsedUrl("http://host:81/a?x").GetBaseUrl(), "http://host:81/");
    EXPECT_EQ(ParsedUrl("http://host/a").GetPathAndQuery(), "/a");
}

TEST(ParsedUrlTest, AQueryWithoutAPathFollowsTheHost) {
    ParsedUrl url("http://host");
    url.AddParam("k", "v", false);
    // Written as it is, and reported: it is no request target.
    ExpectSoftAssert no_path("sync/util/net/parsed_url.cc");
    EXPECT_EQ(url.ToString(), "http://host?k=v");
    EXPECT_EQ(url.GetPathAndQuery(), "?k=v");
    EXPECT_EQ(no_path.count(), 2);
}

TEST(ParsedUrlTest, CopiesAndMovesKeepEveryField) {
    ParsedUrl original("https://u:p@Host:99/x#a=1");
    ParsedUrl copy = original;
    ParsedUrl moved;
    moved = std::move(copy);
    EXPECT_EQ(moved.ToString(), "https://u:p@host:99/x#a=1");
    EXPECT_EQ(moved.authorization, original.authorization);
    EXPECT_TRUE(moved.https);
    EXPECT_TRUE(moved.valid);
    EXPECT_EQ(moved.separator, '#');
}

}  // namespace
