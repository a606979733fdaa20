/*
 * Checks how a FolderConfig finds its server, when it asks, what it makes of the reply and which
 * servers it then picks for a folder. Configurations are obtained through GetForKey or TakeForKey,
 * so folders that name the same host meet in one object. CheckUpdate plays the regular tick: it
 * compares the injected clock with the last request and sends through a fake HTTP client, whose
 * answers the tests supply. Time moves only when a test changes now_, so the exact second at which
 * a request falls due can be checked. The remaining tests cover the default configuration, which
 * takes the place of the per-host ones.
 */
#include "sync/settings/folder_config.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mocks/fake_http_client.h"
#include "mocks/fake_managed_key.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/logging/log_file.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/util/net/sock_addr_parse.h"
#include "sync/util/strfmt.h"
#include "tests/settings/folder_config_fixture.h"

namespace {

using folder_config_test::Count;
using folder_config_test::Text;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The test clock's first value, in seconds. It differs from 0, which GetLastRequestTime returns
// before a first request, so a test can tell the two apart.
constexpr int64_t kStart = 950000000;

// Keeps the order in which the list stores its entries, which is sorted and not the order of the
// reply.
std::vector<std::string> Ipv4Texts(const ServerAddressList& list) {
    std::vector<std::string> texts;
    for (const ServerAddressEntry& entry : list.Entries()) texts.push_back(Text(entry.ipv4));
    return texts;
}

// Every test starts with empty registries, all log categories on, a fake
// client to hand to the configurations and a clock that moves only when the
// test moves it.
class FolderConfigTest : public folder_config_test::FolderConfigFixture {
protected:
    // The base class resets the registries first, and the clock goes in after that. The lambda
    // captures the fixture and reads now_ at each call, so a test moves time by assigning to it.
    void SetUp() override {
        FolderConfigFixture::SetUp();
        FolderConfig::SetClock([this] { return now_; });
        http_ = std::make_shared<FakeHttpClient>();
    }
    void TearDown() override {
        // The clock refers to this fixture, so it has to be removed before the object is
        // destroyed.
        FolderConfig::SetClock(nullptr);
        FolderConfigFixture::TearDown();
    }

    // Makes a new secret on each call: two keys for one host are different folders that share a
    // server. An empty host leaves out the "@" part, which selects the built-in server. The check
    // is an EXPECT because an ASSERT cannot be used in a function that returns a value.
    static std::shared_ptr<FolderKey> KeyFor(const std::string& host) {
        std::string text = SyncSecret::GenerateA();
        if (!host.empty()) text.append("@").append(host);
        std::shared_ptr<FolderKey> key = FolderKey::CreateFromSecret(text);
        EXPECT_NE(key, nullptr) << host;
        return key;
    }

    // Counts the requests sent since the test began, answered ones included.
    size_t Requests() const { return http_->exchanges.size(); }

