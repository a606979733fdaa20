/*
 * Checks both directions of the link between a page and the program. Outward, JsonStringLiteral
 * quotes a text, and PageCallbackScript and PageResponseScript put such literals into the calls
 * that the page runs. Inward, ReadPageCall takes a PageValue object apart into a PageCall or gives
 * a refusal text. The tests share no state: they compare whole scripts outward, and a result plus
 * a piece of the refusal text inward.
 */
#include "sync/desktop/script_bridge.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Two texts are escaped although plain JSON would allow them as they are: U+2028 and U+2029, which
// older JavaScript reads as line ends inside a string, and the slash in "</", which would
// otherwise let a text close a script element.
TEST(ScriptBridgeTest, TextsBecomeJsonLiteralsThatAreScriptLiteralsToo) {
    struct Case {
        std::string text;
        std::string literal;
    };
    // The nul case gives its length of 5, because a std::string built from the bare literal would
    // stop at the nul and test "nul" alone. Bytes of a whole UTF-8 letter pass through unescaped.
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
        {std::string("nul\0x", 5), "\"nul\\u0000x\""},
        {"\x01\x1f\x7f", "\"\\u0001\\u001f\\u007f\""},
        {"line\xE2\x80\xA8para\xE2\x80\xA9", "\"line\\u2028para\\u2029\""},
        {"</script>", "\"<\\/script>\""},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
        // A cut sequence stays as it is: nothing read past the text.
        {"\xE2\x80", "\"\xE2\x80\""},
    };
    for (const Case& c : cases) EXPECT_EQ(JsonStringLiteral(c.text), c.literal) << c.text;
}

TEST(ScriptBridgeTest, EventsAndResponsesAreCallsWithJsonArguments) {
    // The data is JSON already but travels as a text, so it is quoted once more: {"id":"1"}
    // arrives as a string beside the number 55, and the page has to parse it itself.
    EXPECT_EQ(PageCallbackScript("onApi", 55, "{\"id\":\"1\"}"),
              "window.pnsync.onCallback(\"onApi\",[55,\"{\\\"id\\\":\\\"1\\\"}\"])");
    // A function name the page chose is a text, never script.
    EXPECT_EQ(PageCallbackScript("x\");alert(1);(\"", 3, ""),
              "window.pnsync.onCallback(\"x\\\");alert(1);(\\\"\",[3,\"\"])");
    PageValue answer;
    answer.kind = PageValue::Kind::Array;
    // Undefined and infinity have no JSON form. Both must come out as null, or the response would
    // not be valid JSON.
    answer.items = {PageValue::Number(1.5), PageValue::Bool(false), PageValue::Undefined(),
                    PageValue::Number(1.0 / 0.0)};
    EXPECT_EQ(PageResponseScript(PageValue::Number(7), answer),
              "window.pnsync.onResponse(7,[1.5,false,null,null])");
}

PageValue Message(std::vector<PageField> fields) {
    PageValue value;
    value.kind = PageValue::Kind::Object;
    value.fields = std::move(fields);
    return value;
}

TEST(ScriptBridgeTest, OnlyAWholePageCallIsRead) {
    // An empty object is enough for args, since ReadPageCall is tested here on the shape of the
    // message and not on what the arguments hold.
    const PageValue args = Message({});
    struct Case {
        PageValue message;
        bool read;
        // A piece of the expected refusal, so the rest of its wording may change without breaking
        // the test.
        const char* refusal;
    };
    // The id may be a number or a text, and args may be null but not left out. The member name
    // must be a text, neither empty nor 65 characters long. For t, a fraction such as 0.5 and the
    // text "0" are both refused, so nothing is rounded or converted.
    const Case cases[] = {
        {Message({{"i", PageValue::Number(1)},
                  {"m", PageValue::Text("callapi")},
                  {"args", args},
                  {"t", PageValue::Number(0)}}),
         true, ""},
        {Message({{"i", PageValue::Text("any id")},
                  {"m", PageValue::Text("parameter")},
                  {"args", PageValue::Null()},
                  {"t", PageValue::Number(2)}}),
         true, ""},
        {PageValue::Text("callapi"), false, "is an object"},
        {Message({{"m", PageValue::Text("callapi")}, {"args", args}, {"t", PageValue::Number(0)}}),
         false, "needs"},
        {Message({{"i", PageValue::Number(1)},
                  {"m", PageValue::Text("callapi")},
                  {"t", PageValue::Number(0)}}),
         false, "needs"},
        {Message({{"i", PageValue::Number(1)},
                  {"m", PageValue::Number(3)},
                  {"args", args},
                  {"t", PageValue::Number(0)}}),
         false, "names no member"},
        {Message({{"i", PageValue::Number(1)},
                  {"m", PageValue::Text(std::string(65, 'a'))},
                  {"args", args},
                  {"t", PageValue::Number(0)}}),
         false, "names no member"},
        {Message({{"i", PageValue::Number(1)},
                  {"m", PageValue::Text("")},
                  {"args", args},
                  {"t", PageValue::Number(0)}}),
         false, "names no member"},
        {Message({{"i", PageValue::Number(1)},
                  {"m", PageValue::Text("callapi")},
                  {"args", args},
                  {"t", PageValue::Number(0.5)}}),
         false, "0, 1 or 2"},
        {Message({{"i", PageValue::Number(1)},
                  {"m", PageValue::Text("callapi")},
                  {"args", args},
                  {"t", PageValue::Text("0")}}),
         false, "0, 1 or 2"},
    };
    for (const Case& c : cases) {
        PageCall call;
        // Fresh for each case, so a refusal left by an earlier message cannot satisfy the check
        // below.
        std::string refusal;
        EXPECT_EQ(ReadPageCall(c.message, &call, &refusal), c.read) << PageValueToJson(c.message);
        EXPECT_TRUE(c.read || refusal.find(c.refusal) != std::string::npos) << refusal;
    }
}

}  // namespace
