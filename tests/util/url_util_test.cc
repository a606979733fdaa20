/*
 * Pins down helpers for URLs, hex, addresses, paths and key-value texts, largely through tables of
 * inputs and expected outputs. Some helpers edit the caller's buffer, so literals are first copied
 * into a std::string; others return memory that the caller must free, which Owned does after
 * copying it. Where a null argument counts as a caller error, the call stands under an
 * ExpectSoftAssert naming the source file. The unique-path and canonical-join tests use real
 * entries in a temporary folder.
 */
#include "sync/util/url_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "tests/support/soft_assert.h"
#include "tests/support/temp_folder.h"

namespace {

// Takes ownership of a text returned by a helper: it copies the text and then frees it, so a check
// fits in one expression without a leak. Null becomes "<null>", because building a std::string
// from a null pointer is undefined; free accepts null.
std::string Owned(char* text) {
    std::string copy = text ? text : "<null>";
    free(text);
    return copy;
}

TEST(UrlUtilTest, DecodesInPlace) {
    struct Case {
        const char* in;
        std::string out;
    } cases[] = {
        {"a+b%20c%2", "a b c%2"}, {"%41%6a", "Aj"}, {"%4A%4a", "JJ"},   {"%", "%"},
        {"x%4", "x%4"},           {"", ""},         {"100%25", "100%"},
    };
    for (const auto& c : cases) {
        std::string buffer = c.in;
        // Decoding never needs more room than its input, so the string's own buffer is enough. The
        // std::string keeps its old size, which is why the result is read through c_str() up to
        // the new terminator.
        size_t length = UrlDecodeInPlace(buffer.data());
        EXPECT_EQ(std::string(buffer.c_str()), c.out) << c.in;
        EXPECT_EQ(length, c.out.size()) << c.in;
    }
    // A '%' followed by two characters that are not hex becomes one byte, while a '%' with fewer
    // than two characters after it stays as text, as in "x%4" above.
    std::string odd = "%zz";
    EXPECT_EQ(UrlDecodeInPlace(odd.data()), 1u);  // consumed, not an error
}

TEST(UrlUtilTest, DecodeStopsAtDecodedNul) {
    std::string text = "ab%00cd";
    // This overload also shrinks the string to the returned length: the decoded NUL ends the text
    // after "ab", and "cd" is dropped.
    EXPECT_EQ(UrlDecode(text), 2u);
    EXPECT_EQ(text, "ab");
    std::string plain = "a+b";
    UrlDecode(plain);
    EXPECT_EQ(plain, "a b");
}

TEST(UrlUtilTest, EscapesSpaces) {
    size_t length = 0;
    char* escaped = EscapeSpaces("a b", &length);
    // The space grows from one character to three, so the length is 1 + 3 + 1 = 5.
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(Owned(escaped), "a%20b");
    EXPECT_EQ(EscapeSpacesString("  x"), "%20%20x");
    EXPECT_EQ(EscapeSpacesString("none"), "none");
}

TEST(UrlUtilTest, RecognisesLinks) {
    const char* https = "HTTPS://x";
    // A match returns the very pointer passed in, so this compares addresses, not texts.
    EXPECT_EQ(IsWebLink(https), https);
    EXPECT_NE(IsWebLink("http://a"), nullptr);
    // The scheme is matched in any letter case, but the '?' belongs to it: "magnet:xt" is refused
    // below.
    EXPECT_NE(IsWebLink("Magnet:?xt=1"), nullptr);
    EXPECT_EQ(IsWebLink("magnet:xt"), nullptr);
    EXPECT_EQ(IsWebLink("ftp://x"), nullptr);
    EXPECT_EQ(IsWebLink(nullptr), nullptr);
    EXPECT_TRUE(IsUdpLink("udp://t:80"));
    EXPECT_TRUE(IsUdpLink("UDP://t"));
    EXPECT_FALSE(IsUdpLink("udp:/t"));
    EXPECT_FALSE(IsUdpLink(nullptr));
}

TEST(UrlUtilTest, HexToBytes) {
    struct Case {
        const char* text;
        // Counts hex characters, not bytes: 4 characters of "0aFf" give 2 bytes.
        size_t length;
        // Strict mode refuses an odd length, a character that is not hex, and text that goes on
        // past the length. "0a00" with length 2 therefore fails, although its first byte 0x0a has
        // been written by then.
        bool strict;
        bool result;
        // Bytes expected at the front of the output, compared even when the call fails; an empty
        // value skips the comparison.
        std::string bytes;
    } cases[] = {
        {"0aFf", 4, true, true, std::string("\x0a\xff", 2)},
        {"0aF", 3, true, false, ""},
        {"0g", 2, true, false, ""},
        {"0g", 2, false, true, std::string("\x00", 1)},
        {"0a00", 2, true, false, std::string("\x0a", 1)},
        {"0a", 4, true, false, ""},  // shorter than claimed: no read past the end
        {"", 0, true, true, ""},
    };
    for (const auto& c : cases) {
        uint8_t out[8] = {};
        EXPECT_EQ(HexToBytes(out, c.text, c.length, c.strict), c.result) << c.text;
        if (!c.bytes.empty()) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(out), c.bytes.size()), c.bytes) << c.text;
        }
    }
}

