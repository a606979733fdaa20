// The rate registry of a core's sockets and the process-wide traffic totals.
//
// Every socket that carries traffic between devices registers a record with
// its network thread's `BandwidthChannel`. The record answers, without a
// lock, how many bytes the socket may send and receive now; the channel's
// statistics thread refills those allowances from the upload and download
// limits (every 50 ms while a limit is set), keeps a smoothed speed and a
// speed ceiling per socket and direction, and adds each counted socket's
// traffic to the totals the core stores as the device's lifetime counts
// ("tu" and "td").
//
// Threads: a record's quota, pending and total are 64-bit atomics that its
// socket's thread reads and adds to with no lock while the statistics thread
// takes pending by exchange and moves the quota by atomic adds. The channel's
// mutex guards the record list, the limits, the pass times and the fields
// that only the statistics thread touches (speed, ceiling, last global
// total). SetRateLimits is called with the network lock held; the channel's
// mutex nests inside it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

class NetStats {
public:
    NetStats() = default;
    NetStats(const NetStats&) = delete;
    NetStats& operator=(const NetStats&) = delete;

    void AddUploaded(uint64_t bytes) { uploaded_.fetch_add(bytes); }
    void AddDownloaded(uint64_t bytes) { downloaded_.fetch_add(bytes); }
    // Bytes since the process started.
    uint64_t GetUploaded() const { return uploaded_.load(); }
    uint64_t GetDownloaded() const { return downloaded_.load(); }

private:
    std::atomic<uint64_t> uploaded_{0};
    std::atomic<uint64_t> downloaded_{0};
};

// The one instance for counted traffic, which the lifetime totals read.
NetStats& GetCountedNetStats();

class BandwidthChannel;
class SocketRateHandle;

// One direction (upload or download) of one socket.
struct SocketRate {
    // The quota value of a direction that is not limited.
    static constexpr uint64_t kUnlimited = ~uint64_t{0};
    // What a limited direction may move before its first refill.
    static constexpr uint64_t kStartQuota = 512;
    static constexpr uint64_t kStartCeiling = 512;

    SocketRate() = default;
    SocketRate(const SocketRate&) = delete;
    SocketRate& operator=(const SocketRate&) = delete;

    // Bytes per second, smoothed over the speed updates.
    uint64_t speed = 0;
    // Sizes the socket's share of a limit and the largest allowance it may
    // hold: about one second of its own speed, never below 600 once updated.
    uint64_t ceiling = kStartCeiling;
    uint64_t last_global_total = 0;
    uint8_t weight = 1;
    // Bytes the direction may move counted from the last speed update, or
    // kUnlimited. May go below zero (a huge unsigned value) when the socket
    // overdrew it in a race with a refill.
    std::atomic<uint64_t> quota{kUnlimited};
    // Bytes moved since the last speed update.
    std::atomic<uint64_t> pending{0};
    // Bytes moved since registration, as of the last speed update.
    std::atomic<uint64_t> total{0};

    bool IsLimited() const { return quota.load() != kUnlimited; }
    // Empty when unlimited; else quota − pending, at least 0.
    std::optional<uint64_t> Available() const;
    // Adds a signed amount to a limited quota; nothing when unlimited. The
    // result never lands on the unlimited value, so an overdrawn quota stays
    // limited.
    void AddToQuota(int64_t delta);
    void SetLimited(bool limited) { quota.store(limited ? kStartQuota : kUnlimited); }

    // The statistics thread's part, under the channel's mutex.
    void UpdateSpeed(uint64_t elapsed_ms);
    // Limited and holding less than its ceiling.
    bool IsHungry() const;
    void Refill(bool hungry, float ratio, double seconds, uint64_t minimum_burst);
};

// The registered record of one socket.
class SocketStats {
public:
    static constexpr uint64_t kMinimumBurst = 1500;

    SocketStats() = default;
    SocketStats(const SocketStats&) = delete;
    SocketStats& operator=(const SocketStats&) = delete;

    // Empty: no limit, write everything. 0: stop writing until a refill.
    // Otherwise write at most this many bytes (never more than `wanted`).
    std::optional<uint64_t> GetUploadAvailable(uint64_t wanted) const;
    // Empty: no limit. 0: stop reading until a refill.
    std::optional<uint64_t> GetDownloadAvailable() const { return download.Available(); }
    // After the socket has sent or received n bytes.
    void AddUploadBytes(uint64_t n) { upload.pending.fetch_add(n); }
    void AddDownloadBytes(uint64_t n) { download.pending.fetch_add(n); }
    // Extra allowance, nothing when unlimited: the last data of a closed
    // stream drains without waiting for a refill.
    void AddUploadQuota(uint64_t n) { upload.AddToQuota(static_cast<int64_t>(n)); }
    void AddDownloadQuota(uint64_t n) { download.AddToQuota(static_cast<int64_t>(n)); }
    // Unless exempt: a fresh starting quota when limited, else unlimited.
    void SetUploadLimited(bool limited);
    void SetDownloadLimited(bool limited);
    // Adds the traffic since the last global pass to the channel's counted
    // totals when the record is counted. Under the channel's mutex.
    void UpdateGlobalStats();

