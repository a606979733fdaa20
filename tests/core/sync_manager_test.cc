/*
 * Follows the SyncManager from Create through Start to Destroy, and checks its self-test, event
 * ids and listener calls. There is one instance at a time, so TearDown destroys whatever a test
 * left. Probes write into a vector owned by the test, which shows the order of shutdown steps. Log
 * output is captured from stderr around the calls and searched in upper case.
 */
#include "sync/core/sync_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <string>
#include <vector>

#include "sync/core/core_message_thread.h"
#include "sync/logging/pnlog.h"
#include "sync/transfer/base_transfer.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The lambda takes an unsigned char because toupper is undefined for negative values. Text
// searched for in the result must itself be in upper case.
std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// Records the order of shutdown events.
struct ShutdownProbe : SyncCoreListener {
    void OnShuttingDown() override { events->push_back("shutting down"); }
    // Has no initial value, so it must be set before the probe is registered.
    std::vector<std::string>* events;
};

// Refuses to unload every time it is asked, so shutdown can get past it only by no longer waiting.
struct StuckTransfer : BaseTransfer {
    ~StuckTransfer() override { events->push_back("transfer destroyed"); }
    bool CanUnload() override { return false; }
    std::vector<std::string>* events;
};

class SyncManagerTest : public testing::Test {
protected:
    void SetUp() override {
        DebugOptions::Create();
        DebugOptions::Get()->SetDebugLogging(true);
    }
    void TearDown() override {
        SyncManager::Destroy();
        // Switched back so that debug logging does not carry over into later tests.
        DebugOptions::Get()->SetDebugLogging(false);
    }
};

TEST_F(SyncManagerTest, SelfTestLogsKnownDigestsAndCipherText) {
    CaptureStderr();
    EXPECT_TRUE(SyncManager::SelfTest());
    std::string log = Upper(GetCapturedStderr());
    EXPECT_NE(log.find("TEST SHA1: "), std::string::npos) << log;
    EXPECT_NE(log.find("AE5BD8EFEA5322C4D9986D06680A781392F9A642"), std::string::npos) << log;
    EXPECT_NE(log.find("630DCD2966C4336691125448BBB25B4FF412A49C732DB2C8ABC1B8581BD710DD"),
              std::string::npos)
        << log;
    // This text is compared as it stands, without Upper, so the case of its letters matters.
    EXPECT_STREQ(SyncManager::GetAesTestText(),
                 "0A940BB5416EF045F1C39458C653EA5A07FEEF74E1D5036E900EEE118E949293");
}

TEST_F(SyncManagerTest, CreateStartTickAndDestroyInOrder) {
    EXPECT_EQ(SyncManager::GetInstance(), nullptr);
    SyncManager::Create();
    SyncManager* manager = SyncManager::GetInstance();
    ASSERT_NE(manager, nullptr);
    // Create alone loads nothing.
    EXPECT_FALSE(SyncManager::IsStateLoaded());

    std::vector<std::string> events;
    ShutdownProbe probe;
    probe.events = &events;
    ASSERT_TRUE(SyncManager::AddListener(CoreListenerEntry(&probe, "probe")));
    // Not deleted by the test: the manager destroys it during shutdown, as the events show.
    auto* stuck = new StuckTransfer;
    stuck->events = &events;
    manager->RegisterTransfer(stuck);
    // Has to come before Destroy, which goes by these limits when it waits for the stuck transfer.
    manager->SetShutdownLimits(1, std::chrono::milliseconds(5000));

    CaptureStderr();
    ASSERT_TRUE(manager->Start(nullptr));
    EXPECT_TRUE(IsMessageThreadRunning());
    // The core thread loads the state before its first pass.
    std::promise<bool> loaded;
    ASSERT_TRUE(PostToMessageThread([&] { loaded.set_value(SyncManager::IsStateLoaded()); }));
    EXPECT_TRUE(loaded.get_future().get());

    // A callback posted from another thread runs later, on the core thread.
    std::promise<pthread_t> ran_on;
    // The promise is a local taken by reference, so the get on the next line must wait before the
    // test goes on.
    RunInMessageThread([&] { ran_on.set_value(pthread_self()); });
    EXPECT_FALSE(pthread_equal(ran_on.get_future().get(), pthread_self()));
    EXPECT_GE(manager->GetCompletionQueueId(), 0);

    SyncManager::Destroy();
    // Read only after Destroy, because the lines about unloading and saving are written during
    // shutdown.
    std::string log = Upper(GetCapturedStderr());
    EXPECT_EQ(SyncManager::GetInstance(), nullptr);
    EXPECT_FALSE(IsMessageThreadRunning());
    // The test does not call SelfTest here, so these lines show that it runs as part of the core's
    // own life.
    EXPECT_NE(log.find("TEST SHA1: AE5BD8EF"), std::string::npos) << log;
    EXPECT_NE(log.find("TEST SHA2: 630DCD29"), std::string::npos) << log;
    // The transfer that never unloads is forced out after the limit.
    EXPECT_NE(log.find("DID NOT UNLOAD"), std::string::npos) << log;
    EXPECT_NE(log.find("SHUTDOWN. SAVING CONFIG SYNC.DAT"), std::string::npos) << log;
    // Listeners hear of the shutdown while the transfer still exists.
    EXPECT_EQ(events, (std::vector<std::string>{"shutting down", "transfer destroyed"}));
    EXPECT_FALSE(PostToMessageThread([] {}));  // after stop: refused and freed
}

TEST_F(SyncManagerTest, EventIdsAndUpdates) {
    SyncManager::Create();
    SyncManager* manager = SyncManager::GetInstance();
    manager->LoadState();
    EXPECT_EQ(manager->GenerateEventId(), 1);
    manager->UpdateEventId(10);
    EXPECT_EQ(manager->GenerateEventId(), 11);
    // A lower value does not turn the counter back: after 11 the next id is 12, not 4. The 10
    // above did move it forward, from 1 to 10.
    manager->UpdateEventId(3);
    EXPECT_EQ(manager->GenerateEventId(), 12);
}

TEST_F(SyncManagerTest, DestroyWithoutInstanceChangesNothing) {
    std::vector<std::string> events;
    ShutdownProbe probe;
    probe.events = &events;
    ASSERT_TRUE(SyncManager::AddListener(CoreListenerEntry(&probe, "probe")));
    SyncManager::Destroy();
    // Listeners can be added without a manager, and a Destroy that finds no instance leaves their
    // list as it is.
    EXPECT_TRUE(GetCoreListenerList().Contains(&probe));
    // The probe is a local object, so it has to leave the list before the test ends.
    EXPECT_TRUE(SyncManager::RemoveListener(&probe));
}

TEST_F(SyncManagerTest, TickReachesTheCoreListeners) {
    SyncManager::Create();
    struct TickProbe : SyncCoreListener {
        void OnSecondsTick(int64_t) override { ++ticks; }
        int ticks = 0;
    } probe;
    SyncManager::AddListener(CoreListenerEntry(&probe, "ticks"));
    // Called directly without Start, so no core thread adds ticks of its own and the count is
    // exactly one.
    SyncManager::GetInstance()->SecondsTick();
    EXPECT_EQ(probe.ticks, 1);
    // Not left to TearDown, because the probe is a local that would be gone by then while shutdown
    // still calls listeners.
    SyncManager::Destroy();
}

TEST(SyncManagerDeathTest, SecondCreateStops) {
    // This style runs the statement in a freshly started process. Both Create calls happen there,
    // so no instance is left behind in this one and no fixture is needed.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            SyncManager::Create();
            SyncManager::Create();
        },
        "assert failed");
}

}  // namespace
