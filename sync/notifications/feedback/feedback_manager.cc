#include "sync/notifications/feedback/feedback_manager.h"

#include <utility>

#include "sync/notifications/feedback/base_feedback.h"
#include "sync/notifications/feedback/sync_feedback.h"

FeedbackManager::FeedbackManager(std::shared_ptr<FeedbackHost> host) : host_(std::move(host)) {}

FeedbackManager::~FeedbackManager() {
    std::list<std::shared_ptr<BaseFeedback>> reports;
    reports.swap(reports_);
    for (const std::shared_ptr<BaseFeedback>& report : reports) {
        report->DetachManager();
        report->Cancel();
    }
}

std::shared_ptr<SyncFeedback> FeedbackManager::SendFeedback(
    const std::string& email, const std::string& issue, const std::string& text, bool send_logs,
    bool anonymous, const std::vector<std::string>& attachments) {
    auto report = std::make_shared<SyncFeedback>(host_, this, anonymous ? std::string() : email,
                                                 issue, text, send_logs, attachments);
    Add(report);
    return report;
}

void FeedbackManager::Add(const std::shared_ptr<BaseFeedback>& report) {
    // Listed before it starts: a preparation that finds nothing to do may
    // finish it at once, and finishing removes it from the list.
    reports_.push_back(report);
    report->Start();
}

std::shared_ptr<BaseFeedback> FeedbackManager::GetActiveFeedback() const {
    for (const std::shared_ptr<BaseFeedback>& report : reports_) {
        const int32_t state = report->GetState();
        if (state == BaseFeedback::kSucceeded || state == BaseFeedback::kFailed) continue;
        if (report->IsCancelled()) continue;
        return report;
    }
    return nullptr;
}

void FeedbackManager::Remove(BaseFeedback* report) {
    for (auto it = reports_.begin(); it != reports_.end(); ++it)
        if (it->get() == report) {
            reports_.erase(it);
            return;
        }
}
