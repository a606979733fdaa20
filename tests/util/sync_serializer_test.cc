/*
 * Checks the serializer's output byte by byte: tests append items to a local SyncSerializer and
 * compare its buffer, read through Written, with the bencoding expected. Others follow the output
 * to a file, a string, a ByteVector or a SHA-1 digest. An error, once set, must keep the output
 * from files and copy targets. Tests that save do so in a TempFolder of their own.
 */
#include "sync/util/sync_serializer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sync/util/benc_entity.h"
#include "sync/util/benc_parser.h"
#include "tests/support/temp_folder.h"

namespace {
// Takes the length from the serializer instead of stopping at a zero byte, so binary output
// compares in full.
std::string Written(const SyncSerializer& s) {
    return std::string(reinterpret_cast<const char*>(s.Data()), s.Length());
}

}  // namespace

TEST(SyncSerializer, WritesItemsInBencode) {
    SyncSerializer s;
    s.AppendToken(SyncSerializer::DictBegin)
        .AppendString("a")
        .AppendInt(-1)
        .AppendString("b")
        .AppendText("xyz")
        .AppendToken(SyncSerializer::DictEnd);
    // The tokens add only d and e, and keys are ordinary strings, so the caller supplies the
    // pairing: d, 1:a, i-1e, 1:b, 3:xyz, e.
    EXPECT_EQ(Written(s), "d1:ai-1e1:b3:xyze");
}

TEST(SyncSerializer, IntegerForms) {
    SyncSerializer s;
    // The same 32 bits give 4294967295 unsigned and -1 signed. An empty string still writes its
    // length, as 0:.
    s.AppendUInt(4294967295u).AppendInt(static_cast<int32_t>(0xFFFFFFFFu)).AppendString("");
    // INT64_MIN has no positive counterpart in 64 bits, so a conversion that negated it first
    // would overflow.
    s.AppendInt64(INT64_MIN);
    EXPECT_EQ(Written(s), "i4294967295ei-1e0:i-9223372036854775808e");
}

TEST(SyncSerializer, BytesAndEntities) {
    SyncSerializer s;
    s.AppendToken(SyncSerializer::ListBegin);
    s.AppendBytes({"a\0b", 3});
    BencodedDict d;
    d.SetInt("z", 1);
    d.SetInt("y", 2);
    s.AppendEntity(d);
    s.AppendToken(SyncSerializer::ListEnd);
    // Keys come out sorted, y before z, though z was set first. The explicit length 21 carries the
    // literal past its zero byte.
    EXPECT_EQ(Written(s), std::string("l3:a\0bd1:yi2e1:zi1eee", 21));
}

TEST(SyncSerializer, GrowsByDoubling) {
    SyncSerializer s;
    EXPECT_EQ(s.Capacity(), 1 << 20);
    // One byte more than the initial capacity forces a single growth step.
    std::vector<uint8_t> bytes((1 << 20) + 1, 'x');
    s.AppendRaw(bytes.data(), bytes.size());
    EXPECT_EQ(s.Capacity(), 2 << 20);
    EXPECT_EQ(s.Length(), (1 << 20) + 1);
}

TEST(SyncSerializer, FailedOutputIsNeverSavedOrCopied) {
    TempFolder folder;
    ASSERT_TRUE(folder.ok());
    std::string path = folder.Path("state.dat");
    SyncSerializer s;
    s.AppendToken(SyncSerializer::DictBegin).AppendToken(SyncSerializer::DictEnd);
    // The dictionary is complete, so only the error can make the save fail.
    s.SetError(1);
    EXPECT_FALSE(s.SaveToFile(path.c_str()));
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    EXPECT_NE(access((path + ".new").c_str(), F_OK), 0);
    std::string copy = "unchanged";
    s.CopyTo(&copy);
    EXPECT_EQ(copy, "unchanged");

    uint8_t digest[20];
    uint8_t expected[20];
    // The digest ignores the error and still covers the two bytes written.
    s.GetSha1(digest);
    EVP_Digest("de", 2, expected, nullptr, EVP_sha1(), nullptr);
    EXPECT_EQ(0, memcmp(digest, expected, 20));
}

TEST(SyncSerializer, SavesOnlyADictionary) {
    TempFolder folder;
    ASSERT_TRUE(folder.ok());
    std::string path = folder.Path("state.dat");
    SyncSerializer list;
    list.AppendToken(SyncSerializer::ListBegin).AppendInt(1).AppendToken(SyncSerializer::ListEnd);
    // The list is well formed and no error is set, so its outer type alone causes the refusal.
    EXPECT_FALSE(list.SaveToFile(path.c_str()));
    EXPECT_NE(access(path.c_str(), F_OK), 0);

    SyncSerializer dict;
    dict.AppendToken(SyncSerializer::DictBegin).AppendString("k").AppendInt(7);
    dict.AppendToken(SyncSerializer::DictEnd);
    ASSERT_TRUE(dict.SaveToFile(path.c_str()));
    BencEntity loaded;
    EXPECT_EQ(BencEntity::ParseFile(&loaded, path.c_str()), 0);
    ASSERT_TRUE(loaded.IsDict());
    EXPECT_EQ(loaded.AsDict()->GetInt("k"), 7);
}

TEST(SyncSerializer, SocketAddressesInCompactForm) {
    SyncSerializer s;
    // Each address becomes one string, address bytes then port, high byte first: 4 + 2 = 6 bytes
    // for IPv4, 16 + 2 = 18 for IPv6.
    s.AppendSockAddr(SockAddr::FromIPv4(0xC0A80001, 0x1234));
    uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8};
    v6[15] = 1;
    s.AppendSockAddr(SockAddr::FromIPv6(v6, 80));
    std::string expected = std::string("6:\xc0\xa8\x00\x01\x12\x34", 8) +
                           "18:" + std::string(reinterpret_cast<char*>(v6), 16) +
                           std::string("\x00\x50", 2);
    EXPECT_EQ(Written(s), expected);
}

TEST(SyncSerializer, CopiesIntoAByteVector) {
    SyncSerializer s;
    const uint8_t raw[] = {'a', 0, 'b'};
    s.AppendByteVector(ByteVector(raw, sizeof raw));
    ByteVector out;
    s.CopyTo(&out);
    EXPECT_EQ(out, ByteVector("3:a\0b", 5));
}

TEST(SyncSerializer, AFailedSourceBufferFailsTheOutput) {
    SyncSerializer s;
    s.AppendVector({"ab", 2}, 0);
    EXPECT_EQ(Written(s), "2:ab");
    EXPECT_EQ(s.Failed(), 0);
    // A nonzero second argument appends nothing and becomes the serializer's own error.
    s.AppendVector({"cd", 2}, 5);
    EXPECT_EQ(Written(s), "2:ab");
    EXPECT_EQ(s.Failed(), 5);
    std::string copy = "unchanged";
    s.CopyTo(&copy);
    EXPECT_EQ(copy, "unchanged");
}
