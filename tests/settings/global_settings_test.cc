/*
 * Checks the settings tables against rows of expected keys, kinds, flags, validators and defaults,
 * then tries lookup, text reading, export and read-only marks through the public calls. An id
 * holds its table number in the upper 16 bits and its position in that table in the lower 16, so
 * the order of the rows counts as much as their content. The GlobalSettings tests share the
 * process's live records, which the fixture resets around a test; the validator test at the end
 * reads no setting and goes without it.
 */
#include "sync/settings/global_settings.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "sync/http/webui_settings.h"
#include "sync/net/proxy_settings.h"
#include "sync/settings/setting_validators.h"
#include "sync/util/net/bind_ranges.h"
#include "sync/util/net/network_validators.h"
#include "tests/settings/global_settings_rows.h"
#include "tests/support/soft_assert.h"

namespace {

using GlobalSettingsRow = global_rows::Row;

// Turns the check column of a row into the function pointer to compare with. CheckTable looks
// names up with at(), which throws for one not listed here, so a row with a new validator needs an
// entry in this map too.
const std::map<std::string, SettingValidator>& ValidatorsByName() {
    static const std::map<std::string, SettingValidator> validators = {
        {"ValidatePort", ValidatePort},
        {"ValidateNonNegative", ValidateNonNegative},
        {"ValidatePositive", ValidatePositive},
        {"ValidateInt32", ValidateInt32},
        {"ValidateUiUpdateRate", ValidateUiUpdateRate},
        {"ValidateByteMask", ValidateByteMask},
        {"ValidateProxyType", ValidateProxyType},
        {"ValidateFlag", ValidateFlag},
        {"ValidateShareLinkDays", ValidateShareLinkDays},
        {"ValidateLogSize", ValidateLogSize},
        {"ValidateTrackerMode", ValidateTrackerMode},
        {"ValidateCongestionName", ValidateCongestionName},
        {"ValidateBindInterface", ValidateBindInterface},
        {"ValidateWebuiUsername", ValidateWebuiUsername},
        {"ValidateAddressList", ValidateAddressList},
    };
    return validators;
}

// Builds the flag bits a row expects: "EA" gives kSettingExported | kSettingAdvanced, an empty
// text gives 0. An unknown letter adds nothing, so it has to be added here before a row can use
// it.
uint32_t FlagsOf(const std::string& letters) {
    uint32_t flags = 0;
    for (char c : letters) {
        if (c == 'E') flags |= kSettingExported;
        if (c == 'R') flags |= kSettingRestrictable;
        if (c == 'M') flags |= kSettingManaged;
        if (c == 'A') flags |= kSettingAdvanced;
    }
    return flags;
}

bool IsByteKind(SettingKind kind) {
    return kind == kSettingFixedBytes || kind == kSettingBytes;
}

// Every setting back at its default, every read-only mark cleared.
void ResetAllSettings() {
    // An entry with a null key ends a table, so no size is needed. The bound covers tables 0 to 2;
    // the values of a further table would leak from one test into the next.
    for (uint32_t table = 0; table <= 2; ++table) {
        SettingEntry* entries = GetSettingsTable(table)->entries;
        for (uint32_t i = 0; entries[i].key != nullptr; ++i) {
            ApplySettingDefault((table << 16) | i);
            entries[i].readOnly = 0;
        }
    }
}

// Resetting first gives a test known defaults whatever ran before it; resetting afterwards keeps
// its changes from tests outside this fixture that share the same records.
class GlobalSettings : public ::testing::Test {
protected:
    void SetUp() override { ResetAllSettings(); }
    void TearDown() override { ResetAllSettings(); }
};

// Walks rows and table side by side, so row i must describe entry i. Index, id and name have to
// lead to the same entry; then its fixed data and its texts are compared.
void CheckTable(uint32_t table, const GlobalSettingsRow* rows, size_t count) {
    const SettingEntry* entries = GetSettingsTable(table)->entries;
    for (size_t i = 0; i < count; ++i) {
        const GlobalSettingsRow& row = rows[i];
        SCOPED_TRACE(row.key);
        // Entry 7 of table 1 becomes 0x10000 | 7 = 0x10007, the id that FindSettingId must return
        // for the row's key.
        const uint32_t id = (table << 16) | static_cast<uint32_t>(i);
        // A null key here means the table is shorter than the rows. The assertion leaves
        // CheckTable, since the later checks would read beyond the end entry; the calling test
        // still goes on to its next table.
        ASSERT_NE(entries[i].key, nullptr);
        EXPECT_STREQ(entries[i].key, row.key);
        EXPECT_EQ(FindSettingId(row.key), id);
        EXPECT_EQ(GetSettingEntryByName(row.key), &entries[i]);
        EXPECT_EQ(GetSettingKind(id), row.kind);
        EXPECT_EQ(entries[i].flags(), FlagsOf(row.flags));
        EXPECT_EQ(entries[i].kindFlags & ~0xFFu, 0u);
        EXPECT_NE(entries[i].location, nullptr);
        const std::string check = row.check;
        if (check.empty()) {
            EXPECT_EQ(entries[i].validator, nullptr);
        } else {
            EXPECT_EQ(entries[i].validator, ValidatorsByName().at(check));
        }

        // Defaults come in three shapes: absent for byte kinds and for texts without a default,
        // checked by prefix and last character where the row says "*", and compared in full
        // otherwise.
        std::optional<std::string> def = GetSettingDefaultText(id, kSettingTextNormal);
        const std::string expected = row.defaultText;
        if (IsByteKind(row.kind)) {
            EXPECT_FALSE(def.has_value());
        } else if (expected == "*") {
            ASSERT_TRUE(def.has_value());
            EXPECT_EQ(def->rfind("https://", 0), 0u);
            EXPECT_EQ(def->back(), '/');
        } else if (expected.empty()) {
            EXPECT_FALSE(def.has_value());  // a text without default
        } else {
            EXPECT_EQ(def.value_or("<none>"), expected);
        }
        // At its default, a value reads as its default text, without the mark.
        if (!IsByteKind(row.kind)) {
            // Both sides fall back to an empty text, because a text without default may read as ""
            // or as no value at all. Marks are left on, so a default wrongly shown as changed
            // fails here.
            EXPECT_EQ(GetSettingValueText(id, kSettingTextNormal, false).value_or(""),
                      def.value_or(""));
        }
    }
    // The end entry must follow the last row, so a setting added to a table without a row passes
    // the loop and fails here.
    EXPECT_EQ(entries[count].key, nullptr);
}

TEST_F(GlobalSettings, TablesHoldEveryEntryInOrder) {
    CheckTable(kGeneralSettingsTable, global_rows::kGeneralRows,
               std::size(global_rows::kGeneralRows));
    CheckTable(kWebuiSettingsTable, global_rows::kWebuiRows, std::size(global_rows::kWebuiRows));
    CheckTable(kProxySettingsTable, global_rows::kProxyRows, std::size(global_rows::kProxyRows));
}

TEST_F(GlobalSettings, FindSettingIdIsExact) {
    EXPECT_EQ(FindSettingId("install_time"), 0u);
    EXPECT_EQ(FindSettingId("webui.port"), 0x10007u);
    EXPECT_EQ(FindSettingId("proxy.type"), 0x20001u);
    EXPECT_EQ(FindSettingId("theme"), std::size(global_rows::kGeneralRows) - 2);
    EXPECT_EQ(FindSettingId("debug.allow_simulated_crash"),
              std::size(global_rows::kGeneralRows) - 1);
    EXPECT_EQ(FindSettingId(""), kSettingIdNotFound);
    EXPECT_EQ(FindSettingId("WEBUI.PORT"), kSettingIdNotFound);
    EXPECT_EQ(FindSettingId("webui.port "), kSettingIdNotFound);
    EXPECT_EQ(FindSettingId("webui.por"), kSettingIdNotFound);
    // The length 6 keeps the null and the "x" behind it in the string. A comparison that stops at
    // the null would see "upnp" and find the setting.
    EXPECT_EQ(FindSettingId(std::string("upnp\0x", 6)), kSettingIdNotFound);
    EXPECT_EQ(GetSettingEntryByName("nope"), nullptr);
}

TEST_F(GlobalSettings, InvalidIdsAreRefused) {
    // An id outside the tables is a caller error, reported on each lookup.
    ExpectSoftAssert unknown_id("sync/settings/global_settings.cc");
    EXPECT_EQ(GetSettingEntry(0x30000), nullptr);
    EXPECT_EQ(GetSettingEntry(0x10000 + 10), nullptr);
    EXPECT_EQ(GetSettingEntry(kSettingIdNotFound), nullptr);
    EXPECT_EQ(GetSettingBool(0x20000 + 8), -1);
    EXPECT_FALSE(GetSettingValueText(0x30000, kSettingTextNormal, false).has_value());
    EXPECT_FALSE(GetSettingDefaultText(0x30000, kSettingTextNormal).has_value());
    EXPECT_FALSE(IsSettingReadOnly(0x30000));
    // Seven calls above pass a bad id and each must report once; a function that looked the id up
    // twice would raise the count to 8.
    EXPECT_EQ(unknown_id.count(), 7);
}

// Lookup by name takes no table number, so a key used in two tables would leave one of the
// settings out of reach by name.
TEST_F(GlobalSettings, KeysAreUniqueAcrossTables) {
    std::map<std::string, int> seen;
    for (const GlobalSettingsRow& row : global_rows::kGeneralRows) ++seen[row.key];
    for (const GlobalSettingsRow& row : global_rows::kWebuiRows) ++seen[row.key];
    for (const GlobalSettingsRow& row : global_rows::kProxyRows) ++seen[row.key];
    for (const auto& [key, times] : seen) EXPECT_EQ(times, 1) << key;
}

TEST_F(GlobalSettings, CollectSettingIdsByGroup) {
    std::vector<uint32_t> none;
    // 0x08 lies in the mask's low bits, which name no group, so nothing is collected.
    CollectSettingIds(none, 0x08);
    EXPECT_TRUE(none.empty());

    std::vector<uint32_t> advanced;
    CollectSettingIds(advanced, kSettingAdvanced);
    ASSERT_FALSE(advanced.empty());
    for (uint32_t id : advanced) {
        EXPECT_EQ(id >> 16, 0u);
        EXPECT_NE(GetSettingEntry(id)->flags() & kSettingAdvanced, 0u);
    }

    std::vector<uint32_t> exported;
    CollectSettingIds(exported, kSettingExported);
    std::vector<uint32_t> expected;
    const GlobalSettingsRow* tables[] = {global_rows::kGeneralRows, global_rows::kWebuiRows,
                                         global_rows::kProxyRows};
    const size_t sizes[] = {std::size(global_rows::kGeneralRows),
                            std::size(global_rows::kWebuiRows), std::size(global_rows::kProxyRows)};
    for (uint32_t t = 0; t < 3; ++t) {
        for (uint32_t i = 0; i < sizes[t]; ++i) {
            if (std::string(tables[t][i].flags).find('E') != std::string::npos)
                expected.push_back((t << 16) | i);
        }
    }
    EXPECT_EQ(exported, expected);

    // Both groups at once, and the mask's low bits play no part.
    std::vector<uint32_t> both;
    // One of the two group bits is enough for a match, and an entry carrying both is listed once,
    // just as a row with "MA" adds 1 to the count below. The count reads the general rows alone,
    // so an M or A in another table would break the equality.
    CollectSettingIds(both, 0xC0 | 0x0F);
    size_t managedOrAdvanced = 0;
    for (const GlobalSettingsRow& row : global_rows::kGeneralRows) {
        std::string f = row.flags;
        if (f.find('M') != std::string::npos || f.find('A') != std::string::npos)
            ++managedOrAdvanced;
    }
    EXPECT_EQ(both.size(), managedOrAdvanced);

    // A list that is not empty (a caller error) keeps its ids in front.
    std::vector<uint32_t> prefilled = {42};
    {
        ExpectSoftAssert not_empty("sync/settings/global_settings.cc");
        CollectSettingIds(prefilled, kSettingAdvanced);
    }
    ASSERT_EQ(prefilled.size(), advanced.size() + 1);
    EXPECT_EQ(prefilled[0], 42u);
}

TEST_F(GlobalSettings, BoolReadsAndDefaults) {
    const uint32_t upnp = FindSettingId("upnp");
    // GetSettingBool answers 1 or 0 for a bool and -1 here, for a number. A caller must compare
    // the result, since -1 counts as true in a condition.
    EXPECT_EQ(GetSettingBool(FindSettingId("logger_mask")), -1);
    EXPECT_EQ(GetSettingBool(upnp), 1);
    ProcessGeneralSettings()->upnp = false;
    EXPECT_EQ(GetSettingBool(upnp), 0);
    ApplySettingDefault(upnp);
    EXPECT_EQ(GetSettingBool(upnp), 1);
    EXPECT_EQ(ProcessGeneralSettings()->logger_mask.load(), -1);
    EXPECT_EQ(SettingsFileWebui()->port.load(), 8888);
    EXPECT_EQ(SettingsFileWebui()->only_localhost.load(), 1);
    EXPECT_EQ(g_proxy.port.load(), 8080);
    EXPECT_EQ(ProcessGeneralSettings()->net_utp2_max_rate.load(), 125829120);
    EXPECT_EQ(ProcessGeneralSettings()->tracker_mode.Copy(), "lb");
    EXPECT_EQ(SettingsFileWebui()->username.Copy(), "admin");
}

// Each record of general settings is a table of its own over its own values:
// made at the defaults, with the process's keys in the process's order, and
// a value stored in one is seen in no other.
TEST_F(GlobalSettings, EachGeneralRecordHasItsOwnTableAndValues) {
    EXPECT_EQ(GetSettingsTable(kGeneralSettingsTable), &ProcessGeneralSettings()->table());
    EXPECT_EQ(GetSettingsTable(kGeneralSettingsTable)->values, ProcessGeneralSettings().get());
    GeneralSettings first;
    GeneralSettings second;
    const SettingEntry* process = GetSettingsTable(kGeneralSettingsTable)->entries;
    const SettingEntry* own = first.table().entries;
    EXPECT_EQ(first.table().values, &first);
    size_t count = 0;
    for (; own[count].key != nullptr; ++count) {
        ASSERT_NE(process[count].key, nullptr) << own[count].key;
        EXPECT_STREQ(own[count].key, process[count].key);
        EXPECT_EQ(own[count].kindFlags, process[count].kindFlags) << own[count].key;
        // As a byte address, the location must fall inside first, from its start up to but not
        // including its end. An entry pointing into another record would make one record's table
        // change the other's values.
        const auto* location = static_cast<const char*>(own[count].location);
        EXPECT_TRUE(location >= reinterpret_cast<const char*>(&first) &&
                    location < reinterpret_cast<const char*>(&first + 1))
            << own[count].key;
    }
    EXPECT_EQ(process[count].key, nullptr);
    EXPECT_EQ(count, GeneralSettings::kEntryCount);

    EXPECT_EQ(first.logger_mask.load(), -1);
    EXPECT_EQ(first.md_update_interval.load(), 300);
    EXPECT_EQ(first.net_utp2_max_rate.load(), 125829120);
    EXPECT_TRUE(first.upnp.load());
    EXPECT_EQ(first.tracker_mode.Copy(), "lb");
    EXPECT_EQ(first.net_utp2_congestion.Copy(), "wan");
    EXPECT_EQ(first.peer_id.Get(), nullptr);

    first.bind_port = 40001;
    second.bind_port = 40002;
    first.net_friendly_name.Set("first");
    EXPECT_EQ(second.bind_port.load(), 40002);
    EXPECT_EQ(second.net_friendly_name.Copy(), "");
    EXPECT_EQ(ProcessGeneralSettings()->bind_port.load(), 0);
    // Lookup by id reaches the process's record, so bind_port reads "0" although first holds 40001
    // and second 40002.
    EXPECT_EQ(GetSettingValueText(FindSettingId("bind_port"), kSettingTextNormal, false), "0");
}

// The star tells a changed number or bool from one at its default: 8888 reads "8888", 9000 reads
// "*9000". Passing true as the last argument leaves the star out.
TEST_F(GlobalSettings, ValueTextsMarkChangedNumbers) {
    const uint32_t port = FindSettingId("webui.port");
    EXPECT_EQ(GetSettingValueText(port, kSettingTextNormal, false), "8888");
    SettingsFileWebui()->port = 9000;
    EXPECT_EQ(GetSettingValueText(port, kSettingTextNormal, false), "*9000");
    EXPECT_EQ(GetSettingValueText(port, kSettingTextNormal, true), "9000");

    const uint32_t upnp = FindSettingId("upnp");
    EXPECT_EQ(GetSettingValueText(upnp, kSettingTextNormal, false), "true");
    ProcessGeneralSettings()->upnp = false;
    EXPECT_EQ(GetSettingValueText(upnp, kSettingTextNormal, false), "*false");
    EXPECT_EQ(GetSettingValueText(upnp, kSettingTextNormal, true), "false");

    const uint32_t enable = FindSettingId("webui.enable");
    SettingsFileWebui()->enable = 1;
    EXPECT_EQ(GetSettingValueText(enable, kSettingTextNormal, false), "*1");

    const uint32_t history = FindSettingId("history_log_size");
    ProcessGeneralSettings()->history_log_size = -5;
    EXPECT_EQ(GetSettingValueText(history, kSettingTextNormal, false), "*-5");

    // Texts are never marked.
    const uint32_t mode = FindSettingId("tracker_mode");
    ProcessGeneralSettings()->tracker_mode.Set("ha");
    EXPECT_EQ(GetSettingValueText(mode, kSettingTextNormal, false), "ha");
}

// A null text has two readings: vendor gives an empty text, proxy.proxy no value at all. Byte
// values give no value either, so a caller has to test the optional before using it.
TEST_F(GlobalSettings, NullTextsAndByteValues) {
    const uint32_t vendor = FindSettingId("vendor");
    const uint32_t proxy = FindSettingId("proxy.proxy");
    ProcessGeneralSettings()->vendor.SetNull();
    g_proxy.proxy.SetNull();
    EXPECT_EQ(GetSettingValueText(vendor, kSettingTextNormal, false), "");
    EXPECT_FALSE(GetSettingValueText(proxy, kSettingTextNormal, false).has_value());
    EXPECT_FALSE(GetSettingValueText(FindSettingId("mainWndLocation"), kSettingTextNormal, false));
    EXPECT_FALSE(GetSettingValueText(FindSettingId("peer_id"), kSettingTextNormal, false));
    EXPECT_FALSE(GetSettingDefaultText(FindSettingId("mainWndLocation"), kSettingTextNormal));
    EXPECT_EQ(GetSettingDefaultText(FindSettingId("language"), kSettingTextNormal), "-1");
    EXPECT_EQ(GetSettingDefaultText(FindSettingId("log_size"), kSettingTextNormal), "100");
}

// A secret, or a setting outside the exported group, yields an empty text and not an absent value,
// so the result alone doesn't tell it from a setting that is empty. The others read here keep
// their text, star included.
TEST_F(GlobalSettings, ExportModeShowsOnlyExportedNonSecretValues) {
    SettingsFileWebui()->password.Set("hunter2");
    g_proxy.password.Set("proxy-secret");
    g_proxy.username.Set("proxy-user");
    SettingsFileWebui()->port = 9000;
    auto exported = [](const char* key) {
        return GetSettingValueText(FindSettingId(key), kSettingTextExport, false);
    };
    EXPECT_EQ(exported("webui.password"), "");
    EXPECT_EQ(exported("proxy.password"), "");
    EXPECT_EQ(exported("webui.salt"), "");
    EXPECT_EQ(exported("proxy.username"), "proxy-user");
    EXPECT_EQ(exported("webui.port"), "*9000");
    EXPECT_EQ(exported("install_time"), "");  // not exported
    EXPECT_EQ(GetSettingDefaultText(FindSettingId("install_time"), kSettingTextExport), "");
    EXPECT_EQ(GetSettingDefaultText(FindSettingId("webui.port"), kSettingTextExport), "8888");
    EXPECT_TRUE(IsSecretSetting(FindSettingId("proxy.password")));
    EXPECT_TRUE(IsSecretSetting(FindSettingId("webui.hashword")));
    EXPECT_FALSE(IsSecretSetting(FindSettingId("proxy.username")));
    // In normal mode the owner still sees the stored text.
    EXPECT_EQ(GetSettingValueText(FindSettingId("proxy.password"), kSettingTextNormal, false),
              "proxy-secret");
}

TEST_F(GlobalSettings, ReadOnlyMarks) {
    // The result says whether the key exists, not how the mark was set, so clearing a mark below
    // returns true as well. A query for an unknown key answers false, the same as for an unmarked
    // setting.
    EXPECT_FALSE(SetSettingReadOnly("no_such_key", true));
    EXPECT_FALSE(IsSettingReadOnlyByName("no_such_key"));
    EXPECT_FALSE(IsSettingReadOnlyByName("bind_port"));
    EXPECT_TRUE(SetSettingReadOnly("bind_port", true));
    EXPECT_TRUE(IsSettingReadOnlyByName("bind_port"));
    EXPECT_TRUE(IsSettingReadOnly(FindSettingId("bind_port")));
    EXPECT_FALSE(IsSettingReadOnly(FindSettingId("external_port")));
    EXPECT_TRUE(SetSettingReadOnly("bind_port", false));
    EXPECT_FALSE(IsSettingReadOnly(FindSettingId("bind_port")));
}

TEST_F(GlobalSettings, CompareIdsByName) {
    const uint32_t a = FindSettingId("webui.port");
    const uint32_t b = FindSettingId("anoninfo");
    // The key texts decide, with 'w' after 'a'. The sign carries the result: it flips when the
    // arguments are swapped and is 0 for the same id.
    EXPECT_GT(CompareSettingIdsByName(a, b), 0);
    EXPECT_LT(CompareSettingIdsByName(b, a), 0);
    EXPECT_EQ(CompareSettingIdsByName(a, a), 0);
    // Byte order: upper case sorts before lower case.
    EXPECT_LT(CompareSettingIdsByName(FindSettingId("mainWndLocation"),
                                      FindSettingId("md_update_interval")),
              0);
}

TEST_F(GlobalSettings, CampaignPredicates) {
    // The expected flags stand in the order regular, 2501, 2511. Codes 0 and 2500 count as
    // regular, so being close to a special code has no effect.
    const std::pair<int, std::array<bool, 3>> cases[] = {
        {0, {true, false, false}},
        {2501, {false, true, false}},
        {2511, {false, false, true}},
        {2500, {true, false, false}},
    };
    for (const auto& [code, expected] : cases) {
        ProcessGeneralSettings()->campaign_code = code;
        EXPECT_EQ(IsRegularCampaign(), expected[0]) << code;
        EXPECT_EQ(IsCampaign2501(), expected[1]) << code;
        EXPECT_EQ(IsCampaign2511(), expected[2]) << code;
    }
}

// Readers copy a general text while another thread keeps replacing it: each
// copy is one whole stored text (the sanitizer builds catch any freed read).
TEST_F(GlobalSettings, TextReplacementNeverFreesUnderAReader) {
    const uint32_t id = FindSettingId("share_link_server");
    // Different lengths and letters make a mixed copy recognisable: 17 times 'a', or 300 bytes
    // with a 'b' among them, equals neither text.
    const std::string first(300, 'a');
    const std::string second(17, 'b');
    // Stored before the threads start, as the default text would otherwise count as torn.
    ProcessGeneralSettings()->share_link_server.Set(first);
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                std::string text = GetSettingValueText(id, kSettingTextNormal, false).value_or("");
                if (text != first && text != second) ++torn;
            }
        });
    }
    for (int round = 0; round < 5000; ++round)
        ProcessGeneralSettings()->share_link_server.Set(round % 2 ? first : second);
    // This has to come before the joins, or the readers would loop on and join would wait forever.
    stop.store(true);
    for (auto& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
}

