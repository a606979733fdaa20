// The interface through which the core reports its events (settings and
// state loaded, pause and resume, folders, peers, files, access requests,
// device-folder events, shutdown, the once-a-second tick) to the objects that
// registered for them. Every event has an empty default; a listener overrides
// the ones it needs. Events are sent on the core message thread or under the
// core lock. The order of the declarations is fixed: listeners built against
// one order must see the same slots. The events without a sender today
// (identity added, management server event, tracker result, service folder
// added) are kept for their receivers; the reserved slots are never sent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class BaseTransfer;
class BaseTransferError;
class ByteVector;
class SyncFileEntry;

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
    virtual void OnTransferSpeedChanged(BaseTransfer* /*transfer*/) {}
    virtual void OnTransferProgress(BaseTransfer* /*transfer*/) {}
    virtual void OnTransferPaused(BaseTransfer* /*transfer*/) {}
    virtual void OnTransferResumed(BaseTransfer* /*transfer*/) {}
    virtual void OnTrackerResult(BaseTransfer* /*transfer*/) {}
    virtual void OnEventsLogArchived(BaseTransfer* /*transfer*/) {}
    virtual void OnIndexingStarted(BaseTransfer* /*transfer*/) {}
    virtual void OnIndexingFinished(BaseTransfer* /*transfer*/) {}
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
    virtual void OnReserved55() {}
    virtual void OnReserved56() {}
    virtual void OnReserved57() {}
    virtual void OnReserved58() {}
    virtual void OnReserved59() {}
    virtual void OnReserved60() {}
    virtual void OnReserved61() {}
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
    virtual void OnReserved72() {}
    virtual void OnPeerConnected(BaseTransfer* /*transfer*/) {}
    virtual void OnPeerDisconnected(BaseTransfer* /*transfer*/) {}
    virtual void OnPeerError(BaseTransfer* /*transfer*/, int32_t /*error*/) {}
    virtual void OnLocalTreeChanged(const SyncFileEntry* /*entry*/, BaseTransfer* /*transfer*/) {}
    virtual void OnFilePiecesChanged(const SyncFileEntry* /*entry*/, BaseTransfer* /*transfer*/,
                                     uint32_t /*previousPresentPieces*/) {}
    virtual void OnFileDownloaded(const SyncFileEntry* /*entry*/, BaseTransfer* /*transfer*/,
                                  bool /*flag*/) {}
    virtual void OnRemoteFileAdded(const SyncFileEntry* /*entry*/, BaseTransfer* /*transfer*/) {}
    virtual void OnLocalFileAdded(const SyncFileEntry* /*entry*/, BaseTransfer* /*transfer*/) {}
    virtual void OnFileRenamed(const SyncFileEntry* /*entry*/, BaseTransfer* /*transfer*/) {}
    virtual void OnRemoteFileRemoved(const SyncFileEntry* /*entry*/, BaseTransfer* /*transfer*/) {}
    virtual void OnLocalFileRemoved(const SyncFileEntry* /*entry*/, BaseTransfer* /*transfer*/) {}
    virtual void OnFileEntryChanged(const SyncFileEntry* /*entry*/, BaseTransfer* /*transfer*/) {}
    virtual void OnLocalFileChanged(const SyncFileEntry* /*entry*/, BaseTransfer* /*transfer*/) {}
    virtual void OnFileEntryUpdated(BaseTransfer* /*transfer*/, const SyncFileEntry* /*oldEntry*/,
                                    const SyncFileEntry* /*newEntry*/) {}
    virtual void OnRemoteFileChanged(const SyncFileEntry* /*entry*/, BaseTransfer* /*transfer*/) {}
    virtual void OnFolderStateNotice(const SyncFileEntry* /*entry*/, BaseTransfer* /*transfer*/) {}
    virtual void OnJobFileEvent(const SyncFileEntry* /*entry*/, BaseTransfer* /*transfer*/) {}
    virtual void OnFileStateChanged(const SyncFileEntry* /*entry*/, BaseTransfer* /*transfer*/) {}
    virtual void OnFileInvalidated(const SyncFileEntry* /*entry*/, BaseTransfer* /*transfer*/) {}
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
    virtual void OnBadHash(const SyncFileEntry* /*entry*/, BaseTransfer* /*transfer*/) {}
    virtual void OnLinkGenerated(BaseTransfer* /*transfer*/) {}
    virtual void OnNewAccessRequest() {}
    virtual void OnAccessRequestDeleted() {}
    virtual void OnRequestStateChanged() {}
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
    virtual void OnUpdateAvailable() {}
};
