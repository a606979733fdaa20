// The running core's session statistics: one-hour histories of the processor
// load, the core's total download and upload speeds and the load, queue and
// read/write speeds of every drive; the counters of this session (highest
// speeds, the totals the session began with); and, per folder or job, whether
// its traffic in one direction runs only over relayed connections. SyncManager
// owns one, samples it once a second and starts it once the stored state has
// been loaded or started empty. The desktop pages and the management client
// read it.
//
// A history is a series of (second, value) samples. A steady value is kept as
// the first and last sample of its run, and samples older than an hour go, so
// the series stay small although they are sampled every second.
//
// Threads: SecondsTick, StartDiskListing, ApplyDiskList and the listener
// events run under the core lock; the readers may be called from any thread
// (the controller has its own recursive mutex).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sync/core/core_listener_list.h"
#include "sync/core/sync_core_listener.h"
#include "sync/core/work/worker.h"
#include "sync/transfer/peer_traffic.h"

class BaseTransfer;
class BencodedDict;
class BencodedList;
struct GeneralSettings;
class SyncManager;

// Samples (time, value) in time order, oldest first, at most an hour of them.
template <class T>
class StatSeries {
public:
    static constexpr int64_t kHistorySeconds = 3600;
    using Sample = std::pair<int64_t, T>;

    void Add(int64_t t, T v, int64_t now);
    // Calls visit(time, value) for the samples within [from, to] (to 0: now),
    // newest first; when the range starts between two samples, one more
    // sample at `from`, interpolated between them, comes last.
    template <class Visit>
    void ForEachInRange(Visit&& visit, int64_t from, int64_t to, int64_t now) const;
    // Appends {"time", "value"} per visited sample.
    void Serialize(BencodedList& list, int64_t from, int64_t to, int64_t now) const;
    // The mean over the last n seconds of data: seconds before the first
    // sample count as 0, gaps carry the last value forward.
    T Average(int64_t n, int64_t now) const;

    void Clear() { samples_.clear(); }
    bool Empty() const { return samples_.empty(); }
    const std::deque<Sample>& Samples() const { return samples_; }

private:
    std::deque<Sample> samples_;
};

class SessionStatController : public SyncCoreListener {
public:
    // Figures of one drive's disk workers for one sample.
    struct DriveFigures {
        uint64_t queue = 0;
        uint64_t read = 0;
        uint64_t write = 0;
        uint32_t activity = 0;
    };
    struct DiskAverage {
        int64_t id = 0;
        uint16_t load = 0;
        uint64_t queue = 0;
        uint64_t read = 0;
        uint64_t write = 0;
    };
    struct RelayFlags {
        bool down = false;
        bool up = false;
        bool operator==(const RelayFlags&) const = default;
    };
    using PeerTraffic = ::PeerTraffic;
    struct TransferTraffic {
        uint64_t id = 0;
        bool service_folder = false;
        std::vector<PeerTraffic> peers;
    };
    using RelayMap = std::map<uint64_t, RelayFlags>;

    // Where the controller reads the core, the disk pools and the processor;
    // the running core's by default, tests give their own.
    struct Sources {
        std::function<int64_t()> now;  // Unix seconds
        std::function<bool()> stopping;
        std::function<bool()> state_loaded;
        std::function<uint32_t()> download_speed;
        std::function<uint32_t()> upload_speed;
        std::function<uint32_t()> cpu_usage;
        std::function<uint64_t()> total_downloaded;
        std::function<uint64_t()> total_uploaded;
        // Empty when the core has no disk pools.
        std::function<bool()> has_disk_io;
        std::function<std::map<int64_t, double>()> drive_loads;
        std::function<DriveFigures(int64_t)> drive_figures;
        std::function<int32_t(int64_t)> drive_type;
        std::function<std::vector<TransferTraffic>()> transfers;
        // The folder and job paths whose drives are listed.
        std::function<std::vector<std::string>()> listing_paths;
        // Seconds between periodic listings.
        std::function<int64_t()> disk_list_interval;
        // Queues the listing job on the database pool, to complete on the core
        // thread; false when it could not be queued (the job is destroyed).
        std::function<bool(std::unique_ptr<Worker::Job>)> queue_job;
        // (drive id, drive type) of a path: from the known drives without
        // resolving (id -1 when unknown) and, on a disk thread, from the disk.
        std::function<std::pair<int64_t, int32_t>(const std::string&)> known_drive;
        std::function<std::pair<int64_t, int32_t>(const std::string&)> resolve_drive;
        // Registration with the core's listeners; unset: the program's core's
        // (SyncManager::AddListener, RemoveListener).
        std::function<bool(const CoreListenerEntry&)> add_listener;
        std::function<bool(SyncCoreListener*)> remove_listener;
        // The core's general settings: whether statistics are collected and
        // the database pool's drive shown. Unset: a record of the
        // controller's own at the defaults.
        std::function<const GeneralSettings&()> general_settings;
    };
    // The sources of one running core.
    static Sources LiveSources(SyncManager* manager);

