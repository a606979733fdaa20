// Replays recorded merges through the merge fuzz target's own entry function,
// so the gcc test build checks what the fuzzer checks (a failed check traps).
#define VUDI_FUZZ_REPLAY 1
#include <gtest/gtest.h>

#include <string>

#include "fuzz/merge_fuzz.cc"
#include "fuzz/support/fuzz_input.h"
#include "tests/support/fuzz_seed_replay.h"

namespace {

// Runs stored seeds and hand-written broken messages through MergeFuzzOne, then judges them by its
// return value or by counters that the included fuzz source keeps as globals.
class MergeFuzzReplayTest : public testing::Test {
protected:
    // The cached clocks outlive a test, so they are refreshed here lest a time left by a replay
    // carry into the next one.
    void TearDown() override { RefreshCachedClocks(); }
};

TEST_F(MergeFuzzReplayTest, EveryRecordedMergeIsHandledToItsEnd) {
    ExpectEverySeedReaches("merge_fuzz", MergeFuzzOne, {&g_handled});
}

TEST_F(MergeFuzzReplayTest, ThePeersEntriesArriveWithSignaturesThatHoldAndThatFail) {
    // Earlier replays in this process may have raised both counters already, so only growth from
    // here counts.
    const uint64_t held = g_signed.Count();
    const uint64_t failed = g_unsigned.Count();
    for (const auto& [name, bytes] : fuzz_seeds::Read(VUDI_SOURCE_DIR, "merge_fuzz")) {
        SCOPED_TRACE(name);
        MergeFuzzOne(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    // Growth is summed over the whole seed set: one seed may supply the valid signature and
    // another the failing one.
    EXPECT_GT(g_signed.Count(), held);
    EXPECT_GT(g_unsigned.Count(), failed);
}

TEST_F(MergeFuzzReplayTest, DamagedMessagesEndTheMergeCleanly) {
    const std::string messages[] = {
        "de",
        "d1:m8:get_roote",
        "d1:m5:nodes5:nodesi3ee",
        "d1:m9:get_nodes5:pathsli1eee",
        "d1:m5:files5:filesld4:mainli0eeee4:morei1ee",
        "d1:m5:filesli1ee5:filesle",
        "d1:m14:get_files_nexte",
        "d1:m11:have_pieces4:data3:abce",
        "d1:m7:unknowne",
        "l1:me",
    };
    for (const bool master : {false, true}) {
        for (const std::string& message : messages) {
            SCOPED_TRACE(message);
            fuzz_input::Writer input;
            // The leading byte picks the role, and the repeat covers a message that arrives after
            // the same damage was already handled.
            input.Byte(master ? 1 : 0).Value(message).Value(message);
            const std::string& bytes = input.Bytes();
            EXPECT_EQ(MergeFuzzOne(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                      0);
        }
    }
}

}  // namespace
