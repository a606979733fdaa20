/*
 * Checks when a retransmit timer arms, fires, backs off and disarms, with the time passed in by
 * hand. Report and RequestRestart take no time; they leave a note that the next Check acts on, so
 * a deadline counts from that Check. A Check returns true only when the time is past the deadline,
 * and a firing raises the backoff and sets the next deadline. The timeout comes from the round
 * trip pair whose address the timer is given.
 */
#include "sync/utp/utp3_retransmit_timer.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace {

constexpr int64_t kSecond = 1000000;
constexpr int64_t kTick = 1000;

TEST(Utp3RetransmitTimer, TimeoutFromTheMaximumRoundTrip) {
    struct Case {
        int64_t maximum;
        int64_t rto;
    };
    // The timeout is four times the maximum round trip but at least one second. 250000 * 4 is
    // exactly that second, and 300000 * 4 = 1200000 is the first case above it.
    const Case cases[] = {{100000, kSecond},
                          {249999, kSecond},
                          {250000, kSecond},
                          {300000, 1200000},
                          {2000000, 8000000}};
    for (const Case& c : cases) {
        Utp3::RttPair pair;
        pair.maximum = c.maximum;
        EXPECT_EQ(Utp3::RetransmitTimer(&pair).Rto(), c.rto) << c.maximum;
    }
}

// The times at which a timer fires while it is checked every millisecond
// until `until`, after one send at time 0.
std::vector<int64_t> Firings(uint64_t base, int64_t until, std::vector<uint64_t>* backoffs) {
    Utp3::RttPair pair;
    // The pair keeps its default values, for which the timeout is the one second minimum.
    Utp3::RetransmitTimer timer(&pair);
    timer.Report(5, 5);
    std::vector<int64_t> fired;
    for (int64_t now = 0; now <= until; now += kTick) {
        if (timer.Check(base, now)) {
            fired.push_back(now);
            // Read after the firing, so the first entry is already 1. The vector is appended to,
            // so callers pass an empty one.
            backoffs->push_back(timer.Backoff());
        }
    }
    return fired;
}

TEST(Utp3RetransmitTimer, BaseTwoDoublesTheWait) {
    std::vector<uint64_t> backoffs;
    // Armed at 0 with a deadline of 1 s, it fires at 1.001 s. The next wait of 2 s counts from
    // that firing, so the deadline is 3.001 s and the firing comes at 3.002 s; 4 s more lead to
    // 7.003 s. The late ticks add up for this reason.
    const std::vector<int64_t> fired = Firings(2, 8 * kSecond, &backoffs);
    // Each firing comes one tick after its deadline has passed.
    EXPECT_EQ(fired, (std::vector<int64_t>{kSecond + kTick, 3 * kSecond + 2 * kTick,
                                           7 * kSecond + 3 * kTick}));
    EXPECT_EQ(backoffs, (std::vector<uint64_t>{1, 2, 3}));
}

TEST(Utp3RetransmitTimer, BaseOneFiresEveryTimeoutAndStillCounts) {
    std::vector<uint64_t> backoffs;
    // With base 1 the wait stays one second. The ten extra ticks leave room for the third firing,
    // which comes at 3.003 s.
    const std::vector<int64_t> fired = Firings(1, 3 * kSecond + 10 * kTick, &backoffs);
    EXPECT_EQ(fired, (std::vector<int64_t>{kSecond + kTick, 2 * kSecond + 2 * kTick,
                                           3 * kSecond + 3 * kTick}));
    EXPECT_EQ(backoffs, (std::vector<uint64_t>{1, 2, 3}));
}

TEST(Utp3RetransmitTimer, AcknowledgementRestartsTheSeries) {
    Utp3::RttPair pair;
    Utp3::RetransmitTimer timer(&pair);
    timer.Report(1, 1);
    EXPECT_FALSE(timer.Check(2, 0));
    EXPECT_TRUE(timer.Check(2, kSecond + 1));
    EXPECT_EQ(timer.Backoff(), 1u);
    timer.RequestRestart();
    // This Check carries out the restart instead of firing: the backoff drops to 0 and the
    // deadline becomes 1 s + 5 + 1 s. At the deadline itself the timer still holds, one
    // microsecond later it fires.
    EXPECT_FALSE(timer.Check(2, kSecond + 5));
    EXPECT_EQ(timer.Backoff(), 0u);
    EXPECT_EQ(timer.deadline(), 2 * kSecond + 5);
    EXPECT_FALSE(timer.Check(2, 2 * kSecond + 5));
    EXPECT_TRUE(timer.Check(2, 2 * kSecond + 6));
}

