// The second-generation engine's congestion controllers under the settings'
// defaults, driven by a clock the test moves.
#include "sync/utp/utp2_congestion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

namespace {

using Utp2::ConstCongestion;
using Utp2::CubicCongestion;

// The settings' defaults, in the order a socket hands them over.
constexpr uint32_t kMaxRate = 125829120;
constexpr uint32_t kInitialRate = 10000000;
constexpr int32_t kRttCorrection = 10000;
constexpr uint32_t kMinRate = 262144;
constexpr uint32_t kMaxLoss = 50;

class CubicTest : public testing::Test {
protected:
    void SetUp() override {
        cubic_ = std::make_unique<CubicCongestion>([this] { return now_us_ / 1000; },
                                                   [this] { return now_us_; });
        cubic_->SetMaxRate(kMaxRate);
        cubic_->SetInitialRate(kInitialRate);
        cubic_->SetRttCorrection(kRttCorrection);
        cubic_->SetMinRate(kMinRate);
        cubic_->SetMaxLoss(kMaxLoss);
    }

    // One acknowledgement per round trip of `rtt_us`, each reporting `sent`
    // packets sent, `acked` acknowledged and `lost` lost in that trip.
    void Trips(int count, uint32_t sent, uint32_t acked, uint32_t lost, uint64_t rtt_us = 20000) {
        for (int i = 0; i < count; ++i) {
            now_us_ += rtt_us;
            cubic_->OnAck(sent, acked, lost, rtt_us, sent);
        }
    }