// In expected, 0 accepts the text, 1 means it can't be read as a number and 2 means the number is
// out of range.
struct CheckCase {
    SettingValidator check;
    const char* text;
    int expected;
};

TEST(SettingValidators, NumericChecks) {
    // Many values sit at the edges of the ranges: a port may be 0 or 1025 to 65535, so 1024 gives
    // 2, and "0x401" passes as 1025. A number too long for 64 bits can't be read and gives 1,
    // while 9223372036854775807 can be read and fails the log size range with 2.
    const CheckCase cases[] = {
        {ValidatePort, "0", 0},
        {ValidatePort, "0x401", 0},
        {ValidatePort, "1025", 0},
        {ValidatePort, "65535", 0},
        {ValidatePort, "1024", 2},
        {ValidatePort, "65536", 2},
        {ValidatePort, "-1", 2},
        {ValidatePort, "80 ", 1},
        {ValidatePort, "", 1},
        {ValidatePort, "port", 1},
        {ValidatePort, "99999999999999999999", 1},
        {ValidateShareLinkDays, "1000", 0},
        {ValidateShareLinkDays, "1", 0},
        {ValidateShareLinkDays, "1001", 2},
        {ValidateShareLinkDays, "0", 2},
        {ValidateShareLinkDays, "ten", 1},
        {ValidateUiUpdateRate, "99", 2},
        {ValidateUiUpdateRate, "20000", 2},
        {ValidateUiUpdateRate, "100", 0},
        {ValidateUiUpdateRate, "19999", 0},
        {ValidateByteMask, "255", 0},
        {ValidateByteMask, "256", 2},
        {ValidateByteMask, "-1", 2},
        {ValidateByteMask, "0xff", 0},
        {ValidateInt32, "2147483648", 2},
        {ValidateInt32, "-2147483648", 0},
        {ValidateInt32, "2147483647", 0},
        {ValidateInt32, "-2147483649", 2},
        {ValidateNonNegative, "0", 0},
        {ValidateNonNegative, "-1", 2},
        {ValidatePositive, "0", 2},
        {ValidatePositive, "1", 0},
        {ValidateProxyType, "4", 0},
        {ValidateProxyType, "5", 2},
        {ValidateFlag, "1", 0},
        {ValidateFlag, "2", 2},
        {ValidateFlag, "true", 1},
        {ValidateFlag, "010", 2},
        {ValidateLogSize, "0", 0},
        {ValidateLogSize, "1048576", 0},
        {ValidateLogSize, "-1", 2},
        {ValidateLogSize, "1048577", 2},
        {ValidateLogSize, "9223372036854775807", 2},
    };
    for (const CheckCase& c : cases) {
        EXPECT_EQ(c.check(c.text), c.expected) << "\"" << c.text << "\"";
    }
}

}  // namespace
