/*
 * Checks how bencoded lists of name and value pairs become an AgentTags set, how that set is
 * stored, compared and merged, and how callbacks watch a tag through a regular expression. The tag
 * tests build a list with AddTag, pass it through AgentTags::Load, which returns a success flag
 * with the tags, and look at the result with FindTag. The callback tests share a fixture that
 * holds a fresh TagCallbackList and records each answer in order. Some tests read the log from
 * standard error, so logging must be set up before any of them runs.
 */
#include "sync/core/agent_tags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/logging/log_file.h"
#include "sync/logging/pnlog.h"
#include "sync/util/benc_entity.h"
#include "sync/util/sync_serializer.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Log lines reach standard error while no log file is open.
class LogToStderr : public testing::Environment {
public:
    void SetUp() override {
        DebugOptions::Create();
        InitLogFile();
    }
};
// The variable exists only so that the call runs during static initialisation, before the tests
// start. GoogleTest takes ownership of the environment and deletes it.
const auto* const kLogEnvironment = testing::AddGlobalTestEnvironment(new LogToStderr);

// A null name or value, or a negative time, leaves that key out of the dictionary, which is how
// the tests build incomplete elements.
BencodedDict* AddTag(BencodedList& list, const char* name, const char* value,
                     int64_t modified = -1) {
    BencodedDict* d = list.AppendDict();
    if (name) d->SetText("name", name);
    if (value) d->SetText("value", value);
    if (modified >= 0) d->SetInt64("modified", modified);
    return d;
}

TEST(AgentTagsTest, LoadTakesValidListsWhole) {
    BencodedList list;
    AddTag(list, "site", "eu");
    auto [ok, tags] = AgentTags::Load(list);
    ASSERT_TRUE(ok);
    ASSERT_EQ(tags.Size(), 1u);
    EXPECT_EQ(tags.FindTag("site").value, "eu");
    // A tag without a "modified" key loads with time 0, the value that Merge later treats as
    // unknown.
    EXPECT_EQ(tags.FindTag("site").modified, 0);

    // An empty list is valid input: it loads successfully as an empty set, so callers must look at
    // the flag to tell it from a refused list.
    auto [empty_ok, empty] = AgentTags::Load(BencodedList());
    EXPECT_TRUE(empty_ok);
    EXPECT_TRUE(empty.Empty());
}

TEST(AgentTagsTest, LoadRefusesTheWholeListForOneBadElement) {
    // In the first three rows a good element comes before the bad one, so tags that were already
    // read must be dropped too. The lambdas capture nothing, which lets them convert to plain
    // function pointers.
    struct Case {
        const char* what;
        void (*fill)(BencodedList&);
    } cases[] = {
        {"empty value",
         [](BencodedList& l) {
             AddTag(l, "a", "1");
             AddTag(l, "site", "");
         }},
        {"missing name",
         [](BencodedList& l) {
             AddTag(l, "a", "1");
             AddTag(l, nullptr, "x");
         }},
        {"not a dictionary",
         [](BencodedList& l) {
             AddTag(l, "site", "eu");
             l.AppendInt(5);
         }},
        {"name not a string", [](BencodedList& l) { l.AppendDict()->SetInt("name", 3); }},
    };
    for (const auto& c : cases) {
        BencodedList list;
        c.fill(list);
        auto [ok, tags] = AgentTags::Load(list);
        EXPECT_FALSE(ok) << c.what;
        EXPECT_TRUE(tags.Empty()) << c.what;
    }
}

// A repeated name with the same value changes nothing, so the first time, 5, stays. With a
// different value the later element replaces both value and time, giving "2" and 9.
TEST(AgentTagsTest, DuplicateNamesKeepFirstOfEqualValuesAndLastOfDifferentOnes) {
    BencodedList same;
    AddTag(same, "a", "1", 5);
    AddTag(same, "a", "1", 9);
    EXPECT_EQ(AgentTags::Load(same).second.FindTag("a").modified, 5);

    BencodedList differ;
    AddTag(differ, "a", "1", 5);
    AddTag(differ, "a", "2", 9);
    auto tags = AgentTags::Load(differ).second;
    EXPECT_EQ(tags.FindTag("a").value, "2");
    EXPECT_EQ(tags.FindTag("a").modified, 9);
}

TEST(AgentTagsTest, StoredFormKeepsKeyOrderAndLow32BitTimes) {
    BencodedList list;
    AddTag(list, "zone", "b", 1700000000);
    // Needs 33 bits: the stored form keeps the low 32, so 0x100000005 is written as i5e.
    AddTag(list, "site", "eu", 0x100000005LL);
    AgentTags tags = AgentTags::Load(list).second;
    SyncSerializer out;
    tags.Serialize(out);
    std::string text;
    out.CopyTo(&text);
    // Compared byte for byte, so it also fixes the order of the keys in each dictionary: name,
    // value, modified. "site" comes before "zone" although it was added second.
    EXPECT_EQ(text,
              "4:tagsl"
              "d4:name4:site5:value2:eu8:modifiedi5ee"
              "d4:name4:zone5:value1:b8:modifiedi1700000000ee"
              "e");
}

