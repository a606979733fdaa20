// The maker's messages as records: the server's form and its defaults, the
// user interface's form in the user's language, the stored form in a real
// device folder, an answer's processing, and the once-a-day schedule on the
// test's own clock.
#include "sync/notifications/marketing_notifications.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sync/notifications/event_notifications_controller.h"
#include "sync/notifications/notification_kinds.h"
#include "sync/util/base64.h"
#include "sync/util/benc_entity.h"
#include "sync/util/benc_json.h"
#include "tests/fs/log_lines.h"
#include "tests/notifications/notification_test_support.h"
#include "tests/support/temp_folder.h"

namespace {

using notifications_test::FakeHost;
using notifications_test::kDay;
using notifications_test::NotificationsCore;

// Follows the server's messages from JSON text to the lists they end up in. Json turns text into a
// dictionary, which is empty when parsing fails or gives no dictionary. The fixture writes
// messages against the fake host's clock and hands them to the record factory or to the
// controller's marketing part. Records, device folder core and controller share one FakeHost, so a
// test steers them by changing its time, language or flags. Type 5 messages are looked for in the
// controller's local list, shared ones in the device folder. Tests that process answers load the
// controller first.
BencodedDict Json(const std::string& text) {
    BencJson json(text.data(), text.size());
    const BencodedDict* dict = json.Succeeded() ? json.GetResultDict() : nullptr;
    return dict != nullptr ? *dict : BencodedDict();
}

class MarketingTest : public TempFolderTest {
protected:
    // The base set-up runs first because the device folder takes its root from dir_. The host gets
    // a plain pointer to the fixture's folder, and a test may set it back to null.
    void SetUp() override {
        TempFolderTest::SetUp();
        StartTestLog();
        device_folder.SetRoot(dir_);
        device_folder.SetCore(&core);
        host->device_folder = &device_folder;
    }
    // One message of the server's form starting now.
    std::string Message(int64_t id, int type, const std::string& contents,
                        const std::string& extra = ",\"ttl\":86400") {
        // The contents go in as raw JSON, so a case can pass a list, an object or broken elements.
        // The start is the host's time at the moment of the call, and with the default ttl the
        // message ends at start + 86400, one day later. Passing another extra replaces that ttl
        // altogether.
        return "{\"id\":" + std::to_string(id) + ",\"type\":" + std::to_string(type) +
               ",\"start\":" + std::to_string(host->now) + extra + ",\"notification\":" + contents +
               "}";
    }
    std::string Form(const EventNotification& record) {
        BencodedDict form;
        record.Serialize(form);
        return BencEntity::ToJsonString(form);
    }