    // Resolves the drives of folder paths on a disk thread and hands the
    // result to the controller on the core thread.
    class ListDisksJob : public Worker::Job {
    public:
        ListDisksJob(std::weak_ptr<SessionStatController*> controller,
                     const std::vector<std::string>& paths, const Sources& sources);
        ~ListDisksJob() override;
        bool Run() override;
        void Complete() override;

    private:
        std::weak_ptr<SessionStatController*> controller_;
        std::vector<std::string> unresolved_;
        std::map<int64_t, int32_t> drives_;
        std::function<std::pair<int64_t, int32_t>(const std::string&)> resolve_;
    };

    explicit SessionStatController(SyncManager* manager);
    explicit SessionStatController(Sources sources);
    ~SessionStatController() override;
    SessionStatController(const SessionStatController&) = delete;
    SessionStatController& operator=(const SessionStatController&) = delete;

    // Registers with the core's listeners as "SessionStatController" (once),
    // then begins a new session (ResetSession).
    void Start();
    // Both highest speeds back to 0; the session bases become the current
    // totals of the usage statistics.
    void ResetSession();
    // Leaves the core's listeners; the owner calls it before the core's
    // lists go away (the destructor does it too, for a controller never owned
    // by a running core).
    void Stop();
    bool IsStarted() const;

    void SecondsTick();
    // The core's "collect_stats".
    bool IsEnabled() const;

    // kind: 0 processor, 1 download, 2 upload. to 0 means now.
    void GetGlobalStats(int32_t kind, BencodedList& list, int64_t from, int64_t to) const;
    // kind: 0 load, 1 queue, 2 read, 3 write, 4 activity.
    void GetDiskStats(int32_t kind, int64_t drive, BencodedList& list, int64_t from,
                      int64_t to) const;
    // kind: 0 processor, 1 download, 2 upload, 3 memory; over n seconds.
    uint64_t GetAverage(int32_t kind, int64_t n) const;
    std::vector<DiskAverage> GetDiskAverages(int64_t n) const;
    void WriteSpeedStats(BencodedDict& dict) const;
    void WriteFolderStats(BencodedList& list) const;
    void WriteDisks(BencodedList& list);
    uint16_t GetMaxDiskLoad() const;

    uint64_t GetHighestDownloadSpeed() const;
    uint64_t GetHighestUploadSpeed() const;
    // Bytes moved since the session began.
    uint64_t GetSessionDownloaded() const;
    uint64_t GetSessionUploaded() const;
    // Ids of the drives that have a record.
    std::vector<int64_t> GetDriveIds() const;
    bool IsListingInProgress() const { return listing_in_progress_; }
    int64_t GetLastListingTime() const;

    void StartDiskListing();
    void ApplyDiskList(const std::map<int64_t, int32_t>& drives);

    // Transfers whose traffic in one direction comes and goes only through
    // relayed peers; service folders are left out.
    static RelayMap ComputeRelayedFlags(const std::vector<TransferTraffic>& transfers);

    void OnConfigLoaded() override;
    void OnTransferAdded(BaseTransfer* transfer) override;

private:
    struct DriveRecord {
        int32_t type = 0;
        StatSeries<uint16_t> load;
        StatSeries<uint64_t> queue;
        StatSeries<uint64_t> read;
        StatSeries<uint64_t> write;
        StatSeries<uint64_t> activity;
        // A sample of load, queue, read or write within the last hour.
        bool HasRecentData(int64_t now) const;
    };

    void SampleDrives(int64_t now);
    bool ShowsDrive(int64_t id) const;

    Sources sources_;
    mutable std::recursive_mutex mutex_;
    bool registered_ = false;
    StatSeries<uint8_t> cpu_;
    StatSeries<uint64_t> download_;
    StatSeries<uint64_t> upload_;
    // Nothing samples memory yet; it reads 0.
    StatSeries<uint64_t> memory_;
    std::map<int64_t, DriveRecord> drives_;
    int64_t last_listing_time_ = 0;
    // Under the core lock, not the mutex.
    bool listing_in_progress_ = false;
    uint64_t highest_download_ = 0;
    uint64_t highest_upload_ = 0;
    uint64_t session_download_base_ = 0;
    uint64_t session_upload_base_ = 0;
    std::unique_ptr<RelayMap> relayed_;
    // Listing jobs reach the controller through it; it expires with the
    // controller.
    std::shared_ptr<SessionStatController*> alive_;
};
