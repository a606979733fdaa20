/*
 * Checks the bencode parser and the writers that turn a value tree into bencode, JSON, text or
 * XML. Helpers parse whole strings, and ExpectEveryWriterGives runs one tree through each bencode
 * writer and compares the bytes with the size counted beforehand. Later cases look at memory:
 * values of one parse share blocks, yet parts moved out must outlive the tree and may be freed on
 * other threads. Soft assertions for values that cannot be written are counted with
 * ExpectSoftAssert, which must be in scope before the writer runs.
 */
#include "sync/util/benc_parser.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator, which stands in for malloc's own counts.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "sync/util/raw_array.h"
#include "sync/util/sync_serializer.h"
#include "tests/support/soft_assert.h"

namespace {

const uint8_t* ParserU(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

// Parses the whole text; false when the parse fails.
bool ParseAll(const std::string& text, BencEntity* out) {
    const uint8_t* end = ParserU(text) + text.size();
    // Parse returns the position after the value, so bytes left over do not make this false.
    return BencEntity::Parse(ParserU(text), out, end) != nullptr;
}

std::string Reserialize(const std::string& text) {
    BencEntity e;
    // Written containers begin with 'l' or 'd', so this mark cannot be mistaken for output.
    if (!ParseAll(text, &e)) return "<fail>";
    return e.SerializeToString();
}

struct FreeDeleter {
    // The serializers return malloc'd memory, which the default deleter of unique_ptr must not
    // release.
    void operator()(void* p) const { free(p); }
};

// Every writer of the bencode form, each into memory sized by the count taken
// first, must give exactly the expected bytes. Writers that append must
// leave what was there before.
void ExpectEveryWriterGives(const BencEntity& e, const std::string& expected) {
    // BencodedSize is the count that the writers rely on for their memory, so a mismatch here
    // explains failures further down.
    EXPECT_EQ(BencodedSize(e), expected.size());
    EXPECT_EQ(e.SerializeToString(), expected);

    size_t len = 0;
    std::unique_ptr<uint8_t, FreeDeleter> bytes(BencEntity::Serialize(e, &len));
    ASSERT_NE(bytes, nullptr);
    // The bytes may contain NULs, so the string is built from the length returned.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.get()), len), expected);

    EXPECT_EQ(BencEntity::SerializeToByteVector(e), ByteVector(expected.data(), expected.size()));

    StringBuffer buffer;
    // The "<" shows whether an appending writer overwrites or clears what it was given.
    buffer.AppendString("<");
    BencEntity::WriteBencode(&buffer, e);
    EXPECT_EQ(std::string(buffer.bytes(), buffer.size()), "<" + expected);

    std::string appended = "<";
    WriteBencodeTo(&appended, e);
    EXPECT_EQ(appended, "<" + expected);

    SyncSerializer serializer;
    // The entity is streamed between two list tokens, so the expected bytes appear inside "l" and
    // "e".
    serializer.AppendToken(SyncSerializer::ListBegin).AppendEntity(e);
    serializer.AppendToken(SyncSerializer::ListEnd);
    std::string streamed;
    serializer.CopyTo(&streamed);
    EXPECT_EQ(streamed, "l" + expected + "e");
}

std::string Prefixed(const std::string& bytes) {
    // Gives the bencode form of a string: "spam" becomes "4:spam".
    return std::to_string(bytes.size()) + ":" + bytes;
}

}  // namespace

TEST(BencParser, RoundTripsCanonicalInputByteForByte) {
    BencEntity e;
    ASSERT_TRUE(ParseAll("d3:bar4:spam3:fooi42ee", &e));
    ASSERT_TRUE(e.IsDict());
    EXPECT_EQ(e.AsDict()->GetText("bar"), "spam");
    EXPECT_EQ(e.AsDict()->Find("foo")->GetType(), BENC_INT64);
    EXPECT_EQ(e.AsDict()->GetInt64("foo"), 42);
    EXPECT_EQ(e.SerializeToString(), "d3:bar4:spam3:fooi42ee");
}

TEST(BencParser, AcceptedInputs) {
    struct Case {
        const char* input;
        const char* written;
    } cases[] = {
        {"d3:fooi1e3:bari2ee", "d3:bari2e3:fooi1ee"},  // keys sorted on output
        {"li5lee", "li5elee"},                         // 'e' of an integer may be missing
        {"d1:a0:e", "d1:a0:e"},
        {"l03:abce", "l3:abce"},  // leading zeros in a length
        {"li-0ei007eiee", "li0ei7ei0ee"},
        {"li99999999999999999999ei-99999999999999999999ee",
         "li9223372036854775807ei-9223372036854775808ee"},
    };
    for (const Case& c : cases) EXPECT_EQ(Reserialize(c.input), c.written) << c.input;
}

TEST(BencParser, RejectedInputsLeaveNothing) {
    const char* cases[] = {
        "d1:ai1e1:ai2ee",  // duplicate key
        "di1e1:ae",        // integer key
        "l1:a",            // end inside a list
        "i42e",            // not a container at the top
        "4:spam",
        "l1:ax",
        "l5:abc",  // string runs past the end
        "li5e",    // the 'e' ends the integer, the list stays open
        "d1:ae",   // key without a value
        "li12:e",  // integer followed by ':'
        "l99999999999999999999999:xe",
        "",
        "x",
    };
    for (const char* input : cases) {
        BencEntity e;
        // A value set beforehand shows that a failing parse clears the target instead of leaving
        // it alone.
        e.SetInt(3);
        EXPECT_FALSE(ParseAll(input, &e)) << input;
        EXPECT_EQ(e.GetType(), BENC_NONE) << input;
    }
}

TEST(BencParser, NeverWritesIntoTheInput) {
    // The digits could begin a string length, but after 'i' they are an integer, and the ':' that
    // follows makes the parse fail.
    std::string input = "li12345:abcdefghijklmnopqrstuvwxyze";
    const std::string before = input;
    BencEntity e;
    EXPECT_EQ(BencEntity::Parse(ParserU(input), &e, ParserU(input) + input.size()), nullptr);
    EXPECT_EQ(input, before);
}

TEST(BencParser, ParseStopsAfterTheValue) {
    std::string input = "lexyz";
    BencEntity e;
    const uint8_t* stop = BencEntity::Parse(ParserU(input), &e, ParserU(input) + input.size());
    ASSERT_NE(stop, nullptr);
    // "le" is a whole value, so the position returned is that of the 'x' behind it.
    EXPECT_EQ(*stop, 'x');
}

TEST(BencParser, HostileNestingIsRefusedWithoutRecursion) {
    std::string deep(1000000, 'l');
    deep.append(1000000, 'e');
    BencEntity e;
    EXPECT_FALSE(ParseAll(deep, &e));
    EXPECT_EQ(e.GetType(), BENC_NONE);

    // The limit itself is still accepted. The entity that just failed can be used again.
    std::string ok(kMaxBencNestingDepth, 'l');
    ok.append(kMaxBencNestingDepth, 'e');
    EXPECT_TRUE(ParseAll(ok, &e));
    EXPECT_EQ(e.SerializeToString(), ok);
}

TEST(BencParser, TokenizerReportsTokens) {
    std::string input = "i-12e3:abcld";
    BencParser p(ParserU(input), ParserU(input) + input.size());
    const uint8_t* bytes;
    size_t len;
    EXPECT_EQ(p.NextToken(&bytes, &len), BENC_TOKEN_INT);
    // The bytes of an integer token are its digits and sign, without the 'i' and 'e'; those of a
    // string leave out the length.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), len), "-12");
    EXPECT_EQ(p.NextToken(&bytes, &len), BENC_TOKEN_STRING);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), len), "abc");
    // The tokenizer does not follow nesting: the list and dictionary are never closed, and the
    // input still ends with a plain EOF token.
    EXPECT_EQ(p.NextToken(&bytes, &len), BENC_TOKEN_LIST);
    EXPECT_EQ(p.NextToken(&bytes, &len), BENC_TOKEN_DICT);
    EXPECT_EQ(p.NextToken(&bytes, &len), BENC_TOKEN_EOF);
}

