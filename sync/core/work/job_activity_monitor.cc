#include "sync/core/work/job_activity_monitor.h"

#include <algorithm>
#include <iterator>

namespace {
const JobActivityInfo kActivities[] = {
    {1, "rescanning"},     {2, "deduplication"},   {3, "merging_tree"},     {4, "rechecking_file"},
    {5, "running_script"}, {6, "hashing"},         {7, "read_from_disk"},   {8, "write_to_disk"},
    {9, "transferring"},   {10, "resource_usage"}, {11, "file_attributes"}, {12, "detect_stuck"},
};
}  // namespace

const JobActivityInfo* JobActivityInfo::Get(int32_t kind) {
    auto it = std::find_if(std::begin(kActivities), std::end(kActivities),
                           [kind](const JobActivityInfo& info) { return info.kind == kind; });
    return it == std::end(kActivities) ? nullptr : it;
}

void JobActivityMonitor::OnJobQueued(const Worker::Job* job) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_[job] = job->GetActivity();
}

void JobActivityMonitor::OnJobStarted(const Worker::Job* job) {
    Running record{job->GetActivity(), std::chrono::steady_clock::now(), job->GetDescription()};
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.erase(job);
    running_[job] = std::move(record);
}

void JobActivityMonitor::OnJobDestroyed(const Worker::Job* job) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.erase(job);
    running_.erase(job);
}

void JobActivityMonitor::SetJobInfo(int32_t kind, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    info_[kind] = Info{std::chrono::steady_clock::now(), text};
}

size_t JobActivityMonitor::GetPendingCount(int32_t kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::count_if(pending_.begin(), pending_.end(),
                         [kind](const auto& entry) { return entry.second == kind; });
}

size_t JobActivityMonitor::GetRunningCount(int32_t kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::count_if(running_.begin(), running_.end(),
                         [kind](const auto& entry) { return entry.second.kind == kind; });
}

bool JobActivityMonitor::IsTracked(const Worker::Job* job) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.count(job) != 0 || running_.count(job) != 0;
}

std::string JobActivityMonitor::GetRunningDescription(const Worker::Job* job) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = running_.find(job);
    return it == running_.end() ? std::string() : it->second.description;
}

std::string JobActivityMonitor::GetJobInfo(int32_t kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = info_.find(kind);
    return it == info_.end() ? std::string() : it->second.text;
}
