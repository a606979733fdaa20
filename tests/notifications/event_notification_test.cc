// The records of the user's notification list: what each kind stores and
// reads back, how it shows itself to the pages, when it is over, and which
// two records are the same notification.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>

#include "sync/keys/folder_key.h"
#include "sync/notifications/notification_kinds.h"
#include "sync/util/base64.h"
#include "sync/util/benc_entity.h"
#include "tests/notifications/notification_test_support.h"

namespace {

using notifications_test::FakeHost;
using notifications_test::kDay;
using notifications_test::NamedFolder;

// Sets the key's value, replacing one already there.
void Put(BencodedDict& dict, const char* key, int64_t value) {
    // The old value may be of another type: the wrong_types record below turns the number in
    // md_date into text through these helpers.
    dict.Erase(key);
    dict.SetInt64(key, value);
}
void Put(BencodedDict& dict, const char* key, const std::string& value) {
    dict.Erase(key);
    dict.SetText(key, value);
}

// Builds the keys that the kinds share and leaves a kind's own keys to the caller. md_ttl is a
// point in time, not a duration: 1000 + 2592000 = 2593000, thirty days after md_date.
BencodedDict Common(const char* type, const char* id = "42") {
    BencodedDict stored;
    stored.SetText("md_id", id);
    stored.SetText("md_type", type);
    stored.SetInt64("md_date", 1000);
    stored.SetInt64("md_used", 0);
    stored.SetInt64("md_ttl", 1000 + 2592000);
    return stored;
}

class RecordsTest : public ::testing::Test {
protected:
    // The host is also the clock and the source of folder and device state. Tests change its
    // fields after a record is made, and the record answers by the new values at its next call.
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
};

TEST_F(RecordsTest, TheFactoryRebuildsEachStoredKindAndRefusesTheRest) {
    struct Case {
        const char* what;
        BencodedDict stored;
        const char* type;  // null: no record
    };
    BencodedDict acl = Common("acl");
    acl.SetInt64("folderid", 7);
    acl.SetText("foldername", "photos");
    acl.SetInt64("access", 2);
    acl.SetInt64("acltime", 900);
    BencodedDict tip = Common("trigger");
    tip.SetInt64("triggerId", 3);
    BencodedDict tip4 = Common("trigger");
    // Together with id 3 above this marks the upper end of the known tips: 3 is accepted, 4 is
    // refused.
    tip4.SetInt64("triggerId", 4);
    BencodedDict no_id = Common("acl");
    no_id.Erase("md_id");
    BencodedDict int_id = Common("acl");
    int_id.Erase("md_id");
    // A wrong type is fatal only for the id. In the other fields it reads as empty, as the
    // wrong_types record shows.
    Put(int_id, "md_id", 5);
    BencodedDict huge = Common("acl");
    // An oversized name refuses the whole record; it is not cut to fit.
    huge.SetText("foldername", std::string(100000, 'x').c_str());
    // The largest unsigned 64-bit number, 18446744073709551615, has 20 digits, so 21 digits can't
    // be one.
    BencodedDict long_id = Common("acl", std::string(21, '1').c_str());
    // The device folder names a record's file by its id.
    BencodedDict path_id = Common("acl", "../../identity");
    // Starts with digits, so a check that stops at the first character that is no digit would let
    // it pass.
    BencodedDict spaced_id = Common("acl", "12 34");
    BencodedDict wrong_types = Common("acl");
    wrong_types.SetText("folderid", "seven");
    wrong_types.SetInt64("foldername", 3);
    Put(wrong_types, "md_date", std::string("yesterday"));
    BencodedDict message = Common("marketing");
    message.SetInt64("messageId", 11);
    message.SetInt64("marketingType", 2);
    // The texts of a message are a list with one dictionary for each language.
    BencodedList contents;
    BencodedDict english;
    english.SetText("language", "en");
    english.SetText("text", "hello");
    contents.Append(english);
    message.Insert("notification", contents);
    BencodedDict huge_message = Common("marketing");
    // The size limit holds for the texts of this kind too, not just for folder names.
    huge_message.SetText("action", std::string(100000, 'x').c_str());
    BencodedDict no_type = Common("acl");
    no_type.Erase("md_type");
    const Case cases[] = {
        {"an access change", acl, "acl"},
        {"a tip", tip, "trigger"},
        {"a tip of no known id", tip4, nullptr},
        {"the banner", Common("promo_md_local"), "promo_md_local"},
        {"an unknown kind", Common("weather"), nullptr},
        {"a message server record", message, "marketing"},
        {"a message server record as bare as can be", Common("marketing"), "marketing"},
        {"a message server record with a huge text", huge_message, nullptr},
        {"no id", no_id, nullptr},
        {"an id that is no text", int_id, nullptr},
        {"an id longer than a 64-bit number", long_id, nullptr},
        {"an id that names another file", path_id, nullptr},
        {"an id that is no number", spaced_id, nullptr},
        {"a huge name", huge, nullptr},
        {"values of wrong types read as empty", wrong_types, "acl"},
        {"no kind", no_type, nullptr},
    };
    for (const Case& test : cases) {
        const auto record = CreateEventNotificationFromRecord(host, test.stored);
        if (test.type == nullptr) {
            EXPECT_FALSE(record) << test.what;
            // There is no record to look into, so the checks below must be skipped.
            continue;
        }
        ASSERT_TRUE(record) << test.what;
        EXPECT_EQ(record->GetType(), test.type) << test.what;
        // The accepted cases all keep the default id of Common, so one expected value serves them
        // all.
        EXPECT_EQ(record->GetId(), "42") << test.what;
        // Nothing to write back for a record as it was read.
        EXPECT_FALSE(record->IsDirty()) << test.what;
    }
}

TEST_F(RecordsTest, UsedIsReadOnlyFromOneAndKeptThroughASave) {
    // Only the value 1 means used. A stored 2 or -1 reads as unused and is written back as 0, so
    // odd values do not survive a save.
    for (int64_t stored_used : {0, 1, 2, -1}) {
        BencodedDict stored = Common("trigger");
        stored.SetInt64("triggerId", 1);
        Put(stored, "md_used", stored_used);
        const auto record = CreateEventNotificationFromRecord(host, stored);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->IsUsed(), stored_used == 1) << stored_used;
        BencodedDict saved;
        ASSERT_EQ(record->ToDict(saved), 0);
        // The fallback -5 is none of the expected values, so a missing md_used can't pass for a
        // stored 0.
        EXPECT_EQ(saved.GetInt64("md_used", -5), stored_used == 1 ? 1 : 0);
    }
}

