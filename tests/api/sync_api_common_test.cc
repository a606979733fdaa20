/*
 * Checks the shared helpers that read a request's parameters, refuse unknown ones, and write error
 * and success replies. The cases build their parameters from JSON text, so a reader meets real
 * numbers, booleans and lists beside texts, and it reports through a ParamReadResult whether the
 * value was read, missing, of the wrong type or not convertible. The error writers run from the
 * table of cases fill the reply dictionary and return the HTTP status, and MakeJsonReply turns
 * such a dictionary into the body.
 */
#include "sync/api/desktop/sync_api_common.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/util/benc_json.h"
#include "tests/support/soft_assert.h"

namespace {

using namespace SyncApiCommon;

// The parameters as a JSON body brings them: JSON types kept.
BencodedDict Params(const char* json) {
    // Text that does not parse to a dictionary gives empty parameters, so a slip in a case's JSON
    // shows up as missing parameters.
    BencJson parsed(json);
    BencodedDict params;
    if (parsed.GetResultDict() != nullptr) params.CopyFrom(*parsed.GetResultDict());
    return params;
}

std::string Json(const BencodedDict& reply) {
    std::string text, type;
    MakeJsonReply(text, reply, type);
    EXPECT_EQ(type, "application/json; charset=utf-8");
    return text;
}

// The check goes by the number of keys: the route's own names plus three. With one name the limit
// is 4, so ##PATH, ##METHOD, token, name and x make 5 and are refused, while the same set without
// token makes 4 and passes with x in it. The name reported is the first unknown one in key order.
TEST(SyncApiCommonTest, UnknownParametersAreCountedWithThreePlacesToSpare) {
    const char* names[] = {"name"};
    struct Case {
        const char* label;
        const char* params;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"token leaves no place for x",
         R"({"##PATH":"/p","##METHOD":"GET","token":"t","name":"n","x":"1"})", 400,
         "invalid parameter 'x' submitted"},
        {"x takes the place of the absent token",
         R"({"##PATH":"/p","##METHOD":"GET","name":"n","x":"1"})", 0, nullptr},
        {"two unknown names report the first in key order",
         R"({"##PATH":"/p","##METHOD":"GET","zz":"1","b":"2","a":"3"})", 400,
         "invalid parameter 'a' submitted"},
        {"only the route's own and the fixed keys",
         R"({"##PATH":"/p","##METHOD":"GET","token":"t","name":"n"})", 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        BencodedDict reply;
        EXPECT_EQ(CheckAllowedParams(names, 1, Params(c.params), reply), c.status);
        // A null message stands for an accepted request, whose reply must be left untouched.
        if (c.message) {
            EXPECT_EQ(reply.GetText("message"), c.message);
            EXPECT_EQ(reply.GetInt("error"), 1);
            EXPECT_EQ(reply.GetInt64("status"), 2);
        } else {
            EXPECT_EQ(reply.GetCount(), 0u);
        }
    }
    // A route without parameters lets at most the three fixed places pass.
    BencodedDict reply;
    // With no names the limit is 3: ##PATH, ##METHOD and a fit, and the four keys of the next call
    // do not.
    EXPECT_EQ(CheckAllowedParams(nullptr, 0, Params(R"({"##PATH":"/p","##METHOD":"GET","a":"1"})"),
                                 reply),
              0);
    EXPECT_EQ(
        CheckAllowedParams(
            nullptr, 0, Params(R"({"##PATH":"/p","##METHOD":"GET","token":"t","foo":"1"})"), reply),
        400);
    EXPECT_EQ(reply.GetText("message"), "invalid parameter 'foo' submitted");
}

TEST(SyncApiCommonTest, ErrorRepliesCarryTheirTextsCodesAndStatuses) {
    struct Case {
        const char* label;
        int (*write)(BencodedDict&);
        int status;
        int error;
        const char* message;
    };
    const Case cases[] = {
        {"missing", [](BencodedDict& r) { return SetMissingParameterError(r, "path"); }, 400, 7,
         "command requires 'path' parameter"},
        {"invalid value", [](BencodedDict& r) { return SetInvalidValueError(r, "id"); }, 400, 8,
         "invalid value submitted for 'id' parameter"},
        {"one of",
         [](BencodedDict& r) {
             return SetMissingOneOfError(r, {"path", "secret"});
         },
         400, 7, "command requires at least one of the following parameters:  'path', 'secret'"},
        {"one of nothing", [](BencodedDict& r) { return SetMissingOneOfError(r, {}); }, 400, 7,
         "command requires at least one of the following parameters:  "},
        {"object", [](BencodedDict& r) { return SetObjectNotFoundError(r, "42"); }, 404, 9,
         "object with id '42' not found."},
        {"not found", [](BencodedDict& r) { return SetNotFoundError(r, "id", "folder", "7"); }, 404,
         9, "Can't find folder with id '7'"},
        {"exists",
         [](BencodedDict& r) { return SetAlreadyExistsError(r, "known host", "1.2.3.4:5"); }, 400,
         10, "'known host' with '1.2.3.4:5' already exists"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        BencodedDict reply;
        reply.SetText("path", "/api/v2/x");
        // A second error replaces the first.
        SetError(reply, 3, "earlier");
        // The writer replaces the code and message of the earlier error 3 but leaves the path,
        // which is no part of an error.
        EXPECT_EQ(c.write(reply), c.status);
        EXPECT_EQ(reply.GetInt64("status"), 2);
        EXPECT_EQ(reply.GetInt("error"), c.error);
        EXPECT_EQ(reply.GetText("message"), c.message);
        EXPECT_EQ(reply.GetText("path"), "/api/v2/x");
    }
    BencodedDict reply;
    SetSyncError(reply, SE_OBJECT_NOT_FOUND);
    EXPECT_EQ(reply.GetInt("error"), 9);
    EXPECT_FALSE(reply.GetText("message").empty());
    // rfind from position 0 tests for a prefix; "error" comes first because keys are written in
    // order.
    EXPECT_EQ(Json(reply).rfind("{\"error\":9,", 0), 0u) << Json(reply);
}

TEST(SyncApiCommonTest, ScalarReadersTakeTheirTypesAndTellTheRest) {
    const BencodedDict params = Params(
        R"({"t":"TRUE","one":"1","f":"False","yes":"yes","jt":true,"n":5,"zero":0,
            "hex":"0x10","bad":"12abc","big":"99999999999999999999","neg":"-3",
            "list":["a"],"obj":{"a":1},"s":"text","blank":""})");
    struct BoolCase {
        const char* name;
        ParamReadResult result;
        bool value;
    };
    // Texts are read without regard to case, and a number is true unless it is zero. "yes" has the
    // right type but no meaning, which is kParamNotConverted and not kParamWrongType.
    for (const BoolCase& c : std::vector<BoolCase>{{"t", kParamRead, true},
                                                   {"one", kParamRead, true},
                                                   {"f", kParamRead, false},
                                                   {"yes", kParamNotConverted, false},
                                                   {"jt", kParamRead, true},
                                                   {"n", kParamRead, true},
                                                   {"zero", kParamRead, false},
                                                   {"list", kParamWrongType, false},
                                                   {"absent", kParamMissing, false}}) {
        SCOPED_TRACE(c.name);
        // Starts as the opposite of the expected value, so a reader that reports success without
        // writing is caught.
        bool value = !c.value;
        EXPECT_EQ(ReadBool(c.name, params, &value), c.result);
        if (c.result == kParamRead) {
            EXPECT_EQ(value, c.value);
        }
    }
    struct IntCase {
        const char* name;
        ParamReadResult result;
        int64_t value;
    };
    // The whole text has to convert, so "12abc" and "" fail, while "0x10" is read as 16. "big" is
    // beyond both the signed and the unsigned 64-bit range. A JSON boolean is refused here
    // although ReadBool takes numbers.
    for (const IntCase& c : std::vector<IntCase>{{"hex", kParamRead, 16},
                                                 {"n", kParamRead, 5},
                                                 {"neg", kParamRead, -3},
                                                 {"bad", kParamNotConverted, 0},
                                                 {"big", kParamNotConverted, 0},
                                                 {"blank", kParamNotConverted, 0},
                                                 {"jt", kParamWrongType, 0},
                                                 {"obj", kParamWrongType, 0},
                                                 {"absent", kParamMissing, 0}}) {
        SCOPED_TRACE(c.name);
        int64_t value = 77;
        EXPECT_EQ(ReadInt64(c.name, params, &value), c.result);
        // 77 is the mark of an untouched variable: a failed read must not write to its output.
        EXPECT_EQ(value, c.result == kParamRead ? c.value : 77);
        uint64_t unsigned_value = 77;
        if (c.value >= 0) {
            EXPECT_EQ(ReadUInt64(c.name, params, &unsigned_value), c.result);
            EXPECT_EQ(unsigned_value, c.result == kParamRead ? uint64_t(c.value) : 77u);
        }
    }
    std::string text = "kept";
    EXPECT_EQ(ReadString("s", params, &text), kParamRead);
    EXPECT_EQ(text, "text");
    text = "kept";
    // The number 5 is not turned into the text "5".
    EXPECT_EQ(ReadString("n", params, &text), kParamWrongType);
    EXPECT_EQ(ReadString("absent", params, &text), kParamMissing);
    EXPECT_EQ(text, "kept");
}

TEST(SyncApiCommonTest, ListReadersTakeOneValueOrAListAndStopAtABadElement) {
    const BencodedDict params = Params(R"({"one":"a","many":["a","b"],"mixed":["a",1,"c"],"n":3,
                  "ints":[1,"0x2","3"],"badint":[1,"x",3],"wrongint":[1,true],"s7":"7"})");
    std::vector<std::string> texts;
    EXPECT_EQ(ReadStringList("one", params, &texts), kParamRead);
    EXPECT_EQ(ReadStringList("many", params, &texts), kParamRead);
    // The readers append and do not clear: "one" brings the first "a", "many" the second "a" and
    // the "b".
    EXPECT_EQ(texts, (std::vector<std::string>{"a", "a", "b"}));
    texts.clear();
    // Reading stops at the number 1, so "a" stays in the list and "c" is not reached.
    EXPECT_EQ(ReadStringList("mixed", params, &texts), kParamWrongType);
    EXPECT_EQ(texts, std::vector<std::string>{"a"});
    EXPECT_EQ(ReadStringList("n", params, &texts), kParamWrongType);
    EXPECT_EQ(ReadStringList("absent", params, &texts), kParamMissing);

    std::vector<int64_t> ints;
    EXPECT_EQ(ReadInt64List("ints", params, &ints), kParamRead);
    EXPECT_EQ(ReadInt64List("s7", params, &ints), kParamRead);
    // Numbers and texts may be mixed, in decimal or hex: 1, "0x2" and "3" from one list, then "7"
    // from a single text.
    EXPECT_EQ(ints, (std::vector<int64_t>{1, 2, 3, 7}));
    ints.clear();
    EXPECT_EQ(ReadInt64List("badint", params, &ints), kParamNotConverted);
    EXPECT_EQ(ReadInt64List("wrongint", params, &ints), kParamWrongType);
    EXPECT_EQ(ReadInt64List("absent", params, &ints), kParamMissing);

    EXPECT_EQ(GetParamCount("many", params), 2u);
    EXPECT_EQ(GetParamCount("n", params), 1u);
    EXPECT_EQ(GetParamCount("absent", params), 0u);
    EXPECT_STREQ(GetParamText("one", 0, params), "a");
    // A single text acts as a list of one. Past the end, or at an element that is no text, the
    // answer is null.
    EXPECT_EQ(GetParamText("one", 1, params), nullptr);
    EXPECT_STREQ(GetParamText("many", 1, params), "b");
    EXPECT_EQ(GetParamText("many", 2, params), nullptr);
    EXPECT_EQ(GetParamText("mixed", 1, params), nullptr);
    EXPECT_EQ(GetParamText("n", 0, params), nullptr);
}

TEST(SyncApiCommonTest, ATrueTextIsOnlyTrue) {
    EXPECT_TRUE(IsTrueText("true"));
    EXPECT_FALSE(IsTrueText("false"));
    // In place before the call it covers: "TRUE" is answered with false and also raises a soft
    // assertion in sync_api_common.cc. ReadBool, by contrast, accepts that spelling.
    ExpectSoftAssert expected("sync_api_common.cc");
    EXPECT_FALSE(IsTrueText("TRUE"));
}

TEST(SyncApiCommonTest, TheReplyIsItsDictionaryAsJsonInKeyOrder) {
    BencodedDict reply;
    reply.SetText("path", "/api/v2/folders");
    reply.SetText("method", "GET");
    reply.SetInt64("status", 0);
    reply.AddList("data");
    // The keys were set in another order, path first, and an empty list is still written as [].
    EXPECT_EQ(Json(reply), R"({"data":[],"method":"GET","path":"/api/v2/folders","status":0})");
}

}  // namespace
