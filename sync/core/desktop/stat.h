// The usage statistics, as far as the core's start, tick and shutdown call
// them. The statistics themselves arrive later; until then the calls only
// count the bytes and events the core hands them.
//
// Threads: any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "sync/logging/pnlog.h"
#include "sync/util/benc_entity.h"
#include "sync/util/sync_serializer.h"

class Stat {
public:
    // The state file's own top-level keys; every other top-level key of a
    // stored state is a statistics counter.
    static bool IsStateKey(const char* key) {
        static const char* const kStateKeys[] = {
            "version",       "volume_id", "device",         "next_event_id",
            "paused",        "folders",   "transfer_jobs",  "total_entries",
            "identity",      "cloud",     "folder_configs", "access_requests",
            "notifications", "HVN",       "speed_schedule", "sett",
            "tags"};
        for (const char* known : kStateKeys)
            if (strcmp(known, key) == 0) return true;
        return false;
    }
    // Takes the counters of a stored state. Until the statistics count for
    // themselves, the counters a fuller build stored are kept as they were.
    static void Load(const BencodedDict& state) {
        BencodedDict counters;
        for (const auto& [key, value] : state)
            if (!IsStateKey(key.c_str())) counters.InsertCopy(key.c_str(), value);
        std::lock_guard<std::mutex> hold(Stored().mutex);
        Stored().counters = std::move(counters);
    }
    // Appends the counters at the top level of an open dictionary.
    static void Save(SyncSerializer& out) {
        std::lock_guard<std::mutex> hold(Stored().mutex);
        for (const auto& [key, value] : Stored().counters) {
            out.AppendString(key.c_str());
            out.AppendEntity(value);
        }
    }
    // Start (Unix seconds) and end of loading the state; 0 until known.
    struct Performance {
        int64_t load_start = 0;
        int64_t load_end = 0;
    };
    static void ReportPerformance(const Performance& record) {
        std::lock_guard<std::mutex> hold(Stored().mutex);
        Stored().performance = record;
    }
    static Performance GetPerformance() {
        std::lock_guard<std::mutex> hold(Stored().mutex);
        return Stored().performance;
    }
    static void SendStartupEvent() {}
    static void SendShutdownEvent() {}
    static void CancelPending() {}
    // The install event of a first start; type null means a regular install.
    static void SendInstallEvent(const char* type = nullptr) {
        (void)type;
        install_events_.fetch_add(1);
    }
    static uint64_t GetInstallEventsSent() { return install_events_.load(); }
    // A state of another version was loaded; null when it had none.
    static void SendUpgradeEvent(const char* previous_version) {
        std::lock_guard<std::mutex> hold(Stored().mutex);
        Stored().upgrade_events += 1;
        Stored().upgraded_from = previous_version ? previous_version : "";
    }
    static uint64_t GetUpgradeEventsSent() {
        std::lock_guard<std::mutex> hold(Stored().mutex);
        return Stored().upgrade_events;
    }
    static std::string GetUpgradedFrom() {
        std::lock_guard<std::mutex> hold(Stored().mutex);
        return Stored().upgraded_from;
    }
    // At the end of the main loop, after the state (which carries the
    // counters) was saved: the counters start afresh for a restart within the
    // process.
    static void Reset() {
        direct_bytes_.store(0);
        uploaded_.store(0);
        downloaded_.store(0);
    }
    // One usage event (category, action); counted until they are sent, by
    // name as well. Callers name their events with literals, so the counts
    // stay as few as the events the program knows.
    static void SendEvent(const char* category, const char* action) {
        events_sent_.fetch_add(1);
        const std::string name = std::string(category) + "/" + action;
        {
            std::lock_guard<std::mutex> hold(Stored().mutex);
            Stored().events[name] += 1;
        }
        DebugLog(LOG_CORE, "Stat: usage event %s", name.c_str());
    }
    static uint64_t GetEventCount(const char* category, const char* action) {
        std::lock_guard<std::mutex> hold(Stored().mutex);
        const auto found = Stored().events.find(std::string(category) + "/" + action);
        return found != Stored().events.end() ? found->second : 0;
    }
    // A folder's selective-sync mode was switched (by `source`): one usage
    // event.
    static void SendSelectiveSyncModeEvent(bool mode, int32_t source) {
        (void)mode;
        (void)source;
        events_sent_.fetch_add(1);
    }
    static uint64_t GetEventsSent() { return events_sent_.load(); }
    // "syncShareLink": a request through the invitation was decided. Nothing
    // is recorded: the invitation text is a secret and stays out of the
    // counters the state file keeps.
    static void SendShareLinkApprovedEvent(const std::string& link_id, bool approved) {
        (void)link_id;
        (void)approved;
    }
    // Datagrams that carried no peer packet.
    static void AddDirectBytes(uint64_t bytes) { direct_bytes_.fetch_add(bytes); }
    static uint64_t GetDirectBytes() { return direct_bytes_.load(); }
    // Payload bytes moved by the transfers since start.
    static void AddUploaded(uint64_t bytes) { uploaded_.fetch_add(bytes); }
    static void AddDownloaded(uint64_t bytes) { downloaded_.fetch_add(bytes); }
    static uint64_t GetTotalUploaded() { return uploaded_.load(); }
    static uint64_t GetTotalDownloaded() { return downloaded_.load(); }

private:
    struct StoredState {
        std::mutex mutex;
        BencodedDict counters;
        Performance performance;
        uint64_t upgrade_events = 0;
        std::string upgraded_from;
        std::map<std::string, uint64_t> events;
    };
    static StoredState& Stored() {
        static StoredState state;
        return state;
    }
    static inline std::atomic<uint64_t> direct_bytes_{0};
    static inline std::atomic<uint64_t> uploaded_{0};
    static inline std::atomic<uint64_t> events_sent_{0};
    static inline std::atomic<uint64_t> downloaded_{0};
    static inline std::atomic<uint64_t> install_events_{0};
};
