/*
 * Runs the string helpers against tables of edge cases: UTF-8 checks and decoding, parsing,
 * replacing and escaping, copying into buffers and heap slots, searching, wildcard matching and
 * in-place cutting. Table loops use EXPECT rather than ASSERT, so one bad row does not hide the
 * others. Where a helper reports a caller error, the call sits in the scope of an ExpectSoftAssert
 * that names the source file the report comes from. Several helpers return heap memory, which the
 * tests release with free(), as callers must.
 */
#include "sync/util/string/string_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/soft_assert.h"

namespace {

struct Utf8Case {
    const char* name;
    std::string bytes;
    bool valid;
};

TEST(StringUtilUtf8, ValidityTable) {
    // IsValidUtf8() refuses U+10FFFF, although the next test shows Utf8DecodeSequence() accepting
    // the same four bytes. The rows hold no NUL because the check takes a C string and would stop
    // there.
    const Utf8Case cases[] = {
        {"empty", "", true},
        {"ascii", "plain/text.txt", true},
        {"two-byte e-acute", "\xC3\xA9", true},
        {"three-byte euro", "\xE2\x82\xAC", true},
        {"four-byte emoji", "\xF0\x9F\x98\x80", true},
        {"U+10FFFE", "\xF4\x8F\xBF\xBE", true},
        {"lone lead", "\xC3", false},
        {"lead then ascii", "\xC3(", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"lone continuation", "\x80", false},
        {"truncated at end", "ab\xE2\x82", false},
        {"FE byte", "\xFE", false},
        // Overlong forms of '/' and '.', which would slip past path checks.
        {"overlong slash 2", "\xC0\xAF", false},
        {"overlong dot 3", "a\xE0\x80\xAE", false},
        {"overlong slash 4", "\xF0\x80\x80\xAF", false},
        {"overlong C1", "\xC1\xBF", false},
        {"five-byte form", "\xF8\x88\x80\x80\x80", false},
        {"six-byte form", "\xFC\x84\x80\x80\x80\x80", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsValidUtf8(c.bytes.c_str()), c.valid) << c.name;
        // 7 is neither result, so the flag check fails unless Utf8CheckCopy() writes 0 or -1.
        // Invalid bytes are copied unchanged; the flag alone reports them.
        int flag = 7;
        std::string copy = Utf8CheckCopy(c.bytes, &flag);
        EXPECT_EQ(copy, c.bytes) << c.name;
        EXPECT_EQ(flag, c.valid ? 0 : -1) << c.name;
    }
    EXPECT_FALSE(IsValidUtf8(nullptr));
}

TEST(StringUtilUtf8, DecodeSequence) {
    struct Case {
        std::string bytes;
        bool ok;
        uint32_t value;
    };
    // A rejected sequence still stores the bits it gathered: C0 AF gives 0 << 6 | 0x2F = 0x2F, a
    // value that fits in one byte and is refused as overlong. The accepted euro sign E2 82 AC
    // gives 2 << 12 | 2 << 6 | 0x2C = 0x20AC.
    const Case cases[] = {
        {"A", true, 0x41},
        {"\xC3\xA9", true, 0xE9},
        {"\xE2\x82\xAC", true, 0x20AC},
        {"\xF4\x8F\xBF\xBF", true, 0x10FFFF},
        {"\xC0\xAF", false, 0x2F},            // overlong '/'
        {"\xE0\x80\xAE", false, 0x2E},        // overlong '.'
        {"\xF0\x8F\xBF\xBF", false, 0xFFFF},  // overlong in four bytes
        {"\xF4\x90\x80\x80", false, 0x110000},
        {"\xC3(", false, 0x3},  // bits gathered before the bad byte
    };
    for (const auto& c : cases) {
        uint32_t value = 0xDEADBEEF;
        EXPECT_EQ(Utf8DecodeSequence(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                     static_cast<int>(c.bytes.size()), &value),
                  c.ok)
            << c.bytes;
        EXPECT_EQ(value, c.value) << c.bytes;
    }
    uint32_t value = 0;
    const uint8_t five[] = {0xF8, 0x88, 0x80, 0x80, 0x80};
    EXPECT_FALSE(Utf8DecodeSequence(five, 5, &value));
    const uint8_t two[] = {0xC3, 0xA9};
    // The array holds two bytes, so the length has to be compared with the lead byte before a
    // third byte is read.
    EXPECT_FALSE(Utf8DecodeSequence(two, 3, &value));  // lead announces 2, not 3
}

TEST(StringUtilUtf8, LeadClassification) {
    const struct {
        uint8_t byte;
        // sequence is the length a byte announces as the first of a character, 0 for a
        // continuation byte and for FE and FF. lead counts the leading one bits with a minimum of
        // 1: 0x80 gives 1, 0xFE gives 7. Neither says that the byte is valid: C0 yields 2 although
        // the validity table refuses it.
        int sequence, lead;
    } cases[] = {{0x00, 1, 1}, {0x7F, 1, 1}, {0x80, 0, 1}, {0xBF, 0, 1}, {0xC0, 2, 2}, {0xDF, 2, 2},
                 {0xE0, 3, 3}, {0xEF, 3, 3}, {0xF0, 4, 4}, {0xF7, 4, 4}, {0xF8, 5, 5}, {0xFB, 5, 5},
                 {0xFC, 6, 6}, {0xFD, 6, 6}, {0xFE, 0, 7}, {0xFF, 0, 8}};
    for (const auto& c : cases) {
        EXPECT_EQ(Utf8SequenceLength(c.byte), c.sequence) << int(c.byte);
        EXPECT_EQ(Utf8LeadLength(c.byte), c.lead) << int(c.byte);
    }
    EXPECT_TRUE(IsNotUtf8Continuation('a'));
    EXPECT_FALSE(IsNotUtf8Continuation(0xA9));
    EXPECT_TRUE(IsSurrogateD800(0xD800));
    EXPECT_FALSE(IsSurrogateD800(0xD801));
}

TEST(StringUtilUtf8, IncompleteTail) {
    const struct {
        std::string text;
        // Bytes present of a cut-off last character, and how many it still lacks: F0 announces
        // four, so with 9F 98 behind it three are present and one is missing.
        size_t incomplete, missing;
        std::string dropped;
    } cases[] = {
        {"", 0, 0, ""},
        {"abc", 0, 0, "abc"},
        {"ab\xC3\xA9", 0, 0, "ab\xC3\xA9"},
        {"ab\xC3", 1, 1, "ab"},
        {"ab\xE2\x82", 2, 1, "ab"},
        {"x\xF0\x9F\x98", 3, 1, "x"},
        {"\x80\x80", 0, 0, "\x80\x80"},  // no lead byte: nothing to cut
    };
    for (const auto& c : cases) {
        auto tail = Utf8IncompleteTail(c.text);
        EXPECT_EQ(tail.first, c.incomplete) << c.text;
        EXPECT_EQ(tail.second, c.missing) << c.text;
        std::string s = c.text;
        Utf8DropIncompleteTail(s);
        EXPECT_EQ(s, c.dropped);
    }
}

TEST(StringUtilUtf8, CompareNoCase) {
    EXPECT_EQ(CompareUtf8NoCase("\xC3\x84rger", "\xC3\xA4RGER"), 0);  // Ärger / äRGER
    EXPECT_LT(CompareUtf8NoCase("abc", "ABD"), 0);
    EXPECT_GT(CompareUtf8NoCase("abcd", "ABC"), 0);
    EXPECT_GT(CompareUtf8NoCase("b", "A"), 0);
    // Invalid UTF-8 falls back to a byte comparison: 'B' (0x42) < 'a' (0x61).
    EXPECT_LT(CompareUtf8NoCase("B", "a\xFF"), 0);
    EXPECT_GT(CompareUtf8NoCase("b", "A"), 0);
}

TEST(StringUtilUtf8, DecodeEncodedString) {
    bool failed = true;
    char* heap = DecodeEncodedString("caf\xC3\xA9", &failed);
    ASSERT_NE(heap, nullptr);
    EXPECT_STREQ(heap, "caf\xC3\xA9");
    EXPECT_FALSE(failed);
    free(heap);
    std::string out = "old";
    {
        ExpectSoftAssert no_source("sync/util/string/utf8.cc");
        EXPECT_EQ(DecodeEncodedString(static_cast<const char*>(nullptr)), nullptr);
        DecodeEncodedString(static_cast<const char*>(nullptr), &out);
        EXPECT_EQ(no_source.count(), 2);
    }
    EXPECT_EQ(out, "");
    int length = -1;
    char* counted = DecodeEncodedStringN(1, "abcdef", 3, &length);
    ASSERT_NE(counted, nullptr);
    EXPECT_STREQ(counted, "abc");
    EXPECT_EQ(length, 3);
    free(counted);
    {
        ExpectSoftAssert unknown_encoding("sync/util/string/utf8.cc");
        counted = DecodeEncodedStringN(9, "xyz", -1, &length);  // still copied
    }
    ASSERT_NE(counted, nullptr);
    EXPECT_STREQ(counted, "xyz");
    free(counted);
    EXPECT_EQ(DecodeEncodedStringN(0, nullptr, 3, &length), nullptr);
}

TEST(StringUtilParse, Integers) {
    const struct {
        const char* text;
        // 0 means the whole text was a number, 1 that characters were left over, 2 that there was
        // no number or it did not fit. The base follows the prefix: 0xff is 255 and 010 is octal
        // 8.
        int result;
        int64_t value;
    } signed_cases[] = {
        {"0xff", 0, 255},
        {"010", 0, 8},
        {" -42", 0, -42},
        {"12abc", 1, 0},
        {"abc", 2, 0},
        {"", 2, 0},
        {"99999999999999999999", 2, 0},
        {"-99999999999999999999", 2, 0},
        {"9223372036854775807", 0, INT64_MAX},
    };
    for (const auto& c : signed_cases) {
        int64_t value = 12345;
        EXPECT_EQ(StrToInt64(c.text, &value), c.result) << c.text;
        // On a nonzero result the caller's variable keeps its old value, here 12345.
        EXPECT_EQ(value, c.result == 0 ? c.value : 12345) << c.text;
    }
    uint64_t u = 0;
    // The minus sign is accepted and the value wraps round, as with strtoull(), so -1 becomes the
    // largest uint64_t.
    EXPECT_EQ(StrToUInt64("-1", &u), 0);
    EXPECT_EQ(u, 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(StrToUInt64("99999999999999999999", &u), 2);
    EXPECT_EQ(StrToUInt64("7 ", &u), 1);
    {
        ExpectSoftAssert no_text("sync/util/string/string_parse.cc");
        EXPECT_EQ(StrToInt64(nullptr, nullptr), 2);
    }

    EXPECT_EQ(ParseLeadingInt64("12abc"), 12);
    EXPECT_EQ(ParseLeadingInt64("  -7x"), -7);
    EXPECT_EQ(ParseLeadingInt64("abc"), 0);
    EXPECT_EQ(ParseLeadingInt64("0x10"), 0);  // base 10 only
}

TEST(StringUtilParse, Bool) {
    const struct {
        const char* text;
        // 1 is true, 0 is false and -1 is neither. Blanks are ignored even inside the text, so
        // zeros with a space and a tab between them still read as 000. Zeros may precede a single
        // 1, but 10 and 11 are refused.
        int result;
    } cases[] = {
        {"TRUE", 1},   {"true", 1}, {" false\n", 0},
        {"FaLsE", 0},  {"0001", 1}, {"000", 0},
        {"0 0\t0", 0}, {"1", 1},    {"10", -1},
        {"11", -1},    {"", -1},    {"yes", -1},
        {"   ", -1},   {"0x1", -1}, {"000000000000000000001", -1}};  // 21 characters: too long
    for (const auto& c : cases) EXPECT_EQ(ParseBool(c.text), c.result) << c.text;
}

TEST(StringUtilParse, MinutesSeconds) {
    const struct {
        const char* text;
        // With a colon the seconds must stay below 60, so 1:60 is refused, while 90 alone is taken
        // as seconds. An empty minute part counts as 0; an empty second part is an error.
        int64_t seconds;
    } cases[] = {
        {"2:30", 150},         {":45", 45}, {"90", 90}, {"0:0", 0},  {"1:60", -1}, {"-1:10", -1},
        {"5:-1", -1},          {"-5", -1},  {"", -1},   {"abc", -1}, {"1:", -1},   {"x:10", -1},
        {"99999999999999", -1}};
    for (const auto& c : cases) EXPECT_EQ(ParseMinutesSeconds(c.text), c.seconds) << c.text;
}

TEST(StringUtilParse, PackedVersion) {
    const struct {
        const char* text;
        // The first number goes into the top byte, the second into the next and the third into the
        // low 16 bits: 1.0.89.1000 becomes 0x01000059, as 89 is 0x59. A fourth and fifth number
        // are accepted and dropped, a sixth is an error. 0xFFFFFFFF marks failure.
        uint32_t packed;
    } cases[] = {
        {"2.5.0", 0x02050000u},
        {"2,5,1", 0x02050001u},
        {"1.0.89.1000", 0x01000059u},
        {" 3.1.2\n", 0x03010002u},
        {"4", 0x04000000u},
        {"1.2.3.4.5", 0x01020003u},
        {"v2", 0xFFFFFFFFu},
        {"1.2.3.4.5.6", 0xFFFFFFFFu},
        {"1.2a", 0xFFFFFFFFu},
        {"", 0xFFFFFFFFu},
        {".1", 0xFFFFFFFFu},
        {"1.2.3.4444444444444444", 0xFFFFFFFFu},  // longer than 20 characters
    };
    for (const auto& c : cases) EXPECT_EQ(ParsePackedVersion(c.text), c.packed) << c.text;
}

TEST(StringUtilReplace, MarkedSpans) {
    const struct {
        std::string text, expected;
    } cases[] = {
        {"a=1&secret=ABCDEF&b=2", "a=1&secret=[secret]&b=2"},
        {"a=1&secret=ABCDEF", "a=1&secret=[secret]&"},
        {"secret=x&secret=y&z", "secret=[secret]&secret=[secret]&z"},
        {"no secrets here", "no secrets here"},
        {"ends with secret=", "ends with secret="},
    };
    for (const auto& c : cases) {
        // The replacement covers both markers and the text between them, so it has to repeat them.
        // Without an end marker the span runs to the end of the text, and the result gains the &
        // from the replacement.
        EXPECT_EQ(ReplaceMarkedSpans(c.text, "secret=", "&", "secret=[secret]&"), c.expected)
            << c.text;
    }
    // A replacement that holds the start marker must not be masked again forever.
    EXPECT_EQ(ReplaceMarkedSpans("k=\"v\" k=\"w\"", "k=\"", "\"", "k=\"***\""),
              "k=\"***\" k=\"***\"");
    ExpectSoftAssert empty_marker("sync/util/string/string_util.cc");
    EXPECT_EQ(ReplaceMarkedSpans("abc", "", "&", "x"), "abc");
}

TEST(StringUtilReplace, ReplaceFirst) {
    std::string s = "aXbX";
    int64_t pos = 99;
    // pos receives the index at which the text was replaced, or -1 when nothing was.
    EXPECT_TRUE(StringReplaceFirst(s, "X", "YY", 0, &pos));
    EXPECT_EQ(s, "aYYbX");
    EXPECT_EQ(pos, 1);
    EXPECT_TRUE(StringReplaceFirst(s, "X", "Z", 2, &pos));
    EXPECT_EQ(s, "aYYbZ");
    EXPECT_EQ(pos, 4);
    s = "aXbX";
    // Start 5 lies beyond the four characters; this is an ordinary failure that leaves the text as
    // it was.
    EXPECT_FALSE(StringReplaceFirst(s, "X", "YY", 5, &pos));
    EXPECT_EQ(pos, -1);
    EXPECT_EQ(s, "aXbX");
    EXPECT_FALSE(StringReplaceFirst(s, "Q", "YY", 0, &pos));
    EXPECT_EQ(pos, -1);
}

TEST(StringUtilReplace, TemplateAndXml) {
    // A null value expands to nothing, whereas a letter missing from the table stays in the text
    // with its percent sign. A lone % at the end is dropped, and %% becomes % even without a
    // table.
    const TemplateEntry table[] = {{'a', "1"}, {'b', "2"}, {'n', nullptr}};
    EXPECT_EQ(ExpandPercentTemplate("%a-%b-%%-%z", table, 3), "1-2-%-%z");
    EXPECT_EQ(ExpandPercentTemplate("[%n]%a%", table, 3), "[]1");
    EXPECT_EQ(ExpandPercentTemplate("%a%%b", nullptr, 0), "%a%b");
    EXPECT_EQ(ExpandPercentTemplate(nullptr, table, 3), "");

    EXPECT_EQ(XmlEscape("a<b & 'c'>"), "a&lt;b &amp; &apos;c&apos;&gt;");
    EXPECT_EQ(XmlEscape("\"q\""), "&quot;q&quot;");
    EXPECT_EQ(XmlEscape(nullptr), "");
}

struct XmlEscapeCase {
    const char* name;
    // Both texts are std::string so that a row can hold a NUL. Such a row needs explicit lengths:
    // its escaped form has 1 + 1 + 4 + 1 = 7 bytes.
    std::string text;
    std::string escaped;
};

// The one escaper of every XML document the program writes, the cloud
// stores' request bodies among them: an object name is any byte string.
TEST(StringUtilReplace, XmlEscapeTable) {
    const XmlEscapeCase cases[] = {
        {"empty", "", ""},
        {"plain", "folder/file name.txt", "folder/file name.txt"},
        {"every special", "&<>\"'", "&amp;&lt;&gt;&quot;&apos;"},
        {"entity is escaped again", "&amp;", "&amp;amp;"},
        {"markup", "</Name><Name>x", "&lt;/Name&gt;&lt;Name&gt;x"},
        {"embedded NUL kept", std::string("a\0<b", 4), std::string("a\0&lt;b", 7)},
        {"utf-8 untouched", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
    };
    for (const XmlEscapeCase& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(XmlEscape(row.text), row.escaped);
        // The C-string form stops at the first NUL and agrees up to it.
        if (row.text.find('\0') == std::string::npos) {
            EXPECT_EQ(XmlEscape(row.text.c_str()), row.escaped);
        }
    }
}

TEST(StringUtilTrim, InPlaceAndCopies) {
    // trim() cuts inside the caller's memory and returns a pointer into it, so the input is a
    // writable array and the result must not be freed.
    char a[] = " \tab c\r\n";
    EXPECT_STREQ(trim(a), "ab c");
    char b[] = "   ";
    EXPECT_STREQ(trim(b), "");
    char c[] = "x";
    EXPECT_STREQ(trim(c), "x");
    wchar_t w[] = L"\n wide \t";
    EXPECT_STREQ(trim(w), L"wide");
    EXPECT_EQ(trim<char>(nullptr), nullptr);

    EXPECT_EQ(TrimWhitespace("\r\n a b \t"), "a b");
    EXPECT_EQ(TrimChars("--a-b--", "-"), "a-b");
    EXPECT_EQ(TrimChars("----", "-"), "");
    EXPECT_EQ(TrimChars("", "-"), "");
}

TEST(StringUtilCopy, CheckedAndDuplicates) {
    char buf[4];
    char* end = nullptr;
    {
        ExpectSoftAssert cut("sync/util/string/string_util.cc");
        end = StrCopyChecked(buf, sizeof buf, "abcdef");
    }
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(end, buf + 3);
    end = StrCopyChecked(buf, sizeof buf, "ab");
    EXPECT_STREQ(buf, "ab");
    EXPECT_EQ(end, buf + 2);

    char dst[16];
    char* nul = StpCopy(dst, "hey");
    EXPECT_EQ(nul, dst + 3);
    MemCopyTerminated(dst, "abcdef", 2);
    EXPECT_STREQ(dst, "ab");

    size_t len = 0;
    char* d = StrDupLen("hello", &len);
    EXPECT_STREQ(d, "hello");
    EXPECT_EQ(len, 5u);
    free(d);
    d = StrNDup("hello", 3);
    EXPECT_STREQ(d, "hel");
    free(d);
    {
        ExpectSoftAssert no_source("sync/util/string/string_util.cc");
        EXPECT_EQ(StrNDup(nullptr, 3), nullptr);
    }
    EXPECT_EQ(StrDup(nullptr), nullptr);
    d = DoubleAmpersands("a&b&&");
    EXPECT_STREQ(d, "a&&b&&&&");
    free(d);
    EXPECT_EQ(StringFromChars("a\0b", 3), std::string("a\0b", 3));
}

// ASan reports a double free or leak if a slot frees its old text the wrong
// number of times.
TEST(StringUtilSlots, OwnershipRules) {
    // Assigning a slot its own text is a caller error, reported once per form.
    ExpectSoftAssert own_text("sync/util/string/string_util.cc");
    // An assignment frees the slot's old text, so a slot has to start as nullptr or as heap
    // memory. StrAssignDup() and StrAssignOwned() leave an empty string for null input; the OrNull
    // forms leave nullptr for an empty one.
    char* slot = nullptr;
    StrAssignDup(&slot, "one");
    EXPECT_STREQ(slot, "one");
    StrAssignDup(&slot, nullptr);
    EXPECT_STREQ(slot, "");
    StrAssignDup(&slot, "two");
    StrAssignDup(&slot, slot);  // own text: caller error, slot gets ""
    EXPECT_STREQ(slot, "");

    StrAssignDupOrNull(&slot, "");
    EXPECT_EQ(slot, nullptr);
    StrAssignDupOrNull(&slot, "three");
    EXPECT_STREQ(slot, "three");
    StrAssignDupOrNull(&slot, slot);
    EXPECT_EQ(slot, nullptr);

    StrAssignDupString(&slot, std::string("four"));
    EXPECT_STREQ(slot, "four");
    StrAssignDupStdString(&slot, std::string());
    EXPECT_EQ(slot, nullptr);

    StrAssignOwned(&slot, strdup("five"));
    EXPECT_STREQ(slot, "five");
    StrAssignOwned(&slot, slot);
    EXPECT_STREQ(slot, "");
    StrAssignOwned(&slot, nullptr);
    EXPECT_STREQ(slot, "");

    // The empty block passes to the callee too, which must free it before it stores nullptr.
    StrAssignOwnedOrNull(&slot, strdup(""));
    EXPECT_EQ(slot, nullptr);
    StrAssignOwnedOrNull(&slot, strdup("six"));
    EXPECT_STREQ(slot, "six");
    StrAssignOwnedOrNull(&slot, slot);
    EXPECT_EQ(slot, nullptr);

    StrAssignDup(&slot, "seven");
    FreeAndClear(&slot);
    EXPECT_EQ(slot, nullptr);
    // StrAssignDup(), StrAssignDupOrNull(), StrAssignOwned() and StrAssignOwnedOrNull() were each
    // given the slot's own text once.
    EXPECT_EQ(own_text.count(), 4);
}

TEST(StringUtilSearch, ComparisonsTable) {
    EXPECT_TRUE(StrStartsWith("hello", "he"));
    EXPECT_FALSE(StrStartsWith("he", "hello"));
    EXPECT_TRUE(StrStartsWithNoCase("HeLLo", "hel"));
    {
        ExpectSoftAssert no_text("sync/util/string/string_util.cc");
        EXPECT_FALSE(StrStartsWithNoCase(nullptr, "x"));
    }
    EXPECT_TRUE(StrEndsWith("file.txt", ".txt"));
    EXPECT_FALSE(StrEndsWith("txt", "file.txt"));
    EXPECT_TRUE(StrEndsWithNoCase("FILE.TXT", ".txt"));
    EXPECT_FALSE(StrEndsWithNoCase("FILE.TXT", ".doc"));

    // a C string against a counted text: equal only when a ends at n.
    EXPECT_EQ(StrCmpCounted("ab", "abd", 2), 0);
    EXPECT_EQ(StrCmpCounted("abc", "abd", 2), 1);
    EXPECT_LT(StrCmpCounted("abb", "abc", 3), 0);

    const char* a = "Hello World";
    // The result points to where the texts begin to differ: HELP shares three letters with Hello.
    // Null means that not even the first letter matched, and a text that ends early gives the
    // address of its end.
    EXPECT_EQ(SkipPrefixNoCase(a, "HELP"), a + 3);
    EXPECT_EQ(SkipPrefixNoCase(a, "world"), nullptr);
    EXPECT_EQ(SkipPrefixNoCase(a, "hello world and more"), a + 11);

    const char* t = "one Two three two";
    EXPECT_EQ(StrIStr(t, "TWO"), t + 4);
    EXPECT_EQ(StrIStr(t, ""), t);
    // An empty needle is found at the start of a text, but not in an empty text.
    EXPECT_EQ(StrIStr("", ""), nullptr);
    {
        ExpectSoftAssert no_needle("sync/util/string/string_util.cc");
        EXPECT_EQ(StrIStr(t, nullptr), nullptr);
    }
    EXPECT_EQ(StrIStr(t, "four"), nullptr);
    EXPECT_EQ(StrCaseStr(t, "THREE"), t + 8);
    EXPECT_EQ(StrNStr(t, "Two", 7), t + 4);
    EXPECT_EQ(StrNStr(t, "Two", 6), nullptr);  // would run past the bound
    EXPECT_EQ(StrNStr(t, "", 0), t);
    EXPECT_EQ(StrRStr(t, "t"), t + 14);
    EXPECT_EQ(StrRStr("ab", "abc"), nullptr);
    // A missing character yields the address of the NUL, so the result can be used without a null
    // test.
    EXPECT_EQ(StrChrNul(t, 'x'), t + strlen(t));
    EXPECT_EQ(StrChrNul(t, 'T'), t + 4);
    EXPECT_EQ(StrChrOr(t, 'x', "none"), std::string("none"));
    EXPECT_EQ(StrChrOr(t, 'e', nullptr), t + 2);
}

TEST(StringUtilMultiString, IndexCountAt) {
    // The strings stand one after another, each with its NUL, and an empty string ends the list. A
    // list that starts with a NUL is therefore empty.
    const char multi[] = "one\0two\0\0";
    EXPECT_EQ(MultiStringCount(multi), 2);
    EXPECT_STREQ(MultiStringAt(multi, 1), "two");
    EXPECT_EQ(MultiStringAt(multi, 2), nullptr);
    {
        ExpectSoftAssert negative_index("sync/util/string/string_util.cc");
        EXPECT_STREQ(MultiStringAt(multi, -1), "one");
    }
    // The last argument asks for exact case. The whole string must match, so tw does not find two.
    EXPECT_EQ(MultiStringIndexOf(multi, "TWO", false), 1);
    EXPECT_EQ(MultiStringIndexOf(multi, "TWO", true), -1);
    EXPECT_EQ(MultiStringIndexOf(multi, "two", true), 1);
    EXPECT_EQ(MultiStringIndexOf(multi, "tw", false), -1);
    EXPECT_EQ(MultiStringIndexOf(multi, nullptr, true), -1);
    {
        ExpectSoftAssert no_list("sync/util/string/string_util.cc");
        EXPECT_EQ(MultiStringIndexOf(nullptr, "one", true), -1);
    }
    EXPECT_EQ(MultiStringIndexOf("\0", "one", true), -1);
    EXPECT_EQ(MultiStringCount("\0"), 0);
}

TEST(StringUtilPattern, MatchTable) {
    const struct {
        // Alternatives are separated by |, and one match is enough. Case is ignored, * takes a run
        // of characters or none, and ? takes exactly one. The empty alternative after abc| matches
        // an empty text. For *ab on aab an empty star fails at the second a, so the match has to
        // be tried again with the star taking the first a.
        const char* patterns;
        const char* text;
        bool match;
    } cases[] = {
        {"*.TMP|~*", "x.tmp", true},
        {"*.TMP|~*", "~lock", true},
        {"*.TMP|~*", "a.txt", false},
        {"a?c", "ABC", true},
        {"a?c", "ac", false},
        {"a*b*c", "aXXbYYc", true},
        {"a*b*c", "aXXbYY", false},
        {"*ab", "aab", true},  // needs backtracking
        {"*a*", "bbb", false},
        {"", "", true},
        {"**", "", true},
        {"", "x", false},
        {"abc|", "", true},
        {"*", "anything", true},
        {"a*", "a", true},
        {"x|y|z*", "zebra", true},
        {"*.tmp", "x.tmpl", false},
        {"a**c", "abbbc", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MatchPatternList(c.patterns, c.text), c.match) << c.patterns << " / " << c.text;
    }
}

TEST(StringUtilCut, InPlaceTokens) {
    char line[] = "ab\r\ncd";
    // The cut writes a NUL over the line break and returns the address behind it, so next points
    // into line. Without a break the result is nullptr.
    char* next = StrCutLine(line);
    EXPECT_STREQ(line, "ab");
    EXPECT_STREQ(next, "cd");
    EXPECT_EQ(StrCutLine(next), nullptr);

    char kv[] = "key=value=x";
    char* value = StrCutAt(kv, '=');
    EXPECT_STREQ(kv, "key");
    EXPECT_STREQ(value, "value=x");
    EXPECT_EQ(StrCutAt(kv, '#'), nullptr);
    EXPECT_EQ(StrCutAt(nullptr, '='), nullptr);

    char list[] = "a,,b";
    // StrSep() moves the cursor past each separator and sets it to nullptr after the last token,
    // which ends the loop below. The empty token between the two commas is kept.
    char* cursor = list;
    std::vector<std::string> tokens;
    while (cursor) tokens.push_back(StrSep(&cursor, ','));
    EXPECT_EQ(tokens, (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(StrSep(&cursor, ','), nullptr);

    char r[] = "a/b/c";
    StrReplaceChar(r, '/', '\\');
    EXPECT_STREQ(r, "a\\b\\c");

    const char* blanks = " \t x";
    // SkipBlanks() moves the caller's pointer itself. A tab counts as blank here, a newline does
    // not.
    SkipBlanks(&blanks);
    EXPECT_STREQ(blanks, "x");
    EXPECT_TRUE(IsBlankChar('\t'));
    EXPECT_FALSE(IsBlankChar('\n'));
}

TEST(StringUtilWide, CompareAndConvert) {
    EXPECT_EQ(WcsICmp(L"ABC", L"abc"), 0);
    EXPECT_EQ(WcsICmp(L"abc", L"ABD"), -1);
    // The size of the result is the difference of the folded characters: d minus b is 2.
    EXPECT_EQ(WcsICmp(L"abd", L"ABB"), 2);
    EXPECT_EQ(WcsNICmp(L"abcX", L"ABCy", 3), 0);
    EXPECT_EQ(WcsNLen(L"abcdef", 3), 3u);
    EXPECT_EQ(WcsLen(L"abcdef"), 6u);

    wchar_t* w = WcsNDup(L"abcdef", 2);
    EXPECT_STREQ(w, L"ab");
    free(w);

    wchar_t* wide = MultibyteToWideDup("plain");
    EXPECT_STREQ(wide, L"plain");
    free(wide);
    // In the C locale the micro sign and the euro sign cannot be encoded: both
    // go through the ASCII fallback.
    char* narrow = WideToMultibyteDup(L"a\u00B5b\u20AC");
    ASSERT_NE(narrow, nullptr);
    EXPECT_STREQ(narrow, "aub?");
    free(narrow);
    EXPECT_EQ(WideToMultibyteDup(nullptr), nullptr);
    EXPECT_EQ(WideToAsciiFallback(L'z'), L'z');
    EXPECT_EQ(WideToAsciiFallback(127), L'?');

    wchar_t line[] = L"x\r\ny";
    EXPECT_STREQ(WcsCutLine(line), L"y");
    EXPECT_STREQ(line, L"x");
    wchar_t list[] = L"p;q";
    wchar_t* cursor = list;
    EXPECT_STREQ(WcsSep(&cursor, L';'), L"p");
    EXPECT_STREQ(WcsSep(&cursor, L';'), L"q");
    EXPECT_EQ(cursor, nullptr);
}

}  // namespace