    int64_t now_ = kStart;
    std::shared_ptr<FakeHttpClient> http_;
};

TEST_F(FolderConfigTest, TheServerIsTheSecretsHostElseTheBuiltInOne) {
    struct Case {
        std::shared_ptr<FolderKey> key;
        const char* url;
    } cases[] = {
        {KeyFor(""), "https://config.vantrel.com/sync.conf"},
        {KeyFor("conf.example.org"), "https://conf.example.org/sync.conf"},
        {KeyFor("conf.example.org:8443"), "https://conf.example.org:8443/sync.conf"},
        {KeyFor("10.1.2.3"), "https://10.1.2.3/sync.conf"},
        {KeyFor("[2001:db8::1]:443"), "https://[2001:db8::1]:443/sync.conf"},
        {std::make_shared<FakeManagedKey>(ByteVector(32, 7)),
         "https://config.vantrel.com/sync.conf"},
    };
    for (const Case& c : cases) {
        std::shared_ptr<FolderConfig> config = FolderConfig::GetForKey(c.key);
        // A new configuration has made no request yet, so its first tick sends one at once.
        config->CheckUpdate(c.key, http_);
        ASSERT_TRUE(config->HasRequestInFlight()) << c.url;
        const HttpRequest& sent = http_->exchanges.back()->request;
        EXPECT_EQ(sent.url.ToString(), c.url);
        EXPECT_EQ(sent.method, HTTP_GET);
        EXPECT_EQ(sent.serverCheck, TlsServerCheck::kChainAndHostName);
    }
    // The key without a host and the managed key use the same server, yet both send. Each round
    // drops its configuration at the end, so the later one starts anew instead of sharing the
    // earlier request.
    EXPECT_EQ(Requests(), 6u);
}

// The host text goes straight into the URL, so it may hold a name or an address and an optional
// port, and nothing that would begin another part of the URL. The rows mark the edges: port 65535
// passes while 0 and 65536 fail, and an IPv6 address needs its brackets. "default" is refused as a
// host; the cache stores the default configuration under that name.
TEST_F(FolderConfigTest, OnlyHostNamesAndAddressesWithAPortNameAServer) {
    struct Case {
        const char* host;
        bool usable;
    } cases[] = {
        {"conf.example.org", true},
        {"conf.example.org:8443", true},
        {"localhost", true},
        {"a-b.example", true},
        {"10.1.2.3", true},
        {"10.1.2.3:65535", true},
        {"[2001:db8::1]", true},
        {"[::ffff:1.2.3.4]:443", true},
        {"", false},
        {"evil.example/path", false},
        {"evil.example?x=", false},
        {"evil.example#frag", false},
        {"user@evil.example", false},
        {"evil example", false},
        {"evil.example:443/x", false},
        {"evil.example:0", false},
        {"evil.example:65536", false},
        {"evil.example:", false},
        {"evil.example:44a", false},
        {"-evil.example", false},
        {"evil-.example", false},
        {"evil..example", false},
        {".example", false},
        {"[2001:db8::1", false},
        {"[2001:db8::1]x", false},
        {"[fe80::1%eth0]", false},
        {"[not:an:address]", false},
        {"default", false},
        {"a:b:c", false},
        {"evil\\example", false},
    };
    for (const Case& c : cases) EXPECT_EQ(FolderConfig::IsUsableHost(c.host), c.usable) << c.host;
    // The explicit length keeps the zero byte in the string. Without it the text would end at
    // "ok.example", which is a usable name.
    EXPECT_FALSE(FolderConfig::IsUsableHost(std::string("ok.example\0/x", 13)));
    EXPECT_FALSE(FolderConfig::IsUsableHost(std::string("[::1\0]", 6)));
    // A label in a host name may have at most 63 characters, and this one has 64.
    EXPECT_FALSE(FolderConfig::IsUsableHost(std::string(64, 'a').append(".example")));
}

TEST_F(FolderConfigTest, AHostThatWouldRewriteTheUrlIsNeverRequested) {
    std::shared_ptr<FolderKey> key = KeyFor("evil.example/steal?x=");
    std::shared_ptr<FolderConfig> config = FolderConfig::GetForKey(key);
    CaptureStderr();
    // The ticks are 60 seconds apart, more than the 30 after which a configuration that is not
    // valid asks again. A usable host would thus be requested, and the refusal has to hold on
    // later ticks too, with a single log line for all three.
    for (int tick = 0; tick < 3; ++tick) {
        config->CheckUpdate(key, http_);
        now_ += 60;
    }
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(Requests(), 0u);
    EXPECT_FALSE(config->IsValid());
    EXPECT_EQ(Count(log, "Folder config host \"evil.example/steal?x=\" refused"), 1u) << log;
    EXPECT_EQ(log.find("Requesting folder config"), std::string::npos) << log;
}

TEST_F(FolderConfigTest, RequestsFollowTheScheduleOfTheInjectedClock) {
    std::shared_ptr<FolderKey> key = KeyFor("conf.example.org");
    std::shared_ptr<FolderConfig> config = FolderConfig::GetForKey(key);
    EXPECT_FALSE(config->IsValid());
    EXPECT_EQ(config->GetRefresh(), 3600);
    config->CheckUpdate(key, http_);
    ASSERT_EQ(Requests(), 1u);
    EXPECT_EQ(config->GetLastRequestTime(), kStart);
    // An error status ends the request without making the configuration valid, so the short retry
    // interval applies next.
    ASSERT_TRUE(http_->AnswerLast(404, "gone"));
    EXPECT_FALSE(config->HasRequestInFlight());
    EXPECT_TRUE(http_->exchanges.back()->closed);

    now_ = kStart + 10;
    config->CheckUpdate(key, http_);
    now_ = kStart + 29;
    config->CheckUpdate(key, http_);
    EXPECT_EQ(Requests(), 1u);
    // Still not valid: asked again 30 seconds after the last request began.
    now_ = kStart + 30;
    config->CheckUpdate(key, http_);
    ASSERT_EQ(Requests(), 2u);
    // The reply's refresh of 600 takes the place of the 3600 from the setting.
    ASSERT_TRUE(http_->AnswerLast(200, R"({"trackers": [{"addr": "1.2.3.4"}], "refresh": 600})"));
    EXPECT_TRUE(config->IsValid());
    EXPECT_EQ(config->GetRefresh(), 600);

    // Valid: every refresh interval, counted from the start of the last request.
    now_ = kStart + 30 + 599;
    config->CheckUpdate(key, http_);
    EXPECT_EQ(Requests(), 2u);
    // The bound is inclusive: the last request began at kStart + 30, so 599 seconds later nothing
    // is sent and 600 seconds later a request is.
    now_ = kStart + 30 + 600;
    config->CheckUpdate(key, http_);
    EXPECT_EQ(Requests(), 3u);
    // A request in flight is never doubled, however late its reply.
    now_ += 100000;
    config->CheckUpdate(key, http_);
    EXPECT_EQ(Requests(), 3u);
    // A failed request keeps the lists and the interval.
    ASSERT_TRUE(http_->AnswerLast(500, ""));
    EXPECT_TRUE(config->IsValid());
    EXPECT_EQ(Ipv4Texts(config->GetTrackers()), (std::vector<std::string>{"1.2.3.4:3000"}));
    // Just 599 seconds have passed since the failure, but the request began at kStart + 630, which
    // is 100599 seconds ago. That is why this tick sends.
    now_ += 599;
    config->CheckUpdate(key, http_);
    EXPECT_EQ(Requests(), 4u);  // the wait ran from the unanswered request's start
}

TEST_F(FolderConfigTest, AClosedPoolIsRetriedOnTheNextTick) {
    std::shared_ptr<FolderKey> key = KeyFor("conf.example.org");
    std::shared_ptr<FolderConfig> config = FolderConfig::GetForKey(key);
    http_->accepting = false;
    config->CheckUpdate(key, http_);
    EXPECT_FALSE(config->HasRequestInFlight());
    // An attempt that the client did not take leaves the request time at 0, so no waiting time
    // starts.
    EXPECT_EQ(config->GetLastRequestTime(), 0);
    // The client of a core without the HTTP subsystem, and no client at all.
    for (const std::shared_ptr<HttpClient>& none :
         {std::shared_ptr<HttpClient>(std::make_shared<NullHttpClient>()),
          std::shared_ptr<HttpClient>()}) {
        config->CheckUpdate(key, none);
        EXPECT_FALSE(config->HasRequestInFlight());
        EXPECT_EQ(config->GetLastRequestTime(), 0);
    }
    http_->accepting = true;
    // The clock has not moved during this test. Had one of the failed attempts been recorded as a
    // request, this tick would fall into the 30 second wait and send nothing.
    config->CheckUpdate(key, http_);
    EXPECT_EQ(Requests(), 1u);
}

// A server's refresh can neither stop the requests for good nor make them
// come in a tight loop.
TEST_F(FolderConfigTest, AServersRefreshIsKeptWithinItsBounds) {
    // Two rules show in these rows. A whole number that fits 64 bits is moved into the range 60 to
    // 604800, so -5 becomes 60 and 604801 becomes 604800. A value that is no such number, or a
    // missing one, leaves the setting of 3600. In neither case does the refresh keep the reply
    // from being valid.
    struct Case {
        const char* reply;
        int32_t refresh;
    } cases[] = {
        {R"({"refresh": 0})", 60},
        {R"({"refresh": -5})", 60},
        {R"({"refresh": 59})", 60},
        {R"({"refresh": 600})", 600},
        {R"({"refresh": 604800})", 604800},
        {R"({"refresh": 604801})", 604800},
        {R"({"refresh": 4294967296})", 604800},  // 0 once cut to 32 bits
        {R"({"refresh": -4294967296})", 60},
        {R"({"refresh": 99999999999999999999})", 3600},  // no 64-bit integer
        {R"({"refresh": 3.5})", 3600},
        {R"({"refresh": "600"})", 3600},
        {R"({})", 3600},
    };
    for (const Case& c : cases) {
        FolderConfig config(FolderConfig::kSourceHost);
        config.Parse(c.reply);
        EXPECT_EQ(config.GetRefresh(), c.refresh) << c.reply;
        EXPECT_TRUE(config.IsValid()) << c.reply;
    }

    // The same bound seen through the schedule: a reply with refresh 0 leads to the next request
    // after 60 seconds.
    std::shared_ptr<FolderKey> key = KeyFor("conf.example.org");
    std::shared_ptr<FolderConfig> config = FolderConfig::GetForKey(key);
    config->CheckUpdate(key, http_);
    ASSERT_TRUE(http_->AnswerLast(200, R"({"trackers": [{"addr": "1.2.3.4"}], "refresh": 0})"));
    now_ += 60;
    config->CheckUpdate(key, http_);
    EXPECT_EQ(Requests(), 2u);
}

TEST_F(FolderConfigTest, ARepliesListsGetTheDefaultPortAndMissingOnesAreLogged) {
    FolderConfig config(FolderConfig::kSourceHost);
    CaptureStderr();
    config.Parse(R"({"trackers": [{"addr": "1.2.3.4", "addr6": "[2001:db8::1]:5"}, 7,
                                  {"addr": 5, "addr6": "[2001:db8::2]"}, {"addr": "host.example"}],
                     "mobile_push_proxies": [{"addr": "9.9.9.9:99"}]})");
    std::string log = GetCapturedStderr();
    EXPECT_TRUE(config.IsValid());
    ASSERT_EQ(config.GetTrackers().Size(), 4u);
    // Elements without a usable IPv4 text hold 0.0.0.0 and sort first.
    EXPECT_EQ(
        Ipv4Texts(config.GetTrackers()),
        (std::vector<std::string>{"0.0.0.0:3000", "0.0.0.0:3000", "0.0.0.0:3000", "1.2.3.4:3000"}));
    EXPECT_EQ(Text(config.GetTrackers().Entries()[3].ipv6), "[2001:db8::1]:5");
    SockAddr proxy;
    ASSERT_TRUE(ParseSockAddr("9.9.9.9:99", &proxy));
    EXPECT_TRUE(config.IsPushProxy(proxy));
    // A push proxy is matched by address and port together, so the same address with port 3000 is
    // not one.
    proxy.port = 3000;
    EXPECT_FALSE(config.IsPushProxy(proxy));
    EXPECT_EQ(Count(log, "Configuration doesn't contain relays list"), 1u) << log;
    EXPECT_EQ(Count(log, "Failed to get trackers from folder config"), 0u) << log;

    CaptureStderr();
    // A reply replaces the lists it contains and leaves the others alone. Trackers and push
    // proxies from the first reply therefore remain, and their absence is logged.
    config.Parse(R"({"relays": []})");
    log = GetCapturedStderr();
    EXPECT_EQ(config.GetTrackers().Size(), 4u);  // kept
    EXPECT_EQ(config.GetPushProxies().Size(), 1u);
    EXPECT_TRUE(config.GetRelays().Empty());
    EXPECT_EQ(Count(log, "Failed to get trackers from folder config"), 1u) << log;
    EXPECT_EQ(Count(log, "Configuration doesn't contain push proxies list"), 1u) << log;
    EXPECT_TRUE(config.IsValid());

    // An empty array empties its list and still makes the configuration valid.
    FolderConfig empty(FolderConfig::kSourceHost);
    empty.Parse(R"({"trackers": []})");
    EXPECT_TRUE(empty.IsValid());
    EXPECT_TRUE(empty.GetTrackers().Empty());
}

