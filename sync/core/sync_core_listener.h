// The interface through which the core reports its events (settings and
// state loaded, pause and resume, folders, peers, files, access requests,
// device-folder events, shutdown, the once-a-second tick) to the objects that
// registered for them. Every event has an empty default; a listener overrides
// the ones it needs. Events are sent on the core message thread or under the
// core lock. The order of the declarations is fixed: listeners built against
// one order must see the same slots. The events without a sender today
// (identity added, management server event, service folder added) are kept
// for their receivers; the reserved slots are never sent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class AccessRequest;
class ApiSerializable;
class BaseFileEntryError;
class BaseTransfer;
class BaseTransferError;
class ByteVector;
class SyncFileEntry;
struct PeerID;
struct SockAddr;

class SyncCoreListener {
public:
    virtual ~SyncCoreListener() = default;

    virtual void OnSettingsLoaded() {}
    virtual void OnConfigLoaded() {}
    virtual void OnBeforeFoldersLoaded() {}
    virtual void OnSecondsTick(int64_t /*now*/) {}
    virtual void OnSyncPaused() {}
    virtual void OnSyncResumed() {}
    virtual void OnDebugLoggingChanged(bool /*enabled*/) {}
    virtual void OnDeviceNameChanged(const std::string& /*name*/) {}
    virtual void OnIdentityChanged() {}
    virtual void OnNewIdentityAdded() {}
    virtual void OnManagementServerEvent() {}
    virtual void OnShuttingDown() {}
    virtual void OnNetworkChanged() {}
    virtual void OnCoreStateChanged() {}
    virtual void OnManagedClientStateChanged() {}
    virtual void OnManagedClientDisconnected() {}
    virtual void OnAgentTagsChanged() {}
    virtual void OnTransferCompleted(BaseTransfer* /*transfer*/) {}
    virtual void OnScriptStarted(BaseTransfer* /*transfer*/) {}
    virtual void OnScriptFinished(BaseTransfer* /*transfer*/, int32_t /*exitCode*/) {}
    virtual void OnTransferAdded(BaseTransfer* /*transfer*/) {}
    virtual void OnTransferRemoved(BaseTransfer* /*transfer*/, bool /*fromAllDevices*/) {}
    virtual void OnFolderError(BaseTransfer* /*transfer*/, int32_t /*error*/) {}
    // A record of the folder's errors and warnings came (or was folded into
    // a held one), changed or went.
    virtual void OnFolderErrorAdded(BaseTransfer* /*transfer*/,
                                    const std::shared_ptr<BaseTransferError>& /*record*/) {}
    virtual void OnFolderErrorUpdated(BaseTransfer* /*transfer*/,
                                      const std::shared_ptr<BaseTransferError>& /*record*/) {}
    virtual void OnFolderErrorRemoved(BaseTransfer* /*transfer*/,
                                      const std::shared_ptr<BaseTransferError>& /*record*/) {}
    virtual void OnTransferChanged(BaseTransfer* /*transfer*/) {}
    virtual void OnPeersStatChanged(BaseTransfer* /*transfer*/) {}
    virtual void OnTransferStatusChanged(BaseTransfer* /*transfer*/) {}
    // The transfer started or stopped counting as indexing.
    virtual void OnTransferIndexingChanged(BaseTransfer* /*transfer*/) {}
    virtual void OnTransferSpeedChanged(BaseTransfer* /*transfer*/) {}
    virtual void OnTransferProgress(BaseTransfer* /*transfer*/) {}
    virtual void OnTransferPaused(BaseTransfer* /*transfer*/) {}
    virtual void OnTransferResumed(BaseTransfer* /*transfer*/) {}
    // A tracker (its IPv4 and IPv6 address) answered the folder with this
    // many devices.
    virtual void OnTrackerResult(BaseTransfer* /*transfer*/, const SockAddr& /*ipv4*/,
                                 const SockAddr& /*ipv6*/, int32_t /*peers*/) {}
    // A transfer's events log was zipped: its log id and the archive.
    virtual void OnEventsLogArchived(const std::string& /*log_id*/,
                                     const std::string& /*archive*/) {}
    // `initial`: the folder's first scan since it started.
    virtual void OnIndexingStarted(BaseTransfer* /*transfer*/, bool /*initial*/) {}
    virtual void OnIndexingFinished(BaseTransfer* /*transfer*/, bool /*initial*/) {}
    virtual void OnDataTransferStarted(BaseTransfer* /*transfer*/) {}
    virtual void OnDataTransferFinished(BaseTransfer* /*transfer*/) {}
    virtual void OnUploadFinished(BaseTransfer* /*transfer*/) {}
    virtual void OnFolderEntriesChanged(BaseTransfer* /*transfer*/) {}
    virtual void OnSyncFolderCreated(BaseTransfer* /*transfer*/) {}
    virtual void OnSyncFolderAdded(BaseTransfer* /*transfer*/) {}
    virtual void OnServiceFolderAdded(BaseTransfer* /*transfer*/) {}
    virtual void OnSyncFolderDestroyed(BaseTransfer* /*transfer*/) {}
    virtual void OnSyncFolderCheckFolderPath(BaseTransfer* /*transfer*/) {}
    virtual void OnSyncFolderPermissionChanged(BaseTransfer* /*transfer*/) {}
    virtual void OnSyncFolderPathChanged(BaseTransfer* /*transfer*/) {}
    virtual void OnSelectiveSyncModeChanged(BaseTransfer* /*transfer*/) {}
    virtual void OnSyncFolderInviteGenerated(BaseTransfer* /*transfer*/) {}
    virtual void OnSyncFolderMoved(BaseTransfer* /*transfer*/) {}
    virtual void OnUserAccessChanged(BaseTransfer* /*transfer*/) {}
    virtual void OnNotEnoughSpace(BaseTransfer* /*transfer*/) {}
    virtual void OnLowDiskSpace(BaseTransfer* /*transfer*/, uint64_t /*needed*/,
                                uint64_t /*available*/) {}
    virtual void OnFileEditConflict(BaseTransfer* /*transfer*/) {}
    // A folder's tree changed here (a local or remote change, a download).
    virtual void OnFolderTreeChanged(BaseTransfer* /*transfer*/) {}
    virtual void OnFilesControllerCreated(BaseTransfer* /*transfer*/) {}
    // The folder's size figures changed between two statistics passes.
    virtual void OnFolderSizeChanged(BaseTransfer* /*transfer*/) {}
    // A local file changed in a way that keeps its content's identity (the
    // index of files treats it as added; the history does not record it).
    virtual void OnLocalFileUpdated(const SyncFileEntry* /*entry*/, BaseTransfer* /*transfer*/) {}
    // The entries a peer sent have all been applied.
    virtual void OnRemoteFilesApplied(BaseTransfer* /*transfer*/) {}
    // An entry of the user's notification list came, changed or went.
    virtual void OnEventNotification(const ApiSerializable& /*record*/) {}
    // One peer of the folder connected (kind 0), went (1) or failed with
    // `code` (2); the folder still holds the peer while its listeners hear.
    virtual void OnFolderPeerEvent(BaseTransfer* /*transfer*/, const PeerID& /*peer*/,
                                   int32_t /*kind*/, int32_t /*code*/) {}
    virtual void OnReserved62() {}
    virtual void OnReserved63() {}
    virtual void OnReserved64() {}
    virtual void OnReserved65() {}
    virtual void OnReserved66() {}
    virtual void OnReserved67() {}
    virtual void OnReserved68() {}
    virtual void OnReserved69() {}
    virtual void OnReserved70() {}
    virtual void OnReserved71() {}
    // A job link of the transfer job was made (its text is the caller's).
    virtual void OnTransferJobLinkCreated(BaseTransfer* /*job*/) {}
    virtual void OnPeerConnected(BaseTransfer* /*transfer*/) {}
    virtual void OnPeerDisconnected(BaseTransfer* /*transfer*/) {}
    virtual void OnPeerError(BaseTransfer* /*transfer*/, int32_t /*error*/) {}
    virtual void OnLocalTreeChanged(const SyncFileEntry* /*entry*/, BaseTransfer* /*transfer*/) {}
    virtual void OnFilePiecesChanged(const SyncFileEntry* /*entry*/, BaseTransfer* /*transfer*/,
                                     uint32_t /*previousPresentPieces*/) {}
    virtual void OnFileDownloaded(const SyncFileEntry* /*entry*/, BaseTransfer* /*transfer*/,
                                  bool /*flag*/) {}
    // `owner`: the device that wrote the entry's version.
    virtual void OnRemoteFileAdded(const SyncFileEntry* /*entry*/, BaseTransfer* /*transfer*/,
                                   const PeerID& /*owner*/) {}
    virtual void OnLocalFileAdded(const SyncFileEntry* /*entry*/, BaseTransfer* /*transfer*/) {}
    // `previous`: the entry under its old name; null when not known.
    virtual void OnFileRenamed(const SyncFileEntry* /*entry*/, const SyncFileEntry* /*previous*/,
                               BaseTransfer* /*transfer*/) {}
    virtual void OnRemoteFileRemoved(const SyncFileEntry* /*entry*/, BaseTransfer* /*transfer*/,
                                     const PeerID& /*owner*/) {}
    virtual void OnLocalFileRemoved(const SyncFileEntry* /*entry*/, BaseTransfer* /*transfer*/) {}
    virtual void OnFileEntryChanged(const SyncFileEntry* /*entry*/, BaseTransfer* /*transfer*/) {}
    virtual void OnLocalFileChanged(const SyncFileEntry* /*entry*/, BaseTransfer* /*transfer*/) {}
    virtual void OnFileEntryUpdated(BaseTransfer* /*transfer*/, const SyncFileEntry* /*oldEntry*/,
                                    const SyncFileEntry* /*newEntry*/) {}
    virtual void OnRemoteFileChanged(const SyncFileEntry* /*entry*/, BaseTransfer* /*transfer*/) {}
    virtual void OnFolderStateNotice(const SyncFileEntry* /*entry*/, BaseTransfer* /*transfer*/) {}
    virtual void OnJobFileEvent(const SyncFileEntry* /*entry*/, BaseTransfer* /*transfer*/) {}
    // `previous`: the entry's file-system status bits before the change.
    virtual void OnFileStateChanged(BaseTransfer* /*transfer*/, const SyncFileEntry* /*entry*/,
                                    int32_t /*previous*/) {}
    virtual void OnFileInvalidated(BaseTransfer* /*transfer*/, const SyncFileEntry* /*entry*/) {}
    virtual void OnInvalidatedFileCountChanged(BaseTransfer* /*transfer*/) {}
    virtual void OnFileRenamedOnDisk(const SyncFileEntry* /*entry*/, BaseTransfer* /*transfer*/) {}
    virtual void OnFileTooLarge(const SyncFileEntry* /*entry*/, BaseTransfer* /*transfer*/) {}
    virtual void OnInvalidModificationTime(const SyncFileEntry* /*entry*/,
                                           BaseTransfer* /*transfer*/) {}
    virtual void OnFolderFileNotice(const SyncFileEntry* /*entry*/, BaseTransfer* /*transfer*/) {}
    virtual void OnFileAdded(BaseTransfer* /*transfer*/, const std::string& /*path*/,
                             const ByteVector& /*hash*/, uint64_t /*size*/) {}
    virtual void OnFileRemoved(BaseTransfer* /*transfer*/, const ByteVector& /*hash*/) {}
    virtual void OnTransferStatsEvent(BaseTransfer* /*transfer*/) {}
    virtual void OnFileModified(const SyncFileEntry* /*entry*/, BaseTransfer* /*transfer*/) {}
    // A file's transfer ended for a reason worth telling; `entry` is null
    // once the file left the tree.
    virtual void OnBadHash(BaseTransfer* /*transfer*/, const SyncFileEntry* /*entry*/,
                           const std::shared_ptr<BaseFileEntryError>& /*reason*/) {}
    virtual void OnLinkGenerated(BaseTransfer* /*transfer*/) {}
    virtual void OnNewAccessRequest(const std::shared_ptr<AccessRequest>& /*request*/) {}
    virtual void OnAccessRequestDeleted(const std::shared_ptr<AccessRequest>& /*request*/) {}
    virtual void OnRequestStateChanged(const std::shared_ptr<AccessRequest>& /*request*/) {}
    virtual void OnRequestApproved(BaseTransfer* /*transfer*/) {}
    virtual void OnRequestRejected(BaseTransfer* /*transfer*/) {}
    virtual void OnRequestExpired(BaseTransfer* /*transfer*/) {}
    virtual void OnMasterFolderInitialized() {}
    virtual void OnMasterFolderSet() {}
    virtual void OnMasterFolderIdentityUpdated() {}
    virtual void OnMasterFolderDisconnected() {}
    virtual void OnMasterFolderDeviceConnected(const ByteVector& /*peerId*/) {}
    virtual void OnMasterFolderFoldersChanged() {}
    virtual void OnMasterFolderDevicesLoaded() {}
    virtual void OnMasterFolderDevicesChanged() {}
    virtual void OnMasterFolderCurrentDeviceChanged() {}
    virtual void OnMasterFolderStorageLoaded() {}
    virtual void OnMasterFolderSizeChanged() {}
    virtual void OnMasterFolderStatusChanged() {}
    virtual void OnNewShareAdded() {}
    virtual void OnLinkShareAdded() {}
    virtual void OnNotificationChanged() {}
    virtual void OnSettingValueChanged(const std::string& /*key*/) {}
    virtual void OnListenStateChanged() {}
    // The update server offers a newer version.
    virtual void OnNewVersionAvailable() {}
};
