/*
 * Builds small trees of setting layers and checks how values are inherited, locked, announced,
 * parsed and saved. A layer answers a read with its own value or else with that of the nearest
 * ancestor, and the root ends the search with the defaults. A change is announced on its own layer
 * first and then down through the layers that inherit it. Listeners of one tree write into a
 * shared log, which lets a test compare the order of calls as well as their content. The tests
 * build their own trees, so no values pass from one to the next.
 */
#include "sync/settings/transfer_settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "sync/util/benc_entity.h"
#include "tests/support/soft_assert.h"

namespace {

using Ms = TransferSettings::Milliseconds;
using StringList = TransferSettings::StringList;

// InitDefinitions fills the root with the defaults. Reading through a layer that lacks them stops
// the process, as the death test below shows.
std::shared_ptr<TransferSettings> NewRoot() {
    auto root = std::make_shared<TransferSettings>();
    TransferSettings::InitDefinitions(root);
    return root;
}

// The new layer has no values of its own. It has to keep its parent alive, because tests write
// Child(Child(root)) and hold on to the last layer alone.
std::shared_ptr<TransferSettings> Child(const std::shared_ptr<TransferSettings>& parent) {
    return std::make_shared<TransferSettings>(parent);
}

// One call of a listener: who heard it, for which id, and the int values
// (when the setting is an int) of value and old_value.
struct Heard {
    std::string who;
    uint64_t id;
    // Tells a missing value from an int that is 0, since IntOf returns 0 for both.
    bool hasValue;
    bool hasOld;
    int value;
    int oldValue;
};

// The check of the kind is what makes the static_cast valid. Null and values of other types give
// 0.
int IntOf(const TransferSettings::BaseVal* v) {
    if (v == nullptr || v->kind() != TransferSettings::ValueKind::kInt) return 0;
    return static_cast<const TransferSettings::TypedVal<int>*>(v)->Get();
}

// Copies what it needs during the call and keeps neither value pointer. The log belongs to the
// test and must outlive the recorder.
class Recorder : public TransferSettings::CallbackListener {
public:
    Recorder(std::string who, std::vector<Heard>* log) : who_(std::move(who)), log_(log) {}
    void OnSettingChanged(uint64_t id, const TransferSettings::BaseVal* value,
                          const TransferSettings::BaseVal* old_value) override {
        log_->push_back(
            {who_, id, value != nullptr, old_value != nullptr, IntOf(value), IntOf(old_value)});
    }

private:
    std::string who_;
    std::vector<Heard>* log_;
};

// A listener that is registered after the replay of AddListener.
struct Listening {
    Listening(const std::shared_ptr<TransferSettings>& layer, std::string who,
              std::vector<Heard>* log)
        : layer_(layer), recorder(std::move(who), log), log_(log) {
        layer_->AddListener(&recorder);
        // AddListener has just reported each id once, and those entries would hide the change
        // under test. The clear also wipes what other listeners wrote to the same log, so a test
        // must set up its listeners before it makes the change.
        log_->clear();
    }
    // The body runs before the members are destroyed, so the recorder is still whole when it is
    // unregistered, and layer_ keeps the layer alive until then.
    ~Listening() { layer_->RemoveListener(&recorder); }
    std::shared_ptr<TransferSettings> layer_;
    Recorder recorder;
    std::vector<Heard>* log_;
};

// Reduces the log to the names in call order, repeats included.
std::vector<std::string> Who(const std::vector<Heard>& log) {
    std::vector<std::string> names;
    for (const Heard& h : log) names.push_back(h.who);
    return names;
}

TEST(TransferSettings, ChildInheritsUntilItOverrides) {
    auto root = NewRoot();
    auto core = Child(root);
    auto folder = Child(core);
    EXPECT_EQ(folder->Get<int>(TS_db_save_interval), 300);
    EXPECT_TRUE(folder->Set<int>(TS_db_save_interval, 5));
    EXPECT_EQ(folder->Get<int>(TS_db_save_interval), 5);
    EXPECT_EQ(core->Get<int>(TS_db_save_interval), 300);
    // The core's change does not reach the folder while the folder has its own 5. After the Reset
    // below, the folder sees 7 and not the default 300.
    EXPECT_TRUE(core->Set<int>(TS_db_save_interval, 7));
    EXPECT_EQ(folder->Get<int>(TS_db_save_interval), 5);
    folder->Reset(TS_db_save_interval);
    EXPECT_FALSE(folder->HasLocalValue(TS_db_save_interval));
    EXPECT_EQ(folder->Get<int>(TS_db_save_interval), 7);
}

TEST(TransferSettings, NewOwnValueStartsFromTheDefaultNotTheParent) {
    auto root = NewRoot();
    auto core = Child(root);
    auto folder = Child(core);
    ASSERT_TRUE(core->Set<int>(TS_db_save_interval, 42));
    // The created value takes the default 300, not the 42 that applied a moment ago, and from then
    // on it hides the core's value. Creating an own value can thus change what a layer reads.
    auto* own = folder->GetOrCreateValue(TS_db_save_interval);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(IntOf(own), 300);
    EXPECT_EQ(folder->Get<int>(TS_db_save_interval), 300);
}

TEST(TransferSettings, ResetNotifiesOnlyWhenAnOwnValueGoes) {
    auto root = NewRoot();
    auto core = Child(root);
    auto folder = Child(core);
    ASSERT_TRUE(core->Set<int>(TS_db_save_interval, 11));
    std::vector<Heard> log;
    Listening listening(folder, "folder", &log);

    // The folder merely inherits 11 here, so there is nothing to remove and nobody is called.
    folder->Reset(TS_db_save_interval);
    EXPECT_TRUE(log.empty());

    ASSERT_TRUE(folder->Set<int>(TS_db_save_interval, 99));
    // Set has announced the 99 itself; that entry must go before the entry of the Reset is
    // counted.
    log.clear();
    folder->Reset(TS_db_save_interval);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].id, TS_db_save_interval);
    EXPECT_EQ(log[0].value, 11);  // the inherited value now applies
    EXPECT_TRUE(log[0].hasOld);
    EXPECT_EQ(log[0].oldValue, 99);
}

