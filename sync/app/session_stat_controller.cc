/*
 * Samples transfer speeds, CPU load and drive figures on each SecondsTick into compact time
 * series, and serves them as lists, averages and maxima. Readings come through the callbacks in
 * Sources, which LiveSources binds to the manager. The set of drives is refreshed on a second
 * path: a tick or a core event starts a ListDisksJob, its Run looks up the drives of the paths,
 * and its Complete hands them to ApplyDiskList. The series and drive records are used under one
 * recursive mutex. Start registers the listener and sets the session's zero point, and Stop undoes
 * the registration.
 */
#include "sync/app/session_stat_controller.h"

#include <algorithm>
#include <cinttypes>
#include <set>

#include "sync/app/sync_manager.h"
#include "sync/app/system_resources.h"
#include "sync/core/core_listener_list.h"
#include "sync/core/desktop/stat.h"
#include "sync/core/run_context.h"
#include "sync/fs/disk_io.h"
#include "sync/jobs/transfer_job.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/transfer/base_transfer.h"
#include "sync/util/benc_entity.h"
#include "sync/util/files/drive_info.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/strfmt.h"
#include "sync/util/util_helpers.h"

// ---- series -------------------------------------------------------------------

template <class T>
void StatSeries<T>::Add(int64_t t, T v, int64_t now) {
    // Never below two samples by age: the last run of a steady value keeps
    // its start and end.
    while (samples_.size() >= 3 && samples_.front().first < now - kHistorySeconds)
        samples_.pop_front();
    if (samples_.empty()) {
        samples_.emplace_back(t, v);
        return;
    }
    Sample& last = samples_.back();
    // A sample older than the newest one is dropped. The series must stay in time order, because
    // ForEachInRange stops at the first sample before its range.
    if (last.first > t) return;
    if (samples_.size() >= 2) {
        const Sample& before = samples_[samples_.size() - 2];
        // A steady value is stored as two samples, the start and the end of its run. The value 5
        // at seconds 10, 11, 12 and 13 ends up as (10,5) and (13,5): the second sample just moves
        // forward.
        if (last.second == before.second && last.second == v) {
            last.first = t;  // the run goes on
        } else if (last.first == t) {
            // A second value for the same second. If the sample before is at t-1 there is no free
            // second in between, so the value is overwritten. Otherwise the run is closed one
            // second earlier: (10,5), (20,5) and then 9 at second 20 give (10,5), (19,5), (20,9).
            if (before.first >= t - 1) {
                last.second = v;
            } else {
                // The earlier value of this second closes the run before it.
                last.first = t - 1;
                samples_.emplace_back(t, v);
            }
        } else {
            samples_.emplace_back(t, v);
        }
        return;
    }
    // With a single sample there is no run to extend, so a value for the same second simply
    // replaces it.
    if (last.first == t)
        last.second = v;
    else
        samples_.emplace_back(t, v);
}

template <class T>
template <class Visit>
void StatSeries<T>::ForEachInRange(Visit&& visit, int64_t from, int64_t to, int64_t now) const {
    // An end of 0 means up to now.
    if (to == 0) to = now;
    const Sample* below = nullptr;
    const Sample* oldest_visited = nullptr;
    // Goes from the newest sample to the oldest, so visitors receive descending times. Both ends
    // of the range are included, and the first sample before it is kept in below for the value at
    // the edge.
    for (auto it = samples_.rbegin(); it != samples_.rend(); ++it) {
        if (it->first < from) {
            below = &*it;
            break;
        }
        if (it->first > to) continue;
        visit(it->first, it->second);
        oldest_visited = &*it;
    }
    // No edge value is made when there is nothing on one side to draw a line from, or when a
    // sample already sits on the edge.
    if (!below || !oldest_visited || oldest_visited->first <= from) return;
    // The share of the way from the sample below to the oldest one visited. With (10,100),
    // (20,200) and from = 15, f is 0.5 and the value at the edge is 150.
    const double f = static_cast<double>(from - below->first) /
                     static_cast<double>(oldest_visited->first - below->first);
    const T b = below->second;
    const T c = oldest_visited->second;
    // Rising and falling lines are worked out apart so that the difference is never negative,
    // which would wrap around in an unsigned type. Falling from 200 at 10 to 100 at 20, with from
    // = 12, gives 100 + 0.8 * 100 = 180.
    T value;
    if (b == c)
        value = c;
    else if (c > b)
        value = static_cast<T>(b + static_cast<T>(f * static_cast<double>(c - b)));
    else
        value = static_cast<T>(c + static_cast<T>((1.0 - f) * static_cast<double>(b - c)));
    // Visited last, which keeps the times descending.
    visit(from, value);
}

