/*
 * Checks the Base64 and Base32 coders in both directions, against fixed strings and by round
 * trips. Small helpers turn strings into byte vectors and back, and Encode64 and Decode64 also
 * deal with the encoder's malloc'd buffer and the decoder's -1 result. Base32 has two decoders
 * with different rules: a lenient one that gives an empty vector for bad text, and a strict block
 * one that returns false and wants exact sizes. Misuse of the strict one is counted through
 * ExpectSoftAssert.
 */
#include "sync/util/base64.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "sync/util/byte_vector.h"
#include "sync/util/strfmt.h"
#include "tests/support/soft_assert.h"

namespace {

ByteVector Base64Bytes(const std::string& s) {
    return ByteVector(s.data(), s.size());
}

std::string Base64Text(const ByteVector& v) {
    return std::string(v.begin(), v.end());
}

std::string Encode64(const std::string& s, bool url_safe = false, bool line_breaks = false) {
    size_t length = 0;
    char* text = Base64Encode(s.data(), s.size(), &length, line_breaks, url_safe);
    std::string result(text, length);
    // The encoder must end its text with a NUL that the reported length leaves out.
    EXPECT_EQ(strlen(text), length);
    free(text);
    return result;
}

// The decoded text, or "<-1>" when decoding fails.
std::string Decode64(const std::string& text) {
    char out[64];
    const int n = Base64Decode(out, sizeof(out), text.data(), text.size());
    return n < 0 ? "<-1>" : std::string(out, static_cast<size_t>(n));
}

}  // namespace

TEST(Base64, Encodes) {
    const struct {
        std::string in;
        bool url_safe;
        const char* want;
    } cases[] = {
        {"foobar", false, "Zm9vYmFy"}, {"fo", false, "Zm8="},
        {"f", false, "Zg=="},          {"", false, ""},
        {"\xFB\xFF", true, "-_8="},    {"\xFB\xFF", false, "+/8="},
    };
    for (const auto& c : cases) EXPECT_EQ(Encode64(c.in, c.url_safe), c.want) << c.in;
    EXPECT_EQ(Base64Encode(nullptr, 3), nullptr);
    EXPECT_EQ(Base64EncodeToString(Base64Bytes("foob")), "Zm9vYg==");
}

TEST(Base64, LineBreaksEverySixtyCharacters) {
    const std::string in(46, 'x');  // 15 full groups and a partial one
    const std::string out = Encode64(in, false, true);
    // 46 bytes hold 15 groups of 3, which give 60 characters and a CRLF; the last byte gives 4
    // more characters and a CRLF of its own, 68 in all.
    ASSERT_EQ(out.size(), 60u + 2 + 4 + 2);
    EXPECT_EQ(out.substr(60, 2), "\r\n");
    EXPECT_EQ(out.substr(out.size() - 2), "\r\n");
    EXPECT_EQ(out.find("\r\n\r\n"), std::string::npos);
    // An exact line is ended once.
    EXPECT_EQ(Encode64(std::string(45, 'y'), false, true).size(), 62u);
    EXPECT_EQ(Decode64(out.substr(0, 40)), std::string(30, 'x'));
}

TEST(Base64, Decodes) {
    // Padding may be absent, and both alphabets are read. The first padding ends the data, so
    // "Zm8=Zg==" gives only "fo". A lone "Z" carries 6 bits, too few for a byte, and fails.
    const struct {
        const char* in;
        std::string want;
    } cases[] = {
        {"Zm8=", "fo"},
        {"Zm8", "fo"},
        {"Zm 8=", "fo"},
        {"-_8", "\xFB\xFF"},
        {"+/8", "\xFB\xFF"},
        {"Z", "<-1>"},
        {"Zm8*", "<-1>"},
        {"Zm8=Zg==", "fo"},
        {"", "<-1>"},
        {"====", "<-1>"},
        {"Zm9v\r\nYmFy", "foobar"},
    };
    for (const auto& c : cases) EXPECT_EQ(Decode64(c.in), c.want) << c.in;
}

TEST(Base64, DecodeRefusesSmallOutput) {
    char out[2];
    EXPECT_EQ(Base64Decode(out, sizeof(out), "Zm9v", 4), -1);
    // The result is an int, and this capacity is one more than an int can count. The call must
    // return before it trusts the number, as the array really has 2 bytes.
    EXPECT_EQ(Base64Decode(out, 0x80000000u, "Zm9v", 4), -1);
}

TEST(Base64, DecodeToVectors) {
    EXPECT_EQ(Base64Text(Base64DecodeToByteVector("Zm9vYmFy")), "foobar");
    EXPECT_TRUE(Base64DecodeToByteVector("Zm9v!").empty());
    ByteVector out = Base64Bytes("x");
    // The result counts the bytes this call appended, 2, not the 3 the vector then holds.
    EXPECT_EQ(Base64DecodeString("Zm8=", out), 2);
    EXPECT_EQ(Base64Text(out), "xfo");
    // Bytes before the error stay; the result says it failed.
    EXPECT_EQ(Base64DecodeString("Zm9v!", out), -1);
    EXPECT_EQ(Base64Text(out), "xfofoo");
}

