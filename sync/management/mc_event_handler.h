// The managed agent's uploader of history: every record the core reports is
// filtered per transfer (HistoryEventFilter from the folder's or job's
// settings), numbered, and filed into the events cache ("cache" or
// "cache_ew"); the metadata file "clienthistory.dat" indexes the cache's
// files and carries the next number, so that nothing unconfirmed is lost
// across a restart. Once a second the cache is kept (expiry, memory, the
// metadata saved when due) and the next batch goes out, over the management
// connection as an "events" message or by HTTPS POST to an events server;
// only a batch the server confirmed leaves the cache. The server says which
// records it wants next (priority) and may ask for a pause (delay).
//
// Records reported before the metadata is read, before the first policy or
// while the filters are rebuilt wait in memory (at most kMaxPendingEvents;
// the oldest go first, counted in the log).
//
// Threads: HandleEvent from any thread (inside the reporter's mutex, then
// this handler's); the rest on the core message thread or under the core
// lock; disk work on the database pool.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/sync_core_listener.h"
#include "sync/management/events_cache.h"
#include "sync/management/history_event_filter.h"
#include "sync/management/history_reporter.h"
#include "sync/management/managed_client.h"
#include "sync/management/management_receivers.h"

class DiskIO;
class PooledHttpConnection;
class TransferSettings;
struct GeneralSettings;

// What the uploader needs of the core; the program gives its own.
class MCEventHost {
public:
    struct Transfer {
        uint64_t id = 0;
        // "events_logging_level", "events_logging_filter" and
        // "events_logging_errors_filter" of the transfer's own settings.
        int32_t level = 6;
        std::string filter;
        std::string errors;
        std::string meta;
    };
    virtual ~MCEventHost() = default;
    // Every folder and job, in the core's order; on the core message thread.
    virtual std::vector<Transfer> ListTransfers() = 0;
    virtual bool IsCoreLockHeld() = 0;
    // Runs the call on the core message thread; false when it will not run.
    virtual bool Post(std::function<void()> call) = 0;
    virtual std::string DeviceName() = 0;
    virtual std::string PeerIdBase32() = 0;
    // A connection of the core's HTTP client; null when there is none.
    virtual std::shared_ptr<PooledHttpConnection> MakeHttpConnection() = 0;
};

// No transfers, no way to the core thread, no HTTP client.
class NullMCEventHost : public MCEventHost {
public:
    std::vector<Transfer> ListTransfers() override { return {}; }
    bool IsCoreLockHeld() override { return false; }
    bool Post(std::function<void()>) override { return false; }
    std::string DeviceName() override { return std::string(); }
    std::string PeerIdBase32() override { return std::string(); }
    std::shared_ptr<PooledHttpConnection> MakeHttpConnection() override { return nullptr; }
};

class MCEventHandler : public EventsCacheOwner,
                       public HistoryEventHandler,
                       public SyncCoreListener,
                       public ManagementEventsUploader,
                       public std::enable_shared_from_this<MCEventHandler> {
public:
    static constexpr const char* kMetadataFile = "clienthistory.dat";
    static constexpr size_t kMaxPendingEvents = 100000;

    struct Services {
        std::shared_ptr<TransferSettings> settings;  // the global layer
        std::weak_ptr<DiskIO> disk_io;
        std::string storage_path;
        std::shared_ptr<MCEventHost> host;
        ManagementClock clock;
        // The core's general settings; null: the process's.
        std::shared_ptr<GeneralSettings> general_settings;
    };
    struct Batch {
        std::deque<CachedEvent> normal;
        std::deque<CachedEvent> errors;
    };

    explicit MCEventHandler(Services services);
    ~MCEventHandler() override;
    MCEventHandler(const MCEventHandler&) = delete;
    MCEventHandler& operator=(const MCEventHandler&) = delete;

    // After construction: reads the metadata file.
    void Init();
    void SetClient(std::weak_ptr<ManagedClient> client) { client_ = std::move(client); }

    // The history.
    void HandleEvent(const std::shared_ptr<const HistoryEvent>& event,
                     uint64_t transfer_id) override;
    // A policy was applied: filters rebuilt, records accepted.
    void Start() override;
    void OnConfigLoaded() override;
    void OnSecondsTick(int64_t now) override;
    bool UpdateTransfersInfo();
    void RebuildTransfersInfo();
    void SetTransfersInfo(std::map<uint64_t, HistoryEventFilter> filters,
                          std::map<uint64_t, std::string> metas);

    // The metadata.
    void Save();
    void SaveMetadata() override { Save(); }
    void SaveIfDue();
    void OnMetadataLoaded(const std::string& bytes);
    void OnMetadataSaved(const std::string& digest);

    // The upload.
    void SetEventsServer(const std::string& url) override;
    void SetEventsSender(ManagementConfirmedSender sender) override;
    void CancelRequest() override;
    void SendEvents();
    void OnEventsServerResponse(int32_t status, const std::string& body, const Batch& batch);
    void OnBatchAccepted(const Batch& batch, int32_t priority, int64_t delay);

    // The queue figures; by priority or of both lists.
    bool HasCachedEvents(bool by_priority) const;
    uint64_t GetCachedEventsCount(bool by_priority) const;
    int64_t GetOldestEventTime(bool by_priority) const;
    int64_t GetOldestEventTime() const override { return GetOldestEventTime(true); }
    uint64_t GetCachedEventsCount() const override { return GetCachedEventsCount(true); }
    int64_t GetSendInterval() const override;

    bool IsInitialized() const;
    int32_t GetPriority() const;
    uint64_t GetNextEventId() const;
    size_t GetPendingCount() const;
    uint64_t GetDroppedPending() const;
    bool IsBatchInFlight() const;
    EventsCacheLists& GetLists() { return lists_; }

private:
    void Submit(std::unique_ptr<BaseEventsDiskJob> job);
    void File(const HistoryEvent& event, uint64_t transfer_id, int32_t level);
    const HistoryEventFilter* GetFilter(uint64_t transfer_id);
    bool IsClientConnected() const;
    int32_t Setting(uint64_t id, int32_t fallback) const;
    int64_t Now() const { return services_.clock.steady(); }
    void DeleteUnnamedFiles();

    Services services_;
    std::weak_ptr<ManagedClient> client_;
    EventsJobSubmitter submitter_;
    bool initialized_ = false;
    std::map<uint64_t, HistoryEventFilter> filters_;
    std::map<uint64_t, std::string> metas_;
    std::string events_server_url_;
    ManagementConfirmedSender sender_;
    bool batch_in_flight_ = false;
    bool transfers_info_pending_ = false;
    bool stopped_ = true;
    int64_t last_send_attempt_ = 0;
    struct Pending {
        std::shared_ptr<const HistoryEvent> event;
        uint64_t transfer_id;
    };
    std::deque<Pending> pending_;
    uint64_t dropped_pending_ = 0;
    bool replaying_ = false;
    int64_t last_metadata_save_ = 0;
    bool metadata_save_in_flight_ = false;
    bool save_wanted_ = false;
    std::string last_metadata_digest_;
    bool metadata_read_ok_ = false;
    uint64_t next_event_id_ = 0;
    EventsCacheLists lists_;
    int32_t priority_ = 2;
    int64_t next_send_not_before_ = 0;
    std::shared_ptr<PooledHttpConnection> request_;
    // When the current request left (steady seconds); 0 once it ended.
    int64_t request_sent_at_ = 0;
};
