// The queued user-interface event record.
#include "sync/http/webui_event.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

TEST(WebUIEventTest, CarriesItsFieldsAndTheSecondItWasMade) {
    // The clock is read on both sides of the constructor, so the check still holds when the second
    // changes in between: the stored time may equal either reading or lie between them.
    const int64_t before = time(nullptr);
    WebUIEvent event(42, "{\"folder\":\"x\"}", true);
    const int64_t after = time(nullptr);
    EXPECT_EQ(event.id, 42);
    EXPECT_EQ(event.value, "{\"folder\":\"x\"}");
    EXPECT_TRUE(event.can_deferred);
    EXPECT_GE(event.time, before);
    EXPECT_LE(event.time, after);

    // A copy is of the event, not of the moment it was copied.
    event.time = 1000;
    WebUIEvent copy = event;
    EXPECT_EQ(copy.time, 1000);
    EXPECT_EQ(copy.value, event.value);
    // Index 2 is the f of folder, after the brace and the quote. Changing it in the original shows
    // that the copy owns its text.
    event.value[2] = 'F';
    EXPECT_EQ(copy.value, "{\"folder\":\"x\"}");
}

TEST(WebUIEventTest, OnlyJsonValuesMakeEvents) {
    const struct {
        const char* value;
        bool made;
    } cases[] = {
        {"{}", true},
        {"[1,2,{\"a\":null}]", true},
        {"\"text\"", true},
        {"17", true},
        {"", false},
        {"{", false},
        {"{\"a\":1} trailing", false},
        {"not json", false},
        {"{\"a\":\"\xFF\"}", false},
    };
    // The whole text must be one valid JSON value: a bare 17 passes, while text after a complete
    // object or the byte 0xFF, which is never valid UTF-8, gives null.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto event = WebUIEvent::Make(7, c.value, false);
        EXPECT_EQ(event != nullptr, c.made);
        if (event) {
            EXPECT_EQ(event->id, 7);
            EXPECT_EQ(event->value, c.value);
            EXPECT_FALSE(event->can_deferred);
        }
    }
}

}  // namespace
