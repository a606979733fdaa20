// Replays a storage-only device's records through the decryptor fuzz
// target's own entry function, so the gcc test build checks what the fuzzer
// checks (a failed check traps): nothing is made outside the output folder.
#define VUDI_FUZZ_REPLAY 1
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fuzz/decryptor_fuzz.cc"
#include "tests/support/fuzz_seed_replay.h"
#include "tests/support/soft_assert.h"

namespace {

TEST(DecryptorFuzzReplayTest, EverySeedIsRestored) {
    ExpectEverySeedReaches("decryptor_fuzz", DecryptorFuzzOne, {&g_restored});
}

// The seeds with their stored paths, metadata and content damaged.
TEST(DecryptorFuzzReplayTest, DamagedRecordsRestoreNothingOutsideTheOutput) {
    // The record reader says when a record ends inside a field.
    ExpectSoftAssert cut("sync/util/files/binary_serializer.cc");
    for (const auto& [name, bytes] : fuzz_seeds::Read(VUDI_SOURCE_DIR, "decryptor_fuzz")) {
        fuzz_input::Reader input(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        const std::string record = input.Value();
        const std::string metadata = input.Value();
        const std::string content = input.Value();
        std::vector<std::string> variants;
        for (size_t cut : {size_t{1}, record.size() / 2, record.size() - 1})
            variants.push_back(fuzz_input::Writer()
                                   .Value(record.substr(0, cut))
                                   .Value(metadata)
                                   .Value(content)
                                   .Bytes());
        variants.push_back(fuzz_input::Writer()
                               .Value(record)
                               .Value(metadata.substr(0, metadata.size() / 2))
                               .Value(content.empty() ? content : content.substr(1))
                               .Bytes());
        std::string flipped = record;
        for (size_t i = 0; i < flipped.size(); i += 7) flipped[i] ^= 0x20;
        variants.push_back(
            fuzz_input::Writer().Value(flipped).Value(metadata).Value(content).Bytes());
        for (const std::string& variant : variants) {
            SCOPED_TRACE(name);
            EXPECT_EQ(
                DecryptorFuzzOne(reinterpret_cast<const uint8_t*>(variant.data()), variant.size()),
                0);
        }
    }
}

}  // namespace