    SocketRate upload;
    SocketRate download;
    // Never limited: both quotas stay unlimited whatever the limits.
    bool exempt = false;
    // The traffic counts toward the lifetime totals.
    bool counted = false;
    BandwidthChannel* registry = nullptr;
    // The lowest value to which a refill clips a quota.
    uint64_t minimum_burst = kMinimumBurst;

private:
    friend class SocketRateHandle;
    void Unregister();
};

// The socket's sole owner of its registered record: destroying, resetting or
// replacing the handle unregisters the record.
class SocketRateHandle {
public:
    SocketRateHandle() = default;
    explicit SocketRateHandle(SocketStats* stats) : stats_(stats) {}
    SocketRateHandle(SocketRateHandle&& other) noexcept;
    SocketRateHandle& operator=(SocketRateHandle&& other) noexcept;
    SocketRateHandle(const SocketRateHandle&) = delete;
    SocketRateHandle& operator=(const SocketRateHandle&) = delete;
    ~SocketRateHandle() { Reset(); }

    void Reset();
    SocketStats* Get() const { return stats_; }
    SocketStats* operator->() const { return stats_; }
    explicit operator bool() const { return stats_ != nullptr; }
    // A new exempt record with the same registry and counted flag, with fresh
    // speeds and counters; move-assign it over this handle. Empty when this
    // handle holds nothing.
    SocketRateHandle MakeExempt() const;

private:
    SocketStats* stats_ = nullptr;
};

// The registry of one network thread's sockets, owned by it and reached
// through the run context's network thread.
class BandwidthChannel {
public:
    // Nanoseconds of a monotonic clock; tests hand in their own.
    using Clock = std::function<uint64_t()>;
    // The statistics thread's sleeps while a limit is set and while none is.
    static constexpr int kLimitedPeriodMs = 50;
    static constexpr int kUnlimitedPeriodMs = 1000;
    // How often the counted totals are brought up to date.
    static constexpr uint64_t kGlobalIntervalMs = 1000;

    // `counted`: where counted traffic goes (the process's totals unless a
    // test hands in its own); it must outlive the channel.
    explicit BandwidthChannel(NetStats* counted = &GetCountedNetStats(), Clock clock = {});
    BandwidthChannel(const BandwidthChannel&) = delete;
    BandwidthChannel& operator=(const BandwidthChannel&) = delete;
    // Stops the statistics thread. Every handle must be gone by now.
    ~BandwidthChannel();

    SocketRateHandle Register(bool exempt, bool counted);
    // Folds the record's last traffic into the totals and frees it. A record
    // the channel does not hold ends the process.
    void Unregister(SocketStats* record);
    // Bytes per second for each direction, 0 for none. A changed direction
    // puts every non-exempt record on a fresh starting quota (or unlimited);
    // an unchanged one changes nothing.
    void SetRateLimits(uint64_t upload, uint64_t download);
    bool IsLimited() const;
    uint64_t UploadLimit() const;
    uint64_t DownloadLimit() const;

    // Starts the statistics thread; a failure to start it ends the process.
    void Start();
    // Ends and joins the statistics thread. Safe when it never started.
    void Stop();
    // One pass of the statistics thread after its sleep: with `limited`, a
    // quota distribution (which updates the speeds), else a speed update;
    // then the global pass at most once a second.
    void RunPass(bool limited);

    size_t Count() const;
    NetStats& Counted() const { return *counted_; }

private:
    void UpdateSpeeds();
    void DistributeQuota();
    void CollectGlobalStats(uint64_t interval_ms);
    void PassLocked(bool limited);
    void StatsThreadMain();

    NetStats* counted_;
    Clock clock_;

    mutable std::mutex mutex_;
    uint64_t last_distribution_ = 0;
    bool distributed_ = false;
    uint64_t last_global_pass_ = 0;
    bool global_passed_ = false;
    uint64_t last_speed_update_ = 0;
    bool speeds_updated_ = false;
    std::list<SocketStats> records_;
    uint64_t upload_limit_ = 0;
    uint64_t download_limit_ = 0;

    std::thread thread_;
    std::condition_variable wake_;
    bool running_ = false;
};
