// The holder of the user's notifications over a real device folder on disk:
// adding to the right place, listing and counting the active records,
// deleting by id, the 30-second pass, the local promotion's countdown, the
// tips by installation age and by what the user does, and the records made
// from core events.
#include "sync/notifications/event_notifications_controller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>

#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/logging/pnlog.h"
#include "sync/mydevices/md_files.h"
#include "sync/notifications/notification_kinds.h"
#include "sync/util/benc_entity.h"
#include "sync/util/files/file_ops.h"
#include "sync/util/files/path_queries.h"
#include "tests/fs/log_lines.h"
#include "tests/notifications/notification_test_support.h"
#include "tests/support/soft_assert.h"
#include "tests/support/temp_folder.h"

namespace {

using notifications_test::FakeHost;
using notifications_test::kDay;
using notifications_test::kInstall;
using notifications_test::NamedFolder;
using notifications_test::NotificationsCore;

class ControllerTest : public TempFolderTest {
protected:
    // The base class must be set up first, since dir_ is used right after. The log is started for
    // the tests that look for a line with LogHasLine.
    void SetUp() override {
        TempFolderTest::SetUp();
        StartTestLog();
        device_folder.SetRoot(dir_);
        device_folder.SetCore(&core);
        host->device_folder = &device_folder;
    }

    // The order of the members matters: core and controller are built from host, so host must come
    // first. device_folder is given a pointer to core and, being declared later, is destroyed
    // before it.
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    NotificationsCore core{host};
    SyncMasterFolder device_folder;
    EventNotificationsController controller{host};