TEST(BencParser, ElementSpanLocatesTheRawValue) {
    struct Case {
        const char* input;
        const char* key;
        const char* span;  // null: not found
    } cases[] = {
        {"d4:infod1:ai1ee4:name1:xe", "info", "d1:ai1ee"},
        {"d4:infoi17e4:name1:xe", "info", "i17e"},
        {"d4:name3:abc4:infol1:xee", "name", "3:abc"},
        {"d4:name3:abce", "info", nullptr},
        {"d5:infox1:ae", "info", nullptr},  // a longer key is not the wanted one
    };
    for (const Case& c : cases) {
        std::string input = c.input;
        BencEntity e;
        // Both ends start as valid pointers, so a null afterwards proves that the parser reset
        // them when the key was not found.
        const uint8_t* span[2] = {ParserU(input), ParserU(input)};
        ASSERT_NE(BencEntity::ParseElementSpan(ParserU(input), &e, ParserU(input) + input.size(),
                                               c.key, span),
                  nullptr)
            << c.input;
        if (!c.span) {
            EXPECT_EQ(span[0], nullptr) << c.input;
            continue;
        }
        ASSERT_NE(span[0], nullptr) << c.input;
        // The span runs from the first byte of the value to one past its last and includes its own
        // markers: "i17e", or "3:abc" with the length.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(span[0]), span[1] - span[0]), c.span)
            << c.input;
    }
}

