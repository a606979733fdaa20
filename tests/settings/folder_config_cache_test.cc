/*
 * Checks that folder configurations survive being written into the state dictionary and read back.
 * SavedState produces the bytes that FolderConfigCache::Save emits, and LoadState parses such
 * bytes and hands them to Load. In between, the tests call FolderConfig::ResetAll to imitate a
 * restart, because live objects and cached entries would otherwise stand in for the loaded ones.
 * Other tests feed records written by hand, with short addresses, wrong types or refresh values
 * out of range, and read both the resulting lists and the log.
 */
#include "sync/settings/folder_config_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/logging/log_file.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/folder_config.h"
#include "sync/settings/global_settings.h"
#include "sync/util/benc_entity.h"
#include "sync/util/net/sock_addr_parse.h"
#include "sync/util/strfmt.h"
#include "sync/util/sync_serializer.h"
#include "tests/settings/folder_config_fixture.h"

namespace {

using folder_config_test::Count;
using folder_config_test::Text;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Writes a bencoded string, the byte count before the text: B("addr") gives "4:addr". The count
// comes from size(), so zero bytes inside the text are kept, provided the caller built the string
// with an explicit length.
std::string B(const std::string& text) {
    return std::to_string(text.size()) + ":" + text;
}

// Joins both addresses of an entry into one text, so a comparison also shows the half that was not
// given, for example "[::]:0".
std::vector<std::string> Texts(const ServerAddressList& list) {
    std::vector<std::string> texts;
    for (const ServerAddressEntry& entry : list.Entries())
        texts.push_back(Text(entry.ipv4) + " " + Text(entry.ipv6));
    return texts;
}

// The state dictionary with the saved "folder_configs" and nothing else.
std::string SavedState() {
    // Save emits the key and its list without a dictionary around them, so the begin and end
    // tokens are needed to make the result parse as a state.
    SyncSerializer out;
    out.AppendToken(SyncSerializer::DictBegin);
    FolderConfigCache::Save(out);
    out.AppendToken(SyncSerializer::DictEnd);
    std::string bytes;
    out.CopyTo(&bytes);
    return bytes;
}

// An ASSERT here leaves this helper and not the calling test, which goes on to its own checks.
void LoadState(const std::string& bytes) {
    BencEntity state;
    const uint8_t* begin = reinterpret_cast<const uint8_t*>(bytes.data());
    ASSERT_NE(BencEntity::Parse(begin, &state, begin + bytes.size()), nullptr) << bytes;
    ASSERT_NE(state.AsDict(), nullptr);
    FolderConfigCache::Load(*state.AsDict());
}

class FolderConfigCacheTest : public folder_config_test::FolderConfigFixture {};

// Mixes entries with both addresses, with one, and without a port. A missing port becomes 3000,
// and so does the port of a missing address: the push proxy has no "addr6" and is later read as
// "[::]:3000".
const char kReply[] = R"({"trackers": [{"addr": "1.2.3.4:4000", "addr6": "[2001:db8::1]:4001"}],
                          "relays": [{"addr": "5.6.7.8"}, {"addr6": "[2001:db8::2]:3001"}],
                          "mobile_push_proxies": [{"addr": "9.9.9.9:99"}],
                          "refresh": 600})";

