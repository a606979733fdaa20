/*
 * Checks how a budget is divided among consumers and how they spend it. Distribute gives each
 * record an equal base part, rounded up, and pools the base left from the round before, sharing it
 * out as extra by how much of its allowance each one spent. Spend draws on both, and Tick derives
 * the budget from elapsed time before dividing it. The tests keep the record pointers from
 * AddConsumer and read the atomic fields directly.
 */
#include "sync/util/quota.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(QuotaTest, NoConsumersNothingToDo) {
    Quota quota;
    quota.Distribute(1000);
    quota.Tick(1000000);
    EXPECT_EQ(quota.GetConsumerCount(), 0u);
}

TEST(QuotaTest, EqualPartsThenUnspentGoesToTheBusy) {
    Quota quota;
    QuotaConsumer* busy = quota.AddConsumer();
    QuotaConsumer* idle = quota.AddConsumer();
    quota.Distribute(1000);
    EXPECT_EQ(busy->base.load(), 500);
    EXPECT_EQ(idle->base.load(), 500);
    EXPECT_EQ(busy->extra.load(), 0);
    // First tick: both totals were 0, weights 100 each, pool 0.
    EXPECT_EQ(busy->total, 500u);

    EXPECT_EQ(busy->Spend(800), 500);  // capped by the allowance
    quota.Distribute(1000);
    EXPECT_EQ(busy->base.load(), 500);
    EXPECT_EQ(busy->extra.load(), 500);  // weights 100 and 0, pool 500
    EXPECT_EQ(idle->extra.load(), 0);
    // total is what the round handed out, 500 base plus 500 extra, and the next weight is measured
    // against it.
    EXPECT_EQ(busy->total, 1000u);
    EXPECT_EQ(idle->total, 500u);
}

TEST(QuotaTest, SpendingTakesExtraFirst) {
    Quota quota;
    QuotaConsumer* c = quota.AddConsumer();
    c->base = 10;
    c->extra = 5;
    // 5 come from extra and the other 2 from base, leaving 10 - 2 = 8. The next call asks for 100
    // and gets those 8.
    EXPECT_EQ(c->Spend(7), 7);
    EXPECT_EQ(c->extra.load(), 0);
    EXPECT_EQ(c->base.load(), 8);
    EXPECT_EQ(c->Spend(100), 8);
    EXPECT_EQ(c->Spend(1), 0);
    EXPECT_EQ(c->base.load(), 0);
}

TEST(QuotaTest, IdleConsumersSplitThePoolEvenlyLosingTheRemainder) {
    Quota quota;
    QuotaConsumer* c[3] = {quota.AddConsumer(), quota.AddConsumer(), quota.AddConsumer()};
    quota.Distribute(10);  // base part ceil(10/3) = 4
    for (auto* x : c) EXPECT_EQ(x->base.load(), 4);
    quota.Distribute(10);  // nobody spent: weights 0, pool 12 split 4 each
    for (auto* x : c) {
        EXPECT_EQ(x->extra.load(), 4);
        EXPECT_EQ(x->base.load(), 4);
    }
    // Unspent extra is dropped, unspent base pooled: 3 * 4 = 12 again, but make
    // it uneven by spending one unit of base somewhere.
    c[0]->Spend(5);  // 4 extra + 1 base; weight 5*100/8 = 62
    quota.Distribute(10);
    // pool = 3 + 4 + 4 = 11; weights 62, 0, 0
    EXPECT_EQ(c[0]->extra.load(), 11);
    // With one nonzero weight the whole pool goes to its owner; the even split applies when all
    // weights are 0.
    EXPECT_EQ(c[1]->extra.load(), 0);
}

TEST(QuotaTest, RemovedRecordsAreReusedAndDroppedFromTheFront) {
    Quota quota;
    QuotaConsumer* a = quota.AddConsumer();
    QuotaConsumer* b = quota.AddConsumer();
    QuotaConsumer* c = quota.AddConsumer();
    // Removal marks the record and leaves it in place, so b can still be read below.
    quota.RemoveConsumer(b);
    quota.Distribute(300);
    // A removed record in the middle still gets its part.
    EXPECT_EQ(b->base.load(), 100);
    EXPECT_EQ(quota.GetConsumerCount(), 3u);

    // The marked record is taken over before a new one is made, so the address is b's and the
    // count stays at 3.
    QuotaConsumer* again = quota.AddConsumer();
    EXPECT_EQ(again, b);
    EXPECT_FALSE(again->removed);

    quota.RemoveConsumer(a);
    // The removed record now stands in front and is dropped before the split: 200 / 2 = 100, where
    // three records would have got 67.
    quota.Distribute(200);
    EXPECT_EQ(quota.GetConsumerCount(), 2u);
    EXPECT_EQ(c->base.load(), 100);
    EXPECT_EQ(b->base.load(), 100);
}

TEST(QuotaTest, TickBudgetFollowsElapsedTime) {
    Quota quota;
    QuotaConsumer* c = quota.AddConsumer();
    quota.Tick(100000);  // first tick counts 10 ms: 1000 units
    EXPECT_GE(c->base.load(), 1000);
    EXPECT_LT(c->base.load(), 1500);
    // After Reset the next tick counts as a first one again, so the same range holds, and c is
    // still attached.
    quota.Reset();
    quota.Tick(100000);
    EXPECT_GE(c->base.load(), 1000);
    EXPECT_LT(c->base.load(), 1500);
}

TEST(QuotaTest, ConcurrentSpendingNeverOverdraws) {
    Quota quota;
    QuotaConsumer* c = quota.AddConsumer();
    // A single consumer in its first round gets the whole 100000 as base, with no extra.
    quota.Distribute(100000);
    std::atomic<int64_t> granted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50000; ++i) granted += c->Spend(1);
        });
    }
    // The threads ask for 4 * 50000 = 200000 units, twice what there is. Exactly 100000 must be
    // granted: more would mean a unit spent twice, fewer a unit lost.
    for (auto& t : threads) t.join();
    EXPECT_EQ(granted.load(), 100000);
    EXPECT_EQ(c->base.load(), 0);
}

}  // namespace
