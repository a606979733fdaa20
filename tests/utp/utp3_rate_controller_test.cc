/*
 * Drives a rate controller through simulated time and checks the rates, windows and intervals it
 * answers. A test passes a time and a count of packets in flight to GetAllowance, reports the
 * paced share through OnSent, and plays the receiver by feeding back a rate and a count under an
 * interval's id. The first GetAllowance after Init opens the first interval, so that call comes
 * before current() is read. Slow start gives way to trials around a base rate once feedback shows
 * an interval doing worse than the one before. One table calls Utility on intervals filled in by
 * hand, without a controller.
 */
#include "sync/utp/utp3_rate_controller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Utp3::MonitorInterval;
using Utp3::RateController;

class RateControllerTest : public testing::Test {
protected:
    // The controller gets the address of rtt_, which is declared ahead of it and so outlives it.
    // Tests that loop over cases call this once per case and count on Init to start the ids and
    // the mode afresh.
    void Start(int64_t average, int64_t maximum) {
        rtt_.average = average;
        rtt_.maximum = maximum;
        controller_.Init(&rtt_, Utp3::SocketConfig(), Utp3::ContextConfig());
    }

    struct Ran {
        uint32_t id = 0;
        uint64_t sent = 0;
    };
    // Sends at the pace the controller allows, one decision every `step`
    // microseconds, until a new interval begins; the one that ran.
    Ran RunInterval(int64_t step) {
        // An interval must already be open. Its id is kept because the loop ends when current()
        // shows another one.
        Ran ran{controller_.current().id, 0};
        // At most 100000 steps, so a controller that never moves on fails the check below instead
        // of hanging the test.
        for (int guard = 0; guard < 100000 && controller_.current().id == ran.id; ++guard) {
            now_ += step;
            const RateController::Allowance answer = controller_.GetAllowance(1000, now_, 0);
            ran.sent += answer.paced;
            controller_.OnSent(answer.id, answer.paced, now_);
        }
        EXPECT_NE(controller_.current().id, ran.id) << "the interval never ended";
        return ran;
    }

    void Feedback(uint32_t id, uint32_t rate, uint32_t count) {
        // Value initialisation zeroes the other entries, and a count of 0 marks an entry as empty,
        // so the controller sees a single report.
        Utp3::RateFeedback feedback{};
        feedback[0] = Utp3::RateSample{id, rate, count};
        controller_.OnFeedback(feedback);
    }

    // The rates of the next `count` intervals.
    std::vector<double> NextRates(size_t count, int64_t step) {
        std::vector<double> rates;
        for (size_t i = 0; i < count; ++i) {
            // Read before the interval runs, so the first rate is that of the interval already
            // open when the caller asks. No feedback is given in between.
            rates.push_back(controller_.current().rate);
            RunInterval(step);
        }
        return rates;
    }

    // Runs the first interval on time and a second one that the receiver
    // got only half of, so that the first proves better and the trials
    // start around the first's rate.
    void EnterTrialsAround(int64_t step) {
        // The helper returns void because a failing ASSERT leaves by a plain return, which ends
        // this helper but not the test that called it.
        now_ = 0;
        const RateController::Allowance start = controller_.GetAllowance(1000, now_, 0);
        controller_.OnSent(start.id, start.paced, now_);
        const double rate = controller_.current().rate;
        const Ran first = RunInterval(step);
        // The opening call paced packets before RunInterval began to count, so start.paced is
        // added to make the report cover the whole interval.
        Feedback(first.id, static_cast<uint32_t>(rate),
                 static_cast<uint32_t>(first.sent + start.paced));
        const Ran second = RunInterval(step);
        ASSERT_EQ(controller_.mode(), RateController::kSlowStart);
        // Half the rate and a single packet make the second interval clearly worse. The new mode
        // is checked after one more interval has run, not straight after the report.
        Feedback(second.id, static_cast<uint32_t>(rate / 2), 1);
        RunInterval(step);
        ASSERT_EQ(controller_.mode(), RateController::kDecisionMaking);
    }

    Utp3::RttPair rtt_;
    RateController controller_;
    int64_t now_ = 0;
};

TEST_F(RateControllerTest, FirstIntervalSendsSixPacketsPerRoundTrip) {
    struct Case {
        int64_t average;
        double rate;
    };
    // A round trip below 10 us counts as 10.
    for (const Case& c : {Case{100000, 60.0}, Case{5, 600000.0}}) {
        // Six packets per round trip: 6 * 1000000 / 100000 = 60 per second, and with the floor of
        // 10 us 6 * 1000000 / 10 = 600000. The length is 100 ms in both cases.
        Start(c.average, c.average);
        controller_.GetAllowance(10, 1000, 0);
        ASSERT_EQ(controller_.interval_count(), 1u);
        EXPECT_DOUBLE_EQ(controller_.current().rate, c.rate) << c.average;
        EXPECT_EQ(controller_.current().duration, 100000) << c.average;
        EXPECT_EQ(controller_.current().id, 0u);
        EXPECT_EQ(controller_.mode(), RateController::kSlowStart);
    }
}

