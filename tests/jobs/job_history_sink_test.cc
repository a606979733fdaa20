// A job's script output lines become history records: type 31, a trace of
// the activity category, the line as the message, the script's name as the
// source, and whether it came from standard error.
#include "sync/app/job_history_sink.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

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

TEST(JobHistorySinkTest, EachOutputLineIsOneRecordOfItsJob) {
    HistoryReporter reporter([] { return int64_t{1700000000}; });
    Recorder recorder;
    ASSERT_TRUE(reporter.AddHandler(&recorder));
    JobHistorySink sink(&reporter);
    sink.OnScriptOutput(42, "Post-download script", "copied 3 files", false);
    sink.OnScriptOutput(42, "Post-download script", "quota \"near\"; $(x)", true);
    ASSERT_EQ(recorder.events.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const HistoryEvent& event = *recorder.events[i];
        EXPECT_EQ(recorder.ids[i], 42u);
        EXPECT_EQ(event.type, 31);
        EXPECT_EQ(event.level, HistoryEvent::kTrace);
        EXPECT_EQ(event.code, HistoryEvent::kActivity);
        EXPECT_EQ(event.source, "Post-download script");
        EXPECT_EQ(event.data.GetBool("isError", !i), i == 1);
    }
    EXPECT_EQ(recorder.events[0]->message, "copied 3 files");
    EXPECT_EQ(recorder.events[1]->message, "quota \"near\"; $(x)");
    reporter.RemoveHandler(&recorder);
}

}  // namespace
