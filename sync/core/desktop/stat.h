// The usage statistics: the program's usage counters, kept in the state
// file's "stat" dictionary, and the usage events sent to the maker's
// statistics address, only while "send_statistics" is on. Events wait in a
// queue from start until the first tick with the state loaded; from then on
// they go out at once, one GET each, whose answer is not read.
//
// Threads: any thread; the fields have their own lock. The sources given to
// Attach are called without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sync/core/http/pooled_http_connection.h"
#include "sync/util/benc_entity.h"
#include "sync/util/sync_serializer.h"

class Stat {
public:
    static constexpr int32_t kEventId = 2000;
    static constexpr int32_t kLinkEventId = 2002;

    // What the running core lends the statistics; until Attach (and after
    // Detach) events are only queued and counted.
    struct Sources {
        std::function<bool()> enabled;
        std::function<bool()> state_loaded;
        std::function<bool()> shutting_down;
        // The maker's base address; the events go to its "/e".
        std::function<std::string()> server;
        std::function<std::shared_ptr<HttpClient>()> client;
        // Adds the fields every event carries ("pl", "sysver", "cid", "cv",
        // "cc", "ssb", "b", "uid") for an event made at `created`.
        std::function<void(int64_t created, BencodedDict*)> common_fields;
        // Adds the parts of the usage snapshot the core knows (its folders).
        std::function<void(BencodedDict*)> snapshot;
        // The core clock, seconds.
        std::function<int64_t()> clock;
    };
    static void Attach(Sources sources);
    // Closes the requests still in flight and forgets the sources.
    static void Detach();

    // The state file's own top-level keys; every other top-level key of a
    // stored state, "stat" aside, is kept as it was for a fuller build.
    static bool IsStateKey(const char* key) {
        static const char* const kStateKeys[] = {
            "version",       "volume_id", "device",         "next_event_id",
            "paused",        "folders",   "transfer_jobs",  "total_entries",
            "identity",      "cloud",     "folder_configs", "access_requests",
            "notifications", "HVN",       "speed_schedule", "sett",
            "tags",          "stat"};
        for (const char* known : kStateKeys)
            if (strcmp(known, key) == 0) return true;
        return false;
    }
    static void Load(const BencodedDict& state);
    // Appends "stat" (and the kept keys) at the top level of an open
    // dictionary.
    static void Save(SyncSerializer& out);

    // Start (Unix seconds) and end of loading the state; 0 until known.
    struct Performance {
        int64_t load_start = 0;
        int64_t load_end = 0;
    };
    static void ReportPerformance(const Performance& record);
    static Performance GetPerformance();

    // The core's seconds tick: flushes the queue once, then "startup" and a
    // "checkin" a day.
    static void SendStartupEvent();
    static void SendShutdownEvent();
    // True once the shutdown event was answered, or 5 seconds after it.
    static bool IsShutdownReportDone();
    // The "shutdown" page action: drops what is queued.
    static void CancelPending();
    // The install event of a first start; type null means a regular install.
    static void SendInstallEvent(const char* type = nullptr);
    static uint64_t GetInstallEventsSent() { return install_events_.load(); }
    // A state of another version was loaded; null when it had none.
    static void SendUpgradeEvent(const char* previous_version);
    static uint64_t GetUpgradeEventsSent();
    static std::string GetUpgradedFrom();
    // At the end of the main loop, after the state (which carries the
    // counters) was saved: the counters start afresh for a restart within the
    // process, and events are queued again.
    static void Reset();

    // One usage event of the program's own (category and action are
    // literals, so the counts by name stay as few as the events it knows).
    static void SendEvent(const char* category, const char* action);
    // An event a page names ("sendstat"): its names and extra value are the
    // page's, sent as they are but never counted by name. `extra` null or a
    // dictionary whose keys join the event's, or any other value sent as
    // "extra".
    static void SendPageEvent(const std::string& name, const std::string& action,
                              const BencEntity* extra, bool link_event);
    static uint64_t GetEventCount(const char* category, const char* action);
    // A folder's selective-sync mode was switched (by `source`).
    static void SendSelectiveSyncModeEvent(bool mode, int32_t source);
    static uint64_t GetEventsSent() { return events_sent_.load(); }
    // "syncShareLink": a request through the invitation was decided. Nothing
    // is sent: the invitation text is a secret, and its link id is unknown
    // here.
    static void SendShareLinkApprovedEvent(const std::string& link_id, bool approved) {
        (void)link_id;
        (void)approved;
    }
    // Datagrams that carried no peer packet.
    static void AddDirectBytes(uint64_t bytes) { direct_bytes_.fetch_add(bytes); }
    static uint64_t GetDirectBytes() { return direct_bytes_.load(); }
    // Payload bytes moved by the transfers since start.
    static void AddUploaded(uint64_t bytes);
    static void AddDownloaded(uint64_t bytes);
    static uint64_t GetTotalUploaded() { return uploaded_.load(); }
    static uint64_t GetTotalDownloaded() { return downloaded_.load(); }
    static int64_t GetFirstEngagementTime();
    static int32_t GetRandomNumber();

    // Events and requests are bounded: a page that sends events in a loop,
    // or a server that never answers, holds at most these.
    static constexpr size_t kMaxPending = 256;
    static constexpr size_t kMaxInFlight = 32;
    static constexpr size_t kMaxCountedNames = 64;

private:
    struct StatEvent {
        std::string name;
        std::string action;
        BencEntity params;
        int32_t id = kEventId;
        int64_t created = 0;
    };
    static void Submit(StatEvent event, bool add_statistics);
    static void DoSend(const StatEvent& event);
    static void Forget(PooledHttpConnection* done);
    static void SendBasic(const char* action);
    static void SendBasicText(const char* action, const char* key, const char* value);
    static void NoteDataTransfer();

    struct StoredState;
    static StoredState& Stored();

    static inline std::atomic<uint64_t> direct_bytes_{0};
    static inline std::atomic<uint64_t> uploaded_{0};
    static inline std::atomic<uint64_t> events_sent_{0};
    static inline std::atomic<uint64_t> downloaded_{0};
    static inline std::atomic<uint64_t> install_events_{0};
};
