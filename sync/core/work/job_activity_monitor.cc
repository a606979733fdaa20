/*
 * Follows jobs by address from queue to end and turns the result into status rows. A job is
 * counted under its kind while it waits, moves to running_ when it starts, and leaves running_ and
 * the stuck sets when it ends or is queued again. DetectStuckJobs rebuilds the stuck sets from
 * running_ and the threshold. For a report, MergeFrom can gather monitors into one, Collect reads
 * a monitor into the serializer's rows and ToDict writes them out. MergeFrom and Collect both
 * empty the recent infos of the monitor they read.
 */
#include "sync/core/work/job_activity_monitor.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "sync/logging/pnlog.h"
#include "sync/util/strfmt.h"
#include "sync/util/util_helpers.h"

namespace {

// Find searches by value, so the order of the rows does not matter to it. MergeFrom walks this
// table too: a kind without a row here loses its pending count and items in a merge.
const JobActivityInfo kActivities[] = {
    {1, "rescanning", "Scanning files"},
    {2, "deduplication", "Copying local file blocks"},
    {3, "merging_tree", "Merging folder tree"},
    {4, "rechecking_file", "Checking file blocks"},
    {5, "running_script", "Running script"},
    {6, "hashing", "Hashing file"},
    {7, "read_from_disk", "Reading file from disk"},
    {8, "write_to_disk", "Writing file to disk"},
    {9, "transferring", "Transferring"},
    {10, "resource_usage", "Resource usage"},
    {11, "file_attributes", "Processing file attributes"},
    {12, "detect_stuck", "Torrent works too long"},
};

const JobActivityInfo kUnknownActivity = {0, "", ""};

// Recent infos older than this are not shown any more.
constexpr int64_t kRecentInfoSeconds = 60;

const JobActivityInfo* Find(int32_t kind) {
    auto it = std::find_if(std::begin(kActivities), std::end(kActivities),
                           [kind](const JobActivityInfo& info) { return info.kind == kind; });
    return it == std::end(kActivities) ? nullptr : it;
}

// Kinds that a status list shows.
bool IsListed(int32_t kind) {
    return kind != kJobActivityNone && kind != kJobActivityDetectStuck &&
           JobActivityInfo::Contains(kind);
}

}  // namespace

const JobActivityInfo* JobActivityInfo::Get(int32_t kind) {
    const JobActivityInfo* info = Find(kind);
    SOFT_ASSERT(info != nullptr);
    return info ? info : &kUnknownActivity;
}

bool JobActivityInfo::Contains(int32_t kind) {
    return Find(kind) != nullptr;
}

// The script kind is tested first, so a run of 0 seconds still reads "a.sh duration: 0". A hashing
// job at offset 0 gives its bare text, and at 4096 "a.bin offset: 4096".
std::string FormatJobDescription(int32_t kind, const std::string& text, int64_t offset) {
    if (kind == kJobActivityRunningScript) {
        return Strfmt_String("%s duration: %Ld", text.c_str(), offset);
    }
    if (offset != 0) return Strfmt_String("%s offset: %Ld", text.c_str(), offset);
    return text;
}

// ---------------------------------------------------------------------------
// JobActivityMonitor

JobActivityMonitor::JobActivityMonitor(uint32_t threshold_seconds, Clock clock)
    : threshold_(threshold_seconds), clock_(std::move(clock)) {}

int64_t JobActivityMonitor::Now() const {
    return clock_ ? clock_() : GetCachedSteadySeconds();
}

// The caller holds the mutex. queued_ and pending_ are left to it: OnJobQueued keeps an existing
// entry, OnJobDestroyed takes it off the count.
void JobActivityMonitor::ForgetLocked(const Worker::Job* job) {
    running_.erase(job);
    stuck_.erase(job);
    newly_stuck_.erase(job);
}

void JobActivityMonitor::OnJobQueued(const Worker::Job* job) {
    if (!job) return;
    const int32_t kind = job->GetActivity();
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    ForgetLocked(job);
    // The kind is stored because it can change before the start: a job queued under 12 and then
    // registered under 6 must take its one off 12, or 12 would stay one too high and 6 fall one
    // too low.
    auto [it, added] = queued_.emplace(job, kind);
    // Queued twice without starting: counted once.
    if (!added) return;
    ++pending_[kind];
}

void JobActivityMonitor::OnJobStarted(const Worker::Job* job) {
    if (!job) return;
    // The job is on the thread that runs it: its name is cached here, so
    // that readers on other threads never fill the cache. Everything that
    // allocates is made before the lock and what it replaces is freed after
    // it: every job of a folder passes here, from the disk threads, while the
    // controller thread takes the same lock for the jobs it queues and ends.
    std::map<const Worker::Job*, Running> made;
    Running& record = made[job];
    record.name = job->GetName();
    record.description = job->GetDescription();
    std::string info = record.description;
    const int32_t kind = job->GetActivity();
    record.kind = kind;
    auto node = made.extract(made.begin());
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto queued = queued_.find(job);
    // A job that was never counted as queued still takes one off, as its
    // kind's count is all the monitor has.
    --pending_[queued != queued_.end() ? queued->second : kind];
    if (queued != queued_.end()) queued_.erase(queued);
    node.mapped().start = Now();
    auto running = running_.find(job);
    if (running != running_.end()) {
        // A second start without queueing in between replaces the record and its start time. The
        // old strings move into the node, which was declared before the lock and so is freed after
        // its release.
        std::swap(running->second, node.mapped());
    } else {
        running_.insert(std::move(node));
    }
    Info& recent = recent_infos_[kind];
    recent.time = Now();
    recent.text.swap(info);
}

