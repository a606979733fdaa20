// Replays framed tracker replies through the message socket fuzz target's own
// entry function, so the gcc test build checks what the fuzzer checks (a
// failed check traps).
#define VUDI_FUZZ_REPLAY 1
#include <gtest/gtest.h>

#include <string>

#include "fuzz/message_socket_fuzz.cc"
#include "tests/support/fuzz_seed_replay.h"

namespace {

TEST(MessageSocketFuzzReplayTest, EveryFramedReplyReachesTheTrackerClient) {
    ExpectEverySeedReaches("message_socket_fuzz", MessageSocketFuzzOne, {&g_message});
}

TEST(MessageSocketFuzzReplayTest, BadFramesEndTheSocketOnce) {
    // First byte: the piece size.
    const std::string inputs[] = {
        std::string("\xFF\xFF\xFF\xFF\xFF", 5),
        std::string("\x00\x00\x00\x00\x03"
                    "abc",
                    8),
        std::string("\x01\x00\x00\x00\x02"
                    "le",
                    7),
        std::string("\x02\x00\x00\x00\x00\x00\x00\x00\x02"
                    "de",
                    11),
    };
    for (const std::string& input : inputs) {
        EXPECT_EQ(
            MessageSocketFuzzOne(reinterpret_cast<const uint8_t*>(input.data()), input.size()), 0);
    }
}

}  // namespace
