// The report kinds that gather the device's diagnostics. AllLogsFeedback
// sends the process log's archives of a time range and one file-tree report
// per folder; SyncFeedback is the report the user writes: a text archive
// with the message and a description of the device, the attachments, and,
// when the user agrees, everything AllLogsFeedback gathers.
//
// Threads: the constructors on the core thread under the core lock (they
// read the folders' trees); the gathering on the disk worker.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sync/notifications/feedback/base_feedback.h"

class AllLogsFeedback : public BaseFeedback {
public:
    // A time range end of 0 is open.
    AllLogsFeedback(std::shared_ptr<FeedbackHost> host, FeedbackManager* manager, std::string url,
                    bool tree_reports, std::pair<int64_t, int64_t> time_range);

    // Which of the archives (in listing order) a time range sends: those in
    // the range, then the first one written after its end.
    static std::vector<std::string> SelectArchives(const std::vector<std::string>& archives,
                                                   std::pair<int64_t, int64_t> time_range);
    size_t GetTreeReportCount() const { return reports_.size(); }

protected:
    uint64_t GetStepCount() const override;
    void PrepareRequests() override { CollectLogs(); }
    void CollectLogs();

private:
    std::pair<int64_t, int64_t> time_range_;
    std::map<std::string, std::vector<ByteVector>> reports_;
    bool has_log_file_ = false;
};

class SyncFeedback : public AllLogsFeedback {
public:
    SyncFeedback(std::shared_ptr<FeedbackHost> host, FeedbackManager* manager,
                 const std::string& email, const std::string& issue, const std::string& message,
                 bool send_logs, std::vector<std::string> attachments);

    const std::string& GetText() const { return text_; }
    bool SendsLogs() const { return send_logs_; }

protected:
    void PrepareRequests() override;

private:
    std::string BuildText(const std::string& email, const std::string& issue,
                          const std::string& message);

    bool send_logs_;
    std::string text_;
    std::vector<std::string> attachments_;
};
