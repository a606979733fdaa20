// Replays entry records through the record fuzz target's own entry function,
// so the gcc test build checks what the fuzzer checks (a failed check traps).
#define VUDI_FUZZ_REPLAY 1
#include <gtest/gtest.h>

#include "fuzz/entry_record_fuzz.cc"
#include "tests/support/fuzz_seed_replay.h"

namespace {

// Records of every kind of entry, as a folder's save writes them.
TEST(EntryRecordFuzzReplayTest, EverySeedIsReadAndWrittenBack) {
    ExpectEverySeedReaches("entry_record_fuzz", EntryRecordFuzzOne, {&g_record_read});
}

}  // namespace
