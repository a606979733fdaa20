// The process-wide traffic totals of the sockets whose bytes count toward the
// device's lifetime totals ("tu" and "td"), and the rate registry of the
// network thread's sockets: one record per socket with its byte counts and
// its send and receive allowances, which the registry's statistics thread
// adds to the totals once a second.
//
// Threads: any thread. The counters and limits are atomic; the registry's
// mutex guards its set of records. A record is used by its socket on the
// network thread while the registry's thread reads its counters.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>

#include "sync/util/net/sock_addr.h"

class NetStats {
public:
    void AddUploaded(uint64_t bytes) { uploaded_.fetch_add(bytes); }
    void AddDownloaded(uint64_t bytes) { downloaded_.fetch_add(bytes); }
    // Bytes since the process started.
    uint64_t GetUploaded() const { return uploaded_.load(); }
    uint64_t GetDownloaded() const { return downloaded_.load(); }

private:
    std::atomic<uint64_t> uploaded_{0};
    std::atomic<uint64_t> downloaded_{0};
};

// The one instance for counted traffic.
NetStats& GetCountedNetStats();

class SocketStats;

// One socket's traffic and allowances. A limit of -1 means the direction is
// not limited; otherwise the allowance is the limit less the bytes moved
// since the limits were last set.
struct SocketRate {
    SockAddr remote;
    bool unlimited = false;
    // Its bytes count toward the lifetime totals.
    bool counted = false;
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> received{0};
    std::atomic<int64_t> send_limit{-1};
    std::atomic<int64_t> receive_limit{-1};
    std::atomic<uint64_t> window_sent{0};
    std::atomic<uint64_t> window_received{0};
    // What the statistics thread has already added to the totals.
    uint64_t reported_sent = 0;
    uint64_t reported_received = 0;

    // False when the direction is not limited; otherwise true, with the
    // bytes that may go now (for sending, at most `want`).
    bool SendAllowance(uint64_t want, uint64_t* allowed) const;
    bool ReceiveAllowance(uint64_t* allowed) const;
    void AddSent(uint64_t n);
    void AddReceived(uint64_t n);
    // Nothing when the direction is not limited.
    void RaiseSendLimit(uint64_t n);
    void RaiseReceiveLimit(uint64_t n);
};

// Owns one record of a registry: replacing or destroying the handle
// unregisters it.
class SocketRateHandle {
public:
    SocketRateHandle() = default;
    SocketRateHandle(SocketStats* stats, SocketRate* rate) : stats_(stats), rate_(rate) {}
    SocketRateHandle(SocketRateHandle&& other) noexcept;
    SocketRateHandle& operator=(SocketRateHandle&& other) noexcept;
    SocketRateHandle(const SocketRateHandle&) = delete;
    SocketRateHandle& operator=(const SocketRateHandle&) = delete;
    ~SocketRateHandle() { Reset(); }

    void Reset();
    SocketRate* get() const { return rate_; }
    SocketRate* operator->() const { return rate_; }
    explicit operator bool() const { return rate_ != nullptr; }

private:
    SocketStats* stats_ = nullptr;
    SocketRate* rate_ = nullptr;
};

class SocketStats {
public:
    // What a limited direction may move before the limits are next set.
    static constexpr int64_t kStartAllowance = 512;

    SocketStats() = default;
    SocketStats(const SocketStats&) = delete;
    SocketStats& operator=(const SocketStats&) = delete;
    // Stops the statistics thread. Every handle must be gone by now.
    ~SocketStats();

    // `counted`: the socket's bytes go into the lifetime totals.
    SocketRateHandle Register(bool unlimited, const SockAddr& remote, bool counted);
    // Bytes per second for each direction, 0 for none; every limited record
    // starts a new second with these allowances.
    void SetRateLimits(uint64_t upload, uint64_t download);
    // The statistics thread: once a second adds the counted records' new
    // bytes to the lifetime totals.
    void Start();
    void Stop();
    void ReportTraffic();
    size_t Count() const;

private:
    friend class SocketRateHandle;
    void Unregister(SocketRate* rate);
    static void Report(SocketRate* rate);

    mutable std::mutex mutex_;
    std::set<SocketRate*> rates_;
    uint64_t upload_limit_ = 0;
    uint64_t download_limit_ = 0;
    std::thread thread_;
    std::condition_variable wake_;
    bool stop_ = false;
};