TEST(UrlUtilTest, CopiesBytesAndTexts) {
    // The NUL in the middle shows that the copy goes by count and does not stop at a terminator.
    void* copy = MemDup("ab\0c", 4);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(memcmp(copy, "ab\0c", 4), 0);
    free(copy);
    EXPECT_EQ(MemDup(nullptr, 3), nullptr);

    size_t length = 0;
    // The largest size_t as limit takes the whole text. Length counts bytes, and the accented
    // letter has two, so five letters give 6.
    char* utf8 = TStrToUtf8N("h\xc3\xa9llo", &length, static_cast<size_t>(-1));
    EXPECT_EQ(length, 6u);
    EXPECT_EQ(Owned(utf8), "h\xc3\xa9llo");
    utf8 = TStrToUtf8N("abcdef", &length, 3);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(Owned(utf8), "abc");
}

TEST(UrlUtilTest, ParsesIPv4) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t value;
    } cases[] = {
        {"10.0.0.1", true, 0x0A000001},
        {"255.255.255.255", true, 0xFFFFFFFF},
        {"1..2.3", true, 0x01000203},
        {"0.0.0.0", true, 0},
        {"256.1.1.1", false, 0xFFFFFFFF},
        {"1.2.3", false, 0xFFFFFFFF},
        {"1.2.3.4x", false, 0xFFFFFFFF},
        {"1.2.3.4.5", false, 0xFFFFFFFF},
        {"99999999999999999999.1.1.1", false, 0xFFFFFFFF},
        {"", false, 0xFFFFFFFF},
    };
    for (const auto& c : cases) {
        // Starts as the opposite of the expected result, so a call that leaves ok untouched fails
        // the check.
        bool ok = !c.ok;
        EXPECT_EQ(ParseIPv4(c.text, &ok), c.value) << c.text;
        EXPECT_EQ(ok, c.ok) << c.text;
    }
    bool ok = true;
    {
        ExpectSoftAssert no_text("sync/util/url_util.cc");
        EXPECT_EQ(ParseIPv4(nullptr, &ok), 0xFFFFFFFFu);
    }
    EXPECT_FALSE(ok);
}

