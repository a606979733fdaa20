/*
 * Keeps a list of drive records and two processor percentages, refreshed by jobs that SecondsTick
 * queues. A job's Run gathers numbers on a worker into its own members, and its Complete hands
 * them to the monitor through a weak reference to a shared cell, which is emptied when the monitor
 * goes away. A full listing replaces the record list, while file events adjust the free space in
 * it until the next one. CheckDiskSpace and the path lookups only read that list. Drive jobs need
 * StartDriveWorker, or a hook set by the caller, before they can be queued.
 */
#include "sync/app/system_resources.h"

#include <algorithm>
#include <cstdlib>

#include "sync/core/core_message_thread.h"
#include "sync/fs/disk_io.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/file_kinds.h"
#include "sync/util/platform/system_stats.h"
#include "sync/util/util_helpers.h"

namespace {

// The first monitor constructed takes this slot, and a second one alive at the same time leaves it
// alone. The static getters read it.
std::atomic<SystemResources*> g_current{nullptr};

constexpr uint64_t kGiB = 1ULL << 30;

// Each refresh lists every mount again: lines of each item, out of the
// default log.
void LogDrive(const DriveInfo& info, const std::string& path) {
    DebugLog(LOG_FS | LOG_DETAIL3, "SYS_RES: drive \"%s\", id: %Lu, capacity: %Lu, free_space: %Lu",
             path.c_str(), info.id, info.capacity, info.free_space);
}

// Falls back to the path as given when it cannot be made absolute. The buffer returned by
// MakeAbsolutePath belongs to the caller, hence the free.
std::string NormalizeDrivePath(const std::string& path) {
    char* absolute = MakeAbsolutePath(path.c_str());
    if (!absolute) return path;
    std::string out = absolute;
    free(absolute);
    return out;
}

// True when `prefix` is `path` or names a folder that holds it.
bool IsLeadingPath(const std::string& prefix, const std::string& path) {
    if (prefix.empty() || path.compare(0, prefix.size(), prefix) != 0) return false;
    // Matches whole components only: "/mnt/a" leads "/mnt/a/b" but not "/mnt/ab". The test for a
    // trailing slash lets "/" lead "/mnt", where the character after the prefix is not a slash.
    return path.size() == prefix.size() || prefix.back() == '/' || path[prefix.size()] == '/';
}

}  // namespace

SystemResources::SystemResources(std::shared_ptr<TransferSettings> settings, Hooks hooks)
    : settings_(std::move(settings)),
      hooks_(std::move(hooks)),
      self_(std::make_shared<SystemResources*>(this)),
      refresh_pending_(std::make_shared<std::atomic<bool>>(false)) {
    SystemResources* expected = nullptr;
    g_current.compare_exchange_strong(expected, this);
}

// The shared cell is emptied before the worker stops, so a job completing during teardown finds
// null and drops its result.
SystemResources::~SystemResources() {
    *self_ = nullptr;
    if (drive_worker_) drive_worker_->Stop();
    // Gives up the global slot only if this monitor holds it.
    SystemResources* expected = this;
    g_current.compare_exchange_strong(expected, nullptr);
}

void SystemResources::StartDriveWorker(Worker::Completer* completer,
                                       std::function<int32_t()> completion_queue) {
    if (drive_worker_) return;
    drive_worker_ = std::make_unique<Worker>(completer);
    drive_worker_->SetStopTimeout(kDriveWorkerStopTimeout);
    drive_worker_->Start();
    Worker* worker = drive_worker_.get();
    // The hook keeps a plain pointer to the worker that drive_worker_ owns, so it must not be
    // called once the monitor is gone. The queue id is asked for at each job because it may not
    // exist yet when the worker starts.
    hooks_.queue_drive_job = [worker, completion_queue](std::unique_ptr<Worker::Job> job) {
        int32_t queue = completion_queue();
        if (queue < 0) return false;
        job->SetCompletionQueue(queue);
        worker->QueueJob(std::move(job), true);
        return true;
    };
}

