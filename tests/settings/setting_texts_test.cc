/*
 * Tests the path from a setting's text to its stored value and on to the parts that use it:
 * parsing and range checks, normalising of bool words, applying a managed dictionary, exporting to
 * a dictionary, and pushing network values with ApplySettings. The tests work on the process's
 * live settings, so a value stored by one step is seen by the next unless it is reset. Secrets are
 * followed through both the log and the exports. ManagedApply builds on SettingTexts and adds
 * debug logging, whose output its tests read from stderr.
 */
#include "sync/settings/setting_texts.h"

#include <gtest/gtest.h>

#include <string>

#include "sync/app/apply_settings.h"
#include "sync/desktop/app_command.h"
#include "sync/http/webui_settings.h"
#include "sync/net/network_config.h"
#include "sync/net/proxy_settings.h"
#include "sync/torrent/peer_session.h"
#include "sync/util/benc_entity.h"
#include "tests/settings/settings_file_fixture.h"

namespace {

using settings_test::SettingsFixture;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

class SettingTexts : public SettingsFixture {};

uint32_t Id(const char* key) {
    uint32_t id = FindSettingId(key);
    EXPECT_NE(id, kSettingIdNotFound) << key;
    return id;
}

std::string Plain(const char* key) {
    return GetSettingValueText(Id(key), kSettingTextNormal, true).value_or("<none>");
}

struct SetCase {
    const char* key;
    const char* text;
    bool stored;
    const char* plain_after;  // the value text afterwards
};

TEST_F(SettingTexts, SetFromTextParsesTheWholeTextWithinTheKindsRange) {
    // A refused text leaves the default in place, so history_log_size must read 100 after "12abc".
    // "0x20" is 32, the same as the default of max_packet_size, and there the stored column alone
    // tells success from refusal. A leading blank is accepted and a trailing one refused; "80" is
    // a fine integer but fails the port range.
    const SetCase cases[] = {
        {"upnp", "TRUE", true, "true"},
        {"upnp", "0", true, "false"},
        {"upnp", "yes", false, "true"},
        {"upnp", "2", false, "true"},
        {"upnp", "", false, "true"},
        {"history_log_size", "-5", true, "-5"},
        {"history_log_size", "9223372036854775807", true, "9223372036854775807"},
        {"history_log_size", "12abc", false, "100"},
        {"history_log_size", "9223372036854775808", false, "100"},
        {"max_packet_size", "2147483647", true, "2147483647"},
        {"max_packet_size", "-2147483648", true, "-2147483648"},
        {"max_packet_size", "2147483648", false, "32"},
        {"max_packet_size", "0x20", true, "32"},
        {"max_packet_size", " 7", true, "7"},
        {"max_packet_size", "7 ", false, "32"},
        {"webui.port", "80", false, "8888"},
        {"webui.port", "9000", true, "9000"},
        {"webui.enable", "1", true, "1"},
        {"webui.enable", "256", false, "0"},
        {"net.friendly_name", "laptop", true, "laptop"},
        {"mainWndLocation", "1", false, "<none>"},
        {"peer_id", "abc", false, "<none>"},
    };
    for (const SetCase& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = \"" + c.text + "\"");
        // Without this, the false stored by the "0" case would still be there when "yes" is
        // refused, and the expected "true" would fail.
        settings_test::ResetAllSettings();
        EXPECT_EQ(SetSettingFromText(Id(c.key), c.text), c.stored);
        EXPECT_EQ(Plain(c.key), c.plain_after);
    }
    EXPECT_FALSE(SetSettingFromText(kSettingIdNotFound, "1"));
}

// In result, 0 accepts, 1 means unreadable, 2 out of range, 3 refused because of restricted, and 4
// a kind that takes no text. With restricted set, log_size gets 3 for the text "5", while upnp
// still gets 0.
struct ValidateCase {
    const char* key;
    const char* text;
    bool restricted;
    int result;
};

TEST_F(SettingTexts, ValidateMatchesWhatSetWouldStore) {
    const ValidateCase cases[] = {
        {"upnp", "True", false, 0},
        {"upnp", "yes", false, 1},
        {"upnp", "1", false, 0},
        {"max_packet_size", "2147483648", false, 2},
        {"max_packet_size", "-2147483649", false, 2},
        {"max_packet_size", "ten", false, 1},
        {"history_log_size", "99999999999999999999", false, 1},
        {"webui.port", "80", false, 2},
        {"log_size", "5", true, 3},
        {"upnp", "false", true, 0},
        {"net.friendly_name", "anything", false, 0},
        {"mainWndLocation", "x", false, 4},
    };
    for (const ValidateCase& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = \"" + c.text + "\"");
        EXPECT_EQ(ValidateSettingText(Id(c.key), c.text, c.restricted), c.result);
    }
}

