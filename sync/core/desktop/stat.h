// The usage statistics: the program's usage counters, kept in the state
// file's "stat" dictionary, and the usage events sent to the maker's
// statistics address, only while "send_statistics" is on. Events wait in a
// queue from start until the first tick with the state loaded; from then on
// they go out at once, one GET each, whose answer is not read.
//
// Each core has its own, reached through its run context (RunContext::stat).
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
#include "sync/keys/peer_id.h"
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
        // The system's version text and the "campaign_code" setting, for the
        // common query parameters.
        std::function<std::string()> os_version;
        std::function<int32_t()> campaign_code;
        // The installation's client id; empty until it is made.
        std::function<std::string()> client_id;
        // Adds the parts of the usage snapshot the core knows (its folders,
        // transfers, peers and device folder).
        std::function<void(BencodedDict*)> snapshot;
        // Whether a folder of the core already has this peer.
        std::function<bool(const PeerID&)> is_folder_peer;
        // The application was started minimized (as a login item).
        std::function<bool()> started_minimized;
        // The core clock, seconds.
        std::function<int64_t()> clock;
    };

    Stat();
    ~Stat();
    Stat(const Stat&) = delete;
    Stat& operator=(const Stat&) = delete;

    void Attach(Sources sources);
    // Closes the requests still in flight and forgets the sources.
    void Detach();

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
    void Load(const BencodedDict& state);
    // Appends "stat" (and the kept keys) at the top level of an open
    // dictionary.
    void Save(SyncSerializer& out);

    // The start-up timings (Unix seconds, 0 until known) and the page's
    // user agent; sent once, as "syncPerformance", when all are known.
    struct Performance {
        bool sent = false;
        // The statistics were made; the core began and finished loading its
        // state; the main window was shown; the page loaded and showed its
        // first data.
        int64_t st = 0;
        int64_t slct = 0;
        int64_t clt = 0;
        int64_t wot = 0;
        int64_t uilt = 0;
        int64_t uifdt = 0;
        std::string ua;
    };
    void SetLoadStart(int64_t when);
    void SetLoadEnd(int64_t when);
    void SetWindowShown(int64_t when);
    // The page bridge's points: 0 the page loaded, 1 its first data.
    void SetPagePoint(int32_t point, int64_t when);
    void SetUserAgent(const std::string& agent);
    // Sends the record once every time and the user agent are known.
    void ReportPerformance();
    Performance GetPerformance();

    // The core's seconds tick: flushes the queue once, then "startup" and a
    // "checkin" a day.
    void SendStartupEvent();
    void SendShutdownEvent();
    // True once no usage request is out any more (the shutdown event among
    // them); the caller bounds how long it waits.
    bool IsShutdownReportDone();
    // The "shutdown" page action: drops what is queued.
    void CancelPending();
    // The install event of a first start; type null means a regular install.
    void SendInstallEvent(const char* type = nullptr);
    uint64_t GetInstallEventsSent() { return install_events_.load(); }
    // A state of another version was loaded; null when it had none.
    void SendUpgradeEvent(const char* previous_version);
    uint64_t GetUpgradeEventsSent();
    std::string GetUpgradedFrom();
    // At the end of the main loop, after the state (which carries the
    // counters) was saved: the counters start afresh for a restart within the
    // process, and events are queued again.
    void Reset();

    // One usage event of the program's own (category and action are
    // literals, so the counts by name stay as few as the events it knows).
    void SendEvent(const char* category, const char* action);
    // An event a page names ("sendstat"): its names and extra value are the
    // page's, sent as they are but never counted by name. `extra` null or a
    // dictionary whose keys join the event's, or any other value sent as
    // "extra".
    void SendPageEvent(const std::string& name, const std::string& action, const BencEntity* extra,
                       bool link_event);
    uint64_t GetEventCount(const char* category, const char* action);
    // A folder's selective-sync mode was switched (by `source`).
    void SendSelectiveSyncModeEvent(bool mode, int32_t source);
    // A desktop file action ("select", "remove", "remove all", "cancel"):
    // one event in 300 seconds of the core clock, the others dropped.
    void SendFileActionEvent(const char* action);
    // A folder was made, `type` naming how ("md" a managed folder, "link" a
    // user joined through an invitation).
    void SendSyncMFEvent(const char* type);
    // Files sent or received by link: "way" says where the user asked for
    // it, "blk" that more than one item was sent.
    void SendShareFileSentEvent(const std::string& way, bool several);
    void SendShareFileReceivedEvent(const std::string& way);
    uint64_t GetEventsSent() { return events_sent_.load(); }

    // The share-link events. `link` is the link's text: only its digest's
    // first four bytes are sent ("lid"), and a link whose text does not end
    // in "1" to "5" has none.
    struct ShareLink {
        std::string link;
        std::string type;
        std::string access;
        int64_t exp_time = 0;
        int64_t uses_limit = 0;
        bool approvals = false;
        bool managed = false;
        uint64_t size = 0;
    };
    void SendShareLinkEvent(const ShareLink& link);
    void SendShareLinkAddedEvent(const std::string& link, bool added, const std::string& reason);
    void SendShareLinkApprovedEvent(const std::string& link, bool approved);
    static uint32_t ComputeLinkId(const std::string& link);
    // The size sent for a link: its two leading decimal digits (at least
    // 100 for any size above 0).
    static uint64_t RoundLinkSize(uint64_t size);

    // The thirteen counters by their state keys; "l", "la", "ssfs", "ssfd"
    // and "ssfc" are counted here, "enf", "eaf", "tpr" and "ppr" by the core.
    void AddToCounter(const char* key, uint64_t count = 1);
    uint64_t GetCounter(const char* key);

    // Datagrams that carried no peer packet.
    void AddDirectBytes(uint64_t bytes) { direct_bytes_.fetch_add(bytes); }
    uint64_t GetDirectBytes() { return direct_bytes_.load(); }
    // Payload bytes moved by the transfers since start.
    void AddUploaded(uint64_t bytes);
    void AddDownloaded(uint64_t bytes);
    uint64_t GetTotalUploaded() { return uploaded_.load(); }
    uint64_t GetTotalDownloaded() { return downloaded_.load(); }
    int64_t GetFirstEngagementTime();
    int32_t GetRandomNumber();

    // Peers found through shared-files links that no folder had: at most
    // kMaxReferredPeers, the oldest dropped.
    void AddReferredPeer(const PeerID& peer);
    size_t CountReferredPeers();

    // "pl", "v", "lang", "sysver", "b", "rn", "cc", "cid", which the problem
    // reports and the message fetch also send; the query joins them in key
    // order as "key=value&...", unescaped.
    std::map<std::string, std::string> GetCommonParameters();
    std::string GetCommonParametersQuery();

    // Events and requests are bounded: a page that sends events in a loop,
    // or a server that never answers, holds at most these.
    static constexpr size_t kMaxPending = 256;
    static constexpr size_t kMaxInFlight = 32;
    static constexpr size_t kMaxCountedNames = 64;
    static constexpr size_t kMaxReferredPeers = 20;

private:
    struct StatEvent {
        std::string name;
        std::string action;
        BencEntity params;
        int32_t id = kEventId;
        int64_t created = 0;
    };
    struct StoredState;

    void Submit(StatEvent event, bool add_statistics);
    void DoSend(const StatEvent& event);
    void Forget(PooledHttpConnection* done);
    // Counts and sends (or queues) an event of the program's own.
    void SendMade(const char* name, const char* action, int32_t id, BencodedDict params,
                  bool add_statistics);
    void SendBasic(const char* action);
    void SendBasicText(const char* action, const char* key, const char* value);
    void NoteDataTransfer();
    Sources CopySources();
    int64_t Clock(const Sources& sources);

    std::unique_ptr<StoredState> s_;
    std::atomic<uint64_t> direct_bytes_{0};
    std::atomic<uint64_t> uploaded_{0};
    std::atomic<uint64_t> events_sent_{0};
    std::atomic<uint64_t> downloaded_{0};
    std::atomic<uint64_t> install_events_{0};
};
