// The update check's query as the program's update hooks shape it: "wsu" 1
// only in the first request of a run that follows a version change, and
// "forced" 1 only in the check the user asked for.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sync/gui/auto_updater.h"
#include "tests/notifications/feedback_test_support.h"

namespace {

bool FeedUrlHas(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(UpdateFeedTest, TheFirstRequestAfterAVersionChangeSaysSoAndForcedGoesOnce) {
    for (bool changed : {true, false}) {
        SCOPED_TRACE(changed);
        auto client = std::make_shared<feedback_test::ScriptedClient>();
        AutoUpdater::Sources sources;
        sources.client = [client] { return client; };
        sources.state_loaded = [] { return true; };
        sources.server = [] { return std::string("https://maker.test/"); };
        sources.version_changed = [changed] { return changed; };
        AutoUpdater updater(std::move(sources));
        ASSERT_TRUE(updater.CheckNewVersion(AutoUpdater::kForced));
        client->AnswerOne();
        ASSERT_TRUE(updater.CheckNewVersion(0));
        client->AnswerOne();
        ASSERT_EQ(client->requests.size(), 2u);
        const std::string& first = client->requests[0].url;
        const std::string& second = client->requests[1].url;
        EXPECT_EQ(first.rfind("https://maker.test/cfu.php?", 0), 0u) << first;
        EXPECT_TRUE(FeedUrlHas(first, changed ? "&wsu=1" : "&wsu=0")) << first;
        EXPECT_TRUE(FeedUrlHas(first, "&forced=1")) << first;
        EXPECT_TRUE(FeedUrlHas(second, "&wsu=0")) << second;
        EXPECT_FALSE(FeedUrlHas(second, "forced")) << second;
    }
}

}  // namespace