// Whatever a server (or something posing as one) answers, nothing aborts and
// the lists in hand stay.
TEST_F(FolderConfigTest, RepliesThatAreNoConfigurationKeepTheLists) {
    // Nesting this deep could use up the stack in a parser that recurses without a limit.
    const std::string deep(100000, '[');
    // Well-formed JSON with 40 levels of objects, all closed again. It is listed among the bad
    // replies because of its depth.
    const std::string nestedObjects = [] {
        std::string text;
        for (int i = 0; i < 40; ++i) text += "{\"a\":";
        return text + "1" + std::string(40, '}');
    }();
    // Besides broken text, the list holds well-formed JSON whose top level is no object, bytes
    // that follow a complete object after a zero byte, and a text of more than 300 KiB. The length
    // 19 counts the 14 characters of the object, the zero byte and "junk".
    const std::string bad[] = {
        "<html>Sign in to the network</html>",
        "",
        "{",
        "{\"trackers\": [{\"addr\": \"1.2.3.4\"}]",
        "[1, 2]",
        "42",
        "null",
        "\"text\"",
        deep,
        nestedObjects,
        std::string("{\"relays\": []}\0junk", 19),
        std::string("{\"trackers\": \"").append(300 * 1024, 'x').append("\"}"),
        "{\"trackers\": [{\"addr\": \"\xff\xfe\"}] \x01}",
    };
    std::shared_ptr<FolderKey> key = KeyFor("conf.example.org");
    std::shared_ptr<FolderConfig> config = FolderConfig::GetForKey(key);
    config->Parse(R"({"trackers": [{"addr": "1.2.3.4"}], "relays": [{"addr": "5.6.7.8:3001"}]})");
    ASSERT_TRUE(config->IsValid());
    for (const std::string& reply : bad) {
        CaptureStderr();
        config->CheckUpdate(key, http_);
        // The answer passes through the request's normal path, so this covers the reply handling
        // as well as Parse.
        ASSERT_TRUE(http_->AnswerLast(200, reply));
        const std::string log = GetCapturedStderr();
        EXPECT_EQ(Count(log, "Failed to parse folder config. Error: "), 1u) << log;
        EXPECT_TRUE(config->IsValid());
        EXPECT_EQ(Ipv4Texts(config->GetTrackers()), (std::vector<std::string>{"1.2.3.4:3000"}));
        EXPECT_EQ(Ipv4Texts(config->GetRelays()), (std::vector<std::string>{"5.6.7.8:3001"}));
        EXPECT_EQ(config->GetRefresh(), 3600);
        // Moves to the next due time. Otherwise the following round would send no request and have
        // nothing to answer.
        now_ += 3600;
    }
    // Without lists to keep, a bad reply leaves the configuration not valid.
    FolderConfig empty(FolderConfig::kSourceHost);
    empty.Parse(R"({"trackers": []})");
    ASSERT_TRUE(empty.IsValid());
    // Parse does not leave the earlier state untouched here: with empty lists, the valid flag set
    // by the previous reply is taken back.
    empty.Parse("not json");
    EXPECT_FALSE(empty.IsValid());
}

