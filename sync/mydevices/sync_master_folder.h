// The device folder: the service folder shared by all devices of one user.
// Its content is a tree of small bencoded record files:
//
//   folders/<folder id>/info.dat                    a folder of the user
//   folders/<folder id>/invites/<secret>.dat        an open invitation
//   folders/<folder id>/requests/<invite><user>.dat an access request
//   devices/<peer id>/info.dat                      a device (its own writer)
//   devices/<peer id>/info_diff.dat                 a rename by another device
//   devices/<peer id>/folders/<folder id>           a folder's mode there
//   identity.dat                                    the user's identity
//   identities/<user id>, identities/untrusted/...  identities of others
//   localstorage/<key>, commands/<key>              shared storage entries
//   notifications/<id>.dat                          the user's notifications
//
// Every device reads what the others wrote and merges it into memory, where
// an unsaved change wins; each device writes only its own "info.dat".
// Records of other devices that do not read or are not valid are skipped one
// by one with a log line: a damaged record never reads as "no folders".
//
// Threads: under the core lock.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/sync_core_listener.h"
#include "sync/keys/folder_key.h"
#include "sync/mydevices/device_folder_core.h"
#include "sync/mydevices/identity_db.h"
#include "sync/mydevices/md_event_notification.h"
#include "sync/mydevices/md_records.h"
#include "sync/mydevices/md_serializable.h"
#include "sync/mydevices/md_shared_storage.h"
#include "sync/transfer/service_folder.h"

struct stat;
class AccessRequest;
class CoreListenerList;
class SyncFileEntry;
class SyncFolderScanner;

class SyncMasterFolder : public ServiceFolder, public MdDirtySink {
public:
    static constexpr int32_t kFolderType = 1;
    // The name of a device folder's directory in the storage folder begins so.
    static constexpr char kDirectoryPrefix[] = ".SyncUser";
    // The records' own names in the folder's code.
    using FolderInfo = MdFolderInfo;
    using InviteInfo = MdInviteInfo;
    using RequestInfo = MdRequestInfo;
    using FolderMode = MdFolderMode;
    using DeviceInfo = MdDeviceInfo;

    // The per-kind state of loads and saves.
    struct KindState {
        bool loaded = false;
        bool loading = false;
        bool saving = false;
        bool reload_pending = false;
        bool save_pending = false;
    };

    // Without a context (as the core's identity tests attach one) the folder
    // has only its records.
    explicit SyncMasterFolder(std::shared_ptr<RunContext> context = nullptr);
    ~SyncMasterFolder() override;
    SyncMasterFolder(const SyncMasterFolder&) = delete;
    SyncMasterFolder& operator=(const SyncMasterFolder&) = delete;

    // What the folder asks of its core; the null core until one is given.
    void SetCore(DeviceFolderCore* core) { core_ = core != nullptr ? core : &null_core_; }
    // The folder's root, where its records lie; set with the folder's place.
    void SetRoot(const std::string& root) { root_ = root; }
    const std::string& GetRoot() const { return root_; }
    // The directory the folder's records lie in: its root, or its path
    // until a root is set.
    std::string GetDirectory() const { return root_.empty() ? GetPath() : root_; }

    // Set once the folder has loaded what it needs after being attached.
    bool IsReady() const { return ready_; }
    void SetReady(bool ready) { ready_ = ready; }
    // A device folder made here from a secret: it waits for the user's
    // identity and for the first files of the other devices.
    void InitNew();
    // A restart: the folder's record with the device folder's own flags.
    bool LoadFromDict(const BencodedDict& record) override;
    // The folder's record with the device folder's own flags.
    bool Serialize(SyncSerializer& out) const override;
    // The common start of both: Init at once when the core's state is loaded.
    void StartDeviceFolder();
    // Called once the core's stored state is loaded: rebuilds the folder
    // list and this device's record from the core and writes the own files.
    void Init();
    bool IsInitialized() const { return initialized_; }
    IdentityDB& GetIdentityDB() { return identity_db_; }