TEST(Utp3RetransmitTimer, IdleDisarmsAndASendArmsAgain) {
    Utp3::RttPair pair;
    Utp3::RetransmitTimer timer(&pair);
    timer.Report(1, 1);
    timer.Check(2, 0);
    ASSERT_TRUE(timer.armed());
    timer.Report(0, 0);
    // Nothing sent and nothing waiting clears the old deadline of 1 s, so the Check at 10 s stays
    // quiet.
    EXPECT_FALSE(timer.Check(2, 10));
    EXPECT_FALSE(timer.armed());
    EXPECT_FALSE(timer.Check(2, 10 * kSecond));
    timer.Report(5, 5);
    EXPECT_FALSE(timer.Check(2, 20 * kSecond));
    EXPECT_TRUE(timer.armed());
    EXPECT_EQ(timer.Backoff(), 0u);
    EXPECT_EQ(timer.deadline(), 21 * kSecond);
}

// A check that comes late (the events loop was not scheduled) finds both a
// send and the acknowledgements of what went before it on a timer an idle
// moment disarmed: the send arms it, or a lost tail would never be resent.
TEST(Utp3RetransmitTimer, ASendArmsADisarmedTimerEvenWhenAcknowledgementsCameToo) {
    Utp3::RttPair pair;
    Utp3::RetransmitTimer timer(&pair);
    // Makes sure the timer is disarmed before the send and the restart arrive together. A restart
    // alone would leave it so, as the next test shows; the send has to win.
    timer.Report(0, 0);
    EXPECT_FALSE(timer.Check(2, 0));
    ASSERT_FALSE(timer.armed());
    timer.Report(5, 5);
    timer.RequestRestart();
    EXPECT_FALSE(timer.Check(2, 10 * kSecond));
    EXPECT_TRUE(timer.armed());
    EXPECT_EQ(timer.deadline(), 11 * kSecond);
    // Nothing more comes: it fires after the timeout.
    EXPECT_FALSE(timer.Check(2, 11 * kSecond));
    EXPECT_TRUE(timer.Check(2, 11 * kSecond + 1));
    EXPECT_EQ(timer.Backoff(), 1u);
}

TEST(Utp3RetransmitTimer, RestartOnADisarmedTimerLeavesItDisarmed) {
    Utp3::RttPair pair;
    Utp3::RetransmitTimer timer(&pair);
    timer.RequestRestart();
    EXPECT_FALSE(timer.Check(2, 100 * kSecond));
    EXPECT_FALSE(timer.armed());
}

TEST(Utp3RetransmitTimer, QueuedWithoutSendingDoesNotArm) {
    Utp3::RttPair pair;
    Utp3::RetransmitTimer timer(&pair);
    // The first number is what was sent, the second what waits. Three waiting packets with none
    // sent give the timer nothing to resend.
    timer.Report(0, 3);
    EXPECT_FALSE(timer.Check(2, 0));
    EXPECT_FALSE(timer.armed());
}

TEST(Utp3RetransmitTimer, EndlessBackoffWaitsForEverInsteadOfOverflowing) {
    Utp3::RttPair pair;
    Utp3::RetransmitTimer timer(&pair);
    timer.Report(1, 1);
    timer.Check(2, 0);
    int64_t now = 2 * kSecond;
    // One second doubled 44 times is past the range of int64_t, so 80 rounds are more than enough
    // to reach the limit.
    for (int i = 0; i < 80; ++i) {
        // Must come before the next line, where adding 1 to the largest int64_t would overflow.
        if (timer.deadline() == std::numeric_limits<int64_t>::max()) break;
        now = timer.deadline() + 1;
        EXPECT_TRUE(timer.Check(2, now));
    }
    EXPECT_EQ(timer.deadline(), std::numeric_limits<int64_t>::max());
    EXPECT_FALSE(timer.Check(2, now + 1));
}

}  // namespace