TEST(BencWriter, NoneValuesAreSkippedSoTheOutputParses) {
    BencodedDict d;
    d.SetInt("a", 1);
    // An unset value and a null are both dropped together with their keys. A key written alone
    // would give text like "d1:ae", which the parser refuses.
    d.Insert("b", BencEntity());
    BencEntity null_value;
    null_value.SetNull();
    d.Insert("c", null_value);
    std::string out;
    {
        ExpectSoftAssert dropped("sync/util/benc_parser.cc");
        out = d.SerializeToString();
        EXPECT_EQ(dropped.count(), 2);
    }
    EXPECT_EQ(out, "d1:ai1ee");
    BencEntity back;
    EXPECT_TRUE(ParseAll(out, &back));
}

TEST(BencWriter, BoolsAndStringsWithNul) {
    BencodedList l;
    l.AppendBool(true);
    l.AppendString("a\0b", 3);
    // A bool is written as the integer 0 or 1, so its type does not survive a round trip. The
    // length 10 is 1 for 'l', 3 for "i1e", 5 for the string and 1 for 'e'.
    EXPECT_EQ(l.SerializeToString(), std::string("li1e3:a\0be", 10));
    size_t len = 0;
    std::unique_ptr<uint8_t, FreeDeleter> bytes(BencEntity::Serialize(l, &len));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.get()), len), l.SerializeToString());
}

TEST(JsonWriter, EscapesControlBytesAndQuotes) {
    BencodedDict d;
    d.SetInt("a", 1);
    d.SetString("b", "x\x01\"", 3);
    d.SetBool("c", true);
    EXPECT_EQ(BencEntity::ToJsonString(d), R"({"a":1,"b":"x\u0001\"","c":true})");

    BencodedList l;
    // kToNul stands in for a length and takes the string up to its NUL. The slash and the UTF-8
    // bytes pass through unescaped.
    l.AppendString("\x1f\b\t\n\f\r\\/\xc3\xa9", BencEntity::kToNul);
    EXPECT_EQ(BencEntity::ToJsonString(l), "[\"\\u001f\\b\\t\\n\\f\\r\\\\/\xc3\xa9\"]");
}

TEST(JsonWriter, NullDoubleAndNone) {
    BencodedDict d;
    BencEntity n;
    n.SetNull();
    d.Insert("n", n);
    BencEntity f;
    f.SetDouble(1.5);
    d.Insert("f", f);
    d.Insert("none", BencEntity());
    // JSON has a form for null and for doubles, so unlike bencode only the unset value is left out
    // here, along with its key.
    EXPECT_EQ(BencEntity::ToJsonString(d), R"({"f":1.5,"n":null})");
}

TEST(JsonWriter, ToJsonLengthCountsTheNul) {
    BencodedDict d;
    d.SetInt("a", 1);
    size_t len = 0;
    std::unique_ptr<char, FreeDeleter> text(BencEntity::ToJson(d, &len));
    EXPECT_STREQ(text.get(), "{\"a\":1}");
    // For {"a":1} the length is 8, one more than the visible text. BencEntity::Serialize, in
    // contrast, reports just the encoded bytes.
    EXPECT_EQ(len, strlen(text.get()) + 1);
}

