/*
 * Creates the problem reports, starts them and keeps them in a list, oldest first, until they are
 * removed. The three starting methods each build their own kind of report with the shared host and
 * a plain pointer to this manager, then pass it to Add. Starting, finishing and cancelling can
 * change the list while a method is still running, so the order of steps and the copies of the
 * list matter here.
 */
#include "sync/notifications/feedback/feedback_manager.h"

#include <utility>

#include "sync/logging/pnlog.h"
#include "sync/notifications/feedback/agent_events_logs_feedback.h"
#include "sync/notifications/feedback/agent_logs_feedback.h"
#include "sync/notifications/feedback/base_feedback.h"
#include "sync/notifications/feedback/sync_feedback.h"

FeedbackManager::FeedbackManager(std::shared_ptr<FeedbackHost> host) : host_(std::move(host)) {}

FeedbackManager::~FeedbackManager() {
    // The list is emptied before the loop, so a Remove that arrives during a cancellation finds
    // nothing to erase and the iteration stays valid.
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
    // One user report at a time: each holds every folder's tree records
    // while it prepares, so a client that asked again and again would pile
    // them up.
    for (const std::shared_ptr<BaseFeedback>& running : reports_) {
        // Uploads of other kinds do not block the user's report, nor does a cancelled one that is
        // still listed while it waits for its last completion.
        if (dynamic_cast<SyncFeedback*>(running.get()) == nullptr || running->IsCancelled())
            continue;
        const int32_t state = running->GetState();
        if (state == BaseFeedback::kSucceeded || state == BaseFeedback::kFailed) continue;
        LogMessage(LOG_CORE, "FEEDBACK: a report is being sent already; the new one is refused");
        return nullptr;
    }
    auto report = std::make_shared<SyncFeedback>(host_, this, anonymous ? std::string() : email,
                                                 issue, text, send_logs, attachments);
    Add(report);
    return report;
}

std::shared_ptr<BaseFeedback> FeedbackManager::StartLogsUpload(
    const std::string& server, const std::string& ping_url, const std::string& token,
    bool tree_reports, std::pair<int64_t, int64_t> time_range, bool include_dumps) {
    auto report = std::make_shared<AgentLogsFeedback>(host_, this, server, ping_url, token,
                                                      tree_reports, time_range, include_dumps);
    Add(report);
    // Comes after Add, so the report may already be finished and off the list by now; the local
    // pointer keeps it alive.
    report->StartPings();
    return report;
}

std::shared_ptr<BaseFeedback> FeedbackManager::StartEventsLogsUpload(const std::string& server,
                                                                     const std::string& token,
                                                                     size_t job_count,
                                                                     EventsLogSelection selection,
                                                                     bool estimate_only) {
    auto report = std::make_shared<AgentEventsLogsFeedback>(host_, this, server, token, job_count,
                                                            std::move(selection), estimate_only);
    Add(report);
    return report;
}

void FeedbackManager::CancelUpload(const std::string& token) {
    // A cancelled report still leaves the list itself once its last
    // completion came; a copy is walked meanwhile.
    const std::list<std::shared_ptr<BaseFeedback>> reports = reports_;
    for (const std::shared_ptr<BaseFeedback>& report : reports) {
        // The static_cast below rests on this check: a report that gives kEventsLogUpload as its
        // type must be an AgentEventsLogsFeedback.
        if (report->GetType() != BaseFeedback::kEventsLogUpload) continue;
        auto* upload = static_cast<AgentEventsLogsFeedback*>(report.get());
        if (token.empty() || upload->GetUploadToken() == token) report->Cancel();
    }
}

void FeedbackManager::Add(const std::shared_ptr<BaseFeedback>& report) {
    // Listed before it starts: a preparation that finds nothing to do may
    // finish it at once, and finishing removes it from the list.
    reports_.push_back(report);
    // The reference must not be to the list's own element, since Start may lead to Remove, which
    // erases that element.
    report->Start();
}

std::shared_ptr<BaseFeedback> FeedbackManager::GetActiveFeedback() const {
    // Add appends at the end, so the first match is the oldest.
    for (const std::shared_ptr<BaseFeedback>& report : reports_) {
        const int32_t state = report->GetState();
        if (state == BaseFeedback::kSucceeded || state == BaseFeedback::kFailed) continue;
        if (report->IsCancelled()) continue;
        return report;
    }
    return nullptr;
}

// Goes by the object's address; a report that is not listed is ignored.
void FeedbackManager::Remove(BaseFeedback* report) {
    for (auto it = reports_.begin(); it != reports_.end(); ++it)
        if (it->get() == report) {
            // The list may hold the last reference, in which case this destroys the report, so a
            // caller inside the report must hold it for the duration.
            reports_.erase(it);
            return;
        }
}