TEST_F(FolderConfigTest, FoldersOfOneHostShareOneConfigurationAndOneRequest) {
    // Two different secrets with one host, so what they share below is due to the host alone.
    std::shared_ptr<FolderKey> first = KeyFor("conf.example.org");
    std::shared_ptr<FolderKey> second = KeyFor("conf.example.org");
    std::shared_ptr<FolderConfig> a = FolderConfig::GetForKey(first);
    std::shared_ptr<FolderConfig> b = FolderConfig::TakeForKey(second);
    EXPECT_EQ(a, b);
    a->CheckUpdate(first, http_);
    // The request from the first folder is still in flight, so the second folder's tick adds none.
    b->CheckUpdate(second, http_);
    EXPECT_EQ(Requests(), 1u);
    EXPECT_NE(FolderConfig::GetForKey(KeyFor("other.example.org")), a);
    // The registry observes only: once both folders are gone, a new one.
    a.reset();
    b.reset();
    // Destroying the configuration closes its request, and a late answer then finds no receiver.
    // The one made afterwards knows nothing of the earlier request.
    EXPECT_TRUE(http_->exchanges[0]->closed);
    EXPECT_FALSE(http_->Answer(0, 200, "{}"));
    std::shared_ptr<FolderConfig> again = FolderConfig::GetForKey(first);
    EXPECT_FALSE(again->IsValid());
    EXPECT_EQ(again->GetLastRequestTime(), 0);
}