TEST_F(RateControllerTest, FreshControllerAnswersRateOneWithoutAnInterval) {
    Start(100000, 100000);
    // Init alone opens no interval, so there is no rate to take yet and the answer is 1 rather
    // than 0.
    EXPECT_DOUBLE_EQ(controller_.CurrentRate(), 1.0);
    EXPECT_EQ(controller_.interval_count(), 0u);
}

TEST_F(RateControllerTest, FirstWindowIsAtLeastSixAndCountsPacketsInFlight) {
    Start(1000, 1000);
    // One round trip at 6000 packets per second is 6 packets.
    const RateController::Allowance first = controller_.GetAllowance(100, 0, 0);
    EXPECT_EQ(first.window, 6u);
    EXPECT_EQ(first.paced, 1u);
    EXPECT_EQ(first.allowed, 6u);
    // The third argument is the count in flight: 6 - 4 leaves 2, and 9 give 0 instead of going
    // below zero. When fewer are wanted than the window has room for, the wanted 3 decide.
    EXPECT_EQ(controller_.GetAllowance(100, 0, 4).allowed, 2u);
    EXPECT_EQ(controller_.GetAllowance(100, 0, 9).allowed, 0u);
    EXPECT_EQ(controller_.GetAllowance(3, 0, 0).allowed, 3u);
}

TEST_F(RateControllerTest, PacingReleasesWhatTheRateMakesDue) {
    Start(100000, 100000);
    // This call starts the pacing and releases the first packet, so 3 due less 1 released makes 2
    // at 50 ms. OnSent is not called here: pacing goes by what was released, not by what was
    // reported sent.
    controller_.GetAllowance(100, 0, 0);
    // 60 packets per second: 3 are due 50 ms after the pacing's start.
    const RateController::Allowance answer = controller_.GetAllowance(100, 50000, 0);
    EXPECT_EQ(answer.paced, 2u);
    EXPECT_EQ(controller_.GetAllowance(100, 50000, 0).paced, 0u);
    EXPECT_EQ(controller_.current().paced, 3u);
}

TEST_F(RateControllerTest, TrialsRunAroundTheBaseRate) {
    // The average sets the base: 6000000 / 6000 = 1000 and 6000000 / 600000 = 10. Trials come in
    // pairs, above then below: 3 % of 1000 gives 1030 and 970, 4 % gives 1040 and 960, and the
    // fifth is back at 3 %.
    struct Case {
        int64_t average;
        int64_t step;
        double base;
        std::vector<double> trials;
    };
    // Around 10 the changes of 3 and 4 % are below one packet per second,
    // so the trials step by one.
    const std::vector<Case> cases = {
        {6000, 1000, 1000, {1030, 970, 1040, 960, 1030}},
        {600000, 10000, 10, {11, 9, 11, 9, 11}},
    };
    for (const Case& c : cases) {
        Start(c.average, c.average);
        EnterTrialsAround(c.step);
        EXPECT_DOUBLE_EQ(controller_.base_rate(), c.base);
        // The vectors are compared without a tolerance, so the rates must come out as exactly
        // these doubles.
        EXPECT_EQ(NextRates(c.trials.size(), c.step), c.trials) << c.average;
    }
}

TEST_F(RateControllerTest, UtilityWeighsLossAndReceiveRate) {
    struct Case {
        const char* name;
        uint64_t sent;
        uint64_t acked;
        double rate;
        double recv;
        bool has_recv;
        // Microseconds the interval's sending took; 0 reads as rate 1.
        int64_t took;
        double utility;
    };
    // The receive rate is set against the rate really sent, the count over the time taken: 100
    // packets in 200000 us are 500 per second, 200 of those 500 is 0.4, and 0.4 of the target 1000
    // is 400. Receiving 950 of 1000 is within the 0.1 allowed and earns the full rate. Without a
    // report the result is minus the unacknowledged packets, 7 - 10 = -3. A loss of 10% is over
    // the 0.05 limit and leaves about 547 of 1000.
    const std::vector<Case> cases = {
        {"10% loss", 100, 90, 1000, 995, true, 0, 1000 * (0.5 + 1 / (1 + std::exp(3.0)))},
        {"no report", 10, 7, 1000, 0, false, 0, -3},
        {"nothing sent", 0, 0, 1000, 500, true, 0, -1},
        {"receiver got half", 100, 100, 1000, 500, true, 100000, 500},
        {"sent slowly, scaled up", 100, 100, 1000, 200, true, 200000, 400},
        {"near target", 100, 100, 1000, 950, true, 100000, 1000},
    };
    for (const Case& c : cases) {
        MonitorInterval interval;
        interval.sent = c.sent;
        interval.acked = c.acked;
        interval.rate = c.rate;
        interval.recvRate = c.recv;
        interval.hasRecvRate = c.has_recv;
        interval.startTime = 1000000;
        interval.lastTime = 1000000 + c.took;
        interval.maxLossRate = 0.05;
        interval.maxSpeedDiff = 0.1;
        interval.rateTolerance = 0.1;
        EXPECT_NEAR(interval.Utility(), c.utility, 1e-6) << c.name;
    }
}