TEST(AgentTagsTest, BencodedFormRoundTripsThroughLoad) {
    BencodedList list;
    AddTag(list, "b", "2", 7);
    AddTag(list, "a", "1", 3);
    AgentTags tags = AgentTags::Load(list).second;
    BencodedList out = tags.ToBencoding();
    ASSERT_EQ(out.GetCount(), 2u);
    EXPECT_EQ(out.GetDictAt(0)->GetText("name"), "a");
    // The time is held as a 64-bit integer entity here, unlike the stored form above, which cuts
    // it to 32 bits.
    EXPECT_EQ(out.GetDictAt(0)->Find("modified")->GetType(), BENC_INT64);
    auto again = AgentTags::Load(out);
    ASSERT_TRUE(again.first);
    EXPECT_TRUE(again.second.Equals(tags));
    // Checked separately because Equals ignores times and would not notice a lost one.
    EXPECT_EQ(again.second.FindTag("b").modified, 7);
}

TEST(AgentTagsTest, EqualityIgnoresTimesButNotValuesOrCount) {
    BencodedList a, b, c, d;
    AddTag(a, "x", "1", 1);
    AddTag(b, "x", "1", 99);
    AddTag(c, "x", "2", 1);
    // Holds the same "x" as the first list plus one more tag, so only a comparison of the counts
    // can tell the two apart.
    AddTag(d, "x", "1", 1);
    AddTag(d, "y", "1", 1);
    AgentTags ta = AgentTags::Load(a).second;
    EXPECT_TRUE(ta.Equals(AgentTags::Load(b).second));
    EXPECT_FALSE(ta.Equals(AgentTags::Load(c).second));
    EXPECT_FALSE(ta.Equals(AgentTags::Load(d).second));
}

TEST(AgentTagsTest, MergeStampsUnknownTimesAndKeepsUnchangedTags) {
    BencodedList mine, theirs;
    AddTag(mine, "keep", "1", 10);
    // Same value but time 0: the merge must keep the known time 10 and not overwrite it with the
    // unknown one.
    AddTag(theirs, "keep", "1", 0);
    AddTag(theirs, "new", "v", 0);
    AgentTags tags = AgentTags::Load(mine).second;
    tags.Merge(AgentTags::Load(theirs).second);
    EXPECT_EQ(tags.FindTag("keep").modified, 10);
    // The tag arrived with time 0 and gets a fresh stamp. The bound is loose because the exact
    // value depends on when the test runs.
    EXPECT_GT(tags.FindTag("new").modified, 1600000000);
}

TEST(AgentTagsTest, MissingTagIsLoggedAndEmpty) {
    AgentTags tags;
    CaptureStderr();
    // A missing name yields a reference to an empty tag, not an error, so callers can read its
    // value without a check. The log line is the only sign of the miss.
    const AgentTag& tag = tags.FindTag("nothere");
    std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("Not found tag nothere"), std::string::npos);
    EXPECT_TRUE(tag.name.empty());
    EXPECT_TRUE(tag.value.empty());
}

struct CallbackFixture : testing::Test {
    TagCallbackList list;
    std::vector<int> calls;  // 1 true, 0 false
    // The returned function holds a pointer to the fixture, so it may be called only while the
    // fixture lives.
    std::function<void(bool)> Recorder() {
        return [this](bool m) { calls.push_back(m ? 1 : 0); };
    }
};