TEST_F(FolderConfigCacheTest, SavedConfigurationsComeBackAfterARestart) {
    std::shared_ptr<FolderConfig> live = FolderConfig::GetByHost("conf.example.org");
    live->Parse(kReply);
    // The port follows the address with its high byte first: 0x0f 0xa0 is 4000.
    const std::string saved = SavedState();
    // Compact addresses: 6 bytes for IPv4, 18 for IPv6, each with its port.
    EXPECT_NE(saved.find(B("addr") + "6:\x01\x02\x03\x04\x0f\xa0"), std::string::npos) << saved;
    EXPECT_NE(saved.find(B("addr6") + "18:"), std::string::npos) << saved;
    EXPECT_NE(saved.find(B("refresh") + "i600e"), std::string::npos) << saved;

    const std::vector<std::string> trackers = Texts(live->GetTrackers());
    const std::vector<std::string> relays = Texts(live->GetRelays());
    // Both the last reference and the registries have to go. Only then must the configuration
    // found after loading come from the saved bytes.
    live.reset();
    FolderConfig::ResetAll();
    CaptureStderr();
    LoadState(saved);
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(Count(log, "FolderConfigCache: Initializing domain conf.example.org:"), 1u) << log;
    EXPECT_EQ(Count(log, "addr6 0: [2001:db8::1]:4001"), 1u) << log;
    EXPECT_EQ(Count(log, "Refresh interval from cache: 600"), 1u) << log;

    // Kept alive by the cache until a folder takes it.
    ASSERT_TRUE(FolderConfigCache::Contains("conf.example.org"));
    std::shared_ptr<FolderKey> key =
        FolderKey::CreateFromSecret(SyncSecret::GenerateA() + "@conf.example.org");
    // Taking moves the entry out of the cache, so from here on "back" owns the configuration. The
    // last check of the test therefore saves it as a live configuration, not a cached one.
    std::shared_ptr<FolderConfig> back = FolderConfig::TakeForKey(key);
    EXPECT_FALSE(FolderConfigCache::Contains("conf.example.org"));
    EXPECT_EQ(back->GetSource(), FolderConfig::kSourceHost);
    EXPECT_TRUE(back->IsValid());
    EXPECT_EQ(back->GetRefresh(), 600);
    EXPECT_EQ(Texts(back->GetTrackers()), trackers);
    EXPECT_EQ(Texts(back->GetRelays()), relays);
    EXPECT_EQ(Texts(back->GetPushProxies()), (std::vector<std::string>{"9.9.9.9:99 [::]:3000"}));
    // Saved again, it writes the same record.
    EXPECT_EQ(SavedState(), saved);
}

// A record written out by hand: keys in the stored order (not sorted), and
// compact addresses of every accepted length.
TEST_F(FolderConfigCacheTest, AHandWrittenRecordLoads) {
    // Sixteen bytes, 4 + 11 + 1, that spell 2001:db8::7. The first part has an explicit length
    // like the other binary texts.
    const std::string v6 = std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x07";
    // An IPv4 address has 4 bytes, or 6 with a port, and an IPv6 address 16 or 18. The ports are
    // 0x0bb8 for 3000 and 0x0bb9 for 3001. The four closing "e" end the config, the record, the
    // list and the state.
    const std::string state =
        std::string("d") + B("folder_configs") + std::string("l") + std::string("d") + B("host") +
        B("h.example") + B("config") + "d" + B("trackers") + std::string("l") + std::string("d") +
        B("addr") + B(std::string("\x0a\0\0\x01\x0b\xb8", 6)) + B("addr6") + B(v6 + "\x0b\xb9") +
        "e" + std::string("d") + B("addr") + B(std::string("\x0a\0\0\x02", 4)) + "e" + "e" +
        B("relays") + std::string("l") + std::string("d") + B("addr6") + B(v6) + "e" + "e" +
        B("mobile_push_proxies") + "le" + B("refresh") + "i7200e" + "e" + "e" + "e" + "e";
    LoadState(state);
    std::shared_ptr<FolderConfig> config = FolderConfigCache::Get("h.example");
    ASSERT_NE(config, nullptr);
    // A stored address without a port keeps port 0. The default of 3000 that a server's reply gets
    // is not applied to cached records.
    EXPECT_EQ(Texts(config->GetTrackers()),
              (std::vector<std::string>{"10.0.0.1:3000 [2001:db8::7]:3001", "10.0.0.2:0 [::]:0"}));
    EXPECT_EQ(Texts(config->GetRelays()), (std::vector<std::string>{"0.0.0.0:0 [2001:db8::7]:0"}));
    EXPECT_EQ(config->GetRefresh(), 7200);
}

