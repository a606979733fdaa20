/*
 * Drives SpeedScheduler through a fake host whose clock, pause flags and rates are plain fields. A
 * typical test turns JSON text into a rule list, hands it to SetRules, moves the clock, ticks once
 * and reads what the scheduler wrote into the host. Rules reach the host at a tick, while Disable
 * and the global limit setters, with the schedule off, are expected to act without one. The host
 * also counts calls, which tells a repeated write of the same value from no write.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sync/management/speed_scheduler.h"
#include "sync/util/benc_json.h"
#include "sync/util/sync_serializer.h"

namespace {

// The core as the schedule sees it, with a clock the test sets.
class FakeScheduleHost : public ScheduleHost {
public:
    bool LocalTime(int* weekday, int* hour) override {
        *weekday = this->weekday;
        *hour = this->hour;
        return true;
    }
    bool IsUploadPaused() override { return upload_paused; }
    void SetUploadPaused(bool paused) override { upload_paused = paused; }
    bool IsDownloadPaused() override { return download_paused; }
    void SetDownloadPaused(bool paused) override { download_paused = paused; }
    bool IsSchedulePauseSet() override { return schedule_paused; }
    // Counts calls, not transitions: setting the same value again still raises pause_changes, so
    // an unchanged count proves the scheduler stayed silent.
    void SetSchedulePause(bool paused) override {
        schedule_paused = paused;
        ++pause_changes;
    }
    int32_t GetDownloadRate() override { return down_rate; }
    int32_t GetUploadRate() override { return up_rate; }
    // Both rates arrive in one call, so a direction that should keep its setting must be passed
    // its present value. A rate of 0 here means unlimited, unlike a 0 in a rule, which stops the
    // direction.
    void SetRates(int32_t download, int32_t upload) override {
        down_rate = download;
        up_rate = upload;
        ++rate_calls;
    }

    // Counts from Sunday as 0, while a rule's "day" counts from Monday as 0: weekday 3 here is
    // matched by "day":2.
    int weekday = 1;  // Monday
    int hour = 0;
    bool upload_paused = false;
    bool download_paused = false;
    bool schedule_paused = false;
    int pause_changes = 0;
    int32_t down_rate = 0;
    int32_t up_rate = 0;
    int rate_calls = 0;
};

// The parser's result is a list of top-level values, so the array in the text is element 0. It is
// copied out because the parser is local. Bad text records a failure and yields an empty list; an
// ASSERT could not be used, as it needs a void function.
BencodedList Rules(const std::string& json) {
    BencJson parsed(json.data(), json.size());
    EXPECT_TRUE(parsed.Succeeded()) << json;
    BencodedList out;
    if (parsed.Succeeded() && parsed.GetResult().GetCount() > 0) {
        if (const BencodedList* list = parsed.GetResult().GetAt(0)->AsList()) out.CopyFrom(*list);
    }
    return out;
}

class ScheduleTest : public testing::Test {
protected:
    void SetUp() override {
        // The test keeps its own reference so that it can set and read the same host the scheduler
        // writes to. The fixture is built anew for each test, so no rules or counters carry over.
        host_ = std::make_shared<FakeScheduleHost>();
        scheduler_.SetHost(host_);
    }
    // The tick at a weekday (Sunday 0) and hour.
    void TickAt(int weekday, int hour) {
        host_->weekday = weekday;
        host_->hour = hour;
        scheduler_.OnSecondsTick();
    }
    std::shared_ptr<FakeScheduleHost> host_;
    SpeedScheduler scheduler_;
};

TEST_F(ScheduleTest, ARuleLimitsItsHoursAndLeavesTheOthersUnlimited) {
    bool changed = false;
    ASSERT_TRUE(scheduler_.SetRules(
        Rules(R"([{"day":0,"start":9,"end":17,"down_limit":100,"up_limit":50}])"), &changed));
    EXPECT_TRUE(changed);
    EXPECT_TRUE(scheduler_.IsEnabled());
    // Monday is weekday 1 on the clock, row 0 of the table.
    struct Case {
        int weekday, hour;
        // The end hour is exclusive: 9 to 17 covers 9 through 16, and 17 is already unlimited.
        // Tuesday and Sunday show that the rule stays on its own day.
        int32_t down, up;
    } const cases[] = {{1, 8, 0, 0},  {1, 9, 100, 50}, {1, 16, 100, 50},
                       {1, 17, 0, 0}, {2, 10, 0, 0},   {0, 11, 0, 0}};
    for (const Case& c : cases) {
        // A value no rule uses, set before every tick, so an expected 0 proves that the scheduler
        // wrote it.
        host_->down_rate = host_->up_rate = 12345;
        TickAt(c.weekday, c.hour);
        EXPECT_EQ(host_->down_rate, c.down) << c.weekday << " " << c.hour;
        EXPECT_EQ(host_->up_rate, c.up) << c.weekday << " " << c.hour;
        EXPECT_FALSE(host_->schedule_paused);
    }
}

TEST_F(ScheduleTest, LimitsChangeOnlyAtANewHourOrAfterNewRules) {
    scheduler_.SetRules(Rules(R"([{"day":0,"start":0,"end":24,"down_limit":7,"up_limit":8}])"));
    TickAt(1, 3);
    EXPECT_EQ(host_->rate_calls, 1);
    TickAt(1, 3);
    EXPECT_EQ(host_->rate_calls, 1);
    // New rules make the next tick apply again although the hour is still 3.
    scheduler_.SetRules(Rules(R"([{"day":0,"start":0,"end":24,"down_limit":9,"up_limit":8}])"));
    TickAt(1, 3);
    EXPECT_EQ(host_->rate_calls, 2);
    EXPECT_EQ(host_->down_rate, 9);
    // Hour 4 has the same limits as hour 3, yet the new hour alone causes a call.
    TickAt(1, 4);
    EXPECT_EQ(host_->rate_calls, 3);
}

TEST_F(ScheduleTest, ZeroLimitsStopDirectionsAndBothPauseUntilAnHourWithALimit) {
    // The first rule names no limits, and a missing limit counts as zero, so hours 1 and 2 stop
    // both directions.
    scheduler_.SetRules(Rules(R"([{"day":2,"start":1,"end":3},
                                  {"day":2,"start":3,"end":4,"down_limit":0,"up_limit":20},
                                  {"day":2,"start":4,"end":5,"down_limit":30,"up_limit":0}])"));
    host_->down_rate = 500;
    host_->up_rate = 600;
    TickAt(3, 1);  // Wednesday
    EXPECT_TRUE(host_->schedule_paused);
    EXPECT_TRUE(host_->upload_paused);
    EXPECT_TRUE(host_->download_paused);
    // A stopped direction keeps its rate setting.
    EXPECT_EQ(host_->down_rate, 500);
    EXPECT_EQ(host_->up_rate, 600);
    // A second fully stopped hour must not set the pause again.
    TickAt(3, 2);
    EXPECT_EQ(host_->pause_changes, 1);
    TickAt(3, 3);
    EXPECT_FALSE(host_->schedule_paused);
    EXPECT_TRUE(host_->download_paused);
    EXPECT_FALSE(host_->upload_paused);
    EXPECT_EQ(host_->up_rate, 20);
    EXPECT_EQ(host_->down_rate, 500);
    TickAt(3, 4);
    EXPECT_FALSE(host_->download_paused);
    EXPECT_TRUE(host_->upload_paused);
    EXPECT_EQ(host_->down_rate, 30);
    // No rule covers hour 5, so the upload stop is lifted and both rates become 0, unlimited.
    TickAt(3, 5);
    EXPECT_FALSE(host_->upload_paused);
    EXPECT_EQ(host_->down_rate, 0);
    EXPECT_EQ(host_->up_rate, 0);
}

TEST_F(ScheduleTest, RulesOutsideTheTableAreRefusedAndEmptyRangesSkipped) {
    // The case with both limits -1 is no bad rule: it describes an unlimited hour, which equals an
    // empty table and so changes nothing. The accepted case must stay last, because all cases
    // share one scheduler and the others expect an empty table before and after.
    struct Case {
        const char* rule;
        bool changes;
    } const cases[] = {
        {R"({"day":7,"start":0,"end":1,"down_limit":5,"up_limit":5})", false},
        {R"({"day":-1,"start":0,"end":1,"down_limit":5,"up_limit":5})", false},
        {R"({"day":0,"start":-1,"end":1,"down_limit":5,"up_limit":5})", false},
        {R"({"day":0,"start":23,"end":25,"down_limit":5,"up_limit":5})", false},
        {R"({"day":0,"start":5,"end":5,"down_limit":5,"up_limit":5})", false},
        {R"({"day":0,"start":9,"end":3,"down_limit":5,"up_limit":5})", false},
        {R"({"day":99999999999,"start":0,"end":1,"down_limit":5,"up_limit":5})", false},
        {R"({"day":0,"start":0,"end":1,"down_limit":99999999999,"up_limit":5})", false},
        {R"({"day":0,"start":0,"end":1,"down_limit":-7,"up_limit":5})", false},
        {R"({"day":0,"start":0,"end":1,"down_limit":-1,"up_limit":-1})", false},
        {R"("not a rule")", false},
        {R"({"day":6,"start":23,"end":24,"down_limit":5,"up_limit":5})", true},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of the expected value, so SetRules has to write it in both
        // outcomes.
        bool changed = !c.changes;
        // Dropping a bad rule is still success; only an argument that is not a list, as in the
        // last check, returns false.
        EXPECT_TRUE(scheduler_.SetRules(Rules(std::string("[") + c.rule + "]"), &changed));
        EXPECT_EQ(changed, c.changes) << c.rule;
        BencodedList rules;
        scheduler_.GetRules(&rules);
        EXPECT_EQ(rules.GetCount(), c.changes ? 1u : 0u) << c.rule;
    }
    EXPECT_FALSE(scheduler_.SetRules(BencodedDict()));
}

TEST_F(ScheduleTest, AdjacentEqualRulesAreMergedButSavedOnePerHour) {
    // Later rules overwrite earlier hours: 2 to 4 hold 10/11 after the second rule, then the third
    // takes hour 5 and adds 6. The merged ranges are therefore 2 to 5 and 5 to 7.
    scheduler_.SetRules(Rules(R"([{"day":4,"start":2,"end":4,"down_limit":10,"up_limit":11},
                  {"day":4,"start":4,"end":6,"down_limit":10,"up_limit":11},
                  {"day":4,"start":5,"end":7,"down_limit":12,"up_limit":11}])"));
    BencodedList rules;
    scheduler_.GetRules(&rules);
    EXPECT_EQ(BencEntity::ToJsonString(rules),
              R"([{"day":4,"down_limit":10,"end":5,"start":2,"up_limit":11},)"
              R"({"day":4,"down_limit":12,"end":7,"start":5,"up_limit":11}])");

    SyncSerializer out;
    // Save writes only keys and values, so the caller must open and close the dictionary around
    // it.
    out.AppendToken(SyncSerializer::DictBegin);
    scheduler_.Save(out);
    out.AppendToken(SyncSerializer::DictEnd);
    std::string saved;
    out.CopyTo(&saved);
    const std::string hour2 = "d3:dayi4e5:starti2e3:endi3e10:down_limiti10e8:up_limiti11ee";
    // The match is on exact bytes, so it also fixes the key order. Global limits that were never
    // set are stored as -1.
    EXPECT_NE(saved.find("7:enabledi1e9:global_upi-1e11:global_downi-1e5:rulesl" + hour2),
              std::string::npos)
        << saved;

    BencodedDict stored(ByteVector(saved.data(), saved.size()));
    ASSERT_TRUE(stored.IsDict());
    SpeedScheduler restored;
    // Loads without a host. The one-hour entries must merge back into the same ranges.
    restored.Load(&stored);
    EXPECT_TRUE(restored.IsEnabled());
    BencodedList again;
    restored.GetRules(&again);
    EXPECT_TRUE(again.Equals(rules));
}

TEST_F(ScheduleTest, AStoredScheduleWithRulesButNotEnabledStaysOff) {
    BencodedDict stored;
    stored.SetInt("enabled", 0);
    stored.SetInt("global_down", 40);
    stored.Insert("rules", Rules(R"([{"day":0,"start":0,"end":24,"down_limit":1,"up_limit":1}])"));
    scheduler_.Load(&stored);
    EXPECT_FALSE(scheduler_.IsEnabled());
    EXPECT_EQ(scheduler_.GetCell(0, 12).down, 1);
    EXPECT_EQ(scheduler_.GetGlobalDownloadLimit(), 40);
    EXPECT_EQ(scheduler_.GetGlobalUploadLimit(), -1);
    // The table is kept but not applied: the tick uses the global limits, and the unset upload
    // limit of -1 reaches the host as 0.
    TickAt(1, 12);
    EXPECT_EQ(host_->down_rate, 40);
    EXPECT_EQ(host_->up_rate, 0);
}

TEST_F(ScheduleTest, WithoutAStoredScheduleTheRateSettingsAreTheGlobalLimits) {
    host_->down_rate = 0;
    host_->up_rate = 70;
    // With nothing stored, the host's rates are read, so the host must be set first. Its 0 becomes
    // -1, and 70 is taken as it is.
    scheduler_.Load(nullptr);
    EXPECT_EQ(scheduler_.GetGlobalDownloadLimit(), -1);
    EXPECT_EQ(scheduler_.GetGlobalUploadLimit(), 70);
    // Values of the wrong kind give the defaults.
    BencodedDict wrong;
    wrong.SetText("global_up", "x");
    wrong.SetText("rules", "y");
    wrong.SetText("enabled", "z");
    scheduler_.Load(&wrong);
    EXPECT_FALSE(scheduler_.IsEnabled());
    EXPECT_EQ(scheduler_.GetGlobalUploadLimit(), -1);
}

TEST_F(ScheduleTest, GlobalLimitsApplyAtOnceWhileOffAndZeroChangesNothing) {
    scheduler_.SetGlobalDownloadLimit(300);
    EXPECT_EQ(host_->down_rate, 300);
    // A global limit of 0 is ignored: no call to the host, and the stored limit stays -1.
    const int calls = host_->rate_calls;
    scheduler_.SetGlobalUploadLimit(0);
    EXPECT_EQ(host_->rate_calls, calls);
    EXPECT_EQ(scheduler_.GetGlobalUploadLimit(), -1);
    scheduler_.SetGlobalDownloadLimit(-1);
    EXPECT_EQ(host_->down_rate, 0);

    // While the table is in force the hour's limits stay.
    scheduler_.SetRules(Rules(R"([{"day":0,"start":0,"end":24,"down_limit":5,"up_limit":6}])"));
    TickAt(1, 0);
    // Stored without touching the host; the 900 shows up only once Disable runs below.
    scheduler_.SetGlobalDownloadLimit(900);
    EXPECT_EQ(host_->down_rate, 5);
    // Turning it off lifts the stops and puts the global limits in force.
    scheduler_.Disable();
    EXPECT_FALSE(scheduler_.IsEnabled());
    EXPECT_EQ(host_->down_rate, 900);
    EXPECT_EQ(host_->up_rate, 0);
}

TEST_F(ScheduleTest, WhileOffARateSettingChangedElsewhereBecomesTheGlobalLimit) {
    scheduler_.SetGlobalDownloadLimit(300);
    TickAt(1, 1);
    EXPECT_EQ(host_->down_rate, 300);
    // The settings page or a policy's advanced settings change the rate.
    host_->down_rate = 55;
    host_->up_rate = 0;
    // The same hour again: the outside change is picked up at any tick, not just at a new hour.
    TickAt(1, 1);
    EXPECT_EQ(scheduler_.GetGlobalDownloadLimit(), 55);
    // A new hour must not write the old 300 back.
    TickAt(1, 2);
    EXPECT_EQ(host_->down_rate, 55);
    // While the table is in force its limits win.
    scheduler_.SetRules(Rules(R"([{"day":0,"start":0,"end":24,"down_limit":5,"up_limit":6}])"));
    TickAt(1, 3);
    EXPECT_EQ(host_->down_rate, 5);
    // The 5 written by the table must not have been taken for an outside change, so 55 returns.
    scheduler_.Disable();
    EXPECT_EQ(host_->down_rate, 55);
}

TEST_F(ScheduleTest, DisablingLiftsTheSchedulesPause) {
    scheduler_.SetRules(Rules(R"([{"day":0,"start":0,"end":24}])"));
    TickAt(1, 6);
    ASSERT_TRUE(host_->schedule_paused);
    // No tick follows: Disable itself has to clear the pause and both stops.
    scheduler_.Disable();
    EXPECT_FALSE(host_->schedule_paused);
    EXPECT_FALSE(host_->upload_paused);
    EXPECT_FALSE(host_->download_paused);
}

// Uses no fixture, so SetHost is never called; rules, tick and Disable must all cope with that.
TEST(ScheduleNullHostTest, WithoutACoreTheTickAppliesNothing) {
    SpeedScheduler scheduler;
    scheduler.SetRules(Rules(R"([{"day":0,"start":0,"end":24}])"));
    scheduler.OnSecondsTick();
    scheduler.Disable();
    EXPECT_FALSE(scheduler.IsEnabled());
}

}  // namespace
