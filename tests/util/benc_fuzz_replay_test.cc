// Replays nasty inputs through the fuzz targets' own entry functions, so the
// gcc test build exercises what the fuzzers check (a failed check traps).
#define VUDI_FUZZ_REPLAY 1
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fuzz/benc_parser_fuzz.cc"
#include "fuzz/json_fuzz.cc"
#include "tests/support/soft_assert.h"

namespace {
// Only lends the string's bytes; the string must outlive the pointer.
const uint8_t* U(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

// A null or a double somewhere in the tree: the bencode writer has no form for
// it, drops it and reports a soft assertion.
bool HasValueWithoutBencodeForm(const BencEntity& value) {
    // Containers always have a form themselves, so only their contents decide, and an empty one
    // gives false. For [1.5,2] the first element is a double and the search ends there with true.
    if (const BencArray* list = value.ListPtr()) {
        for (const BencEntity& item : *list)
            if (HasValueWithoutBencodeForm(item)) return true;
        return false;
    }
    if (const BencMap* dict = value.DictPtr()) {
        for (const auto& [key, item] : *dict)
            if (HasValueWithoutBencodeForm(item)) return true;
        return false;
    }
    // Lists the types the writer can put out, so an unset value counts as having no form, along
    // with null and double.
    const BencType type = value.GetType();
    return type != BENC_INT && type != BENC_INT64 && type != BENC_BOOL && type != BENC_STRING;
}

// The JSON target ends by writing the tree as bencode.
int JsonFuzzOneExpectingDrops(const std::string& input, size_t size) {
    // Parses the text once beforehand to learn whether the target will drop something, because the
    // expectation must be in place before the target runs. Text that does not parse leaves no
    // tree, so no soft assertion is expected then. The size is separate from the string so that
    // callers can pass prefixes.
    BencJson json(input.data(), size);
    const BencEntity* value = json.Succeeded() ? json.GetResult().GetAt(0) : nullptr;
    ExpectSoftAssert dropped("sync/util/benc_parser.cc",
                             value != nullptr && HasValueWithoutBencodeForm(*value));
    return JsonFuzzOne(U(input), size);
}

std::vector<std::string> BencodeCorpus() {
    // Truncated values, misplaced ends, lengths of 2^64 and 2^32, integers one past the 64-bit
    // range, and deep nesting both closed and open. Some literals are split after a hex escape,
    // since a following '0' or 'e' would otherwise be read as part of it.
    return {
        "",
        "d",
        "l",
        "e",
        "de",
        "le",
        "d4:infod1:ai1ee4:name1:xe",
        "d4:info",
        "d4:infoi",
        "d4:infoi-",
        "li",
        "li-",
        "li12:3e",
        "li5lee",
        "l18446744073709551616:xe",
        "l4294967296:e",
        "l0000000000000000000000001:xe",
        "d1:a0:1:a0:e",
        "d3:\0ab0:3:\0ac0:e",
        "d1:\xff"
        "0:e",
        std::string(5000, 'l') + std::string(5000, 'e'),
        std::string(5000, 'd'),
        "ld1:ald1:alee",
        "l1:" + std::string(1, '\0') + "e",
        "li9223372036854775808ei-9223372036854775809ee",
        "d5:secret3:abc3:key0:4:hash2:\x0a\xff"
        "e",
    };
}

std::vector<std::string> JsonCorpus() {
    // Numbers beyond the range of a double or an integer, lone surrogates, overlong UTF-8, a byte
    // order mark and unclosed nesting. The text with a NUL between two objects gives its length,
    // 15, as the constructor would otherwise stop at the NUL.
    return {
        "",
        "{",
        "[",
        "{\"a\":1",
        "{\"a\":1,\"a\":{\"b\":[1,{}]}}",
        "[1.5,-0.0,1e400,-1e-400,1e18,9.3e18,123456789012345678901234567890]",
        "111111121111111111111.1111",
        "{\"k\\u0000x\":\"\\u0000\"}",
        "\"\\ud800\"",
        "\"\\udc00\\ud800\"",
        "\"\xc0\x80\"",
        "{\"a\":nul}",
        "[true,false,null]",
        std::string(100000, '['),
        std::string(2000, '[') + std::string(2000, ']'),
        "[\"" + std::string(3, '\x01') + "\"]",
        std::string("{\"a\":1}\0{\"b\":2}", 15),
        "\xef\xbb\xbf{}",
        "-",
        "0",
        "null",
    };
}
}  // namespace

TEST(BencFuzzReplay, BencodeCorpusPassesTheFuzzChecks) {
    for (const std::string& input : BencodeCorpus())
        EXPECT_EQ(BencParserFuzzOne(U(input), input.size()), 0);
    // Every prefix of a valid record is handled too.
    const std::string record = "d4:infod6:lengthi12e4:name5:a.txte5:peersl6:abcdefee";
    // The bound is inclusive, so the complete record is run as well as the empty prefix.
    for (size_t n = 0; n <= record.size(); ++n) EXPECT_EQ(BencParserFuzzOne(U(record), n), 0);
}

TEST(BencFuzzReplay, JsonCorpusPassesTheFuzzChecks) {
    // The message shows 40 characters at most, as one input is 100000 long.
    for (const std::string& input : JsonCorpus())
        EXPECT_EQ(JsonFuzzOneExpectingDrops(input, input.size()), 0) << input.substr(0, 40);
    const std::string doc = R"({"a":[1,2.5,"x\n",{"b":null}],"c":true})";
    // The outer brace closes at the last character, so every shorter prefix fails to parse and
    // expects no drop. The full text holds 2.5 and null, and there the soft assertion must come.
    for (size_t n = 0; n <= doc.size(); ++n)
        EXPECT_EQ(JsonFuzzOneExpectingDrops(doc, n), 0) << doc.substr(0, n);
}