TEST_F(FolderConfigTest, TheBuiltInServerStartsFromItsBuiltInConfiguration) {
    CaptureStderr();
    std::shared_ptr<FolderConfig> config = FolderConfig::GetForKey(KeyFor(""));
    const std::string log = GetCapturedStderr();
    EXPECT_TRUE(config->IsValid());
    EXPECT_EQ(config->GetRefresh(), 3600);
    ASSERT_EQ(config->GetTrackers().Size(), 2u);
    for (const ServerAddressEntry& entry : config->GetTrackers().Entries()) {
        EXPECT_EQ(entry.ipv4.port, 4000);
        EXPECT_EQ(entry.ipv6.port, 4000);
        EXPECT_EQ(entry.ipv6.family, AF_INET6);
    }
    ASSERT_EQ(config->GetRelays().Size(), 4u);
    std::vector<int> ports;
    for (const ServerAddressEntry& entry : config->GetRelays().Entries())
        ports.push_back(entry.ipv4.port);
    // Relays are stored in address order, which says nothing about the ports, so the ports are
    // sorted before the comparison.
    std::sort(ports.begin(), ports.end());
    EXPECT_EQ(ports, (std::vector<int>{3000, 3000, 3001, 3001}));
    EXPECT_TRUE(config->GetPushProxies().Empty());
    // The built-in default lacks push proxies on purpose: no line for it,
    // though it is made again each time no folder holds it.
    EXPECT_EQ(Count(log, "Configuration doesn't contain push proxies list"), 0u) << log;
    config.reset();
    CaptureStderr();
    // Nothing holds the result beyond its own statement, so the built-in configuration is made
    // again in each of the three rounds.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(FolderConfig::GetForKey(KeyFor(""))->IsValid());
    const std::string again = GetCapturedStderr();
    EXPECT_EQ(Count(again, "Configuration doesn't contain push proxies list"), 0u) << again;
    // A server's reply without them is still told.
    std::shared_ptr<FolderConfig> held = FolderConfig::GetForKey(KeyFor(""));
    CaptureStderr();
    // Uses the configuration that already has the built-in lists, which shows that the silence
    // applies to the seeding and not to the object for good.
    held->Parse(R"({"trackers": [{"addr": "1.2.3.4"}]})");
    const std::string reply = GetCapturedStderr();
    EXPECT_EQ(Count(reply, "Configuration doesn't contain push proxies list"), 1u) << reply;
    held.reset();

    // Another host's configuration is not seeded.
    FolderConfig other(FolderConfig::kSourceHost);
    // Seeding depends on the host given here and does nothing for one that is not the built-in
    // server's.
    other.ApplyBuiltInIfDefaultHost("conf.example.org");
    EXPECT_TRUE(other.GetTrackers().Empty());
    EXPECT_FALSE(other.IsValid());
}

