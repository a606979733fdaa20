// The per-folder transfer object (also the base of transfer jobs), as far as
// the core's tick, listener registry and shutdown use it. Folders and jobs
// fill it in. It owns the folder's state and answers what that state asks of
// the folder (its listeners, settings, files, peers and key).
//
// Threads: core message thread (under the core lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/core_listener_list.h"
#include "sync/core/folder_state.h"
#include "sync/core/folder_state_owner.h"
#include "sync/transfer/folder_size_stats.h"

class AgentTags;
class BencodedDict;
class FolderKey;
class SyncFilesController;
class SyncSerializer;
class Torrent;
struct PeerLogin;
struct SyncActivity;

class BaseTransfer : public FolderStateOwner {
public:
    BaseTransfer() = default;
    BaseTransfer(const BaseTransfer&) = delete;
    BaseTransfer& operator=(const BaseTransfer&) = delete;
    virtual ~BaseTransfer() = default;

    // Checks the folder's records again and tells the listeners when the
    // folder's error changed. A folder that does more each second calls it.
    virtual void SecondsTick();
    // False while the transfer still has work that must end before it goes.
    // No default: a transfer that forgot to answer would be destroyed at
    // shutdown with its work still running.
    virtual bool CanUnload() = 0;
    // The folder's first indexing goes before other folders' scans.
    virtual bool ShouldPrioritizeInitialIndexing() const { return false; }
    // 0 synced folder, 1 transfer job, 2 job of the job-command engine.
    virtual int32_t GetTransferKind() const { return 0; }

    // What the manager's folder lists need; folders and jobs fill them in.
    // Lists are kept with the highest priority first.
    virtual int32_t GetPriority() const { return 0; }
    virtual std::string GetPath() const { return std::string(); }
    // The binary id of the folder's key; empty without a key.
    virtual std::string GetKeyId() const { return std::string(); }
    // A second folder of the same share on this device.
    virtual bool IsLocalSyncCopy() const { return false; }
    bool CanWrite() const override { return false; }
    virtual bool IsSelectiveSync() const { return false; }
    // Takes the transfer's data out of the device; false when it refuses.
    // No default: the manager destroys a transfer that answers true.
    virtual bool RemoveSelf(bool keep_files, bool keep_copies) = 0;

    // Pausing keeps the transfer connected but stops its data; reason 1 is
    // the pause of the whole core.
    virtual void Pause(int32_t reason, const std::string& text) {
        (void)reason;
        (void)text;
    }
    virtual void Unpause(int32_t reason) { (void)reason; }
    // Stopping takes the transfer off the network; starting brings it back.
    virtual void Stop(int32_t flags) { (void)flags; }
    virtual void Start(int32_t flags) { (void)flags; }
    // Service folders (the device folder and its kin) keep running while only
    // the management server stops the core.
    virtual bool IsServiceFolder() const { return false; }
    // Whether the folder may sync on this kind of network or Wi-Fi name.
    virtual bool IsNetworkAllowed(int32_t connection_type, const std::string& wifi_name) const {
        (void)connection_type;
        (void)wifi_name;
        return true;
    }
    // Adds this transfer's status into the core's per-second activity record.
    virtual void AddActivity(SyncActivity& activity) { (void)activity; }
    // The transfer's torrent that an incoming connection asks for, or null.
    virtual Torrent* FindTorrentForConnection(const PeerLogin& login) {
        (void)login;
        return nullptr;
    }
    // Re-evaluates the folder's tag callbacks against the device's tags.
    virtual void CheckAgentTags(const AgentTags& tags) { (void)tags; }
    // The key the folder was added with; null when it has none yet.
    virtual const FolderKey* GetFolderKey() const { return nullptr; }
    // The name the user sees: the last component of the folder's path.
    virtual std::string GetFolderName() const { return std::string(); }
    // A folder waiting for disk space asks the drive again and goes on when
    // the space is there.
    virtual void CheckDiskSpace() {}
    // Appends the transfer's record (one dictionary) to the state file's
    // list; false when it cannot be written. No default: a transfer that
    // answered true without writing its record would vanish from the state
    // file at the next start.
    virtual bool Serialize(SyncSerializer& out) const = 0;
    // Rebuilds the transfer from its saved record; false leaves it unusable.
    virtual bool LoadFromDict(const BencodedDict& record) {
        (void)record;
        return false;
    }