// Below core there are three branches: a with a1, b with b1 and b2, and c. The order of the
// branches is that of their creation, and b's children are called before c.
TEST(TransferSettings, NotificationRunsDepthFirstAndSkipsOverridingSubtrees) {
    auto root = NewRoot();
    auto core = Child(root);
    auto a = Child(core);
    auto a1 = Child(a);
    auto b = Child(core);
    auto b1 = Child(b);
    auto b2 = Child(b);
    auto c = Child(core);
    ASSERT_TRUE(a->Set<int>(TS_peer_data_timeout, 1));  // a's subtree overrides
    std::vector<Heard> log;
    Listening lCore(core, "core", &log), lA(a, "a", &log), lA1(a1, "a1", &log), lB(b, "b", &log),
        lB1(b1, "b1", &log), lB2(b2, "b2", &log), lC(c, "c", &log);
    log.clear();

    ASSERT_TRUE(core->Set<int>(TS_peer_data_timeout, 77));
    // a1 has no value of its own but inherits 1 from a, so the change in core alters nothing for
    // it and the walk stops at a.
    EXPECT_EQ(Who(log), (std::vector<std::string>{"core", "b", "b1", "b2", "c"}));
    for (const Heard& h : log) {
        EXPECT_EQ(h.value, 77) << h.who;
        // An inheriting layer hears as old value what applied to it before, here the default 300,
        // although it held no value itself.
        EXPECT_EQ(h.oldValue, 300) << h.who;
    }
}

// The core has neither a value nor a listener, and the change must still pass through it to the
// folder.
TEST(TransferSettings, ChangeInRootReachesGrandchildrenThroughNonOverridingLayers) {
    auto root = NewRoot();
    auto core = Child(root);
    auto folder = Child(core);
    std::vector<Heard> log;
    Listening lFolder(folder, "folder", &log);
    ASSERT_TRUE(root->Set<int>(TS_history_max_events, 5));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].value, 5);
    EXPECT_EQ(log[0].oldValue, 1000);
}

// The third argument of Set makes a value read-only. Such a value removes the own values of the
// layers below and then refuses changes on its own layer and on those below.
TEST(TransferSettings, ReadOnlySetClearsDescendantsAndLocksTheValue) {
    auto root = NewRoot();
    auto core = Child(root);
    auto folder1 = Child(core);
    auto folder2 = Child(core);
    auto job = Child(folder2);
    ASSERT_TRUE(folder1->Set<bool>(TS_lazy_indexing, false));
    ASSERT_TRUE(job->Set<bool>(TS_lazy_indexing, false));
    // A descendant's own read-only value survives.
    ASSERT_TRUE(folder2->Set<bool>(TS_ignore_symlinks, true, true));

    std::vector<Heard> log;
    Listening lCore(core, "core", &log), l1(folder1, "folder1", &log), l2(folder2, "folder2", &log),
        lJob(job, "job", &log);
    log.clear();
    ASSERT_TRUE(core->Set<bool>(TS_lazy_indexing, true, true));
    // folder1 and job had values of their own, which would shield them from an ordinary change.
    // The lock removes those first, so both are called, and folder2 passes the call on to job.
    EXPECT_EQ(Who(log), (std::vector<std::string>{"core", "folder1", "folder2", "job"}));
    EXPECT_FALSE(folder1->HasLocalValue(TS_lazy_indexing));
    EXPECT_FALSE(job->HasLocalValue(TS_lazy_indexing));
    EXPECT_TRUE(job->Get<bool>(TS_lazy_indexing));

    log.clear();
    // The lock also binds core, the layer that set it, and it holds for typed values and for
    // texts.
    for (auto* layer : {core.get(), folder1.get(), folder2.get(), job.get()}) {
        EXPECT_FALSE(layer->Set<bool>(TS_lazy_indexing, false));
        EXPECT_FALSE(layer->SetFromText(TS_lazy_indexing, "0"));
        EXPECT_TRUE(layer->Get<bool>(TS_lazy_indexing));
    }
    // Reset leaves the locked value in place and announces nothing, so the log is still empty
    // after all the refused calls.
    core->Reset(TS_lazy_indexing);
    EXPECT_TRUE(core->HasLocalValue(TS_lazy_indexing));
    EXPECT_TRUE(log.empty());

    ASSERT_TRUE(core->Set<bool>(TS_ignore_symlinks, false, true));
    // folder2 locked its own true earlier. The later lock in core sets false, but it neither
    // removes nor changes a value that is already read-only.
    EXPECT_TRUE(folder2->HasLocalValue(TS_ignore_symlinks));
    EXPECT_TRUE(folder2->Get<bool>(TS_ignore_symlinks));
}