    // The start and end are absolute times on the host's clock. Tests pass 0 as the start for a
    // tip that has long begun.
    std::shared_ptr<TriggerEventNotification> Tip(uint64_t id, int64_t start, int64_t exp) {
        auto tip = std::make_shared<TriggerEventNotification>(host);
        tip->Init(id, start, exp);
        return tip;
    }
    // The list as the pages receive it, with its "value" wrapper.
    std::string ListJson() {
        BencodedDict reply;
        controller.Serialize(reply);
        return BencEntity::ToJsonString(reply);
    }
};

TEST_F(ControllerTest, RecordsGoToTheirPlaceAndAreToldOnce) {
    // A null state stands for a start with nothing saved.
    controller.Load(nullptr);
    NamedFolder folder(9, "docs");
    // The record's life hangs on this entry: without it the disk-full record would count as
    // expired and be refused.
    host->folder_errors[&folder] = kNotEnoughSpaceError;
    auto tip = Tip(1, host->now - 10, host->now + kDay);
    auto full = std::make_shared<FolderErrorNotification>(host);
    ASSERT_TRUE(full->Init(&folder, kNotEnoughSpaceError));
    ASSERT_TRUE(controller.AddNotification(tip));
    ASSERT_TRUE(controller.AddNotification(full));
    // A second disk-full event of the folder, and the same tip again.
    auto again = std::make_shared<FolderErrorNotification>(host);
    ASSERT_TRUE(again->Init(&folder, kNotEnoughSpaceError));
    EXPECT_FALSE(controller.AddNotification(again));
    // The start time differs from the first tip's, yet it is refused, because tips are matched by
    // their tip id.
    EXPECT_FALSE(controller.AddNotification(Tip(1, host->now, host->now + kDay)));
    // Each accepted record is told once, in the order of adding; the two refused ones add nothing
    // here.
    EXPECT_EQ(host->fired, (std::vector<std::string>{tip->GetId(), full->GetId()}));
    // The tip is shared between devices and goes to the device folder, while the folder error
    // concerns this device alone and stays in the local list.
    EXPECT_EQ(device_folder.GetNotifications().size(), 1u);
    EXPECT_EQ(controller.GetLocal().GetRecords().size(), 1u);

    const auto listed = controller.GetNotifications();
    ASSERT_EQ(listed.size(), 2u);
    // The shared records come before the local ones, whatever the order of adding. The comparison
    // is by pointer: the list hands out the held objects, not copies.
    EXPECT_EQ(listed[0], tip);
    EXPECT_EQ(listed[1], full);
    EXPECT_EQ(controller.CountNotifications(), 2);
    // The shared one is written to the device folder.
    ASSERT_TRUE(device_folder.SaveNotifications());
    EXPECT_TRUE(FileExists(dir_ + "/notifications/" + tip->GetId() + ".dat"));
}

TEST_F(ControllerTest, ExpiredRecordsAndSharedOnesWithoutADeviceFolderAreRefused) {
    controller.Load(nullptr);
    BencodedDict stored;
    stored.SetText("md_id", "5");
    stored.SetText("md_type", "acl");
    // One second in the past. The factory still builds such a record, and it is the controller
    // that turns it away.
    stored.SetInt64("md_ttl", host->now - 1);
    auto over = CreateEventNotificationFromRecord(host, stored);
    ASSERT_TRUE(over);
    EXPECT_FALSE(controller.AddNotification(over));
    EXPECT_TRUE(LogHasLine("Trying to add notification that must be deleted: 5"));
    EXPECT_TRUE(device_folder.GetNotifications().empty());

    // Without a device folder a shared record has no place to go and is refused, while a local one
    // is not affected.
    host->device_folder = nullptr;
    EXPECT_FALSE(controller.AddNotification(Tip(2, 0, host->now + kDay)));
    EXPECT_TRUE(controller.AddNotification(std::make_shared<FeedbackNotification>(host, 3, 4)));
    EXPECT_EQ(controller.GetNotifications().size(), 1u);
}

TEST_F(ControllerTest, DeletingMarksUsedAndTheLocalRecordLeavesAtTheNextPass) {
    controller.Load(nullptr);
    auto report = std::make_shared<FeedbackNotification>(host, 3, 4);
    auto tip = Tip(3, 0, host->now + kDay);
    ASSERT_TRUE(controller.AddNotification(report));
    ASSERT_TRUE(controller.AddNotification(tip));
    // 1 means that no record has this id, 0 that one was found and marked used.
    EXPECT_EQ(controller.DeleteNotification("no such id"), 1);
    // The same digits with a trailing byte are another id.
    EXPECT_EQ(controller.DeleteNotification(report->GetId() + std::string(1, '\0')), 1);
    EXPECT_EQ(controller.DeleteNotification(report->GetId()), 0);
    // The used report is hidden from the list at once, but its object stays in the local records
    // until a pass removes it.
    EXPECT_EQ(controller.GetNotifications().size(), 1u);
    EXPECT_EQ(controller.GetLocal().GetRecords().size(), 1u);
    EXPECT_EQ(controller.DeleteNotification(tip->GetId()), 0);
    EXPECT_TRUE(tip->IsUsed());
    // The record must be marked as changed, or the next save would not carry the used mark to the
    // user's other devices.
    EXPECT_TRUE(tip->IsDirty());
    EXPECT_TRUE(controller.GetNotifications().empty());
    // No pass has run yet in this test, so this tick does not have to wait for the 30 seconds.
    controller.OnSecondsTick();
    EXPECT_TRUE(controller.GetLocal().GetRecords().empty());
}

TEST_F(ControllerTest, ThePassEveryThirtySecondsRetiresWhatIsOverAndTellsWhatBegan) {
    controller.Load(nullptr);
    NamedFolder folder(9, "docs");
    host->folder_errors[&folder] = kNotEnoughSpaceError;
    auto full = std::make_shared<FolderErrorNotification>(host);
    ASSERT_TRUE(full->Init(&folder, kNotEnoughSpaceError));
    ASSERT_TRUE(controller.AddNotification(full));
    // A tip that begins in 40 seconds is stored, but told only then.
    auto later = Tip(2, host->now + 40, host->now + kDay);
    // AddNotification returns true for a stored record even when it is too early to tell of it.
    ASSERT_TRUE(controller.AddNotification(later));
    EXPECT_FALSE(later->IsFired());
    BencodedDict stored;
    stored.SetText("md_id", "77");
    stored.SetText("md_type", "acl");
    // Ends 20 seconds from now, so it is already over at the 25-second step but can be retired
    // only by the pass at 30.
    stored.SetInt64("md_ttl", host->now + 20);
    auto acl = CreateEventNotificationFromRecord(host, stored);
    ASSERT_TRUE(controller.AddNotification(acl));

    struct Step {
        // Counted from the common start, not from the step before.
        int64_t advance;
        int32_t folder_code;
        bool acl_used, later_fired;
        size_t local_records;
    };
    // Passes run at 0, 30 and 60. The step at 25 is too early, and so is the one at 45, only 15
    // seconds after the last pass, although the tip began at 40.
    const Step steps[] = {
        // The first pass runs at once; nothing is over.
        {0, kNotEnoughSpaceError, false, false, 1},
        // 25 s on: the acl record's ttl passed, the error cleared, but no
        // pass runs within 30 s of the last.
        {25, 0, false, false, 1},
        {30, 0, true, false, 0},
        // The next pass tells the tip that began meanwhile.
        {45, 0, true, false, 0},
        {60, 0, true, true, 0},
    };
    const int64_t start = host->now;
    for (const Step& step : steps) {
        host->now = start + step.advance;
        host->folder_errors[&folder] = step.folder_code;
        controller.OnSecondsTick();
        // A shared record that is over is marked used and not dropped, so that the change can
        // reach the other devices; a local one is simply removed.
        EXPECT_EQ(acl->IsUsed(), step.acl_used) << step.advance;
        EXPECT_EQ(later->IsFired(), step.later_fired) << step.advance;
        // The folder's record leaves the local list at the pass after its
        // error went.
        EXPECT_EQ(controller.GetLocal().GetRecords().size(), step.local_records) << step.advance;
    }
}

TEST_F(ControllerTest, TheCountHoldsCountedRecordsAndPendingAccessRequests) {
    controller.Load(nullptr);
    host->pending_requests = 2;
    // The pending requests enter the count at the tick; GetCount returns what the last tick found.
    controller.OnSecondsTick();
    EXPECT_EQ(controller.GetCount(), 2);
    ASSERT_TRUE(controller.AddNotification(Tip(1, 0, host->now + kDay)));
    // The banner is not counted, nor a promotion.
    ASSERT_TRUE(controller.AddNotification(
        std::make_shared<NewSyncEventNotification>(host, kNewVersionEvent, false)));
    ASSERT_TRUE(
        controller.AddNotification(std::make_shared<PromoMDLocalEventNotification>(host, 2)));
    // The report is offered by the host and not added by the test; the controller has to fetch it
    // by itself.
    host->feedback = std::make_shared<FeedbackNotification>(host, 9, 3);
    controller.OnSecondsTick();
    // Two pending requests, the tip and the feedback report make 4. The banner and the promotion
    // add nothing.
    EXPECT_EQ(controller.GetCount(), 4);
    // Also 4, but of other things: tip, banner, promotion and report. The pending requests count
    // without being records in the list.
    EXPECT_EQ(controller.GetNotifications().size(), 4u);
    // The record was made with the host and the host holds the record, so this makes sure that the
    // two can't keep each other alive.
    host->feedback.reset();
}

TEST_F(ControllerTest, TheCountFollowsTheDeviceFoldersRecordsFromOneSecondToTheNext) {
    controller.Load(nullptr);
    ASSERT_TRUE(controller.AddNotification(Tip(1, 0, host->now + kDay)));
    ASSERT_TRUE(controller.AddNotification(Tip(2, 0, host->now + kDay)));
    controller.OnSecondsTick();
    EXPECT_EQ(controller.GetCount(), 2);
    // A record's own state, with the list as it was.
    auto listed = controller.GetNotifications();
    ASSERT_EQ(listed.size(), 2u);
    // Only marks the record used; the device folder still holds two records. A count renewed just
    // when the number of records changes would stay at 2.
    EXPECT_EQ(controller.DeleteNotification(listed[0]->GetId()), 0);
    controller.OnSecondsTick();
    EXPECT_EQ(controller.GetCount(), 1);
    // A record more in the list, and one that begins later.
    ASSERT_TRUE(controller.AddNotification(Tip(3, 0, host->now + kDay)));
    ASSERT_TRUE(controller.AddNotification(Tip(4, host->now + 5, host->now + kDay)));
    // Tips 1 and 2 leave one active, tip 3 adds one, and tip 4 begins only in 5 seconds, which
    // makes 2.
    controller.OnSecondsTick();
    EXPECT_EQ(controller.GetCount(), 2);
    // Nothing but the clock changes here, and 5 seconds are too few for another 30-second pass, so
    // the count must be renewed at every tick.
    host->now += 5;
    controller.OnSecondsTick();
    EXPECT_EQ(controller.GetCount(), 3);
}

// An access-change record as another device writes it into the device
// folder.
void WriteAccessRecordFile(const std::string& folder, int index, int64_t now, bool used) {
    BencodedDict stored;
    // Ids of one length that differ only by the index: index 7 gives 1000000000000007. The same
    // index names the same file again, which is how a test rewrites a record.
    const std::string id = std::to_string(1000000000000000LL + index);
    stored.SetText("md_id", id);
    stored.SetText("md_type", "acl");
    stored.SetInt64("md_date", now);
    stored.SetInt64("md_used", used ? 1 : 0);
    stored.SetInt64("md_ttl", now + 20 * kDay);
    // The time and the folder id below depend on the index, so no two records pass for the same
    // access change. No author is written, which means that the record can't be saved again from
    // here.
    stored.SetInt64("acltime", now - index);
    stored.SetInt64("folderid", 1000 + index);
    stored.SetInt64("access", 2);
    stored.SetText("foldername", "Project " + std::to_string(index));
    // The result is ignored because the folder is already there from the second call on.
    mkdir((folder + "/notifications").c_str(), 0700);
    std::ofstream(folder + "/notifications/" + id + ".dat", std::ios::binary)
        << stored.SerializeToString();
}

// The access records are counted again only when the device folder's list
// changes, and each change reaches the count at the next second: one marked
// used by another device, one deleted here, one arriving, and beside them a
// tip whose count follows the clock alone.
TEST_F(ControllerTest, TheCountOfAccessRecordsFollowsEveryChangeOfTheDeviceFolder) {
    for (int i = 0; i < 3; ++i) WriteAccessRecordFile(dir_, i, host->now, false);
    controller.Load(nullptr);
    // Begins 5 seconds from now, so it is not part of the first counts.
    ASSERT_TRUE(controller.AddNotification(Tip(1, host->now + 5, host->now + kDay)));
    controller.OnSecondsTick();
    EXPECT_EQ(controller.GetCount(), 3);
    // A second tick with nothing changed must give the same number, neither adding the records
    // again nor losing them.
    controller.OnSecondsTick();
    EXPECT_EQ(controller.GetCount(), 3);

    // Seen on another device: its file comes back used and is merged in.
    WriteAccessRecordFile(dir_, 1, host->now, true);
    ASSERT_TRUE(device_folder.LoadNotifications());
    controller.OnSecondsTick();
    EXPECT_EQ(controller.GetCount(), 2);

    // Record 0 goes, and only record 2 still counts.
    EXPECT_EQ(controller.DeleteNotification(std::to_string(1000000000000000LL)), 0);
    controller.OnSecondsTick();
    EXPECT_EQ(controller.GetCount(), 1);

    // Record 7 is new and joins record 2.
    WriteAccessRecordFile(dir_, 7, host->now, false);
    ASSERT_TRUE(device_folder.LoadNotifications());
    controller.OnSecondsTick();
    EXPECT_EQ(controller.GetCount(), 2);

    // The list unchanged, the tip's time comes.
    host->now += 5;
    controller.OnSecondsTick();
    EXPECT_EQ(controller.GetCount(), 3);
    // A device folder started again holds other records of the same files,
    // as many as before: two of them now come used from another device. The
    // first stays active there, its used mark unsaved while its author is
    // unknown.
    SyncMasterFolder restarted;
    restarted.SetRoot(dir_);
    restarted.SetCore(&core);
    // Writes the tip's file, without which the restarted folder would not hold the tip. The used
    // mark of record 0 does not get written, since the record has no author name.
    ASSERT_TRUE(device_folder.SaveNotifications());
    WriteAccessRecordFile(dir_, 2, host->now, true);
    WriteAccessRecordFile(dir_, 7, host->now, true);
    host->device_folder = &restarted;
    controller.OnSecondsTick();
    // Both folders hold five records: 0, 1, 2, 7 and the tip. A controller that compared only the
    // lengths would miss the exchange and keep the old count of 3.
    EXPECT_EQ(restarted.GetNotifications().size(), device_folder.GetNotifications().size());
    // In the new folder records 1, 2 and 7 are used, which leaves record 0 and the tip.
    EXPECT_EQ(controller.GetCount(), 2);
    // restarted ends with this test body, before the fixture does, so the host must not keep
    // pointing at it.
    host->device_folder = &device_folder;
}

TEST_F(ControllerTest, ABannerDatedLaterIsNeitherListedNorCountedBeforeItsDate) {
    controller.Load(nullptr);
    auto delayed = std::make_shared<NewSyncEventNotification>(host, kNewVersionEvent, true);
    // A date in the future is no reason to refuse the banner: it is stored and waits.
    ASSERT_TRUE(controller.AddNotification(delayed));
    EXPECT_TRUE(controller.GetNotifications().empty());
    EXPECT_TRUE(host->fired.empty());
    host->now = delayed->GetDate();
    ASSERT_EQ(controller.GetNotifications().size(), 1u);
    // No tick was run, so it is the listing itself that tells of the banner once it finds that its
    // date has come.
    EXPECT_EQ(host->fired, std::vector<std::string>{delayed->GetId()});
}

TEST_F(ControllerTest, BeforeTheStateIsLoadedTheListIsEmpty) {
    // Adding works before the state is loaded; only listing and counting hold back.
    host->loaded = false;
    ASSERT_TRUE(controller.AddNotification(std::make_shared<FeedbackNotification>(host, 1, 3)));
    EXPECT_EQ(ListJson(), R"({"value":[]})");
    EXPECT_EQ(controller.CountNotifications(), 0);
    host->loaded = true;
    // The record added early was kept and shows up as soon as the host reports the state as
    // loaded.
    EXPECT_NE(ListJson(), R"({"value":[]})");
}

TEST_F(ControllerTest, SharedRecordsSurviveARestartOfTheDeviceFolder) {
    controller.Load(nullptr);
    auto tip = Tip(1, 0, host->now + kDay);
    ASSERT_TRUE(controller.AddNotification(tip));
    ASSERT_TRUE(device_folder.SaveNotifications());
    // Garbage beside it, and a record of another kind, do not stop the list.
    std::ofstream(dir_ + "/notifications/junk.dat") << "d5:md_id";
    // Well-formed, but of an unknown kind and without an id, so the factory makes no record of it.
    std::ofstream(dir_ + "/notifications/x.dat") << "d7:md_type7:weathere";

    // A fresh folder object over the same directory knows only what the files hold, as after a
    // restart of the program.
    SyncMasterFolder restarted;
    restarted.SetRoot(dir_);
    restarted.SetCore(&core);
    host->device_folder = &restarted;
    EventNotificationsController again(host);
    again.Load(nullptr);
    const auto listed = again.GetNotifications();
    ASSERT_EQ(listed.size(), 1u);
    // The record was read from its file into a new object, so the ids are compared and not the
    // pointers.
    EXPECT_EQ(listed[0]->GetId(), tip->GetId());
    // A file that can't be read is left where it is, not cleaned away.
    EXPECT_TRUE(FileExists(dir_ + "/notifications/junk.dat"));
}

TEST_F(ControllerTest, ManyStoredRecordsAreAllKept) {
    controller.Load(nullptr);
    constexpr int kRecords = 2000;
    for (int i = 0; i < kRecords; ++i) {
        BencodedDict stored;
        stored.SetText("md_id", std::to_string(1000 + i));
        stored.SetText("md_type", "acl");
        stored.SetInt64("md_date", host->now);
        stored.SetInt64("md_ttl", host->now + kDay);
        // A folder id of its own for each record, so that none is taken for a duplicate of
        // another.
        stored.SetInt64("folderid", i);
        stored.SetInt64("access", 2);
        std::string bytes = stored.SerializeToString();
        // Every tenth one damaged.
        if (i % 10 == 0) bytes.resize(bytes.size() / 2);
        MdEnsureDirectory(dir_ + "/notifications");
        std::ofstream(dir_ + "/notifications/" + std::to_string(1000 + i) + ".dat",
                      std::ios::binary)
            << bytes;
    }
    // 2000 * 9 / 10 = 1800. The files were written after Load, so they are read no earlier than
    // the first use of the list.
    EXPECT_EQ(controller.GetNotifications().size(), static_cast<size_t>(kRecords * 9 / 10));
}

TEST_F(ControllerTest, ThePromotionPendingAtTheLastSaveIsShownFifteenSecondsAfterLoading) {
    struct Case {
        const char* what;
        bool with_state;
        bool with_shown;
        int64_t shown;
        bool with_event;
        int32_t expected_event;  // -1: none made
    };
    // The promotion is made when there is a saved state and its shown flag is 0 or absent. A
    // missing event type reads as 0; a missing state means a first start, which has nothing
    // pending.
    const Case cases[] = {
        {"pending banner promotion", true, true, 0, true, 6},
        {"shown before", true, true, 1, true, -1},
        {"no shown flag counts as pending", true, false, 0, false, 0},
        {"first start", false, false, 0, false, -1},
    };
    for (const Case& test : cases) {
        // A host and controller of its own for each case, so that no countdown or record carries
        // over.
        auto case_host = std::make_shared<FakeHost>();
        EventNotificationsController case_controller(case_host);
        BencodedDict state;
        BencodedDict* local = state.AddDict("local")->AsDict();
        if (test.with_shown) local->SetInt64("last_event_shown", test.shown);
        if (test.with_event) local->SetInt64("last_event", 6);
        BencodedList* events = local->AddList("events")->AsList();
        BencodedDict kept;
        kept.SetInt64("type", 2);
        kept.SetInt64("last_fired_time", 1234);
        events->Append(kept);
        BencodedDict unknown;
        // Type 9 is not known and must be gone from the next save, while type 2 is kept.
        unknown.SetInt64("type", 9);
        unknown.SetInt64("last_fired_time", 1);
        events->Append(unknown);
        case_controller.Load(test.with_state ? &state : nullptr);
        EXPECT_TRUE(case_host->Registered("LocalEventNotificationsController")) << test.what;
        // Ticks the local list directly with a running second count, which leaves the host's clock
        // alone. The fourteenth tick is the last without a record.
        for (int tick = 1; tick <= 14; ++tick) case_controller.GetLocal().OnSecondsTick(tick);
        EXPECT_TRUE(case_controller.GetLocal().GetRecords().empty()) << test.what;
        BencodedDict during;
        case_controller.Save(during);
        // During the countdown the flag is saved as 0, so a program that stops before the
        // fifteenth second shows the promotion after its next start. With nothing pending it is
        // saved as 1.
        EXPECT_EQ(during.GetDict("local")->GetInt64("last_event_shown", -1),
                  test.expected_event >= 0 ? 0 : 1)
            << test.what;
        case_controller.GetLocal().OnSecondsTick(15);
        const auto& records = case_controller.GetLocal().GetRecords();
        if (test.expected_event < 0) {
            EXPECT_TRUE(records.empty()) << test.what;
        } else {
            ASSERT_EQ(records.size(), 1u) << test.what;
            BencodedDict form;
            records[0]->Serialize(form);
            EXPECT_EQ(form.GetText("type"), "promo_md_local") << test.what;
            EXPECT_EQ(form.GetDict("data")->GetInt64("event_type"), test.expected_event)
                << test.what;
        }
        BencodedDict after;
        case_controller.Save(after);
        const BencodedDict* saved = after.GetDict("local");
        // From here on the promotion counts as shown, and the next start does not repeat it.
        EXPECT_EQ(saved->GetInt64("last_event_shown", -1), 1) << test.what;
        const BencodedList* saved_events = saved->GetList("events");
        ASSERT_NE(saved_events, nullptr);
        // One entry in each case: with a state the unknown type was dropped, and on a first start
        // the entry of type 2 is there anyway, with a last time of 0.
        ASSERT_EQ(saved_events->GetCount(), 1u) << test.what;
        EXPECT_EQ(saved_events->GetDictAt(0)->GetInt64("type"), 2);
        EXPECT_EQ(saved_events->GetDictAt(0)->GetInt64("last_fired_time"),
                  test.with_state ? 1234 : 0)
            << test.what;
    }
}

TEST_F(ControllerTest, TheMessageServersStateSurvivesTheCoreState) {
    BencodedDict state;
    BencodedDict* marketing = state.AddDict("marketing")->AsDict();
    // The numbers are arbitrary; they must come back unchanged from Save, though no message server
    // is asked in between.
    marketing->SetInt64("_downloaded", 77);
    marketing->SetInt64("_download_attempted", 78);
    marketing->SetText("_last_message_id", "L9");
    controller.Load(&state);
    BencodedDict saved;
    controller.Save(saved);
    const BencodedDict* kept = saved.GetDict("marketing");
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->GetInt64("_downloaded"), 77);
    EXPECT_EQ(kept->GetInt64("_download_attempted"), 78);
    EXPECT_EQ(kept->GetText("_last_message_id"), "L9");
}

