// Replays recorded datagrams of the three stream engine generations through
// the uTP fuzz target's own entry function, so the gcc test build checks
// what the fuzzer checks (a failed check traps).
#define VUDI_FUZZ_REPLAY 1
#include <gtest/gtest.h>

#include <string>

#include "fuzz/support/fuzz_input.h"
#include "fuzz/utp_fuzz.cc"
#include "tests/support/fuzz_seed_replay.h"

namespace {

TEST(UtpFuzzReplayTest, EveryRecordedConversationDeliversThePeersData) {
    ExpectEverySeedReaches("utp_fuzz", UtpFuzzOne, {&g_utp1, &g_utp2, &g_utp3});
}

TEST(UtpFuzzReplayTest, ShortAndOversizedDatagramsChangeNothing) {
    const std::string datagrams[] = {
        "",
        std::string(1, '\x41'),
        std::string(19, '\x41'),
        std::string(20, '\x41'),
        std::string(20, '\x01') + std::string(2000, 'x'),
        std::string(12, '\x43'),
        std::string(30, '\xFF'),
    };
    for (uint8_t choice = 0; choice < 6; ++choice) {
        fuzz_input::Writer input;
        input.Byte(static_cast<uint8_t>(choice % 3 | (choice >= 3 ? 4 : 0)));
        for (const std::string& datagram : datagrams) input.Value(datagram);
        const std::string& bytes = input.Bytes();
        EXPECT_EQ(UtpFuzzOne(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
    }
}

}  // namespace