TEST(TransferSettings, AddListenerReplaysEveryIdInOrder) {
    auto root = NewRoot();
    auto core = Child(root);
    ASSERT_TRUE(core->Set<int>(TS_history_max_events, 12));
    std::vector<Heard> log;
    Recorder recorder("core", &log);
    core->AddListener(&recorder);
    // The replay covers inherited values too: core owns one value but is called for each id, with
    // no old value.
    ASSERT_EQ(log.size(), kTransferSettingCount);
    for (uint64_t id = 0; id < kTransferSettingCount; ++id) {
        EXPECT_EQ(log[id].id, id);
        EXPECT_TRUE(log[id].hasValue);
        EXPECT_FALSE(log[id].hasOld);
    }
    EXPECT_EQ(log[TS_history_max_events].value, 12);

    // Registered twice, called twice; removed, called no more.
    core->AddListener(&recorder);
    log.clear();
    ASSERT_TRUE(core->Set<int>(TS_history_max_events, 13));
    // Two registrations of the same listener give two entries for one change. The single
    // RemoveListener below ends both.
    EXPECT_EQ(log.size(), 2u);
    core->RemoveListener(&recorder);
    log.clear();
    ASSERT_TRUE(core->Set<int>(TS_history_max_events, 14));
    EXPECT_TRUE(log.empty());
}

// A text for one setting and whether SetFromText must take it.
struct TextCase {
    uint64_t id;
    const char* text;
    bool accepted;
};

TEST(TransferSettings, TextFormsOfEachType) {
    // Strictness differs by type. Bools take exact words, so "TRUE" and " true" fail. Ints allow a
    // base prefix and leading space but nothing after the number. Milliseconds refuse a sign or a
    // unit. Doubles ignore what follows the number but refuse one that overflows, such as 1e999.
    // Any text suits a string, even an empty one, while lists cannot be set from text.
    const TextCase cases[] = {
        {TS_lazy_indexing, "True", true},
        {TS_lazy_indexing, "true", true},
        {TS_lazy_indexing, "1", true},
        {TS_lazy_indexing, "False", true},
        {TS_lazy_indexing, "TRUE", false},
        {TS_lazy_indexing, "yes", false},
        {TS_lazy_indexing, " true", false},
        {TS_lazy_indexing, "", false},
        {TS_db_save_interval, "0x10", true},
        {TS_db_save_interval, "010", true},
        {TS_db_save_interval, " -5", true},
        {TS_db_save_interval, "12abc", false},
        {TS_db_save_interval, "", false},
        {TS_db_save_interval, "12 ", false},
        {TS_net_utp3_nagle_delay_max, "250", true},
        {TS_net_utp3_nagle_delay_max, "250ms", false},
        {TS_net_utp3_nagle_delay_max, "-1", false},
        {TS_net_utp3_nagle_delay_max, "", false},
        {TS_peer_pending_lowat, "0.5", true},
        {TS_peer_pending_lowat, "0.5xyz", true},
        {TS_peer_pending_lowat, "abc", false},
        {TS_peer_pending_lowat, "1e999", false},
        {TS_tunnel_protocols, "tcp", true},
        {TS_tunnel_protocols, "", true},
        {TS_folder_defaults_limit_peers_to, "a,b", false},
        {TS_folder_defaults_limit_peers_to, "", false},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " for id " + std::to_string(c.id));
        // A fresh tree for each case, so that an own value can come from this case alone.
        auto root = NewRoot();
        auto core = Child(root);
        EXPECT_EQ(core->SetFromText(c.id, c.text), c.accepted);
        // A refused text must not leave behind an own value, not even one that equals the default.
        EXPECT_EQ(core->HasLocalValue(c.id), c.accepted);
    }
}

