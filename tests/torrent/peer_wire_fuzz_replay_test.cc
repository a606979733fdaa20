// Replays file-transfer streams through the frame reader's fuzz target, so
// the gcc test build checks what the fuzzer checks (a failed check traps).
#define VUDI_FUZZ_REPLAY 1
#include <gtest/gtest.h>

#include <string>

#include "fuzz/peer_wire_reader_fuzz.cc"
#include "tests/support/fuzz_seed_replay.h"

namespace {

// Hands over the target together with the addresses of the two globals that mark a login read and
// a message read.
TEST(PeerWireFuzzReplayTest, EverySeedIsReadAndWrittenBack) {
    ExpectEverySeedReaches("peer_wire_reader_fuzz", PeerWireReaderFuzzOne,
                           {&g_login_read, &g_message_read});
}

TEST(PeerWireFuzzReplayTest, DamagedStreamsKeepTheirChecks) {
    // The explicit sizes matter: a std::string built from a literal alone would stop at its first
    // zero byte, and some of these inputs begin with one.
    const std::string inputs[] = {
        "",
        std::string("\x01\x00\x00\x00", 4),
        std::string("\x01\x00\x00\x00\x13Plenwarden proto v3", 24),
        std::string("\x01\x13\x00\x00\x13Plenwarden proto v2\xff\xff\xff\xff", 28),
        std::string("\x00\x00\x00\x0a\x00\x00\x00\x00", 8),
        std::string("\x00\x00\x00\x0a\x08\x00\x00\x01\x07\x00\x00\x00\x00\x00\x00\x00", 16),
        std::string("\x00\x03\xff\x0a\x00\x00\x00\x05\x04\x00\x00\x00\x0a", 13),
        std::string("\x00\x03\xff\x0a\x00\x00\x00\x03\x05\xff\xff", 11),
        std::string("\x00\x03\xff\x00\x00\x00\x00\x02\x14\x03", 10),
    };
    for (const std::string& input : inputs) {
        // The assertion below prints just two integers, so the trace adds the input that was
        // running, with its unprintable bytes escaped.
        SCOPED_TRACE(testing::PrintToString(input));
        // Getting as far as a return value is the real check here, because a failed check inside
        // the target stops the process.
        EXPECT_EQ(
            PeerWireReaderFuzzOne(reinterpret_cast<const uint8_t*>(input.data()), input.size()), 0);
    }
}

}  // namespace
