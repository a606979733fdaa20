// The history reporter: core events become records with their types,
// levels, codes, texts and data, stamped with their second and their place
// in it, and reach the handlers that registered in time.
#include "sync/management/history_reporter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/mocks/fake_folder.h"

namespace {

class Recorder : public HistoryEventHandler {
public:
    void HandleEvent(const std::shared_ptr<const HistoryEvent>& event,
                     uint64_t transfer_id) override {
        events.push_back(event);
        ids.push_back(transfer_id);
    }
    std::vector<std::shared_ptr<const HistoryEvent>> events;
    std::vector<uint64_t> ids;
};

class HistoryReporterTest : public ::testing::Test {
protected:
    HistoryReporterTest() : reporter([this] { return now; }) {
        EXPECT_TRUE(reporter.AddHandler(&recorder));
    }
    ~HistoryReporterTest() override { reporter.RemoveHandler(&recorder); }

    int64_t now = 1700000000;
    HistoryReporter reporter;
    Recorder recorder;
};

TEST_F(HistoryReporterTest, CoreEventsBecomeTheirRecords) {
    FakeFolder folder("photos");
    struct Case {
        const char* what;
        std::function<void()> raise;
        int32_t type;
        int32_t level;
        int32_t code;
        const char* message;
        const char* source;
        const char* data;
    };
    const Case cases[] = {
        {"startup", [&] { reporter.OnConfigLoaded(); }, 1, 3, 1, "Startup", "App", nullptr},
        {"shutdown", [&] { reporter.OnShuttingDown(); }, 2, 3, 1, "Shutdown", "App", nullptr},
        {"renamed", [&] { reporter.OnDeviceNameChanged("box"); }, 5, 3, 1, "Device name changed",
         "App", "{\"name\":\"box\"}"},
        {"added", [&] { reporter.OnTransferAdded(&folder); }, 12, 3, 1, "Added", "photos", "{}"},
        {"paused", [&] { reporter.OnTransferPaused(&folder); }, 13, 3, 1, "Paused", "photos",
         "{\"global\":false}"},
        {"resumed", [&] { reporter.OnTransferResumed(&folder); }, 14, 3, 1, "Resumed", "photos",
         "{\"global\":false}"},
        {"removed", [&] { reporter.OnTransferRemoved(&folder, false); }, 15, 3, 1, "Removed",
         "photos", "{}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        recorder.events.clear();
        recorder.ids.clear();
        c.raise();
        ASSERT_EQ(recorder.events.size(), 1u);
        const HistoryEvent& event = *recorder.events[0];
        EXPECT_EQ(event.type, c.type);
        EXPECT_EQ(event.level, c.level);
        EXPECT_EQ(event.code, c.code);
        EXPECT_EQ(event.message, c.message);
        EXPECT_EQ(event.source, c.source);
        EXPECT_EQ(event.seconds, now);
        if (c.data != nullptr) {
            EXPECT_EQ(BencEntity::ToJsonString(event.data), c.data);
        }
        EXPECT_EQ(recorder.ids[0], std::string(c.source) == "App" ? 0u : folder.GetTransferId());
    }
    // What needs a transfer or a file reports nothing without one.
    recorder.events.clear();
    reporter.OnTransferAdded(nullptr);
    reporter.OnLocalFileAdded(nullptr, &folder);
    reporter.OnFileDownloaded(nullptr, &folder, false);
    reporter.OnFileStateChanged(&folder, nullptr, 1);
    EXPECT_TRUE(recorder.events.empty());
}

TEST_F(HistoryReporterTest, RecordsOfOneSecondAreNumberedInOrder) {
    BencodedDict data;
    for (int i = 0; i < 3; ++i)
        reporter.ReportEvent(
            std::make_shared<HistoryEvent>(3, now, 4, 1, "Apply policy", "App", data), 0);
    ++now;
    // A record made with another second takes the current one.
    reporter.ReportEvent(std::make_shared<HistoryEvent>(3, now - 100, 4, 1, "x", "App", data), 0);
    ASSERT_EQ(recorder.events.size(), 4u);
    EXPECT_EQ(recorder.events[0]->tick, 0);
    EXPECT_EQ(recorder.events[1]->tick, 1);
    EXPECT_EQ(recorder.events[2]->tick, 2);
    EXPECT_EQ(recorder.events[3]->tick, 0);
    EXPECT_EQ(recorder.events[3]->seconds, now);
}

TEST_F(HistoryReporterTest, OnlyHandlersRegisteredInTimeHearAndEachOnce) {
    Recorder late;
    EXPECT_FALSE(reporter.AddHandler(&recorder));  // already there
    reporter.CloseRegistration();
    EXPECT_FALSE(reporter.AddHandler(&late));
    reporter.OnDeviceNameChanged("d");
    EXPECT_EQ(recorder.events.size(), 1u);
    EXPECT_TRUE(late.events.empty());
    EXPECT_TRUE(reporter.RemoveHandler(&recorder));
    EXPECT_FALSE(reporter.RemoveHandler(&recorder));
    reporter.OnDeviceNameChanged("e");
    EXPECT_EQ(recorder.events.size(), 1u);
    EXPECT_TRUE(reporter.AddHandler(&recorder) == false);
}

}  // namespace
