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
    ExpectEverySeedReaches("utp_fuzz", UtpFuzzOne, {&g_utp1, &g_utp2, &g_utp3, &g_utp3_threads});
}

TEST(UtpFuzzReplayTest, TheThirdGenerationsThreadsDeliverWhatTheSocketAloneDelivers) {
    // The same recorded datagrams, read by the context's threads instead of
    // handed to the socket: the peer's data arrives either way.
    const uint64_t alone = g_utp3.Count();
    const uint64_t threads = g_utp3_threads.Count();
    for (const auto& [name, bytes] : fuzz_seeds::Read(VUDI_SOURCE_DIR, "utp_fuzz")) {
        if ((bytes[0] & 3) != 3) continue;
        SCOPED_TRACE(name);
        std::string alone_input = bytes;
        alone_input[0] = static_cast<char>(alone_input[0] & ~1);
        EXPECT_EQ(UtpFuzzOne(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
        EXPECT_EQ(
            UtpFuzzOne(reinterpret_cast<const uint8_t*>(alone_input.data()), alone_input.size()),
            0);
    }
    EXPECT_EQ(g_utp3_threads.Count() - threads, 2u);
    EXPECT_EQ(g_utp3.Count() - alone, 2u);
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
    for (uint8_t choice = 0; choice < 8; ++choice) {
        fuzz_input::Writer input;
        input.Byte(choice);
        // Each datagram in a round of its own too, for the threads.
        for (const std::string& datagram : datagrams) input.Value(datagram).Value("");
        const std::string& bytes = input.Bytes();
        EXPECT_EQ(UtpFuzzOne(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
    }
}

}  // namespace
