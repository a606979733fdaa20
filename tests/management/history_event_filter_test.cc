/*
 * Feeds a filter its two kinds of configuration, mask texts and lists of error overrides, and
 * checks which level a history event leaves with, 0 meaning that it is stopped. The main test is a
 * table: each row builds a fresh filter, sets the level, parses the base and override texts, then
 * the error lists, and checks one event. The other tests cover refused mask texts, where earlier
 * masks have to survive, and error lists with unusable items.
 */
#include "sync/management/history_event_filter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sync/management/history_reporter.h"
#include "sync/util/benc_entity.h"
#include "sync/util/benc_json.h"
#include "tests/support/soft_assert.h"

namespace {

HistoryEvent Event(int32_t type, int32_t level, int32_t code) {
    BencodedDict data;
    return HistoryEvent(type, 1000, level, code, "m", "s", data);
}

// The list a JSON text holds; empty when it holds none.
BencodedList Errors(const std::string& json) {
    BencodedList out;
    // The list found below belongs to the local parser result, so it is copied into the returned
    // object before that result is destroyed.
    if (json.empty()) return out;
    BencJson parsed(json.data(), json.size());
    if (parsed.Succeeded() && parsed.GetResult().GetCount() > 0)
        if (const BencodedList* list = parsed.GetResult().GetAt(0)->AsList()) out.CopyFrom(*list);
    return out;
}

struct CheckCase {
    const char* name;
    int32_t level;
    std::string base;
    std::string override_text;
    std::string base_errors;
    std::string override_errors;
    int32_t type;
    int32_t event_level;
    int32_t code;
    // The level Check answers with, which differs from event_level when an error list remaps the
    // code.
    int32_t expected;
};

TEST(HistoryEventFilterTest, TheFiltersAnswersFollowTheirTexts) {
    const std::string tracker_warning = R"([{"e":"SE_NO_TRACKER_CONNECTION","t":2}])";
    const std::string tracker_dropped = R"([{"e":"SE_NO_TRACKER_CONNECTION","t":0}])";
    // After the semicolon each type has two bits, the lower for wanted and the upper for unwanted,
    // with 15 types to a word. Type 12 has bits 24 and 25: 33554432 is 2^25 and stops it, and
    // 16777216 is 2^24 and lets an override bring it back. Type 44 falls in word 2 (44 / 15) at
    // place 14, so its unwanted bit is 29, or 536870912. Before the semicolon, the word's position
    // gives the level, starting at 1.
    const CheckCase cases[] = {
        {"empty texts pass by level", 5, "", "", "", "", 44, 5, 7, 5},
        {"level 0 passes nothing", 0, "", "", "", "", 1, 1, 0, 0},
        {"level 3 stops trace", 3, "", "", "", "", 1, 4, 0, 0},
        {"level 3 stops file events", 3, "", "", "", "", 1, 5, 0, 0},
        {"level 3 keeps info", 3, "", "", "", "", 1, 3, 0, 3},
        {"type 12 unwanted", 5, ";33554432", "", "", "", 12, 3, 0, 0},
        {"type 13 still wanted", 5, ";33554432", "", "", "", 13, 3, 0, 3},
        {"override wants type 12 again", 5, ";33554432", ";16777216", "", "", 12, 3, 0, 3},
        {"override alone unwants type 12", 5, "", ";33554432", "", "", 12, 3, 0, 0},
        {"type 44 beyond the words passes", 5, ";0,0", "", "", "", 44, 3, 0, 3},
        {"type 44 bit 14 of word 2", 5, ";0,0,536870912", "", "", "", 44, 3, 0, 0},
        {"level 4 network masked", 5, "0,0,0,8;", "", "", "", 1, 4, 2, 0},
        {"level 4 general not masked", 5, "0,0,0,8;", "", "", "", 1, 4, 1, 4},
        {"level 3 code 1 masked", 5, "0,0,2;", "", "", "", 1, 3, 1, 0},
        {"level 3 code 0 not masked", 5, "0,0,2;", "", "", "", 1, 3, 0, 3},
        {"hex and octal read as 8", 5, "0,0,0,0x8;", "0,0,0,010;", "", "", 1, 4, 2, 0},
        {"error kept as warning", 2, "", "", "", tracker_warning, 1, 1, 11, 2},
        {"error as warning over level 1", 1, "", "", "", tracker_warning, 1, 1, 11, 0},
        {"error dropped", 5, "", "", tracker_dropped, "", 1, 1, 11, 0},
        {"override error level wins", 5, "", "", tracker_dropped, tracker_warning, 1, 1, 11, 2},
        {"other error stays an error", 5, "", "", "", tracker_warning, 1, 1, 12, 1},
        {"warnings are not remapped", 5, "", "", "", tracker_dropped, 1, 2, 11, 2},
    };
    for (const CheckCase& c : cases) {
        HistoryEventFilter filter;
        filter.SetLevel(c.level);
        filter.Parse(c.base, c.override_text);
        const BencodedList base = Errors(c.base_errors), over = Errors(c.override_errors);
        // An empty text in the table means that no list is given at all, which is passed as null
        // and not as an empty list.
        filter.ParseErrors(c.base_errors.empty() ? nullptr : &base,
                           c.override_errors.empty() ? nullptr : &over);
        EXPECT_EQ(c.expected, filter.Check(Event(c.type, c.event_level, c.code))) << c.name;
    }
}

TEST(HistoryEventFilterTest, MalformedTextsKeepTheMasksAsTheyWere) {
    struct Bad {
        const char* text;
        bool keeps_types;  // the levels part read, the types part did not
    };
    // 1073741824 is 2^30, one past the 30 bits a word can use, and it is refused in either half of
    // the text.
    const Bad cases[] = {
        {"1,2", false},
        {"a;b;c", false},
        {"0,0,abc;4", false},
        {"0,0,1073741824;4", false},
        {"0,0,-1;4", false},
        {"0,0,8;x", true},
        {"0,0,8;1073741824", true},
    };
    for (const Bad& c : cases) {
        HistoryEventFilter filter;
        filter.Parse("0,0,2;8", "");
        // Masks keep just the unwanted bits, packed together: 2 is the upper bit of the first pair
        // and becomes 1, while 8 is the upper bit of the second pair and becomes 2.
        ASSERT_EQ(1u, filter.GetLevelMask(3));
        ASSERT_EQ(std::vector<uint32_t>{2}, filter.GetTypeMasks());
        {
            ExpectSoftAssert refused("sync/management/history_event_filter.cc");
            filter.Parse(c.text, "");
        }
        EXPECT_EQ(std::vector<uint32_t>{2}, filter.GetTypeMasks()) << c.text;
        // A types part that fails leaves the levels the text gave.
        EXPECT_EQ(c.keeps_types ? 2u : 1u, filter.GetLevelMask(3)) << c.text;
    }
    HistoryEventFilter filter;
    // An empty word and "-0" both read as zero and raise no complaint, unlike the "-1" above.
    filter.Parse("0,,2;", "-0,0;");
    EXPECT_EQ(1u, filter.GetLevelMask(3));
}

TEST(HistoryEventFilterTest, ErrorListsSkipWhatTheyCannotRead) {
    const BencodedList list = Errors(
        R"([1, {"e":"NO_SUCH_CODE","t":1}, {"e":"SE_NO_TRACKER_CONNECTION","t":3},
            {"e":"SE_NO_TRACKER_CONNECTION"}, "text"])");
    HistoryEventFilter filter;
    filter.ParseErrors(&list, nullptr);
    // The number, the unknown code and the plain text leave no entry. The two items that name the
    // known code leave a single one, at level 0, which drops the error.
    ASSERT_EQ(1u, filter.GetErrorLevels().size());
    EXPECT_EQ(0, filter.GetErrorLevels().at(11));
    // Each call replaces the earlier overrides, so two null lists clear them.
    filter.ParseErrors(nullptr, nullptr);
    EXPECT_TRUE(filter.GetErrorLevels().empty());
}

}  // namespace