class TipsTest : public ControllerTest {
protected:
    // Gives null when no tip of this id is held, which the tests use to show that none was made.
    std::shared_ptr<TriggerEventNotification> FindTip(uint64_t id) {
        return controller.GetTips().FindTip(id);
    }
};

TEST_F(TipsTest, TheTipsFollowTheInstallationsAgeAndWhatTheUserDoes) {
    struct Case {
        const char* what;
        int64_t age;
        bool registered;
    };
    // The thirtieth day still belongs to the time of the tips. After that the tip controller is
    // not registered for events, while the listener controller is registered at any age.
    for (const Case test : {Case{"a day", kDay, true}, Case{"30 days", 30 * kDay, true},
                            Case{"31 days", 31 * kDay, false}}) {
        auto case_host = std::make_shared<FakeHost>();
        case_host->now = kInstall + test.age;
        EventNotificationsController case_controller(case_host);
        case_controller.Load(nullptr);
        EXPECT_EQ(case_host->Registered("TriggerNotificationController"), test.registered)
            << test.what;
        EXPECT_TRUE(case_host->Registered("SyncListenerNotificationsController")) << test.what;
    }

    controller.Load(nullptr);
    NamedFolder folder(5, "photos");
    // The last folder removed in the first week: tip 1, from day 7.
    host->user_folders = 0;
    controller.GetTips().OnTransferRemoved(&folder, false);
    const auto tip1 = FindTip(1);
    ASSERT_TRUE(tip1);
    BencodedDict form;
    tip1->Serialize(form);
    // Both times are counted from the installation and not from the event: active from day 7 to
    // day 30.
    EXPECT_EQ(form.GetDict("data")->GetInt64("start"), kInstall + 604800);
    EXPECT_EQ(form.GetDict("data")->GetInt64("exp"), kInstall + 2592000);
    EXPECT_FALSE(tip1->IsActive());

    // The first user folder retires tip 1 and makes tips 3 and 2.
    host->user_folders = 1;
    host->folders = {&folder};
    controller.GetTips().OnSyncFolderAdded(&folder);
    EXPECT_TRUE(tip1->IsUsed());
    const auto tip2 = FindTip(2);
    const auto tip3 = FindTip(3);
    ASSERT_TRUE(tip2);
    ASSERT_TRUE(tip3);
    BencodedDict form2;
    tip2->Serialize(form2);
    // Here the start is counted from the event: 1209600 seconds are fourteen days from now.
    EXPECT_EQ(form2.GetDict("data")->GetInt64("start"), host->now + 1209600);
    // Adding another folder makes no second tip 3; a service folder nothing.
    NamedFolder service(6, "devices");
    service.service = true;
    const size_t held = device_folder.GetNotifications().size();
    // Neither the folder added again nor the service folder may change the number of records,
    // although tip 1 is used by now.
    controller.GetTips().OnSyncFolderAdded(&folder);
    controller.GetTips().OnSyncFolderAdded(&service);
    EXPECT_EQ(device_folder.GetNotifications().size(), held);

    // Selective sync switched on retires tip 3; switched off nothing.
    controller.GetTips().OnSelectiveSyncModeChanged(&folder);
    EXPECT_FALSE(tip3->IsUsed());
    folder.selective = true;
    controller.GetTips().OnSelectiveSyncModeChanged(&folder);
    EXPECT_TRUE(tip3->IsUsed());
    // A change of a user's access retires tip 2.
    controller.GetTips().OnUserAccessChanged(&folder);
    EXPECT_TRUE(tip2->IsUsed());
}