template <class T>
void StatSeries<T>::Serialize(BencodedList& list, int64_t from, int64_t to, int64_t now) const {
    ForEachInRange(
        [&list](int64_t t, T v) {
            BencodedDict* entry = list.AppendDict();
            entry->SetInt64("time", t);
            entry->SetInt64("value", static_cast<int64_t>(static_cast<uint64_t>(v)));
        },
        from, to, now);
}

// Spreads the window over one bucket per second, and a second without a sample repeats the value
// before it. With samples (96,10) and (99,30), now = 100 and n = 4, the window shifts back to
// 96..99; the buckets read 10, 10, 10, 30 and the mean is 15.
template <class T>
T StatSeries<T>::Average(int64_t n, int64_t now) const {
    if (samples_.empty()) return 0;
    SOFT_ASSERT(n <= kHistorySeconds);
    SOFT_ASSERT(n != 0);
    // Also keeps the bucket count from going negative and the division below from dividing by
    // zero.
    if (n <= 0) return 0;
    // Both ends count, so n = 1 covers just the current second, and the next check then returns
    // the newest value.
    int64_t from = now - n + 1;
    const Sample& last = samples_.back();
    if (last.first <= from) return last.second;  // flat since then
    // The window ends at the last sample.
    const int64_t gap = last.first < now ? now - last.first : 0;
    from -= gap;
    const int64_t to = now - gap;
    std::vector<std::pair<bool, T>> buckets(static_cast<size_t>(n), {false, T{}});
    ForEachInRange(
        [&](int64_t t, T v) {
            // Keeps the index within the n buckets.
            const bool inside = t >= from && t - from < n;
            SOFT_ASSERT(inside);
            if (!inside) return;
            buckets[static_cast<size_t>(t - from)] = {true, v};
        },
        from, to, now);
    // Summed in 64 bits, since a narrow T would overflow: 60 values of 100 make 6000, too much for
    // uint8_t. Seconds before the first filled bucket count as 0.
    uint64_t sum = 0;
    uint64_t carried = 0;
    for (const auto& [filled, value] : buckets) {
        if (filled) carried = value;
        sum += carried;
    }
    return static_cast<T>(sum / static_cast<uint64_t>(n));
}

// The member templates are defined in this source file, so other files can link only against the
// types instantiated here. A series of another type needs its own line.
template class StatSeries<uint8_t>;
template class StatSeries<uint16_t>;
template class StatSeries<uint64_t>;

// ---- sources of the running core ------------------------------------------------

