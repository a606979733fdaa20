// The core's monitor of drive space and processor load. Once a second its
// tick samples processor times and, every 61 seconds, re-measures every
// mounted drive in the background; between measurements it keeps an estimate
// of each drive's free space from what the core writes and removes. Others ask
// whether a drive can take more bytes, how large and how full the drive of a
// path is, and read the processor percentages. When a fresh measurement finds
// a drive below the configured minimum, the transfers on it are unloaded.
//
// Threads: everything but the jobs' Run runs on the core message thread (or
// under the core lock), so the drive list and the timers take no lock. The
// processor percentages are atomics readable from any thread.
//
// Drives are measured on a worker of the monitor's own, not on the database
// pool: statfs on a hung network mount never returns, and it must not stall
// database work. While a measurement is outstanding no other is queued.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/work/worker.h"
#include "sync/util/files/drive_info.h"

struct GeneralSettings;
class TransferSettings;

class SystemResources {
public:
    // How the monitor reaches the rest of the system. Tests replace members.
    struct Hooks {
        // Core seconds clock.
        std::function<int64_t()> now;
        // Runs a processor sample: Run on a worker, Complete on the core
        // thread. False when the job could not be queued (it is dropped).
        std::function<bool(std::unique_ptr<Worker::Job>)> queue_cpu_job;
        // The same for drive measurements, on the monitor's own worker.
        std::function<bool(std::unique_ptr<Worker::Job>)> queue_drive_job;
        // Drive id -> root path of every folder with a files controller.
        std::function<std::map<uint64_t, std::string>()> folder_roots;
        // Unloads the file transfers of folders on the drive (volume id).
        std::function<void(uint64_t volume_id)> unload_transfers_on;
        // Lets every folder waiting for space look again.
        std::function<void()> check_folders_disk_space;
        // Settings read every tick.
        std::function<bool()> collect_stats;
        std::function<int64_t()> resources_update_interval;
        // The largest file in MiB whose replaced version a folder's archive
        // keeps, read at each download; unset: 0.
        std::function<int32_t()> max_file_size_for_versioning;
        // How drive jobs list and measure volumes; empty: the live system.
        std::function<DriveInfo(const std::string&)> measure;
        std::function<std::vector<std::string>()> volumes;
    };

    static constexpr uint64_t kUnlimited = (1ULL << 63) - 1;
    static constexpr int64_t kRefreshSeconds = 60;
    // A measurement stuck on a hung mount is left behind after this at shutdown.
    static constexpr std::chrono::milliseconds kDriveWorkerStopTimeout{2000};

    SystemResources(std::shared_ptr<TransferSettings> settings, Hooks hooks);
    SystemResources(const SystemResources&) = delete;
    SystemResources& operator=(const SystemResources&) = delete;
    ~SystemResources();

    // The monitor the core owns; null outside its life.
    static SystemResources* GetCurrent();
    static uint32_t GetCpuLoad();
    static uint32_t GetProcessCpuLoad();

    // The running core's clock, settings (its general settings `general`)
    // and the database pool of its disk I/O for processor samples; jobs
    // complete on the core message thread. Drive jobs wait for
    // StartDriveWorker.
    // disk_queue: the core thread's completion queue of the disk pools (-1
    // while it has none).
    static Hooks LiveHooks(std::weak_ptr<class DiskIO> disk_io, std::function<int32_t()> disk_queue,
                           std::shared_ptr<const GeneralSettings> general);

    // Starts the monitor's own drive worker, whose jobs complete through the
    // completer's queue (the core message thread's; a negative id means the
    // queue is not there yet and the job is not queued), and routes drive jobs
    // to it. The completer must outlive the monitor.
    void StartDriveWorker(Worker::Completer* completer, std::function<int32_t()> completion_queue);

    void SecondsTick();
    bool CheckDiskSpace(uint64_t drive_id, uint64_t required);
    // The record of the drive holding the path: the longest record path that
    // is the path itself or one of its leading components.
    DriveInfo GetDiskInfo(const std::string& path, bool resolve) const;
    uint64_t GetDiskCapacity(const std::string& path) const;
    uint64_t GetDiskFreeSpace(const std::string& path) const;

