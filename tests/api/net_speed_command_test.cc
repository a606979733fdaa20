// The speed test command over a core whose tests run no timers and find no
// device: the command's answers, what it gives the test it makes, and the
// progress it collects from the test's reports.
#include "sync/api/desktop/net_speed_command.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sync/api/desktop/api_core.h"
#include "sync/api/desktop/sync_api.h"
#include "sync/core/run_context.h"
#include "sync/discovery/net_speed_test.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/net/data_pipe_thread_config.h"
#include "sync/net/sync_discovery.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/benc_json.h"
#include "sync/util/thread_timer.h"

namespace {

// Makes tests as the program's core does: its services, a settings layer of
// the test's own over the core's.
class SpeedTestCore : public NullApiCore {
public:
    // The core owns the context and the timers. A timer that a test asks for is only held in
    // timers_ and nothing here runs it. The AddTimer lambda captures this, so config_ must not add
    // a timer once the core is gone.
    SpeedTestCore() {
        context_->discovery = std::make_shared<SyncDiscovery>();
        config_->AddTimer = [this](std::shared_ptr<ThreadTimer> timer) {
            timers_.push_back(std::move(timer));
        };
        own_.bytes[0] = 0x42;
    }
    // Null stands for a network that is not running, and the command must turn it into error 3.
    // The context is copied before its settings are replaced, because a change to context_ itself
    // would reach the core and later tests. The new settings layer is built over the core's, so a
    // value it lacks is read from there.
    std::shared_ptr<NetSpeedTest> NewNetSpeedTest() override {
        if (!network_running) return nullptr;
        auto test = std::make_shared<NetSpeedTest>();
        test->context = std::make_shared<RunContext>(*context_);
        test->context->settings = std::make_shared<TransferSettings>(context_->settings);
        test->config = config_;
        made.push_back(test);
        return test;
    }
    PeerID GetPeerId() override { return own_; }
    std::shared_ptr<TransferSettings> GetDefaultFolderSettings() override {
        return context_->settings;
    }

    const PeerID& own() const { return own_; }
    bool network_running = true;
    // Weak, so the list counts the tests made without keeping one alive. A last entry that no
    // longer locks shows that the command let go of its test.
    std::vector<std::weak_ptr<NetSpeedTest>> made;

private:
    std::shared_ptr<RunContext> context_ = std::make_shared<RunContext>();
    std::shared_ptr<DataPipeThreadConfig> config_ = std::make_shared<DataPipeThreadConfig>();
    std::vector<std::shared_ptr<ThreadTimer>> timers_;
    PeerID own_;
};

class NetSpeedCommandTest : public ::testing::Test {
protected:
    // The reply as a dictionary.
    BencodedDict Run(const std::string& query) {
        BencodedDict params;
        params.SetText("method", "test_net_speed");
        size_t start = 0;
        // Splits the query at '&' and each pair at its first '='. "action=start&proto=tcp" gives
        // action "start" and proto "tcp", and a pair without '=' gets an empty text. Nothing is
        // percent-decoded, and an empty query skips the loop and leaves only "method".
        while (start < query.size()) {
            size_t end = query.find('&', start);
            if (end == std::string::npos) end = query.size();
            const std::string pair = query.substr(start, end - start);
            const size_t eq = pair.find('=');
            params.SetText(pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1));
            start = end + 1;
        }
        std::string reply;
        // Even a refused command is a successful dispatch here: its outcome travels as "error" in
        // the reply, so the code must be 0 for each query.
        EXPECT_EQ(api_.Dispatch("test_net_speed", params, &reply), 0) << query;
        BencJson json(reply.data(), reply.size());
        BencodedDict dict;
        if (json.GetResultDict() != nullptr) dict.CopyFrom(*json.GetResultDict());
        return dict;
    }
    // -1 is no code the cases expect, so a reply without "error", or one that is no dictionary,
    // fails the comparison.
    int64_t Error(const std::string& query) { return Run(query).GetInt64("error", -1); }
    // The returned pointer owns the test while it is held. Used within one expression it is
    // released at once, but a copy kept over a stop would keep Current() from becoming null.
    std::shared_ptr<NetSpeedTest> Current() {
        return core_->made.empty() ? nullptr : core_->made.back().lock();
    }
    std::string Start(const std::string& more = std::string()) {
        return "action=start&secret=" + secret_ + more;
    }

    std::shared_ptr<SpeedTestCore> core_ = std::make_shared<SpeedTestCore>();
    SyncApi api_{core_};
    const std::string secret_ = SyncSecret::GenerateA();
};