TEST(TransferSettings, TextFormsGiveTheirValues) {
    auto root = NewRoot();
    auto core = Child(root);
    ASSERT_TRUE(core->SetFromText(TS_db_save_interval, "0x10"));
    EXPECT_EQ(core->Get<int>(TS_db_save_interval), 16);
    // A leading 0 selects base 8, so "010" is 8, just as "0x10" above is 16.
    ASSERT_TRUE(core->SetFromText(TS_db_save_interval, "010"));
    EXPECT_EQ(core->Get<int>(TS_db_save_interval), 8);
    // This is 0xFFFFFFFF, which fits in 32 bits and reads as -1 once it is stored in an int.
    ASSERT_TRUE(core->SetFromText(TS_db_save_interval, "4294967295"));
    EXPECT_EQ(core->Get<int>(TS_db_save_interval), -1);
    // The low 32 bits of this number alone would be 1215752191. The result -1 shows that the clamp
    // comes first.
    ASSERT_TRUE(core->SetFromText(TS_db_save_interval, "99999999999"));
    EXPECT_EQ(core->Get<int>(TS_db_save_interval), -1);  // clamped, then low 32 bits
    // Clamped at the lower end. Cutting to 32 bits without the clamp would give -1215752191.
    ASSERT_TRUE(core->SetFromText(TS_db_save_interval, "-99999999999"));
    EXPECT_EQ(core->Get<int>(TS_db_save_interval), INT32_MIN);
    ASSERT_TRUE(core->SetFromText(TS_peer_pending_lowat, "0.5xyz"));
    EXPECT_DOUBLE_EQ(core->Get<double>(TS_peer_pending_lowat), 0.5);
    ASSERT_TRUE(core->SetFromText(TS_net_utp3_nagle_delay_max, "250"));
    EXPECT_EQ(core->Get<Ms>(TS_net_utp3_nagle_delay_max), Ms(250));
    ASSERT_TRUE(core->SetFromText(TS_lazy_indexing, "False"));
    EXPECT_FALSE(core->Get<bool>(TS_lazy_indexing));
}

TEST(TransferSettings, EntitiesOfEachType) {
    auto root = NewRoot();
    auto core = Child(root);
    BencEntity number;
    // Bit 32 is lost when the number goes into an int, which leaves 5. As a bool the same number
    // is true because it is not zero.
    number.SetInt64(0x100000005LL);
    ASSERT_TRUE(core->SetValue(TS_db_save_interval, number, nullptr));
    EXPECT_EQ(core->Get<int>(TS_db_save_interval), 5);  // the low 32 bits
    ASSERT_TRUE(core->SetValue(TS_lazy_indexing, number, nullptr));
    EXPECT_TRUE(core->Get<bool>(TS_lazy_indexing));
    BencEntity flag;
    flag.SetBool(false);
    ASSERT_TRUE(core->SetValue(TS_lazy_indexing, flag, nullptr));
    EXPECT_FALSE(core->Get<bool>(TS_lazy_indexing));

    // Doubles, texts and milliseconds come only as strings.
    EXPECT_FALSE(core->SetValue(TS_peer_pending_lowat, number, nullptr));
    EXPECT_FALSE(core->SetValue(TS_tunnel_protocols, number, nullptr));
    EXPECT_FALSE(core->SetValue(TS_net_utp3_nagle_delay_max, number, nullptr));

    BencodedList list;
    list.AppendText("peer-a");
    // The int has no text but keeps its place as an empty string, so the positions of the other
    // entries do not shift.
    list.AppendInt(3);
    list.AppendText("peer-b");
    ASSERT_TRUE(core->SetValue(TS_folder_defaults_limit_peers_to, list, nullptr));
    EXPECT_EQ(core->Get<StringList>(TS_folder_defaults_limit_peers_to),
              (StringList{"peer-a", "", "peer-b"}));
    // A list is refused for an int, and the 5 from above is not at risk since the type is judged
    // first.
    EXPECT_FALSE(core->SetValue(TS_db_save_interval, list, nullptr));
}

TEST(TransferSettings, FailedParseStoresNothingAndNotifiesNobody) {
    auto root = NewRoot();
    auto core = Child(root);
    auto folder = Child(core);
    ASSERT_TRUE(core->Set<int>(TS_db_save_interval, 55));
    std::vector<Heard> log;
    Listening lFolder(folder, "folder", &log);
    uint32_t mask = 0;
    // The number at the start must not be stored as 12: the whole text fails, and the folder goes
    // on inheriting 55. The mask stays 0 and nobody is called.
    BencEntity bad(reinterpret_cast<const uint8_t*>("12abc"), 5);
    EXPECT_FALSE(folder->SetValue(TS_db_save_interval, bad, &mask));
    EXPECT_FALSE(folder->HasLocalValue(TS_db_save_interval));
    EXPECT_EQ(folder->Get<int>(TS_db_save_interval), 55);  // still inherited
    EXPECT_EQ(mask, 0u);
    EXPECT_TRUE(log.empty());
}

