// The event feed's queue and waiting polls, driven directly with core events
// that need no folder.
#include "sync/api/desktop/api_v2_events.h"

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sync/util/benc_json.h"

namespace {

struct EventsAnswer {
    std::string json;
    // The parsed "data": its "id" and the ids of its events, in order.
    int64_t id = -2;
    std::vector<int64_t> events;
    std::vector<std::string> names;
};

class V2EventsTest : public ::testing::Test {
protected:
    void Make(uint32_t first) {
        V2EventDispatcher::Hooks hooks;
        hooks.listen = [this](SyncCoreListener*) { ++listens_; };
        hooks.stop_listening = [this](SyncCoreListener*) { ++stops_; };
        hooks.post_delivery = [this] { ++posts_; };
        dispatcher_ = std::make_unique<V2EventDispatcher>(std::move(hooks), first);
    }

    // Parks a poll of connection `key`; its answers land in answers_[key].
    void Wait(int key, int32_t since, int64_t now = 1000) {
        BencodedDict reply;
        reply.SetText("path", "/api/v2/events");
        reply.SetText("method", "GET");
        reply.AddDict("data")->AsDict()->AddList("events");
        dispatcher_->AddWaiter(
            reinterpret_cast<const void*>(static_cast<uintptr_t>(key)), std::move(reply), since,
            [this, key](const std::string& json) {
                EventsAnswer answer;
                answer.json = json;
                BencJson parsed(json.c_str());
                const BencodedDict* dict = parsed.GetResultDict();
                const BencodedDict* data = dict != nullptr ? dict->GetDict("data") : nullptr;
                EXPECT_NE(data, nullptr) << json;
                if (data != nullptr) {
                    EXPECT_EQ(dict->GetInt64("status", -1), 0) << json;
                    answer.id = data->GetInt64("id", -2);
                    const BencodedList* events = data->GetList("events");
                    EXPECT_NE(events, nullptr) << json;
                    for (size_t i = 0; events != nullptr && i < events->GetCount(); ++i) {
                        answer.events.push_back(events->GetDictAt(i)->GetInt64("id", -2));
                        answer.names.push_back(events->GetDictAt(i)->GetText("typename"));
                    }
                }
                answers_[key].push_back(answer);
                return true;
            },
            now);
    }

