// Replays availability records through the availability fuzz target's own
// entry function, so the gcc test build checks what the fuzzer checks (a
// failed check traps; a soft assertion fails the test).
#define VUDI_FUZZ_REPLAY 1
#include <gtest/gtest.h>

#include <string>

#include "fuzz/availability_fuzz.cc"
#include "tests/support/fuzz_seed_replay.h"

namespace {

TEST(AvailabilityFuzzReplayTest, EveryWrittenRecordReadsAgainstItsTree) {
    ExpectEverySeedReaches("availability_fuzz", AvailabilityFuzzOne, {&g_read});
}

TEST(AvailabilityFuzzReplayTest, RecordsThatEndEarlyOrRunOnAreRefusedCleanly) {
    const std::string inputs[] = {
        std::string(1, '\x01'),         std::string("\x02\xFF", 2),
        std::string("\x03\x00\x00", 3), std::string(1, '\x04') + std::string(4000, '\xAA'),
        std::string("\x05\x01", 2),     std::string("\x00\x01", 2),
    };
    for (const std::string& input : inputs) {
        EXPECT_EQ(AvailabilityFuzzOne(reinterpret_cast<const uint8_t*>(input.data()), input.size()),
                  0);
    }
}

}  // namespace