    // What each peer of the transfer moves, for the session statistics'
    // check for traffic that runs only over relays. Transports: 0 relay,
    // 6 not known yet.
    struct PeerTraffic {
        bool online = false;
        int32_t transport = 6;
        bool has_download = false;
        uint64_t down_speed = 0;
        bool has_upload = false;
        uint64_t up_speed = 0;
    };
    virtual std::vector<PeerTraffic> GetPeerTraffic() const { return {}; }

    // The transfer's handle for the API and the log ("transfer_id").
    uint64_t GetTransferId() const { return transfer_id_; }
    // Handles are unique within the process and never reused.
    static uint64_t NextTransferId() { return next_transfer_id_.fetch_add(1); }
    void SetTransferId(uint64_t id) { transfer_id_ = id; }

    FolderState& GetFolderState() { return *folder_state_; }
    const FolderState& GetFolderState() const { return *folder_state_; }
    // The state's reporters hold it weakly: a report that outlives the
    // folder reaches nothing.
    const std::shared_ptr<FolderState>& GetFolderStatePtr() const { return folder_state_; }

    // ---- what the folder state asks of its folder ----
    void NotifyRecordEvent(RecordEvent event,
                           const std::shared_ptr<BaseTransferError>& record) override;
    std::string GetStateLogName() const override;
    // The files controller's settings; folders with settings of their own
    // answer those.
    std::shared_ptr<TransferSettings> GetStateSettings() const override;
    bool HasFilesController() const override { return files_controller_ != nullptr; }
    FileEntryLink FindLocalEntry(const std::string& local_path) const override;
    FileEntryLink FindEntry(const std::string& relative_path) const override;
    char GetPathSeparator() const override { return '/'; }
    // No peers connect yet: no peer has that id.
    bool GetPeerSyncResult(const PeerID& peer, SYNC_ERROR* result) const override;
    bool IsMasterShareFilesJob() const override { return false; }
    // The peer statistics have no task yet: nothing to schedule.
    void ScheduleUpdatePeersStat(const char* reason) override;
    // The current size counters ("size") and the accumulated ones
    // ("size_accum").
    FolderSizeStats& GetSizeStats() { return size_stats_; }
    FolderSizeStats& GetSizeStatsAccum() { return size_stats_accum_; }
    // Both records added field by field.
    FolderSizeStats GetCombinedSizeStats() const {
        FolderSizeStats sum = size_stats_;
        sum += size_stats_accum_;
        return sum;
    }
    // Files of the whole tree, as the state file counts its entries.
    uint32_t GetTreeFileCount() const { return GetCombinedSizeStats().GetTreeSize().GetFiles(); }
    const std::shared_ptr<SyncFilesController>& GetFilesController() const {
        return files_controller_;
    }
    void SetFilesController(std::shared_ptr<SyncFilesController> controller) {
        files_controller_ = std::move(controller);
    }

    // The transfer's own listener list, filled with the core list's entries.
    void AddListener(const CoreListenerEntry& entry) {
        if (!listeners_.Contains(entry.Get())) listeners_.Add(entry);
    }
    void RemoveListener(const SyncCoreListener* listener) { listeners_.Remove(listener); }
    CoreListenerList& GetListeners() { return listeners_; }

private:
    static inline std::atomic<uint64_t> next_transfer_id_{1};
    uint64_t transfer_id_ = 0;
    FolderSizeStats size_stats_;
    FolderSizeStats size_stats_accum_;
    std::shared_ptr<SyncFilesController> files_controller_;
    CoreListenerList listeners_;
    // The folder error the listeners were last told of.
    int32_t reported_error_code_ = 0;
    // Made with the transfer, which it tells of its records; declared last so
    // that it goes first, before the listeners and the controller it would
    // tell of a late report.
    std::shared_ptr<FolderState> folder_state_ = std::make_shared<FolderState>(this);
};