    void OnDisksListed(std::vector<DriveInfo> records);
    void OnDiskAdded(const DriveInfo& record);
    void UpdateCpuStats(uint64_t total, uint64_t busy, uint64_t process);
    // Signed change of the drive's free-space estimate, kept in 0..capacity.
    void ConsumeSpace(uint64_t drive_id, int64_t bytes);
    // Queues a measurement of a new folder's root unless a record has exactly
    // that path.
    void MeasureFolderRoot(const std::string& root);

    // The estimate between measurements, fed by the core's file events. Entry
    // types 1 (file) and 5 (stream) take space.
    // One more piece present: the drive loses one piece's size.
    void OnPiecesChanged(uint64_t drive_id, int32_t entry_type, uint64_t size, uint32_t piece_count,
                         uint32_t present_pieces, uint32_t previous_present);
    // A finished download replaces the version on disk; a replaced version
    // that the folder keeps in its archive still takes its space.
    void OnDownloaded(uint64_t drive_id, bool counted, uint64_t size, uint64_t replaced_size,
                      bool folder_archives_replaced);
    // A file removed by a peer gives back what it took on this drive.
    void OnRemoteRemoved(uint64_t drive_id, int32_t local_type, uint64_t local_size,
                         bool downloaded, bool on_disk_known, uint64_t on_disk_size);
    // The smallest power of two, at least 1024, not below size / pieces.
    static uint64_t PieceSize(uint64_t size, uint32_t pieces);

    uint32_t cpu_load() const { return cpu_load_.load(); }
    uint32_t process_cpu_load() const { return process_cpu_load_.load(); }
    double min_free_percent() const { return min_free_percent_; }
    const std::vector<DriveInfo>& GetDrives() const { return drives_; }

    // Percent text of the free-space minimum: leading number, clamped to 0..100.
    static double ParseMinFreePercent(const std::string& text);

private:
    void SortDrives();
    void QueueDriveRefresh();

    std::shared_ptr<TransferSettings> settings_;
    Hooks hooks_;
    uint64_t last_total_ = 0;
    uint64_t last_busy_ = 0;
    uint64_t last_process_ = 0;
    std::atomic<uint32_t> cpu_load_{0};
    std::atomic<uint32_t> process_cpu_load_{0};
    int64_t last_cpu_job_ = 0;
    std::vector<DriveInfo> drives_;
    double min_free_percent_ = 0;
    int64_t last_refresh_ = 0;
    // Shared with queued jobs, which report back only while the monitor lives.
    std::shared_ptr<SystemResources*> self_;
    std::shared_ptr<std::atomic<bool>> refresh_pending_;
    std::unique_ptr<Worker> drive_worker_;
};

// Processor sample: Run reads the counters on a worker.
class CpuStatsJob : public Worker::Job {
public:
    using Sampler = void (*)(uint64_t*, uint64_t*, uint64_t*);
    CpuStatsJob(std::weak_ptr<SystemResources*> monitor, Sampler sampler);
    bool Run() override;
    void Complete() override;

private:
    std::weak_ptr<SystemResources*> monitor_;
    Sampler sampler_;
    uint64_t total_ = 0, busy_ = 0, process_ = 0;
};

// Measures every mounted volume, then the roots of folders whose drive no
// volume produced; completes with the records in ascending id order.
class DiskStatsJob : public Worker::Job {
public:
    struct Probes {
        std::function<std::vector<std::string>()> volumes;
        std::function<DriveInfo(const std::string&)> measure;
        std::function<std::string(const std::string&)> normalize;
    };
    using Callback = std::function<void(std::vector<DriveInfo>)>;
    DiskStatsJob(Callback callback, std::map<uint64_t, std::string> folder_roots, Probes probes);
    bool Run() override;
    void Complete() override;

    static Probes LiveProbes();

private:
    Callback callback_;
    std::map<uint64_t, DriveInfo> results_;
    std::map<uint64_t, std::string> folder_roots_;
    Probes probes_;
};

// Measures one path (a new folder's root).
class AddDiskStatJob : public Worker::Job {
public:
    using Callback = std::function<void(const DriveInfo&)>;
    AddDiskStatJob(Callback callback, std::string path,
                   std::function<DriveInfo(const std::string&)> measure);
    bool Run() override;
    void Complete() override;

private:
    Callback callback_;
    std::string path_;
    std::function<DriveInfo(const std::string&)> measure_;
    DriveInfo result_;
};