// Error 2 has two causes here: a stop with nothing to stop, and a start while a test is still
// held.
TEST_F(NetSpeedCommandTest, OneTestAtATimeUntilItIsStopped) {
    EXPECT_EQ(Error("action=stop"), 2);
    EXPECT_EQ(Error(Start()), 0);
    EXPECT_EQ(Error(Start()), 2);
    EXPECT_EQ(core_->made.size(), 1u);
    // A finished test is kept until it is stopped.
    Current()->status.emit("", true);
    EXPECT_EQ(Error(Start()), 2);
    EXPECT_EQ(Error("action=stop"), 0);
    EXPECT_EQ(Current(), nullptr);
    EXPECT_EQ(Error("action=stop"), 2);
    EXPECT_EQ(Error(Start()), 0);
    EXPECT_NE(Current(), nullptr);
    // Any other action, or none, does nothing.
    EXPECT_EQ(Error("action=restart"), 0);
    EXPECT_EQ(Error(""), 0);
    EXPECT_NE(Current(), nullptr);
}

TEST_F(NetSpeedCommandTest, PullReturnsTheLinesSinceThePreviousPullAndKeepsCompletion) {
    BencodedDict reply = Run("action=pull");
    EXPECT_EQ(reply.GetText("status"), "");
    // The fallbacks given for "complete" and "error" differ from what is expected, so a missing
    // key fails just as a wrong value does.
    EXPECT_FALSE(reply.GetBool("complete", true));
    EXPECT_EQ(reply.GetInt64("error", -1), 0);

    ASSERT_EQ(Error(Start("&direction=download")), 0);
    // The test reports its start as it starts.
    reply = Run("action=pull");
    EXPECT_EQ(reply.GetText("status"), "starting speed test, direction: download\n");
    EXPECT_FALSE(reply.GetBool("complete", true));
    EXPECT_EQ(Run("action=pull").GetText("status"), "");

    Current()->status.emit("found peer", false);
    Current()->status.emit("12 MB/s", false);
    reply = Run("action=pull");
    EXPECT_EQ(reply.GetText("status"), "found peer\n12 MB/s\n");
    EXPECT_FALSE(reply.GetBool("complete", true));
    Current()->status.emit("", true);
    Current()->status.emit("late line", false);
    reply = Run("action=pull");
    // A newline closes the empty report sent with completion too, so "" and "late line" are read
    // as "\nlate line\n".
    EXPECT_EQ(reply.GetText("status"), "\nlate line\n");
    // A later report never clears completion; stop keeps it, start clears it.
    EXPECT_TRUE(reply.GetBool("complete", false));
    Current()->status.emit("more", false);
    EXPECT_EQ(Error("action=stop"), 0);
    reply = Run("action=pull");
    // The unread "more" went with the stop, while completion outlasted it.
    EXPECT_EQ(reply.GetText("status"), "");
    EXPECT_TRUE(reply.GetBool("complete", false));
    ASSERT_EQ(Error(Start()), 0);
    reply = Run("action=pull");
    EXPECT_EQ(reply.GetText("status"), "starting speed test, direction: upload/download\n");
    EXPECT_FALSE(reply.GetBool("complete", true));
}

TEST_F(NetSpeedCommandTest, TheTestGetsTheCallersParametersOrItsDefaults) {
    struct Case {
        const char* label;
        const char* more;
        int direction;
        uint64_t duration;
        uint64_t connect_timeout;
        uint64_t packet_size;
        uint64_t buffer_size;
    };
    // An untouched test supplies most of the first row's expected values. The other rows write the
    // same defaults as numbers, 1 << 20 being 1048576 and 300 << 20 being 314572800, so a changed
    // default in the class shows up here.
    const NetSpeedTest defaults;
    // A direction is a pair of bits: 1 for download, 2 for upload, 3 for both. An unknown word
    // such as "Upload" is not refused but falls back to 3.
    const Case cases[] = {
        {"nothing given", "", 3, 20, defaults.connect_timeout, defaults.packet_size,
         defaults.buffer_size},
        {"upload", "&direction=upload", 2, 20, 20, 1 << 20, 300 << 20},
        {"download", "&direction=download", 1, 20, 20, 1 << 20, 300 << 20},
        {"letter case counts", "&direction=Upload", 3, 20, 20, 1 << 20, 300 << 20},
        {"every number", "&duration=7&connect_timeout=3&packet_size=4096&buffer_size=65536", 3, 7,
         3, 4096, 65536},
        {"zero and negative keep the defaults",
         "&duration=0&connect_timeout=-5&packet_size=0&buffer_size=-1", 3, 20, 20, 1 << 20,
         300 << 20},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(Error(Start(c.more)), 0) << c.label;
        std::shared_ptr<NetSpeedTest> test = Current();
        ASSERT_NE(test, nullptr) << c.label;
        EXPECT_EQ(test->direction, c.direction) << c.label;
        EXPECT_EQ(test->duration(), c.duration) << c.label;
        EXPECT_EQ(test->connect_timeout, c.connect_timeout) << c.label;
        EXPECT_EQ(test->packet_size, c.packet_size) << c.label;
        EXPECT_EQ(test->buffer_size, c.buffer_size) << c.label;
        // The key is the secret's, speaking for this device.
        ASSERT_NE(test->folder_key, nullptr) << c.label;
        EXPECT_EQ(test->folder_key->GetId(), FolderKey::CreateFromSecret(secret_)->GetId());
        EXPECT_EQ(test->folder_key->GetPeerId(), core_->own()) << c.label;
        EXPECT_NE(test->discovery(), nullptr) << c.label;
        // Without this stop the next row's start would be answered with 2.
        EXPECT_EQ(Error("action=stop"), 0) << c.label;
    }
}