SessionStatController::Sources SessionStatController::LiveSources(SyncManager* manager) {
    // The callbacks keep the bare manager pointer, so the manager must outlive them.
    Sources s;
    s.now = [] { return GetCachedWallSeconds(); };
    // Answers true without a manager. SecondsTick asks this first and returns, so it doesn't reach
    // state_loaded, which uses the manager unchecked.
    s.stopping = [manager] { return !manager || manager->IsStopping(); };
    s.state_loaded = [manager] { return manager->HasLoadedState(); };
    s.download_speed = [manager] { return manager ? manager->GetDownloadSpeed() : 0u; };
    s.upload_speed = [manager] { return manager ? manager->GetUploadSpeed() : 0u; };
    s.cpu_usage = [] { return SystemResources::GetCpuLoad(); };
    s.total_downloaded = [manager] {
        return manager ? manager->GetRunContext()->stat->GetTotalDownloaded() : 0u;
    };
    s.total_uploaded = [manager] {
        return manager ? manager->GetRunContext()->stat->GetTotalUploaded() : 0u;
    };
    // Fetched anew on each call, because the disk pools may not exist yet or may be gone. The
    // shared pointer keeps them alive while a callback reads from them.
    auto disk = [manager] { return manager ? manager->GetDiskIO() : std::shared_ptr<DiskIO>(); };
    s.has_disk_io = [disk] { return disk() != nullptr; };
    s.drive_loads = [disk] {
        auto io = disk();
        return io ? io->GetDriveLoads() : std::map<int64_t, double>();
    };
    s.drive_figures = [disk](int64_t id) {
        DriveFigures figures;
        // One lookup serves all the figures, so they come from the same DiskIO; without it the
        // defaults stay.
        if (auto io = disk()) {
            figures.queue = io->GetQueueLength(id);
            std::tie(figures.read, figures.write) = io->GetDriveSpeeds(id);
            figures.activity = io->GetDriveOperations(id);
        }
        return figures;
    };
    s.drive_type = [disk](int64_t id) {
        auto io = disk();
        return io ? io->GetDriveType(id) : 0;
    };
    s.transfers = [manager] {
        std::vector<TransferTraffic> out;
        if (!manager) return out;
        for (BaseTransfer* transfer : manager->GetFolders()) {
            TransferTraffic traffic;
            traffic.id = transfer->GetTransferId();
            traffic.service_folder = transfer->IsServiceFolder();
            traffic.peers = transfer->GetPeerTraffic();
            out.push_back(std::move(traffic));
        }
        return out;
    };
    s.listing_paths = [manager] {
        std::vector<std::string> paths;
        if (!manager) return paths;
        for (BaseTransfer* transfer : manager->GetAllTransfers()) {
            // The kind decides which paths are worth a lookup. Kind 0 gives its path as it is,
            // kind 1 only if the job hasn't expired and has a path, and kind 2 gives none.
            switch (transfer->GetTransferKind()) {
                case 0:
                    paths.push_back(transfer->GetPath());
                    break;
                case 1: {
                    auto* job = dynamic_cast<TransferJob*>(transfer);
                    if (job && job->GetState() == TransferJob::kExpired) break;
                    std::string path = transfer->GetPath();
                    if (!path.empty()) paths.push_back(NormalizePath(path));
                    break;
                }
                case 2:
                    break;
                default:
                    SOFT_ASSERT(false);
                    break;
            }
        }
        return paths;
    };
    s.disk_list_interval = [manager] {
        // Sixty seconds stand in until the settings are there.
        if (!manager || !manager->GetRunContext() || !manager->GetRunContext()->settings)
            return int64_t{60};
        return static_cast<int64_t>(
            manager->GetRunContext()->settings->Get<int>(TS_disk_list_interval));
    };
    s.queue_job = [manager, disk](std::unique_ptr<Worker::Job> job) {
        // All checks come before the job is touched. On false it was not queued and is destroyed
        // with the parameter, so Complete won't run and the caller has to clear its own
        // in-progress mark.
        auto io = disk();
        if (!manager || !io) return false;
        const int32_t queue = manager->GetCompletionQueueId();
        if (queue < 0) return false;
        job->SetCompletionQueue(queue);
        io->QueueJob(std::move(job), DiskIO::kDatabaseDrive, true);
        return true;
    };
    s.known_drive = [](const std::string& path) {
        SystemResources* monitor = SystemResources::GetCurrent();
        // An id of -1 marks a drive as unknown; ListDisksJob then leaves the path to
        // resolve_drive.
        if (!monitor) return std::pair<int64_t, int32_t>(-1, 0);
        DriveInfo info = monitor->GetDiskInfo(path, false);
        return std::pair<int64_t, int32_t>(static_cast<int64_t>(info.id), info.kind);
    };
    s.resolve_drive = [](const std::string& path) {
        DriveInfo info = GetDriveInfo(path);
        return std::pair<int64_t, int32_t>(static_cast<int64_t>(info.id), info.kind);
    };
    s.add_listener = [manager](const CoreListenerEntry& entry) {
        return manager->AddCoreListener(entry);
    };
    s.remove_listener = [manager](SyncCoreListener* listener) {
        return manager->RemoveCoreListener(listener);
    };
    s.general_settings = [manager]() -> const GeneralSettings& {
        return GeneralSettingsOf(manager != nullptr ? manager->GetRunContext().get() : nullptr);
    };
    return s;
}