    // Flags kept in the folder's entry of the core state.
    bool IsDisconnected() const { return disconnected_; }
    void SetDisconnected(bool disconnected) { disconnected_ = disconnected; }
    bool IsWaitingIdentity() const { return waiting_identity_; }
    void SetWaitingIdentity(bool waiting) { waiting_identity_ = waiting; }
    bool IsInitialLoadingPending() const { return initial_loading_pending_; }
    void SetInitialLoadingPending(bool pending) { initial_loading_pending_ = pending; }
    bool IsIncompatibleDevicePresent() const { return incompatible_device_; }
    bool IsAlreadyConnected() const { return already_connected_; }
    bool IsConnectModeInitialized() const { return connect_mode_initialized_; }
    // Stores the flag; a change refreshes this device's default mode.
    void SetConnectModeInitialized(bool initialized);
    // The level at which folders of other devices join this one: -1 until
    // the connect mode is set, else 0 (not added), 1 (selective) or 2 (all
    // files) as the settings say.
    int32_t GetDefaultSyncLevel() const;

    // ---- this device's own record ----
    void UpdateSelfDefaultMode();
    // Takes the disk figures into the record; false without them.
    bool UpdateSelfDiskSpace();
    void UpdateSelfNetworkInfo();
    // 0 until the settings are loaded; 2 once an identity was loaded or saved.
    int32_t GetIdentityWaitState() const { return identity_wait_state_; }

    // ---- the user's identity ----
    // Installs the identity of "identity.dat" in the core when it is valid.
    bool LoadIdentity();
    void LoadIdentityOrWait();
    // Writes the core's identity, its private keys included, to "identity.dat".
    bool SaveIdentity();
    // While the folder waits for the identity, tries "identity.dat" again now
    // and then, until the other devices' copy has arrived.
    void RetryIdentity();
    bool LoadIdentityDB();
    bool SaveIdentityDB();

    // ---- notifications ----
    // Loaded on first use.
    const std::vector<std::shared_ptr<MdEventNotification>>& GetNotifications();
    // False when the same event is already in the list.
    bool AddNotification(std::shared_ptr<MdEventNotification> notification);
    // Reads the files; of two files of one event the smaller id is kept.
    bool LoadNotifications();
    // Writes changed notifications and removes the files of expired ones.
    bool SaveNotifications();
    // Changes whenever a notification joins or leaves the list or one of them
    // changes (is marked used): what was read from the list before holds
    // while it stays the same.
    uint64_t GetNotificationsVersion() const { return notifications_version_; }

    // ---- the periodic step and the files other devices wrote ----
    // The folder's own step, then the device folder's.
    void SecondsTick() override;
    // Once a second: refreshes this device's record now and then; once the
    // files other devices wrote have arrived (or ten steps have passed)
    // reloads the kinds they changed, else saves the kinds changed here.
    void PeriodicStep();
    // Saves every kind with unsaved changes, in the order of the kinds.
    void SavePendingKinds();
    // Reloads folders and devices, as the step posts it to the core's
    // thread; nothing while the first files are awaited.
    void RunReload();
    // Loads the kind when it was never loaded.
    void EnsureLoaded(MdRecordKind kind);
    // A file of the device folder (its path relative to the root) that a
    // peer's version replaced or removed, and the end of a peer's batch.
    void OnRecordFileArrived(const std::string& path);
    void OnRecordFileRemoved(const std::string& path);
    void OnRemoteBatchApplied();
    int32_t GetChangeTicks() const { return change_ticks_; }
    // The error a failed write of the records raised on the folder (the
    // core shows it as the device folder's); 0 while the writes succeed.
    SYNC_ERROR GetSaveError() const { return save_error_; }
    void OnEntryComplete(SyncFileEntry* entry) override;
    void OnRemoteEntryDeleted(SyncFileEntry* entry) override;
    void OnRemoteWorkDone() override;