TEST(TransferSettings, ChangeMaskAndNotificationOfSetValue) {
    auto root = NewRoot();
    auto core = Child(root);
    std::vector<Heard> log;
    Listening lCore(core, "core", &log);
    uint32_t mask = 0;
    // These 25 characters equal the default. Storing them creates an own value and calls the
    // listener, but the mask stays 0 because the value that applies is the same.
    BencEntity same(reinterpret_cast<const uint8_t*>("utp;utp2;tcp;relay;inproc"), 25);
    ASSERT_TRUE(core->SetValue(TS_tunnel_protocols, same, &mask));
    EXPECT_EQ(mask, 0u);
    EXPECT_EQ(log.size(), 1u);  // notified although unchanged

    BencEntity other(reinterpret_cast<const uint8_t*>("tcp"), 3);
    ASSERT_TRUE(core->SetValue(TS_tunnel_protocols, other, &mask));
    // The mask joins the setting's flags, 130, with the bit for a changed value, 0x01.
    EXPECT_EQ(mask, 131u);  // 130 | 0x01
    EXPECT_EQ(core->Get<std::string>(TS_tunnel_protocols), "tcp");

    uint32_t plainMask = 0;
    BencEntity interval(reinterpret_cast<const uint8_t*>("1"), 1);
    ASSERT_TRUE(core->SetValue(TS_db_save_interval, interval, &plainMask));
    // This setting adds no flags, so the change from 300 to 1 leaves just the bit 0x01.
    EXPECT_EQ(plainMask, 1u);
}

// A folder that sets back the default over an inherited change still changed
// what applies to it, and the mask must say so.
TEST(TransferSettings, ChangeMaskComparesWithTheInheritedValue) {
    auto root = NewRoot();
    auto core = Child(root);
    auto folder = Child(core);
    // The default is true, so the folder inherits false from here until it sets its own value.
    ASSERT_TRUE(core->Set<bool>(TS_lan_encrypt_data, false));
    uint32_t mask = 0;
    BencEntity on(reinterpret_cast<const uint8_t*>("1"), 1);
    ASSERT_TRUE(folder->SetValue(TS_lan_encrypt_data, on, &mask));
    // The folder's true equals the default but replaces an inherited false, so it counts as a
    // change: 130 | 0x01 is 131. A comparison with the default would have given 0.
    EXPECT_EQ(mask, 131u);
    EXPECT_TRUE(folder->Get<bool>(TS_lan_encrypt_data));
    // Cleared so that the 131 from the first call cannot be mistaken for a result of the second.
    // Now the own value is true before and after, so nothing changes.
    mask = 0;
    ASSERT_TRUE(folder->SetValue(TS_lan_encrypt_data, on, &mask));
    EXPECT_EQ(mask, 0u);
}

TEST(TransferSettings, WrongTypeSetStoresNothing) {
    auto root = NewRoot();
    auto core = Child(root);
    auto folder = Child(core);
    ASSERT_TRUE(folder->Set<bool>(TS_lazy_indexing, false));
    std::vector<Heard> log;
    Listening lCore(core, "core", &log);
    {
        ExpectSoftAssert wrong_type("sync/core/TransferSettings");
        // The third argument asks for a lock, which would remove the folder's own value. The type
        // must be checked before that, or a refused call would still destroy values further down.
        EXPECT_FALSE(core->Set<int>(TS_lazy_indexing, 1, true));
        EXPECT_FALSE(core->Set<std::string>(TS_db_save_interval, "5"));
        EXPECT_EQ(wrong_type.count(), 2);
    }
    EXPECT_FALSE(core->HasLocalValue(TS_lazy_indexing));
    EXPECT_FALSE(core->HasLocalValue(TS_db_save_interval));
    EXPECT_TRUE(folder->HasLocalValue(TS_lazy_indexing));  // not cleared
    EXPECT_TRUE(log.empty());
}

// The first id past the end and one beyond it are refused by the calls that set a value.
// HasLocalValue answers false, GetOrCreateValue gives null, and Reset and ClearValue return
// without effect.
TEST(TransferSettings, OutOfRangeIdsAreRefused) {
    auto root = NewRoot();
    auto core = Child(root);
    ExpectSoftAssert unknown_id("sync/core/TransferSettings");
    EXPECT_FALSE(core->Set<int>(kTransferSettingCount, 1));
    EXPECT_FALSE(core->SetFromText(kTransferSettingCount + 5, "1"));
    EXPECT_FALSE(core->HasLocalValue(kTransferSettingCount));
    EXPECT_EQ(core->GetOrCreateValue(kTransferSettingCount), nullptr);
    core->Reset(kTransferSettingCount);
    core->ClearValue(kTransferSettingCount, true);
}

