// When a folder may run: the "pause_if" condition on one of the device's
// tags and the networks it may sync on, driven alone with a recording
// callback in place of the folder's pause.
#include "sync/transfer/folder_run_conditions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/core/agent_tags.h"

namespace {

AgentTags ConditionTags(std::initializer_list<std::pair<const char*, const char*>> pairs) {
    AgentTags tags;
    for (const auto& [name, value] : pairs) tags.SetTag(AgentTag{name, value, 1});
    return tags;
}

class FolderRunConditionsTest : public ::testing::Test {
protected:
    bool paused = false;
    std::vector<bool> told;
    FolderRunConditions conditions{[this](bool matched) {
        paused = matched;
        told.push_back(matched);
    }};
};

TEST_F(FolderRunConditionsTest, PauseIfHoldsWhileTheTagMatches) {
    conditions.CheckAgentTags(ConditionTags({{"ssid", "home"}}));
    conditions.SetPauseIf("ssid=home");
    EXPECT_TRUE(paused) << "checked once at once";

    conditions.CheckAgentTags(ConditionTags({{"ssid", "office"}}));
    EXPECT_FALSE(paused);
    conditions.CheckAgentTags(ConditionTags({{"ssid", "home"}, {"other", "x"}}));
    EXPECT_TRUE(paused);
    conditions.CheckAgentTags(ConditionTags({{"other", "x"}}));
    EXPECT_FALSE(paused) << "a tag the device no longer has counts as empty";
    EXPECT_EQ(conditions.GetAgentTags().Size(), 1u);

    // The condition is an expression over the whole value.
    conditions.SetPauseIf("ssid=ho.*");
    conditions.CheckAgentTags(ConditionTags({{"ssid", "hotel"}}));
    EXPECT_TRUE(paused);
    conditions.CheckAgentTags(ConditionTags({{"ssid", "a hotel"}}));
    EXPECT_FALSE(paused);

    // Further "=" are dropped: "a=b=c" watches a for "bc".
    conditions.SetPauseIf("a=b=c");
    conditions.CheckAgentTags(ConditionTags({{"a", "bc"}}));
    EXPECT_TRUE(paused);
    conditions.CheckAgentTags(ConditionTags({{"a", "b=c"}}));
    EXPECT_FALSE(paused);
    conditions.CheckAgentTags(ConditionTags({{"a", "bc"}}));
    ASSERT_TRUE(paused);

    // Without "=" the condition goes and the folder runs again.
    conditions.SetPauseIf("nothing");
    EXPECT_FALSE(paused);
    conditions.CheckAgentTags(ConditionTags({{"a", "bc"}}));
    EXPECT_FALSE(paused);
}

TEST_F(FolderRunConditionsTest, AConditionIsCheckedAgainstTheTagsLastSeen) {
    conditions.SetPauseIf("ssid=home");
    EXPECT_FALSE(paused) << "no tags seen yet: the tag is empty";
    conditions.CheckAgentTags(ConditionTags({{"ssid", "home"}}));
    EXPECT_TRUE(paused);
    told.clear();
    // Registering the same condition again changes nothing and tells no one.
    conditions.SetPauseIf("ssid=home");
    EXPECT_TRUE(told.empty());
    // A text with an empty tag or expression registers nothing and leaves
    // the earlier condition as it was; only a text without "=" removes it.
    for (const char* text : {"=home", "ssid="}) {
        SCOPED_TRACE(text);
        conditions.SetPauseIf(text);
        EXPECT_TRUE(told.empty());
        conditions.CheckAgentTags(ConditionTags({{"ssid", "office"}}));
        EXPECT_FALSE(paused) << "still watched by the earlier condition";
        conditions.CheckAgentTags(ConditionTags({{"ssid", "home"}}));
        EXPECT_TRUE(paused);
        told.clear();
    }
    conditions.SetPauseIf("");
    EXPECT_EQ(told, std::vector<bool>{false});
    conditions.CheckAgentTags(ConditionTags({{"ssid", "home"}}));
    EXPECT_FALSE(paused);
}

struct NetworkCase {
    int32_t min_type;
    bool with_ssid;
    int32_t type;
    const char* wifi;
    bool allowed;
};

class NetworkTest : public FolderRunConditionsTest,
                    public ::testing::WithParamInterface<NetworkCase> {};

TEST_P(NetworkTest, TheFolderRunsOnAllowedNetworksOnly) {
    const NetworkCase& c = GetParam();
    conditions.SetMinAllowedInterface(c.min_type);
    if (c.with_ssid) {
        EXPECT_TRUE(conditions.AddAllowedSsid("home"));
        EXPECT_FALSE(conditions.AddAllowedSsid("home"));
    }
    EXPECT_EQ(conditions.IsNetworkAllowed(c.type, c.wifi), c.allowed);
    EXPECT_EQ(conditions.RemoveAllowedSsid("home"), c.with_ssid);
    EXPECT_EQ(conditions.IsNetworkAllowed(c.type, "home"), c.type >= c.min_type);
}

INSTANTIATE_TEST_SUITE_P(Networks, NetworkTest,
                         ::testing::Values(NetworkCase{0, false, 0, "", true},
                                           NetworkCase{2, false, 2, "", true},
                                           NetworkCase{2, false, 1, "home", false},
                                           NetworkCase{2, true, 1, "home", true},
                                           NetworkCase{2, true, 1, "cafe", false},
                                           NetworkCase{2, true, 3, "cafe", true}));

}  // namespace
