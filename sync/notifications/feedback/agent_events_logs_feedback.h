// The events-log upload a management server starts on its agent: the
// transfers' hourly events logs still being written (zipped for the upload)
// and their archives, chosen by the server's time ranges and hour masks, or
// only their estimated size. Every request carries the action's token.
//
// Threads: as BaseFeedback.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sync/notifications/feedback/base_feedback.h"

class BencodedDict;

// Where the files of the chosen hours are: the archives of a transfer for a
// range of hours, for the hours of a day, or all of them, and the path of the
// transfer's current events log (empty when the transfer does not exist).
struct EventsLogSource {
    std::function<std::vector<std::string>(const std::string& id, int64_t from, int64_t to)>
        archives_in_range;
    std::function<std::vector<std::string>(const std::string& id, int64_t day, uint32_t mask)>
        archives_for_day;
    std::function<std::vector<std::string>(const std::string& id)> all_archives;
    std::function<std::string(const std::string& id)> current_log;
};

struct EventsLogSelection {
    std::deque<std::string> current;
    std::deque<std::string> archived;
};

// The files the rules choose at `now` (seconds since 1970); rules may be
// null. Files matched twice are listed twice.
EventsLogSelection SelectEventsLogs(const std::vector<std::string>& job_ids,
                                    const BencodedDict* rules, int64_t now,
                                    const EventsLogSource& source);

class AgentEventsLogsFeedback : public BaseFeedback {
public:
    AgentEventsLogsFeedback(std::shared_ptr<FeedbackHost> host, FeedbackManager* manager,
                            std::string url, std::string token, size_t job_count,
                            EventsLogSelection selection, bool estimate_only);

    const std::string& GetUploadToken() const { return token_; }

protected:
    std::string GetToken() const override { return token_; }
    void PrepareRequests() override;

private:
    std::string token_;
    size_t job_count_;
    EventsLogSelection selection_;
    bool estimate_only_;
};
