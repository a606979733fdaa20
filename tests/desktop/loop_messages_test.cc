// The messages posted to the core's main loop reach the desktop front end
// the core was started with, and through its sink the window-message bridge.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sync/app/wndmain.h"
#include "sync/desktop/autostart_entry.h"
#include "sync/desktop/core_events.h"
#include "sync/settings/global_settings.h"

namespace {

// The main thread as the test runs it: work waits until the test drains it.
class LoopMessagesQueue : public MainThreadQueue {
public:
    bool Post(std::function<void()> work) override {
        std::lock_guard<std::mutex> lock(mutex_);
        work_.push_back(std::move(work));
        return true;
    }
    void Drain() {
        std::deque<std::function<void()>> work;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            work.swap(work_);
        }
        for (auto& next : work) next();
    }

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> work_;
};

class LoopMessagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        front_end_ = std::make_shared<DesktopUiFrontEnd>(AutostartEntry("/nonexistent", "vudi"),
                                                         std::make_shared<GeneralSettings>());
        front_end_->SetMessageSink([this](uint32_t message, uint64_t w_param, void* l_param) {
            BridgeUIMessage(*events_, message, w_param, l_param);
        });
        for (const char* name : {"SyncError", "SyncNoSpaceToMove", "Sync_ShutdownCheck"})
            events_->AddObserver(name, [this](const FrontEndEvent& e) { seen_.push_back(e); });
        loop_.SetFrontEnd(front_end_);
    }
    void TearDown() override { loop_.SetFrontEnd(nullptr); }

    void Post(uint32_t id, uint64_t w_param, void* l_param) {
        AppMessage message;  // no queue: only the front end hears it
        message.id = id;
        message.wParam = w_param;
        message.lParam = l_param;
        EXPECT_TRUE(loop_.Post(message));
    }

    std::shared_ptr<LoopMessagesQueue> queue_ = std::make_shared<LoopMessagesQueue>();
    std::shared_ptr<FrontEndEvents> events_ = std::make_shared<FrontEndEvents>(queue_);
    std::shared_ptr<DesktopUiFrontEnd> front_end_;
    // The loop's poster as the core's start makes it.
    MainLoopPoster loop_;
    std::vector<FrontEndEvent> seen_;
};

TEST_F(LoopMessagesTest, APostedCommandBecomesItsEventOnTheMainThreadWithItsValues) {
    int argument = 0;
    Post(kAppCommandMessage, 2, &argument);
    Post(kMainTickMessage, 0, nullptr);      // the tick is no event
    Post(kAppCommandMessage, 259, nullptr);  // nor the shutdown command
    EXPECT_TRUE(seen_.empty()) << "delivered before the main thread ran";
    queue_->Drain();
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].name, "SyncError");
    EXPECT_EQ(std::get<uint64_t>(seen_[0].info.at("SyncNotificationMsgId")), kAppCommandMessage);
    const std::string& data = std::get<std::string>(seen_[0].info.at("SyncNotificationData"));
    ASSERT_EQ(data.size(), sizeof(void*));
    void* pointer = nullptr;
    std::memcpy(&pointer, data.data(), sizeof pointer);
    EXPECT_EQ(pointer, &argument);
}

TEST_F(LoopMessagesTest, NothingArrivesOnceTheSinkOrTheLoopsFrontEndIsGone) {
    front_end_->SetMessageSink(nullptr);
    Post(kAppCommandMessage, 4, nullptr);
    queue_->Drain();
    EXPECT_TRUE(seen_.empty());

    front_end_->SetMessageSink([this](uint32_t message, uint64_t w_param, void* l_param) {
        BridgeUIMessage(*events_, message, w_param, l_param);
    });
    loop_.SetFrontEnd(nullptr);
    Post(kAppCommandMessage, 4, nullptr);
    queue_->Drain();
    EXPECT_TRUE(seen_.empty());

    loop_.SetFrontEnd(front_end_);
    Post(kAppCommandMessage, 4, nullptr);
    queue_->Drain();
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].name, "SyncNoSpaceToMove");
}

// Posters on many threads while the loop's front end comes and goes: each
// message reaches the events at most once, and nothing crashes (the
// sanitizers watch the rest).
TEST_F(LoopMessagesTest, PostersOnOtherThreadsWhileTheFrontEndChanges) {
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t)
        posters.emplace_back([this] {
            for (int i = 0; i < 500; ++i) Post(0x800B, 0, nullptr);
        });
    for (int i = 0; i < 200; ++i) loop_.SetFrontEnd(i % 2 == 0 ? nullptr : front_end_);
    for (std::thread& poster : posters) poster.join();
    queue_->Drain();
    EXPECT_LE(seen_.size(), 2000u);
    for (const FrontEndEvent& event : seen_) EXPECT_EQ(event.name, "Sync_ShutdownCheck");
}

}  // namespace
