// The core's running problem reports, oldest first. It starts the user's
// report; a report leaves the list when it has finished. Letting go of the
// manager cancels every report still in it.
//
// Threads: the core message thread, or under the core lock.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <vector>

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
    // The oldest report neither finished nor cancelled; null when none.
    std::shared_ptr<BaseFeedback> GetActiveFeedback() const;
    void Remove(BaseFeedback* report);
    size_t GetCount() const { return reports_.size(); }

private:
    void Add(const std::shared_ptr<BaseFeedback>& report);

    std::shared_ptr<FeedbackHost> host_;
    std::list<std::shared_ptr<BaseFeedback>> reports_;
};
