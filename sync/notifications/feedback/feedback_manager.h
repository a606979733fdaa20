// The core's running problem reports, oldest first. It starts the user's
// report; a report leaves the list when it has finished. Letting go of the
// manager cancels every report still in it.
//
// Threads: the core message thread, or under the core lock.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sync/notifications/feedback/agent_events_logs_feedback.h"
#include "sync/notifications/feedback/feedback_host.h"

class BaseFeedback;
class SyncFeedback;

class FeedbackManager {
public:
    explicit FeedbackManager(std::shared_ptr<FeedbackHost> host);
    ~FeedbackManager();
    FeedbackManager(const FeedbackManager&) = delete;
    FeedbackManager& operator=(const FeedbackManager&) = delete;

    // The user's report; an anonymous one carries no e-mail address. Null
    // while another user report is still being sent.
    std::shared_ptr<SyncFeedback> SendFeedback(const std::string& email, const std::string& issue,
                                               const std::string& text, bool send_logs,
                                               bool anonymous,
                                               const std::vector<std::string>& attachments);
    // A logs upload a management server asked for, with its token and its
    // progress pings to `ping_url` (none when empty).
    std::shared_ptr<BaseFeedback> StartLogsUpload(const std::string& server,
                                                  const std::string& ping_url,
                                                  const std::string& token, bool tree_reports,
                                                  std::pair<int64_t, int64_t> time_range,
                                                  bool include_dumps);
    // An events-log upload of the chosen files (or only their size) for
    // `job_count` transfers.
    std::shared_ptr<BaseFeedback> StartEventsLogsUpload(const std::string& server,
                                                        const std::string& token, size_t job_count,
                                                        EventsLogSelection selection,
                                                        bool estimate_only);
    // Cancels the running events-log uploads of the token (all of them for
    // an empty one); logs uploads are never touched.
    void CancelUpload(const std::string& token);
    // The oldest report neither finished nor cancelled; null when none.
    std::shared_ptr<BaseFeedback> GetActiveFeedback() const;
    void Remove(BaseFeedback* report);
    size_t GetCount() const { return reports_.size(); }

private:
    void Add(const std::shared_ptr<BaseFeedback>& report);

    std::shared_ptr<FeedbackHost> host_;
    std::list<std::shared_ptr<BaseFeedback>> reports_;
};