// The pointer is only a key here and is not followed, so a job's destructor can make this call.
// Taking the mutex also waits out a stuck check or status list that is calling into the job
// through this monitor.
void JobActivityMonitor::OnJobDestroyed(const Worker::Job* job) {
    if (!job) return;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    ForgetLocked(job);
    auto queued = queued_.find(job);
    if (queued != queued_.end()) {
        // Dropped before it ran: it no longer waits.
        --pending_[queued->second];
        queued_.erase(queued);
    }
}

void JobActivityMonitor::SetJobInfo(int32_t kind, const std::string& text) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    SetJobInfoLocked(kind, text);
}

void JobActivityMonitor::SetJobInfoLocked(int32_t kind, const std::string& text) {
    recent_infos_[kind] = Info{Now(), text};
}

void JobActivityMonitor::AddKindItem(int32_t kind, const std::string& text) {
    if (kind == kJobActivityNone || text.empty()) return;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    kind_items_[kind].insert(text);
}

void JobActivityMonitor::RemoveKindItem(int32_t kind, const std::string& text) {
    if (kind == kJobActivityNone || text.empty()) return;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = kind_items_.find(kind);
    if (it == kind_items_.end()) return;
    it->second.erase(text);
    if (it->second.empty()) kind_items_.erase(it);
}

JobActivityMonitor::StuckJobs JobActivityMonitor::DetectStuckJobs() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    JobSet previous;
    // The last result moves to `previous`, so a job that is no longer stuck drops out of stuck_
    // and is logged again if it gets stuck later.
    previous.swap(stuck_);
    newly_stuck_.clear();
    const int64_t now = Now();
    for (const auto& [job, record] : running_) {
        // Reaching the threshold is enough: with 60 and a start at 100, a check at 159 passes the
        // job over and one at 160 takes it.
        if (!job->GetDetectStuck() || now - record.start < static_cast<int64_t>(threshold_)) {
            continue;
        }
        stuck_.insert(job);
        if (previous.count(job)) continue;
        newly_stuck_.insert(job);
        const std::string description = job->GetDescription();
        LogAlways("Detected stuck job[%p]: %s(%s)", static_cast<const void*>(job),
                  record.name.c_str(), description.c_str());
    }
    // The sets are copies that outlive the lock. A job in them can be destroyed right after, so
    // their pointers are good for comparing, not for calling into.
    return StuckJobs{stuck_, newly_stuck_};
}

JobActivityMonitor::JobSet JobActivityMonitor::GetStuckJobs() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return stuck_;
}

JobActivityMonitor::JobSet JobActivityMonitor::GetNewlyStuckJobs() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return newly_stuck_;
}

std::vector<std::string> JobActivityMonitor::GetStuckJobDescriptions() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<std::string> descriptions;
    for (const Worker::Job* job : stuck_) {
        const std::string description = job->GetDescription();
        if (description.empty()) continue;
        descriptions.push_back(Strfmt_String(
            "%s: %s", JobActivityInfo::Get(job->GetActivity())->display, description.c_str()));
    }
    return descriptions;
}

std::vector<std::string> JobActivityMonitor::GetRunningJobDescriptions() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<std::string> descriptions;
    descriptions.reserve(running_.size());
    for (const auto& [job, record] : running_) {
        descriptions.push_back(Strfmt_String("%s: %s", JobActivityInfo::Get(record.kind)->display,
                                             record.description.c_str()));
    }
    return descriptions;
}

void JobActivityMonitor::MergeFrom(JobActivityMonitor& other) {
    if (&other == this) return;
    std::scoped_lock lock(mutex_, other.mutex_);
    // A job already listed here keeps its own record. queued_ and the stuck sets are not carried
    // over, so waiting jobs arrive as counts only and IsTracked does not know them.
    for (const auto& [job, record] : other.running_) running_.emplace(job, record);
    for (const JobActivityInfo& info : kActivities) {
        auto pending = other.pending_.find(info.kind);
        if (pending != other.pending_.end()) pending_[info.kind] += pending->second;
        auto items = other.kind_items_.find(info.kind);
        if (items != other.kind_items_.end() && !items->second.empty()) {
            // Of the items, just the first in sorted order goes over, as a recent info stamped
            // now. A recent info of the other monitor for the same kind, if under 60 seconds old,
            // overwrites it below.
            SetJobInfoLocked(info.kind, *items->second.begin());
        }
    }
    // The other's times are compared with this monitor's clock, so both must count from the same
    // origin. An entry accepted here also replaces this monitor's own text for the kind, even a
    // newer one.
    const int64_t now = Now();
    for (const auto& [kind, info] : other.recent_infos_) {
        if (now - info.time < kRecentInfoSeconds) recent_infos_[kind] = info;
    }
    threshold_ = std::min(threshold_, other.threshold_);
    other.recent_infos_.clear();
}