    uint64_t now_us_ = 5000000;
    std::unique_ptr<CubicCongestion> cubic_;
};

TEST_F(CubicTest, DefaultSettingsGiveTheRatesInPacketsAndHoldTheRateUntilTheFirstSample) {
    EXPECT_NEAR(cubic_->max_rate(), 83886.08f, 0.01f);
    EXPECT_NEAR(cubic_->min_rate(), 174.763f, 0.001f);
    EXPECT_NEAR(cubic_->base_rate(), 6666.667f, 0.001f);
    EXPECT_FLOAT_EQ(cubic_->max_loss(), 0.05f);
    EXPECT_FLOAT_EQ(cubic_->rate(), 1000.0f);
    // Until a sample exists no flag change moves the rate.
    cubic_->SetOverflow(true);
    cubic_->SetOverflow(false);
    EXPECT_FLOAT_EQ(cubic_->rate(), 1000.0f);
    EXPECT_EQ(cubic_->GetRate(), 1500000u);
    EXPECT_FLOAT_EQ(cubic_->GetPacketInterval(), 1000.0f);
    // No round trip measured: 1000 packets/s over the 10 ms correction.
    EXPECT_EQ(cubic_->GetWindow(), 10u);
    // The packet size changes the byte rate it reports, not the rate.
    cubic_->SetPacketSize(1000);
    EXPECT_EQ(cubic_->GetRate(), 1000000u);
    EXPECT_EQ(std::string(cubic_->ToString()),
              "cub[ x:0.000 rate:1000.000 rtt:0/0 send:0.000 recv:0.000 loss:0.000/0.000]");
}

TEST_F(CubicTest, TheFirstSampleStartsTheCurveAtTheBaseRate) {
    // 10 packets in a 20 ms trip: 500 packets/s, a tenth of it smoothed in.
    Trips(1, 10, 10, 0);
    EXPECT_FLOAT_EQ(cubic_->send_rate(), 50.0f);
    EXPECT_FLOAT_EQ(cubic_->receive_rate(), 50.0f);
    EXPECT_EQ(cubic_->smoothed_rtt(), 20000u);
    EXPECT_EQ(cubic_->min_rtt(), 20000u);
    // Sending far below the rate: no growth, the curve sits at its origin.
    EXPECT_FLOAT_EQ(cubic_->x(), 0.0f);
    EXPECT_NEAR(cubic_->rate(), 6666.667f, 0.001f);
    // 6666.67 packets/s over 20 + 10 ms is 199.99..., truncated.
    EXPECT_EQ(cubic_->GetWindow(), 199u);
    // Smoothing: 0.9 of the old estimate, a tenth of the new sample.
    cubic_->OnAck(1, 1, 0, 30000, 1);
    EXPECT_EQ(cubic_->smoothed_rtt(), 21000u);
    EXPECT_EQ(cubic_->min_rtt(), 20000u);
    // A zero sample is ignored.
    cubic_->OnAck(100, 100, 0, 0, 1);
    EXPECT_EQ(cubic_->smoothed_rtt(), 21000u);
}

TEST_F(CubicTest, TheRateGrowsAlongTheCurveWhileSendingKeepsUpWithoutLoss) {
    // Enough packets per trip that the send rate passes half the rate.
    Trips(1, 1000, 1000, 0);
    const float base = cubic_->base_rate();
    float previous = cubic_->rate();
    for (int i = 0; i < 20; ++i) {
        Trips(1, 1000, 1000, 0);
        EXPECT_TRUE(cubic_->growing());
        EXPECT_GT(cubic_->rate(), previous);
        previous = cubic_->rate();
    }
    // One round trip per sample: x counts the trips since the controller
    // was made, the first one included.
    EXPECT_NEAR(cubic_->x(), 21.0f, 0.01f);
    EXPECT_NEAR(cubic_->rate(), CubicCongestion::F(cubic_->x()) * base, 0.5);
    EXPECT_FLOAT_EQ(cubic_->base_rate(), base);
}

TEST_F(CubicTest, LossAboveTheLimitMakesTheRateFallAndLowLossLetsItRiseAgain) {
    Trips(10, 1000, 1000, 0);
    const float before = cubic_->rate();
    // 10 % of what arrives is lost, over more than three smoothed trips.
    Trips(1, 1000, 1000, 100);
    Trips(4, 1000, 1000, 100);
    EXPECT_FALSE(cubic_->growing());
    EXPECT_GT(cubic_->AverageLoss(), 0.05f);
    const float falling = cubic_->rate();
    EXPECT_LT(falling, before);
    Trips(3, 1000, 1000, 100);
    EXPECT_LT(cubic_->rate(), falling);
    EXPECT_LT(cubic_->x(), 0.0f);

    // The loss stops; growth waits for the average to drop below the limit,
    // then the curve restarts from the folded base rate.
    for (int i = 0; i < 20 && !cubic_->growing(); ++i) Trips(1, 1000, 1000, 0);
    ASSERT_TRUE(cubic_->growing());
    const float restart = cubic_->rate();
    Trips(5, 1000, 1000, 0);
    EXPECT_GT(cubic_->rate(), restart);
}

TEST_F(CubicTest, LowLossDoesNotStopGrowthButASingleLossySampleHoldsIt) {
    Trips(5, 1000, 1000, 0);
    const float x = cubic_->x();
    // 1 % loss is under the limit: growth goes on.
    Trips(1, 1000, 1000, 10);
    EXPECT_TRUE(cubic_->growing());
    EXPECT_GT(cubic_->x(), x);
    // One sample above the limit: the average stays low (no fall), but the
    // last sample forbids growth.
    const float held = cubic_->x();
    Trips(1, 1000, 1000, 50);
    EXPECT_LT(cubic_->AverageLoss(), 0.05f);
    EXPECT_TRUE(cubic_->growing());
    EXPECT_FLOAT_EQ(cubic_->x(), held);
}

TEST_F(CubicTest, AnOverflowCountsAsCongestionAndATimeoutShrinksTheWindowToOnePacket) {
    Trips(5, 1000, 1000, 0);
    const float before = cubic_->rate();
    cubic_->SetOverflow(true);
    EXPECT_FALSE(cubic_->growing());
    EXPECT_LT(cubic_->rate(), before);
    cubic_->SetOverflow(false);

    const uint32_t window = cubic_->GetWindow();
    EXPECT_GT(window, 1u);
    cubic_->SetTimeout(true);
    EXPECT_EQ(cubic_->GetWindow(), 1u);
    cubic_->SetTimeout(false);
    EXPECT_EQ(cubic_->GetWindow(), window);
}

TEST_F(CubicTest, TheRateStaysBetweenItsLimitsAndFallsNoFurtherThanTheCurvesZero) {
    // Growing for a long time stops at the max rate.
    Trips(400, 100000, 100000, 0);
    EXPECT_FLOAT_EQ(cubic_->rate(), cubic_->max_rate());
    EXPECT_LE(cubic_->GetWindow(), 100000u);
    // The switch to falling folds a value above the max rate into the base
    // rate, which is held at the max rate.
    Trips(2000, 1000, 1000, 1000);
    EXPECT_FALSE(cubic_->growing());
    EXPECT_FLOAT_EQ(cubic_->base_rate(), cubic_->max_rate());
    // x runs back one trip at a time and stops where a further step would
    // take the curve below zero (between -17 and -18).
    EXPECT_FLOAT_EQ(cubic_->x(), -17.0f);
    EXPECT_GE(CubicCongestion::F(cubic_->x()), 0.0);
    EXPECT_NEAR(cubic_->rate(), CubicCongestion::F(-17) * cubic_->max_rate(), 0.5);
    EXPECT_GE(cubic_->rate(), cubic_->min_rate());
    EXPECT_GE(cubic_->GetWindow(), 10u);
}

TEST_F(CubicTest, ABaseRateFoldedBelowTheMinRateIsRaisedToIt) {
    // Each fall runs down the curve to its floor, F(-17) = 0.04; the
    // growth after it folds that into the base rate. The first fold leaves
    // 276 packets/s, the second would leave 11, under the min rate.
    Trips(1, 1000, 1000, 0);
    for (int cycle = 0; cycle < 2; ++cycle) {
        Trips(40, 1000, 1000, 1000);
        ASSERT_FALSE(cubic_->growing());
        for (int i = 0; i < 40 && !cubic_->growing(); ++i) Trips(1, 1000, 1000, 0);
        ASSERT_TRUE(cubic_->growing());
        if (cycle == 0) {
            EXPECT_GT(cubic_->base_rate(), cubic_->min_rate());
        }
    }
    EXPECT_FLOAT_EQ(cubic_->base_rate(), cubic_->min_rate());
    EXPECT_GE(cubic_->rate(), cubic_->min_rate());
}

TEST(CubicCurveTest, TheCurveIsOneAtItsOriginAndCrossesZeroBackwards) {
    EXPECT_DOUBLE_EQ(CubicCongestion::F(0), 1.0);
    const double t = 10.0;
    EXPECT_NEAR(CubicCongestion::F(10), 1.0 + std::pow(0.058 * t, 3), 1e-6);
    EXPECT_GT(CubicCongestion::F(-17), 0.0);
    EXPECT_LT(CubicCongestion::F(-18), 0.0);
}

TEST(ConstCongestionTest, AFixedRateSetsTheIntervalAndTheWindowFollowsTheMinimumRoundTrip) {
    ConstCongestion constant;
    constant.SetMaxRate(1500000);
    constant.SetInitialRate(kInitialRate);
    constant.SetRttCorrection(kRttCorrection);
    constant.SetMinRate(kMinRate);
    constant.SetMaxLoss(kMaxLoss);
    EXPECT_FLOAT_EQ(constant.rate(), 1000.0f);
    EXPECT_EQ(constant.GetRate(), 1000u);
    EXPECT_FLOAT_EQ(constant.GetPacketInterval(), 1000.0f);
    // No sample: the correction alone gives 10 packets, the floor.
    EXPECT_EQ(constant.GetWindow(), 10u);

    constant.OnAck(1, 1, 0, 25000, 1);
    constant.OnAck(1, 1, 0, 20000, 1);
    constant.OnAck(1, 1, 0, 40000, 1);
    EXPECT_EQ(constant.min_rtt(), 20000u);
    // (20000 + 10000) x 1000 / 1000000.
    EXPECT_EQ(constant.GetWindow(), 30u);
    EXPECT_EQ(std::string(constant.ToString()), "const[ rate:1000.000 rtt:20000 ]");

    constant.SetTimeout(true);
    EXPECT_EQ(constant.GetWindow(), 1u);
    constant.SetTimeout(false);
    EXPECT_EQ(constant.GetWindow(), 30u);

    // A new packet size does not recompute the rate; a new max rate does.
    constant.SetPacketSize(1000);
    EXPECT_FLOAT_EQ(constant.rate(), 1000.0f);
    constant.SetMaxRate(1000000000);
    EXPECT_FLOAT_EQ(constant.rate(), 1000000.0f);
    EXPECT_EQ(constant.GetWindow(), 30000u);
    constant.SetMaxRate(4000000000u);
    EXPECT_EQ(constant.GetWindow(), 100000u);
}

}  // namespace