// ---- the controller ------------------------------------------------------------

SessionStatController::SessionStatController(SyncManager* manager)
    : SessionStatController(LiveSources(manager)) {}

// Jobs hold weak copies of alive_, which holds a pointer to this object. Once the controller is
// destroyed they expire, and a late job finds no one to report to.
SessionStatController::SessionStatController(Sources sources)
    : sources_(std::move(sources)), alive_(std::make_shared<SessionStatController*>(this)) {
    // IsEnabled calls this without checking it, so sources that leave it out get default settings,
    // kept alive by the capture.
    if (!sources_.general_settings) {
        auto defaults = std::make_shared<const GeneralSettings>();
        sources_.general_settings = [defaults]() -> const GeneralSettings& { return *defaults; };
    }
}

// Unregisters first, so the listener list isn't left with a pointer to a dead object.
SessionStatController::~SessionStatController() {
    Stop();
}

void SessionStatController::Stop() {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    if (!registered_) return;
    if (sources_.remove_listener)
        sources_.remove_listener(this);
    else
        SyncManager::RemoveListener(this);
    registered_ = false;
}

// The listener is added only once, but each call starts a new session. A failed registration
// leaves registered_ false, so a later Start tries again.
void SessionStatController::Start() {
    {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        if (!registered_) {
            CoreListenerEntry entry(this, "SessionStatController");
            registered_ = sources_.add_listener ? sources_.add_listener(entry)
                                                : SyncManager::AddListener(entry);
        }
    }
    ResetSession();
}

void SessionStatController::ResetSession() {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    highest_download_ = 0;
    highest_upload_ = 0;
    // Session figures are differences from these bases: with a total of 500 now and 800 later, the
    // session shows 300. Neither total is changed.
    session_download_base_ = sources_.total_downloaded();
    session_upload_base_ = sources_.total_uploaded();
}

bool SessionStatController::IsStarted() const {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    return registered_;
}

bool SessionStatController::IsEnabled() const {
    return sources_.general_settings().collect_stats.load();
}

// Only the database drive can be hidden, and only while its setting is off.
bool SessionStatController::ShowsDrive(int64_t id) const {
    return id != DiskIO::kDatabaseDrive ||
           sources_.general_settings().show_service_disk_thread.load();
}

void SessionStatController::SecondsTick() {
    if (sources_.stopping()) return;
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    const int64_t now = sources_.now();
    // Switching statistics off drops the history at once. Setting the listing time to 0 makes a
    // new listing due as soon as they are on again; the session's bases and maxima are kept.
    if (!IsEnabled()) {
        cpu_.Clear();
        download_.Clear();
        upload_.Clear();
        memory_.Clear();
        drives_.clear();
        last_listing_time_ = 0;
        return;
    }
    // Until the state has loaded, only the CPU is sampled.
    if (sources_.state_loaded()) {
        const uint64_t down = sources_.download_speed();
        const uint64_t up = sources_.upload_speed();
        download_.Add(now, down, now);
        upload_.Add(now, up, now);
        highest_download_ = std::max(highest_download_, down);
        highest_upload_ = std::max(highest_upload_, up);
        // An empty result becomes a null pointer, which WriteFolderStats reads as nothing to warn
        // about.
        RelayMap flags = ComputeRelayedFlags(sources_.transfers());
        if (flags.empty())
            relayed_.reset();
        else
            relayed_ = std::make_unique<RelayMap>(std::move(flags));
        SampleDrives(now);
        // One listing at a time, and the next only after the interval: with 60 seconds, a listing
        // applied at 1000 is followed no earlier than 1060.
        if (!listing_in_progress_ && last_listing_time_ + sources_.disk_list_interval() <= now)
            StartDiskListing();
    }
    cpu_.Add(now, static_cast<uint8_t>(sources_.cpu_usage()), now);
}