TEST(TextWriter, DumpsKeyValueLines) {
    BencodedDict d;
    BencodedDict* a = d.AddDict("a")->AsDict();
    a->SetInt("b", 1);
    BencodedList* c = a->AddList("c")->AsList();
    c->AppendText("x");
    c->AppendInt(2);
    std::unique_ptr<char, FreeDeleter> text(BencEntity::ToText(d));
    // Each leaf is one line, named by its path joined with dots; list elements use their index as
    // the name.
    EXPECT_STREQ(text.get(), "a.b=1\r\na.c.0=x\r\na.c.1=2\r\n");

    BencodedDict s;
    s.SetText("k", "l1\nl2\\");
    std::unique_ptr<char, FreeDeleter> escaped(BencEntity::ToText(s));
    // A newline inside a value is written as a backslash before it, and a backslash is doubled, so
    // a real line end can be told from one in the value.
    EXPECT_STREQ(escaped.get(), "k=l1\\\nl2\\\\\r\n");
}

TEST(XmlWriter, IndentsNestedElements) {
    BencodedDict d;
    d.AddList("a")->AsList()->AppendInt(1);
    std::unique_ptr<char, FreeDeleter> xml(BencEntity::ToXml(d, "r"));
    // The second argument names the root element. List elements have no key and become <item>.
    EXPECT_STREQ(xml.get(), "<r>\r\n  <a>\r\n    <item>1</item>\r\n  </a>\r\n</r>\r\n");
}

TEST(XmlWriter, LongStringsAreEncodedWhole) {
    BencodedDict d;
    std::string big(200000, ' ');
    d.SetString("s", big.data(), big.size());
    std::unique_ptr<char, FreeDeleter> xml(BencEntity::ToXml(d, "r"));
    std::string out(xml.get());
    // Each space is written as %20, three characters, so 200000 spaces take 600000 on top of the
    // empty frame.
    EXPECT_EQ(out.size(), std::string("<r>\r\n  <s></s>\r\n</r>\r\n").size() + 3 * big.size());
    EXPECT_NE(out.find("%20%20</s>"), std::string::npos);
}

TEST(RenderAs, PicksTheFormByRequestedType) {
    BencodedDict d;
    d.SetInt("a", 1);
    const char* type = "preset";
    std::unique_ptr<char, FreeDeleter> jsonp(
        BencEntity::RenderAs(d, "application/json", "r", &type, "cb"));
    EXPECT_STREQ(jsonp.get(), "cb({\"a\":1});");
    // For application/json the type variable is left as the caller set it; the other forms store
    // their own type there. A caller therefore has to give it a value first.
    EXPECT_STREQ(type, "preset");

    std::unique_ptr<char, FreeDeleter> req(
        BencEntity::RenderAs(d, "application/jsonrequest", "r", &type, nullptr));
    EXPECT_STREQ(req.get(), "{\"a\":1}");
    EXPECT_STREQ(type, "application/jsonrequest");

    std::unique_ptr<char, FreeDeleter> text(
        BencEntity::RenderAs(d, "text/ascii", "r", &type, nullptr));
    EXPECT_STREQ(text.get(), "a=1\r\n");
    EXPECT_STREQ(type, "text/ascii; charset=UTF-8");

    std::unique_ptr<char, FreeDeleter> xml(
        BencEntity::RenderAs(d, "text/xml", "r", &type, nullptr));
    EXPECT_STREQ(xml.get(), "<r>\r\n  <a>1</a>\r\n</r>\r\n");
    EXPECT_STREQ(type, "text/xml; charset=UTF-8");
}

TEST(RenderAs, RefusesCallbackNamesThatAreNotIdentifiers) {
    BencodedDict d;
    d.SetInt("a", 1);
    // The name is put into the reply in front of the bracket, so anything but an identifier gives
    // null. The empty name is refused as well; a null pointer, as passed in the case before, asks
    // for no wrapper.
    for (const char* cb : {"alert(1);x", "a b", "", "1abc", "x</script>"}) {
        const char* type = "t";
        EXPECT_EQ(BencEntity::RenderAs(d, "application/json", "r", &type, cb), nullptr) << cb;
    }
}

TEST(RenderAs, LargeRepliesAreNotCut) {
    BencodedDict d;
    std::string big(2 << 20, 'x');
    d.SetString("s", big.data(), big.size());
    const char* type = "t";
    std::unique_ptr<char, FreeDeleter> out(
        BencEntity::RenderAs(d, "application/json", "r", &type, "cb"));
    // The reply is the 2097152 characters of the value plus the 13 of the frame around it.
    EXPECT_EQ(strlen(out.get()), big.size() + strlen("cb({\"s\":\"\"});"));
}

