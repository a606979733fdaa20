// Replays LAN datagrams and tracker replies through the discovery fuzz
// target's own entry function, so the gcc test build checks what the fuzzer
// checks: a failed check traps, and a soft assertion fails the test.
#define VUDI_FUZZ_REPLAY 1
#include <gtest/gtest.h>

#include "fuzz/discovery_fuzz.cc"
#include "tests/support/fuzz_seed_replay.h"

namespace {

TEST(DiscoveryFuzzReplayTest, EveryPingAndReplyReachesTheFolder) {
    ExpectEverySeedReaches("discovery_fuzz", DiscoveryFuzzOne, {&g_ping, &g_tracker});
}

}  // namespace