// Reading an id that no layer holds is a programming error: the process stops
// with the settings assertion rather than returning an invented value.
TEST(TransferSettingsDeathTest, ReadingAnUnknownIdStopsTheProcess) {
    // In this style gtest starts the test program anew for the death check instead of running the
    // statement straight after a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto folder = Child(Child(NewRoot()));
    EXPECT_DEATH(folder->Get<int>(kTransferSettingCount), "sync/core/TransferSettings:218");
    // A layer without parent or definitions finds no value even for a valid id, and it stops the
    // process in the same way.
    auto bare = std::make_shared<TransferSettings>();
    EXPECT_DEATH(bare->Get<bool>(TS_lazy_indexing), "sync/core/TransferSettings:218");
}

// An unknown key and a known key with a text that cannot be parsed are both passed over, and the
// good entry is still stored.
TEST(TransferSettings, SetFromBencodingSkipsUnknownKeys) {
    auto root = NewRoot();
    auto core = Child(root);
    BencodedDict dict;
    dict.SetText("tunnel_protocols", "tcp;relay");
    dict.SetText("not_a_setting", "1");
    dict.SetText("db_save_interval", "abc");
    core->SetFromBencoding(&dict);
    // A null dictionary is allowed and changes nothing, so the value read just before it remains.
    core->SetFromBencoding(nullptr);
    EXPECT_TRUE(core->HasLocalValue(TS_tunnel_protocols));
    EXPECT_EQ(core->Get<std::string>(TS_tunnel_protocols), "tcp;relay");
    EXPECT_FALSE(core->HasLocalValue(TS_db_save_interval));
    // Walks the other ids to show that the unknown key did not end up under one of them.
    for (uint64_t id = 0; id < kTransferSettingCount; ++id) {
        if (id != TS_tunnel_protocols) {
            EXPECT_FALSE(core->HasLocalValue(id)) << id;
        }
    }
}

TEST(TransferSettings, SaveLocalValuesWritesOwnValuesOnly) {
    auto root = NewRoot();
    auto core = Child(root);
    ASSERT_TRUE(core->Set<std::string>(TS_tunnel_protocols, "tcp"));
    // A read-only value is saved like any other own value.
    ASSERT_TRUE(core->Set<int>(TS_db_save_interval, 600, true));
    BencodedDict dict;
    core->SaveLocalValues(dict);
    std::vector<std::string> keys;
    for (const auto& entry : dict) keys.push_back(entry.first);
    // tunnel_protocols was set first but is listed second, so the order in the dictionary does not
    // follow the order of the calls.
    EXPECT_EQ(keys, (std::vector<std::string>{"db_save_interval", "tunnel_protocols"}));
    EXPECT_EQ(dict.GetInt("db_save_interval", 0), 600);
    EXPECT_EQ(dict.GetText("tunnel_protocols"), "tcp");

    // The saved form reads back into a fresh layer.
    auto again = Child(NewRoot());
    again->SetFromBencoding(&dict);
    EXPECT_EQ(again->Get<int>(TS_db_save_interval), 600);
    EXPECT_EQ(again->Get<std::string>(TS_tunnel_protocols), "tcp");
}

TEST(TransferSettings, SaveChangedValuesSkipsDefaults) {
    auto root = NewRoot();
    auto folder = Child(Child(root));
    // An own value is written here only if it differs from the reference root, so this one is left
    // out although the folder holds it.
    ASSERT_TRUE(folder->Set<int>(TS_db_save_interval, 300));  // equal to the default
    ASSERT_TRUE(folder->Set<bool>(TS_lazy_indexing, false));
    // 0.8 is the default of this setting, so it is skipped as well; lazy_indexing remains as the
    // one real difference.
    ASSERT_TRUE(folder->SetFromText(TS_peer_pending_lowat, "0.8"));
    BencodedDict dict;
    // The reference is a second, untouched root. The comparison is by value and not by object, or
    // equal values from two trees would count as different.
    folder->SaveChangedValues(dict, NewRoot());
    std::vector<std::string> keys;
    for (const auto& entry : dict) keys.push_back(entry.first);
    EXPECT_EQ(keys, std::vector<std::string>{"lazy_indexing"});
}