TEST(DebugBencodedEmitter, MasksSecretsAndPrintsHashesInHex) {
    BencodedDict d;
    d.SetText("key", "abc");
    d.SetString("hash", "\x0a\xff", 2);
    d.SetInt("n", 3);
    d.SetString("secret", "", 0);
    // Under "key" the first character is shown and the rest masked, and an empty secret still
    // prints the mask. Hash bytes are printed without leading zeros, so 0x0a and 0xff read "AFF"
    // and the text cannot be turned back into bytes.
    EXPECT_EQ(DebugBencodedEmitter(&d).ToString(),
              R"({ "hash": "AFF", "key": "a***", "n": 3, "secret": "***" })");

    BencodedList l;
    // Only a dictionary is accepted at the root.
    EXPECT_EQ(DebugBencodedEmitter(&l).ToString(), "<invalid>");

    BencodedDict nested;
    nested.AddList("key")->AsList()->AppendText("visible");
    // Masking applies to a string stored directly under the key; a list there is printed in full.
    EXPECT_EQ(DebugBencodedEmitter(&nested).ToString(), R"({ "key": [ "visible" ] })");
}

TEST(ParseUrlQuery, CollectsParametersUnderThePath) {
    // A writable array, since the function takes the text as plain char pointer.
    char text[] = "/gui/?a=1&b=x+y%21&a=2&c";
    std::unique_ptr<BencodedDict> result(ParseUrlQuery(text, true));
    // The result has a single entry, the path, whose dictionary holds the parameters. The repeated
    // "a" turns into a list, '+' and %21 are decoded, and "c" without '=' is left out. The caller
    // owns the result.
    ASSERT_EQ(result->GetCount(), 1u);
    const BencodedDict* params = result->GetDict("/gui/");
    ASSERT_NE(params, nullptr);
    const BencodedList* a = params->GetList("a");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->GetCount(), 2u);
    EXPECT_EQ(a->GetTextAt(0), "1");
    EXPECT_EQ(a->GetTextAt(1), "2");
    EXPECT_EQ(params->GetText("b"), "x y!");
    EXPECT_EQ(params->Find("c"), nullptr);
}

TEST(BencParser, DictionaryFromBytesIsWhatTheParseGave) {
    const std::string dict = "d1:ai1ee";
    BencodedDict from_dict(ByteVector(dict.data(), dict.size()));
    EXPECT_TRUE(from_dict.IsDict());
    EXPECT_EQ(from_dict.GetInt("a"), 1);

    const std::string list = "li1ee";
    BencodedDict from_list(ByteVector(list.data(), list.size()));
    // The object takes the type found in the bytes: a list makes it a list and bad text leaves it
    // unset. The C++ type promises nothing, so check IsDict first.
    EXPECT_TRUE(from_list.IsList());

    const std::string bad = "d1:a";
    BencodedDict from_bad(ByteVector(bad.data(), bad.size()));
    EXPECT_EQ(from_bad.GetType(), BENC_NONE);

    BencEntity e;
    EXPECT_EQ(BencEntity::ParseBytes(ByteVector(), &e), nullptr);
    EXPECT_EQ(BencEntity::SerializeToByteVector(from_dict), ByteVector(dict.data(), dict.size()));
}

TEST(BencWriter, StringBufferFormsAppend) {
    BencodedDict d;
    d.SetText("k", "v\n");
    StringBuffer out;
    out.AppendString("<");
    BencEntity::WriteBencode(&out, d);
    BencEntity::WriteJson(&out, d);
    BencEntity::WriteText(&out, d, "p.");
    JsonEscape(&out, "\"", 1);
    // Four writers append in turn behind the "<". The text writer puts its prefix before the path,
    // giving "p.k", and JsonEscape adds the surrounding quotes itself.
    EXPECT_STREQ(out.CStr(), "<d1:k2:v\ne{\"k\":\"v\\n\"}p.k=v\\\n\r\n\"\\\"\"");
}