// The hooks for folder roots, unloading and waking folders stay unset here, and their users test
// them before calling. The lambdas share ownership of the general settings but hold the disk I/O
// only weakly.
SystemResources::Hooks SystemResources::LiveHooks(std::weak_ptr<DiskIO> disk_io,
                                                  std::function<int32_t()> disk_queue,
                                                  std::shared_ptr<const GeneralSettings> general) {
    Hooks hooks;
    hooks.now = GetCachedSteadySeconds;
    hooks.collect_stats = [general] { return general->collect_stats.load(); };
    hooks.resources_update_interval = [general] {
        return static_cast<int64_t>(general->agent_resources_update_interval.load());
    };
    hooks.max_file_size_for_versioning = [general] {
        return general->max_file_size_for_versioning.load();
    };
    hooks.queue_cpu_job = [disk_io, disk_queue](std::unique_ptr<Worker::Job> job) {
        // Locked anew for each job, so sampling ends by itself once the disk I/O is destroyed and
        // does not prolong its life.
        auto pool = disk_io.lock();
        int32_t queue = disk_queue ? disk_queue() : -1;
        if (!pool || queue < 0) return false;
        job->SetCompletionQueue(queue);
        pool->QueueJob(std::move(job), DiskIO::kDatabaseDrive, true);
        return true;
    };
    return hooks;
}

SystemResources* SystemResources::GetCurrent() {
    return g_current.load();
}

uint32_t SystemResources::GetCpuLoad() {
    SystemResources* monitor = g_current.load();
    return monitor ? monitor->cpu_load() : 0;
}

uint32_t SystemResources::GetProcessCpuLoad() {
    SystemResources* monitor = g_current.load();
    return monitor ? monitor->process_cpu_load() : 0;
}

double SystemResources::ParseMinFreePercent(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    double value = strtod(begin, &end);
    // No leading number gives 0. strtod also accepts "nan", which fails the comparison with itself
    // and gives 0 too, since clamp would let it through. So "12.5%" gives 12.5 and "150" gives
    // 100.
    if (end == begin || !(value == value)) return 0;
    return std::clamp(value, 0.0, 100.0);
}

void SystemResources::SecondsTick() {
    int64_t now = hooks_.now();
    int64_t interval = hooks_.collect_stats() ? 1 : hooks_.resources_update_interval();
    // The comparison is strict: with an interval of 1, the next sample waits until the clock is 2
    // seconds past the last one.
    if (now - last_cpu_job_ > interval && hooks_.queue_cpu_job) {
        last_cpu_job_ = now;
        hooks_.queue_cpu_job(std::make_unique<CpuStatsJob>(self_, &GetSystemCpuAndMemoryStats));
        // A sample that could not be queued is simply taken at a later tick.
    }
    if (now - last_refresh_ > kRefreshSeconds && !refresh_pending_->load()) {
        last_refresh_ = now;
        QueueDriveRefresh();
    }
    // Parsed again at each tick, so CheckDiskSpace sees a changed percentage only after the next
    // tick.
    min_free_percent_ = ParseMinFreePercent(settings_->Get<std::string>(TS_disk_min_free_space));
}

void SystemResources::QueueDriveRefresh() {
    if (!hooks_.queue_drive_job) return;
    std::weak_ptr<SystemResources*> self = self_;
    // The callback shares ownership of the flag, so it can clear it even when the monitor no
    // longer exists.
    std::shared_ptr<std::atomic<bool>> pending = refresh_pending_;
    pending->store(true);
    auto callback = [self, pending](std::vector<DriveInfo> records) {
        pending->store(false);
        auto live = self.lock();
        if (live && *live) (*live)->OnDisksListed(std::move(records));
    };
    std::map<uint64_t, std::string> roots;
    if (hooks_.folder_roots) roots = hooks_.folder_roots();
    DiskStatsJob::Probes probes = DiskStatsJob::LiveProbes();
    if (hooks_.measure) probes.measure = hooks_.measure;
    if (hooks_.volumes) probes.volumes = hooks_.volumes;
    if (!hooks_.queue_drive_job(
            std::make_unique<DiskStatsJob>(callback, std::move(roots), std::move(probes)))) {
        // The job was dropped and its callback will not run, so the flag has to be cleared here or
        // no refresh would ever be queued again. Zeroing the time lets a following tick retry
        // without waiting out the full interval.
        pending->store(false);
        last_refresh_ = 0;
    }
}