TEST(Base32, EncodesAndDecodesLeniently) {
    EXPECT_EQ(Base32Encode(Base64Bytes("foobar")), "MZXW6YTBOI");
    // The bits 11111111 split into 11111 and 111, the latter filled up with two zeros: 31 is '7'
    // and 28 is '4'.
    EXPECT_EQ(Base32Encode(Base64Bytes("\xFF")), "74");
    EXPECT_EQ(Base32Encode(ByteVector()), "");
    // Case, hyphens and spaces do not matter, but padding or a character outside the alphabet
    // empties the result. A single "0" is empty too, because 5 bits do not fill a byte.
    const struct {
        const char* in;
        std::string want;
    } cases[] = {
        {"MZXW6YTBOI", "foobar"},
        {"mzxw-6ytb oi", "foobar"},
        {"MZXW6YTBOI======", ""},
        {"0", ""},
        {"MZX9", ""},
        {"74", "\xFF"},
    };
    for (const auto& c : cases) EXPECT_EQ(Base64Text(Base32Decode(c.in)), c.want) << c.in;
    // Look-alike digits read as the letters users meant.
    EXPECT_EQ(Base32Decode("O0"), Base32Decode("OO"));
    EXPECT_EQ(Base32Decode("L1B8"), Base32Decode("LLBB"));
    // Two empty results would also compare equal above, so this shows that real bytes came out.
    EXPECT_FALSE(Base32Decode("OO").empty());
}

TEST(Base32, RoundTripsEveryLength) {
    for (size_t n = 0; n < 40; ++n) {
        ByteVector v;
        for (size_t i = 0; i < n; ++i) v.push_back(static_cast<uint8_t>(i * 37 + n));
        EXPECT_EQ(Base32Decode(Base32Encode(v)), v) << n;
        // At n of 0 the text is empty, which Base64Decode refuses with -1; the vector form must
        // still give an empty vector.
        EXPECT_EQ(Base64DecodeToByteVector(Base64EncodeToString(v)), v) << n;
    }
}

TEST(Base32, StrictBlocks) {
    uint8_t out[10];
    memset(out, 0xAA, sizeof(out));
    // Eight characters always stand for 5 bytes here: the padding decodes as zero bytes after
    // "foo", and the byte past the block stays 0xAA.
    ASSERT_TRUE(Base32DecodeBlock(out, 5, "MZXW6===", 8));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 5), std::string("foo\0\0", 5));
    EXPECT_EQ(out[5], 0xAA);
    EXPECT_TRUE(Base32DecodeBlock(out, 0, "", 0));
    // A bad character fails and writes nothing.
    memset(out, 0xAA, sizeof(out));
    EXPECT_FALSE(Base32DecodeBlock(out, 5, "MZXW6Y1=", 8));
    EXPECT_EQ(out[0], 0xAA);
    // The lenient look-alikes are not accepted here.
    EXPECT_FALSE(Base32DecodeBlock(out, 5, "MZXW6Y0A", 8));
    // Size violations are caller errors: they fail instead of writing out of
    // bounds.
    ExpectSoftAssert sizes("sync/util/base64.cc");
    // 7 characters are not a multiple of 8, and 8 characters need 5 bytes, not 4.
    EXPECT_FALSE(Base32DecodeBlock(out, 5, "MZXW6YT", 7));
    EXPECT_FALSE(Base32DecodeBlock(out, 4, "MZXW6YTB", 8));
    EXPECT_EQ(sizes.count(), 2);
}

TEST(Base32, LongBlocksDecodeWithoutAborting) {
    const std::string text(300000, 'A');
    ByteVector out(text.size() * 5 / 8);
    EXPECT_TRUE(Base32DecodeBlock(out.data(), out.size(), text.data(), text.size()));
    EXPECT_EQ(out.front(), 0);
    EXPECT_EQ(out.back(), 0);
    // '7' has the value 31, all five bits set, so each output byte must be 0xFF.
    std::string ones(300000, '7');
    EXPECT_TRUE(Base32DecodeBlock(out.data(), out.size(), ones.data(), ones.size()));
    EXPECT_EQ(out[out.size() / 2], 0xFF);
}

TEST(ByteVectorText, PrintsUpperCaseHex) {
    ByteVector v;
    v.push_back(0x00);
    v.push_back(0xAB);
    EXPECT_EQ(Strfmt_String("%O", &v), "00AB");
    EXPECT_EQ(v.ToString(), "00AB");
    EXPECT_EQ(ByteVector().ToTString(), "");
    const StringSerializable& as_interface = v;
    EXPECT_EQ(as_interface.ToString(), "00AB");
}