TEST(TransferSettings, StoredFormsOfDoubleMillisecondsAndList) {
    auto root = NewRoot();
    auto core = Child(root);
    // Gives the layer an own value with the default 0.8 and no Set, which is enough for
    // SaveLocalValues to write it.
    core->GetOrCreateValue(TS_peer_pending_lowat);
    ASSERT_TRUE(core->SetFromText(TS_net_utp3_nagle_delay_max, "500"));
    BencodedList peers;
    peers.AppendText("x");
    peers.AppendText("y");
    ASSERT_TRUE(core->SetValue(TS_folder_defaults_limit_peers_to, peers, nullptr));
    BencodedDict dict;
    core->SaveLocalValues(dict);
    EXPECT_EQ(dict.GetText("peer_pending_lowat"), "0.8");
    // Milliseconds are stored as text, not as an int, because SetValue takes them from strings
    // alone.
    EXPECT_EQ(dict.GetText("net.utp3.nagle_delay_max"), "500");
    const BencodedList* stored = dict.GetList("folder_defaults.limit_peers_to");
    ASSERT_NE(stored, nullptr);
    ASSERT_EQ(stored->GetCount(), 2u);
    EXPECT_EQ(stored->GetTextAt(0), "x");
    EXPECT_EQ(stored->GetTextAt(1), "y");

    // Storing replaces a value the dictionary already had under the key.
    BencodedDict used;
    // An int stands under the key at first. After saving, the key must hold the text "500", so the
    // old entry is replaced along with its type.
    used.SetInt("net.utp3.nagle_delay_max", 1);
    core->SaveLocalValues(used);
    EXPECT_EQ(used.GetText("net.utp3.nagle_delay_max"), "500");
}

// The comparison is exact, not within a tolerance. The saved text must therefore carry enough
// digits, up to 17 for a double, to give back the same bits for values such as 1.0 / 3.0.
TEST(TransferSettings, FloatingPointValuesReadBackEqual) {
    for (double value : {1e-7, 0.1, 1.0 / 3.0, 123456789.125, -2.5e-300, 0.0}) {
        SCOPED_TRACE(value);
        auto core = Child(NewRoot());
        ASSERT_TRUE(core->Set<double>(TS_peer_pending_lowat, value, false));
        BencodedDict dict;
        core->SaveLocalValues(dict);
        auto reloaded = Child(NewRoot());
        reloaded->SetFromBencoding(&dict);
        EXPECT_EQ(reloaded->Get<double>(TS_peer_pending_lowat), value)
            << dict.GetText("peer_pending_lowat");
    }
}

TEST(TransferSettings, FindIdOnAFolderLayerSearchesTheRoot) {
    auto root = NewRoot();
    auto folder = Child(Child(root));
    // The folder holds no definitions of its own, so names, ids and types are looked up through
    // its parents. An unknown name gives -1.
    EXPECT_EQ(folder->FindId("db_journal_mode"), 55);
    EXPECT_EQ(folder->FindId(""), -1);
    EXPECT_EQ(folder->GetName(55), "db_journal_mode");
    EXPECT_EQ(folder->GetType(55), typeid(std::string));
}

// Unlike Reset, ClearValue removes values without calling listeners.
TEST(TransferSettings, ClearValueKeepsReadOnlyValuesAndWalksDescendants) {
    auto root = NewRoot();
    auto core = Child(root);
    auto folder = Child(core);
    auto job = Child(folder);
    ASSERT_TRUE(folder->Set<int>(TS_db_save_interval, 1, true));
    ASSERT_TRUE(job->Set<int>(TS_history_max_events, 2));
    ASSERT_TRUE(core->Set<int>(TS_history_max_events, 3));
    std::vector<Heard> log;
    Listening lJob(job, "job", &log);
    // With true as second argument the call goes down the tree, so job loses its 2 although the
    // call was made on core. The own value of folder in the next line is read-only and survives.
    core->ClearValue(TS_history_max_events, true);
    folder->ClearValue(TS_db_save_interval, true);
    EXPECT_FALSE(core->HasLocalValue(TS_history_max_events));
    EXPECT_FALSE(job->HasLocalValue(TS_history_max_events));
    EXPECT_TRUE(folder->HasLocalValue(TS_db_save_interval));
    EXPECT_TRUE(log.empty());
}

// Has one overload for each value type, and the prefix written to seen shows which of them Accept
// chose. For lists just the size is recorded.
class KindVisitor : public TransferSettings::IVisitor {
public:
    std::string seen;
    void Visit(const TransferSettings::TypedVal<std::string>& v) override {
        seen = "string:" + v.Get();
    }
    void Visit(const TransferSettings::TypedVal<bool>& v) override {
        seen = std::string("bool:") + (v.Get() ? "1" : "0");
    }
    void Visit(const TransferSettings::TypedVal<int>& v) override {
        seen = "int:" + std::to_string(v.Get());
    }
    void Visit(const TransferSettings::TypedVal<double>&) override { seen = "double"; }
    void Visit(const TransferSettings::TypedVal<StringList>& v) override {
        seen = "list:" + std::to_string(v.Get().size());
    }
    void Visit(const TransferSettings::TypedVal<Ms>& v) override {
        seen = "ms:" + std::to_string(v.Get().count());
    }
};

