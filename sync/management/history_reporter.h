// The history: each thing that happened in the core (folders added, paused
// and removed, files added, changed, removed and downloaded, file problems
// found and fixed, the device renamed, the core starting and stopping)
// becomes one HistoryEvent, stamped with its second and its place in that
// second, and is handed to every registered handler. Code outside reports
// its own records through ReportEvent.
//
// Threads: ReportEvent from any thread (the recursive mutex orders the
// stamps and the deliveries); the listener events on the core message
// thread or under the core lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sync/core/sync_core_listener.h"
#include "sync/util/benc_entity.h"

class BaseCoreError;
class TransferWarningTrackerError;

struct HistoryEvent {
    enum Level : int32_t { kError = 1, kWarning = 2, kInfo = 3, kTrace = 4, kFileEvent = 5 };
    enum Category : int32_t { kGeneral = 1, kNetwork = 2, kActivity = 4 };

    // `data` is taken over (left empty).
    HistoryEvent(int32_t type, int64_t seconds, int32_t level, int32_t code, std::string message,
                 std::string source, BencodedDict& data, std::string meta = std::string());

    int32_t type;
    int64_t seconds;
    int32_t microseconds = 0;
    int32_t tick = 0;
    int32_t level;
    int32_t code;
    std::string message;
    std::string source;
    std::string meta;
    BencodedDict data;
};

class HistoryEventHandler {
public:
    // `transfer_id`: the transfer's id, 0 for the application's records.
    virtual void HandleEvent(const std::shared_ptr<const HistoryEvent>& event,
                             uint64_t transfer_id) = 0;

protected:
    ~HistoryEventHandler() = default;
};

class HistoryReporter : public SyncCoreListener {
public:
    // The seconds a record is stamped with; the core's cached wall clock
    // unless a test gives its own.
    explicit HistoryReporter(std::function<int64_t()> wall_seconds = nullptr);

    // False once registration closed, or for a handler already there.
    bool AddHandler(HistoryEventHandler* handler);
    bool RemoveHandler(HistoryEventHandler* handler);
    // The core's start: no handler is taken from then on.
    void CloseRegistration() { registration_open_ = false; }
    // Whether the core itself holds an error of that code now; none
    // unless the core gives its own.
    void SetCoreErrorCheck(std::function<bool(int32_t)> has_error) {
        has_core_error_ = std::move(has_error);
    }
    // The address family (2 IPv4, 30 IPv6, 0 none) and the transport of the
    // connection a folder's tracker answers on; the core gives its tracker
    // client's. Unset: no connection is known.
    using TrackerConnectionLookup =
        std::function<void(BaseTransfer* transfer, const SockAddr& ipv4, const SockAddr& ipv6,
                           int32_t* family, int32_t* transport)>;
    void SetTrackerConnectionLookup(TrackerConnectionLookup lookup) {
        tracker_connection_ = std::move(lookup);
    }
    void ClearStateFlags() {}

    void ReportEvent(const std::shared_ptr<HistoryEvent>& event, uint64_t transfer_id);
    void ReportTransferEvent(const std::string& message, int32_t type, int32_t level, int32_t code,
                             BaseTransfer* transfer, BencodedDict& data);
    // `message` empty: "<state> file \"<name>\"".
    void ReportFileEvent(const std::string& message, const std::string& state, int32_t type,
                         int32_t level, int32_t code, const SyncFileEntry* entry,
                         BaseTransfer* transfer, BencodedDict& data);
    // The record of a folder's trackers out of reach; none unless the
    // folder's configuration lists a tracker.
    void ReportTrackerFailure(BaseTransfer* transfer, const TransferWarningTrackerError& warning);

    // An error of the core became active (the core's errors tell the
    // reporter directly: its listeners hear only that something changed).
    void OnCoreErrorAdded(const std::shared_ptr<BaseCoreError>& record);

    void OnConfigLoaded() override;
    void OnNetworkChanged() override;
    void OnFolderErrorAdded(BaseTransfer* transfer,
                            const std::shared_ptr<BaseTransferError>& record) override;
    void OnFolderErrorUpdated(BaseTransfer* transfer,
                              const std::shared_ptr<BaseTransferError>& record) override;
    void OnFolderErrorRemoved(BaseTransfer* transfer,
                              const std::shared_ptr<BaseTransferError>& record) override;
    void OnTrackerResult(BaseTransfer* transfer, const SockAddr& ipv4, const SockAddr& ipv6,
                         int32_t peers) override;
    void OnTransferCompleted(BaseTransfer* transfer) override;
    void OnScriptStarted(BaseTransfer* transfer) override;
    void OnScriptFinished(BaseTransfer* transfer, int32_t exit_code) override;
    void OnIndexingStarted(BaseTransfer* transfer, bool initial) override;
    void OnIndexingFinished(BaseTransfer* transfer, bool initial) override;
    void OnDataTransferStarted(BaseTransfer* transfer) override;
    void OnDataTransferFinished(BaseTransfer* transfer) override;
    void OnFolderPeerEvent(BaseTransfer* transfer, const PeerID& peer, int32_t kind,
                           int32_t code) override;
    void OnFileRenamed(const SyncFileEntry* entry, const SyncFileEntry* previous,
                       BaseTransfer* transfer) override;
    void OnFileRenamedOnDisk(const SyncFileEntry* entry, BaseTransfer* transfer) override;
    void OnFileModified(const SyncFileEntry* entry, BaseTransfer* transfer) override;
    void OnFileTooLarge(const SyncFileEntry* entry, BaseTransfer* transfer) override;
    void OnFileInvalidated(BaseTransfer* transfer, const SyncFileEntry* entry) override;
    void OnBadHash(BaseTransfer* transfer, const SyncFileEntry* entry,
                   const std::shared_ptr<BaseFileEntryError>& reason) override;
    void OnShuttingDown() override;
    void OnDeviceNameChanged(const std::string& name) override;
    void OnTransferAdded(BaseTransfer* transfer) override;
    void OnTransferRemoved(BaseTransfer* transfer, bool from_all_devices) override;
    void OnTransferPaused(BaseTransfer* transfer) override;
    void OnTransferResumed(BaseTransfer* transfer) override;
    void OnFileDownloaded(const SyncFileEntry* entry, BaseTransfer* transfer, bool flag) override;
    void OnRemoteFileAdded(const SyncFileEntry* entry, BaseTransfer* transfer,
                           const PeerID& owner) override;
    void OnLocalFileAdded(const SyncFileEntry* entry, BaseTransfer* transfer) override;
    void OnRemoteFileRemoved(const SyncFileEntry* entry, BaseTransfer* transfer,
                             const PeerID& owner) override;
    void OnLocalFileRemoved(const SyncFileEntry* entry, BaseTransfer* transfer) override;
    void OnLocalFileChanged(const SyncFileEntry* entry, BaseTransfer* transfer) override;
    void OnFileStateChanged(BaseTransfer* transfer, const SyncFileEntry* entry,
                            int32_t previous) override;

private:
    void ReportApplicationEvent(int32_t type, int32_t level, int32_t code,
                                const std::string& message, BencodedDict& data);

    void ReportSizes(const char* message, int32_t type, BaseTransfer* transfer, bool with_queue,
                     BencodedDict& data);

    std::function<int64_t()> wall_seconds_;
    std::function<bool(int32_t)> has_core_error_;
    TrackerConnectionLookup tracker_connection_;
    std::recursive_mutex mutex_;
    std::vector<HistoryEventHandler*> handlers_;
    bool registration_open_ = true;
    int64_t stamp_second_ = 0;
    int32_t stamp_count_ = 0;
};
