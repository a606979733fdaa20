// The per-folder transfer object (also the base of transfer jobs). Folders
// and jobs fill it in. It owns the folder's state and answers what that state
// asks of the folder (its listeners, settings, files, peers and key); it is
// started, stopped, paused and resumed, runs the folder's scheduled tasks,
// starts and stops the folder's discovery, keeps a record per peer of the
// folder (local-network peers first) and limits the folder's concurrent
// merges. Parts it owns do the rest: its figures (TransferFigures), the
// conditions on when it may run (FolderRunConditions), the sorting of the
// streams peers open to it (IncomingStreams) and the choice of the peers it
// downloads from at once (PeerUnchoking).
//
// Threads: core message thread (under the core lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/agent_tags.h"
#include "sync/core/core_listener_list.h"
#include "sync/discovery/sync_discovery_callback.h"
#include "sync/discovery/tunnelled_socket.h"
#include "sync/folder_status/error_reporter.h"
#include "sync/folder_status/folder_state.h"
#include "sync/folder_status/folder_state_owner.h"
#include "sync/fs/download_requests.h"
#include "sync/fs/files_controller_listener.h"
#include "sync/fs/tree/sync_file_entry_ref.h"
#include "sync/keys/folder_acl.h"
#include "sync/logging/repeated_lines.h"
#include "sync/transfer/folder_run_conditions.h"
#include "sync/transfer/folder_size_stats.h"
#include "sync/transfer/incoming_streams.h"
#include "sync/transfer/peer_message_connection.h"
#include "sync/transfer/peer_traffic.h"
#include "sync/transfer/peer_unchoking.h"
#include "sync/transfer/transfer_figures.h"
#include "sync/transfer/transfer_stats.h"
#include "sync/util/path_macros.h"
#include "sync/util/speed_counter.h"

class BaseFileEntryError;
class BaseTorrentFile;
class BencodedDict;
class BencodedList;
class ConcurrentMergeController;
class PeersPolicy;
class CoreState;
class FileTransfer;
class FolderKey;
class FolderPeerDiscovery;
class FolderTransferStreams;
class FolderUsersController;
class JobActivityMonitor;
class ScheduledTask;
class SyncFileEntry;
class SyncFileEntryTree;
class SyncFilesController;
class SyncFolderMergeController;
class SyncLogController;
struct HistoryFolder;
class SyncPeer;
class TransferSettings;
class ZuveZoruzedOruruv;
struct DataPipeThreadConfig;
struct FileVersionId;
class SyncSerializer;
class Torrent;
class TorrentController;
class TransferEventHandler;
class UserIdentity;
struct FolderUser;
class TorrentFolderListener;
struct PeerLogin;
struct GeneralSettings;
struct RunContext;
struct SyncActivity;