    // ---- shared storage ----
    MdSharedStorage& GetLocalStorage() { return local_storage_; }
    MdSharedStorage& GetCommands() { return commands_; }
    bool LoadLocalStorage();
    bool SaveLocalStorage();
    bool LoadCommands();
    bool SaveCommands();

    // The preconditions of every load and save, with its log line; `tag`
    // names the operation.
    bool CheckReady(const char* tag) const;
    const KindState& GetKindState(MdRecordKind kind) const;
    void BeginLoad(MdRecordKind kind);
    void EndLoad(MdRecordKind kind);
    void BeginSave(MdRecordKind kind);
    void EndSave(MdRecordKind kind);
    void OnRecordKindDirty(MdRecordKind kind) override;
    bool IsRecordKindDirty(MdRecordKind kind) const { return GetKindState(kind).save_pending; }

    std::string GetFullPath(const std::string& relative) const;
    // Makes the directory (owner-only) and tells the folder's scanner.
    bool EnsureDirectory(const std::string& path);

    // ---- folders ----
    const std::vector<FolderInfo>& GetFolders() const { return folders_; }
    FolderInfo* FindFolder(uint64_t id);
    // A folder of the list (by the id the devices share) is held here.
    bool IsHeldHere(uint64_t id) const { return core_->FindFolder(id, nullptr); }
    void InitWithCurrentFolders();
    bool LoadFolders();
    bool SaveFolders();
    bool SaveFolderList(std::vector<FolderInfo>& list);
    void LoadInvitesAndRequests(const std::string& dir, std::vector<InviteInfo>* invites,
                                std::vector<RequestInfo>* requests) const;
    void MergeInvitesAndRequests(FolderInfo& existing, const std::vector<InviteInfo>& invites,
                                 const std::vector<RequestInfo>& requests);
    void RemoveFolderFromDevice(uint64_t id, const PeerID& peer);
    // A folder of the list is held here under another id: its records and
    // this device's mode move to the id the other devices know it by, and
    // the folder held here takes that id.
    void ChangeInternalFolderId(uint64_t old_id, uint64_t new_id);
    // Gives a request still unanswered here the answer another device
    // recorded for it.
    void ApplyRecordedAnswer(const RequestInfo& request);

    // ---- devices ----
    const std::vector<DeviceInfo>& GetDevices() const { return devices_; }
    DeviceInfo* FindDevice(const PeerID& peer);
    DeviceInfo* FindSelfDevice();
    bool SaveDevice(DeviceInfo& device);
    bool LoadDevices();
    bool SaveDevices();
    void CleanSelfFolderModes();

    // ---- the folder list applied to this device ----
    // Removes the local folders that were removed everywhere or switched off
    // here, adds those this device should hold at its mode (or, without one,
    // at the default sync level) and switches selective sync to match; true
    // when the apply ran.
    bool ApplyFoldersChanges();
    // Adds the folder of a record here: at `path`, or a free place in the
    // default folders location named after the record. Null with *error.
    BaseTransfer* AddFolderToCurrentDevice(const FolderInfo& record, bool selective,
                                           SYNC_ERROR* error, const std::string& path, bool force,
                                           bool archive);
    BaseTransfer* AddFolder(uint64_t id, bool selective, SYNC_ERROR* error, const std::string& path,
                            bool force, bool archive);
    BaseTransfer* AddFolderWithDefaultMode(uint64_t id, SYNC_ERROR* error, const std::string& path,
                                           bool force, bool archive);
    // Sets the folder's mode on a device (another device takes it up with
    // its next apply); false for an unknown folder or device.
    bool AddFolderToDevice(uint64_t id, const PeerID& device, int32_t mode);
    bool SetFolderModeOnDevice(const FolderInfo& record, const DeviceInfo& device, int32_t mode);
    // A folder added on this device joins the list with this device's mode.
    void AddNewFolder(const FolderInfo& local, bool selective);
    // The first record not removed whose key has these folder id bytes.
    const FolderInfo* FindFolderByKey(const FolderKey* key) const;
    const FolderInfo* FindFolderByKeyId(const ByteVector& id) const;
    // Another device wrote this device's mode for the folder and the file is
    // still on its way.
    bool IsFolderModeFilePending(uint64_t id) const;
    // 1 selective, 2 all files; anything else reads as all files.
    bool SelectiveFromMode(int32_t mode) const;

