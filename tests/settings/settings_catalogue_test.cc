/*
 * Compares a table of expected settings with the definitions that InitDefinitions gives a
 * TransferSettings root: key, id, type, flags and default. The tests build a root of their own, so
 * a change made in one can't reach another. Layers stacked on that root show that a read goes down
 * the chain to the root's default. Some ids are also pinned as plain numbers, so a shifted
 * definition is noticed even if the table shifts with it.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "sync/settings/transfer_settings.h"
#include "sync/util/string/string_parse.h"
#include "tests/settings/transfer_settings_rows.h"

namespace {

using catalogue_rows::kRows;
using catalogue_rows::Row;
using Ms = TransferSettings::Milliseconds;

std::shared_ptr<TransferSettings> NewCatalogueRoot() {
    auto root = std::make_shared<TransferSettings>();
    TransferSettings::InitDefinitions(root);
    return root;
}

// Returns a reference because type_info objects last until the program ends. A row type outside
// the six cases yields typeid(void), which differs from all of theirs.
const std::type_info& TypeOfRow(const Row& row) {
    switch (row.type) {
        case catalogue_rows::kBool:
            return typeid(bool);
        case catalogue_rows::kInt:
            return typeid(int);
        case catalogue_rows::kDouble:
            return typeid(double);
        case catalogue_rows::kString:
            return typeid(std::string);
        case catalogue_rows::kStringList:
            return typeid(TransferSettings::StringList);
        case catalogue_rows::kMilliseconds:
            return typeid(Ms);
    }
    return typeid(void);
}

// Compares the value a layer reports with the row's default text.
void ExpectDefault(const TransferSettings& layer, const Row& row) {
    SCOPED_TRACE(row.key);
    switch (row.type) {
        case catalogue_rows::kBool:
            // Just the exact text "true" counts as true; "false", "1" or an empty text all expect
            // false.
            EXPECT_EQ(layer.Get<bool>(row.id), std::string(row.defaultText) == "true");
            break;
        case catalogue_rows::kInt:
            EXPECT_EQ(layer.Get<int>(row.id), std::stoi(row.defaultText));
            break;
        case catalogue_rows::kDouble:
            EXPECT_DOUBLE_EQ(layer.Get<double>(row.id), std::stod(row.defaultText));
            break;
        case catalogue_rows::kString:
            EXPECT_EQ(layer.Get<std::string>(row.id), row.defaultText);
            break;
        case catalogue_rows::kStringList:
            // The default text isn't consulted here: a list row is expected to be empty whatever
            // its text says.
            EXPECT_TRUE(layer.Get<TransferSettings::StringList>(row.id).empty());
            break;
        case catalogue_rows::kMilliseconds:
            EXPECT_EQ(layer.Get<Ms>(row.id), Ms(std::stoll(row.defaultText)));
            break;
    }
}

TEST(SettingsCatalogue, EveryRowHasItsKeyTypeDefaultAndFlags) {
    auto root = NewCatalogueRoot();
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.key);
        EXPECT_EQ(root->GetName(row.id), row.key);
        EXPECT_EQ(root->FindId(row.key), static_cast<int64_t>(row.id));
        EXPECT_EQ(root->GetType(row.id), TypeOfRow(row));
        const TransferSettings::BaseVal* value = root->FindValue(row.id);
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(value->id(), row.id);
        // The root's value carries bit 1 on top of the table's flags: a row with 128 must report
        // 129, a row with 0 must report 1.
        EXPECT_EQ(value->flags(), row.flags | 0x01u);
        ExpectDefault(*root, row);
    }
}

TEST(SettingsCatalogue, AChildLayerReadsEveryDefaultThroughTheChain) {
    auto root = NewCatalogueRoot();
    auto core = std::make_shared<TransferSettings>(root);
    auto folder = std::make_shared<TransferSettings>(core);
    for (const Row& row : kRows) {
        // No local value in the folder layer means that the default read next came from the root,
        // by way of core.
        EXPECT_FALSE(folder->HasLocalValue(row.id));
        ExpectDefault(*folder, row);
        EXPECT_EQ(folder->GetName(row.id), row.key);
    }
}

TEST(SettingsCatalogue, FirstLastAndUnknownIdsAndKeys) {
    auto root = NewCatalogueRoot();
    EXPECT_EQ(root->GetName(0), "tunnel_compress_stream");
    EXPECT_EQ(root->GetName(157), "folder_defaults.transfer_priority");
    EXPECT_EQ(root->GetName(158), "net_http_ca_file");
    // 158 is the last known id and 159 the first beyond it. An unknown id gives an empty name, up
    // to the largest uint64_t, where adding one would wrap to 0.
    EXPECT_EQ(root->GetName(159), "");
    EXPECT_EQ(root->GetName(UINT64_MAX), "");
    EXPECT_EQ(root->GetType(159), typeid(TransferSettings::UnknownKeyType));
    EXPECT_EQ(root->FindId("net.numa_node"), 154);
    EXPECT_EQ(root->FindId("overwrite_changes"), 27);
    // -1 means not found. The match is exact: a capital letter or a trailing space is enough to
    // miss.
    EXPECT_EQ(root->FindId(""), -1);
    EXPECT_EQ(root->FindId("Overwrite_changes"), -1);
    EXPECT_EQ(root->FindId("overwrite_changes "), -1);
    EXPECT_EQ(root->FindId("no_such_setting"), -1);
}

TEST(SettingsCatalogue, EnumeratorsMatchTheKeys) {
    auto root = NewCatalogueRoot();
    // Enumerators have underscores where keys may have dots, so the pairs are spelled out by hand.
    EXPECT_EQ(root->GetName(TS_tunnel_protocols), "tunnel_protocols");
    EXPECT_EQ(root->GetName(TS_convert_8_3_names), "convert_8.3_names");
    EXPECT_EQ(root->GetName(TS_net_utp3_rtt_track_period_usec), "net.utp3.rtt_track_period_usec");
    EXPECT_EQ(root->GetName(TS_folder_defaults_limit_peers_to), "folder_defaults.limit_peers_to");
    EXPECT_EQ(root->GetName(TS_async_io), "async_io");
    EXPECT_EQ(kTransferSettingCount, std::size(kRows));
}

TEST(SettingsCatalogue, AdvancedListHoldsExactlyTheFlaggedIds) {
    auto root = NewCatalogueRoot();
    std::set<uint64_t> expected;
    for (const Row& row : kRows) {
        // The table side compares whole flag values while the root side tests one bit, so a new
        // combination that holds the advanced bit must be added here too.
        if (row.flags == 128 || row.flags == 130) expected.insert(row.id);
    }
    std::set<uint64_t> listed;
    for (uint64_t id = 0; id < kTransferSettingCount; ++id) {
        if (root->FindValue(id)->flags() & TransferSettings::kFlagAdvanced) listed.insert(id);
    }
    EXPECT_EQ(listed, expected);
    // Pins the total as well, so that dropping the flag from the table and the definitions
    // together is noticed.
    EXPECT_EQ(listed.size(), 38u);
}

TEST(SettingsCatalogue, AsyncIoStaysOffInEveryLayer) {
    auto root = NewCatalogueRoot();
    auto core = std::make_shared<TransferSettings>(root);
    auto folder = std::make_shared<TransferSettings>(core);
    EXPECT_EQ(root->FindValue(TS_async_io)->flags(), 1u);
    for (auto* layer : {root.get(), core.get(), folder.get()}) {
        // A refused write must return false and leave the value false, or a child layer could turn
        // on what the root keeps off.
        EXPECT_FALSE(layer->SetFromText(TS_async_io, "true"));
        EXPECT_FALSE(layer->Set<bool>(TS_async_io, true));
        EXPECT_FALSE(layer->Get<bool>(TS_async_io));
    }
    EXPECT_FALSE(folder->HasLocalValue(TS_async_io));
}

TEST(SettingsCatalogue, MillisecondsAndListTypes) {
    auto root = NewCatalogueRoot();
    EXPECT_EQ(root->GetType(129), typeid(Ms));
    EXPECT_EQ(root->GetType(86), typeid(TransferSettings::StringList));
    EXPECT_EQ(root->Get<Ms>(TS_net_utp3_nagle_delay_max), Ms(100));
    EXPECT_EQ(root->Get<std::string>(TS_tunnel_ciphers),
              "VIVU-ROZ;DHE-PSK-AES128-GCM-SHA256;DHE-PSK-AES256-GCM-SHA384");
}

}  // namespace