TEST_F(NetSpeedCommandTest, TheTransportsGivenAreTheTestsAloneAndNothingElseChanges) {
    TransferSettings& core = *core_->GetDefaultFolderSettings();
    const std::string before = core.Get<std::string>(TS_tunnel_protocols);
    ASSERT_FALSE(before.empty());

    ASSERT_EQ(Error(Start("&proto=tcp")), 0);
    EXPECT_EQ(Current()->context->settings->Get<std::string>(TS_tunnel_protocols), "tcp");
    EXPECT_EQ(core.Get<std::string>(TS_tunnel_protocols), before);
    ASSERT_EQ(Error("action=stop"), 0);
    EXPECT_EQ(core.Get<std::string>(TS_tunnel_protocols), before);

    // Without "proto" the test uses the core's transports.
    ASSERT_EQ(Error(Start()), 0);
    EXPECT_EQ(Current()->context->settings->Get<std::string>(TS_tunnel_protocols), before);
    EXPECT_EQ(core.Get<std::string>(TS_tunnel_protocols), before);
    // Reading the same value does not mean sharing the object: the test has its own layer even
    // when the caller gave nothing to put in it.
    EXPECT_NE(Current()->context->settings, core_->GetDefaultFolderSettings());
}

TEST_F(NetSpeedCommandTest, AStartThatCannotRunIsRefusedAndLeavesNoTest) {
    // Error 3 covers a missing or bad secret and a number over its limit. A packet size of 5 with
    // 1000000 bytes in flight is refused although both numbers are modest, since it asks for
    // 1000000 / 5 = 200000 blocks.
    const struct {
        const char* label;
        std::string query;
    } cases[] = {
        {"no secret", "action=start"},
        {"a secret that opens nothing", "action=start&secret=notasecret"},
        {"a block beyond what memory may hold", Start("&packet_size=100000000000")},
        {"bytes in flight beyond the limit", Start("&buffer_size=10000000000")},
        {"too many blocks in flight", Start("&packet_size=5&buffer_size=1000000")},
        {"a duration beyond a week", Start("&duration=100000000000000")},
        {"a time-out beyond a week", Start("&connect_timeout=100000000000000")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Error(c.query), 3) << c.label;
        // An empty list shows that the refusal comes before the core is asked for a test.
        EXPECT_TRUE(core_->made.empty()) << c.label;
        EXPECT_EQ(Error("action=stop"), 2) << c.label;
    }
    core_->network_running = false;
    EXPECT_EQ(Error(Start()), 3);
    EXPECT_EQ(Error("action=stop"), 2);
    core_->network_running = true;
    // The refusals leave nothing behind that blocks a good start; this one has 1048576 / 65536 =
    // 16 blocks in flight.
    EXPECT_EQ(Error(Start("&packet_size=65536&buffer_size=1048576")), 0);
}

TEST_F(NetSpeedCommandTest, StoppingTheCommandsEndsARunningTest) {
    ASSERT_EQ(Error(Start()), 0);
    ASSERT_NE(Current(), nullptr);
    // StopCommands has to release the test as a stop does, so a stop after it finds nothing and
    // answers 2.
    api_.StopCommands();
    EXPECT_EQ(Current(), nullptr);
    EXPECT_EQ(Error("action=stop"), 2);
}

}  // namespace