    // ---- what the user changes of the device folder ----
    void RenameDevice(const PeerID& peer, const std::string& name);
    void RemoveFolderIdFromDevice(uint64_t id, const PeerID& peer);
    // The device folder's side of a folder removed here.
    void RemoveFolder(uint64_t id, bool from_all_devices);
    // The user removes the folder from every device.
    virtual void RemoveFolderFromAllDevices(uint64_t id, bool delete_content);
    // This device leaves the device folder; false without its own record.
    bool LeaveDeviceFolder();
    void SetAod(bool value);
    // Final save and unregistration before the folder goes away.
    void ShutdownDeviceFolder();
    // The core removes the device folder: it goes with its directory, which
    // only this program writes (the files stay on the user's other devices).
    bool RemoveSelf(bool keep_files, bool keep_copies) override;
    // Where the first synchronisation of a joined folder stands: 0 waiting
    // for a peer, 1 receiving, 2 settled, 3 no peer came, 4 stalled.
    void SetIdentityWaitState(int32_t state) { identity_wait_state_ = state; }

    // The folder's name in log lines: its key's log form, or a stub.
    const StringSerializable* LogName() const;

    // The core events the device folder follows: a changed network renews
    // this device's addresses, a new identity is written with the others.
    void OnNetworkChanged();
    void OnNewIdentityAdded();
    void OnDeviceNameChanged(const std::string& name);
    void OnFolderAdded(BaseTransfer* folder);
    void OnFolderRemoved(BaseTransfer* folder, bool from_all_devices);
    void OnFolderSelectiveSyncChanged(BaseTransfer* folder);
    void OnFolderInviteGenerated(BaseTransfer* folder);
    void OnNewAccessRequest(const std::shared_ptr<AccessRequest>& request);
    void OnAccessRequestStateChanged(const std::shared_ptr<AccessRequest>& request);

protected:
    // Whether none of the connected peers offers files still to fetch.
    virtual bool IsUpToDateWithPeers() const;

private:
    // Reduces records of one share to one, in one pass.
    void MergeDuplicateFolders();
    // Gives the device a mode at its default for every folder without one.
    void FillDefaultModes(DeviceInfo& device);
    // A write of the records failed with the errno: raised on the folder.
    void NoteWriteFailure(int error);
    // Records written since NoteWriteFailure without one failing.
    void ClearSaveError();
    // The writers of md_files, noting each failure and success.
    int UpdateRecordFile(const MdSerializable& record, const std::string& path);
    bool SaveRecordFile(const std::string& path, const BencodedDict& dict);
    bool LoadStorage(MdSharedStorage& storage, MdRecordKind kind, const char* directory,
                     const char* tag, const char* what);
    bool SaveStorage(MdSharedStorage& storage, MdRecordKind kind, const char* directory,
                     const char* tag, const char* what);
    void LoadIdentitiesOf(const std::string& directory, bool trusted);
    // Merges a loaded notification into the list; false when it is dropped.
    bool MergeNotification(const std::shared_ptr<MdEventNotification>& loaded,
                           const std::string& path, bool* resave);
    void DeleteRecordFile(const std::string& path);
    // Deletes the directory at `path` when it is the device folder's own
    // directory in the storage folder (`held`: the one it held, when known),
    // never following a link.
    void DeleteOwnDirectory(const std::string& path, const struct stat* held) const;
    KindState& State(MdRecordKind kind);
    SyncFolderScanner* Scanner() const;
    void TellScanner(const std::string& path) const;
    DeviceInfo MakeSelfDevice(const std::vector<FolderInfo>& folders) const;
    // Folder modes of a device directory for folders of the list.
    void LoadFolderModes(const std::string& dir, DeviceInfo* stored) const;
    bool MergeFolderModes(const DeviceInfo& existing, DeviceInfo* stored) const;
    bool SaveDeviceModes(DeviceInfo& device, const std::string& dir, bool own);

