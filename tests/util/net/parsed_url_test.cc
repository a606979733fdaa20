#include "sync/util/net/parsed_url.h"

#include <gtest/gtest.h>

#include <cstdint>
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
        {"https://host:65535/", true, "https", "host", 65535, true, "/"},
        {"http://host:00080/", true, "http", "host", 80, true, "/"},
        {"http://[::1]:8080/p", true, "http", "[::1]", 8080, true, "/p"},
        {"http://[ABCD::1]", true, "http", "[abcd::1]", 80, false, ""},
        {"ftp://h", true, "ftp", "h", 80, false, ""},
        // Port 0, or one beyond 16 bits (never cut to its low bits).
        {"http://host:0/x", false, "http", "", 0, true, ""},
        {"http://host:131072/x", false, "http", "", 0, true, ""},
        {"https://host:65537/", false, "https", "", 0, true, ""},
        {"http://host:70000/", false, "http", "", 0, true, ""},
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
        EXPECT_EQ(url.port_given, c.port_given) << c.text;
        EXPECT_EQ(url.path, c.path) << c.text;
        if (!c.valid) {
            EXPECT_TRUE(url.params.empty()) << c.text;
            EXPECT_FALSE(url.has_credentials) << c.text;
        }
    }
}

TEST(ParsedUrlTest, CredentialsBecomeABasicAuthorization) {
    ParsedUrl url("http://user:pa@ss@host/x");
    ASSERT_TRUE(url.valid);
    EXPECT_EQ(url.user_info, "user:pa@ss");
    EXPECT_TRUE(url.has_credentials);
    EXPECT_EQ(url.authorization, "dXNlcjpwYUBzcw==");
    EXPECT_EQ(url.host, "host");
    EXPECT_EQ(url.ToString(), "http://user:pa@ss@host/x");
    EXPECT_EQ(url.GetBaseUrl(), "http://user:pa@ss@host/");

    ParsedUrl plain("http://host/x");
    plain.SetAuthorization("dG9rZW4=");
    EXPECT_TRUE(plain.has_credentials);
    EXPECT_EQ(plain.authorization, "dG9rZW4=");
    EXPECT_EQ(plain.user_info, "");
}

TEST(ParsedUrlTest, ParameterSegments) {
    ParsedUrl url("http://h/p?a&b=&c=1=2&&d=x#y");
    ASSERT_TRUE(url.valid);
    EXPECT_EQ(url.query_separator, '?');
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
        EXPECT_EQ(url.params[i].no_value, want[i].name_only) << i;
    }
    EXPECT_EQ(url.GetQueryString(), "a&b=&c=1=2&&d=x#y");
    EXPECT_EQ(url.ToString(), "http://h/p?a&b=&c=1=2&&d=x#y");

    // A trailing '&' adds nothing.
    EXPECT_EQ(ParsedUrl("http://h/?a=1&").params.size(), 1u);
}

TEST(ParsedUrlTest, ParametersAfterAHashReadLikeAQuery) {
    ParsedUrl hashed("link://share.example/#f=Docs&t=1");
    ParsedUrl queried("link://share.example/?f=Docs&t=1");
    ASSERT_TRUE(hashed.valid);
    EXPECT_EQ(hashed.query_separator, '#');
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
    EXPECT_EQ(url.GetQueryString(), "a=x%20y&b=2&c%20d=%26");

    url.AddFlag("b", false);
    url.AddFlag("e", false);
    url.AddFlag("", false);
    EXPECT_EQ(url.GetQueryString(), "a=x%20y&b&c%20d=%26&e");
    // The flag's stored value stays and comes back once it has a value again.
    std::string out;
    ASSERT_TRUE(url.GetParam("b", out, false));
    EXPECT_EQ(out, "");
    url.AddParam("b", "3", false);
    EXPECT_EQ(url.GetQueryString(), "a=x%20y&b=3&c%20d=%26&e");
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
    EXPECT_EQ(moved.query_separator, '#');
}

// Texts that read and write back byte for byte.
TEST(ParsedUrlTest, RoundTripsEveryPart) {
    const char* texts[] = {
        "http://host",
        "https://example.com/",
        "http://user:secret@host/p",
        "https://user:@host:8443/a/b?x=1",
        "http://:pw@host/",
        "http://u:p@[fe80::1]:9000/x?y=2",
        "http://[::1]",
        "http://[2001:db8::7]:65535/",
        "http://10.0.0.1:1/",
        "http://host:80/",  // the default port, given in the text, stays
        "https://host:443/a%20b/c",
        "http://host/p?a=1&b=two&c",
        "http://host/p?a=1&&b&c=",
        "http://host/p?q=a%2Fb+c&r=%E2%82%AC",
        "http://host/p?x=1#frag",
        "link://Share.Example/#f=Docs&t=1",
        "ftp://Host:21/dir/file.txt",
    };
    for (const char* text : texts) {
        ParsedUrl url(text);
        ASSERT_TRUE(url.valid) << text;
        EXPECT_EQ(url.error, UrlError::kNone) << text;
        EXPECT_EQ(url.ToString(), text);
        // And the text written back reads to the same parts.
        ParsedUrl again(url.ToString());
        EXPECT_EQ(again.host, url.host) << text;
        EXPECT_EQ(again.port, url.port) << text;
        EXPECT_EQ(again.user_info, url.user_info) << text;
        EXPECT_EQ(again.path, url.path) << text;
        EXPECT_EQ(again.GetQueryString(), url.GetQueryString()) << text;
    }
}

