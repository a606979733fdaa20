/*
 * Extends the inherited log upload with crash dumps and a repeating ping. On the worker,
 * PrepareFeedback lists the dumps before the base class asks for the step count, and
 * PrepareRequests then gathers the logs and queues one zipped file per dump. Apart from that,
 * StartPings arms a timer whose ticks run Ping, which follows the report's state and drops the
 * timer once the report has ended.
 */
#include "sync/notifications/feedback/agent_logs_feedback.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "sync/logging/pnlog.h"
#include "sync/notifications/feedback/feedback_senders.h"
#include "sync/util/thread_timer.h"

namespace {

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

AgentLogsFeedback::AgentLogsFeedback(std::shared_ptr<FeedbackHost> host, FeedbackManager* manager,
                                     std::string url, std::string ping_url, std::string token,
                                     bool tree_reports, std::pair<int64_t, int64_t> time_range,
                                     bool include_dumps)
    : AllLogsFeedback(std::move(host), manager, std::move(url), tree_reports, time_range),
      ping_url_(std::move(ping_url)),
      token_(std::move(token)),
      range_(time_range),
      include_dumps_(include_dumps) {
    SetType(kLogsUpload);
}

AgentLogsFeedback::~AgentLogsFeedback() = default;

void AgentLogsFeedback::StartPings() {
    if (ping_url_.empty()) return;
    // The report owns the timer, so a strong pointer in the callback would form a cycle and
    // neither would be freed.
    std::weak_ptr<BaseFeedback> weak = weak_from_this();
    auto timer = std::make_shared<ThreadTimer>(
        [weak] {
            // The cast holds because the weak pointer was taken from this very AgentLogsFeedback.
            if (std::shared_ptr<BaseFeedback> report = weak.lock())
                static_cast<AgentLogsFeedback*>(report.get())->Ping();
        },
        kPingMicroseconds, kPingMicroseconds);
    timer_ = GetHost()->AddCoreTimer(std::move(timer));
}

void AgentLogsFeedback::Ping() {
    if (!timer_) return;
    const int32_t state = GetState();
    if (state == kSucceeded || state == kFailed) {
        // No ping follows the end of the report.
        timer_.reset();
        pinger_.reset();
        return;
    }
    // One pinger is made on the first tick and kept, so that the next tick can see whether its
    // last ping is still under way.
    if (!pinger_)
        pinger_ =
            std::make_shared<PingFeedbackSender>(GetHost(), ping_url_, token_, weak_from_this());
    // Pings never overlap.
    if (pinger_->IsInFlight()) return;
    if (state == kPreparing || state == kSending) pinger_->Send();
}

uint64_t AgentLogsFeedback::GetStepCount() const {
    // One step per dump, matched by the AdvanceProgress call after each dump in PrepareRequests.
    return AllLogsFeedback::GetStepCount() + dumps_.size();
}

void AgentLogsFeedback::PrepareFeedback() {
    if (include_dumps_) {
        // The folder is cut from the path of a made-up file name: "/data/x" gives "/data". A path
        // without a slash means the working directory.
        const std::string probe = GetHost()->StorageFile("x");
        const size_t slash = probe.rfind('/');
        dumps_ = ListDumps(slash == std::string::npos ? "." : probe.substr(0, slash), range_.first,
                           range_.second);
    }
    // Has to follow the listing: the base reads GetStepCount, which includes dumps_, before it
    // calls PrepareRequests.
    BaseFeedback::PrepareFeedback();
}

void AgentLogsFeedback::PrepareRequests() {
    CollectLogs();
    for (const std::string& dump : dumps_) {
        if (IsCancelled()) return;
        AddZippedStorageFile(dump);
        AdvanceProgress();
    }
}

std::vector<std::string> AgentLogsFeedback::ListDumps(const std::string& folder, int64_t from,
                                                      int64_t to) {
    std::vector<std::string> dumps;
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr) {
        // A folder that can't be opened gives an empty list, and the report goes on with its logs
        // alone.
        LogMessage(LOG_CORE, "FEEDBACK: file %s err: %d", folder.c_str(), errno);
        return dumps;
    }
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (!EndsWith(name, ".dmp")) continue;
        // A link is never a dump: only a regular file of the folder itself.
        struct stat info {};
        if (fstatat(dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(info.st_mode))
            continue;
        const int64_t modified = info.st_mtime;
        // Both ends are inclusive and a `to` of 0 leaves the range open: (100, 0) takes every dump
        // modified at second 100 or later. Bare names are returned, as AddZippedStorageFile adds
        // the folder itself.
        if (modified >= from && (to == 0 || modified <= to)) dumps.push_back(name);
    }
    closedir(listing);
    return dumps;
}
