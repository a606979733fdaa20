// Replays datagrams through the LAN packet fuzz target's own entry function,
// so the gcc test build checks what the fuzzer checks (a failed check traps).
#define VUDI_FUZZ_REPLAY 1
#include <gtest/gtest.h>

#include <string>

#include "fuzz/lan_packet_fuzz.cc"
#include "tests/support/fuzz_seed_replay.h"

namespace {

TEST(LanPacketFuzzReplayTest, EverySeedIsDecodedAndWrittenBack) {
    ExpectEverySeedReaches("lan_packet_fuzz", LanPacketFuzzOne, {&g_packet_read});
}

TEST(LanPacketFuzzReplayTest, DamagedDatagramsKeepTheirRounds) {
    const std::string inputs[] = {
        "",
        "PSYN",
        "PSYNC",
        std::string("VANSN\0", 6),
        std::string("VANSN\0le", 8),
        std::string("VANSN\0de", 8),
        std::string("PSYNC\x01"
                    "d1:m4:pingee",
                    18),
        std::string("PSYNC\0d1:m4:pinge trailing", 26),
        "XSYNC\0de",
        std::string("VANSN\0d1:mi99999999999999999999ee", 33),
    };
    for (const std::string& input : inputs) {
        SCOPED_TRACE(input);
        EXPECT_EQ(LanPacketFuzzOne(reinterpret_cast<const uint8_t*>(input.data()), input.size()),
                  0);
    }
}

}  // namespace