TEST_F(RateControllerTest, IntervalLengthStaysWithinItsBounds) {
    struct Case {
        int64_t average;
        int64_t step;
        int64_t length;
    };
    for (const Case& c : {Case{10, 1000, 100000}, Case{5000000, 100000, 2000000}}) {
        Start(c.average, c.average);
        now_ = 0;
        controller_.GetAllowance(1000, now_, 0);
        RunInterval(c.step);
        // Read from the second interval, after the first has run. A round trip of 10 us ends at
        // the lower bound of 100 ms, one of 5 s at the upper bound of 2 s.
        EXPECT_EQ(controller_.current().duration, c.length) << c.average;
    }
}

TEST_F(RateControllerTest, FeedbackForAnIntervalTwentyBehindIsIgnored) {
    Start(6000, 6000);
    now_ = 0;
    controller_.GetAllowance(1000, now_, 0);
    for (int i = 0; i < 21; ++i) RunInterval(1000);
    const uint32_t newest = controller_.current().id;
    // Without this, newest - 20 could wrap round, as the ids are unsigned.
    ASSERT_GE(newest, 20u);
    // The slot of the id 20 behind is the newest one's.
    Feedback(newest - 20, 1000, 5);
    EXPECT_EQ(controller_.current().acked, 0u);
    EXPECT_FALSE(controller_.current().hasRecvRate);
    // The same rate and count are accepted under the newest id, so the first report was dropped
    // for its id and not for its contents.
    Feedback(newest, 1000, 5);
    EXPECT_EQ(controller_.current().acked, 5u);
    EXPECT_TRUE(controller_.current().hasRecvRate);
}

TEST_F(RateControllerTest, FeedbackKeepsTheLargestCountAndIgnoresEmptyEntries) {
    Start(6000, 6000);
    controller_.GetAllowance(1000, 0, 0);
    // Count and rate are taken separately. A rate of 0 sets no receive rate but still raises acked
    // to 7; the later count of 4 does not lower it, while the 300 that comes with it is stored.
    Feedback(0, 0, 7);
    EXPECT_EQ(controller_.current().acked, 7u);
    EXPECT_FALSE(controller_.current().hasRecvRate);
    Feedback(0, 300, 4);
    EXPECT_EQ(controller_.current().acked, 7u);
    EXPECT_DOUBLE_EQ(controller_.current().recvRate, 300.0);
    // A count of 0 is an empty entry, whatever its rate.
    Feedback(0, 900, 0);
    EXPECT_DOUBLE_EQ(controller_.current().recvRate, 300.0);
}

TEST_F(RateControllerTest, DumpOfAFreshControllerShowsItsFirstInterval) {
    Start(100000, 100000);
    controller_.GetAllowance(10, 0, 0);
    std::ostringstream out;
    controller_.Dump(out);
    // The whole text is compared, down to the trailing blank, so a change of layout shows up here.
    EXPECT_EQ(out.str(), "SlowStart i=tA,tE >S,L @L,A,E u, 0=0,100 >0,0 @60,1,0 -1; ");
}

TEST_F(RateControllerTest, RestartSlowStartBeginsAFreshFirstInterval) {
    Start(100000, 100000);
    controller_.GetAllowance(10, 0, 0);
    controller_.JumpStart();
    EXPECT_DOUBLE_EQ(controller_.current().rate, RateController::kJumpStartRate);
    // The ids go on from 0 to 1 instead of starting over, which keeps a late report for the old
    // interval apart from the new one. The rate returns to 60, six packets per 100 ms.
    controller_.RestartSlowStart(5000);
    EXPECT_EQ(controller_.mode(), RateController::kSlowStart);
    EXPECT_EQ(controller_.current().id, 1u);
    EXPECT_DOUBLE_EQ(controller_.current().rate, 60.0);
}

TEST_F(RateControllerTest, PeerRateLimitCapsTheFirstInterval) {
    Start(5, 5);
    // Has to come before the first GetAllowance, which fixes the first rate. Without the limit a
    // round trip of 5 us would give 600000.
    controller_.SetPeerRateLimit(2000.0);
    controller_.GetAllowance(10, 0, 0);
    EXPECT_DOUBLE_EQ(controller_.current().rate, 2000.0);
}

}  // namespace