TEST(ParsedUrlTest, ReadsTheDocumentedExample) {
    ParsedUrl url("HTTP://MyHost/A/b?x=1&y=two");
    ASSERT_TRUE(url.valid);
    EXPECT_EQ(url.scheme, "http");
    EXPECT_EQ(url.host, "myhost");
    EXPECT_EQ(url.port, 80);
    EXPECT_FALSE(url.port_given);
    EXPECT_EQ(url.path, "/A/b");
    EXPECT_EQ(url.query_separator, '?');
    ASSERT_EQ(url.params.size(), 2u);
    EXPECT_EQ(url.params[0].name, "x");
    EXPECT_EQ(url.params[0].value, "1");
    EXPECT_EQ(url.params[1].name, "y");
    EXPECT_EQ(url.params[1].value, "two");
    EXPECT_EQ(url.ToString(), "http://myhost/A/b?x=1&y=two");
    EXPECT_EQ(url.GetPathAndQuery(), "/A/b?x=1&y=two");

    ParsedUrl bare("https://host");
    EXPECT_TRUE(bare.https);
    EXPECT_EQ(bare.port, 443);
    EXPECT_EQ(bare.query_separator, ParsedUrl::kNoSeparator);
    EXPECT_EQ(bare.GetPathAndQuery(), "");
    EXPECT_EQ(bare.ToString(), "https://host");
}

TEST(ParsedUrlTest, AQueryRightAfterTheHostOrPort) {
    // Without a port the host run takes the '?' and what follows.
    ParsedUrl in_host("http://host?a=1");
    ASSERT_TRUE(in_host.valid);
    EXPECT_EQ(in_host.host, "host?a=1");
    EXPECT_EQ(in_host.path, "");
    EXPECT_TRUE(in_host.params.empty());

    ParsedUrl after_port("http://host:81?a=1");
    ASSERT_TRUE(after_port.valid);
    EXPECT_EQ(after_port.path, "");
    ASSERT_EQ(after_port.params.size(), 1u);
    EXPECT_EQ(after_port.params[0].value, "1");
    ExpectSoftAssert no_path("sync/util/net/parsed_url.cc");
    EXPECT_EQ(after_port.GetPathAndQuery(), "?a=1");
    EXPECT_EQ(no_path.count(), 1);
}

TEST(ParsedUrlTest, LeadingEmptyParametersAreNotWrittenBack) {
    ParsedUrl url("http://h/p?&a");
    ASSERT_EQ(url.params.size(), 2u);
    EXPECT_EQ(url.params[0].name, "");
    EXPECT_TRUE(url.params[0].no_value);
    EXPECT_EQ(url.params[1].name, "a");
    EXPECT_EQ(url.GetQueryString(), "a");
}

TEST(ParsedUrlTest, EncodesAndDecodesParameters) {
    ParsedUrl url("http://h/p?v=a+b%41&v=second&flag");
    std::string out;
    ASSERT_TRUE(url.GetParam("v", out, true));
    EXPECT_EQ(out, "a bA");
    url.AddParam("flag", "a b/c", true);
    EXPECT_EQ(url.GetQueryString(), "v=a+b%41&v=second&flag=a%20b%2Fc");
    ASSERT_TRUE(url.GetParam("flag", out, true));
    EXPECT_EQ(out, "a b/c");
}

struct BadCase {
    std::string text;
    UrlError error;
};

// Texts the pattern would admit but no request may carry, and texts outside
// the pattern: each is refused with its own reason and leaves nothing behind
// that a caller could connect to.
TEST(ParsedUrlTest, RefusesBadInputWithItsError) {
    const std::string long_host(256, 'h');
    const std::string long_user(256, 'u');
    const BadCase cases[] = {
        {std::string("http://ho\0st/", 14), UrlError::kControlCharacter},
        {std::string("http://host/p\0", 14), UrlError::kControlCharacter},
        {"http://host/p\r\nX-Injected: 1", UrlError::kControlCharacter},
        {"http://host\n/", UrlError::kControlCharacter},
        {"http://host/?a=1\r", UrlError::kControlCharacter},
        {"http://u\n:p@host/", UrlError::kControlCharacter},
        {"http://" + long_host + "/", UrlError::kHostTooLong},
        {"http://" + long_user + ":p@host/", UrlError::kUserNameTooLong},
        {"http://host:0/", UrlError::kBadPort},
        {"http://host:65536/", UrlError::kBadPort},
        {"http://host:99999999999999999999/", UrlError::kBadPort},
        {"http://[::1]:0", UrlError::kBadPort},
        {"http//host/", UrlError::kNoMatch},
        {"http://ho st/", UrlError::kNoMatch},
        {"", UrlError::kNoMatch},
    };
    for (const BadCase& c : cases) {
        ParsedUrl url(c.text);
        EXPECT_FALSE(url.valid) << c.text;
        EXPECT_EQ(url.error, c.error) << c.text;
        EXPECT_STRNE(UrlErrorText(url.error), UrlErrorText(UrlError::kNone));
        EXPECT_EQ(url.host, "") << c.text;
        EXPECT_EQ(url.user_info, "") << c.text;
        EXPECT_EQ(url.authorization, "") << c.text;
        EXPECT_TRUE(url.params.empty()) << c.text;
    }
    // At the limits the names are taken.
    const std::string host(255, 'h');
    const std::string user(255, 'u');
    ParsedUrl at_limit("http://" + user + ":p@" + host + ":65535/");
    EXPECT_TRUE(at_limit.valid);
    EXPECT_EQ(at_limit.host, host);
    EXPECT_EQ(at_limit.port, 65535);
}

}  // namespace
