// Replays recorded tunnel traffic through the tunnel fuzz target's own entry
// function, so the gcc test build checks what the fuzzer checks (a failed
// check traps).
#define VUDI_FUZZ_REPLAY 1
#include <gtest/gtest.h>

#include <string>

#include "fuzz/tunnel_fuzz.cc"
#include "tests/support/fuzz_seed_replay.h"

namespace {

TEST(TunnelFuzzReplayTest, EveryRecordedConversationReachesItsStreams) {
    ExpectEverySeedReaches("tunnel_fuzz", TunnelFuzzOne, {&g_stream_data});
}

TEST(TunnelFuzzReplayTest, DamagedPacketsFailTheTunnelCleanly) {
    // First byte: bit 0 V2 headers, the rest the piece size.
    const std::string inputs[] = {
        std::string("\x00", 1),
        // V1: a length below the header, then an OPEN with a payload.
        std::string("\xFE\x00\x03\x01\x01\x00\x00\x00\x05", 9),
        std::string("\xFE\x00\x0A\x01\x01\x00\x00\x00\x05zz", 11),
        // V2: a DATA of 4 GiB, a COMPRESSED packet without a compressor.
        std::string("\xFF\x02\xFF\xFF\xFF\xFF\x03\x00\x00\x00\x05", 11),
        std::string("\xFF\x02\x00\x00\x00\x0C\x06\x00\x00\x00\x00xx", 13),
        // V2: OPEN then DATA for it in one-byte pieces.
        std::string("\x01\x02\x00\x00\x00\x0A\x01\x00\x00\x00\x05"
                    "\x02\x00\x00\x00\x0D\x03\x00\x00\x00\x05"
                    "abc",
                    24),
    };
    for (const std::string& input : inputs) {
        EXPECT_EQ(TunnelFuzzOne(reinterpret_cast<const uint8_t*>(input.data()), input.size()), 0);
    }
}

}  // namespace
