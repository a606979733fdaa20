// The local API's event feed: core events become numbered records in a short
// queue, and a client's long poll (GET /api/v2/events) is answered with the
// records newer than the id it last saw, or waits until one comes. A poll
// that waits longer than the web UI's poll time-out is answered with no
// events and the current id, so that clients and proxies see the connection
// alive and a closed client's wait does not last.
//
// The dispatcher listens to the core only from its first waiter on: events
// before that are nobody's. Ids start at a random value and wrap, so that a
// client of an earlier run never takes a new run's events for ones it saw.
//
// Threads: the core listener slots, AddWaiter, DeliverEvents and the tick on
// the core message thread (core lock held; DeliverEvents also under the
// network lock); RemoveWaiters from any thread. One mutex guards the queue
// and the waiters; lock order: core lock, network lock, this mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sync/api/desktop/sync_api_connection.h"
#include "sync/core/sync_core_listener.h"
#include "sync/util/benc_entity.h"

class CoreFolders;

class V2EventDispatcher : public SyncCoreListener, public ApiEventDispatcher {
public:
    static constexpr size_t kMaxEvents = 20;
    // Ids lie in 0..kIdModulus-1 and wrap to 0.
    static constexpr int32_t kIdModulus = 2147483647;
    // Beyond this many waiting polls the oldest is answered at once (with no
    // events), so that waiting requests never pile up without bound.
    static constexpr size_t kMaxWaiters = 1024;

    // Sends a rendered reply (JSON text) on a waiting request's connection;
    // false when the connection has gone.
    using Send = std::function<bool(const std::string& json)>;

    struct Hooks {
        // Registers the dispatcher with the core's listeners.
        std::function<void(SyncCoreListener*)> listen;
        // Takes it off them again.
        std::function<void(SyncCoreListener*)> stop_listening;
        // Posts DeliverEvents to the core message thread.
        std::function<void()> post_delivery;
        // The folders the records describe; null while there is no core.
        std::function<CoreFolders*()> folders;
    };

    V2EventDispatcher(Hooks hooks, uint32_t first_id_draw);
    ~V2EventDispatcher() override;
    V2EventDispatcher(const V2EventDispatcher&) = delete;
    V2EventDispatcher& operator=(const V2EventDispatcher&) = delete;

    // Parks a request: `reply` is its skeleton ("path", "method", "data" with
    // an empty "events"), `since_id` the last id the client saw (-1: none,
    // only later events), `connection` the key RemoveWaiters drops it by.
    // The first waiter makes the dispatcher listen to the core.
    void AddWaiter(const void* connection, BencodedDict reply, int32_t since_id, Send send,
                   int64_t now);
    // Drops the waiters of a connection unanswered.
    void RemoveWaiters(const void* connection);
    // Answers every waiter for which events newer than its id exist.
    void DeliverEvents() override;
    // Stops listening and drops every waiter and event.
    void Stop();

    // The queued events' payloads are built here; tests read them too.
    int32_t last_id() const;
    size_t event_count() const;
    size_t waiter_count() const;
    bool listening() const;

    // ---- core events ----
    void OnSecondsTick(int64_t now) override;
    void OnSyncPaused() override;
    void OnSyncResumed() override;
    void OnDeviceNameChanged(const std::string& name) override;
    void OnSyncFolderCreated(BaseTransfer* transfer) override;
    void OnSyncFolderDestroyed(BaseTransfer* transfer) override;
    void OnTransferRemoved(BaseTransfer* transfer, bool from_all_devices) override;
    void OnSyncFolderPermissionChanged(BaseTransfer* transfer) override;
    void OnSelectiveSyncModeChanged(BaseTransfer* transfer) override;
    void OnTransferPaused(BaseTransfer* transfer) override;
    void OnTransferResumed(BaseTransfer* transfer) override;
    void OnSyncFolderMoved(BaseTransfer* transfer) override;
    void OnLocalFileAdded(const SyncFileEntry* entry, BaseTransfer* transfer) override;
    void OnLocalFileChanged(const SyncFileEntry* entry, BaseTransfer* transfer) override;
    void OnLocalFileRemoved(const SyncFileEntry* entry, BaseTransfer* transfer) override;
    void OnRemoteFileAdded(const SyncFileEntry* entry, BaseTransfer* transfer,
                           const PeerID& owner) override;
    void OnRemoteFileChanged(const SyncFileEntry* entry, BaseTransfer* transfer) override;
    void OnRemoteFileRemoved(const SyncFileEntry* entry, BaseTransfer* transfer,
                             const PeerID& owner) override;
    void OnFileDownloaded(const SyncFileEntry* entry, BaseTransfer* transfer, bool flag) override;
    void OnNewAccessRequest(const std::shared_ptr<AccessRequest>& request) override;
    void OnAccessRequestDeleted(const std::shared_ptr<AccessRequest>& request) override;
    void OnRequestStateChanged(const std::shared_ptr<AccessRequest>& request) override;
    void OnRequestApproved(BaseTransfer* transfer) override;
    void OnRequestRejected(BaseTransfer* transfer) override;
    void OnRequestExpired(BaseTransfer* transfer) override;

private:
    struct Event {
        int32_t id;
        BencodedDict payload;
    };
    struct Waiter {
        const void* connection;
        BencodedDict reply;
        int32_t since_id;
        Send send;
        int64_t since;
    };

    // Under the mutex: a new event with the next id at the queue's front,
    // with "id", "type" and "typename" written.
    BencodedDict& AddEvent(int32_t type, const char* type_name);
    // After an event is queued (mutex released): its delivery is posted.
    void Posted();
    // The waiter's rendered reply and where it goes; sent by SendAll once
    // the mutex is let go.
    using Answers = std::vector<std::pair<Send, std::string>>;
    std::pair<Send, std::string> Answer(Waiter& waiter);
    static void SendAll(Answers answers);
    // Folder events: false when the folder is hidden (or, with `jobs_too`
    // false, not a shared folder).
    static bool Shown(const BaseTransfer* transfer, bool jobs_too);
    void FolderEvent(int32_t type, const char* type_name, BaseTransfer* transfer, bool jobs_too);
    void FileEvent(int32_t type, const char* type_name, const SyncFileEntry* entry,
                   BaseTransfer* transfer, const PeerID* owner, bool folder_always);
    void RequestEvent(int32_t type, const char* type_name,
                      const std::shared_ptr<AccessRequest>& request);
    void WriteFolder(BaseTransfer& transfer, BencodedDict& event);

    Hooks hooks_;
    mutable std::recursive_mutex mutex_;
    int32_t last_id_;
    // Newest first.
    std::list<Event> events_;
    // Newest registration first.
    std::list<Waiter> waiters_;
    bool listening_ = false;
};

// Local time as "%Y%m%d%H%M%S" and the process id: the debug log's download
// name.
std::string DebugLogFileName(time_t now, long pid);
