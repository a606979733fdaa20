/*
 * Picks the events logs that match a set of time rules, then turns the pick into queued uploads or
 * a single size estimate. SelectEventsLogs comes first and needs no report: it asks the source's
 * callbacks for paths and returns two lists. The constructor takes those lists over, and
 * PrepareRequests later walks them, current logs before archives. A file that has gone by then is
 * logged and skipped, and a report that was given jobs but queued nothing ends as failed.
 */
#include "sync/notifications/feedback/agent_events_logs_feedback.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "sync/logging/pnlog.h"
#include "sync/util/benc_entity.h"
#include "sync/util/strfmt.h"

namespace {

constexpr int64_t kDay = 86400;
constexpr int64_t kHour = 3600;

// Both ends are in seconds and count as inside the range.
struct Range {
    int64_t start;
    int64_t end;
};
// Bit n of the mask stands for hour n of the day that starts at `day`, so bit 0 is the first hour
// after midnight UTC.
struct Mask {
    int64_t day;
    uint32_t mask;
};

// The size of the regular file at the path, not followed through a link;
// -1 when there is none.
int64_t RegularFileSize(const std::string& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    return static_cast<int64_t>(info.st_size);
}

// "/data/a.log" gives "a.log"; a path without a slash comes back unchanged.
std::string LastComponent(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

EventsLogSelection SelectEventsLogs(const std::vector<std::string>& job_ids,
                                    const BencodedDict* rules, int64_t now,
                                    const EventsLogSource& source) {
    std::vector<Range> ranges;
    std::vector<Mask> masks;
    if (rules != nullptr) {
        if (const BencodedList* list = rules->GetList("ranges")) {
            for (size_t i = 0; i < list->GetCount(); ++i) {
                const BencodedDict* entry = list->GetDictAt(i);
                if (entry == nullptr) continue;
                const Range range{entry->GetInt64("start", 0), entry->GetInt64("end", 0)};
                // A missing bound reads as 0, so an entry that lacks either one is dropped, as is
                // a mask without a day or bits below. If no entry of either list survives, the
                // selection takes everything.
                if (range.start != 0 && range.end != 0) ranges.push_back(range);
            }
        }
        if (const BencodedList* list = rules->GetList("masks")) {
            for (size_t i = 0; i < list->GetCount(); ++i) {
                const BencodedDict* entry = list->GetDictAt(i);
                if (entry == nullptr) continue;
                const Mask mask{entry->GetInt64("day", 0),
                                static_cast<uint32_t>(entry->GetInt("mask", 0))};
                if (mask.day != 0 && mask.mask != 0) masks.push_back(mask);
            }
        }
    }
    // Times are cut down to UTC boundaries. For now = 1700000000, today is 1699920000 and
    // this_hour is 1699999200; they lie 79200 seconds apart, so hour_bit is bit 22.
    const int64_t today = now - now % kDay;
    const int64_t this_hour = now - now % kHour;
    const uint32_t hour_bit = uint32_t{1} << ((this_hour - today) / kHour);
    EventsLogSelection chosen;
    const auto append = [&](std::vector<std::string> paths) {
        for (std::string& path : paths) chosen.archived.push_back(std::move(path));
    };
    for (const std::string& id : job_ids) {
        const std::string current = source.current_log ? source.current_log(id) : std::string();
        for (const Range& range : ranges) {
            if (source.archives_in_range)
                append(source.archives_in_range(id, range.start, range.end));
            // The current log is matched by the start of the running hour, not by `now`: a range
            // that ends at exactly this_hour still takes it.
            if (!current.empty() && range.start <= this_hour && this_hour <= range.end)
                chosen.current.push_back(current);
        }
        for (const Mask& mask : masks) {
            if (source.archives_for_day) append(source.archives_for_day(id, mask.day, mask.mask));
            if (!current.empty() && mask.day == today && (mask.mask & hour_bit) != 0)
                chosen.current.push_back(current);
        }
        // Without a usable rule the job's whole history is chosen, the running hour included.
        if (ranges.empty() && masks.empty()) {
            if (source.all_archives) append(source.all_archives(id));
            if (!current.empty()) chosen.current.push_back(current);
        }
    }
    return chosen;
}

AgentEventsLogsFeedback::AgentEventsLogsFeedback(std::shared_ptr<FeedbackHost> host,
                                                 FeedbackManager* manager, std::string url,
                                                 std::string token, size_t job_count,
                                                 EventsLogSelection selection, bool estimate_only)
    : BaseFeedback(std::move(host), manager, std::move(url)),
      token_(std::move(token)),
      job_count_(job_count),
      selection_(std::move(selection)),
      estimate_only_(estimate_only) {
    // BuildUrl writes this number into every request as "&type=3".
    SetType(kEventsLogUpload);
}

void AgentEventsLogsFeedback::PrepareRequests() {
    uint64_t total = 0;
    size_t queued = 0;
    for (const std::string& path : selection_.current) {
        if (IsCancelled()) return;
        const int64_t size = RegularFileSize(path);
        if (size < 0) {
            LogMessage(LOG_CORE, "FEEDBACK: Events log not found: %s", path.c_str());
            continue;
        }
        if (estimate_only_) {
            // Current logs are zipped before upload, so a tenth of the size stands for the
            // archive: 5000000 bytes count as 500000. Archives go out as they are and count in
            // full below.
            total += static_cast<uint64_t>(size) / 10;
            continue;
        }
        // AddZippedFileSender returns nothing, and it queues nothing when zipping fails or the
        // report is cancelled. Growth of the queue is the sign that a request was added.
        const size_t before = GetQueueLength();
        AddZippedFileSender(path, Strfmt_String("%s.%Lu.part.zip", LastComponent(path).c_str(),
                                                static_cast<uint64_t>(GetHost()->NowSeconds())));
        if (GetQueueLength() > before) ++queued;
    }
    for (const std::string& path : selection_.archived) {
        if (IsCancelled()) return;
        const int64_t size = RegularFileSize(path);
        if (size < 0) {
            LogMessage(LOG_CORE, "FEEDBACK: Archived events log not found: %s", path.c_str());
            continue;
        }
        if (estimate_only_) {
            total += static_cast<uint64_t>(size);
            continue;
        }
        // The archive is the job's own file, not a temporary copy, so it must outlive the upload.
        AddFileSender(path, false);
        ++queued;
    }
    if (total > 0) {
        AddEstimatedSizeSender(total);
        ++queued;
    }
    // With no jobs an empty queue is no failure. Otherwise the server gets an error request, and
    // SetFailed is needed as well: that request may itself succeed, which alone would end the
    // report as succeeded.
    if (queued == 0 && job_count_ > 0) {
        LogMessage(LOG_CORE, "FEEDBACK: Failed to send events logs");
        AddErrorSender("Files not found");
        SetFailed();
    }
}
