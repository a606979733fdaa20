/*
 * Shows notifications through a queue that the test drains by hand and a centre that records them.
 * Show gives a notification a ring slot and posts work to the queue, and draining the queue passes
 * the text on to the centre. A click looks the slot up in the ring and runs the action found
 * there, whether or not the text was shown. The clock is a plain field, so the limit on
 * notifications per time window can be tested without waiting.
 */
#include "sync/desktop/desktop_notifications.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sync/desktop/sync_notification.h"

namespace {

// Stands for a main thread that is busy until Drain is called. The lock is needed because the
// burst test posts from four threads.
class HeldNotificationQueue : public MainThreadQueue {
public:
    bool Post(std::function<void()> work) override {
        std::lock_guard<std::mutex> lock(mutex_);
        work_.push_back(std::move(work));
        return true;
    }
    void Drain() {
        for (;;) {
            std::function<void()> next;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (work_.empty()) return;
                next = std::move(work_.front());
                work_.pop_front();
            }
            // The work runs after the lock is released, so it may post again without a deadlock,
            // and the loop then picks up what it posted.
            next();
        }
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return work_.size();
    }

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> work_;
};

struct ShownText {
    std::string group, title, text;
    uint32_t slot;
};

class RecordingCentre : public NotificationCentre {
public:
    bool Show(const std::string& group, const std::string& title, const std::string& text,
              uint32_t slot) override {
        shown.push_back({group, title, text, slot});
        return true;
    }
    std::vector<ShownText> shown;
};

// A notification whose action counts its runs under its own number.
class Counted : public SyncNotification {
public:
    Counted(int number, std::vector<int>* ran)
        : SyncNotification("Info", "n" + std::to_string(number), "text", "", 0),
          number_(number),
          ran_(ran) {}
    void Execute(PlatformServices&, DesktopUI&) override { ran_->push_back(number_); }

private:
    int number_;
    std::vector<int>* ran_;
};

class DesktopNotificationsTest : public ::testing::Test {
protected:
    // Members are built in the order of declaration, so the queue and the centre must stand before
    // the object that receives them.
    std::shared_ptr<HeldNotificationQueue> queue_ = std::make_shared<HeldNotificationQueue>();
    std::shared_ptr<RecordingCentre> centre_ = std::make_shared<RecordingCentre>();
    int64_t now_ = 1000;
    // The clock reads now_ through the fixture, so changing that field moves the time for the
    // object.
    std::shared_ptr<DesktopNotifications> notifications_ =
        std::make_shared<DesktopNotifications>(queue_, centre_, [this] { return now_; });
    std::vector<int> ran_;
};

TEST_F(DesktopNotificationsTest, TheRingKeepsOneHundredAndOneAndAClickRunsTheSlotsLatest) {
    for (int i = 1; i <= 5; ++i) {
        notifications_->Show(std::make_shared<Counted>(i, &ran_));
        queue_->Drain();
    }
    // Slots count from 0, so five notifications filled 0 to 4.
    EXPECT_EQ(notifications_->GetNextSlot(), 5u);
    EXPECT_EQ(notifications_->Show(std::make_shared<Counted>(6, &ran_)), 5u);
    queue_->Drain();
    EXPECT_TRUE(notifications_->OnClicked(5));
    EXPECT_EQ(ran_, std::vector<int>{6});
    ASSERT_EQ(centre_->shown.size(), 6u);
    EXPECT_EQ(centre_->shown[5].title, "n6");
    EXPECT_EQ(centre_->shown[5].group, "Info");
    EXPECT_EQ(centre_->shown[5].slot, 5u);

    // Nothing is drained here, yet the ring records each one. Notification n takes slot (n - 1)
    // modulo 101, so 101 goes to slot 100 and 102 replaces the first in slot 0.
    for (int i = 7; i <= 102; ++i) notifications_->Show(std::make_shared<Counted>(i, &ran_));
    EXPECT_EQ(notifications_->GetRingSize(), 101u);
    // The 102nd took slot 0 again.
    EXPECT_EQ(notifications_->GetNextSlot(), 1u);
    ran_.clear();
    EXPECT_TRUE(notifications_->OnClicked(0));
    EXPECT_TRUE(notifications_->OnClicked(100));
    EXPECT_EQ(ran_, (std::vector<int>{102, 101}));
    // The slots end at 100, so 101 is the first number out of range. A refused click must not make
    // the ring grow.
    EXPECT_FALSE(notifications_->OnClicked(101));
    EXPECT_FALSE(notifications_->OnClicked(0xFFFFFFFF));
    EXPECT_EQ(notifications_->GetRingSize(), 101u);
}

TEST_F(DesktopNotificationsTest, ABurstKeepsTheRingsSizeAndDoesNotFloodTheService) {
    constexpr int kThreads = 4;
    constexpr int kEach = 2500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                notifications_->Show(std::make_shared<SyncNotificationDoNothing>(
                    "Error", "burst", std::to_string(t * kEach + i), 0));
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(notifications_->GetRingSize(), 101u);
    // While the main thread is busy, few wait for it.
    EXPECT_LE(queue_->size(), DesktopNotifications::kBurstLimit);
    queue_->Drain();
    // Draining after each call keeps the queue short, so it is the window limit that holds these
    // back while the clock stands still.
    for (int i = 0; i < 1000; ++i) {
        notifications_->Show(std::make_shared<SyncNotificationDoNothing>("Error", "more", "", 0));
        queue_->Drain();
    }
    EXPECT_LE(centre_->shown.size(), DesktopNotifications::kWindowLimit);
    EXPECT_GE(centre_->shown.size(), DesktopNotifications::kBurstLimit);

    // A new window shows again.
    const size_t before = centre_->shown.size();
    // A step of exactly the window's length is enough to start a new one.
    now_ += DesktopNotifications::kWindowSeconds;
    notifications_->Show(std::make_shared<SyncNotificationDoNothing>("Info", "later", "", 0));
    queue_->Drain();
    ASSERT_EQ(centre_->shown.size(), before + 1);
    EXPECT_EQ(centre_->shown.back().title, "later");
}

TEST_F(DesktopNotificationsTest, WithoutAMainThreadNothingIsShownAndClicksStillFindTheRecord) {
    auto centre = std::make_shared<RecordingCentre>();
    auto headless = std::make_shared<DesktopNotifications>(std::make_shared<NullMainThreadQueue>(),
                                                           centre, [] { return int64_t{0}; });
    for (int i = 0; i < 40; ++i) headless->Show(std::make_shared<Counted>(i, &ran_));
    EXPECT_TRUE(centre->shown.empty());
    // The ring was empty at the start, so the notification with number 39 sits in slot 39.
    EXPECT_TRUE(headless->OnClicked(39));
    EXPECT_EQ(ran_, std::vector<int>{39});
}

}  // namespace