// Tells whether the drive can take the required bytes and still keep the configured minimum free.
// No drive id, or a disabled check, always passes.
bool SystemResources::CheckDiskSpace(uint64_t drive_id, uint64_t required) {
    if (drive_id == DriveInfo::kNoDrive || !settings_->Get<bool>(TS_disk_check_free_space))
        return true;
    int64_t min_gb = std::max(0, settings_->Get<int>(TS_disk_min_free_space_gb));
    bool limit_set = min_gb != 0 || min_free_percent_ > 0;
    auto it = std::find_if(drives_.begin(), drives_.end(),
                           [drive_id](const DriveInfo& d) { return d.id == drive_id; });
    if (it == drives_.end()) {
        DebugLog(LOG_FS, "SYS_RES: No drive with id %Lu found, will refresh drive stats", drive_id);
        last_refresh_ = 0;
        // With no record to judge by, the answer is yes only if no minimum is configured. The
        // zeroed time above brings the next refresh forward.
        return !limit_set;
    }
    uint64_t free_space = it->free_space;
    bool low = false;
    if (free_space < required) {
        DebugLog(LOG_FS, "SYS_RES: disk_free: %Lu is less then required %Lu", free_space, required);
        low = true;
    } else if (!limit_set) {
        return true;
    } else {
        // Cannot wrap, because the first branch took the case of less free space than required.
        uint64_t rest = free_space - required;
        // Either limit alone is enough to refuse, and hitting one exactly still passes. With 10
        // GiB free and 6 GiB required, 4 GiB remain: too little for a minimum of 5 GB. On a 100
        // GiB drive that is 4 percent, also too little for a minimum of 5 percent. A capacity of 0
        // skips the percentage test.
        if (rest < static_cast<uint64_t>(min_gb) * kGiB) {
            low = true;
        } else if (it->capacity != 0 && min_free_percent_ > static_cast<double>(rest) * 100.0 /
                                                                static_cast<double>(it->capacity)) {
            low = true;
        }
    }
    if (!low) return true;
    DebugLog(LOG_FS,
             "SYS_RES: low disk space on device: disk_free: %Lu disk_total: %Lu min_free_space: "
             "%Lu GB / %.f%%",
             free_space, it->capacity, static_cast<uint64_t>(min_gb), min_free_percent_);
    return false;
}

// Resolving makes the path absolute first, to match the normalized volume paths. When no record
// leads the path, a default DriveInfo comes back.
DriveInfo SystemResources::GetDiskInfo(const std::string& path, bool resolve) const {
    std::string wanted = resolve ? NormalizeDrivePath(path) : path;
    // The list is sorted with longer paths before their prefixes.
    for (const DriveInfo& record : drives_) {
        if (IsLeadingPath(record.path, wanted)) return record;
    }
    return DriveInfo();
}

uint64_t SystemResources::GetDiskCapacity(const std::string& path) const {
    return GetDiskInfo(path, true).capacity;
}

uint64_t SystemResources::GetDiskFreeSpace(const std::string& path) const {
    return GetDiskInfo(path, true).free_space;
}

// Descending order, where a string sorts before any prefix of itself: "/mnt/a/b", "/mnt/a", "/".
// GetDiskInfo can therefore stop at its first match. Run this after every change to the list.
void SystemResources::SortDrives() {
    std::sort(drives_.begin(), drives_.end(),
              [](const DriveInfo& a, const DriveInfo& b) { return a.path > b.path; });
}

// Measured values replace the running estimates wholesale.
void SystemResources::OnDisksListed(std::vector<DriveInfo> records) {
    drives_ = std::move(records);
    SortDrives();
    // Walks a copy, so a hook that leads to a change of drives_ cannot invalidate the loop.
    for (const DriveInfo& record : std::vector<DriveInfo>(drives_)) {
        // With 0 bytes required, only the configured minimum can make this fail.
        if (!CheckDiskSpace(record.id, 0) && hooks_.unload_transfers_on) {
            hooks_.unload_transfers_on(record.volume_id);
        }
    }
    if (hooks_.check_folders_disk_space) hooks_.check_folders_disk_space();
}

void SystemResources::OnDiskAdded(const DriveInfo& record) {
    for (const DriveInfo& d : drives_) {
        // A known id keeps its present record, along with the estimate accumulated in it.
        if (d.id == record.id) return;
    }
    drives_.push_back(record);
    SortDrives();
}

