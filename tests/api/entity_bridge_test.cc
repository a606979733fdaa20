/*
 * Feeds hand-made and JSON-parsed values to the bridge's conversions and checks, then drives a
 * small schema through whole changes. A conversion answers 0, 1 or 2, and its matching check turns
 * that into an issue code, which ValidateChange collects by field. Only a change whose values all
 * pass goes on to the second step, where the object itself is asked about each field; the schema
 * records those questions so that the order of the two steps can be tested.
 */
#include "sync/api/desktop/entity_bridge.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sync/api/desktop/sync_api_common.h"
#include "sync/util/benc_json.h"
#include "tests/support/soft_assert.h"

namespace {

using SyncApiCommon::EntityBridge;

enum Kind : int32_t { kBool = 1, kInt32 = 2, kText = 3 };

// The default length stops at the first NUL; a text that holds one needs its length given, as the
// 6 for "true\0x".
BencEntity Text(const char* text, size_t length = BencEntity::kToNul) {
    return BencEntity(text, length);
}

BencEntity Int(int64_t number) {
    BencEntity value;
    value.SetInt64(number);
    return value;
}

BencEntity Bool(bool flag) {
    BencEntity value;
    value.SetBool(flag);
    return value;
}

// Gives the single value of the JSON text. If the text does not parse or holds several values, the
// result is an entity of the empty kind, which ToText accepts as "", so a slip in a case's JSON
// can look like a conversion.
BencEntity Parsed(const char* json) {
    BencJson parsed(json);
    BencEntity value;
    if (parsed.Succeeded() && parsed.GetResult().GetCount() == 1)
        value = *parsed.GetResult().GetAt(0);
    return value;
}

TEST(EntityBridgeTest, ToBoolTakesIntegersBooleansAndTheBooleanTextsInAnyCase) {
    struct Case {
        const char* label;
        BencEntity value;
        int result;
        bool converted;
    };
    // Integers count as true when they are not zero, but a text must be one of the known words:
    // integer 7 converts and the text "2" does not.
    const Case cases[] = {
        {"TRUE", Text("TRUE"), 0, true},     {"1", Text("1"), 0, true},
        {"False", Text("False"), 0, false},  {"0", Text("0"), 0, false},
        {"yes", Text("yes"), 1, false},      {"empty", Text(""), 1, false},
        {"2 as text", Text("2"), 1, false},  {"true with a NUL", Text("true\0x", 6), 1, false},
        {"integer 7", Int(7), 0, true},      {"integer 0", Int(0), 0, false},
        {"integer -1", Int(-1), 0, true},    {"boolean true", Bool(true), 0, true},
        {"list", Parsed("[1]"), 1, false},   {"null", Parsed("null"), 1, false},
        {"double", Parsed("1.5"), 1, false},
    };
    for (const Case& c : cases) {
        const BencEntity& value = c.value;
        // Starts as the opposite of the expected value, so a conversion that reports success
        // without writing its output fails.
        bool out = !c.converted;
        EXPECT_EQ(EntityBridge::ToBool(value, &out), c.result) << c.label;
        if (c.result == 0) {
            EXPECT_EQ(out, c.converted) << c.label;
        }
        // The check has one refusal code, 3, for everything that ToBool answers with 1.
        EXPECT_EQ(EntityBridge::CheckBool(value), c.result == 0 ? 0 : 3) << c.label;
    }
}

TEST(EntityBridgeTest, IntegerConversionsTellNotANumberFromOutOfRange) {
    struct Case {
        const char* label;
        BencEntity value;
        int to32;
        int32_t value32;
        int to64;
        int64_t value64;
    };
    // Result 1 means no number, 2 a number that does not fit. 4294967296 is 2^32, so it gives 2
    // for 32 bits and converts for 64; twenty nines pass the 64-bit limit and give 2 for both.
    const Case cases[] = {
        {"4294967296", Text("4294967296"), 2, 0, 0, 4294967296LL},
        {"2147483647", Text("2147483647"), 0, 2147483647, 0, 2147483647},
        {"-2147483648", Text("-2147483648"), 0, INT32_MIN, 0, INT32_MIN},
        {"-2147483649", Text("-2147483649"), 2, 0, 0, -2147483649LL},
        {"beyond 64 bits", Text("99999999999999999999"), 2, 0, 2, 0},
        {"hex", Text("0x10"), 0, 16, 0, 16},
        {"blanks and sign", Text("  -12"), 0, -12, 0, -12},
        {"trailing text", Text("12abc"), 1, 0, 1, 0},
        {"no number", Text("abc"), 1, 0, 1, 0},
        {"empty", Text(""), 1, 0, 1, 0},
        {"integer", Int(5000000000LL), 2, 0, 0, 5000000000LL},
        {"small integer", Int(-7), 0, -7, 0, -7},
        {"boolean", Bool(true), 1, 0, 1, 0},
        {"dictionary", Parsed("{}"), 1, 0, 1, 0},
    };
    for (const Case& c : cases) {
        int32_t out32 = 0;
        int64_t out64 = 0;
        EXPECT_EQ(EntityBridge::ToInt32(c.value, &out32), c.to32) << c.label;
        EXPECT_EQ(EntityBridge::ToInt64(c.value, &out64), c.to64) << c.label;
        if (c.to32 == 0) {
            EXPECT_EQ(out32, c.value32) << c.label;
        }
        if (c.to64 == 0) {
            EXPECT_EQ(out64, c.value64) << c.label;
        }
        // A conversion that fails leaves the output alone.
        if (c.to32 != 0) {
            // A value written before the failure was noticed would show here, such as 12 for
            // "12abc".
            EXPECT_EQ(out32, 0) << c.label;
        }
        // 1 becomes 3 and 2 becomes 4, the codes a change's issues carry for a wrong form and for
        // a value out of range.
        EXPECT_EQ(EntityBridge::CheckInt32(c.value), c.to32 == 0   ? 0
                                                     : c.to32 == 2 ? 4
                                                                   : 3)
            << c.label;
        EXPECT_EQ(EntityBridge::CheckInt64(c.value), c.to64 == 0   ? 0
                                                     : c.to64 == 2 ? 4
                                                                   : 3)
            << c.label;
    }
}

TEST(EntityBridgeTest, ToTextWritesScalarsAndRefusesContainersDoublesAndNull) {
    struct Case {
        const char* label;
        BencEntity value;
        int result;
        const char* text;
    };
    // A null text marks the refused values, whose output must keep what it held. The empty kind is
    // not JSON's null: it converts to "", while null is refused.
    const Case cases[] = {
        {"empty kind", BencEntity(), 0, ""},
        {"integer", Int(-42), 0, "-42"},
        {"large integer", Int(INT64_MAX), 0, "9223372036854775807"},
        {"text", Text("caf\xc3\xa9"), 0, "caf\xc3\xa9"},
        {"true", Bool(true), 0, "true"},
        {"false", Bool(false), 0, "false"},
        {"list", Parsed("[\"a\"]"), 1, nullptr},
        {"dictionary", Parsed("{\"a\":1}"), 1, nullptr},
        {"double", Parsed("2.5"), 1, nullptr},
        {"null", Parsed("null"), 1, nullptr},
    };
    for (const Case& c : cases) {
        std::string out = "unchanged";
        EXPECT_EQ(EntityBridge::ToText(c.value, &out), c.result) << c.label;
        EXPECT_EQ(out, c.text != nullptr ? c.text : "unchanged") << c.label;
        EXPECT_EQ(EntityBridge::CheckText(c.value), c.result == 0 ? 0 : 3) << c.label;
    }
}

// The REST readers read boolean texts as the schema converts them.
TEST(EntityBridgeTest, TheRestReaderSharesTheBooleanTexts) {
    for (const char* text : {"TRUE", "1", "False", "0", "yes", "on", ""}) {
        BencEntity value = Text(text);
        bool schema = false;
        const int converted = EntityBridge::ToBool(value, &schema);
        BencodedDict params;
        params.SetText("flag", text);
        bool read = false;
        const ParamReadResult result = SyncApiCommon::ReadBool("flag", params, &read);
        // The two readers are held against each other, not against a fixed answer: "yes", "on" and
        // "" must fail in both or in neither.
        EXPECT_EQ(result == kParamRead, converted == 0) << text;
        if (converted == 0) {
            EXPECT_EQ(read, schema) << text;
        }
    }
}

// A schema of a small object: "name" text, "size" 32-bit number, "id" that
// no change may set, "locked" boolean that the object refuses while it is
// busy; "token" is accepted and ignored.
class TestSchema : public EntityBridge {
public:
    class Field : public FieldDefinition {
    public:
        Field(const char* name, int32_t kind, int32_t access)
            : FieldDefinition(name, kind, access) {}
        // Picks the check by the field's kind; text is the default, so a kind added to the enum is
        // checked as text until it has its own case.
        int ValidateValue(const BencEntity& value) const override {
            switch (kind()) {
                case kBool:
                    return CheckBool(value);
                case kInt32:
                    return CheckInt32(value);
                default:
                    return CheckText(value);
            }
        }
    };

