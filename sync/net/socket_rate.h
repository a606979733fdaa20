// The process-wide traffic totals of the sockets whose bytes count toward the
// device's lifetime totals ("tu" and "td"). The rate registry, which adds each
// socket's traffic here once a second, arrives with the transport; until then
// nothing but tests adds to the totals.
//
// Threads: any thread; the counters are atomic.
#pragma once

#include <atomic>
#include <cstdint>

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