TEST_F(FolderConfigTest, TheDefaultServesEveryHostAndIsNeverRequested) {
    auto file = std::make_shared<FolderConfig>(FolderConfig::kSourceConfigFile);
    ServerAddressList relays;
    relays.SetFromStrings({{"5.6.7.8:3001", ""}}, 3000);
    // Only relays are set. The empty tracker list matters for the AllResolved check at the end of
    // this test.
    file->SetLists(ServerAddressList(), relays, ServerAddressList());
    ASSERT_TRUE(FolderConfig::SetDefaultConfig(file));
    for (const char* host : {"", "conf.example.org"}) {
        std::shared_ptr<FolderKey> key = KeyFor(host);
        // With a default in place, keys with and without a host of their own get that very object.
        ASSERT_EQ(FolderConfig::GetForKey(key), file);
        file->CheckUpdate(key, http_);
    }
    EXPECT_EQ(Requests(), 0u);
    EXPECT_EQ(file->GetRefresh(), 0);
    // A default counts as resolved even without trackers, whereas a live host configuration
    // without trackers does not.
    EXPECT_TRUE(FolderConfig::AllResolved());
}

// The source decides who may replace whom: the configuration file beats the management server, and
// equal sources replace each other. Refused are a lower source, clearing a default that came from
// the file, and setting the object that is already in place.
TEST_F(FolderConfigTest, SetDefaultConfigRefusesItsThreeCases) {
    auto file = std::make_shared<FolderConfig>(FolderConfig::kSourceConfigFile);
    auto management = std::make_shared<FolderConfig>(FolderConfig::kSourceManagement);
    auto newer = std::make_shared<FolderConfig>(FolderConfig::kSourceManagement);
    CaptureStderr();
    EXPECT_TRUE(FolderConfig::SetDefaultConfig(management));
    EXPECT_TRUE(FolderConfig::SetDefaultConfig(newer));  // equal sources replace
    EXPECT_TRUE(FolderConfig::SetDefaultConfig(file));
    EXPECT_FALSE(FolderConfig::SetDefaultConfig(management));
    EXPECT_FALSE(FolderConfig::SetDefaultConfig(nullptr));
    EXPECT_FALSE(FolderConfig::SetDefaultConfig(file));
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(FolderConfig::GetDefaultConfig(), file);
    EXPECT_EQ(Count(log, "FolderConfig: Skip setting new default folder config"), 1u) << log;
    EXPECT_EQ(Count(log,
                    "FolderConfig: don't allow to reset FolderConfig from the configuration "
                    "file"),
              1u)
        << log;
    EXPECT_EQ(Count(log, "FolderConfig: don't set the same config"), 1u) << log;
    // One line for each of the three calls that succeeded: management, newer and file.
    EXPECT_EQ(Count(log, "FolderConfig: Setting new default folder config"), 3u) << log;

    // The management server may clear its own.
    FolderConfig::ResetAll();
    ASSERT_TRUE(FolderConfig::SetDefaultConfig(management));
    EXPECT_TRUE(FolderConfig::SetDefaultConfig(nullptr));
    EXPECT_EQ(FolderConfig::GetDefaultConfig(), nullptr);
}

