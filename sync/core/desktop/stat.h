// The usage statistics, as far as the core's start, tick and shutdown call
// them. The statistics themselves arrive later; until then the calls only
// count the bytes and events the core hands them.
//
// Threads: any thread.
#pragma once

#include <atomic>
#include <cstdint>

class Stat {
public:
    static void SendStartupEvent() {}
    static void SendShutdownEvent() {}
    static void CancelPending() {}
    // The install event of a first start; type null means a regular install.
    static void SendInstallEvent(const char* type = nullptr) {
        (void)type;
        install_events_.fetch_add(1);
    }
    static uint64_t GetInstallEventsSent() { return install_events_.load(); }
    // At the end of the main loop, after the state (which carries the
    // counters) was saved: the counters start afresh for a restart within the
    // process.
    static void Reset() {
        direct_bytes_.store(0);
        uploaded_.store(0);
        downloaded_.store(0);
    }
    // One usage event (category, action); counted until they are sent.
    static void SendEvent(const char* category, const char* action) {
        (void)category;
        (void)action;
        events_sent_.fetch_add(1);
    }
    static uint64_t GetEventsSent() { return events_sent_.load(); }
    // Datagrams that carried no peer packet.
    static void AddDirectBytes(uint64_t bytes) { direct_bytes_.fetch_add(bytes); }
    static uint64_t GetDirectBytes() { return direct_bytes_.load(); }
    // Payload bytes moved by the transfers since start.
    static void AddUploaded(uint64_t bytes) { uploaded_.fetch_add(bytes); }
    static void AddDownloaded(uint64_t bytes) { downloaded_.fetch_add(bytes); }
    static uint64_t GetTotalUploaded() { return uploaded_.load(); }
    static uint64_t GetTotalDownloaded() { return downloaded_.load(); }

private:
    static inline std::atomic<uint64_t> direct_bytes_{0};
    static inline std::atomic<uint64_t> uploaded_{0};
    static inline std::atomic<uint64_t> events_sent_{0};
    static inline std::atomic<uint64_t> downloaded_{0};
    static inline std::atomic<uint64_t> install_events_{0};
};
