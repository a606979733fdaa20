// Replays the metadata fuzz target's seeds and damaged records through its
// own entry function, so the test build checks what the fuzzer checks.
#define VUDI_FUZZ_REPLAY 1
#include <gtest/gtest.h>

#include <string>

#include "fuzz/shell_metadata_fuzz.cc"
#include "tests/shell/shared_cases.h"
#include "tests/support/fuzz_seed_replay.h"

namespace {

TEST(ShellMetadataFuzzReplay, SeedsReachBothReaders) {
    ExpectEverySeedReaches("shell_metadata_fuzz", ShellMetadataFuzzOne, {&g_status_decoded});
    ExpectEverySeedReaches("shell_metadata_fuzz", ShellMetadataFuzzOne,
                           {&g_folder_settings_accepted});
}

TEST(ShellMetadataFuzzReplay, SharedDamagedRecords) {
    for (const auto& row : shell_cases::StatusRecords())
        EXPECT_EQ(ShellMetadataFuzzOne(reinterpret_cast<const uint8_t*>(row.bytes.data()),
                                       row.bytes.size()),
                  0)
            << row.label;
    for (const auto& row : shell_cases::SettingsRecords())
        EXPECT_EQ(ShellMetadataFuzzOne(reinterpret_cast<const uint8_t*>(row.bytes.data()),
                                       row.bytes.size()),
                  0)
            << row.label;
}

}  // namespace