TEST_F(FolderConfigTest, TrackersAndRelaysAreChosenByTheFoldersKeys) {
    ServerAddressList servers;
    // Several servers are needed for the choice to mean something: with a single one, any rule
    // would give the same answer.
    servers.SetFromStrings(
        {{"10.0.0.1", ""}, {"10.0.0.2", ""}, {"10.0.0.3", ""}, {"10.0.0.4", ""}, {"10.0.0.5", ""}},
        3000);
    FolderConfig config(FolderConfig::kSourceHost);
    config.SetLists(servers, servers, ServerAddressList());

    std::shared_ptr<FolderKey> builtIn = KeyFor("");
    std::shared_ptr<FolderKey> ownHost = KeyFor("conf.example.org");
    auto managed = std::make_shared<FakeManagedKey>(ByteVector(32, 0x5A));
    // The flag is the one expected to reach the selection functions: true for the built-in server
    // and for managed keys, false for a secret that names its own host.
    struct Case {
        std::shared_ptr<FolderKey> key;
        bool nearest;
    } cases[] = {{builtIn, true}, {managed, true}, {ownHost, false}};
    PeerID local;
    local.bytes[0] = 0x20;
    local.bytes[19] = 0x11;
    // The two remote ids differ in their first byte, 0x20 against 0x03, and this is what makes one
    // current and the other legacy.
    PeerID versioned;
    versioned.bytes[0] = 0x20;
    versioned.bytes[7] = 0x42;
    PeerID legacy;
    legacy.bytes[0] = 0x03;
    legacy.bytes[5] = 0x99;
    for (const Case& c : cases) {
        // The relay choice combines the local id with the remote one, so the key must know its
        // peer id before MakeRelayEntry is called.
        c.key->SetPeerId(local);
        const ByteVector& id = c.key->GetId();
        // The expected entry comes from calling the list's own selection with the folder id, so
        // the test fixes which inputs are used and not which server wins.
        EXPECT_EQ(config.MakeTrackerEntry(c.key).ipv4,
                  servers.Select(id.data(), id.size(), c.nearest).ipv4);
        // A current peer id always chooses per server; a legacy one as trackers do.
        EXPECT_EQ(config.MakeRelayEntry(c.key, versioned).ipv4,
                  servers.SelectXor(local.bytes, versioned.bytes, 20, false).ipv4);
        EXPECT_EQ(config.MakeRelayEntry(c.key, legacy).ipv4,
                  servers.SelectXor(local.bytes, legacy.bytes, 20, c.nearest).ipv4);
    }
    // Without a key there is no id to choose by, and the entry holds the unspecified IPv4 address.
    EXPECT_EQ(config.MakeTrackerEntry(nullptr).ipv4, SockAddr::Any(false));
}

