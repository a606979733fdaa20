// The tests' management server confirms a frame from a walk over its text
// instead of the whole tree: the walk must confirm exactly what the full
// reader would, and an agent's ordinary frame must not need the reader.
#include "tests/management/test_management_server.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// What the server did before the walk: the whole frame read as a tree.
bool ConfirmIdByTree(const std::string& frame, std::string* id) {
    minijson::Value message;
    if (!minijson::Parse(frame, &message) || message.kind != minijson::Value::kObject) return false;
    if (message["confirmId"].kind != minijson::Value::kString) return false;
    *id = message["confirmId"].text;
    return true;
}

struct ConfirmFrameCase {
    const char* frame;
    bool confirmed;
    const char* id;
    // The walk decides alone, without the full reader.
    bool walked;
};

TEST(TestManagementServerConfirmTest, TheWalkConfirmsWhatTheFullReaderWould) {
    const ConfirmFrameCase cases[] = {
        {R"({"confirmId":"-4242","events":[{"level":5,"message":"Added file \"a.pdf\"",)"
         R"("source":"Projects","type":32}],"m":"events","ts":1766000000})",
         true, "-4242", true},
        {R"( { "m" : "events" , "confirmId" : "77" } )", true, "77", true},
        {R"({"m":"ping","ts":5})", false, "", true},
        {R"({})", false, "", true},
        // Nested: only a member of the object itself counts.
        {R"({"m":"x","inner":{"confirmId":"9"}})", false, "", true},
        {R"({"m":"x","list":["confirmId","9"]})", false, "", true},
        // Not a string.
        {R"({"confirmId":9})", false, "", true},
        // Of two members of one name the last is kept.
        {R"({"confirmId":"1","confirmId":"2"})", true, "2", true},
        {R"({"confirmId":"1","confirmId":2})", false, "", true},
        {R"({"confirmId":2,"confirmId":"3"})", true, "3", true},
        // Escapes are the reader's to decode.
        {R"({"confirmId":"a\u0041\"b"})", true, "aA\"b", false},
        {R"({"confirm\u0049d":"5"})", true, "5", false},
        {R"({"m":"text \\ \/ \b\f\n\r\t \ud83d\ude00","confirmId":"6"})", true, "6", true},
        // Numbers the walk leaves to the reader.
        {R"({"confirmId":"7","x":1.5e3})", true, "7", false},
        {R"({"confirmId":"8","x":1234567890123456789})", true, "8", false},
        // Faults: no confirmation.
        {R"({"confirmId":"1")", false, "", false},
        {R"({"confirmId":"1"} x)", false, "", false},
        {R"({"confirmId":"1",})", false, "", false},
        {R"({"confirmId":"1","x":tru})", false, "", false},
        {R"({"confirmId":"1","x":"\q"})", false, "", false},
        {"{\"confirmId\":\"1\",\"x\":\"a\tb\"}", false, "", false},
        {R"(["confirmId","1"])", false, "", false},
        {R"("confirmId")", false, "", false},
        {"", false, "", false},
    };
    for (const ConfirmFrameCase& c : cases) {
        SCOPED_TRACE(c.frame);
        std::string by_tree;
        const bool tree = ConfirmIdByTree(c.frame, &by_tree);
        std::string id;
        EXPECT_EQ(management_test::ConfirmIdOfFrame(c.frame, &id), c.confirmed);
        EXPECT_EQ(tree, c.confirmed);
        if (c.confirmed) {
            EXPECT_EQ(id, c.id);
            EXPECT_EQ(by_tree, c.id);
        }
        std::string walked_id;
        const std::string frame = c.frame;
        EXPECT_EQ(management_test::ConfirmIdWalk(frame).Run(&walked_id) !=
                      management_test::ConfirmIdWalk::kUnsure,
                  c.walked);
    }
}

// Deeper than the reader goes: refused by both, never a crash.
TEST(TestManagementServerConfirmTest, ADeepFrameIsRefusedAsTheReaderRefusesIt) {
    std::string frame = R"({"confirmId":"1","x":)";
    for (int i = 0; i < 100; ++i) frame += "[";
    for (int i = 0; i < 100; ++i) frame += "]";
    frame += "}";
    std::string id;
    EXPECT_FALSE(management_test::ConfirmIdOfFrame(frame, &id));
    EXPECT_FALSE(ConfirmIdByTree(frame, &id));
}

}  // namespace