TEST_F(FolderConfigCacheTest, AnUnreadableAddressEmptiesOnlyItsList) {
    // Each row puts one unusable element into the tracker list: 5 bytes for an IPv4 address, 17
    // for an IPv6 one, a number in place of the bytes, and a string in place of the dictionary.
    // The number at the end of the message is the element's index, so the second row, whose first
    // element is good, expects 1. That good element is dropped along with the rest of its list.
    struct Case {
        std::string trackers;
        std::string message;
    } cases[] = {
        {std::string("l") + std::string("d") + B("addr") + B("\x01\x02\x03\x04\x05") + "e" + "e",
         "FolderConfig: Failed to read addr from trackers:0"},
        {std::string("l") + std::string("d") + B("addr") + B("\x01\x02\x03\x04") + "e" +
             std::string("d") + B("addr6") + B(std::string(17, '\x01')) + "e" + "e",
         "FolderConfig: Failed to read addr6 from trackers:1"},
        {std::string("l") + std::string("d") + B("addr") + "i5e" + "e" + "e",
         "FolderConfig: Failed to read addr from trackers:0"},
        {std::string("l") + B("x") + "e", "FolderConfig: Failed to read dict from trackers:0"},
    };
    for (const Case& c : cases) {
        // Needed in each round, since every case uses the same host and a host already in the
        // cache is skipped as a duplicate.
        FolderConfig::ResetAll();
        const std::string state = std::string("d") + B("folder_configs") + std::string("l") +
                                  std::string("d") + B("host") + B("h.example") + B("config") +
                                  std::string("d") + B("trackers") + c.trackers + B("relays") +
                                  std::string("l") + std::string("d") + B("addr") +
                                  B("\x05\x06\x07\x08") + "e" + "e" + "e" + "e" + "e" + "e";
        CaptureStderr();
        LoadState(state);
        const std::string log = GetCapturedStderr();
        EXPECT_EQ(Count(log, c.message), 1u) << log;
        std::shared_ptr<FolderConfig> config = FolderConfigCache::Get("h.example");
        ASSERT_NE(config, nullptr);
        EXPECT_TRUE(config->GetTrackers().Empty());
        // The relays come after the damaged list in the same record and are still read.
        EXPECT_EQ(config->GetRelays().Size(), 1u);
    }
}

TEST_F(FolderConfigCacheTest, AHostSavedTwiceLoadsOnceWithItsMessage) {
    std::shared_ptr<FolderConfig> live = FolderConfig::GetByHost("conf.example.org");
    live->Parse(kReply);
    // KeepAll puts the configuration into the cache while "live" still holds it. Save then writes
    // it from both places, which gives the two records counted below.
    FolderConfigCache::KeepAll();  // now live and cached
    const std::string saved = SavedState();
    EXPECT_EQ(Count(saved, B("conf.example.org")), 2u);
    live.reset();
    FolderConfig::ResetAll();
    CaptureStderr();
    LoadState(saved);
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(Count(log, "Skipping duplicate cache entry for \"conf.example.org\""), 1u) << log;
    EXPECT_EQ(FolderConfigCache::Size(), 1u);
}

// The default belongs to no host, so its record carries the name "default" instead. Loading has to
// turn that name back into the default configuration, with the management server as its source.
TEST_F(FolderConfigCacheTest, OnlyTheManagementServersDefaultIsSavedAndItLoadsAsSourceOne) {
    ServerAddressList relays;
    relays.SetFromStrings({{"5.6.7.8:3001", ""}}, 3000);
    auto management = std::make_shared<FolderConfig>(FolderConfig::kSourceManagement);
    management->SetLists(ServerAddressList(), relays, ServerAddressList());
    ASSERT_TRUE(FolderConfig::SetDefaultConfig(management));
    const std::string saved = SavedState();
    EXPECT_NE(saved.find(B("host") + B("default")), std::string::npos) << saved;

    // The reset also removes the default set above, so the one found next was made by Load.
    FolderConfig::ResetAll();
    LoadState(saved);
    std::shared_ptr<FolderConfig> loaded = FolderConfig::GetDefaultConfig();
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->GetSource(), FolderConfig::kSourceManagement);
    EXPECT_EQ(loaded->GetRefresh(), 0);  // never requested
    EXPECT_EQ(Texts(loaded->GetRelays()), Texts(relays));

    // The configuration file's default comes from the file at each start.
    FolderConfig::ResetAll();
    // A default from the configuration file outranks one from the management server. It is left
    // out of the saved state, which then holds an empty list.
    auto file = std::make_shared<FolderConfig>(FolderConfig::kSourceConfigFile);
    file->SetLists(relays, relays, relays);
    ASSERT_TRUE(FolderConfig::SetDefaultConfig(file));
    EXPECT_EQ(SavedState(), std::string("d") + B("folder_configs") + "le" + "e");
    // ...and a stored management default does not replace it.
    CaptureStderr();
    // The bytes still hold the management default from the first half of the test. Loading them
    // meets the file's default and leaves that same object in place.
    LoadState(saved);
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(FolderConfig::GetDefaultConfig(), file);
    EXPECT_EQ(Count(log, "FolderConfig: Skip setting new default folder config"), 1u) << log;
}

// A folder secret's "@default" must not come back as every folder's
// configuration.
TEST_F(FolderConfigCacheTest, AHostNamedDefaultIsNeverSavedAsTheDefault) {
    std::shared_ptr<FolderConfig> live = FolderConfig::GetByHost("default");
    live->Parse(kReply);
    // Puts the host into the cache as well, so the check below covers a live and a cached
    // configuration of that name at once.
    FolderConfigCache::KeepAll();
    EXPECT_EQ(SavedState(), std::string("d") + B("folder_configs") + "le" + "e");
}

