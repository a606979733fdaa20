// Replays nasty inputs through the zip, gzip and magnet fuzz targets' own
// entry functions, so the gcc test build checks what the fuzzers check (a
// failed check traps).
#define VUDI_FUZZ_REPLAY 1
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fuzz/gzip_fuzz.cc"
#include "fuzz/magnet_fuzz.cc"
#include "fuzz/zip_fuzz.cc"
#include "tests/support/fuzz_seed_replay.h"
#include "util/zip/zip_test_bytes.h"

namespace {

// The pointer is into the string's own storage, so the string must stay alive and unchanged while
// a target reads it.
const uint8_t* Bytes(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

// Taking the string by value leaves the caller's archive intact, so each input built with this
// carries one damaged field and is otherwise well formed.
std::string WithField(std::string bytes, size_t at, uint64_t value, int width) {
    zip_test::PutLittleEndian(bytes, at, value, width);
    return bytes;
}

}  // namespace

TEST(ArchiveFuzzReplay, ZipInputs) {
    const std::string archive =
        zip_test::MinizipArchive({{"a.txt", std::string(3000, 'a')}, {"b/", ""}, {"c", "xyz"}});
    // The offsets below count from these two signatures. In a central directory entry, 24 is the
    // uncompressed size and 28 the name length; in the end record, 10 is the entry count, 12 the
    // directory size and 16 its offset.
    const size_t central = archive.find(std::string("PK\x01\x02", 4));
    const size_t end = archive.find(std::string("PK\x05\x06", 4));
    zip_test::LocalEntry encrypted = zip_test::Stored("e", "secret");
    // Bit 0 of the flags marks a zip entry as encrypted, though the payload here is plain text.
    encrypted.flags = 1;
    zip_test::LocalEntry lying = zip_test::Deflated("l", std::string(100, 'l'));
    // The entry claims 4 GiB less one byte while its data inflates to 100, so a reader that trusts
    // the field would reserve far too much.
    lying.uncompressed_size = 0xFFFFFFFF;
    const std::vector<std::string> inputs = {
        "",
        "PK",
        std::string("PK\x03\x04", 4),
        std::string("PK\x05\x06", 4) + std::string(18, '\0'),
        archive,
        archive.substr(0, archive.size() / 2),
        archive.substr(archive.size() / 2),
        WithField(archive, central + 24, 0xFFFFFFFF, 4),
        WithField(archive, central + 28, 0xFFFF, 2),  // name length past the directory
        WithField(archive, end + 10, 0xFFFF, 2),      // entry count
        WithField(archive, end + 16, 0xFFFFFFFF, 4),  // directory offset
        WithField(archive, end + 12, 0xFFFFFFFF, 4),  // directory size
        WithField(archive, 26, 0xFFFF, 2),            // local name length
        encrypted.Bytes(),
        lying.Bytes(),
        zip_test::Stored(std::string(5000, 'n'), "x").Bytes(),
    };
    for (const std::string& input : inputs) EXPECT_EQ(ZipFuzzOne(Bytes(input), input.size()), 0);
    // Cuts at 0, 13, 26 and so on end the archive inside headers, names and data alike.
    for (size_t n = 0; n <= archive.size(); n += 13) EXPECT_EQ(ZipFuzzOne(Bytes(archive), n), 0);
}

TEST(ArchiveFuzzReplay, GzipInputs) {
    // A gzip member ends in eight bytes: the CRC-32, then the uncompressed length, both
    // little-endian. Writing at size - 8 therefore breaks the checksum, and at size - 4 the
    // length.
    const std::string member = zip_test::Gzip("some body text", {"name.json", "c", "xx", true});
    // The second input sets every header flag at once. The third sets only the extra-field flag
    // and announces 0xFFFF bytes of it where ten follow.
    std::vector<std::string> inputs = {
        "",
        std::string("\x1F\x8B\x08\xFF", 4) + std::string(30, '\0'),
        std::string("\x1F\x8B\x08\x04\0\0\0\0\0\0\xFF\xFF", 12) + std::string(10, 'e'),
        WithField(member, member.size() - 4, 0xFFFFFFFF, 4),
        WithField(member, member.size() - 4, 0, 4),
        WithField(member, member.size() - 8, 0, 4),
        member + "trailing bytes",
    };
    for (const std::string& input : inputs) EXPECT_EQ(GzipFuzzOne(Bytes(input), input.size()), 0);
    // The member is short, so every possible cut is tried, from no bytes to the whole.
    for (size_t n = 0; n <= member.size(); ++n) EXPECT_EQ(GzipFuzzOne(Bytes(member), n), 0);
}

TEST(ArchiveFuzzReplay, MagnetInputs) {
    const std::string hex = "0123456789ABCDEF0123456789ABCDEF01234567";
    // Among these are percent escapes cut off after no digit or one, an encoded zero byte, hex
    // values of odd lengths, empty keys and values, and a value of 300000 characters.
    const std::vector<std::string> inputs = {
        "",
        "?",
        "?xt=urn:pnih:" + hex,
        "?xt=urn:pnih:" + hex + "&dn=a%00b&tr=%&ws=%2",
        "?pt=urn:pnih:" + std::string(100, 'f'),
        "?pt=urn:pnih:" + std::string(6, 'f') + "&dn=x",
        "?pt=urn:pnih:" + std::string(64, '0') + "&xt=urn:pnih:" + hex,
        "?xt=urn:pnih:" + hex + "&pt=urn:pnih:zz",
        "?xt=urn:pnih:" + hex + "&dn=" + std::string(300000, '+'),
        "?xt=urn:pnih:" + hex + "&tr=" + std::string(1000, '%'),
        "?xt=urn:pnih:" + hex + "&dn=%C3%BC%2B%26&tr=a&tr=&ws=&fl=",
        "?=&=&&xt",
    };
    for (const std::string& input : inputs) EXPECT_EQ(MagnetFuzzOne(Bytes(input), input.size()), 0);
}

// Archives written by the system's own writer open and read through both
// readers; gzip members written by zlib inflate with their CRC-32.
TEST(ArchiveFuzzReplay, EverySeedIsRead) {
    // The zip seeds run twice, each time against the mark of one reader, so a seed that only one
    // of them reads still fails.
    ExpectEverySeedReaches("zip_fuzz", ZipFuzzOne, {&g_archive_read});
    ExpectEverySeedReaches("zip_fuzz", ZipFuzzOne, {&g_index_read});
    ExpectEverySeedReaches("gzip_fuzz", GzipFuzzOne, {&g_inflated});
}
