// Which transports a folder's discovery may use, and its labels and local
// discovery switch.
#include "sync/discovery/discovery_settings.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sync/core/run_context.h"
#include "sync/discovery/lan_discovery.h"
#include "sync/discovery/peers_policy.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/benc_entity.h"
#include "sync/util/sync_serializer.h"
#include "tests/discovery/discovery_test_support.h"

namespace {

using discoverytest::ScopedDebugFeatures;
using discoverytest::ScopedSetting;

// kWan and kLan differ in kind, not only in value: kLan lies in the private 192.168 range, so the
// switch for LAN connections applies to it and not to kWan. Both are IPv4.
const SockAddr kWan = SockAddr::FromIPv4(0x08080808, 4000);
const SockAddr kLan = SockAddr::FromIPv4(0xC0A80102, 4000);

// Each test gets a new fixture, so settings changed in one do not reach the next. context_ must
// stay declared before settings_, because members are initialised in declaration order and
// settings_ is built from it.
class DiscoverySettingsTest : public testing::Test {
protected:
    std::shared_ptr<RunContext> context_ = discoverytest::ContextOfItsOwn();
    DiscoverySettings settings_{context_, std::make_shared<PeersPolicy>()};
};

// The rows fill this by position, so the order of the six expected flags matters: relay, tcp, utp,
// utp2, utp3, inproc.
struct ProtocolCase {
    const char* label;
    const char* protocols;
    bool utp3_setting;
    bool relay, tcp, utp, utp2, utp3, inproc;
};

TEST_F(DiscoverySettingsTest, TunnelProtocolsEnableExactlyTheNamedTransports) {
    // A list without any name, "" or ";;", enables everything, but a list whose names match
    // nothing, such as "TCP", enables nothing. In " tcp;utp" the space makes the first name
    // unknown, so only utp is left. utp3 needs both its name, or an empty list, and its own
    // setting.
    const ProtocolCase cases[] = {
        {"default list", "utp;utp2;tcp;relay;inproc", false, true, true, true, true, false, true},
        {"empty list enables all", "", true, true, true, true, true, true, true},
        {"only separators", ";;", true, true, true, true, true, true, true},
        {"tcp removed", "utp;utp2;relay;inproc", false, true, false, true, true, false, true},
        {"names are case-sensitive", "TCP", false, false, false, false, false, false, false},
        {"names are not trimmed", " tcp;utp", false, false, false, true, false, false, false},
        {"utp3 listed but switched off", "utp3", false, false, false, false, false, false, false},
        {"utp3 listed and switched on", "utp3", true, false, false, false, false, true, false},
    };
    for (const ProtocolCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Both settings are written in every row, so nothing carries over from the row before.
        // settings_ is not rebuilt, so the answers have to follow the current values.
        context_->settings->Set<std::string>(TS_tunnel_protocols, c.protocols);
        context_->settings->Set<bool>(TS_net_enable_utp3, c.utp3_setting);
        EXPECT_EQ(settings_.IsProtocolEnabled(TRANSPORT_RELAY, kWan), c.relay);
        EXPECT_EQ(settings_.IsProtocolEnabled(TRANSPORT_TCP, kWan), c.tcp);
        EXPECT_EQ(settings_.IsProtocolEnabled(TRANSPORT_UTP, kWan), c.utp);
        EXPECT_EQ(settings_.IsProtocolEnabled(TRANSPORT_UTP2, kWan), c.utp2);
        EXPECT_EQ(settings_.IsProtocolEnabled(TRANSPORT_UTP3, kWan), c.utp3);
        EXPECT_EQ(settings_.IsProtocolEnabled(TRANSPORT_INPROC, kWan), c.inproc);
    }
}

TEST_F(DiscoverySettingsTest, DebugSwitchesAndGlobalSettingsTurnTransportsOff) {
    // Start with every transport on, so that each refusal below can only come from the switch
    // under test.
    context_->settings->Set<std::string>(TS_tunnel_protocols, "");
    context_->settings->Set<bool>(TS_net_enable_utp3, true);
    struct Case {
        uint32_t features;
        TRANSPORT off;
    } const cases[] = {
        {4, TRANSPORT_TCP}, {2, TRANSPORT_UTP}, {32, TRANSPORT_UTP2}, {256, TRANSPORT_UTP3}};
    for (const Case& c : cases) {
        ScopedDebugFeatures features(c.features);
        // Each mask has a single bit, which must turn off its own transport and leave the other
        // three: with 4, TCP is refused while uTP, uTP2 and uTP3 stay on.
        for (TRANSPORT t : {TRANSPORT_TCP, TRANSPORT_UTP, TRANSPORT_UTP2, TRANSPORT_UTP3})
            EXPECT_EQ(settings_.IsProtocolEnabled(t, kWan), t != c.off)
                << TransportName(t) << " with features " << c.features;
    }
    {
        // Bit 1 leaves only relays.
        ScopedDebugFeatures features(1);
        EXPECT_TRUE(settings_.IsProtocolEnabled(TRANSPORT_RELAY, kWan));
        for (TRANSPORT t :
             {TRANSPORT_TCP, TRANSPORT_UTP, TRANSPORT_UTP2, TRANSPORT_UTP3, TRANSPORT_INPROC})
            EXPECT_FALSE(settings_.IsProtocolEnabled(t, kWan)) << TransportName(t);
    }
    {
        // The scoped change ends with its block, so the next block again starts with everything
        // on.
        ScopedSetting<bool> utp2(context_->general_settings->net_enable_utp2, false);
        EXPECT_FALSE(settings_.IsProtocolEnabled(TRANSPORT_UTP2, kWan));
        EXPECT_TRUE(settings_.IsProtocolEnabled(TRANSPORT_UTP, kWan));
    }
    {
        ScopedSetting<bool> lan(context_->general_settings->net_allow_lan_connections, false);
        // The same transport is refused for one address and allowed for the other, so the answer
        // depends on the address too.
        EXPECT_FALSE(settings_.IsProtocolEnabled(TRANSPORT_TCP, kLan));
        EXPECT_TRUE(settings_.IsProtocolEnabled(TRANSPORT_TCP, kWan));
    }
    {
        ScopedSetting<bool> v4(context_->general_settings->net_disable_ipv4, true);
        EXPECT_FALSE(settings_.IsProtocolEnabled(TRANSPORT_TCP, kWan));
    }
}

TEST_F(DiscoverySettingsTest, SpeedTestSettingsAdmitOnlyUtp3) {
    NetSpeedTestDiscoverySettings speed(context_);
    for (TRANSPORT t :
         {TRANSPORT_RELAY, TRANSPORT_TCP, TRANSPORT_UTP, TRANSPORT_UTP2, TRANSPORT_INPROC})
        EXPECT_FALSE(speed.IsProtocolEnabled(t, kWan)) << TransportName(t);
    // uTP3 is on here although this test does not set TS_net_enable_utp3, which folder settings
    // need.
    EXPECT_TRUE(speed.IsProtocolEnabled(TRANSPORT_UTP3, kWan));
    // The policy must exist even though it lists no peers; the assertion stops the test before a
    // null one is used.
    ASSERT_TRUE(speed.peers_policy());
    EXPECT_TRUE(speed.peers_policy()->empty());
}

TEST_F(DiscoverySettingsTest, LabelsLoadAsAUnionAndSaveInSetOrder) {
    BencodedDict first;
    auto* list = static_cast<BencodedList*>(first.Insert("labels", BencodedList())->AsList());
    list->AppendText("office");
    // An integer in the list is skipped without spoiling the text labels around it.
    list->AppendInt(7);
    BencodedDict second;
    list = second.Insert("labels", BencodedList())->AsList();
    list->AppendText("home");
    settings_.LoadLabels(first);
    settings_.LoadLabels(second);
    // The empty label is in neither dictionary: the settings hold it from the start, and loading
    // adds to the set instead of replacing it.
    EXPECT_EQ(settings_.labels(), (std::set<std::string>{"", "home", "office"}));

    SyncSerializer out;
    // SaveLabels writes only the key and its list, so the caller has to open and close the
    // dictionary around it.
    out.AppendToken(SyncSerializer::DictBegin);
    settings_.SaveLabels(out);
    out.AppendToken(SyncSerializer::DictEnd);
    std::string bytes;
    out.CopyTo(&bytes);
    // In bencoding each text is preceded by its length: "0:" is the empty label, then "4:home" and
    // "6:office" in the set's sorted order. The last two "e" close the list and the dictionary.
    EXPECT_EQ(bytes, "d6:labelsl0:4:home6:officeee");
}

TEST_F(DiscoverySettingsTest, LanDiscoverySwitchStoresTheModeAndOnlyAddsModes) {
    // The switch acts on the stored setting and on this running service, so the service is put in
    // place first to let both be checked.
    context_->lan_discovery = std::make_shared<LANDiscovery>();
    EXPECT_TRUE(IsLanDiscoveryEnabled(settings_));
    SetLanDiscoveryEnabled(settings_, false);
    EXPECT_EQ(context_->settings->Get<int>(TS_folder_defaults_lan_discovery_mode), 0);
    EXPECT_FALSE(IsLanDiscoveryEnabled(settings_));
    // The service had no modes yet, and switching off adds none.
    EXPECT_EQ(context_->lan_discovery->modes(), 0);
    SetLanDiscoveryEnabled(settings_, true);
    EXPECT_EQ(context_->settings->Get<int>(TS_folder_defaults_lan_discovery_mode), 3);
    EXPECT_EQ(context_->lan_discovery->modes(), LANDiscovery::kBothModes);
    SetLanDiscoveryEnabled(settings_, false);
    // Switching off changes the stored mode but takes nothing from the running service, which
    // keeps the modes it gained.
    EXPECT_EQ(context_->lan_discovery->modes(), LANDiscovery::kBothModes);
    // Debug bit 1 overrides the setting: a stored mode of 3 still reads as disabled.
    ScopedDebugFeatures no_lan(1);
    context_->settings->Set<int>(TS_folder_defaults_lan_discovery_mode, 3);
    EXPECT_FALSE(IsLanDiscoveryEnabled(settings_));
}

}  // namespace