TEST_F(FolderConfigTest, AllResolvedWantsTrackersFromEveryLiveConfiguration) {
    // With no live configuration there is nothing left to wait for.
    EXPECT_TRUE(FolderConfig::AllResolved());
    std::shared_ptr<FolderKey> key = KeyFor("conf.example.org");
    // Held in a variable because AllResolved looks at live configurations. This one has its
    // built-in trackers from the start and counts as resolved without a request.
    std::shared_ptr<FolderConfig> builtIn = FolderConfig::GetForKey(KeyFor(""));
    EXPECT_TRUE(FolderConfig::AllResolved());
    std::shared_ptr<FolderConfig> own = FolderConfig::GetForKey(key);
    EXPECT_FALSE(FolderConfig::AllResolved());  // no trackers yet
    own->CheckUpdate(key, http_);
    ASSERT_TRUE(http_->AnswerLast(503, ""));
    EXPECT_TRUE(own->HasFailed());
    // A failed request is no answer: the configuration stays unresolved until a reply brings
    // trackers.
    EXPECT_FALSE(FolderConfig::AllResolved());
    // The wait after which a configuration that is not valid may ask again.
    now_ += 30;
    own->CheckUpdate(key, http_);
    ASSERT_TRUE(http_->AnswerLast(200, R"({"trackers": [{"addr": "1.2.3.4"}]})"));
    EXPECT_FALSE(own->HasFailed());
    EXPECT_TRUE(FolderConfig::AllResolved());
}

}  // namespace