void SessionStatController::SampleDrives(int64_t now) {
    // Starts as the set of all known drives. Those that report are struck off, and the rest
    // receive zeros below, so their graphs fall to 0 and don't stay at the last value.
    std::set<int64_t> silent;
    for (const auto& entry : drives_) silent.insert(entry.first);
    for (const auto& [id, load] : sources_.drive_loads()) {
        // Creates the record when the drive is first seen, so a busy drive is sampled even before
        // a listing has named it.
        DriveRecord& record = drives_[id];
        const DriveFigures figures = sources_.drive_figures(id);
        // Kept in hundredths, cut to a whole number: a load of 0.375 is stored as 37.
        record.load.Add(now, static_cast<uint16_t>(static_cast<int64_t>(load * 100)), now);
        record.queue.Add(now, figures.queue, now);
        record.read.Add(now, figures.read, now);
        record.write.Add(now, figures.write, now);
        record.activity.Add(now, figures.activity, now);
        silent.erase(id);
    }
    // A drive whose pool has gone reads 0 from now on.
    for (int64_t id : silent) {
        DriveRecord& record = drives_[id];
        record.load.Add(now, 0, now);
        record.queue.Add(now, 0, now);
        record.read.Add(now, 0, now);
        record.write.Add(now, 0, now);
        record.activity.Add(now, 0, now);
    }
}

// A direction is flagged when at least one online peer moves data that way and all such peers use
// the relay. If one peer downloads over the relay and another over a different transport, down
// stays false; if the only upload goes over the relay, up is true.
SessionStatController::RelayMap SessionStatController::ComputeRelayedFlags(
    const std::vector<TransferTraffic>& transfers) {
    constexpr int32_t kRelay = 0;
    RelayMap flags;
    for (const TransferTraffic& transfer : transfers) {
        if (transfer.service_folder) continue;
        bool down_candidate = true, up_candidate = true;
        bool seen_down = false, seen_up = false;
        for (const PeerTraffic& peer : transfer.peers) {
            if (!peer.online) continue;
            if (down_candidate && peer.has_download && peer.down_speed != 0) {
                seen_down = true;
                // One peer outside the relay settles this direction, and later peers are no longer
                // tested for it.
                if (peer.transport != kRelay) down_candidate = false;
            }
            if (up_candidate && peer.has_upload && peer.up_speed != 0) {
                seen_up = true;
                if (peer.transport != kRelay) up_candidate = false;
            }
        }
        // The seen flags are needed because a transfer with no traffic would otherwise still be a
        // candidate.
        RelayFlags entry{down_candidate && seen_down, up_candidate && seen_up};
        // Transfers without a flag are left out, so an empty map means there is nothing to report.
        if (entry.down || entry.up) flags[transfer.id] = entry;
    }
    return flags;
}

void SessionStatController::StartDiskListing() {
    if (!IsEnabled() || listing_in_progress_) return;
    listing_in_progress_ = true;
    std::vector<std::string> paths = sources_.listing_paths();
    if (paths.empty()) {
        // With no paths there is no need for a job. The empty result is applied right here, which
        // also records the time and ends the listing.
        ApplyDiskList({});
        return;
    }
    auto job = std::make_unique<ListDisksJob>(alive_, paths, sources_);
    if (!sources_.queue_job(std::move(job))) {
        // Without the disk pools the listing cannot run; it must not stay in
        // flight, or no listing would ever start again.
        listing_in_progress_ = false;
    }
}

void SessionStatController::ApplyDiskList(const std::map<int64_t, int32_t>& drives) {
    SOFT_ASSERT(listing_in_progress_);
    // With statistics off the result is thrown away, but the listing is still marked as finished
    // below; otherwise none could start once they are on again.
    if (IsEnabled()) {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        const int64_t now = sources_.now();
        for (auto it = drives_.begin(); it != drives_.end();) {
            // An unlisted drive keeps its record while it still has recent samples, so its graph
            // doesn't vanish at once.
            if (!drives.count(it->first) && !it->second.HasRecentData(now))
                it = drives_.erase(it);
            else
                ++it;
        }
        // Adds a record for a listed drive that has no samples yet.
        for (const auto& [id, type] : drives) drives_[id].type = type;
        last_listing_time_ = now;
    }
    listing_in_progress_ = false;
}