    std::unique_ptr<V2EventDispatcher> dispatcher_;
    std::map<int, std::vector<EventsAnswer>> answers_;
    int listens_ = 0;
    int stops_ = 0;
    int posts_ = 0;
};

TEST_F(V2EventsTest, APollWithoutIdGetsOnlyLaterEvents) {
    Make(1000);
    // Before anyone waits the dispatcher does not listen; what reaches it
    // anyway is queued, but a poll without id never sees it.
    dispatcher_->OnSyncPaused();
    EXPECT_EQ(listens_, 0);
    Wait(1, -1);
    EXPECT_EQ(listens_, 1);
    dispatcher_->DeliverEvents();
    EXPECT_TRUE(answers_[1].empty());

    dispatcher_->OnDeviceNameChanged("laptop");
    EXPECT_EQ(posts_, 2);
    dispatcher_->DeliverEvents();
    ASSERT_EQ(answers_[1].size(), 1u);
    EXPECT_EQ(answers_[1][0].events, std::vector<int64_t>({1002}));
    EXPECT_EQ(answers_[1][0].id, 1002);
    EXPECT_NE(answers_[1][0].json.find("\"newname\":\"laptop\""), std::string::npos);
    EXPECT_NE(answers_[1][0].json.find("{\"id\":1002,\"newname\":\"laptop\",\"type\":4,"
                                       "\"typename\":\"EVENT_DEVICE_NAME_CHANGED\"}"),
              std::string::npos)
        << answers_[1][0].json;
    EXPECT_EQ(dispatcher_->waiter_count(), 0u);
    // A second waiter registers no second listener.
    Wait(2, -1);
    EXPECT_EQ(listens_, 1);
}

TEST_F(V2EventsTest, TheQueueKeepsTheTwentyNewestAndAnswersNewestFirst) {
    Make(5000);
    Wait(9, -1);
    for (int i = 0; i < 25; ++i) dispatcher_->OnSyncResumed();
    EXPECT_EQ(dispatcher_->event_count(), V2EventDispatcher::kMaxEvents);

    // An id of a dropped event, one never issued, a negative one: every
    // queued event, newest first.
    for (int32_t since : {5001, 5003, 7, -5}) {
        Wait(1, since);
        dispatcher_->DeliverEvents();
        ASSERT_EQ(answers_[1].size(), 1u) << since;
        const EventsAnswer& answer = answers_[1].back();
        ASSERT_EQ(answer.events.size(), 20u);
        EXPECT_EQ(answer.events.front(), 5025);
        EXPECT_EQ(answer.events.back(), 5006);
        EXPECT_EQ(answer.id, 5025);
        EXPECT_EQ(answer.names.front(), "EVENT_SYNC_RESUMED");
        answers_[1].clear();
    }
    // A known id: only what came after it.
    Wait(1, 5022);
    dispatcher_->DeliverEvents();
    ASSERT_EQ(answers_[1].size(), 1u);
    EXPECT_EQ(answers_[1][0].events, std::vector<int64_t>({5025, 5024, 5023}));

    // The newest id: the poll waits, and the next event answers it alone.
    Wait(2, 5025);
    Wait(3, 5025);
    dispatcher_->DeliverEvents();
    EXPECT_TRUE(answers_[2].empty());
    dispatcher_->OnSyncPaused();
    dispatcher_->DeliverEvents();
    for (int key : {2, 3}) {
        ASSERT_EQ(answers_[key].size(), 1u) << key;
        EXPECT_EQ(answers_[key][0].events, std::vector<int64_t>({5026}));
        EXPECT_EQ(answers_[key][0].names, std::vector<std::string>({"EVENT_SYNC_PAUSED"}));
    }
}

TEST_F(V2EventsTest, AnExplicitIdWithAnEmptyQueueIsAnsweredAtOnce) {
    Make(77);
    Wait(1, 12345);
    dispatcher_->DeliverEvents();
    ASSERT_EQ(answers_[1].size(), 1u);
    EXPECT_TRUE(answers_[1][0].events.empty());
    EXPECT_EQ(answers_[1][0].id, 77);
}

TEST_F(V2EventsTest, IdsWrapToZeroAfterTheLargest) {
    Make(2147483646u);
    EXPECT_EQ(dispatcher_->last_id(), 2147483646);
    Wait(1, -1);
    dispatcher_->OnSyncPaused();
    dispatcher_->OnSyncResumed();
    dispatcher_->DeliverEvents();
    ASSERT_EQ(answers_[1].size(), 1u);
    EXPECT_EQ(answers_[1][0].events, std::vector<int64_t>({1, 0}));
    // A draw beyond the range starts inside it.
    Make(4294967295u);
    EXPECT_EQ(dispatcher_->last_id(), 1);
}

TEST_F(V2EventsTest, AQuietPollEndsEmptyAfterThePollTimeOut) {
    Make(10);
    Wait(1, -1, 1000);
    Wait(2, -1, 1030);
    dispatcher_->OnSecondsTick(1044);
    EXPECT_TRUE(answers_[1].empty());
    dispatcher_->OnSecondsTick(1045);
    ASSERT_EQ(answers_[1].size(), 1u);
    EXPECT_TRUE(answers_[1][0].events.empty());
    EXPECT_EQ(answers_[1][0].id, 10);
    EXPECT_TRUE(answers_[2].empty());
    // A clock set back does not keep a poll waiting.
    dispatcher_->OnSecondsTick(900);
    EXPECT_EQ(answers_[2].size(), 1u);
    EXPECT_EQ(dispatcher_->waiter_count(), 0u);
}

TEST_F(V2EventsTest, WaitersAreBoundedReplacedPerConnectionAndDropped) {
    Make(10);
    // A connection's new poll replaces its old one.
    Wait(1, -1);
    Wait(1, -1);
    EXPECT_EQ(dispatcher_->waiter_count(), 1u);
    dispatcher_->RemoveWaiters(reinterpret_cast<const void*>(static_cast<uintptr_t>(1)));
    EXPECT_EQ(dispatcher_->waiter_count(), 0u);
    EXPECT_TRUE(answers_[1].empty());

    // Beyond the bound the oldest poll is answered at once.
    for (int key = 100; key < 100 + static_cast<int>(V2EventDispatcher::kMaxWaiters) + 3; ++key)
        Wait(key, -1);
    EXPECT_EQ(dispatcher_->waiter_count(), V2EventDispatcher::kMaxWaiters);
    for (int key : {100, 101, 102}) EXPECT_EQ(answers_[key].size(), 1u) << key;
    EXPECT_TRUE(answers_[103].empty());

    // Stopping drops the rest unanswered and stops listening once.
    dispatcher_->Stop();
    dispatcher_->Stop();
    EXPECT_EQ(dispatcher_->waiter_count(), 0u);
    EXPECT_TRUE(answers_[103].empty());
    EXPECT_EQ(stops_, 1);
}

TEST(DebugLogFileNameTest, NamesTheLocalTimeAndTheProcess) {
    // 2024-01-02 03:04:05 in the local time zone, whichever it is.
    struct tm local = {};
    local.tm_year = 124;
    local.tm_mon = 0;
    local.tm_mday = 2;
    local.tm_hour = 3;
    local.tm_min = 4;
    local.tm_sec = 5;
    local.tm_isdst = -1;
    EXPECT_EQ(DebugLogFileName(mktime(&local), 1234), "PlenwardenSync20240102030405_00001234.log");
}

}  // namespace
