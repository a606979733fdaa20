/*
 * Builds availability files in memory, checks their exact bytes, then damages them and checks
 * which reason the refused read gives. The expected layout is a 4-byte magic, a 20-byte SHA-1, a
 * 4-byte and an 8-byte count, the entry records and the serialized FilesAvailability. SoundFile
 * supplies the valid input; the damage cases change a copy of it, and those meant to get past the
 * digest check go through Reseal afterwards.
 */
#include "sync/fs/availability_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "sync/folder_status/files_availability.h"
#include "sync/util/byte_vector.h"
#include "sync/util/digest/base_hash.h"

namespace {

constexpr size_t kSha1 = 20;

// Gives an equal value on each call, which the tests rely on: one call fills the file, later ones
// supply the expected body and read result.
FilesAvailability SomeAvailability() {
    FilesAvailability availability;
    ByteVector bits(4, 0);
    bits[0] = 0x3c;
    availability.UpdatePeerFile(1, 4, 4, &bits, 9, 8, nullptr);
    return availability;
}

// Three entries: one with a SHA-1 info hash, one without, one with a hash
// longer than the folder's digest.
ByteVector SoundFile() {
    AvailabilityFileWriter writer(kSha1, 3);
    writer.AddEntry(ByteVector(std::string(20, 'h').data(), 20), 7);
    writer.AddEntry(ByteVector(), -1);
    writer.AddEntry(ByteVector(std::string(32, 'L').data(), 32), 0x01020304);
    return writer.Finish(SomeAvailability());
}

// The file's digest made right again after a change.
void Reseal(ByteVector& file) {
    // Hashing starts after the magic and the digest field itself. The file must hold at least 24
    // bytes, or the unsigned length wraps around.
    std::unique_ptr<BaseHash> sha1 = CreateSha1();
    sha1->Update(file.data() + 24, file.size() - 24);
    const ByteVector digest = sha1->Final();
    memcpy(file.data() + 4, digest.data(), kSha1);
}

// Low byte first, whatever the host's byte order: 3 becomes 03 and seven zero bytes.
void PutU64(ByteVector& file, size_t at, uint64_t value) {
    for (size_t i = 0; i < 8; ++i) file[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

void PutU32(ByteVector& file, size_t at, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) file[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

TEST(AvailabilityFileTest, EveryEntryRecordIsDigestSizeAndASerial) {
    const ByteVector file = SoundFile();
    // The checks below read through raw pointers, so the test stops here unless the file is longer
    // than header and records, 36 + 72 = 108 bytes.
    ASSERT_GT(file.size(), 36u + 3 * 24u);
    EXPECT_EQ(memcmp(file.data(), "av1\0", 4), 0);
    EXPECT_TRUE(ByteVector(file.data() + 24, 4) == ByteVector(4, 0)) << "no older records";
    EXPECT_TRUE(ByteVector(file.data() + 28, 8) ==
                ByteVector(std::string("\x03\0\0\0\0\0\0\0", 8).data(), 8));
    const uint8_t* entries = file.data() + 36;
    EXPECT_TRUE(ByteVector(entries, 20) == ByteVector(std::string(20, 'h').data(), 20));
    EXPECT_TRUE(ByteVector(entries + 20, 4) == ByteVector(std::string("\x07\0\0\0", 4).data(), 4));
    // No info hash: zeros of digest size, so the records stay in step.
    EXPECT_TRUE(ByteVector(entries + 24, 20) == ByteVector(20, 0));
    EXPECT_EQ(entries[44], 0xff);
    EXPECT_EQ(entries[47], 0xff);
    // A longer hash is cut to the digest size.
    EXPECT_TRUE(ByteVector(entries + 48, 20) == ByteVector(std::string(20, 'L').data(), 20));
    // Low byte first: 0x01020304 puts 04 at 68 and 01 at 71.
    EXPECT_EQ(entries[68], 0x04);
    EXPECT_EQ(entries[71], 0x01);
    // The body follows directly.
    ByteVector body;
    SomeAvailability().Serialize(&body);
    ASSERT_EQ(file.size(), 36u + 3 * 24u + body.size());
    EXPECT_TRUE(ByteVector(entries + 72, body.size()) == body);

    ByteVector copy = file;
    Reseal(copy);
    EXPECT_TRUE(copy == file) << "the digest covers every byte from offset 24";

    FilesAvailability read;
    EXPECT_EQ(ReadAvailabilityFile(file.data(), file.size(), kSha1, &read),
              AvailabilityFileResult::kRead);
    EXPECT_TRUE(read == SomeAvailability());
}

TEST(AvailabilityFileTest, AFolderOfLongerDigestsWritesLongerRecords) {
    AvailabilityFileWriter writer(32, 1);
    writer.AddEntry(ByteVector(std::string(20, 's').data(), 20), 1);
    const ByteVector file = writer.Finish(FilesAvailability());
    // Header, one record of 32 + 4 and an empty body of 8. The header keeps its 36 bytes although
    // the folder's digest is longer.
    ASSERT_EQ(file.size(), 36u + 36u + 8u);
    EXPECT_TRUE(ByteVector(file.data() + 36 + 20, 12) == ByteVector(12, 0));
    FilesAvailability read;
    EXPECT_EQ(ReadAvailabilityFile(file.data(), file.size(), 32, &read),
              AvailabilityFileResult::kRead);
}

TEST(AvailabilityFileTest, ADamagedFileIsRefusedWithItsReason) {
    const ByteVector sound = SoundFile();
    // Without a reseal, a change from offset 24 on stops at the digest check; with one, the file
    // gets through to the checks of its counts.
    auto changed = [&](const std::function<void(ByteVector&)>& change, bool reseal) {
        ByteVector file = sound;
        change(file);
        if (reseal) Reseal(file);
        return file;
    };
    const size_t body_at = 36 + 3 * 24;
    // The entry counts probe the bounds arithmetic. size / 24 records would fit the file without
    // its 36-byte header, but with it they end more than 12 bytes too far. With ~0 a plain 64-bit
    // 36 + count * 24 wraps to 12, which looks as if it fits.
    const struct {
        const char* label;
        ByteVector file;
        AvailabilityFileResult result;
    } cases[] = {
        {"empty", ByteVector(), AvailabilityFileResult::kTooShort},
        {"27 bytes", ByteVector(sound.data(), 27), AvailabilityFileResult::kTooShort},
        {"28 bytes", ByteVector(sound.data(), 28), AvailabilityFileResult::kTooShort},
        {"wrong magic", changed([](ByteVector& f) { f[2] = '2'; }, false),
         AvailabilityFileResult::kWrongMagic},
        {"byte 30 changed", changed([](ByteVector& f) { f[30] ^= 1; }, false),
         AvailabilityFileResult::kWrongHash},
        {"digest changed", changed([](ByteVector& f) { f[5] ^= 1; }, false),
         AvailabilityFileResult::kWrongHash},
        {"cut short", ByteVector(sound.data(), sound.size() - 1),
         AvailabilityFileResult::kWrongHash},
        // Sealed with a right digest, still holding counts past the end.
        {"older records past the end",
         changed([](ByteVector& f) { PutU32(f, 24, 0xffffffff); }, true),
         AvailabilityFileResult::kTooShort},
        {"entry count past the end",
         changed([](ByteVector& f) { PutU64(f, 28, f.size() / 24); }, true),
         AvailabilityFileResult::kTooShort},
        {"huge entry count", changed([](ByteVector& f) { PutU64(f, 28, ~0ull); }, true),
         AvailabilityFileResult::kTooShort},
        {"huge peer count", changed([&](ByteVector& f) { PutU64(f, body_at, ~0ull >> 1); }, true),
         AvailabilityFileResult::kTooShort},
        {"no body", changed([&](ByteVector& f) { f.resize(body_at); }, true),
         AvailabilityFileResult::kTooShort},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FilesAvailability availability = SomeAvailability();
        // The extra update sets the target apart from what the sound file holds; otherwise a
        // refused read that still stored its data could pass as unchanged.
        availability.UpdatePeerFile(0, 0, 1, nullptr, 0, 1, nullptr);
        const FilesAvailability before = availability;
        EXPECT_EQ(ReadAvailabilityFile(c.file.data(), c.file.size(), kSha1, &availability),
                  c.result);
        EXPECT_TRUE(availability == before);
    }
}