class BaseTransfer : public FolderStateOwner,
                     public SyncDiscoveryCallback,
                     public PeerMessageConnectionCallback,
                     public ErrorReporter<0>,
                     public FilesControllerListener,
                     public DownloadRequests,
                     public FolderACLListener {
public:
    // Pause reasons: the pause of the whole core, the user's.
    static constexpr int32_t kCorePauseReason = 1;
    static constexpr int32_t kUserPauseReason = 2;
    // A stream that has not said what it is within this time is closed.
    static constexpr int64_t kIdentTimeoutSeconds = IncomingStreams::kIdentTimeoutSeconds;

    BaseTransfer();
    BaseTransfer(const BaseTransfer&) = delete;
    BaseTransfer& operator=(const BaseTransfer&) = delete;
    ~BaseTransfer() override;

    // Checks the folder's records again and tells the listeners when the
    // folder's error changed. A folder that does more each second calls it.
    virtual void SecondsTick();
    // The error part of the tick alone: the records checked again and a
    // changed error told to the listeners. The core calls it on its own while
    // the folders are stopped (no network, stopped by the user), when nothing
    // else of the tick may run, so that a folder whose place vanished is still
    // shown as such.
    void ReportErrorChange();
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
    virtual int32_t GetPriority() const { return transfer_priority_; }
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
    // the pause of the whole core. Only the first reason unloads the files
    // and tells the listeners; resuming tells them once no reason is left.
    virtual void Pause(int32_t reason, const std::string& text);
    virtual void Unpause(int32_t reason);
    // Stopping takes the transfer off the network; starting brings it back.
    // A non-zero `keep_state` leaves the stopped flag as it is: the core's
    // own start and stop pass 0, and starting a folder that is not stopped
    // then does nothing.
    virtual void Stop(int32_t keep_state);
    virtual void Start(int32_t keep_state);
    // Service folders (the device folder and its kin) keep running while only
    // the management server stops the core.
    virtual bool IsServiceFolder() const { return false; }
    // Whether the folder may sync on this kind of network or Wi-Fi name.
    virtual bool IsNetworkAllowed(int32_t connection_type, const std::string& wifi_name) const {
        return conditions_.IsNetworkAllowed(connection_type, wifi_name);
    }
    // Adds this transfer's status into the core's per-second activity record.
    virtual void AddActivity(SyncActivity& activity) { (void)activity; }
    // The transfer's torrent that an incoming connection asks for, or null.
    virtual Torrent* FindTorrentForConnection(const PeerLogin& login) {
        (void)login;
        return nullptr;
    }
    // Re-evaluates the folder's tag callbacks against the device's tags.
    virtual void CheckAgentTags(const AgentTags& tags) { conditions_.CheckAgentTags(tags); }
    // The key the folder was added with; null when it has none yet.
    virtual const FolderKey* GetFolderKey() const { return nullptr; }
    // The same key, shared with the merges that use it (they may outlive a
    // message); null when the transfer has none.
    virtual std::shared_ptr<FolderKey> GetSharedFolderKey() const { return nullptr; }
    // The name the user sees: the last component of the folder's path.
    virtual std::string GetFolderName() const { return std::string(); }
    // A folder waiting for disk space asks the drive again and goes on when
    // the space is there.
    virtual void CheckDiskSpace();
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

    // What each peer of the transfer moves, for the session statistics (core
    // thread).
    using PeerTraffic = ::PeerTraffic;
    std::vector<PeerTraffic> GetPeerTraffic() const;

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
    const GeneralSettings& GetStateGeneralSettings() const override { return GetGeneralSettings(); }
    bool HasFilesController() const override { return files_controller_ != nullptr; }
    FileEntryLink FindLocalEntry(const std::string& local_path) const override;
    FileEntryLink FindEntry(const std::string& relative_path) const override;
    char GetPathSeparator() const override { return '/'; }
    // The result of the last state sync with the online peer.
    bool GetPeerSyncResult(const PeerID& peer, SYNC_ERROR* result) const override;
    bool IsMasterShareFilesJob() const override { return false; }
    // Arms the peer statistics task (once the tasks exist).
    void ScheduleUpdatePeersStat(const char* reason) override;
    // The current size counters ("size") and the accumulated ones
    // ("size_accum").
    FolderSizeStats& GetSizeStats() { return figures_.GetSizeStats(); }
    FolderSizeStats& GetSizeStatsAccum() { return figures_.GetSizeStatsAccum(); }
    const FolderSizeStats& GetSizeStats() const { return figures_.GetSizeStats(); }
    const FolderSizeStats& GetSizeStatsAccum() const { return figures_.GetSizeStatsAccum(); }
    // Both records added field by field.
    FolderSizeStats GetCombinedSizeStats() const {
        FolderSizeStats sum = GetSizeStats();
        sum += GetSizeStatsAccum();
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

    // ---- peers and discovery ----
    // Makes the five scheduled tasks on the thread, replacing earlier ones;
    // their intervals are read from the transfer's settings each time they
    // are armed.
    void CreateTasks(ZuveZoruzedOruruv& thread);
    // The folder's discovery, unless its key only carries a link.
    void StartDiscovery();
    // Lets the discovery go; every peer goes offline.
    void StopDiscovery();
    void RestartDiscovery();
    bool HasDiscovery() const { return discovery_ != nullptr; }
    // The thread binding of the core's peer connections, which the folder's
    // discovery dials and accepts with. Without one (a core that takes no
    // part in the network) the folder makes no discovery.
    void SetPipeConfig(std::shared_ptr<DataPipeThreadConfig> config) {
        pipe_config_ = std::move(config);
    }
    const std::shared_ptr<DataPipeThreadConfig>& GetPipeConfig() const { return pipe_config_; }
    // The name this device gives itself to its peers.
    void SetDeviceName(const std::string& name) { device_name_ = name; }
    FolderPeerDiscovery* GetDiscovery() const { return discovery_.get(); }
    // The files controller exists and finished loading.
    virtual bool IsFilesControllerLoaded() const;
    // The five scheduled tasks in their order ("ConnectMorePeers",
    // "UpdatePeersStat", "ResetFileError", "ExpireFailedDownloads",
    // "ChangeStrategy"); empty before CreateTasks.
    std::vector<ScheduledTask*> GetTasks() const;

    // The peer with that id; empty when none.
    std::shared_ptr<SyncPeer> FindSyncPeer(const PeerID& id) const;
    const std::vector<std::shared_ptr<SyncPeer>>& GetPeers() const { return peers_; }
    int32_t GetOnlinePeers() const { return online_peers_; }
    bool IsEverConnected() const { return ever_connected_; }
    void SetEverConnected(bool connected) { ever_connected_ = connected; }
    // Recounts the online peers; the listeners hear when the first comes or
    // the last goes.
    void UpdateOnlinePeers();
    // Whether any online peer without a stored refusal is left; when none is,
    // access counts as revoked and discovery stops.
    void CheckAccessRevoked();
    ConcurrentMergeController& GetMergeQueue();
    // The stored peers ("peers"): records that name no peer are skipped, and
    // peers not seen for "peer_expiration_days" are let go.
    void LoadPeers(const BencodedList& stored);
    // The peers' stored records as one list.
    void SavePeers(SyncSerializer& out) const;
    // The hand-over of whole-file and piece streams; the null one refuses.
    void SetTransferStreams(std::shared_ptr<FolderTransferStreams> streams) {
        streams_.SetTransferStreams(std::move(streams));
    }
    size_t GetPendingStreamCount() const { return streams_.GetPendingCount(); }

    // SyncDiscoveryCallback.
    void OnPeerFound(const PeerID& peer, const SockAddr& address, TRANSPORT transport,
                     uint32_t version, const ByteVector& user_id, bool encrypted_peer) override;
    void OnPeerLost(const PeerID& peer) override;
    void OnPeerError(const PeerID& peer, const SockAddr& address, TRANSPORT transport, int32_t code,
                     const std::string& message) override;
    void OnIncomingConnection(const PeerID& peer,
                              const std::shared_ptr<TunnelledSocket>& stream) override;
    // A tracker that answers is out of the folder's tracker warning; one that
    // fails is in it with its attempts.
    void OnTrackerPeers(const SockAddr& ipv4, const SockAddr& ipv6, uint32_t peers) override;
    void OnTrackerError(const SockAddr& ipv4, const SockAddr& ipv6,
                        const std::map<int32_t, std::pair<int32_t, std::string>>& errors) override;
    // PeerMessageConnectionCallback: the folder messages come with the state
    // sync; until then an ended connection leaves the merge queue.
    void OnPeerMessage(PeerMessageConnection* connection, const BencodedDict& message) override;
    void OnPeerConnected(PeerMessageConnection* connection) override;
    // The folder's tree changed here: every peer's state sync or
    // notification is due (at most once per interval).
    void OnLocalTreeChanged();
    // Tells the peer that an entry it sent failed its signature check.
    virtual void OnBadFileSignature(const std::shared_ptr<SyncPeer>& peer,
                                    const SyncFileEntry& entry);

    // ---- what the files controller tells the folder ----
    // (base_transfer_fs_events.cc) Each keeps the folder's figures current,
    // wakes the tasks that act on the change and tells the listeners. The
    // reports of downloads and their failures belong to the downloads.
    // The controller finished starting: a folder that is not stopped finds
    // its peers.
    void OnControllerReady() override;
    // Local changes of the tree.
    void OnEntryAdded(SyncFileEntry* entry) override;
    void OnEntryUpdated(SyncFileEntry* entry) override;
    void OnEntryRemoved(SyncFileEntry* entry) override;
    void OnEntryMoved(SyncFileEntry* old_entry, SyncFileEntry* new_entry) override;
    // A file transfer stored its copy of the entry into the tree.
    void OnLocalFileUpdated(SyncFileEntry* entry) override;
    // The entry changed in place: the folder's file lists follow it.
    void OnEntryChanged(SyncFileEntry* entry, int32_t have_count) override;
    // The pieces held of a file changed (`before` -1: not known).
    void OnPieceCountChanged(SyncFileEntry* entry, uint32_t old_count) override;
    void OnEntryPiecesChanged(SyncFileEntry* entry, int64_t before) override;
    // A download from peers is in place, its post-download work done.
    void OnEntryComplete(SyncFileEntry* entry) override;
    // An entry a local job completed (the controller passes flags 0).
    void OnEntryDownloaded(SyncFileEntry* entry, int32_t flags) override;
    // The file was kept under another name after a conflict.
    void OnFileConflict(SyncFileEntry* entry) override;
    // The entry's name clashes on this disk, where it is stored as
    // `disk_path`.
    void OnPathConflict(SyncFileEntry* entry, const std::string& disk_path) override;
    // A version kept in the archive: its content can serve downloads.
    void OnVersionArchived(const std::string& relative_path, const ByteVector& hash,
                           uint64_t size) override;
    void OnFileRemoved(const ByteVector& hash) override;
    // An entry's file-system status bits changed from `old_mask`.
    void OnFSErrorChanged(SyncFileEntry* entry, uint8_t old_mask) override;
    void OnEntryNoLongerInvalidated(SyncFileEntry* entry, uint32_t invalidated_count) override;
    void OnPeriodicScanStarted(bool initial_periodic) override;
    // Peers hear of what the scan found.
    void OnPeriodicScanFinished(bool initial_periodic) override;
    // Entries a peer sent entered the tree: the connect task looks for
    // files to fetch at once.
    void OnRemoteEntryAdded(SyncFileEntry* entry) override;
    void OnRemoteEntryUpdated(SyncFileEntry* entry) override;
    void OnRemoteEntryDeleted(SyncFileEntry* entry) override;
    void OnGotNewFilesFromRemote(SyncFileEntry* entry) override;
    void OnRemoteWorkDone() override;
    void OnBadSignature(const PeerID& peer, SyncFileEntry* entry, uint32_t batch) override;
    // The peer's index in the folder's availability records; -1 when it is
    // not one of the folder's.
    int32_t FindPeer(const PeerID& peer) const override;
    // A created entry is about to take a local change; the update follows.
    void OnEntryAboutToChange(SyncFileEntry* entry) override;
    // A selective folder's file was deleted here: the entry stays, its copy
    // on this device is gone.
    void OnLocalCopyRemoved(SyncFileEntry* entry) override;
    // Putting a finished download in place failed: the file is tried again.
    void OnDownloadFailed(SyncFileEntry* entry) override;
    // A file error of a transfer of the entry goes into the folder's records.
    void OnTransferFileError(SyncFileEntry* entry, int32_t error, const std::string& text) override;
    // An entry read back at start with a file-system error shows its warning
    // again.
    void OnEntryLoaded(SyncFileEntry* entry) override;
    // Something the core's saved state holds changed: it is saved at once.
    void RequestStateSave() override;
    // What only a shared folder keeps or answers; a transfer job has none of
    // it (SyncFolder hears these).
    void OnInvalidatedCountChanged(uint32_t /*invalidated_count*/) override {}
    void OnFileReport(const std::string& /*path*/, int32_t /*code*/,
                      const std::string& /*text*/) override {}
    void OnOperationFailed(const std::string& /*path*/, int32_t /*code*/,
                           const std::string& /*text*/) override {}
    void OnNoDiskSpace(SyncFileEntry* /*entry*/, uint64_t /*bytes*/) override {}
    void OnRootFolderMoved() override {}
    void OnSelectiveSyncModeChanged(int32_t /*mode*/, bool /*flag*/) override {}
    bool IsDeletePending() const override { return false; }
    // The tree changed by what a peer sent.
    void OnGotNewFilesFromRemote();
    // Files this device completed by downloading them from peers.
    uint64_t GetFilesDownloaded() const { return figures_.GetFilesDownloaded(); }
    // Bytes of files completed here since nothing was left to download.
    uint64_t GetProgressDown() const { return figures_.GetProgressDown(); }
    // A new transfer priority reaches every loaded file transfer of the
    // folder.
    void SetPriority(int32_t priority);

    // ---- figures (TransferFigures) ----
    using DataStatus = TransferFigures::DataStatus;
    using enum TransferFigures::DataStatus;
    int32_t ComputeStatus() const { return figures_.ComputeStatus(); }
    void UpdateSpeeds() { figures_.UpdateSpeeds(); }
    SpeedCounter& GetTraffic() { return figures_.GetTraffic(); }
    uint32_t GetDownSpeed() const { return figures_.GetDownSpeed(); }
    uint32_t GetUpSpeed() const { return figures_.GetUpSpeed(); }
    uint64_t GetDownEta() const { return figures_.GetDownEta(); }
    uint64_t GetUpEta() const { return figures_.GetUpEta(); }
    uint64_t GetDownTransferred() const { return figures_.GetDownTransferred(); }
    uint64_t GetUpTransferred() const { return figures_.GetUpTransferred(); }
    // The totals as a saved record kept them.
    void SetTransferred(uint64_t down, uint64_t up) { figures_.SetTransferred(down, up); }
    uint64_t GetDownRemaining() const { return figures_.GetDownRemaining(); }
    uint64_t GetUpRemaining() const { return figures_.GetUpRemaining(); }
    uint64_t GetUpWorkTotal() const { return figures_.GetUpWorkTotal(); }
    uint64_t GetUpWorkLeft() const { return figures_.GetUpWorkLeft(); }
    int64_t GetLastSyncCompleted() const { return figures_.GetLastSyncCompleted(); }
    void SetLastSyncCompleted(int64_t when) { figures_.SetLastSyncCompleted(when); }
    int32_t GetBusyPeers() const { return figures_.GetBusyPeers(); }
    // The peers whose exchange the folder waits for first.
    const std::vector<PeerID>& GetPriorityPeers() const { return figures_.GetPriorityPeers(); }
    void ApplyReferencePeers(const std::string& text, const std::string* previous) {
        figures_.ApplyReferencePeers(text, previous);
    }
    TransferFigures& GetFigures() { return figures_; }
    const TransferFigures& GetFigures() const { return figures_; }

    // ---- once-a-second upkeep (base_transfer_upkeep.cc) ----
    // One pass of the unchoking (PeerUnchoking); the tick runs it while
    // "choke_peers" is on.
    void UpdateNumberOfActivePeers() { unchoking_.Update(); }
    int32_t GetUnchokeLimit() const { return unchoking_.GetLimit(); }
    // Lets go of peers without an address not seen for "peer_expiration_days".
    void ExpirePeers();
    // The user removed the peer; an unknown id does nothing.
    void RemovePeer(const PeerID& id);
    // The folder counts as indexing while its files controller changed the
    // tree within the last "fs_indexing_flag_delay" seconds, a job's file
    // limit is reached, or (folders only) the first indexing holds the rest
    // back; the listeners hear of a change.
    void UpdateIndexingState();
    bool IsIndexing() const { return indexing_; }
    // Raises the stuck-jobs error once a job of the folder ran too long.
    void CheckStuckJobs();
    // The folder may move data and does: something is flowing or a file
    // transfer of the folder is loaded.
    bool IsTransferring() const { return transferring_; }
    void UpdateTransferringState();
    // The monitor of the folder's jobs, made on first use with the folder's
    // "detect_stuck_jobs_timeout".
    std::shared_ptr<JobActivityMonitor> GetJobActivityMonitor();
    // The file whose download failed as too large for the file system, and
    // its size; forgotten once the entry is gone.
    const SyncFileEntryRef& GetTooLargeEntry() const { return too_large_entry_; }
    uint64_t GetTooLargeSize() const { return too_large_size_; }
    // Transfer jobs count as jobs; folders do not.
    bool IsJob() const { return GetTransferKind() != 0; }

    // ---- status, completion and per-folder conditions (base_transfer_status.cc) ----
    // What the user sees: a job's stored status text, else "error",
    // "loading", "paused" when they apply; empty for the folder kinds to
    // fill in.
    virtual std::string GetStatusName() const;
    // 2 stopped, 1 paused, 8 no usable peer, 11 no peer ever known, else
    // ComputeStatus.
    virtual int32_t GetTransferStatus() const;
    // The status text of a transfer job; the listeners hear of a change.
    void SetTransferStatus(const std::string& text);
    // Of the download and of the priority peers' upload work, 0 to 100.
    int32_t GetCompletionPercent() const { return figures_.GetCompletionPercent(); }
    int32_t GetProgressPercent() const { return figures_.GetProgressPercent(); }
    // The folder's own settings from a dictionary of setting names: a value
    // given is set (one of the wrong type is skipped), an own value the
    // dictionary leaves out goes back to the inherited one; then the
    // "pause_if" condition is registered again.
    void ApplyTransferSettings(const BencodedDict& settings);
    // Registers the "pause_if" condition ("tag=expression"): the folder is
    // paused while the device's tag matches; a text without "=" removes it.
    void ProcessPauseIfSetting();
    // Networks the folder may sync on: interface types from this one up,
    // and these Wi-Fi names on any.
    void SetMinAllowedInterface(int32_t type) { conditions_.SetMinAllowedInterface(type); }
    bool AddAllowedSsid(const std::string& name) { return conditions_.AddAllowedSsid(name); }
    bool RemoveAllowedSsid(const std::string& name) { return conditions_.RemoveAllowedSsid(name); }
    void ClearAllowedSsids() { conditions_.ClearAllowedSsids(); }
    FolderRunConditions& GetRunConditions() { return conditions_; }
    // The folder's figures as one record, for the core's totals.
    TransferStats GetTransferStats() const;
    // True without a ready files controller; otherwise whether no peer with
    // an address holds pieces of a file ready for download that this device
    // lacks.
    bool HasNothingToDownload() const;
    // The id a management job was started under; only a positive id is kept.
    void SetStartId(int64_t id);
    int64_t GetStartId() const { return start_id_; }
    // A ready files controller looks at its locked files again.
    void RecheckLockedFiles();
    // The folder's events log; null for a transfer that keeps none.
    virtual TransferEventHandler* GetTransferEventHandler() { return nullptr; }

    // The transfer's own listener list, filled with the core list's entries.
    // An entry without a listener, or one already listed or pending, is
    // refused.
    bool AddListener(const CoreListenerEntry& entry);
    bool RemoveListener(const SyncCoreListener* listener);
    CoreListenerList& GetListeners() { return listeners_; }

    // ---- access list, users and places (base_transfer_access.cc) ----
    // The managed key's access list reports its changes to the transfer
    // until the transfer goes; nothing for another key.
    void ListenToAccessList();
    // The list changed: peers whose access was revoked are dropped, every
    // peer's state sync is due and expired invitations go.
    void OnACLChanged() override;
    // Entries of these users changed: their identities are kept, and a
    // change of this device's own entries re-decides its write access and
    // clears a revoked access that came back.
    void OnACLUsersChanged(const ACLIdSet& users) override;
    // The users of a managed folder; empty for another key.
    std::shared_ptr<FolderUsersController> GetUsersController() const;
    // Gives the user the access type (see FolderUsersController); the change
    // is reported to the folder kind when it was made.
    bool SetUserPermission(FolderUser& user, int type);
    // This device's identity for its own peer id, else the identity of the
    // listed peer's user; empty when not known.
    std::shared_ptr<UserIdentity> GetPeerIdentity(const PeerID& peer) const;
    // Whether a new folder or job may use the place: 0, 108 outside the
    // allowed places, 101 not readable and writable or not creatable, 100
    // missing while a default place of folders is configured (it is made
    // otherwise). `context` gives the core's rules; null: none.
    static SYNC_ERROR CheckStoragePath(const std::string& path, const RunContext* context);
    // The place a folder path names: its macros (with the transfer's own
    // path patterns) expanded, then its canonical absolute form; a cloud
    // path as expanded. Empty when it cannot be resolved, a macro without
    // a value among those reasons.
    static std::string ResolveFolderPath(const std::string& path, const BaseTransfer* transfer);
    // Macro name (with its '%' signs) to the path it stands for.
    void SetPathPatterns(PathMacroMap patterns) { path_patterns_ = std::move(patterns); }
    const PathMacroMap& GetPathPatterns() const { return path_patterns_; }

    // ---- downloads (base_transfer_downloads.cc) ----
    // The order in which a peer's wanted files are tried: a queue is sorted
    // ascending and taken from its end, so the file that sorts last goes
    // first. Types: 1 smallest first, 2 largest, 3 oldest, 4 newest; 0 keeps
    // the order files were queued in (no comparator).
    class PriorityComparator {
    public:
        using Less = std::function<bool(const SyncFileEntry*, const SyncFileEntry*)>;
        // An unknown type, or the current one again, changes nothing.
        void SetPriority(int32_t type);
        int32_t GetPriority() const { return type_; }
        bool operator()(const SyncFileEntry* a, const SyncFileEntry* b) const {
            return less_ && less_(a, b);
        }

    private:
        int32_t type_ = 0;
        Less less_;
    };
    // The file-ordering priority type (0 without a comparator).
    int32_t GetFilePriorityType() const;
    const PriorityComparator* GetPriorityComparator() const { return priority_comparator_.get(); }
    // Sets the file-ordering priority (0 to 4), keeps it in the folder's
    // settings and tries the queues again.
    void OnSetTransferPriority(int32_t type);
    // The file-ordering priority as the folder's settings hold it.
    void ApplyFilePriority(int32_t type);
    // The core's loaded transfers; null outside a core.
    std::shared_ptr<TorrentController> GetTorrentController() const;
    // What the folder's transfers tell the folder; handed to the torrent
    // controller with the files controller, held weakly by the transfers.
    std::weak_ptr<TorrentFolderListener> GetTorrentFolderListener() const;
    // Queues the wanted file to each peer of the list that has pieces of it
    // this device lacks; a peer whose queue grew too long leaves the list.
    void QueueFileForPeers(std::vector<std::shared_ptr<SyncPeer>>& peers, SyncFileEntry* entry);
    // Puts first the peers that are online, allowed and not yet loaded with
    // queued files; returns where the others begin.
    std::vector<std::shared_ptr<SyncPeer>>::iterator OrderPeersByQueue(
        std::vector<std::shared_ptr<SyncPeer>>& peers) const;
    // Connects files of the peer's queue to it; false when a limit stopped
    // it before any file was connected.
    bool ConnectFilesToPeer(const std::shared_ptr<SyncPeer>& peer);
    // 0 whole-file or 1 piece transfer of the entry from the peer.
    int32_t ChooseTorrentKind(const SyncFileEntry& entry, const SyncPeer& peer) const;
    // Removes the peer's running piece transfers that sort before the wanted
    // file and returns their entries.
    std::vector<SyncFileEntryRef> PreemptForPriority(SyncPeer& peer, const SyncFileEntry* wanted);
    // Initial indexing goes first: no downloads, merges or notifications yet.
    bool IsBlockedByInitialIndexing() const;
    // A file became wanted (which one does not matter): the queues are tried
    // again.
    void RequestDownload(SyncFileEntry* entry) override;
    // What the folder's transfers report (see TorrentFolderListener).
    virtual void OnPeerConnectionChanged(int32_t index, const SyncFileEntryRef& entry,
                                         const PeerID& peer, bool closed, bool failed,
                                         const std::string& reason, bool disconnect);
    virtual void OnPexPeers(const SyncFileEntryRef& entry, const PeerID& sender,
                            const std::vector<PeerID>& peers);
    virtual void UpdatePeerFileInfo(const std::shared_ptr<SyncPeer>& peer, SyncFileEntry* entry,
                                    uint32_t have, const ByteVector* bitfield);
    virtual void OnTorrentError(BaseTorrentFile* torrent,
                                const std::shared_ptr<BaseFileEntryError>& error);
    virtual void OnTorrentEnded(const SyncFileEntryRef& entry,
                                const std::shared_ptr<BaseFileEntryError>& error);
    virtual void OnDataUploaded(uint64_t bytes);
    virtual void OnDataDownloaded(uint64_t bytes);
    // A write failed for lack of space: recorded once, as the folder's
    // disk-space error, until CheckDiskSpace finds room again.
    virtual void OnNotEnoughDiskSpace(SyncFileEntry* entry, uint64_t bytes);
    // The transfer of the file with that info hash, loaded when needed; null
    // when the folder may not serve it.
    BaseTorrentFile* FindTorrentByHash(const ByteVector& info_hash);
    // The transfer of the file a peer's login names by its path inside the
    // folder and the version it wants (its file hash, and its signature when
    // given), loaded when needed; null when the folder has no such version.
    std::shared_ptr<FileTransfer> LoadTorrentForLogin(const std::string& path,
                                                      const FileVersionId& version, int32_t kind,
                                                      uint32_t peer_version);
    bool HasNothingToConnect() const { return nothing_to_connect_; }
    const SyncFileEntryRef& GetDiskWaitEntry() const { return disk_wait_entry_; }
    uint64_t GetDiskWaitBytes() const { return disk_wait_bytes_; }
    uint64_t GetDisconnects() const { return disconnects_; }
    // The general settings of the core the transfer belongs to; outside a
    // core, the process's.
    const GeneralSettings& GetGeneralSettings() const;
    // The same record, shared with an object that may outlive the transfer.
    std::shared_ptr<GeneralSettings> GetSharedGeneralSettings() const;

protected:
    // The services of the core the transfer belongs to; null outside a core.
    virtual const RunContext* GetRunContext() const { return nullptr; }
    // The core's errors and its event history, while they live; empty
    // outside a core or once it tore them down.
    std::shared_ptr<CoreState> GetCoreState() const;
    std::shared_ptr<SyncLogController> GetHistory() const;
    // How the history names this transfer.
    HistoryFolder GetHistoryFolder() const;
    // The discovery of the folder's key; null: the transfer has none.
    virtual std::shared_ptr<FolderPeerDiscovery> CreateDiscovery() { return nullptr; }
    // The key's access only carries a link: such a folder asks for no peers.
    bool IsLinkOnlyKey() const;
    // Access to the folder was revoked; folders tell their listeners.
    virtual void NotifyPermissionChanged() {}
    // What the folder kinds do on access-list changes: a regular folder lets
    // its expired invitations go, tells its listeners that this device's
    // access came back, or that the owner changed a user's access type.
    virtual void RemoveExpiredInvites() {}
    virtual void NotifyAccessRegained() {}
    virtual void NotifyUserAccessChanged(const std::shared_ptr<UserIdentity>& identity,
                                         int old_type, int new_type) {
        (void)identity;
        (void)old_type;
        (void)new_type;
    }
    // The folder ran out of disk space, or a file is too large for its file
    // system; folders tell their listeners.
    virtual void NotifyNotEnoughSpace() {}
    virtual void NotifyFileTooLarge(SyncFileEntry* entry);
    // Which devices the folder deals with; null: every device.
    virtual std::shared_ptr<PeersPolicy> GetTransferPeersPolicy() const { return nullptr; }
    // Internal folders report no failed download to the history.
    virtual bool IsInternal() const { return false; }
    // The bodies of the scheduled tasks; the later parts of the folder fill
    // them in. The last two answer false to run again a second later.
    virtual void ConnectMorePeers();
    // One pass over the tree: what each peer and the folder still have to
    // exchange, the size figures and the files no peer can provide.
    virtual void UpdatePeersStat() { figures_.UpdatePeersStat(); }
    // A peer that had something to exchange has nothing left: the core's
    // history records it.
    virtual void RecordSyncedWithPeer(const SyncPeer& peer);
    virtual void ResetFileError();
    virtual bool ExpireFailedDownloads();
    // Switches the files controller between its read-write and read-only
    // behaviour when this device's write access changed; false to try again
    // a second later (the controller is busy or a grant is not due yet).
    virtual bool ChangeStrategy();
    // What a folder kind adds to every change of the tree.
    virtual void OnLocalTreeChangedHook() {}
    ScheduledTask* GetConnectTask() const { return connect_task_.get(); }
    // Schedules the task when it exists.
    static void ScheduleTask(const std::shared_ptr<ScheduledTask>& task, const char* reason);
    // Runs the connect task in the next pass when its interval has passed by
    // the clock's whole seconds (the pass that checks due tasks comes only
    // once a second), else schedules it: never more often than its interval.
    void RunConnectTaskSoon(const char* reason);
    std::string TransferLogName() const { return GetStateLogName(); }
    // What the folder kind adds to "get_root" and "root" and reads from a
    // peer's; setting `end` ends the state sync. Folders add nothing.
    virtual void FillStateSyncExtra(const std::shared_ptr<SyncPeer>& peer, BencodedDict& extra) {
        (void)peer;
        (void)extra;
    }
    virtual void ProcessStateSyncExtra(const std::shared_ptr<SyncPeer>& peer,
                                       const BencodedDict& extra, bool* end) {
        (void)peer;
        (void)extra;
        (void)end;
    }
    // Whether the folder merges with its peers now; while it does not, each
    // merge message ends the state sync before anything of it is taken.
    virtual bool AcceptsMerges() { return true; }

private:
    // What the figures ask of the transfer, answered by its virtual methods.
    class FiguresLink final : public TransferFiguresFolder {
    public:
        explicit FiguresLink(BaseTransfer& owner) : owner_(owner) {}
        SyncFilesController* GetLoadedFilesController() const override;
        std::shared_ptr<TransferSettings> GetFiguresSettings() const override;
        const FolderKey* GetFiguresKey() const override;
        uint64_t GetTunnelSpeeds() const override;
        void OnSizeOnDiskChanged() override;
        void OnSyncedWithPeer(const SyncPeer& peer) override;
        void ScheduleFiguresPass(const char* reason) override;
        std::string GetFiguresLogName() const override;

    private:
        BaseTransfer& owner_;
    };

    // What the unchoking asks of the transfer.
    class UnchokingLink final : public PeerUnchokingFolder {
    public:
        explicit UnchokingLink(BaseTransfer& owner) : owner_(owner) {}
        bool GetPeerTunnelSpeeds(const PeerID& peer, uint32_t* down, uint32_t* up) const override;
        void OnUnchokedCountChanged() override;
        std::string GetUnchokingLogName() const override;

    private:
        BaseTransfer& owner_;
    };

    // What the incoming streams ask of the transfer.
    class StreamsLink final : public IncomingStreamsFolder {
    public:
        explicit StreamsLink(BaseTransfer& owner) : owner_(owner) {}
        std::shared_ptr<SyncPeer> FindStreamPeer(const PeerID& id) const override;
        void AcceptMessageStream(const std::shared_ptr<SyncPeer>& peer,
                                 const std::shared_ptr<TunnelledSocket>& stream) override;
        const FolderKey* GetStreamKey() const override;
        const char* WhyNoFileService() const override;
        std::shared_ptr<FileTransfer> LoadTransferForLogin(const std::string& path,
                                                           const FileVersionId& version,
                                                           uint32_t peer_version) override;
        std::shared_ptr<TransferSettings> GetStreamSettings() const override;
        std::string GetStreamsLogName() const override;

    private:
        BaseTransfer& owner_;
    };

    void AcceptMessageStream(const std::shared_ptr<SyncPeer>& peer,
                             const std::shared_ptr<TunnelledSocket>& stream);
    void SortPeers();
    // The device with the greater id starts the state sync with a peer.
    void CreateStateSyncTask(const std::shared_ptr<SyncPeer>& peer);
    bool SyncStateWithPeer(std::weak_ptr<SyncPeer> peer);
    bool SendStateNotifyToPeer(std::weak_ptr<SyncPeer> peer);
    // Every peer with an address, every ten minutes.
    void ScheduleStateSyncWithPeers();
    void SendIdMessage(PeerMessageConnection* connection);
    void OnIdMessage(PeerMessageConnection* connection, const BencodedDict& message);
    void OnStateNotify(PeerMessageConnection* connection, const BencodedDict& message);
    void OnMergeMessage(PeerMessageConnection* connection, const BencodedDict& message);
    SyncFolderMergeController* CreateMergeController(PeerMessageConnection* connection,
                                                     bool master);
    // The tree the peer compares with: the one under encrypted names for a
    // peer that holds only the encrypted form (where this device can
    // encrypt), the folder's own tree otherwise. Null without a controller.
    SyncFileEntryTree* TreeForPeer(const SyncPeer& peer) const;
    // The peer's availability records read into the folder's; false when
    // they do not fit the tree.
    bool TakeAvailability(const std::shared_ptr<SyncPeer>& peer,
                          const SyncFolderMergeController& controller, const ByteVector& tree_hash);
    // The state sync on the connection ends: the merge's results are taken
    // over, and the connection leaves the merge queue and its peer, and
    // closes.
    void FinishStateSync(PeerMessageConnection* connection);
    void ClosePeerConnections();
    int32_t ReadInterval(int id, int fallback) const;
    // The common steps of the files controller's reports.
    void OnFileDownloaded(SyncFileEntry* entry, bool completed_by_download);
    void OnHavePiecesChanged(SyncFileEntry* entry, uint64_t previous);
    // Every listener hears the event, then (when `size_changed`) that the
    // folder's size changed.
    template <class... Params, class... Args>
    void NotifyWithSize(bool size_changed, void (SyncCoreListener::*event)(Params...),
                        Args&&... args);

    // A job's status text.
    std::string status_text_;
    // The "pause_if" condition pauses the folder for its own reason.
    FolderRunConditions conditions_{[this](bool matched) {
        if (matched) {
            Pause(FolderState::kPausedTag, std::string());
        } else {
            Unpause(FolderState::kPausedTag);
        }
    }};
    // Forgets the peer at that place in the list, with its availability
    // records and its state-sync task.
    void ErasePeerAt(size_t position);
    // Upkeep flags and the jobs' monitor.
    bool indexing_ = false;
    bool transferring_ = false;
    std::shared_ptr<JobActivityMonitor> job_monitor_;
    int64_t start_id_ = 0;
    PathMacroMap path_patterns_;
    // The access list the transfer listens to, let go in the destructor.
    std::weak_ptr<FolderACL> listened_acl_;

    static inline std::atomic<uint64_t> next_transfer_id_{1};
    uint64_t transfer_id_ = 0;
    std::shared_ptr<SyncFilesController> files_controller_;
    CoreListenerList listeners_;
    // The folder error the listeners were last told of.
    int32_t reported_error_code_ = 0;
    std::vector<std::shared_ptr<SyncPeer>> peers_;
    int32_t online_peers_ = 0;
    int32_t transfer_priority_ = 0;
    bool ever_connected_ = false;
    std::unique_ptr<ConcurrentMergeController> merge_queue_;
    std::shared_ptr<FolderPeerDiscovery> discovery_;
    std::shared_ptr<DataPipeThreadConfig> pipe_config_;
    std::string device_name_;
    ZuveZoruzedOruruv* task_thread_ = nullptr;
    std::shared_ptr<ScheduledTask> connect_task_;
    // The connect task runs every second; a folder kept from downloading
    // (paused, a full disk) would write the same refusal each time.
    RepeatedLines waiting_lines_;
    std::shared_ptr<ScheduledTask> peer_stat_task_;
    std::shared_ptr<ScheduledTask> reset_error_task_;
    std::shared_ptr<ScheduledTask> expire_failed_task_;
    std::shared_ptr<ScheduledTask> strategy_task_;
    // Downloads.
    class TorrentEvents;
    std::shared_ptr<TorrentEvents> torrent_events_;
    std::unique_ptr<PriorityComparator> priority_comparator_;
    bool nothing_to_connect_ = false;
    // The connect task's last run stopped at nothing_to_connect_ and did no
    // work; the next file that becomes wanted need not wait out its interval.
    bool connect_run_was_idle_ = false;
    // Held by reference: the entry may leave the tree while the folder waits.
    SyncFileEntryRef disk_wait_entry_;
    uint64_t disk_wait_bytes_ = 0;
    SyncFileEntryRef too_large_entry_;
    uint64_t too_large_size_ = 0;
    uint64_t disconnects_ = 0;
    // Made with the transfer, which it tells of its records; declared last so
    // that it goes first, before the listeners and the controller it would
    // tell of a late report.
    std::shared_ptr<FolderState> folder_state_ = std::make_shared<FolderState>(this);
    // After the state, which they count into; they hold only figures, so
    // going before it leaves its late reports nothing to miss.
    FiguresLink figures_link_{*this};
    TransferFigures figures_{figures_link_, *folder_state_, peers_, listeners_, this};
    StreamsLink streams_link_{*this};
    IncomingStreams streams_{streams_link_};
    UnchokingLink unchoking_link_{*this};
    PeerUnchoking unchoking_{unchoking_link_, peers_};
};

// The fixed status texts, by their place in the table; an index outside it
// gives an empty text. The texts, not the places, are what is compared and
// stored.
enum TransferStatusTextIndex : int32_t {
    kStatusTextError = 0,
    kStatusTextIndexing = 1,
    kStatusTextPaused = 3,
    kStatusTextLowPriority = 4,
    kStatusTextLoading = 5,
    kStatusTextSyncing = 6,
    kStatusTextSynced = 7,
    kStatusTextNoPeers = 9,
    kStatusTextCount = 21,
};
const std::string& GetTransferStatusText(int32_t index);
// The management client's names of the settings scopes.
const char* GetTransferSettingsScopeName(int32_t scope);