bool SessionStatController::DriveRecord::HasRecentData(int64_t now) const {
    auto recent = [now](const auto& series) {
        if (series.Empty()) return false;
        const int64_t t = series.Samples().back().first;
        // A time ahead of now counts as recent, so a clock set back doesn't cost a drive its
        // history.
        return t > now || t >= now - StatSeries<uint64_t>::kHistorySeconds;
    };
    return recent(load) || recent(queue) || recent(read) || recent(write);
}

void SessionStatController::OnConfigLoaded() {
    StartDiskListing();
}

void SessionStatController::OnTransferAdded(BaseTransfer* /*transfer*/) {
    // While the state is loading, transfers may arrive in numbers; the tick starts a listing once
    // loading is done and the interval has passed.
    if (sources_.state_loaded()) StartDiskListing();
}

// ---- readers -------------------------------------------------------------------

void SessionStatController::GetGlobalStats(int32_t kind, BencodedList& list, int64_t from,
                                           int64_t to) const {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    const int64_t now = sources_.now();
    // An unknown kind adds nothing to the list.
    switch (kind) {
        case 0:
            cpu_.Serialize(list, from, to, now);
            break;
        case 1:
            download_.Serialize(list, from, to, now);
            break;
        case 2:
            upload_.Serialize(list, from, to, now);
            break;
        default:
            SOFT_ASSERT(false);
            break;
    }
}

void SessionStatController::GetDiskStats(int32_t kind, int64_t drive, BencodedList& list,
                                         int64_t from, int64_t to) const {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    // A hidden drive looks just like an unknown one: the list stays as it was.
    if (!ShowsDrive(drive)) return;
    auto it = drives_.find(drive);
    if (it == drives_.end()) return;
    const int64_t now = sources_.now();
    const DriveRecord& record = it->second;
    switch (kind) {
        case 0:
            record.load.Serialize(list, from, to, now);
            break;
        case 1:
            record.queue.Serialize(list, from, to, now);
            break;
        case 2:
            record.read.Serialize(list, from, to, now);
            break;
        case 3:
            record.write.Serialize(list, from, to, now);
            break;
        case 4:
            record.activity.Serialize(list, from, to, now);
            break;
        default:
            SOFT_ASSERT(false);
            break;
    }
}

uint64_t SessionStatController::GetAverage(int32_t kind, int64_t n) const {
    SOFT_ASSERT(n > 0);
    if (n <= 0) return 0;
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    const int64_t now = sources_.now();
    // Kinds 0 to 2 mean the same as in GetGlobalStats.
    switch (kind) {
        case 0:
            return cpu_.Average(n, now);
        case 1:
            return download_.Average(n, now);
        case 2:
            return upload_.Average(n, now);
        case 3:
            return memory_.Average(n, now);
        default:
            SOFT_ASSERT(false);
            return 0;
    }
}

std::vector<SessionStatController::DiskAverage> SessionStatController::GetDiskAverages(
    int64_t n) const {
    std::vector<DiskAverage> out;
    SOFT_ASSERT(n > 0);
    if (n <= 0) return out;
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    const int64_t now = sources_.now();
    // Hidden drives are included; a caller that shows them has to filter for itself.
    for (const auto& [id, record] : drives_) {
        out.push_back({id, record.load.Average(n, now), record.queue.Average(n, now),
                       record.read.Average(n, now), record.write.Average(n, now)});
    }
    return out;
}

void SessionStatController::WriteSpeedStats(BencodedDict& dict) const {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    const uint64_t downloaded = sources_.total_downloaded();
    const uint64_t uploaded = sources_.total_uploaded();
    auto pair = [&dict](const char* key, uint64_t down, uint64_t up) {
        auto* entry = static_cast<BencodedDict*>(dict.AddDict(key));
        entry->SetInt64("down", static_cast<int64_t>(down));
        entry->SetInt64("up", static_cast<int64_t>(up));
    };
    pair("max_speed", highest_download_, highest_upload_);
    // Counted from the last ResetSession, while the totals below run on across sessions.
    pair("transferred", downloaded - session_download_base_, uploaded - session_upload_base_);
    pair("total_transferred", downloaded, uploaded);
}