// A refresh of 0 saved by earlier builds (a server's reply) would stop the
// requests for good: a host's cached refresh outside the server bounds gives
// way to the setting.
TEST_F(FolderConfigCacheTest, ACachedRefreshOutsideTheBoundsGivesWayToTheSetting) {
    // The accepted range is 60 to 604800 seconds, and 59 and 604801 lie just outside it. A
    // server's reply with such a value is moved to the nearest bound, but a cached one is replaced
    // by the setting, which the fixture puts at 3600.
    for (const std::string refresh : {"i0e", "i-7e", "i59e", "i604801e"}) {
        FolderConfig::ResetAll();
        LoadState(std::string("d") + B("folder_configs") + std::string("l") + std::string("d") +
                  B("host") + B("h.example") + B("config") + std::string("d") + B("refresh") +
                  refresh + "e" + "e" + "e" + "e");
        std::shared_ptr<FolderConfig> config = FolderConfigCache::Get("h.example");
        ASSERT_NE(config, nullptr);
        EXPECT_EQ(config->GetRefresh(), 3600) << refresh;
        // The record carries no time of a request, so the loaded configuration is due at once.
        EXPECT_TRUE(config->IsUpdateDue()) << refresh;
    }
}

TEST_F(FolderConfigCacheTest, StoppingKeepsLiveConfigurationsUntilAFolderTakesThem) {
    std::shared_ptr<FolderKey> key =
        FolderKey::CreateFromSecret(SyncSecret::GenerateA() + "@conf.example.org");
    std::shared_ptr<FolderConfig> live = FolderConfig::TakeForKey(key);
    live->Parse(kReply);
    // Kept for comparing addresses and not dereferenced. Equality shows that the object itself was
    // handed on, not a copy made from its contents.
    FolderConfig* kept = live.get();
    // From here the cache is an owner too, which is what keeps the object alive once "live" lets
    // go of it.
    FolderConfigCache::KeepAll();
    live.reset();  // the folder is gone
    std::shared_ptr<FolderConfig> again = FolderConfig::TakeForKey(key);
    EXPECT_EQ(again.get(), kept);
    EXPECT_EQ(FolderConfigCache::Size(), 0u);

    FolderConfigCache::SetForKey(key, again);
    // Forgetting a host drops its cached entry and also its place among the live ones, even though
    // "again" still holds the object.
    FolderConfig::ForgetHost("conf.example.org");
    EXPECT_EQ(FolderConfigCache::Size(), 0u);
    EXPECT_EQ(FolderConfig::FindLiveHost("conf.example.org"), nullptr);
}

TEST_F(FolderConfigCacheTest, RecordsOfTheWrongShapeAreSkipped) {
    // In order: a string where the list belongs, list elements that are no dictionaries, a record
    // without a config, a record whose host is a number and whose config is a list, and a record
    // without a host whose fields are strings.
    const std::string states[] = {
        std::string("d") + B("folder_configs") + B("x") + "e",
        std::string("d") + B("folder_configs") + std::string("l") + "i1e" + B("x") + "le" + "e" +
            "e",
        std::string("d") + B("folder_configs") + std::string("l") + std::string("d") + B("host") +
            B("h.example") + "e" + "e" + "e",
        std::string("d") + B("folder_configs") + std::string("l") + std::string("d") + B("host") +
            "i5e" + B("config") + "le" + "e" + "e" + "e",
        std::string("d") + B("folder_configs") + std::string("l") + std::string("d") + B("config") +
            std::string("d") + B("trackers") + B("x") + B("refresh") + B("y") + "e" + "e" + "e" +
            "e",
    };
    for (const std::string& state : states) {
        FolderConfig::ResetAll();
        LoadState(state);
        EXPECT_EQ(FolderConfig::GetDefaultConfig(), nullptr);
        EXPECT_TRUE(FolderConfigCache::Size() <= 1u);
        // A record without a host may end up under the empty name or be dropped, and the test
        // accepts both. If it is kept, its unreadable fields must have left empty trackers and the
        // refresh setting.
        if (std::shared_ptr<FolderConfig> config = FolderConfigCache::Get("")) {
            EXPECT_TRUE(config->GetTrackers().Empty());
            EXPECT_EQ(config->GetRefresh(), 3600);
        }
    }
}

}  // namespace