// Unlike SetSettingFromText, which stores "TRUE" as true, this step turns it into "false".
// Normalising a text before storing it can therefore change the outcome.
TEST_F(SettingTexts, NormalizeTakesOnlyTheExactFormsAsTrue) {
    const struct {
        const char* text;
        const char* normalized;
    } cases[] = {
        {"true", "true"},
        {"1", "true"},
        {"TRUE", "false"},
        {"True", "false"},
        {"false", "false"},
        {"0", "false"},
        {"False", "false"},
        // Any other word is kept, for the store to refuse.
        {"yes", "yes"},
        {"", ""},
        {"2", "2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NormalizeSettingText(Id("upnp"), c.text), c.normalized) << c.text;
    EXPECT_EQ(NormalizeSettingText(Id("max_packet_size"), "TRUE"), "TRUE");
}

class ManagedApply : public SettingTexts {
protected:
    void SetUp() override {
        SettingTexts::SetUp();
        DebugOptions::Get()->SetDebugLogging(true);
    }
};

// A setting missing from the dictionary goes back to its default if it is advanced or managed and
// not read-only: log_size returns from 5 to 100 and pex to true. Values may come as a number or as
// a text such as "64".
TEST_F(ManagedApply, NamedSettingsChangeAndUnnamedAdvancedOrManagedOnesReset) {
    ProcessGeneralSettings()->log_size = 5;        // Advanced
    ProcessGeneralSettings()->pex = false;         // Managed
    ProcessGeneralSettings()->language = 3;        // neither: kept
    ProcessGeneralSettings()->sync_trash_ttl = 9;  // Advanced but read-only: kept
    ASSERT_TRUE(SetSettingReadOnly("sync_trash_ttl", true));
    BencodedDict dict;
    dict.SetInt("upnp", 0);
    dict.SetText("max_packet_size", "64");

    bool changed = false;
    CaptureStderr();
    EXPECT_TRUE(ApplyManagedSettings(dict, &changed, false));
    std::string log = GetCapturedStderr();
    EXPECT_TRUE(changed);
    EXPECT_FALSE(ProcessGeneralSettings()->upnp.load());
    EXPECT_EQ(ProcessGeneralSettings()->max_packet_size.load(), 64);
    EXPECT_EQ(ProcessGeneralSettings()->log_size.load(), 100);
    EXPECT_TRUE(ProcessGeneralSettings()->pex.load());
    EXPECT_EQ(ProcessGeneralSettings()->language.load(), 3);
    EXPECT_EQ(ProcessGeneralSettings()->sync_trash_ttl.load(), 9);
    EXPECT_NE(log.find("Settings: changed \"upnp\" from \"true\" to \"false\""), std::string::npos)
        << log;
    EXPECT_NE(log.find("Settings: resetting \"log_size\" to default value \"100\""),
              std::string::npos);
    // Resets are left out of this list: log_size and pex changed too but don't appear. The keys
    // are expected in sorted order, though upnp was put in first.
    EXPECT_EQ(link_.changed_keys, (std::vector<std::string>{"max_packet_size", "upnp"}));
}

TEST_F(ManagedApply, ResetsAloneDoNotCountAsAChange) {
    ProcessGeneralSettings()->log_size = 5;
    BencodedDict dict;
    dict.SetText("upnp", "true");  // already so
    // Starting at true shows that the call itself writes false when the named value is already in
    // place.
    bool changed = true;
    EXPECT_TRUE(ApplyManagedSettings(dict, &changed, false));
    EXPECT_FALSE(changed);
    EXPECT_EQ(ProcessGeneralSettings()->log_size.load(), 100);
    EXPECT_TRUE(link_.changed_keys.empty());
}

// The return value and changed are separate answers: bad keys make the call return false, while
// max_ul_rate is still stored and sets changed. A caller can't take false to mean that nothing was
// applied.
TEST_F(ManagedApply, BadKeysAndValuesFailTheApplyButNotTheOtherKeys) {
    ASSERT_TRUE(SetSettingReadOnly("max_dl_rate", true));
    BencodedDict dict;
    dict.SetInt("no_such_setting", 1);
    dict.SetText("upnp", "yes");
    dict.SetInt("webui.port", 80);
    dict.SetInt("max_dl_rate", 10);  // read-only: left alone, not a failure
    dict.SetInt("max_ul_rate", 20);
    dict.AddList("bind_port");
    bool changed = false;
    CaptureStderr();
    EXPECT_FALSE(ApplyManagedSettings(dict, &changed, false));
    std::string log = GetCapturedStderr();
    EXPECT_TRUE(changed);
    EXPECT_TRUE(ProcessGeneralSettings()->upnp.load());
    EXPECT_EQ(SettingsFileWebui()->port.load(), 8888);
    EXPECT_EQ(ProcessGeneralSettings()->max_dl_rate.load(), 0);
    EXPECT_EQ(ProcessGeneralSettings()->max_ul_rate.load(), 20);
    EXPECT_NE(log.find("Settings: invalid option key name: \"no_such_setting\""), std::string::npos)
        << log;
    EXPECT_NE(log.find("Settings: can't apply \"upnp\"=\"yes\""), std::string::npos);
    EXPECT_NE(
        log.find("Settings: \"max_dl_rate\" is RO, has not been changed from \"0\" to \"10\""),
        std::string::npos);

    changed = false;
    BencodedDict forced;
    // max_dl_rate still carries its read-only mark from above; true as the last argument overrides
    // it, so 10 is stored this time.
    forced.SetInt("max_dl_rate", 10);
    EXPECT_TRUE(ApplyManagedSettings(forced, &changed, true));
    EXPECT_EQ(ProcessGeneralSettings()->max_dl_rate.load(), 10);
}

TEST_F(ManagedApply, SecretsNeverReachTheLog) {
    g_proxy.password.Set("old-secret-1");
    BencodedDict dict;
    dict.SetText("proxy.password", "new-secret-2");
    dict.SetText("webui.password", "new-secret-3");
    bool changed = false;
    CaptureStderr();
    EXPECT_TRUE(ApplyManagedSettings(dict, &changed, false));
    std::string log = GetCapturedStderr();
    EXPECT_EQ(g_proxy.password.Copy(), "new-secret-2");
    EXPECT_NE(log.find("Settings: changed \"proxy.password\""), std::string::npos) << log;
    for (const char* secret : {"old-secret-1", "new-secret-2", "new-secret-3"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    // The web password is not kept as text: its field stays empty and a salt of 44 characters
    // appears.
    EXPECT_EQ(SettingsFileWebui()->password.Copy(), "");
    EXPECT_EQ(SettingsFileWebui()->salt.Copy().size(), 44u);
}

TEST_F(SettingTexts, ExportsKeepSecretsOut) {
    g_proxy.password.Set("proxy-secret");
    g_proxy.username.Set("someone");
    ASSERT_TRUE(SetSettingFromText(Id("webui.password"), "web-secret"));
    ProcessGeneralSettings()->log_size = 5;
    BencodedDict all;
    // An entry that was in the dictionary beforehand must be removed as well; merely skipping the
    // secret while writing would leave "stale" behind.
    all.SetText("proxy.password", "stale");
    WriteSettingsToDict(all, 0);
    EXPECT_EQ(all.GetText("proxy.username"), "someone");
    for (const char* key : {"proxy.password", "webui.password", "webui.salt", "webui.hashword"})
        EXPECT_EQ(all.Find(key), nullptr) << key;
    EXPECT_EQ(all.GetInt64("log_size"), 5);

    BencodedDict managed;
    // With a mask, a setting has to be in one of the groups and, unless its kind is Int64, differ
    // from its default. log_size holds 5 instead of 100 and is written; mask 0 above applies no
    // group filter.
    WriteSettingsToDict(managed, kSettingManaged | kSettingAdvanced);
    EXPECT_EQ(managed.GetInt64("log_size"), 5);
    EXPECT_NE(managed.Find("diskio_cache_limit"), nullptr);  // Int64: always
    EXPECT_EQ(managed.Find("pex"), nullptr);                 // at its default
    EXPECT_EQ(managed.Find("proxy.username"), nullptr);      // not in the mask
}

struct RangeCase {
    int32_t port;
    int32_t max_port;
    uint32_t range_end;
};

TEST_F(SettingTexts, ApplySettingsPushesTheNetworkSettings) {
    // The upper port is passed on when it is not below the first one: with a first port of 6000,
    // both 7000 and 6000 are kept, but 5000 becomes 0.
    const RangeCase cases[] = {{6000, 5000, 0}, {6000, 7000, 7000}, {6000, 6000, 6000}, {0, 0, 0}};
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.port);
        ProcessGeneralSettings()->net_outgoing_port = c.port;
        ProcessGeneralSettings()->net_outgoing_max_port = c.max_port;
        ApplySettings(nullptr, false, false);
        NetworkConfig config = Network_GetConfig();
        EXPECT_EQ(config.outgoing_address.port, c.port);
        EXPECT_EQ(config.outgoing_max_port, c.range_end);
        EXPECT_EQ(config.outgoing_address.GetIPv4(), 0u);
    }
    // Empties the queue, so commands posted by the loop above don't count in the size check below.
    TakePostedAppCommands();
    ProcessGeneralSettings()->upnp = false;
    ProcessGeneralSettings()->net_upnp_tcp_only = true;
    // Set to 0 first, so that the 5 expected below must come from ApplySettings. The listener
    // requests are likewise compared with a count taken just before the call, as earlier calls may
    // have raised it.
    GetPeerSessionSettings().third_word = 0;
    int32_t requests = GetPeerListenerOpenRequests();
    ApplySettings(nullptr, true, true);
    EXPECT_EQ(GetPeerSessionSettings().port_mapping.load(), 0);
    EXPECT_EQ(GetPeerSessionSettings().upnp_tcp_only.load(), 1);
    EXPECT_EQ(GetPeerSessionSettings().third_word.load(), 5);
    EXPECT_EQ(GetPeerListenerOpenRequests(), requests + 1);
    EXPECT_TRUE(GetLastPeerListenerForce());
    std::vector<PostedAppCommand> posted = TakePostedAppCommands();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].command, 262u);

    // With both flags false no command is posted and the force mark returns to false, so it
    // reflects the latest call and not an earlier one.
    ApplySettings(nullptr, false, false);
    EXPECT_FALSE(GetLastPeerListenerForce());
    EXPECT_TRUE(TakePostedAppCommands().empty());
}

}  // namespace
