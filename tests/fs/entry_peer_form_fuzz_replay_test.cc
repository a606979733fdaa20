// Replays entries in their peer form through the peer form fuzz target's own
// entry function, so the gcc test build checks what the fuzzer checks (a
// failed check traps).
#define VUDI_FUZZ_REPLAY 1
#include <gtest/gtest.h>

#include <string>

#include "fuzz/entry_peer_form_fuzz.cc"
#include "tests/support/fuzz_seed_replay.h"
#include "tests/support/soft_assert.h"

namespace {

int Replay(const std::string& input) {
    return EntryPeerFormFuzzOne(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

// Entries of every kind, written by a plain folder's device and by an
// encrypted folder's decrypting device, read back by the devices of their
// folders.
TEST(EntryPeerFormFuzzReplayTest, EverySeedIsReadByItsFoldersDevices) {
    ExpectEverySeedReaches("entry_peer_form_fuzz", EntryPeerFormFuzzOne,
                           {&g_plain_read, &g_reader_read});
    ExpectEverySeedReaches("entry_peer_form_fuzz", EntryPeerFormFuzzOne,
                           {&g_plain_read, &g_storage_read});
}

TEST(EntryPeerFormFuzzReplayTest, DamagedEntriesKeepTheirRounds) {
    const std::string time = "4:timei1700000000e";
    const struct {
        std::string input;
        // The reader keeps keys it did not use, and says so.
        bool keeps_keys;
    } cases[] = {
        {"d4:maind4:pathl1:ae" + time + "4:typei0e5:mtimei1e5:statei1eee", true},
        {"d4:maind4:pathl0:e" + time + "ee", false},
        {"d4:maind4:pathl2:..e" + time + "ee", false},
        {"d4:maind5:epart3:abc4:pathl1:ae" + time + "ee", false},
        {"d4:maind5:epart40:" + std::string(40, 'e') + "4:pathl1:ae" + time + "ee", false},
        {"d4:maind4:pathl1:ae4:timei9999999999999e4:typei0eee", false},
        {"d4:maind5:otimei5e4:pathl1:ae" + time + "ee", false},
        {"d4:maind5:owner3:abc5:otimei5e4:pathl1:ae" + time + "ee", false},
        {"d4:maind4:pathl1:ae" + time + "4:typei9eee", false},
        {"d4:mainle4:pathl1:aee", false},
        // The code of an empty file on the wire, with a file's fields beside it.
        {"d4:maind4:hash20:" + std::string(20, 'Z') + "5:mtimei1e7:npiecesi3e4:pathl1:ae" +
             "4:sizei42e5:statei1e" + time + "4:typei4eee",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 80));
        ExpectSoftAssert kept("sync/fs/sync_file_entry_peer.cc", c.keeps_keys);
        EXPECT_EQ(Replay(c.input), 0);
    }
}

}  // namespace