TEST(UrlUtilTest, ParsesIPv6) {
    bool ok = false;
    auto bytes = ParseIPv6("::1", &ok);
    EXPECT_TRUE(ok);
    // Bytes are in network order: the final 1 sits at index 15 and the leading zeros come first.
    EXPECT_EQ(bytes[15], 1);
    EXPECT_EQ(bytes[0], 0);
    bytes = ParseIPv6("2001:db8::ff00:42:8329", &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(bytes[0], 0x20);
    EXPECT_EQ(bytes[1], 0x01);
    EXPECT_EQ(bytes[15], 0x29);
    ParseIPv6("1.2.3.4", &ok);
    EXPECT_FALSE(ok);
    ParseIPv6("2001:::1", &ok);
    EXPECT_FALSE(ok);
}

TEST(UrlUtilTest, PathPieces) {
    EXPECT_STREQ(PathGetFileName("a/b/c.txt"), "c.txt");
    EXPECT_STREQ(PathGetFileName("plain"), "plain");
    EXPECT_STREQ(PathGetFileName("dir/"), "");
    // A dot counts only after the last slash, and a name without one gives null rather than an
    // empty text.
    EXPECT_EQ(PathGetExtension("dir.x/file"), nullptr);
    EXPECT_STREQ(PathGetExtension("a/b.tar.gz"), "gz");
    EXPECT_EQ(Owned(PathStripExtension("a/b.tar.gz")), "a/b.tar");
    EXPECT_EQ(Owned(PathStripExtension("dir.x/file")), "dir.x/file");
}

TEST(UrlUtilTest, TrimAndCutInPlace) {
    struct Case {
        const char* in;
        // Trimming stops at three characters in these rows: "ab//" keeps one slash as "ab/", while
        // "/abc///" loses all three.
        const char* trimmed;
        // The cut falls at the last slash, but a slash among the first three characters is kept.
        // "/ab/c" gives "/ab", whereas "/a/b" gives "/a/" and "C:/x" gives "C:/".
        const char* cut;
    } cases[] = {
        {"ab//", "ab/", "ab/"},        {"/ab/c", "/ab/c", "/ab"},
        {"/a/b", "/a/b", "/a/"},       {"/a", "/a", "/"},
        {"C:/x", "C:/x", "C:/"},       {"//", "//", "//"},
        {"/abc///", "/abc", "/abc//"}, {"noslash", "noslash", "noslash"},
    };
    for (const auto& c : cases) {
        // Both helpers write into their argument, so each gets its own copy.
        std::string a = c.in, b = c.in;
        EXPECT_STREQ(PathTrimTrailingSlashes(a.data()), c.trimmed) << c.in;
        EXPECT_STREQ(PathCutLastComponent(b.data()), c.cut) << c.in;
    }
}

TEST(UrlUtilTest, WalksPathComponents) {
    const char* cursor = "a//b";
    // The cursor moves past a run of slashes at once, so "a//b" has two components. It becomes
    // null after the last one, and a further call then returns null.
    EXPECT_STREQ(NextPathComponent(&cursor), "a");
    EXPECT_STREQ(NextPathComponent(&cursor), "b");
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(NextPathComponent(&cursor), nullptr);

    cursor = "/x/y/";
    // A leading slash shows up as an empty first component, which tells an absolute path from a
    // relative one; a trailing slash adds nothing.
    EXPECT_STREQ(NextPathComponent(&cursor), "");
    EXPECT_STREQ(NextPathComponent(&cursor), "x");
    EXPECT_STREQ(NextPathComponent(&cursor), "y");
    EXPECT_EQ(NextPathComponent(&cursor), nullptr);

    const char* empty = "";
    EXPECT_EQ(NextPathComponent(&empty), nullptr);
}

TEST(UrlUtilTest, UniquePathSkipsExistingFiles) {
    TempFolder folder;
    ASSERT_TRUE(folder.ok());
    std::string base = folder.Path("log");
    unsigned now = static_cast<unsigned>(time(nullptr));
    std::string first = Owned(MakeUniquePath(base.c_str(), "zip"));
    unsigned n = 0;
    ASSERT_EQ(sscanf(first.c_str() + base.size(), ".%u.zip", &n), 1) << first;
    // The number starts one past the current time; the two seconds of slack cover the clock moving
    // on between time() and the call.
    EXPECT_GE(n, now + 1);
    EXPECT_LE(n, now + 3);
    // Occupy that name and the next: the function moves past both.
    fclose(fopen(first.c_str(), "w"));
    std::string second_name = base + "." + std::to_string(n + 1) + ".zip";
    fclose(fopen(second_name.c_str(), "w"));
    std::string third = Owned(MakeUniquePath(base.c_str(), "zip"));
    unsigned m = 0;
    ASSERT_EQ(sscanf(third.c_str() + base.size(), ".%u.zip", &m), 1);
    EXPECT_GE(m, n + 2);
    ExpectSoftAssert no_base("sync/util/url_util.cc");
    EXPECT_EQ(MakeUniquePath(nullptr, "zip"), nullptr);
}

// Target for the field offsets below. flag starts at 7, neither 0 nor 1, so a flag that was never
// written can be told from one set to false.
struct Record {
    char* name = nullptr;
    char* flag_text = nullptr;
    uint8_t flag = 7;
};

TEST(UrlUtilTest, KeyValueTextStoresCopies) {
    std::string text = "\xEF\xBB\xBFName: x \r\nOther: z\nFlag:true";
    KeyValueField fields[] = {{"Name", offsetof(Record, name)},
                              {"Flag", offsetof(Record, flag_text)}};
    Record record;
    // With no setter, a heap copy of the value goes into the pointer at the field's offset, and
    // the caller frees it. Blanks and the carriage return are trimmed, so " x \r" is stored as
    // "x"; the unlisted key "Other" is passed over.
    ParseKeyValueText(fields, 2, text.data(), text.size(), &record, nullptr);
    ASSERT_NE(record.name, nullptr);
    ASSERT_NE(record.flag_text, nullptr);
    EXPECT_STREQ(record.name, "x");
    EXPECT_STREQ(record.flag_text, "true");
    free(record.name);
    free(record.flag_text);
    // The text is restored afterwards.
    EXPECT_EQ(text, "\xEF\xBB\xBFName: x \r\nOther: z\nFlag:true");
}

TEST(UrlUtilTest, KeyValueTextWithSetterAndEdgeCases) {
    KeyValueField fields[] = {{"Flag", offsetof(Record, flag)}};
    struct Case {
        std::string text;
        uint8_t flag;
    } cases[] = {
        {"Flag:true", 1},
        {"Flag: TRUE \n", 1},
        {"Flag: yes", 0},
        {"flag: true", 7},  // keys are case-sensitive
        // The key runs to the first ':', across the line end: "Junk line\nFlag".
        {"Junk line\nFlag: true", 7},
    };
    for (auto& c : cases) {
        Record record;
        // The setter writes 1 for "true" in either letter case and 0 for another value such as
        // "yes"; a key that does not match leaves 7.
        ParseKeyValueText(fields, 1, c.text.data(), c.text.size(), &record, SetBoolFieldFromText);
        EXPECT_EQ(record.flag, c.flag) << c.text;
    }
    Record untouched;
    std::string text = "Flag: true";
    ParseKeyValueText(fields, 0, text.data(), text.size(), &untouched, SetBoolFieldFromText);
    EXPECT_EQ(untouched.flag, 7);
    EXPECT_TRUE(HasUtf8Bom("\xEF\xBB\xBFx"));
    // Two of the three mark bytes are not enough; the check has to stop at the terminator.
    EXPECT_FALSE(HasUtf8Bom("\xEF\xBB"));
    EXPECT_FALSE(HasUtf8Bom(nullptr));
}

TEST(UrlUtilTest, FormatsWithLength) {
    size_t length = 0;
    char* text = Strfmt_AsprintfLen(&length, "%s-%d", "ab", 42);
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(Owned(text), "ab-42");
}

}  // namespace

namespace {

TEST(UrlUtilTest, CanonicalJoin) {
    TempFolder folder;
    ASSERT_TRUE(folder.ok());
    char resolved[4096];
    // The temporary folder may itself lie behind a link, so the expected paths are built on its
    // resolved form.
    ASSERT_NE(realpath(folder.path().c_str(), resolved), nullptr);
    const std::string& dir = folder.path();
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);

    EXPECT_EQ(JoinCanonicalPath(dir, "sub/../sub"), std::string(resolved) + "/sub");
    EXPECT_EQ(JoinCanonicalPath(dir + "/", "sub"), std::string(resolved) + "/sub");
    // An absolute name stands alone.
    EXPECT_EQ(JoinCanonicalPath("/elsewhere", dir + "/sub"), std::string(resolved) + "/sub");
    EXPECT_EQ(GetCanonicalPathString(dir + "/sub/./"), std::string(resolved) + "/sub");
}

}  // namespace
