// Replays nasty inputs through the access-list fuzz target's own entry
// function, so the gcc test build checks what the fuzzer checks (a failed
// check traps).
#define VUDI_FUZZ_REPLAY 1
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fuzz/acl_list_fuzz.cc"
#include "tests/keys/acl_test_support.h"
#include "tests/support/fuzz_seed_replay.h"

namespace {

int Replay(const std::string& input) {
    return AclListFuzzOne(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

TEST(AclListFuzzReplayTest, StoredListsAndPeerBatchesSurviveTheirRounds) {
    acltest::Folder folder;
    std::unique_ptr<FolderACL> acl = folder.NewList();
    ASSERT_NE(acl, nullptr);
    BencodedDict stored;
    ASSERT_TRUE(acl->Serialize(stored));
    // The target holds every entry that a load keeps to check back to the
    // target's own root, but a load checks nothing and these entries come
    // from another folder. Without their hashes every element is dropped at
    // load and still reaches the merge, where each fails its check.
    BencodedList* stripped = stored.GetList("entries");
    for (size_t i = 0; i < stripped->GetCount(); ++i) stripped->GetDictAt(i)->Erase("hash");
    const std::string good = stored.SerializeToString();
    // An entry's main part as a list of one entry with its type changed.
    BencodedDict retyped = stored;
    BencodedDict* main = retyped.GetList("entries")->GetAt(0)->AsDict()->GetDict("main");
    main->Erase("type");
    main->SetText("type", "1");
    const std::vector<std::string> inputs = {
        "",
        "de",
        "d7:entriesle4:hash0:e",
        "d7:entriesi1ee",
        "d7:entriesldeee",
        "d7:entriesld4:maindeeee",
        "d7:entriesld4:maind4:typei2eeeee",
        "d7:entriesld4:maind4:typei3e4:cert3:abceeee",
        "d7:entriesl3:abcd4:maindeee4:hash2:zze",
        good,
        retyped.SerializeToString(),
    };
    for (const std::string& input : inputs) {
        SCOPED_TRACE(input.substr(0, 80));
        EXPECT_EQ(Replay(input), 0);
    }
    // Every cut of a stored list.
    for (size_t n = 0; n <= good.size(); n += 53) EXPECT_EQ(Replay(good.substr(0, n)), 0);
}

// The seeds are lists of the target's fixed folder: they load with their
// entries, or merge into its list as a peer's batch.
TEST(AclListFuzzReplayTest, EverySeedLoadsOrMergesWithTheTargetsFolder) {
    ExpectEverySeedReaches("acl_list_fuzz", AclListFuzzOne, {&g_list_loaded, &g_batch_applied});
}

}  // namespace