// The count taken before writing must agree with the writer at every change
// in the width of a number: integers of both signs and string and key lengths
// on either side of each power of ten.
TEST(BencWriter, NumberWidthsAtEveryPowerOfTen) {
    BencodedList list;
    std::string expected = "l";
    auto add_int = [&](int64_t v) {
        list.AppendInt64(v);
        expected += "i" + std::to_string(v) + "e";
    };
    int64_t power = 1;
    // Each round adds both sides of a width change, such as 9, 10, -9 and -10. It ends at 10^18,
    // the largest power of ten that fits int64_t.
    for (int digits = 1; digits <= 18; ++digits) {
        power *= 10;
        for (int64_t v : {power - 1, power, -(power - 1), -power}) add_int(v);
    }
    // Zero and the two limits are not reached by the loop, and the lowest value has no positive
    // counterpart.
    for (int64_t v :
         {int64_t{0}, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()})
        add_int(v);
    for (int32_t v : {std::numeric_limits<int32_t>::min(), -1, 7}) {
        list.AppendInt(v);
        expected += "i" + std::to_string(v) + "e";
    }
    list.AppendBool(true);
    list.AppendBool(false);
    expected += "i1ei0e";

    BencodedDict* keyed = list.AppendDict();
    std::string dict = "d";
    // Keys and values of these lengths, in the order the dictionary keeps them.
    for (size_t n : {size_t{1}, size_t{9}, size_t{10}, size_t{99}, size_t{100}, size_t{999},
                     size_t{1000}, size_t{99999}, size_t{100000}}) {
        // Keys made of one repeated letter sort by length, because a prefix comes before a longer
        // key. The expected text can thus be built in loop order, with "z" last.
        const std::string key(n, 'k');
        const std::string value(n, static_cast<char>(n));
        keyed->SetString(key.c_str(), value.data(), value.size());
        dict += Prefixed(key) + Prefixed(value);
    }
    keyed->SetString("z", "", 0);
    dict += "1:z0:e";
    expected += dict + "e";

    ExpectEveryWriterGives(list, expected);
}

// A string reused across calls keeps its memory: a shorter value written after
// a longer one leaves nothing of the longer behind, and appending keeps what
// was there.
TEST(BencWriter, ReusedStringHoldsExactlyTheLatestValue) {
    BencodedDict big;
    // The temporary string dies with this statement, so the dictionary has to hold its own copy.
    big.SetString("payload", std::string(100000, 'x').data(), 100000);
    big.AddList("list")->AsList()->AppendInt(1);
    const std::string big_bytes = "d4:listli1ee7:payload100000:" + std::string(100000, 'x') + "e";
    BencodedList small;
    small.AppendText("ab");
    const std::string small_bytes = "l2:abe";

    std::string out;
    WriteBencodeTo(&out, big);
    EXPECT_EQ(out, big_bytes);
    WriteBencodeTo(&out, small);
    EXPECT_EQ(out, big_bytes + small_bytes);

    // At this point the string has held both values, so its memory is large enough for either. The
    // later comparison relies on clear keeping that memory.
    const char* memory = out.data();
    out.clear();
    WriteBencodeTo(&out, small);
    EXPECT_EQ(out, small_bytes);
    out.clear();
    WriteBencodeTo(&out, big);
    EXPECT_EQ(out, big_bytes);
    EXPECT_EQ(out.data(), memory) << "a reused string that is large enough is not reallocated";

    // Writing the same value again gives the same bytes: nothing is cached
    // between calls.
    big.Erase("payload");
    out.clear();
    WriteBencodeTo(&out, big);
    EXPECT_EQ(out, "d4:listli1eee");
}

TEST(BencWriter, DeepNestingOfListsAndDictionaries) {
    BencodedList root;
    BencEntity* at = &root;
    std::string open = "l", close = "e";
    // Odd depths add a dictionary and even ones a list, starting from the root list. This makes
    // one level less than the limit, and the list that the streaming writer puts around it brings
    // it to the limit. The last depth must be even, or AsList below would meet a dictionary, so
    // the test depends on an even kMaxBencNestingDepth.
    for (int depth = 1; depth < kMaxBencNestingDepth - 1; ++depth) {
        if (depth % 2) {
            at = at->AsList()->AppendDict();
            open += "d";
        } else {
            at = at->AsDict()->AddList("k");
            open += "1:kl";
        }
        close += "e";
    }
    at->AsList()->AppendText("leaf");
    const std::string expected = open + "4:leaf" + close;
    ExpectEveryWriterGives(root, expected);
    EXPECT_EQ(Reserialize(expected), expected);
}

