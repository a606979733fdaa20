/*
 * Checks the reading of a single gzip member: GzipParseHeader finds the DEFLATE data and the
 * stored size, and GzipInflate unpacks it and checks the result. One member is spelled out byte by
 * byte, and the others come from zip_test::Gzip and are then damaged, cut or given a false size.
 * The Inflate helper turns a refusal into "<null>", so that it differs from an empty body.
 */
#include "sync/util/zip/gzip_body.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "util/zip/zip_test_bytes.h"

namespace {

const uint8_t* U(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

// GzipInflate as a string; "<null>" when it refuses.
std::string Inflate(const std::string& member) {
    // Starts at a value no test expects, so a refusal has to be seen writing 0.
    size_t length = 12345;
    std::unique_ptr<uint8_t, decltype(&free)> out(GzipInflate(U(member), member.size(), &length),
                                                  free);
    if (!out) {
        EXPECT_EQ(length, 0u);
        return "<null>";
    }
    // This reads one byte past the reported length, so the buffer must hold length + 1 bytes.
    EXPECT_EQ(out.get()[length], 0) << "not NUL-terminated";
    return std::string(reinterpret_cast<const char*>(out.get()), length);
}

std::string WithStoredSize(std::string member, uint32_t size) {
    // The last four bytes of a member hold the size of the unpacked data, lowest byte first.
    zip_test::PutLittleEndian(member, member.size() - 4, size, 4);
    return member;
}

}  // namespace

// The literal is split before "abc" because a hex escape would take those letters as further
// digits. The explicit length 28 keeps the NUL bytes.
TEST(Gzip, MemberWrittenByHand) {
    // FNAME "x", one stored DEFLATE block holding "abc", CRC-32 and size.
    const std::string member(
        "\x1F\x8B\x08\x08\0\0\0\0\0\x03x\0"
        "\x01\x03\0\xFC\xFF"
        "abc"
        "\xC2\x41\x24\x35\x03\0\0\0",
        28);
    size_t deflate_length = 0;
    uint32_t stored = 0;
    const uint8_t* deflate = GzipParseHeader(U(member), member.size(), &deflate_length, &stored);
    ASSERT_NE(deflate, nullptr);
    // Ten fixed bytes, 'x' and its NUL put the data at 12. Of the 28 bytes, 8 are the trailer,
    // which leaves 28 - 12 - 8 = 8.
    EXPECT_EQ(deflate - U(member), 12);
    EXPECT_EQ(deflate_length, 8u);
    EXPECT_EQ(stored, 3u);
    EXPECT_EQ(Inflate(member), "abc");
}

TEST(Gzip, HeaderFieldsAreSkipped) {
    const std::string body = "0123456789";
    struct Case {
        const char* label;
        zip_test::GzipFields fields;
        long header_size;
    };
    // Sizes add to the 10 fixed bytes: a name or comment counts its NUL (5 + 1 for "a.txt"), an
    // extra field has a two-byte length in front (2 + 6), and the header CRC takes 2.
    const Case cases[] = {
        {"plain", {}, 10},
        {"file name", {"a.txt", "", "", false}, 16},
        {"comment", {"", "note", "", false}, 15},
        {"extra", {"", "", std::string("ab\x02\0xy", 6), false}, 18},
        {"header CRC", {"", "", "", true}, 12},
        {"all fields", {"n", "c", std::string("e1\x01\0z", 5), true}, 10 + 2 + 5 + 2 + 2 + 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string member = zip_test::Gzip(body, c.fields);
        size_t deflate_length = 0;
        uint32_t stored = 0;
        const uint8_t* deflate =
            GzipParseHeader(U(member), member.size(), &deflate_length, &stored);
        ASSERT_NE(deflate, nullptr);
        EXPECT_EQ(deflate - U(member), c.header_size);
        EXPECT_EQ(deflate_length, member.size() - c.header_size - 8);
        EXPECT_EQ(stored, 10u);
        EXPECT_EQ(Inflate(member), body);
    }
}

TEST(Gzip, RefusedBodies) {
    const std::string good = zip_test::Gzip("hello, hello, hello", {"name", "", "", false});
    std::string bad_crc = good;
    // The trailer is the CRC-32 followed by the size, so the eighth byte from the end belongs to
    // the CRC.
    bad_crc[good.size() - 8] ^= 1;
    std::string bad_data = good;
    // The header is 10 bytes plus "name" and its NUL, 15 in all, so byte 17 lies inside the
    // DEFLATE data.
    bad_data[17] ^= 0x40;
    std::string no_magic = good;
    no_magic[1] = 'x';
    std::string other_method = good;
    other_method[2] = 7;
    std::string unterminated_name("\x1F\x8B\x08\x08\0\0\0\0\0\x03", 10);
    unterminated_name += "nnnnnnnnnnnnnnnnnnnn";
    // The extra length reads 0x00FF = 255, but only 20 bytes follow.
    std::string extra_too_long("\x1F\x8B\x08\x04\0\0\0\0\0\x03\xFF\x00", 12);
    extra_too_long += std::string(20, 'e');
    // A header that ends exactly at the trailer leaves no DEFLATE data.
    std::string no_deflate("\x1F\x8B\x08\0\0\0\0\0\0\x03", 10);
    no_deflate += std::string(8, '\0');
    struct Case {
        const char* label;
        std::string member;
    };
    // The 17-byte case is one short of the smallest header and trailer together, 10 + 8.
    const Case cases[] = {
        {"CRC-32 does not match", bad_crc},
        {"damaged DEFLATE data", bad_data},
        {"stated size above the limit", WithStoredSize(good, kGzipMaxInflatedSize + 1)},
        {"stated size smaller than the data", WithStoredSize(good, 5)},
        {"stated size more than the data can hold", WithStoredSize(good, 1000000)},
        {"17 bytes", good.substr(0, 17)},
        {"no magic", no_magic},
        {"not DEFLATE", other_method},
        {"name runs into the trailer", unterminated_name},
        {"extra field runs past the data", extra_too_long},
        {"no DEFLATE data", no_deflate},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(Inflate(c.member), "<null>");
    }
    EXPECT_EQ(GzipParseHeader(nullptr, 100, nullptr, nullptr), nullptr);
    EXPECT_EQ(GzipInflate(nullptr, 0, nullptr), nullptr);
}

TEST(Gzip, EveryTruncationIsRefused) {
    std::mt19937 random(3);
    std::string body(3000, '\0');
    for (char& c : body) c = static_cast<char>('a' + random() % 4);
    const std::string member = zip_test::Gzip(body, {"f.json", "", "", false});
    // Runs from the empty string to a member lacking just its last byte.
    for (size_t n = 0; n < member.size(); ++n)
        ASSERT_EQ(Inflate(member.substr(0, n)), "<null>") << n;
    EXPECT_EQ(Inflate(member), body);
}

TEST(Gzip, SizeLimitIsInclusive) {
    const std::string largest(kGzipMaxInflatedSize, 'z');
    EXPECT_EQ(Inflate(zip_test::Gzip(largest)).size(), largest.size());
    EXPECT_EQ(Inflate(zip_test::Gzip(largest + "z")), "<null>");
    // An empty body is a valid result and must not look like a refusal.
    EXPECT_EQ(Inflate(zip_test::Gzip("")), "");
}
