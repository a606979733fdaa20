/*
 * Checks how a peer policy decides which device ids are listed and which are allowed. Tests that
 * start from bencode frame ids with Str, parse the text with Policy and give the dictionary to
 * Load or Deserialize; others fill the policy through SetPeers or Insert. The outcome is read back
 * through IsListed, IsAllowed and entries(). A loaded policy names ids as 40 hex digits, the
 * stored form as 20 raw bytes. Where input is malformed on purpose, a soft assert guard has to
 * exist before the load.
 */
#include "sync/discovery/peers_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/util/benc_entity.h"
#include "sync/util/sync_serializer.h"
#include "tests/support/soft_assert.h"

namespace {

const std::string kA = "2000000000000000000000000000000000000001";
const std::string kB = "2000000000000000000000000000000000000002";
const std::string kC = "2000000000000000000000000000000000000003";

PeerID Id(const std::string& hex) {
    return PeerID(hex);
}

// A policy dictionary from bencode written by hand.
BencodedDict Policy(const std::string& bencode) {
    BencodedDict dict;
    EXPECT_NE(BencEntity::Parse(reinterpret_cast<const uint8_t*>(bencode.data()), &dict,
                                reinterpret_cast<const uint8_t*>(bencode.data()) + bencode.size()),
              nullptr)
        << bencode;
    return dict;
}

// Bencode strings carry their length in front, so a 40-digit id becomes "40:" followed by its
// digits.
std::string Str(const std::string& text) {
    return std::to_string(text.size()) + ":" + text;
}

struct Expect {
    std::string id;
    bool listed;
    bool allowed;
};

TEST(PeersPolicyTest, LoadGivesEachDeviceItsPlace) {
    struct Case {
        const char* name;
        std::string policy;
        std::vector<Expect> expect;
    } cases[] = {
        {"connections only",
         "d11:connectionsl" + Str(kA) + "ee",
         {{kA, true, false}, {kB, false, false}}},
        {"groups, a string between them not counted",
         "d8:priorityll" + Str(kA) + "e" + Str(kC) + "l" + Str(kB) + "eee",
         {{kA, true, true}, {kB, true, true}, {kC, false, false}}},
        {"the first entry of an id wins",
         "d11:connectionsl" + Str(kA) + "e8:priorityll" + Str(kA) + Str(kB) + "eee",
         {{kA, true, false}, {kB, true, true}}},
        {"an empty policy admits nobody", "de", {{kA, false, false}, {kB, false, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeersPolicy policy;
        const BencodedDict dict = Policy(c.policy);
        // Only the label that starts with 'g' has a stray string among its groups, so the first
        // letter of a label decides whether a soft assert is expected here. Keep that in mind when
        // renaming or adding cases.
        ExpectSoftAssert string_group("peers_policy.cc", c.name[0] == 'g');
        EXPECT_TRUE(policy.Load(&dict));
        for (const Expect& e : c.expect) {
            EXPECT_EQ(policy.IsListed(Id(e.id)), e.listed) << e.id;
            EXPECT_EQ(policy.IsAllowed(Id(e.id)), e.allowed) << e.id;
        }
    }
}

TEST(PeersPolicyTest, GroupsCountOnlyListsAndPrioritiesFollowThem) {
    PeersPolicy policy;
    const BencodedDict dict =
        Policy("d8:priorityll" + Str(kA) + "e" + Str(kC) + "l" + Str(kB) + "eee");
    ExpectSoftAssert not_a_group("peers_policy.cc");
    policy.Load(&dict);
    ASSERT_EQ(policy.entries().size(), 2u);
    EXPECT_EQ(policy.entries().at(Id(kA)), 0);
    // The string between the two groups takes no number, so kB's group is 1 although it is the
    // third element of the list.
    EXPECT_EQ(policy.entries().at(Id(kB)), 1);
}

TEST(PeersPolicyTest, LoadingTheSamePolicyTwiceChangesNothingTheSecondTime) {
    PeersPolicy policy;
    EXPECT_FALSE(policy.Load(nullptr));
    const BencodedDict dict = Policy("d11:connectionsl" + Str(kA) + "ee");
    EXPECT_TRUE(policy.Load(&dict));
    EXPECT_FALSE(policy.Load(&dict));
    const BencodedDict other = Policy("d8:priorityll" + Str(kA) + "eee");
    // The id stays the same but moves from "connections" to "priority", and that alone counts as a
    // change.
    EXPECT_TRUE(policy.Load(&other));
    // No policy any more: everyone is admitted again.
    EXPECT_TRUE(policy.Load(nullptr));
    EXPECT_TRUE(policy.IsAllowed(Id(kC)));
    EXPECT_FALSE(policy.Load(nullptr));
}

TEST(PeersPolicyTest, EmptyIdsInAPolicyAreSkipped) {
    PeersPolicy policy;
    const BencodedDict dict = Policy("d11:connectionsl0:i5e" + Str(kA) + "ee");
    {
        ExpectSoftAssert malformed("peers_policy.cc");
        policy.Load(&dict);
        // One for the empty string and one for the integer 5; the valid id after them is still
        // taken.
        EXPECT_EQ(malformed.count(), 2);
    }
    EXPECT_EQ(policy.entries().size(), 1u);
    EXPECT_TRUE(policy.IsListed(Id(kA)));
}

TEST(PeersPolicyTest, TheFolderSettingAdmitsItsDevicesAndAnEmptyOneEveryone) {
    PeersPolicy policy;
    policy.SetPeers({kA, kB});
    EXPECT_TRUE(policy.IsAllowed(Id(kA)));
    EXPECT_TRUE(policy.IsAllowed(Id(kB)));
    EXPECT_FALSE(policy.IsListed(Id(kC)));
    // An id already present keeps its entry: the insert reports false, and the -1 does not replace
    // what SetPeers stored.
    EXPECT_FALSE(policy.Insert(Id(kA), -1).second);
    EXPECT_TRUE(policy.IsAllowed(Id(kA)));
    // An empty folder setting lifts the restriction, unlike a loaded policy that is an empty
    // dictionary, which admits nobody.
    policy.SetPeers({});
    EXPECT_TRUE(policy.empty());
    EXPECT_TRUE(policy.IsAllowed(Id(kC)));
}

TEST(PeersPolicyTest, TheStoredFormRoundTripsAndSkipsIdsOfAnotherLength) {
    PeersPolicy policy;
    policy.Insert(Id(kB), 3);
    policy.Insert(Id(kA), -1);
    SyncSerializer out;
    // Serialize writes only a key and its list, so the caller has to open and close the dictionary
    // around it.
    out.AppendToken(SyncSerializer::DictBegin);
    policy.Serialize(out);
    out.AppendToken(SyncSerializer::DictEnd);
    std::string stored;
    out.CopyTo(&stored);
    const std::string a_bytes(reinterpret_cast<const char*>(Id(kA).bytes), 20);
    const std::string b_bytes(reinterpret_cast<const char*>(Id(kB).bytes), 20);
    // kA comes first although it was inserted second: entries are written in id order, not
    // insertion order.
    EXPECT_EQ(stored, "d12:peers_policyld4:peer20:" + a_bytes + "4:prioi-1eed4:peer20:" + b_bytes +
                          "4:prioi3eeee");

    PeersPolicy read;
    read.Deserialize(Policy(stored));
    EXPECT_EQ(read.entries(), policy.entries());

    // Written by hand: a short id, an empty one, and one without "prio".
    PeersPolicy partial;
    partial.Deserialize(
        Policy("d12:peers_policyld4:peer3:abc4:prioi1eed4:peer0:ed4:peer20:" + a_bytes + "eee"));
    ASSERT_EQ(partial.entries().size(), 1u);
    // A missing "prio" reads as 0; the three-byte and the empty id leave no entry.
    EXPECT_EQ(partial.entries().at(Id(kA)), 0);

    SyncSerializer empty;
    PeersPolicy().Serialize(empty);
    // With no entries not even the key is written.
    EXPECT_EQ(empty.Length(), 0);
}

}  // namespace