TEST_F(RecordsTest, AnAccessRecordRoundTripsAndShowsItsAuthorInBase32) {
    const ByteVector author{1, 2, 3, 4, 5};
    // The host's name table is keyed by the raw bytes of the author id, not by its Base32 form.
    host->names[std::string(author.begin(), author.end())] = "Alice <b>";
    BencodedDict stored = Common("acl");
    // Too large for 32 bits, so a narrowing anywhere on the way to the page would change the
    // digits checked below.
    stored.SetInt64("folderid", 12345678901234);
    stored.SetText("foldername", "Family \"photos\"");
    stored.SetInt64("access", 3);
    stored.SetInt64("acltime", 900);
    stored.SetByteVector("authorid", author);
    const auto record = CreateEventNotificationFromRecord(host, stored);
    ASSERT_TRUE(record);
    BencodedDict saved;
    ASSERT_EQ(record->ToDict(saved), 0);
    // authorname was not among the stored keys: it is found through the host from authorid and
    // then saved with the record.
    for (const char* key : {"md_id", "md_type", "md_date", "md_used", "md_ttl", "acltime",
                            "folderid", "access", "foldername", "authorid", "authorname"})
        EXPECT_NE(saved.Find(key), nullptr) << key;
    EXPECT_EQ(saved.GetText("authorname"), "Alice <b>");
    // Saving keeps the stored end of life; it is not counted afresh from the time of the save.
    EXPECT_EQ(saved.GetInt64("md_ttl"), 1000 + 2592000);

    BencodedDict form;
    record->Serialize(form);
    EXPECT_EQ(form.GetText("id"), "42");
    EXPECT_EQ(form.GetText("type"), "acl");
    EXPECT_EQ(form.GetInt64("date"), 1000);
    const BencodedDict* data = form.GetDict("data");
    ASSERT_NE(data, nullptr);
    // The folder id goes to the page as text, while the access value below goes as a number.
    // JavaScript numbers are exact only up to 2^53, which a 64-bit id can exceed.
    EXPECT_EQ(data->GetText("folderid"), "12345678901234");
    EXPECT_EQ(data->GetText("foldername"), "Family \"photos\"");
    EXPECT_EQ(data->GetText("authorid"), Base32Encode(author));
    EXPECT_EQ(data->GetText("authorname"), "Alice <b>");
    EXPECT_EQ(data->GetInt64("newaccess"), 3);
    // The names reach a page only as escaped JSON text.
    const std::string json = BencEntity::ToJsonString(form);
    // In the raw string the backslashes are literal, so this looks for quotes that are still
    // escaped in the output.
    EXPECT_NE(json.find(R"(Family \"photos\")"), std::string::npos) << json;
}

