// Replays server replies through the folder configuration fuzz target's own
// entry function, so the gcc test build checks what the fuzzer checks (a
// failed check traps).
#define VUDI_FUZZ_REPLAY 1
#include <gtest/gtest.h>

#include <string>

#include "fuzz/folder_config_fuzz.cc"
#include "tests/support/fuzz_seed_replay.h"

namespace {

int Replay(const std::string& input) {
    return FolderConfigFuzzOne(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

TEST(FolderConfigFuzzReplayTest, EverySeedIsTakenAndWrittenBack) {
    ExpectEverySeedReaches("folder_config_fuzz", FolderConfigFuzzOne, {&g_reply_taken});
}

TEST(FolderConfigFuzzReplayTest, DamagedRepliesKeepTheirRounds) {
    const std::string inputs[] = {
        "",
        "[]",
        "{\"trackers\": 5}",
        "{\"trackers\": [5, \"x\", {\"addr\": 7}, {\"addr\": \"1.2.3.4:99999\"}]}",
        "{\"trackers\": [{\"addr\": \"\", \"addr6\": \"[\"}], \"refresh\": -1}",
        "{\"relays\": [{\"addr\": \"0.0.0.0:0\", \"addr6\": \"[::]:0\"}], \"refresh\": 1e99}",
        "{\"trackers\": [{\"addr\": \"1.2.3.4\"}], \"refresh\": 99999999999999999999}",
        "{\"trackers\": [{\"addr\": \"1.2.3.4\"}, {\"addr\": \"1.2.3.4\"}], \"refresh\": 60}",
        std::string(300, '[') + std::string(300, ']'),
        std::string("{\"trackers\": [{\"addr\": \"1.2.3.4\0\"}]}", 32),
    };
    for (const std::string& input : inputs) {
        SCOPED_TRACE(input.substr(0, 60));
        EXPECT_EQ(Replay(input), 0);
    }
}

}  // namespace