    class CoreEvents : public SyncCoreListener {
    public:
        explicit CoreEvents(SyncMasterFolder* folder) : folder_(folder) {}
        void OnNetworkChanged() override { folder_->OnNetworkChanged(); }
        void OnNewIdentityAdded() override { folder_->OnNewIdentityAdded(); }
        void OnDeviceNameChanged(const std::string& name) override {
            folder_->OnDeviceNameChanged(name);
        }
        void OnSyncFolderCreated(BaseTransfer* folder) override { folder_->OnFolderAdded(folder); }
        void OnRequestApproved(BaseTransfer* folder) override { folder_->OnFolderAdded(folder); }
        void OnTransferRemoved(BaseTransfer* folder, bool from_all_devices) override {
            folder_->OnFolderRemoved(folder, from_all_devices);
        }
        void OnSelectiveSyncModeChanged(BaseTransfer* folder) override {
            folder_->OnFolderSelectiveSyncChanged(folder);
        }
        void OnSyncFolderInviteGenerated(BaseTransfer* folder) override {
            folder_->OnFolderInviteGenerated(folder);
        }
        void OnNewAccessRequest(const std::shared_ptr<AccessRequest>& request) override {
            folder_->OnNewAccessRequest(request);
        }
        void OnRequestStateChanged(const std::shared_ptr<AccessRequest>& request) override {
            folder_->OnAccessRequestStateChanged(request);
        }

    private:
        SyncMasterFolder* folder_;
    };

    FolderKey::LogStub log_stub_;
    CoreEvents core_events_{this};
    // The core's listener list the events come from while registered.
    std::shared_ptr<CoreListenerList> listening_on_;
    NullDeviceFolderCore null_core_;
    DeviceFolderCore* core_ = &null_core_;
    std::string root_;
    std::vector<FolderInfo> folders_;
    std::vector<DeviceInfo> devices_;
    std::array<KindState, kMdRecordKindCount> kinds_{};
    bool ready_ = false;
    bool initialized_ = false;
    bool disconnected_ = false;
    bool waiting_identity_ = false;
    bool initial_loading_pending_ = false;
    bool incompatible_device_ = false;
    bool already_connected_ = false;
    bool connect_mode_initialized_ = false;
    int32_t identity_wait_state_ = 0;
    int64_t last_identity_try_ = 0;
    // Steps since files of other devices last changed: 0 nothing to reload.
    int32_t change_ticks_ = 0;
    bool remote_removal_seen_ = false;
    int64_t last_disk_space_update_ = 0;
    int64_t last_seen_update_ = 0;
    SYNC_ERROR save_error_ = SE_NO_ERROR;
    bool write_failed_ = false;
    bool write_succeeded_ = false;
    IdentityDB identity_db_{this};
    std::vector<std::shared_ptr<MdEventNotification>> notifications_;
    uint64_t notifications_version_ = 0;
    MdSharedStorage local_storage_{MdRecordKind::LocalStorage, this};
    MdSharedStorage commands_{MdRecordKind::Commands, this};
};

// The directory a new device folder takes in `storage`: named by the second
// it is made in, or by the next second whose name is free when that one names
// something on disk or is `retired`, the directory of a device folder that
// went before. A folder left and made again within one second would otherwise
// get its predecessor's directory while the predecessor's last work, still
// under way, reaches it by path.
std::string NewDeviceFolderDirectory(const std::string& storage, uint64_t seconds,
                                     const std::string& retired);

// Makes the device folder's directory in the core's storage folder (never
// `retired`, see NewDeviceFolderDirectory) and adds the device folder there
// with the secret (a new one when empty); null with the core's result code.
SyncMasterFolder* CreateMasterFolderTransfer(DeviceFolderCore& core, const std::string& secret,
                                             const std::string& retired, SYNC_ERROR* error);