TEST_F(RecordsTest, AnAuthorWithoutANameIsShownButNotSaved) {
    struct Case {
        const char* what;
        bool with_author;
    };
    for (const Case test : {Case{"an author id", true}, Case{"no author id", false}}) {
        BencodedDict stored = Common("acl");
        stored.SetInt64("access", 2);
        // The host has no name for these two bytes, so the id is known but can't be resolved.
        if (test.with_author) stored.SetByteVector("authorid", ByteVector{9, 9});
        const auto record = CreateEventNotificationFromRecord(host, stored);
        ASSERT_TRUE(record) << test.what;
        BencodedDict form;
        record->Serialize(form);
        const BencodedDict* data = form.GetDict("data");
        ASSERT_NE(data, nullptr) << test.what;
        EXPECT_EQ(data->Find("authorid") != nullptr, test.with_author) << test.what;
        // With an author id the page gets authorname as an empty text; without one neither key is
        // there, so a page can tell the two cases apart.
        EXPECT_EQ(data->Find("authorname") != nullptr, test.with_author) << test.what;
        if (test.with_author) EXPECT_EQ(data->GetText("authorname"), "") << test.what;
        BencodedDict saved;
        // Without a name there is nothing to resolve it from either way.
        EXPECT_EQ(record->ToDict(saved), kNotificationNotReady) << test.what;
        // The refused save leaves the target empty, so a caller that overlooks the result holds no
        // half-filled record.
        EXPECT_EQ(saved.GetCount(), 0u) << test.what;
    }
}

TEST_F(RecordsTest, ADeviceFolderRecordLivesThirtyDaysAfterItsDate) {
    auto tip = std::make_shared<TriggerEventNotification>(host);
    auto banner = std::make_shared<NewSyncEventNotification>(host, kNewVersionEvent, false);
    BencodedDict stored = Common("acl");
    // The stored dates are moved to the host's clock, since those of Common lie near time 0.
    Put(stored, "md_date", host->now);
    Put(stored, "md_ttl", host->now + 2592000);
    const auto acl = CreateEventNotificationFromRecord(host, stored);
    ASSERT_TRUE(acl);
    // Only the banner's ttl value is tied to its date. Its IsExpired does not go by that value, as
    // the last case below shows: at 2592001 seconds it is still not expired.
    EXPECT_EQ(banner->GetTtl(), banner->GetDate() + 2592000);
    const int64_t date = host->now;
    struct Case {
        int64_t now;
        bool acl_expired;
    };
    // The ttl itself still belongs to the record's life: at exactly 2592000 seconds it is alive,
    // one second later it is over.
    for (const Case test :
         {Case{date, false}, Case{date + 2592000, false}, Case{date + 2592001, true}}) {
        host->now = test.now;
        EXPECT_EQ(acl->IsExpired(), test.acl_expired) << test.now - date;
        // A tip never expires; the banner goes with a second device.
        EXPECT_FALSE(tip->IsExpired());
        EXPECT_FALSE(banner->IsExpired());
    }
    host->several_devices = true;
    EXPECT_TRUE(banner->IsExpired());
}

