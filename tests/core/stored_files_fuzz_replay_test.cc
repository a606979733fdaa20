// Replays damaged state and settings files through the stored files fuzz
// target's own entry function, so the gcc test build checks what the fuzzer
// checks (a failed check traps). The target puts every setting back at its
// default after each input, as the test main requires.
#define VUDI_FUZZ_REPLAY 1
#include <gtest/gtest.h>

#include <string>

#include "fuzz/stored_files_fuzz.cc"
#include "tests/support/fuzz_seed_replay.h"

namespace {

int Replay(char choice, const std::string& content) {
    const std::string input = std::string(1, choice) + content;
    return StoredFilesFuzzOne(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

TEST(StoredFilesFuzzReplayTest, EverySeedLoadsAndSavesBack) {
    ExpectEverySeedReaches("stored_files_fuzz", StoredFilesFuzzOne,
                           {&g_guarded_loaded, &g_stored_settings_loaded});
}

TEST(StoredFilesFuzzReplayTest, DamagedFilesKeepTheirRounds) {
    const std::string guard = "d10:.fileguard40:" + std::string(40, 'A');
    const std::string contents[] = {
        "",
        "d",
        "de",
        "i5e",
        "d3:abci1ee trailing",
        guard + "3:abci1ee",
        "d10:file_guard3:xyz3:abci1ee",
        "d10:.fileguard40:" + std::string(40, 'g'),
        "d7:upnp_xi1e4:upnp3:yes17:device_name_extrali1eee",
        "d4:upnpi0e4:upnpi1e3:cid0:e",
        "d12:webui.listen5:::::x4:upnpi99999999999999999999ee",
        std::string(3000, 'l'),
    };
    for (char choice : {'\0', '\1', '\2', '\3'}) {
        for (const std::string& content : contents) {
            SCOPED_TRACE(std::to_string(choice) + " " + content.substr(0, 60));
            EXPECT_EQ(Replay(choice, content), 0);
        }
    }
}

}  // namespace