TEST_F(CallbackFixture, RegistrationAddsUpdatesAndRefuses) {
    CaptureStderr();
    EXPECT_TRUE(list.SetTagCallback(kPauseIfTagKey, "site", "eu.*", Recorder()));
    std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("Tag callback added. Key: pause_if, tag: site, condition: eu.*"),
              std::string::npos);

    CaptureStderr();
    // The same key, tag and condition again is refused without a log line, even though the
    // callback passed is a new one.
    EXPECT_FALSE(list.SetTagCallback(kPauseIfTagKey, "site", "eu.*", Recorder()));
    EXPECT_EQ(GetCapturedStderr().find("Tag callback"), std::string::npos);

    CaptureStderr();
    // The key identifies the entry, so a new condition under it replaces the old one instead of
    // adding a second entry.
    EXPECT_TRUE(list.SetTagCallback(kPauseIfTagKey, "site", "us.*", Recorder()));
    log = GetCapturedStderr();
    EXPECT_NE(
        log.find("Tag callback updated. Key: pause_if, tag: site -> site, condition: eu.* -> us.*"),
        std::string::npos);

    CaptureStderr();
    // A lone "(" does not compile as a regular expression. It must be refused before the stored
    // entry is touched, as the last check of this test shows.
    EXPECT_FALSE(list.SetTagCallback(kPauseIfTagKey, "site", "(", Recorder()));
    log = GetCapturedStderr();
    EXPECT_NE(log.find("Invalid regex for tags ("), std::string::npos);
    EXPECT_FALSE(list.SetTagCallback(kPauseIfTagKey, "", "x", Recorder()));
    EXPECT_FALSE(list.SetTagCallback(kPauseIfTagKey, "site", "", Recorder()));

    // The refused calls left the stored entry as it was.
    list.CheckTagCallback(AgentTag{"site", "us-east", 0});
    // "us-east" matches "us.*" but not "eu.*", so a single true proves that the updated condition
    // is still in force.
    EXPECT_EQ(calls, (std::vector<int>{1}));
}

TEST_F(CallbackFixture, ChecksAreFullMatchesOfTheWatchedTagOnly) {
    ASSERT_TRUE(list.SetTagCallback(kPauseIfTagKey, "site", "eu.*", Recorder()));
    // A watched tag that does not match is reported as false, while other tags cause no call. "us"
    // and "xeu" follow each other and both report false, so an unchanged answer is told again.
    struct Case {
        AgentTag tag;
        std::vector<int> expect;
    } cases[] = {
        {{"site", "eu-west", 0}, {1}}, {{"site", "us", 0}, {0}},
        {{"site", "xeu", 0}, {0}},  // a search would match; a full match does not
        {{"zone", "eu", 0}, {}},       {{"", "eu", 0}, {}},
    };
    for (const auto& c : cases) {
        calls.clear();
        list.CheckTagCallback(c.tag);
        EXPECT_EQ(calls, c.expect) << c.tag.name << "=" << c.tag.value;
    }
}

TEST_F(CallbackFixture, AbsentTagMatchesOnlyConditionsThatAcceptEmpty) {
    ASSERT_TRUE(list.SetTagCallback("any", "site", ".*", Recorder()));
    ASSERT_TRUE(list.SetTagCallback("eu", "site", "eu.*", Recorder()));
    // An absent tag is tested as empty text: ".*" accepts it and answers true, "eu.*" does not and
    // answers false.
    list.CheckAbsentTag("site");
    // Key order: "any" then "eu".
    EXPECT_EQ(calls, (std::vector<int>{1, 0}));
}

TEST_F(CallbackFixture, RemoveTellsFalseOnceAndForgetsTheEntry) {
    ASSERT_TRUE(list.SetTagCallback(kPauseIfTagKey, "site", "eu.*", Recorder()));
    list.RemoveTagCallback(kPauseIfTagKey);
    // The entry is already gone, so the second removal finds nothing and makes no call.
    list.RemoveTagCallback(kPauseIfTagKey);
    EXPECT_EQ(calls, (std::vector<int>{0}));
    EXPECT_EQ(list.Size(), 0u);
    list.CheckTagCallback(AgentTag{"site", "eu", 0});
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(CallbackFixture, TagNamesAreDistinctAndTheEmptyTagCallsNothing) {
    ASSERT_TRUE(list.SetTagCallback("k1", "site", "a", Recorder()));
    ASSERT_TRUE(list.SetTagCallback("k2", "site", "b", Recorder()));
    ASSERT_TRUE(list.SetTagCallback("k3", "zone", "c", Recorder()));
    EXPECT_EQ(list.GetTagNames(), (std::set<std::string>{"site", "zone"}));
    AgentTags none;
    // FindTag on an empty set returns the nameless tag. Checking it calls nothing, unlike
    // CheckAbsentTag, which takes the name and does report.
    list.CheckTagCallback(none.FindTag("site"));
    EXPECT_TRUE(calls.empty());
}

TEST_F(CallbackFixture, CallbackMayRemoveItsOwnEntryDuringACheck) {
    // The removal's false runs this same lambda again, which calls RemoveTagCallback once more.
    // That inner call must find the entry already gone, or the recursion would not end.
    ASSERT_TRUE(list.SetTagCallback("k", "site", ".*", [this](bool m) {
        calls.push_back(m ? 1 : 0);
        list.RemoveTagCallback("k");
    }));
    list.CheckTagCallback(AgentTag{"site", "x", 0});
    // The check's true, then the removal's false.
    EXPECT_EQ(calls, (std::vector<int>{1, 0}));
    EXPECT_EQ(list.Size(), 0u);
}

}  // namespace