TEST_F(RecordsTest, DatesAtTheEndsOfTheRangeNeitherOverflowNorCrash) {
    for (int64_t date : {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(),
                         int64_t{0}, int64_t{-1}}) {
        // A delayed banner is dated 604800 seconds after now and a ttl lies 2592000 seconds after
        // the date. Near the maximum a plain addition would overflow, which is undefined for
        // signed integers.
        host->now = date;
        NewSyncEventNotification delayed(host, kNewVersionEvent, true);
        NewSyncEventNotification banner(host, kNewVersionEvent, false);
        // For the maximum date this shows that the ttl did not wrap round to a negative value. For
        // the other dates the bound is the smallest number and holds for any result, so there the
        // test is that nothing crashes.
        EXPECT_GE(banner.GetTtl(), date > 0 ? date : std::numeric_limits<int64_t>::min());
        BencodedDict form;
        delayed.Serialize(form);
        EXPECT_EQ(form.GetText("type"), "promo_md_local");
    }
}

TEST_F(RecordsTest, ATipIsActiveFromItsStartToItsEndUntilUsed) {
    auto tip = std::make_shared<TriggerEventNotification>(host);
    ASSERT_TRUE(tip->Init(2, 1000, 2000));
    struct Case {
        int64_t now;
        bool active;
    };
    // Both ends belong to the tip's time: it is active at 1000 and at 2000, but not at 999 or
    // 2001.
    for (const Case test :
         {Case{999, false}, Case{1000, true}, Case{2000, true}, Case{2001, false}}) {
        host->now = test.now;
        EXPECT_EQ(tip->IsActive(), test.active) << test.now;
    }
    // Back inside the window, so that only the use can explain why the tip is no longer active.
    host->now = 1500;
    tip->MarkUsed();
    EXPECT_FALSE(tip->IsActive());
    BencodedDict form;
    tip->Serialize(form);
    const BencodedDict* data = form.GetDict("data");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->GetInt64("id"), 2);
    EXPECT_EQ(data->GetText("text"), GetTipText(2));
    // The text carries HTML markup, so a page has to show it as such for the link to work.
    EXPECT_NE(data->GetText("text").find("<a href="), std::string::npos);
    EXPECT_EQ(data->GetInt64("start"), 1000);
    EXPECT_EQ(data->GetInt64("exp"), 2000);
}

TEST_F(RecordsTest, ADelayedBannerNeitherFiresNorIsActiveUntilItsDate) {
    NewSyncEventNotification delayed(host, kNewVersionEvent, true);
    // 604800 seconds are seven days.
    EXPECT_EQ(delayed.GetDate(), host->now + 604800);
    // A call that comes too early must not count as having told, or the call on the date itself
    // would stay silent.
    delayed.Fire(false);
    EXPECT_TRUE(host->fired.empty());
    host->now += 604800;
    delayed.Fire(false);
    EXPECT_EQ(host->fired.size(), 1u);
    // Once told, only a forced call tells again.
    delayed.Fire(false);
    EXPECT_EQ(host->fired.size(), 1u);
    BencodedDict form;
    delayed.Serialize(form);
    ASSERT_NE(form.GetDict("data"), nullptr);
    // The event type reaches the pages as the bare number 6, so the value of kNewVersionEvent
    // can't change without them.
    EXPECT_EQ(form.GetDict("data")->GetInt64("event_type"), 6);
}

TEST_F(RecordsTest, AccessRecordsOfOneChangeAreTheSameWhenEitherTimeIsUnknown) {
    const auto make = [&](int64_t folder, int64_t access, int64_t time) {
        // Every record made here has the id 42, so the pairs that must differ also show that equal
        // ids do not make two records the same.
        BencodedDict stored = Common("acl");
        stored.SetInt64("folderid", folder);
        stored.SetInt64("access", access);
        stored.SetInt64("acltime", time);
        return CreateEventNotificationFromRecord(host, stored);
    };
    struct Case {
        const char* what;
        int64_t folder, access, time, other_folder, other_access, other_time;
        bool same;
    };
    // A time of 0 stands for unknown and matches any time, provided folder and access agree: 100
    // against 0 is the same change, 100 against 200 is not.
    const Case cases[] = {
        {"the other's time is 0", 1, 2, 100, 1, 2, 0, true},
        {"equal times", 1, 2, 100, 1, 2, 100, true},
        {"two known times", 1, 2, 100, 1, 2, 200, false},
        {"another access", 1, 2, 100, 1, 3, 100, false},
        {"another folder", 1, 2, 100, 2, 2, 100, false},
    };
    for (const Case& test : cases) {
        const auto a = make(test.folder, test.access, test.time);
        const auto b = make(test.other_folder, test.other_access, test.other_time);
        EXPECT_EQ(a->IsSame(*b), test.same) << test.what;
    }
    BencodedDict tip = Common("trigger");
    tip.SetInt64("triggerId", 1);
    // The folder, access and time of one kind have no counterpart in the other, so records of two
    // kinds are never matched, here even with equal ids.
    EXPECT_FALSE(make(1, 2, 0)->IsSame(*CreateEventNotificationFromRecord(host, tip)));
}