TEST(TransferSettings, VisitorReachesTheTypedValue) {
    auto root = NewRoot();
    auto folder = Child(Child(root));
    const std::pair<uint64_t, const char*> cases[] = {
        {TS_db_journal_mode, "string:WAL"},
        {TS_lazy_indexing, "bool:1"},
        {TS_client_api_port, "int:3840"},
        {TS_peer_queue_factor, "double"},
        {TS_folder_defaults_limit_peers_to, "list:0"},
        {TS_net_utp3_rtt_sample_period_usec, "ms:500"},
    };
    for (const auto& [id, expected] : cases) {
        KindVisitor visitor;
        // The folder owns nothing, so FindValue returns the default held further up, and Accept
        // hands it over with its real type.
        folder->FindValue(id)->Accept(visitor);
        EXPECT_EQ(visitor.seen, expected);
    }
}

TEST(TransferSettings, EqualsComparesTypeAndValue) {
    auto root = NewRoot();
    auto a = Child(root);
    auto b = Child(root);
    ASSERT_TRUE(a->SetFromText(TS_peer_pending_lowat, "nan"));
    ASSERT_TRUE(b->SetFromText(TS_peer_pending_lowat, "nan"));
    const auto* nanA = a->FindValue(TS_peer_pending_lowat);
    EXPECT_FALSE(nanA->Equals(*b->FindValue(TS_peer_pending_lowat)));
    // NaN is not equal to itself, and Equals follows that rule even when both sides are the same
    // object.
    EXPECT_FALSE(nanA->Equals(*nanA));
    EXPECT_TRUE(root->FindValue(TS_db_journal_mode)->Equals(*a->FindValue(TS_db_journal_mode)));
    // The types differ, an int and a bool, which is enough to make the values unequal.
    EXPECT_FALSE(root->FindValue(TS_db_save_interval)->Equals(*root->FindValue(TS_lazy_indexing)));
    // The copy carries the name and flags along with the value.
    auto copy = root->FindValue(TS_tunnel_protocols)->Clone();
    EXPECT_TRUE(copy->Equals(*root->FindValue(TS_tunnel_protocols)));
    EXPECT_EQ(copy->name(), "tunnel_protocols");
    EXPECT_EQ(copy->flags(), 131u);
}

TEST(TransferSettings, DestroyedChildLeavesItsParent) {
    auto root = NewRoot();
    auto core = Child(root);
    std::vector<Heard> log;
    {
        auto folder = Child(core);
        // Locals go in reverse order: the listener is unregistered and drops its hold on the
        // layer, then folder goes and the layer with it. The parent must not keep the child alive.
        Listening lFolder(folder, "folder", &log);
    }
    ASSERT_TRUE(core->Set<int>(TS_db_save_interval, 3));  // must not reach the dead child
    EXPECT_TRUE(log.empty());
}

// Readers on other threads while the owning thread sets and resets values:
// every value read is one that was stored, and no object is freed under a
// reader (the sanitizer builds check the second part).
TEST(TransferSettings, ReadersRaceWithWritersSafely) {
    auto root = NewRoot();
    auto core = Child(root);
    auto folder = Child(core);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    // The readers use the folder while the main thread changes it. They capture locals by
    // reference, which holds because they are joined before those locals go.
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                int interval = folder->Get<int>(TS_db_save_interval);
                // 300 is the inherited default that applies after a Reset; 1 and 2 are the values
                // of 1 + round % 2.
                if (interval != 300 && interval != 1 && interval != 2) ++bad;
                std::string mode = folder->Get<std::string>(TS_db_journal_mode);
                // WAL is the default. The two stored texts differ in length, so a read that mixed
                // old and new parts would show up as a fourth text.
                if (mode != "WAL" && mode != "DELETE" && mode != "TRUNCATE-LONGER-TEXT") ++bad;
                Ms delay = folder->Get<Ms>(TS_net_utp3_nagle_delay_max);
                if (delay != Ms(100) && delay != Ms(7)) ++bad;
            }
        });
    }
    // A single thread writes. Each round creates the own values and removes them again, through
    // Reset and through ClearValue, so readers keep meeting values that are about to go.
    for (int round = 0; round < 2000; ++round) {
        folder->Set<int>(TS_db_save_interval, 1 + round % 2);
        folder->Set<std::string>(TS_db_journal_mode, round % 2 ? "DELETE" : "TRUNCATE-LONGER-TEXT");
        folder->SetFromText(TS_net_utp3_nagle_delay_max, "7");
        folder->Reset(TS_db_save_interval);
        folder->ClearValue(TS_db_journal_mode, false);
        folder->Reset(TS_net_utp3_nagle_delay_max);
    }
    // The readers loop until they see this flag, so it must be set before the joins, or those
    // would wait forever.
    stop.store(true);
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
