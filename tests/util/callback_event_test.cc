/*
 * Checks how an event carries a value from Post to Invoke. Post stores the value and hands a
 * command number with the event's address to the installed poster. Here RecordPost captures that
 * pair in g_posted, and the tests stand in for the main loop by casting the address back and
 * calling Invoke. The poster is static state, so the fixture installs it before each test and
 * removes it afterwards.
 */
#include "sync/util/callback_event.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Posted {
    uint32_t command;
    void* argument;
};
// Holds borrowed event addresses, usable only while the posting test's local event is alive; SetUp
// empties it between tests.
std::vector<Posted> g_posted;

void RecordPost(uint32_t command, void* argument) {
    g_posted.push_back({command, argument});
}

struct Recorder {
    std::vector<intptr_t> values;
    intptr_t OnEvent(intptr_t value, void* argument) {
        values.push_back(value);
        return value + *static_cast<int*>(argument);
    }
};

intptr_t AddArgument(void* user_data, intptr_t value, void* argument) {
    static_cast<std::vector<intptr_t>*>(user_data)->push_back(value);
    // Multiplying by ten keeps both inputs visible in the result: value 42 with argument 3 gives
    // 423.
    return value * 10 + *static_cast<int*>(argument);
}

class CallbackEventTest : public testing::Test {
protected:
    void SetUp() override {
        g_posted.clear();
        CallbackEvent::SetCommandPoster(RecordPost);
    }
    void TearDown() override { CallbackEvent::SetCommandPoster(nullptr); }
};

}  // namespace

TEST_F(CallbackEventTest, PostHandsTheEventToTheMainLoopAndInvokeCallsBack) {
    std::vector<intptr_t> seen;
    CallbackEvent event(&seen, AddArgument);
    EXPECT_EQ(event.GetValue(), 0);
    event.Post(42);
    ASSERT_EQ(g_posted.size(), 1u);
    EXPECT_EQ(g_posted[0].command, 0x8026u);
    EXPECT_EQ(g_posted[0].argument, &event);
    EXPECT_EQ(event.GetValue(), 42);

    // The receiver sees only the base type.
    int argument = 3;
    CallbackEvent* received = static_cast<CallbackEvent*>(g_posted[0].argument);
    EXPECT_EQ(received->Invoke(&argument), 423);
    EXPECT_EQ(seen, (std::vector<intptr_t>{42}));
}

TEST_F(CallbackEventTest, MemberEventCallsTheMethod) {
    Recorder recorder;
    MemberCallbackEvent<Recorder> event(&recorder, &Recorder::OnEvent);
    event.Post(7);
    ASSERT_EQ(g_posted.size(), 1u);
    int argument = 5;
    // The call goes through the base pointer yet reaches Recorder::OnEvent, which returns 7 + 5 =
    // 12.
    EXPECT_EQ(static_cast<CallbackEvent*>(g_posted[0].argument)->Invoke(&argument), 12);
    EXPECT_EQ(recorder.values, (std::vector<intptr_t>{7}));
}

TEST_F(CallbackEventTest, WithoutAPosterAPostIsDropped) {
    CallbackEvent::SetCommandPoster(nullptr);
    CallbackEvent event(nullptr, nullptr);
    event.Post(1);
    EXPECT_TRUE(g_posted.empty());
    // The value is stored even when no poster takes the event, and Invoke without a callback
    // returns 0.
    EXPECT_EQ(event.GetValue(), 1);
    EXPECT_EQ(event.Invoke(nullptr), 0);
}
