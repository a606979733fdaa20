// Replays state files through the state records fuzz target's own entry
// function, so the gcc test build checks what the fuzzer checks (a failed
// check traps).
#define VUDI_FUZZ_REPLAY 1
#include <gtest/gtest.h>

#include <string>

#include "fuzz/state_records_fuzz.cc"
#include "sync/keys/sync_secret.h"
#include "tests/support/fuzz_seed_replay.h"

namespace {

int Replay(const std::string& input) {
    return StateRecordsFuzzOne(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

std::string B(const std::string& text) {
    return std::to_string(text.size()) + ":" + text;
}

TEST(StateRecordsFuzzReplayTest, EverySeedLoadsAndSavesToTheSameBytes) {
    const uint64_t folders = g_folder_loaded.Count();
    ExpectEverySeedReaches("state_records_fuzz", StateRecordsFuzzOne, {&g_state_loaded});
    EXPECT_GT(g_folder_loaded.Count(), folders) << "no seed holds a folder that loads";
}

TEST(StateRecordsFuzzReplayTest, DamagedRecordsAreKeptAsTheyWere) {
    const std::string version = B("version") + B("3.1.2");
    const std::string secret = B(SyncSecret::GenerateA());
    const std::string inputs[] = {
        "d" + version + "e",
        "d" + version + B("folders") + "i5e" + B("transfer_jobs") + B("x") + "e",
        "d" + version + B("folders") + "l" + "i1e" + B("text") + "le" + "de" + "e" + "e",
        // A folder of another type, one without a path, one whose type wraps
        // to 0 in 32 bits, one with settings and counters of the wrong kinds.
        "d" + version + B("folders") + "l" + "d" + B("folder_type") + "i2e" + B("path") + B("/a") +
            B("secret") + secret + "e" + "d" + B("secret") + secret + "e" + "d" + B("folder_type") +
            "i4294967296e" + B("path") + B("/b") + B("secret") + secret + "e" + "d" + B("path") +
            B("/c") + B("secret") + secret + B("sett") + "d" + B("use_relay_server") + B("yes") +
            B("no_such_setting") + "i1e" + "e" + B("size") + "l" + "e" + B("size_accum") + "d" +
            B("files") + B("many") + "e" + "e" + "e" + "e",
        // Cached configurations with addresses of every wrong length.
        "d" + version + B("folder_configs") + "l" + "d" + B("host") + B("h") + B("config") + "d" +
            B("trackers") + "l" + "d" + B("addr") + B("abc") + "e" + "e" + B("relays") + "l" + "d" +
            B("addr6") + B(std::string(17, '\1')) + "e" + "e" + B("refresh") + "i-5e" + "e" + "e" +
            "d" + B("host") + "i3e" + "e" + "i7e" + "e" + "e",
        "d" + B("version") + B("0.1") + "e",
        "d" + B("version") + "i312e" + "e",
    };
    for (const std::string& input : inputs) {
        SCOPED_TRACE(input.substr(0, 80));
        EXPECT_EQ(Replay(input), 0);
    }
}

}  // namespace
