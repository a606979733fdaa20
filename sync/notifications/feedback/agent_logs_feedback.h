// The logs upload a management server starts on its agent: the process
// log's archives of a time range, the crash dumps of that range and the
// folders' file-tree reports when asked, each request carrying the action's
// token, and a progress ping to the server's second address every 10 seconds
// while the report prepares or sends. Log uploads never carry the identity,
// settings, state or key files: only the log archives, "*.dmp" files and the
// tree reports are gathered.
//
// Threads: as BaseFeedback; the ping runs on the core message thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sync/notifications/feedback/sync_feedback.h"

class PingFeedbackSender;
class ThreadTimer;

class AgentLogsFeedback : public AllLogsFeedback {
public:
    static constexpr uint64_t kPingMicroseconds = 10'000'000;

    AgentLogsFeedback(std::shared_ptr<FeedbackHost> host, FeedbackManager* manager, std::string url,
                      std::string ping_url, std::string token, bool tree_reports,
                      std::pair<int64_t, int64_t> time_range, bool include_dumps);
    ~AgentLogsFeedback() override;

    // Arms the ping timer; once the report is owned by a shared pointer.
    void StartPings();
    // One ping step; what the timer runs.
    void Ping();
    bool IsPinging() const { return timer_ != nullptr; }
    const std::vector<std::string>& GetDumps() const { return dumps_; }
    // The names of the storage folder's crash dumps written in the range.
    static std::vector<std::string> ListDumps(const std::string& folder, int64_t from, int64_t to);

protected:
    uint64_t GetStepCount() const override;
    std::string GetToken() const override { return token_; }
    void PrepareFeedback() override;
    void PrepareRequests() override;

private:
    std::string ping_url_;
    std::string token_;
    std::pair<int64_t, int64_t> range_;
    bool include_dumps_;
    std::vector<std::string> dumps_;
    std::shared_ptr<ThreadTimer> timer_;
    std::shared_ptr<PingFeedbackSender> pinger_;
};