TEST_F(RecordsTest, AFolderErrorLastsWhileItsFolderReportsThatError) {
    NamedFolder folder(77, "music");
    auto record = std::make_shared<FolderErrorNotification>(host);
    ASSERT_TRUE(record->Init(&folder, kNotEnoughSpaceError));
    EXPECT_EQ(record->GetFolderIdText(), "77");
    struct Case {
        const char* what;
        bool listed;
        int32_t code;
        bool expired;
    };
    // The record keeps the code it was made with and compares it with what the host reports at
    // each call. A folder that is not listed, or lists another code, ends it.
    const Case cases[] = {
        {"still out of space", true, kNotEnoughSpaceError, false},
        {"the error cleared", true, 0, true},
        {"another error", true, 103, true},
        {"the folder is gone", false, kNotEnoughSpaceError, true},
    };
    for (const Case& test : cases) {
        // Cleared for each case, or the entry of the case before would make the last one look
        // listed.
        host->folder_errors.clear();
        if (test.listed) host->folder_errors[&folder] = test.code;
        EXPECT_EQ(record->IsExpired(), test.expired) << test.what;
        EXPECT_EQ(record->IsActive(), !test.expired) << test.what;
    }
    BencodedDict form;
    record->Serialize(form);
    const BencodedDict* data = form.GetDict("data");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->GetText("folder"), "77");
    // 102 is the number a page sees for kNotEnoughSpaceError.
    EXPECT_EQ(data->GetInt64("error"), 102);
    EXPECT_NE(data->GetText("text").find("low on disk space"), std::string::npos);

    FolderErrorNotification other(host);
    // Same folder, but an error that has no text for the user: the form then has no data part, and
    // the record differs from the disk-full one.
    ASSERT_TRUE(other.Init(&folder, 103));
    BencodedDict bare;
    other.Serialize(bare);
    EXPECT_EQ(bare.GetCount(), 3u);
    EXPECT_EQ(bare.Find("data"), nullptr);
    EXPECT_FALSE(other.IsSame(*record));
    FolderErrorNotification twin(host);
    ASSERT_TRUE(twin.Init(&folder, kNotEnoughSpaceError));
    // Two separate objects are the same by folder and error code, which is what keeps repeated
    // events from piling up.
    EXPECT_TRUE(twin.IsSame(*record));
}

TEST_F(RecordsTest, LocalKindsAreSameByTheirOwnKeys) {
    FeedbackNotification report(host, 5, 3);
    // Same report id 5 with another state: the state plays no part in the match. Two promotions
    // match even with different event types.
    FeedbackNotification again(host, 5, 4);
    FeedbackNotification other(host, 6, 3);
    PromoMDLocalEventNotification promo(host, 2);
    PromoMDLocalEventNotification promo2(host, 6);
    EXPECT_TRUE(report.IsSame(again));
    EXPECT_FALSE(report.IsSame(other));
    EXPECT_FALSE(report.IsSame(promo));
    EXPECT_TRUE(promo.IsSame(promo2));
    EXPECT_FALSE(promo.IsCounted());
    EXPECT_FALSE(report.IsExpired());
    // Being used is what ends a feedback record; it was not expired just before.
    report.SetUsed();
    EXPECT_TRUE(report.IsExpired());
    // SetUsed tells the listeners once.
    report.SetUsed();
    EXPECT_EQ(host->fired.size(), 1u);
    BencodedDict form;
    report.Serialize(form);
    ASSERT_NE(form.GetDict("data"), nullptr);
    EXPECT_EQ(form.GetDict("data")->GetInt64("feedbackID"), 5);
    // Marking the report used leaves its own state value as it was given.
    EXPECT_EQ(form.GetDict("data")->GetInt64("state"), 3);
}

}  // namespace