uint32_t JobActivityMonitor::GetThreshold() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return threshold_;
}

size_t JobActivityMonitor::GetPendingCount(int32_t kind) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = pending_.find(kind);
    // A start that was never queued can push the count to -1, which the cast alone would turn into
    // a huge number.
    return it == pending_.end() || it->second < 0 ? 0 : static_cast<size_t>(it->second);
}

size_t JobActivityMonitor::GetRunningCount(int32_t kind) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Counts by the kind each job has now, not the recorded one, so a job given a better kind
    // after its start counts there.
    return static_cast<size_t>(
        std::count_if(running_.begin(), running_.end(),
                      [kind](const auto& entry) { return entry.first->GetActivity() == kind; }));
}

bool JobActivityMonitor::IsTracked(const Worker::Job* job) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return queued_.count(job) != 0 || running_.count(job) != 0 || stuck_.count(job) != 0;
}

std::string JobActivityMonitor::GetRunningDescription(const Worker::Job* job) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = running_.find(job);
    return it == running_.end() ? std::string() : it->second.description;
}

std::string JobActivityMonitor::GetJobInfo(int32_t kind) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = recent_infos_.find(kind);
    // No age limit applies: a text stays readable after 60 seconds, until Collect or a merge
    // empties the infos.
    return it == recent_infos_.end() ? std::string() : it->second.text;
}

// ---------------------------------------------------------------------------
// JobActivityMonitorSerializer

JobActivityMonitorSerializer::JobActivityMonitorSerializer() {
    // The rows are fixed here, 11 of the table's 12 kinds. Later steps only fill them, and data of
    // other kinds finds no row and is dropped.
    for (const JobActivityInfo& info : kActivities) {
        if (IsListed(info.kind)) entries_.emplace(info.kind, Entry{});
    }
}

void JobActivityMonitorSerializer::AddInfo(int32_t kind, const std::string& text) {
    if (text.empty()) return;
    auto it = entries_.find(kind);
    if (it == entries_.end()) return;  // not listed
    if (it->second.info.empty()) it->second.info = text;
}

// The order of the loops sets the priority: recent infos, then running jobs, then items, as
// AddInfo fills a row only while it is empty. Rows are kept between calls, so collecting a second
// monitor adds its counts to the first's.
void JobActivityMonitorSerializer::Collect(JobActivityMonitor& monitor) {
    std::lock_guard<std::recursive_mutex> lock(monitor.mutex_);
    const int64_t now = monitor.Now();
    for (const auto& [kind, info] : monitor.recent_infos_) {
        if (now - info.time < kRecentInfoSeconds) AddInfo(kind, info.text);
    }
    for (const auto& [job, record] : monitor.running_) {
        const int32_t kind = job->GetActivity();
        const int64_t seconds = now - record.start;
        const std::string description = job->GetDescription();
        if (seconds < static_cast<int64_t>(monitor.threshold_)) {
            AddInfo(kind, description);
            continue;
        }
        if (kind == kJobActivityRunningScript) {
            AddInfo(kind, description);
            continue;
        }
        auto it = entries_.find(kind);
        if (it == entries_.end()) continue;  // not listed, "detect_stuck" among them
        // Assigned directly, so it displaces a recent info. Of two overlong jobs of one kind, the
        // later in address order stays. "a.bin" after 75 seconds with a threshold of 60 gives
        // "a.bin, works too long (75 secs)".
        it->second.info = Strfmt_String("%s, works too long (%d secs)", description.c_str(),
                                        static_cast<int>(seconds));
    }
    for (const auto& [kind, count] : monitor.pending_) {
        auto it = entries_.find(kind);
        if (it != entries_.end()) it->second.pending += count;
    }
    for (const auto& [kind, items] : monitor.kind_items_) {
        if (!items.empty()) AddInfo(kind, *items.begin());
    }
    monitor.recent_infos_.clear();
}

BencodedList JobActivityMonitorSerializer::ToDict() const {
    BencodedList list;
    // Rows without data are written as well, with "-" in the empty fields, so the list has the
    // same 11 items each time.
    for (const auto& [kind, entry] : entries_) {
        BencodedDict item;
        item.SetText("name", JobActivityInfo::Get(kind)->display);
        item.SetText("info", entry.info.empty() ? "-" : entry.info.c_str());
        std::string queue = "-";
        if (entry.pending != 0) {
            queue = kind == kJobActivityTransferring
                        ? Strfmt_String("in queue: %Z", static_cast<uint64_t>(entry.pending))
                        : Strfmt_String("pending: %Ld", entry.pending);
        }
        item.SetText("q", queue.c_str());
        list.Append(item);
    }
    return list;
}

bool JobActivityMonitorSerializer::IsEmpty() const {
    return std::all_of(entries_.begin(), entries_.end(), [](const auto& entry) {
        return entry.second.info.empty() && entry.second.pending == 0;
    });
}