TEST_F(TipsTest, NoTipIsMadeLateOrWithoutADeviceFolderOrOfAnUnknownId) {
    controller.Load(nullptr);
    NamedFolder folder(5, "photos");
    // Past the first week, a removed folder no longer leads to tip 1.
    host->now = kInstall + 8 * kDay;
    controller.GetTips().OnTransferRemoved(&folder, false);
    EXPECT_FALSE(FindTip(1));

    host->now = kInstall + kDay;
    // The event comes while there is no place for a shared record. The tips are then lost, not
    // kept for the folder's return, as the empty list below shows.
    host->device_folder = nullptr;
    controller.GetTips().OnSyncFolderAdded(&folder);
    host->device_folder = &device_folder;
    EXPECT_TRUE(device_folder.GetNotifications().empty());

    {
        // The braces confine the expected assertion to the one call, so an assertion raised later
        // in the test is not covered.
        ExpectSoftAssert invalid("local_notifications.cc");
        controller.GetTips().CreateNotification(4, 0);
    }
    EXPECT_TRUE(LogHasLine("Can't find notification text for notification id = 4"));
    EXPECT_TRUE(device_folder.GetNotifications().empty());

    // A folder added when selective sync is already on somewhere: tip 3 is
    // made and retired at once.
    folder.selective = true;
    host->folders = {&folder};
    // The new tip is retired in the same call, since the user has already found what it would
    // explain. It is stored all the same, marked used.
    controller.GetTips().OnSyncFolderAdded(&folder);
    ASSERT_TRUE(FindTip(3));
    EXPECT_TRUE(FindTip(3)->IsUsed());
}