    // The numbers 2 and 3 are access values that let a change set the field. With 1 it may not: a
    // change to "id" is reported as issue 2.
    TestSchema() {
        AddField(std::make_shared<Field>("name", kText, 2));
        AddField(std::make_shared<Field>("size", kInt32, 3));
        AddField(std::make_shared<Field>("id", kText, 1));
        AddField(std::make_shared<Field>("locked", kBool, 2));
        // Stored under another key than its own name.
        AddField("alias", std::make_shared<Field>("name", kText, 2));
    }

    // An ignored key raises no unknown-field issue, and the object is not asked about it either.
    bool IsIgnoredKey(const std::string& name) const override { return name == "token"; }
    // Returns 1 to refuse, which ValidateChange reports as issue 5. The value is converted first
    // because it may arrive as text: while busy, "TRUE" is refused just as true is, and false is
    // let through. The name is noted before the decision, so accepted fields are recorded too.
    int ValidateField(const std::string& name, const BencEntity& value) const override {
        asked.push_back(name);
        bool locked = false;
        return busy && name == "locked" && ToBool(value, &locked) == 0 && locked ? 1 : 0;
    }

    bool busy = false;
    // Mutable because the const ValidateField writes to it.
    mutable std::vector<std::string> asked;
};

TEST(EntityBridgeTest, FieldLookupsAnswerByNameKindAndAccess) {
    TestSchema schema;
    EXPECT_TRUE(schema.HasField("name"));
    EXPECT_FALSE(schema.HasField("missing"));
    EXPECT_FALSE(schema.HasField(nullptr));
    EXPECT_TRUE(schema.HasFieldOfKind("size", kInt32));
    EXPECT_FALSE(schema.HasFieldOfKind("size", kText));
    EXPECT_FALSE(schema.HasFieldOfKind("missing", kText));
    // The definition under "alias" carries another name.
    EXPECT_TRUE(schema.HasField("alias"));
    // The kind does match here; the definition's own name, "name", differs from the key, and that
    // alone makes the answer false.
    EXPECT_FALSE(schema.HasFieldOfKind("alias", kText));
    EXPECT_EQ(schema.GetFieldAccess("size"), 3);
    EXPECT_EQ(schema.GetFieldAccess("id"), 1);
    // 0 stands for an unknown field; the schema gives no field that access.
    EXPECT_EQ(schema.GetFieldAccess("missing"), 0);
}

TEST(EntityBridgeTest, ValidateChangeChecksValuesFirstAndTheObjectOnlyWhenAllPass) {
    struct Case {
        const char* label;
        const char* change;
        bool busy;
        int result;
        std::vector<EntityBridge::Issue> issues;
        std::vector<std::string> asked;
    };
    // An issue is a code and a field: 1 unknown, 2 not settable, 3 wrong form, 4 out of range, 5
    // refused by the object. The result is 5 whenever there are issues, whatever their codes.
    // Issues and questions are expected in the order of the keys, not of the JSON: "zzz" is
    // written first but reported after "id".
    const Case cases[] = {
        {"acceptable change",
         R"({"name":"a","size":"12","token":"t"})",
         false,
         0,
         {},
         {"name", "size"}},
        {"unknown and unsettable fields, both reported, the object not asked",
         R"({"zzz":1,"id":"x","name":"ok"})",
         false,
         5,
         {{2, "id"}, {1, "zzz"}},
         {}},
        {"values of the wrong form or out of range",
         R"({"locked":"maybe","size":"4294967296"})",
         false,
         5,
         {{3, "locked"}, {4, "size"}},
         {}},
        {"a text field refuses a list", R"({"name":["a"]})", false, 5, {{3, "name"}}, {}},
        {"the object refuses a value while busy",
         R"({"locked":"TRUE","name":"n"})",
         true,
         5,
         {{5, "locked"}},
         {"locked", "name"}},
        {"the same value passes while idle", R"({"locked":"TRUE"})", false, 0, {}, {"locked"}},
        {"an empty change passes", R"({})", true, 0, {}, {}},
    };
    for (const Case& c : cases) {
        // A new schema for each case, so that the recorded questions are this case's alone.
        TestSchema schema;
        schema.busy = c.busy;
        // Holds an old entry to show that the list is emptied even when the change passes.
        std::vector<EntityBridge::Issue> issues = {{9, "stale"}};
        EXPECT_EQ(schema.ValidateChange(Parsed(c.change), &issues), c.result) << c.label;
        EXPECT_EQ(issues, c.issues) << c.label;
        // After a refused value this must be empty. In the busy case it holds "name" as well,
        // since a refusal by the object does not end the questions.
        EXPECT_EQ(schema.asked, c.asked) << c.label;
    }
}

TEST(EntityBridgeTest, AChangeThatIsNoDictionaryIsRefused) {
    TestSchema schema;
    std::vector<EntityBridge::Issue> issues;
    // Declared before the call, because a change that is not a dictionary raises a soft assert on
    // top of the result 5.
    ExpectSoftAssert expected("entity_bridge.cc");
    EXPECT_EQ(schema.ValidateChange(Parsed("[1,2]"), &issues), 5);
    EXPECT_FALSE(issues.empty());
}

}  // namespace