    // The host must stay declared before the core and the controller, whose initialisers copy this
    // pointer. The device folder comes after the core it points to, so it is destroyed before it.
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    NotificationsCore core{host};
    SyncMasterFolder device_folder;
    EventNotificationsController controller{host};
};

TEST_F(MarketingTest, TheServersFormMakesARecordOnlyOfAWholeMessage) {
    const std::string en = "[{\"language\":\"en\",\"text\":\"hi\"}]";
    // Cases differ from a good message in one respect, so a refusal points at that respect. The
    // mixed list is made by cutting the opening bracket off the good list, giving [1,"x",{...}]:
    // the number and the string are passed over and the one object is enough. An object with an
    // empty text, by contrast, refuses the whole message even beside a good one.
    struct Case {
        const char* what;
        std::string message;
        bool made;
    } const cases[] = {
        {"ttl gives the end", Message(1, 1, en), true},
        {"no end at all", Message(1, 1, en, ""), false},
        {"ttl 0 and no end", Message(1, 1, en, ",\"ttl\":0"), false},
        {"an end of its own", Message(1, 1, en, ",\"exp\":" + std::to_string(host->now + 9)), true},
        {"no id", Message(0, 1, en), false},
        {"a negative id", Message(-4, 1, en), false},
        {"a type past 5", Message(1, 6, en), false},
        {"type 0", Message(1, 0, en), false},
        {"no contents", Message(1, 1, "[]"), false},
        {"contents that are no list", Message(1, 1, "{}"), false},
        {"one empty text spoils all",
         Message(1, 1,
                 "[{\"language\":\"en\",\"text\":\"hi\"},{\"language\":\"de\",\"text\":\"\"}]"),
         false},
        {"an empty language", Message(1, 1, "[{\"language\":\"\",\"text\":\"hi\"}]"), false},
        {"elements that are no object are skipped", Message(1, 1, "[1,\"x\"," + en.substr(1)),
         true},
        {"a text too long",
         Message(1, 1, "[{\"language\":\"en\",\"text\":\"" + std::string(5000, 'a') + "\"}]"),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const BencodedDict message = Json(c.message);
        // A mistyped case would parse to an empty dictionary and be refused for the wrong reason,
        // so the text must have parsed before the refusal means anything.
        ASSERT_GT(message.GetCount(), 0u) << c.message;
        EXPECT_EQ(CreateMarketingNotification(host, message) != nullptr, c.made) << c.message;
    }
    auto record = std::dynamic_pointer_cast<MarketingEventNotification>(
        CreateMarketingNotification(host, Json(Message(7, 3, en))));
    ASSERT_NE(record, nullptr);
    // The message gave a length of 86400, yet both getters return a point in time: the start plus
    // that length.
    EXPECT_EQ(record->GetExp(), host->now + kDay);
    EXPECT_EQ(record->GetTtl(), host->now + kDay);
    EXPECT_FALSE(record->IsCounted());
    // Type 5 becomes a class of its own, and like type 3 above it is left out of the count; type 1
    // below is counted.
    auto local = CreateMarketingNotification(host, Json(Message(8, 5, en)));
    ASSERT_NE(std::dynamic_pointer_cast<LocalMarketingEventNotification>(local), nullptr);
    EXPECT_FALSE(local->IsCounted());
    // A language given twice keeps its first content.
    auto twice = std::dynamic_pointer_cast<MarketingEventNotification>(CreateMarketingNotification(
        host, Json(Message(9, 1,
                           "[{\"language\":\"en\",\"text\":\"one\"},"
                           "{\"language\":\"en\",\"text\":\"two\"}]"))));
    ASSERT_NE(twice, nullptr);
    EXPECT_TRUE(twice->IsCounted());
    EXPECT_EQ(twice->GetContents().at("en").text, "one");
}

// The chosen language's content is used as it stands: German has no title or button, and the
// English ones are not borrowed to fill the gaps. Which fields appear also depends on the type.
// For English, type 2 shows all of those listed, type 4 the button without title or image, and
// type 5 title and button without image.
TEST_F(MarketingTest, TheFormShowsTheUsersLanguageElseEnglishElseOnlyTheIds) {
    const std::string contents =
        "[{\"language\":\"en\",\"text\":\"hi\",\"title\":\"T\",\"button\":\"B\","
        "\"windowTitle\":\"W\",\"subtitle\":\"S\",\"image\":\"I\",\"benchid\":\"bench\"},"
        "{\"language\":\"de\",\"text\":\"hallo\"}]";
    // In the last case neither German nor English is present. The expected text includes the
    // closing brace of "data", which proves that nothing follows the id and the type there.
    struct Case {
        const char* language;
        int type;
        std::string contents;
        std::vector<std::string> has;
        std::vector<std::string> lacks;
    } const cases[] = {
        {"de", 1, contents, {"\"text\":\"hallo\""}, {"\"title\"", "\"button\""}},
        {"fr", 1, contents, {"\"text\":\"hi\"", "\"benchId\":\"bench\""}, {"\"title\""}},
        {"en",
         2,
         contents,
         {"\"windowTitle\":\"W\"", "\"title\":\"T\"", "\"subtitle\":\"S\"", "\"button\":\"B\"",
          "\"image\":\"I\""},
         {}},
        {"en", 4, contents, {"\"button\":\"B\""}, {"\"title\"", "\"image\""}},
        {"en", 5, contents, {"\"title\":\"T\"", "\"button\":\"B\""}, {"\"image\""}},
        {"de",
         2,
         "[{\"language\":\"fr\",\"text\":\"salut\"}]",
         {"\"data\":{\"id\":3,\"marketingType\":2}"},
         {"salut"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.language) + " " + std::to_string(c.type));
        host->language = c.language;
        auto record = CreateMarketingNotification(host, Json(Message(3, c.type, c.contents)));
        ASSERT_NE(record, nullptr);
        const std::string form = Form(*record);
        // Type 5 carries a type name of its own in the form; the other types tested share
        // "marketing".
        EXPECT_TRUE(form.find(c.type == 5 ? "\"type\":\"local_marketing\""
                                          : "\"type\":\"marketing\"") != std::string::npos)
            << form;
        for (const std::string& part : c.has) EXPECT_NE(form.find(part), std::string::npos) << form;
        for (const std::string& part : c.lacks)
            EXPECT_EQ(form.find(part), std::string::npos) << form;
    }
}

// The answer holds five elements: message 1 twice, message 2 of type 5, message 3 of the unknown
// type 9, and a bare number. One shared and one local record must remain, so the repeat, the bad
// type and the number are dropped without failing the answer.
TEST_F(MarketingTest, AnAnswersMessagesJoinTheListOnceAndTheSharedOnesAreStored) {
    controller.Load(nullptr);
    MarketingNotificationController& marketing = controller.GetMarketing();
    const std::string en = "[{\"language\":\"en\",\"text\":\"hi\"}]";
    const std::string answer = "{\"lid\":\"L1\",\"data\":[" + Message(1, 1, en) + "," +
                               Message(1, 1, en) + "," + Message(2, 5, en) + "," +
                               Message(3, 9, en) + ",7]}";
    EXPECT_TRUE(marketing.ProcessJson(answer));
    EXPECT_EQ(marketing.GetLastMessageId(), "L1");
    EXPECT_EQ(device_folder.GetNotifications().size(), 1u);
    EXPECT_EQ(controller.GetLocal().GetRecords().size(), 1u);
    // Only type 1 counts.
    EXPECT_EQ(controller.CountNotifications(), 1);
    EXPECT_GE(host->saves_requested, 1);
    // Without "data" nothing changes, and the text still was an answer.
    EXPECT_TRUE(marketing.ProcessJson("{\"lid\":\"L2\"}"));
    // The second answer's id L2 is not taken over, because an answer without messages leaves the
    // earlier id in place.
    EXPECT_EQ(marketing.GetLastMessageId(), "L1");
    EXPECT_FALSE(marketing.ProcessJson("{\"data\":["));
    EXPECT_EQ(device_folder.GetNotifications().size(), 1u);

    // The stored record is read back as the same message by a new list.
    ASSERT_TRUE(device_folder.SaveNotifications());
    // A second folder object on the same directory has nothing in memory, so what it lists must
    // come from the file just saved. It needs the core as well, which builds the records and turns
    // away expired ones.
    SyncMasterFolder reread;
    reread.SetRoot(dir_);
    reread.SetCore(&core);
    const auto stored = reread.GetNotifications();
    ASSERT_EQ(stored.size(), 1u);
    auto message = std::dynamic_pointer_cast<MarketingEventNotification>(stored[0]);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->GetMessageId(), 1);
    EXPECT_EQ(message->GetContents().at("en").text, "hi");
    EXPECT_TRUE(message->IsActive());
    // Past its end it is no longer listed.
    host->now += 2 * kDay;
    // The message ended one day after its start and the clock now stands two days after it. The
    // record was built with the same host, so it sees the new time without being read again.
    EXPECT_FALSE(message->IsActive());
}

TEST_F(MarketingTest, AnAnswersBodyIsDecodedOrDroppedWhole) {
    controller.Load(nullptr);
    MarketingNotificationController& marketing = controller.GetMarketing();
    const auto base64 = [](const std::string& text) {
        return Base64EncodeToString(ByteVector(text.begin(), text.end()));
    };
    // The message is of type 5, so its record can be counted in the local list. It is written once
    // with a day to run, and the few seconds the loop adds do not expire it.
    const std::string list = "[" + Message(1, 5, "[{\"language\":\"en\",\"text\":\"hi\"}]") + "]";
    // The padding alone is as long as the limit, so the decoded object around it is certain to
    // exceed it. That body is otherwise well formed, which leaves its size as the reason for
    // dropping it.
    struct Case {
        const char* what;
        std::string body;
        bool downloaded;
        size_t records;
    } const cases[] = {
        {"a first line, then a list", "begin 644 x\n" + base64(list), true, 1},
        {"an object", base64("{\"data\":" + list + "}"), true, 1},
        {"no data still counts", base64("{\"lid\":\"x\"}"), true, 0},
        {"broken Base64", "begin\n!!not base64!!", false, 0},
        {"nothing after the first line", "begin only", false, 0},
        {"no JSON", base64("{\"data\":["), false, 0},
        {"JSON that is no object", base64("7"), false, 0},
        {"too large to read",
         base64("{\"data\":" + list + ",\"pad\":\"" +
                std::string(MarketingNotificationController::kMaxAnswerBytes, 'x') + "\"}"),
         false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int64_t before = marketing.GetDownloaded();
        // Marking the previous case's records as used lets RemoveExpired drop them. Otherwise the
        // record with id 1 would still be there and the cases expecting none would fail.
        for (const auto& record : controller.GetLocal().GetRecords()) record->SetUsed();
        controller.GetLocal().RemoveExpired();
        // The clock moves so that a fresh download time differs from the one kept from the case
        // before.
        host->now += 1;
        marketing.ProcessAnswer(c.body);
        // A body that can't be read leaves the download time as it was; one without messages still
        // moves it to now.
        EXPECT_EQ(marketing.GetDownloaded(), c.downloaded ? host->now : before);
        EXPECT_EQ(controller.GetLocal().GetRecords().size(), c.records);
    }
}

TEST_F(MarketingTest, AnAnswerOfThousandsOfMessagesMakesABoundedNumberOfRecords) {
    controller.Load(nullptr);
    std::string answer = "{\"data\":[";
    // Ids start at 1 because 0 is refused, and all differ, so it is the limit and not the check
    // for repeats that holds the number down. The answer still counts as processed.
    for (int i = 1; i <= 10000; ++i) {
        if (i > 1) answer += ",";
        answer += Message(i, 5, "[{\"language\":\"en\",\"text\":\"m\"}]");
    }
    answer += "]}";
    EXPECT_TRUE(controller.GetMarketing().ProcessJson(answer));
    EXPECT_EQ(controller.GetLocal().GetRecords().size(),
              MarketingNotificationController::kMaxMessagesPerAnswer);
}

TEST_F(MarketingTest, TheServerIsAskedOnceADayAndAfterAFailureOnceAnHour) {
    BencodedDict stored;
    // The last answer is exactly 86400 seconds old and the last attempt 4000, more than an hour.
    // The hourly wait is therefore over, and the daily one alone holds back the first tick.
    stored.SetInt64("_downloaded", host->now - kDay);
    stored.SetInt64("_download_attempted", host->now - 4000);
    // The id is stored as a number here but read, and later saved, as the text "42".
    stored.SetInt64("_last_message_id", 42);
    controller.Load(nullptr);
    controller.GetMarketing().Load(&stored);
    EXPECT_EQ(controller.GetMarketing().GetLastMessageId(), "42");
    host->facts.server = "https://127.0.0.1:1";
    // 86400 seconds after the last answer: not yet.
    controller.GetMarketing().OnTick();
    EXPECT_EQ(host->connections_asked, 0);
    host->now += 1;
    controller.GetMarketing().OnTick();
    // At 86401 seconds the ask goes out, so the wait must be exceeded, not just reached. The hour
    // below works alike: 3600 seconds after the attempt is too early, 3601 is enough. The host has
    // no HTTP client, so it counts the ask and returns null, which makes the attempt fail without
    // a network.
    EXPECT_EQ(host->connections_asked, 1);
    EXPECT_EQ(controller.GetMarketing().GetDownloadAttempted(), host->now);
    // The ask failed (no client): again only after an hour.
    host->now += 3600;
    controller.GetMarketing().OnTick();
    EXPECT_EQ(host->connections_asked, 1);
    host->now += 1;
    controller.GetMarketing().OnTick();
    EXPECT_EQ(host->connections_asked, 2);
    // Without a device folder nobody is asked.
    host->device_folder = nullptr;
    host->now += 2 * kDay;
    controller.GetMarketing().OnTick();
    EXPECT_EQ(host->connections_asked, 2);

    BencodedDict saved;
    controller.GetMarketing().Save(saved);
    // Two failed attempts have changed the attempt time but not the time of the last answer.
    EXPECT_EQ(saved.GetInt64("_downloaded"), stored.GetInt64("_downloaded"));
    EXPECT_EQ(saved.GetText("_last_message_id"), "42");
}

// Two conditions are tested apart: the controller's own Load, and the host's report that the
// core's state is loaded. With both met and no earlier download stored, the first tick asks at
// once.
TEST_F(MarketingTest, NothingIsAskedBeforeTheStateIsLoaded) {
    host->facts.server = "https://127.0.0.1:1";
    controller.GetMarketing().OnTick();
    EXPECT_EQ(host->connections_asked, 0);
    controller.Load(nullptr);
    host->loaded = false;
    controller.GetMarketing().OnTick();
    EXPECT_EQ(host->connections_asked, 0);
    host->loaded = true;
    controller.GetMarketing().OnTick();
    EXPECT_EQ(host->connections_asked, 1);
}

}  // namespace
