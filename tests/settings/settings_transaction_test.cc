/*
 * Sends settings changes through SettingsTransaction and checks the state of the records, the
 * verdict on the whole and what is stored in the end. The order of calls is fixed: Create picks
 * the kind, AddSetting collects a key and a text, Finish judges them, and Apply writes the
 * accepted changes into process-wide settings. Since the rows of the main table share those
 * settings, they are reset before each row. Two smaller tests check the words for record states
 * and the matching of an address against a list.
 */
#include "sync/settings/settings_transaction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/http/webui_settings.h"
#include "sync/settings/setting_texts.h"
#include "sync/util/net/address_list.h"
#include "tests/settings/settings_file_fixture.h"
#include "tests/support/soft_assert.h"

namespace {

using settings_test::SettingsFixture;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// One AddSetting call and the state its record must have. Records are matched to changes by index,
// so a refused change must still leave a record behind.
struct Change {
    const char* key;
    const char* text;
    int32_t state;  // after Finish
};

struct TransactionCase {
    const char* name;
    // 0 is the legacy kind and 1 the transactional kind. With 1, a refused record rejects the
    // whole; with 0, one accepted record is enough for kReady.
    uint32_t kind;
    // With 1, a setting that may not be changed under restriction is refused as read-only: the
    // same log_size change fails with 1 and passes with 0.
    int restricted;
    std::vector<Change> changes;
    const char* context;  // dotted IPv4, or null
    int32_t finish;
    // The plain value texts after Apply (or after Finish when not Ready).
    std::vector<std::pair<const char*, const char*>> after;
};

// Several rows are pairs that differ in one input. The first two carry the same changes, and port
// 80 is a range error in both: kind 1 then drops the good upnp change too, while kind 0 stores it
// and leaves the port at 8888.
const std::vector<TransactionCase>& Cases() {
    static const std::vector<TransactionCase> cases = {
        {"transactional, one refused: nothing stored",
         1,
         0,
         {{"upnp", "false", kRecordAcceptable}, {"webui.port", "80", kRecordRangeError}},
         nullptr,
         SettingsTransaction::kRejected,
         {{"upnp", "true"}, {"webui.port", "8888"}}},
        {"legacy, one refused: the rest stored",
         0,
         0,
         {{"upnp", "false", kRecordAcceptable}, {"webui.port", "80", kRecordRangeError}},
         nullptr,
         SettingsTransaction::kReady,
         {{"upnp", "false"}, {"webui.port", "8888"}}},
        {"transactional, all pass",
         1,
         0,
         {{"upnp", "0", kRecordAcceptable}, {"webui.port", "9000", kRecordAcceptable}},
         nullptr,
         SettingsTransaction::kReady,
         {{"upnp", "false"}, {"webui.port", "9000"}}},
        {"transactional, a repeated key",
         1,
         0,
         {{"upnp", "false", kRecordAcceptable}, {"upnp", "true", kRecordDuplicate}},
         nullptr,
         SettingsTransaction::kRejected,
         {{"upnp", "true"}}},
        {"legacy, a repeated key is not checked",
         0,
         0,
         {{"max_ul_rate", "1", kRecordAcceptable}, {"max_ul_rate", "2", kRecordAcceptable}},
         nullptr,
         SettingsTransaction::kReady,
         {{"max_ul_rate", "2"}}},
        {"legacy, only an unknown key",
         0,
         0,
         {{"no_such_key", "1", kRecordUnrecognized}},
         nullptr,
         SettingsTransaction::kRejected,
         {}},
        {"transactional, an unknown key",
         1,
         0,
         {{"no_such_key", "1", kRecordUnrecognized}, {"upnp", "false", kRecordAcceptable}},
         nullptr,
         SettingsTransaction::kRejected,
         {{"upnp", "true"}}},
        {"restricted, a setting that is not restrictable",
         1,
         1,
         {{"log_size", "5", kRecordReadOnly}},
         nullptr,
         SettingsTransaction::kRejected,
         {{"log_size", "100"}}},
        {"unrestricted, the same setting",
         1,
         0,
         {{"log_size", "5", kRecordAcceptable}},
         nullptr,
         SettingsTransaction::kReady,
         {{"log_size", "5"}}},
        {"Bool words",
         0,
         0,
         {{"upnp", "yes", kRecordDomainError}, {"pex", "TRUE", kRecordAcceptable}},
         nullptr,
         SettingsTransaction::kReady,
         {{"upnp", "true"}, {"pex", "true"}}},
        {"a byte value",
         1,
         0,
         {{"mainWndLocation", "1", kRecordUnsupported}},
         nullptr,
         SettingsTransaction::kRejected,
         {}},
        {"restrict list shutting out the caller",
         1,
         0,
         {{"webui.restrict", "10.0.0.0/8", kRecordWebuiLockout}},
         "192.168.1.5",
         SettingsTransaction::kRejected,
         {{"webui.restrict", ""}}},
        {"restrict list admitting the caller",
         1,
         0,
         {{"webui.restrict", "10.0.0.0/8,192.168.1.0/255.255.255.0", kRecordAcceptable}},
         "192.168.1.5",
         SettingsTransaction::kReady,
         {{"webui.restrict", "10.0.0.0/8,192.168.1.0/255.255.255.0"}}},
        {"empty restrict list",
         1,
         0,
         {{"webui.restrict", "", kRecordAcceptable}},
         "192.168.1.5",
         SettingsTransaction::kReady,
         {{"webui.restrict", ""}}},
        {"malformed restrict list",
         1,
         0,
         {{"webui.restrict", "10.0.0.300", kRecordDomainError}},
         "10.0.0.1",
         SettingsTransaction::kRejected,
         {{"webui.restrict", ""}}},
    };
    return cases;
}

SockAddr Address(const char* dotted) {
    unsigned a, b, c, d;
    EXPECT_EQ(sscanf(dotted, "%u.%u.%u.%u", &a, &b, &c, &d), 4);
    return SockAddr::FromIPv4((a << 24) | (b << 16) | (c << 8) | d, 0);
}

// Adds nothing to the fixture and just gives these tests a suite name of their own.
class SettingsTransactions : public SettingsFixture {};

TEST_F(SettingsTransactions, DecideAndApplyTable) {
    for (const TransactionCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        // Without the reset, the upnp value stored as false by the legacy row would break the
        // later rows that expect true.
        settings_test::ResetAllSettings();
        std::unique_ptr<SettingsTransaction> transaction =
            SettingsTransaction::Create(c.kind, c.restricted);
        for (const Change& change : c.changes) transaction->AddSetting(change.key, change.text);
        SockAddr context;
        if (c.context) context = Address(c.context);
        // A row without a caller passes a null pointer, not the address of the default-constructed
        // context.
        EXPECT_EQ(transaction->Finish(c.context ? &context : nullptr), c.finish);
        // Must be an ASSERT: the loop below indexes records() by the number of changes and would
        // read past the end if a record were absent.
        ASSERT_EQ(transaction->records().size(), c.changes.size());
        for (size_t i = 0; i < c.changes.size(); ++i) {
            EXPECT_EQ(transaction->records()[i]->state(), c.changes[i].state) << i;
            EXPECT_EQ(transaction->records()[i]->restricted(), c.restricted == 1);
        }
        // Rejected rows skip Apply, which reports a soft assertion when the transaction is not
        // ready. Their texts are still checked below, which shows that Finish itself stores
        // nothing.
        if (transaction->state() == SettingsTransaction::kReady) transaction->Apply();
        for (const auto& [key, text] : c.after) {
            uint32_t id = FindSettingId(key);
            // The marker keeps a missing text apart from the empty text that some restrict rows
            // expect.
            EXPECT_EQ(GetSettingValueText(id, kSettingTextNormal, true).value_or("<none>"), text)
                << key;
        }
    }
}

// The upnp record passes on its own, yet the port record rejects the transaction. Apply must
// therefore hold back the passing change as well.
TEST_F(SettingsTransactions, ARejectedTransactionStoresNothingEvenWhenApplied) {
    auto transaction = SettingsTransaction::Create(1, 0);
    transaction->AddSetting("upnp", "false");
    transaction->AddSetting("webui.port", "80");
    ASSERT_EQ(transaction->Finish(nullptr), SettingsTransaction::kRejected);
    ASSERT_EQ(transaction->records()[0]->state(), kRecordAcceptable);
    CaptureStderr();
    {
        ExpectSoftAssert not_ready("sync/settings/settings_transaction.cc");
        transaction->Apply();
    }
    // The text is dropped; the call is needed to end the capture, since gtest allows one stderr
    // capture at a time.
    GetCapturedStderr();
    EXPECT_TRUE(ProcessGeneralSettings()->upnp.load());
}

// Kind 2 is unknown, so Create reports a soft assertion and falls back to the legacy kind instead
// of returning null. A null text counts as an empty one, and a null key gives an unrecognized
// record.
TEST_F(SettingsTransactions, UnknownKindsAndNullTextsAreHandled) {
    CaptureStderr();
    std::unique_ptr<SettingsTransaction> transaction;
    {
        ExpectSoftAssert unknown_kind("sync/settings/settings_transaction.cc");
        transaction = SettingsTransaction::Create(2, 0);
    }
    GetCapturedStderr();
    EXPECT_EQ(transaction->kind(), SettingsTransaction::kLegacy);
    transaction->AddSetting("net.friendly_name", nullptr);
    transaction->AddSetting(nullptr, "x");
    EXPECT_EQ(transaction->records()[0]->text(), "");
    EXPECT_EQ(transaction->records()[1]->state(), kRecordUnrecognized);
    // A non-empty start value makes the stored empty text visible.
    ProcessGeneralSettings()->net_friendly_name.Set("before");
    // The null key is refused, but the legacy kind goes on with the one acceptable record.
    EXPECT_EQ(transaction->Finish(nullptr), SettingsTransaction::kReady);
    transaction->Apply();
    EXPECT_EQ(ProcessGeneralSettings()->net_friendly_name.Copy(), "");
}

// The lockout and unsupported states share one word, so a caller who sees the word alone cannot
// tell them apart.
TEST(SettingRecordStates, ApiWords) {
    EXPECT_STREQ(SettingRecordStateWord(kRecordAcceptable), "acceptable");
    EXPECT_STREQ(SettingRecordStateWord(kRecordReadOnly), "read-only");
    EXPECT_STREQ(SettingRecordStateWord(kRecordRangeError), "range error");
    EXPECT_STREQ(SettingRecordStateWord(kRecordWebuiLockout), "other error");
    EXPECT_STREQ(SettingRecordStateWord(kRecordUnsupported), "other error");
}

TEST(AddressLists, Matching) {
    struct Case {
        const char* address;
        const char* list;
        bool in;
    };
    const Case cases[] = {
        {"192.168.1.5", "", true},
        {"192.168.1.5", "192.168.1.5", true},
        {"192.168.1.6", "192.168.1.5", false},
        {"192.168.1.6", "192.168.1.0/24", true},
        {"192.168.2.6", "192.168.1.0/24", false},
        {"192.168.2.6", "10.0.0.0/8,192.168.0.0/255.255.0.0", true},
        {"10.1.2.3", "10.0.0.0/8", true},
        {"10.1.2.3", "10.0.0.0/x", false},
        {"10.1.2.3", "::1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.address) + " in " + c.list);
        EXPECT_EQ(IsAddressInList(Address(c.address), c.list), c.in);
    }
    // Fifteen zero bytes and a final 1 form ::1. An IPv6 address passes over IPv4 entries and
    // finds its match later in the list.
    uint8_t loopback[16] = {};
    loopback[15] = 1;
    EXPECT_TRUE(IsAddressInList(SockAddr::FromIPv6(loopback, 0), "10.0.0.1,::1"));
    EXPECT_FALSE(IsAddressInList(SockAddr::FromIPv6(loopback, 0), "10.0.0.0/8"));
}

}  // namespace