// Adds nothing to its base; it only groups the tests of the listener part under a name.
class ListenerTest : public ControllerTest {};

TEST_F(ListenerTest, DiskFullEventsOfOneFolderMakeOneRecordThatGoesWithTheError) {
    controller.Load(nullptr);
    NamedFolder folder(12, "video");
    host->folder_errors[&folder] = kNotEnoughSpaceError;
    // Later events match the first record by folder and error and are refused, so five events
    // leave one record.
    for (int i = 0; i < 5; ++i) controller.GetListenerNotifications().OnNotEnoughSpace(&folder);
    ASSERT_EQ(controller.GetNotifications().size(), 1u);
    EXPECT_EQ(controller.GetNotifications()[0]->GetType(), "foldererror");
    // The list looks at the folder's error when asked, so the record vanishes at once; the tick
    // below then removes the object itself.
    host->folder_errors[&folder] = 0;
    EXPECT_TRUE(controller.GetNotifications().empty());
    controller.OnSecondsTick();
    EXPECT_TRUE(controller.GetLocal().GetRecords().empty());
    // Out of space once more: a new record.
    host->folder_errors[&folder] = kNotEnoughSpaceError;
    // The old record has left the local list, so nothing stands in the way of another for the same
    // folder.
    controller.GetListenerNotifications().OnNotEnoughSpace(&folder);
    EXPECT_EQ(controller.GetNotifications().size(), 1u);
}

