// Replays a relay server's packets through the relay fuzz target's own entry
// function, so the gcc test build checks what the fuzzer checks (a failed
// check traps).
#define VUDI_FUZZ_REPLAY 1
#include <gtest/gtest.h>

#include <string>

#include "fuzz/relay_fuzz.cc"
#include "tests/support/fuzz_seed_replay.h"

namespace {

TEST(RelayFuzzReplayTest, EveryPacketSequenceIsReadAndAnswered) {
    ExpectEverySeedReaches("relay_fuzz", RelayFuzzOne, {&g_packet});
}

TEST(RelayFuzzReplayTest, RefusedHeadersEndTheConnection) {
    // First byte: the piece size; then a header too short, one too long and
    // one of another version.
    const std::string headers[] = {
        std::string("\x00\x00\x21\x01\x04", 5) + std::string(30, '\0'),
        std::string("\x00\x05\xdd\x01\x04", 5) + std::string(30, '\0'),
        std::string("\x00\x00\x22\x02\x04", 5) + std::string(30, '\0'),
    };
    for (const std::string& input : headers) {
        EXPECT_EQ(RelayFuzzOne(reinterpret_cast<const uint8_t*>(input.data()), input.size()), 0);
    }
}

}  // namespace