void SystemResources::MeasureFolderRoot(const std::string& root) {
    for (const DriveInfo& d : drives_) {
        if (d.path == root) return;
    }
    if (!hooks_.queue_drive_job) return;
    std::weak_ptr<SystemResources*> self = self_;
    hooks_.queue_drive_job(std::make_unique<AddDiskStatJob>(
        [self](const DriveInfo& info) {
            auto live = self.lock();
            if (live && *live) (*live)->OnDiskAdded(info);
        },
        root,
        hooks_.measure ? hooks_.measure
                       : std::function<DriveInfo(const std::string&)>(&GetDriveInfo)));
}

// Turns running counters into percentages of the time since the previous sample. If total goes
// from 1000 to 1200, busy from 300 to 350 and process from 100 to 120, the load is 25 and the
// process load 10.
void SystemResources::UpdateCpuStats(uint64_t total, uint64_t busy, uint64_t process) {
    uint64_t t0 = last_total_, b0 = last_busy_, p0 = last_process_;
    last_total_ = total;
    last_busy_ = busy;
    last_process_ = process;
    // The first sample only sets the baseline; the percentages stay as they were.
    if (t0 == 0) return;
    double span = static_cast<double>(total) - static_cast<double>(t0);
    uint32_t load = 0, process_load = 0;
    // Testing the total avoids a division by zero when two samples are equal.
    if (total != t0 && busy != b0) {
        load = static_cast<uint32_t>((static_cast<double>(busy) - static_cast<double>(b0)) / span *
                                     100.0);
    }
    if (total != t0 && process != p0) {
        process_load = static_cast<uint32_t>(
            (static_cast<double>(process) - static_cast<double>(p0)) / span * 100.0);
    }
    cpu_load_.exchange(load);
    // Capped so that the process never shows more than the whole system.
    process_cpu_load_.exchange(std::min(process_load, load));
}

void SystemResources::ConsumeSpace(uint64_t drive_id, int64_t bytes) {
    for (DriveInfo& d : drives_) {
        if (d.id != drive_id) continue;
        // Such a record has no real figure to adjust, and leaving here also keeps the signed
        // conversion below in range.
        if (d.free_space >= kUnlimited) return;
        int64_t next = static_cast<int64_t>(d.free_space) - bytes;
        if (next < 0) next = 0;
        // With 100 bytes free, taking 150 leaves 0; giving back 50 on a drive of capacity 120
        // leaves 120.
        d.free_space = std::min<uint64_t>(static_cast<uint64_t>(next), d.capacity);
        return;
    }
}

// 5,000,000 bytes in 1000 pieces need 5000 each, which gives 8192. Zero pieces treats the size as
// a single piece. The bound at 2^62 keeps the shift from overflowing.
uint64_t SystemResources::PieceSize(uint64_t size, uint32_t pieces) {
    uint64_t wanted = pieces ? (size + pieces - 1) / pieces : size;
    uint64_t piece = 1024;
    while (piece < wanted && piece < (1ULL << 62)) piece <<= 1;
    return piece;
}

namespace {
bool TakesSpace(int32_t entry_type) {
    return entry_type == 1 || entry_type == 5;
}
}  // namespace

void SystemResources::OnPiecesChanged(uint64_t drive_id, int32_t entry_type, uint64_t size,
                                      uint32_t piece_count, uint32_t present_pieces,
                                      uint32_t previous_present) {
    uint32_t present = TakesSpace(entry_type) && size > 0 ? present_pieces : 0;
    // Only a step of exactly one is charged: going from 4 to 5 counts, from 4 to 7 does not. The
    // signed casts keep a decrease from wrapping into a large number.
    if (static_cast<int64_t>(present) - static_cast<int64_t>(previous_present) != 1) return;
    // A short piece is charged in full, so 5000 bytes in one piece cost 8192 until the next
    // measurement corrects the figure.
    ConsumeSpace(drive_id, static_cast<int64_t>(PieceSize(size, piece_count)));
}