TEST_F(ListenerTest, APermissionChangeOfAnUnmanagedFolderAddsNothing) {
    controller.Load(nullptr);
    NamedFolder folder(12, "video");
    // Nothing has made this folder a managed one, so the change is logged and goes no further.
    controller.GetListenerNotifications().OnSyncFolderPermissionChanged(&folder);
    EXPECT_TRUE(LogHasLine("Permissions are changed for unmanaged folder 12"));
    EXPECT_TRUE(device_folder.GetNotifications().empty());
}

TEST_F(ListenerTest, TheBannerIsAddedOncePerInstallation) {
    host->banner_shown = false;
    // Must be taken away before Load, which already tries to add the banner.
    host->device_folder = nullptr;
    controller.Load(nullptr);
    // No device folder: the first add fails and the flag stays clear.
    EXPECT_FALSE(host->banner_shown);
    controller.GetListenerNotifications().AddFirstLaunchBanner();
    EXPECT_FALSE(host->banner_shown);
    EXPECT_TRUE(LogHasLine("Failed to add 3.0 Vudi first time launch notification"));
    host->device_folder = &device_folder;
    // The arrival of the device folder is the occasion for the next try. Only its success sets the
    // flag and saves the settings.
    controller.GetListenerNotifications().OnMasterFolderInitialized();
    EXPECT_TRUE(host->banner_shown);
    EXPECT_EQ(host->settings_saved, 1);
    ASSERT_EQ(device_folder.GetNotifications().size(), 2u);
    // One now, one a week on.
    EXPECT_EQ(controller.GetNotifications().size(), 1u);
    // The flag is set now, so this further event adds no record and does not save the settings
    // again.
    controller.GetListenerNotifications().OnMasterFolderSet();
    EXPECT_EQ(device_folder.GetNotifications().size(), 2u);
    EXPECT_EQ(host->settings_saved, 1);
    // A second device retires both at the next pass.
    host->several_devices = true;
    controller.OnSecondsTick();
    EXPECT_TRUE(controller.GetNotifications().empty());
}

}  // namespace