TEST(BencWriter, LargeStringsAreWrittenWhole) {
    std::string large((4 << 20) + 3, '\0');
    // The pattern shifts by one every 251 bytes, so a block that is written twice or at the wrong
    // place shows up in the comparison.
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 251);
    BencodedDict d;
    d.SetString("big", large.data(), large.size());
    d.SetInt("n", 5);
    d.AddList("also")->AsList()->AppendString(large.data(), 4096);
    const std::string expected =
        "d4:alsol" + Prefixed(large.substr(0, 4096)) + "e3:big" + Prefixed(large) + "1:ni5ee";
    ExpectEveryWriterGives(d, expected);
    EXPECT_EQ(Reserialize(expected), expected);
}

// Values without a bencode form are left out by the count as by the writer,
// and each writer reports each one once.
TEST(BencWriter, SkippedValuesTakeNoRoomInAnyWriter) {
    BencodedDict d;
    d.SetInt("a", 1);
    d.Insert("b", BencEntity());
    BencodedList* list = d.AddList("c")->AsList();
    list->AppendInt(2);
    // List elements without a form vanish too, so the elements after them move to a lower index in
    // the written list.
    list->Append(BencEntity());
    BencEntity number;
    number.SetDouble(0.5);
    list->Append(number);
    list->AppendInt(3);
    ExpectSoftAssert skipped("sync/util/benc_parser.cc");
    ExpectEveryWriterGives(d, "d1:ai1e1:cli2ei3eee");
    // Three values, six writers.
    EXPECT_EQ(skipped.count(), 18);
}

namespace {
// A tree of `records` file records, large enough to span many of the blocks
// a parse makes its values in.
std::string RecordsText(int records) {
    BencodedDict root;
    BencodedList* files = root.AddList("files")->AsList();
    for (int i = 0; i < records; ++i) {
        BencodedDict* f = files->AppendDict();
        f->SetText("name", ("dir/file-" + std::to_string(i)).c_str());
        f->SetInt64("size", 1000LL * i);
        // The filler byte is the record number modulo 256, so record 1234 holds 20 bytes of 0xD2.
        f->AddList("pieces")->AsList()->AppendString(std::string(20, static_cast<char>(i)).data(),
                                                     20);
    }
    root.SetString("long", std::string(10000, 'L').data(), 10000);
    return root.SerializeToString();
}
}  // namespace

// Parts taken out of a parsed tree live on after the tree is freed, can grow
// and shrink, and are freed in their own time.
TEST(ParsedTreeMemory, PartsTakenOutOutliveTheTree) {
    const std::string text = RecordsText(3000);
    // Declared outside the block below so that they are still alive when the tree is destroyed.
    BencodedDict kept_record;
    BencEntity kept_name, kept_long;
    BencodedList kept_pieces;
    {
        BencEntity tree;
        ASSERT_TRUE(ParseAll(text, &tree));
        BencodedList* files = tree.AsDict()->GetList("files");
        ASSERT_EQ(files->GetCount(), 3000u);
        // MoveFrom takes over the value and leaves its slot in the list, so the indexes used next
        // still fit.
        kept_record.MoveFrom(*files->GetAt(1234));
        kept_name.MoveFrom(*files->GetDictAt(2999)->Find("name"));
        kept_pieces.MoveFrom(*files->GetDictAt(7)->Find("pieces"));
        kept_long.MoveFrom(*tree.AsDict()->Find("long"));
    }
    EXPECT_EQ(kept_record.GetText("name"), "dir/file-1234");
    EXPECT_EQ(kept_name.GetText(), "dir/file-2999");
    EXPECT_EQ(kept_long.GetText(), std::string(10000, 'L'));
    // Record 1234 has the size 1000 * 1234. Writing it out reads every part of it after its tree
    // is gone.
    EXPECT_EQ(kept_record.SerializeToString(),
              "d4:name13:dir/file-12346:piecesl20:" + std::string(20, static_cast<char>(1234)) +
                  "e4:sizei1234000ee");

    // Grown after the parse: new keys and elements, a list moved to new room.
    kept_record.Erase("size");
    kept_record.SetInt("added", 1);
    // One piece came from the parse, so a hundred more make 101 and the last index holds 99.
    for (int i = 0; i < 100; ++i) kept_pieces.AppendInt(i);
    EXPECT_EQ(kept_pieces.GetCount(), 101u);
    EXPECT_EQ(kept_pieces.GetIntAt(100), 99);
    EXPECT_EQ(kept_pieces.GetStringAt(0), std::string(20, '\x07'));
    BencodedDict copy;
    copy.CopyFrom(kept_record);
    EXPECT_TRUE(copy.Equals(kept_record));
    EXPECT_EQ(copy.GetInt("added"), 1);
    // The copy is taken after the changes and must show them: the new key is there and the erased
    // one is not.
    EXPECT_EQ(copy.Find("size"), nullptr);
}

