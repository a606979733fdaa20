// Hands the transfer jobs' script output lines to the core's history, one
// record per line (type 31, a trace of the activity category), marked as
// standard error output or not.
//
// Threads: any (the history reporter orders its handlers itself).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sync/jobs/transfer_job.h"
#include "sync/management/history_reporter.h"
#include "sync/util/util_helpers.h"

class JobHistorySink final : public JobScriptOutputSink {
public:
    static constexpr int32_t kScriptOutputType = 31;

    explicit JobHistorySink(HistoryReporter* reporter) : reporter_(reporter) {}

    void OnScriptOutput(uint64_t transfer_id, const std::string& source, const std::string& line,
                        bool is_error) override {
        BencodedDict data;
        data.SetBool("isError", is_error);
        auto event = std::make_shared<HistoryEvent>(kScriptOutputType, GetCachedWallSeconds(),
                                                    HistoryEvent::kTrace, HistoryEvent::kActivity,
                                                    line, source, data);
        reporter_->ReportEvent(event, transfer_id);
    }

private:
    HistoryReporter* reporter_;
};