void SessionStatController::WriteFolderStats(BencodedList& list) const {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    if (!relayed_ || relayed_->empty()) return;
    BencodedDict* warning = list.AppendDict();
    warning->SetInt("code", 27);
    auto* transfers = static_cast<BencodedList*>(warning->AddList("transfers"));
    for (const auto& [id, flags] : *relayed_) {
        BencodedDict* entry = transfers->AppendDict();
        // Written as text, so a reader that keeps numbers as doubles, exact only up to 2^53,
        // doesn't lose digits of the id.
        entry->SetText("id", Strfmt_String("%Lu", id).c_str());
        entry->SetBool("down", flags.down);
        entry->SetBool("up", flags.up);
    }
}

void SessionStatController::WriteDisks(BencodedList& list) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    if (!sources_.has_disk_io()) return;
    for (auto& [id, record] : drives_) {
        if (!ShowsDrive(id)) continue;
        // Stored back into the record, which is why this reader isn't const.
        record.type = sources_.drive_type(id);
        BencodedDict* entry = list.AppendDict();
        entry->SetInt64("id", id);
        entry->SetBool("active", true);
        entry->SetInt64("type", record.type);
        // The newest sample, not an average; a drive that has only been listed shows 0.
        entry->SetInt("load", record.load.Empty() ? 0 : record.load.Samples().back().second);
    }
}

uint16_t SessionStatController::GetMaxDiskLoad() const {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    uint16_t highest = 0;
    for (const auto& [id, record] : drives_) {
        // Leaves out the drives that WriteDisks hides, so the maximum matches the list the user
        // sees.
        if (!ShowsDrive(id) || record.load.Empty()) continue;
        highest = std::max(highest, record.load.Samples().back().second);
    }
    return highest;
}

uint64_t SessionStatController::GetHighestDownloadSpeed() const {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    return highest_download_;
}

uint64_t SessionStatController::GetHighestUploadSpeed() const {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    return highest_upload_;
}

uint64_t SessionStatController::GetSessionDownloaded() const {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    return sources_.total_downloaded() - session_download_base_;
}

uint64_t SessionStatController::GetSessionUploaded() const {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    return sources_.total_uploaded() - session_upload_base_;
}

std::vector<int64_t> SessionStatController::GetDriveIds() const {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    std::vector<int64_t> ids;
    for (const auto& entry : drives_) ids.push_back(entry.first);
    return ids;
}

// Goes back to 0 when a tick finds statistics switched off.
int64_t SessionStatController::GetLastListingTime() const {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    return last_listing_time_;
}

// ---- the listing job -----------------------------------------------------------

SessionStatController::ListDisksJob::ListDisksJob(std::weak_ptr<SessionStatController*> controller,
                                                  const std::vector<std::string>& paths,
                                                  const Sources& sources)
    : controller_(std::move(controller)), resolve_(sources.resolve_drive) {
    // The drives the monitor already knows cost nothing to find; only the
    // others go to the disk.
    for (const std::string& path : paths) {
        // An id of -1 sends the path to Run, away from the thread that builds the job.
        const auto [id, type] = sources.known_drive(path);
        if (id == -1)
            unresolved_.push_back(path);
        else
            drives_.emplace(id, type);  // the first path of a drive wins
    }
}

SessionStatController::ListDisksJob::~ListDisksJob() = default;

// Works only on the job's own members and its copy of the resolver, so it needs neither the
// controller nor its mutex.
bool SessionStatController::ListDisksJob::Run() {
    for (const std::string& path : unresolved_) {
        const auto [id, type] = resolve_(path);
        // A path that still has no drive is left out. A drive already found keeps its first type,
        // since emplace doesn't overwrite.
        if (id != -1) drives_.emplace(id, type);
    }
    return true;
}

void SessionStatController::ListDisksJob::Complete() {
    // If the controller is gone, the weak pointer has expired and the result is dropped.
    if (auto controller = controller_.lock()) (*controller)->ApplyDiskList(drives_);
}
