// The usage counters as the state file keeps them, and the bounds on what a
// page can make the statistics hold.
#include <gtest/gtest.h>

#include <string>

#include "sync/core/desktop/stat.h"
#include "sync/util/benc_entity.h"
#include "sync/util/sync_serializer.h"

namespace {

BencodedDict Parsed(const std::string& bencoded) {
    return BencodedDict(ByteVector(bencoded.begin(), bencoded.end()));
}

// The state as written after loading `state`.
BencodedDict RoundTrip(const std::string& state) {
    Stat::Reset();
    Stat::Load(Parsed(state));
    SyncSerializer out;
    out.AppendRaw("d", 1);
    Stat::Save(out);
    out.AppendRaw("e", 1);
    ByteVector bytes;
    out.CopyTo(&bytes);
    return BencodedDict(bytes);
}

TEST(UsageStatistics, CountersTotalsAndOtherKeysSurviveTheStateFile) {
    const BencodedDict saved = RoundTrip(
        "d4:statd6:directi7e1:li3e4:ssfdi2e16:totalUploadBytesi10e18:totalDownloadDytesi20e"
        "12:randomNumberi42e19:firstEngagementTimei1700000000ee2:zzi1ee");
    ASSERT_TRUE(saved.IsDict());
    const BencodedDict* stat = saved.GetDict("stat");
    ASSERT_NE(stat, nullptr);
    EXPECT_EQ(stat->GetInt64("direct"), 7);
    EXPECT_EQ(stat->GetInt64("l"), 3);
    EXPECT_EQ(stat->GetInt64("ssfd"), 2);
    EXPECT_EQ(stat->GetInt64("relay", -1), 0);
    EXPECT_EQ(stat->GetInt64("totalUploadBytes"), 10);
    EXPECT_EQ(stat->GetInt64("totalDownloadDytes"), 20);
    EXPECT_EQ(stat->GetInt64("randomNumber"), 42);
    EXPECT_EQ(stat->GetInt64("firstEngagementTime"), 1700000000);
    ASSERT_NE(stat->GetDict("refs"), nullptr);
    EXPECT_NE(stat->GetDict("refs")->GetList("peers"), nullptr);
    // A key of a fuller build is written back as it was.
    EXPECT_EQ(saved.GetInt64("zz"), 1);
    EXPECT_EQ(Stat::GetTotalUploaded(), 10u);
    EXPECT_EQ(Stat::GetTotalDownloaded(), 20u);
    EXPECT_EQ(Stat::GetDirectBytes(), 7u);
}

TEST(UsageStatistics, AnOlderStateSplitsWhatWasMovedEvenly) {
    struct Case {
        const char* state;
        uint64_t each;
        uint64_t direct;
    } const cases[] = {
        {"d4:statd4:datai101eee", 50, 0},
        {"d4:statd6:directi30e5:relayi10eee", 20, 30},
        {"d11:directTotali9e10:relayTotali4ee", 0, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        const BencodedDict saved = RoundTrip(c.state);
        EXPECT_EQ(Stat::GetTotalUploaded(), c.each);
        EXPECT_EQ(Stat::GetTotalDownloaded(), c.each);
        EXPECT_EQ(Stat::GetDirectBytes(), c.direct);
        ASSERT_NE(saved.GetDict("stat"), nullptr);
        EXPECT_EQ(saved.GetDict("stat")->GetInt64("direct"), static_cast<int64_t>(c.direct));
    }
}

TEST(UsageStatistics, AStoredNumberOutOfTheDrawsRangeIsNotTaken) {
    const BencodedDict saved = RoundTrip("d4:statd12:randomNumberi123456eee");
    ASSERT_NE(saved.GetDict("stat"), nullptr);
    const int64_t number = saved.GetDict("stat")->GetInt64("randomNumber", -1);
    EXPECT_GE(number, 0);
    EXPECT_LT(number, 100);
}

TEST(UsageStatistics, NamesAPageGivesAreNeverCountedAndTheProgramsStayFew) {
    Stat::Reset();
    for (int i = 0; i < 1000; ++i)
        Stat::SendPageEvent("page" + std::to_string(i), "x", nullptr, false);
    EXPECT_EQ(Stat::GetEventCount("page1", "x"), 0u);
    const uint64_t before = Stat::GetEventCount("syncMD", "connect");
    Stat::SendEvent("syncMD", "connect");
    EXPECT_EQ(Stat::GetEventCount("syncMD", "connect"), before + 1);
    // Even a caller that made up names could not grow the counts past the
    // bound; a name counted already keeps counting.
    for (size_t i = 0; i < 3 * Stat::kMaxCountedNames; ++i) {
        const std::string name = "made" + std::to_string(i);
        Stat::SendEvent(name.c_str(), "up");
    }
    EXPECT_EQ(Stat::GetEventCount(("made" + std::to_string(3 * Stat::kMaxCountedNames - 1)).c_str(),
                                  "up"),
              0u);
    Stat::SendEvent("syncMD", "connect");
    EXPECT_EQ(Stat::GetEventCount("syncMD", "connect"), before + 2);
    Stat::CancelPending();
}

}  // namespace