// Records of one parse freed on several threads at once: the memory they
// share is counted safely and goes exactly once.
TEST(ParsedTreeMemory, PartsOfOneTreeFreedOnSeveralThreads) {
    const std::string text = RecordsText(2000);
    for (int round = 0; round < 5; ++round) {
        BencEntity tree;
        ASSERT_TRUE(ParseAll(text, &tree));
        BencodedList* files = tree.AsDict()->GetList("files");
        std::vector<std::vector<BencEntity>> shares(3);
        // Neighbouring records go to different shares, so values that were parsed next to each
        // other are freed by different threads.
        for (size_t i = 0; i < files->GetCount(); ++i)
            shares[i % shares.size()].emplace_back(std::move(*files->GetAt(i)));
        std::vector<std::thread> threads;
        for (size_t t = 1; t < shares.size(); ++t)
            threads.emplace_back([&shares, t] { shares[t].clear(); });
        shares[0].clear();
        // The tree itself is freed while the threads may still be running, which makes it one more
        // owner letting go at the same time.
        tree.FreeMembers();
        for (std::thread& thread : threads) thread.join();
    }
}

// A parse that fails deep into a large input keeps nothing: the leak checker
// of the sanitizer build sees any part left behind.
TEST(ParsedTreeMemory, FailedLargeParseKeepsNothing) {
    const std::string text = RecordsText(3000);
    BencEntity tree;
    // Only the 'e' that closes the root is cut off, so the error comes after all records were
    // built.
    EXPECT_FALSE(ParseAll(text.substr(0, text.size() - 1), &tree));
    EXPECT_EQ(tree.GetType(), BENC_NONE);
    EXPECT_FALSE(ParseAll(text.substr(0, text.size() / 2), &tree));
    EXPECT_EQ(tree.GetType(), BENC_NONE);
    // A duplicate key after many records fails the same way.
    std::string duplicate = text;
    // Goes in just before the closing 'e' and repeats the key "long", which RecordsText has
    // already written.
    duplicate.insert(duplicate.size() - 1, "4:longi1e");
    EXPECT_FALSE(ParseAll(duplicate, &tree));
    EXPECT_EQ(tree.GetType(), BENC_NONE);
}

namespace {
// Bytes the process holds allocated, as its allocator counts them.
size_t AllocatedBytes() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    // uordblks counts bytes in use on the heap and hblkhd those in separately mapped blocks;
    // without the second, large blocks would go unseen.
    return mallinfo2().uordblks + mallinfo2().hblkhd;
#endif
}
}  // namespace

// Each small parse takes memory in proportion to its size: thousands of
// parsed messages kept at once do not each hold a large block.
TEST(ParsedTreeMemory, KeptSmallTreesHoldMemoryInProportion) {
    BencodedDict record;
    BencodedDict* main = record.AddDict("main")->AsDict();
    for (const char* key : {"name", "path", "owner", "hash", "pieces", "flags", "mtime"})
        main->SetString(key, std::string(24, 'v').data(), 24);
    record.SetString("sig", std::string(64, 's').data(), 64);
    const std::string text = record.SerializeToString();
    constexpr int kKept = 2000;
    // Made before the first measurement so that the vector's own storage is not counted.
    std::vector<BencEntity> kept(kKept);
    const size_t before = AllocatedBytes();
    for (BencEntity& tree : kept) ASSERT_TRUE(ParseAll(text, &tree));
    // The difference covers all 2000 trees, so the average evens out rounding by the allocator.
    const size_t per_tree = (AllocatedBytes() - before) / kKept;
    // The message encodes to 318 bytes, so each tree may hold less than 3180. A fixed block of
    // several kilobytes per parse would go over that.
    EXPECT_LT(per_tree, 10 * text.size()) << "encoded " << text.size() << " bytes";
    // Comes after the measurement, because the string it makes would be counted too.
    EXPECT_EQ(kept[kKept - 1].SerializeToString(), text);
}