void SystemResources::OnDownloaded(uint64_t drive_id, bool counted, uint64_t size,
                                   uint64_t replaced_size, bool folder_archives_replaced) {
    if (!counted) return;
    const int32_t versioning_mib =
        hooks_.max_file_size_for_versioning ? hooks_.max_file_size_for_versioning() : 0;
    // MiB to bytes, so 10 becomes 10485760. Negative settings count as 0.
    uint64_t versioning_limit = static_cast<uint64_t>(std::max(0, versioning_mib)) << 20;
    bool replaced_stays = folder_archives_replaced && replaced_size <= versioning_limit;
    int64_t bytes = static_cast<int64_t>(size);
    // Replacing 100 bytes with 300 costs 200, or the full 300 when the old version moves to the
    // archive.
    if (!replaced_stays) bytes -= static_cast<int64_t>(replaced_size);
    ConsumeSpace(drive_id, bytes);
}

void SystemResources::OnRemoteRemoved(uint64_t drive_id, int32_t local_type, uint64_t local_size,
                                      bool downloaded, bool on_disk_known, uint64_t on_disk_size) {
    if (!TakesSpace(local_type) || local_size == 0) return;
    // Negative amounts give space back: the whole size for a complete file, the on-disk size for a
    // partial one. If neither is known, the estimate waits for the next measurement.
    if (downloaded) {
        ConsumeSpace(drive_id, -static_cast<int64_t>(local_size));
    } else if (on_disk_known) {
        ConsumeSpace(drive_id, -static_cast<int64_t>(on_disk_size));
    }
}

CpuStatsJob::CpuStatsJob(std::weak_ptr<SystemResources*> monitor, Sampler sampler)
    : monitor_(std::move(monitor)), sampler_(sampler) {}

// Touches only the job's own members, since the monitor's state belongs to the core thread.
bool CpuStatsJob::Run() {
    sampler_(&total_, &busy_, &process_);
    return true;
}

void CpuStatsJob::Complete() {
    // Two tests are needed: the cell may be gone, or still held but already emptied by the
    // destructor.
    auto live = monitor_.lock();
    if (live && *live) (*live)->UpdateCpuStats(total_, busy_, process_);
}

DiskStatsJob::DiskStatsJob(Callback callback, std::map<uint64_t, std::string> folder_roots,
                           Probes probes)
    : callback_(std::move(callback)),
      folder_roots_(std::move(folder_roots)),
      probes_(std::move(probes)) {}

DiskStatsJob::Probes DiskStatsJob::LiveProbes() {
    return Probes{&GetMountedVolumes, &GetDriveInfo, &NormalizeDrivePath};
}

bool DiskStatsJob::Run() {
    for (const std::string& volume : probes_.volumes()) {
        std::string path = probes_.normalize(volume);
        DriveInfo info = probes_.measure(path);
        LogDrive(info, path);
        if (info.id == DriveInfo::kNoDrive) {
            DebugLog(LOG_FS, "SYS_RES: drive \"%s\" is filtered out", path.c_str());
            continue;
        }
        // emplace keeps the first record of an id, so a drive listed at two mount points is known
        // by the first path.
        results_.emplace(info.id, info);
    }
    for (const auto& [drive_id, root] : folder_roots_) {
        // A root is measured only when no earlier record has its drive id, which spares a second
        // measurement of the same drive.
        if (results_.count(drive_id)) continue;
        DriveInfo info = probes_.measure(root);
        LogDrive(info, root);
        results_.emplace(info.id, info);
    }
    return true;
}

void DiskStatsJob::Complete() {
    std::vector<DriveInfo> records;
    records.reserve(results_.size());
    for (auto& [id, info] : results_) records.push_back(std::move(info));
    if (callback_) callback_(std::move(records));
}

AddDiskStatJob::AddDiskStatJob(Callback callback, std::string path,
                               std::function<DriveInfo(const std::string&)> measure)
    : callback_(std::move(callback)), path_(std::move(path)), measure_(std::move(measure)) {}

bool AddDiskStatJob::Run() {
    result_ = measure_(path_);
    LogDrive(result_, path_);
    if (result_.id == DriveInfo::kNoDrive) {
        DebugLog(LOG_FS, "SYS_RES: drive \"%s\" is filtered out", path_.c_str());
    }
    return true;
}

void AddDiskStatJob::Complete() {
    // A filtered-out drive ends here without a callback, so the monitor's list is left as it was.
    if (result_.id != DriveInfo::kNoDrive && callback_) callback_(result_);
}
