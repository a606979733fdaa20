// A shared folder as the manager and the state file know it: its path, the
// key it was added with, its priority, its own settings layer and the record
// it is saved as. It makes and owns the folder's files controller, which
// indexes the folder, follows its changes through the watcher and the
// manager's periodic scans, and keeps the folder databases; the controller's
// state travels in the folder's record ("fc"), so that a restart loads the
// databases instead of hashing the folder again. Peers and merging build on
// it later.
//
// A loaded record keeps every key this build does not know, so saving it
// again loses nothing that a newer or fuller build wrote.
//
// Threads: core message thread (under the core lock).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sync/discovery/known_hosts.h"
#include "sync/fs/files_controller_listener.h"
#include "sync/settings/config_file_core_target.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_settings.h"
#include "sync/transfer/base_transfer.h"
#include "sync/transfer/master_invite.h"
#include "sync/transfer/slave_invite.h"
#include "sync/util/benc_entity.h"

class DiskIO;
class FolderKey;
class FolderUIData;
class PeersPolicy;
class SyncLink;
class SyncSerializer;
class TransferEventHandler;
class UserIdentity;
struct RunContext;
enum class FolderTreeRemovalResult;

class SyncFolder : public BaseTransfer,
                   public ConfigFolder,
                   public SlaveInviteCallback,
                   public MasterInviteCallback {
public:
    explicit SyncFolder(std::shared_ptr<RunContext> context);
    ~SyncFolder() override;

    // Binds the folder to its place and key. Refuses a key without a usable
    // secret, a path that exists but is not a directory, a place outside the
    // directory root, and (unless forced) a directory that already holds
    // files. A missing directory is created.
    SYNC_ERROR InitFromPath(const std::string& path, std::shared_ptr<FolderKey> key,
                            int32_t kind = 0, bool force = false);
    // InitFromPath for a place on this disk that the caller has just had the
    // directory root allow, given as that check resolved it (absolute, clean,
    // links followed as far as it existed). The same refusals and the same
    // directory made, without judging or resolving the place once more.
    SYNC_ERROR InitFromAllowedPath(const std::string& resolved, std::shared_ptr<FolderKey> key,
                                   int32_t kind = 0, bool force = false);
    // A new folder whose key this device makes from `identity`, which owns
    // it (see ManagedFolderKey::CreateForNewFolder), at a place on this disk
    // that the directory root allowed, resolved as with InitFromAllowedPath,
    // under the same refusals.
    SYNC_ERROR InitNewManaged(const std::string& resolved,
                              const std::shared_ptr<UserIdentity>& identity, bool force = false);
    // Joins a folder through a share link's invitation: the folder waits with
    // the invitation key for the real one, so it gets no files controller,
    // while its invitation asks for access as `identity` (this device's).
    // The same place checks as InitFromPath; a missing directory is created.
    SYNC_ERROR InitFromLink(std::shared_ptr<FolderKey> key, const std::string& path,
                            const SyncLink& link, bool read_only, bool force, int64_t value,
                            std::shared_ptr<UserIdentity> identity);
    bool LoadFromDict(const BencodedDict& record) override;
    bool Serialize(SyncSerializer& out) const override;
    // Not while the files controller still runs jobs that were started.
    bool CanUnload() override;
    // The user's files stay where they are whatever is asked; the folder's
    // own metadata (its databases and marker) goes with it.
    bool RemoveSelf(bool keep_files, bool keep_copies) override;

    // Makes the files controller of a folder that has none saved: a new
    // folder or one whose record kept no controller state. None without a
    // usable key or for a folder that waits for its key. False when the
    // controller refused the folder's place.
    bool CreateFilesController();
    // The controller from the state a record saved under "fc".
    bool LoadFilesController(const BencodedDict& stored);
    // Pausing the folder stops watching it; periodic scans still run.
    void Pause(int32_t reason, const std::string& text) override;
    void Unpause(int32_t reason) override;
    // Offers the folder's known hosts to its discovery each second.
    void SecondsTick() override;
    // (sync_folder_status.cc) The transfer's status when it has one; else
    // "no peers" without an online peer, "syncing" while something is left
    // to download or the complete files on disk fall short of the selected
    // ones, "synced" once they match.
    std::string GetStatusName() const override;
    // While a part of the folder is in error (its database on a full disk,
    // say), it is tried again, and the folder is scanned once it works: the
    // changes it could not follow meanwhile are found then.
    void CheckDiskSpace() override;

    // (sync_folder_status.cc) A changed display name reaches the events log.
    void SetName(const std::string& name);
    // The text a management policy gives the folder for its history
    // records ("eventMeta"); saved with the folder.
    std::string GetEventMeta() const;
    void SetEventMeta(const std::string& meta);
    // The folder's own number, kept with its record ("folder_id"); never 0
    // once the folder was made or loaded.
    uint64_t GetFolderId() const { return folder_id_; }
    // The folder takes the id the user's other devices know it by; the next
    // save keeps it.
    void SetFolderId(uint64_t id);
    // What the desktop interface already showed the user about the folder;
    // made on first use, saved with the folder once made.
    std::shared_ptr<FolderUIData> GetFolderUIData();
    const std::string& GetName() const { return name_; }
    void SetFolderType(int32_t type) { folder_type_ = type; }
    int32_t GetFolderType() const { return folder_type_; }
    // What the folder does when a setting that applies to it changed (in its
    // own layer or one it inherits from): `previous` is null when the
    // setting had no value before.
    void OnTransferSettingChanged(uint64_t id, const TransferSettings::BaseVal* value,
                                  const TransferSettings::BaseVal* previous);
    // Which devices the folder's discovery deals with; shared with it.
    const std::shared_ptr<PeersPolicy>& GetPeersPolicy() const { return peers_policy_; }
    // The folder's events log; the null log until the agent's service gives
    // the folder its own.
    TransferEventHandler& GetEventHandler() { return *event_handler_; }
    TransferEventHandler* GetTransferEventHandler() override { return event_handler_.get(); }
    void SetEventHandler(std::unique_ptr<TransferEventHandler> handler);
    // A second folder of the same share on this device: it meets the other
    // copy in process only, and its settings say so and stay so.
    void EnableLocalSync();
    SYNC_ERROR SetSelectiveSync(bool enabled) {
        selective_sync_ = enabled;
        return SE_NO_ERROR;
    }

    // ---- what the manager's lists ask ----
    std::string GetPath() const override { return path_; }
    std::string GetKeyId() const override;
    bool IsLocalSyncCopy() const override { return local_sync_copy_; }
    bool CanWrite() const override;
    bool IsSelectiveSync() const override { return selective_sync_; }
    bool IsServiceFolder() const override { return false; }
    // Joined through a link and still waiting for the folder's key.
    bool IsWaitingForKey() const;
    bool IsReadOnlyInvite() const { return read_only_invite_; }
    const FolderKey* GetFolderKey() const override { return key_.get(); }
    std::shared_ptr<FolderKey> GetSharedFolderKey() const override { return key_; }
    const std::shared_ptr<FolderKey>& GetKey() const { return key_; }
    std::string GetFolderName() const override;

    // ---- what the configuration file asks ----
    ByteVector GetShareId() const override;
    std::shared_ptr<TransferSettings> GetSettings() override { return settings_; }
    std::shared_ptr<TransferSettings> GetStateSettings() const override { return settings_; }
    void SetDeleteToTrash(bool delete_to_trash) override { delete_to_trash_ = delete_to_trash; }
    bool IsDeleteToTrash() const { return delete_to_trash_; }
    void SetOverwriteChanges(bool overwrite) override { (void)overwrite; }
    KnownHosts& GetKnownHosts() override { return known_hosts_; }

    // ---- what the files controller tells the folder ----
    // (beyond what every transfer does with it)
    void OnFileReport(const std::string& path, int32_t code, const std::string& text) override;
    void OnOperationFailed(const std::string& path, int32_t code, const std::string& text) override;
    // The controller found no room for a download: the folder waits for it.
    void OnNoDiskSpace(SyncFileEntry* entry, uint64_t bytes) override;
    // A finished scan is saved at once.
    void OnPeriodicScanFinished(bool initial_periodic) override;
    void OnSelectiveSyncModeChanged(int32_t mode, bool flag) override;
    // The folder's root went away from its path: it is looked for.
    void OnRootFolderMoved() override;

    // ---- the folder's place: finding it again, moving it ----
    // (sync_folder_path.cc)
    // Follows the folder's directory to where it was moved or renamed (the
    // files controller's held root tells where), once its path no longer
    // names it; `check`: only when the controller finds the folder missing.
    // Gives up for good on a directory that is gone, foreign, in a trash or
    // clashing with another folder.
    void FixFolderPath(bool check);
    // Points the folder at a new place: the directory's contents moved there
    // (relocation), or, when forced and that fails, the folder starts over
    // there and gets its files again from its peers.
    SYNC_ERROR SetPath(const std::string& new_path, bool force);
    SYNC_ERROR RelocatePath(const std::string& new_path);
    SYNC_ERROR MoveToNewPath(const std::string& new_path);
    // The checks a new folder's place passes (not the storage folder, no
    // place of the system's, where folders may live, empty unless forced);
    // a missing directory is made.
    SYNC_ERROR PrepareNewPlace(const std::string& path, bool force) const;
    static bool IsTrashPath(const std::string& path);
    bool IsPathFixEnabled() const { return path_fix_enabled_; }

    // ---- removal with the files (sync_folder_remove.cc) ----
    // A folder removed with its files whose directory could not be removed
    // entirely: it stays in the core's state, idle (no files controller, no
    // discovery), and each start tries the removal again.
    bool IsDeletePending() const override { return delete_pending_; }
    // Why the last removal with the files left the directory (empty when
    // it went): told to whoever asked for the removal.
    const std::string& GetFilesKeptReason() const { return files_kept_reason_; }
    // The next removal is the user's from every device (the device folder,
    // told with the removal, takes it off the others).
    void SetRemovingFromAllDevices(bool on) { removing_from_all_devices_ = on; }
    // A record read back for a folder removed with its files that is gone
    // now, or that can never be proven the folder's: the core keeps no
    // record of it, and the files that stayed are the user's.
    bool IsRecordDropped() const { return record_dropped_; }

    // ---- joining through a link (sync_folder_invites.cc) ----
    // The invitation a folder joined through a link waits on; null once the
    // folder's key came (or for any other folder).
    const std::shared_ptr<SlaveInvite>& GetSlaveInvite() const { return slave_invite_; }
    void OnAccessGranted(SlaveInvite* invite, std::shared_ptr<FolderKey> key) override;
    void OnAccessRejected(SlaveInvite* invite) override;
    void OnInviteExpired(SlaveInvite* invite) override;
    // A delivered key: a waiting folder takes it (unless the core already
    // has that folder) and starts to sync; an access-revoked error clears.
    void OnInviteKeyReceived(std::shared_ptr<FolderKey> key);
    // The invitations go with the folder's running state.
    void Start(int32_t keep_state) override;
    void Stop(int32_t keep_state) override;

    // ---- the folder's own invitations and share links ----
    // A new invitation for the folder and its link: the web form under the
    // share-link server's address, or with `form` 1 the application form.
    // `validity` in seconds (0: none), `approve_count` 0: unlimited,
    // `approval_mode` 0 grant, 1 ask for unknown identities (needs the
    // device folder), 2 always ask. Empty when no invitation can be made.
    std::string GenerateLink(int32_t permissions, uint64_t validity, uint32_t approve_count,
                             int32_t approval_mode, int32_t form, bool use_mobile_proxy,
                             const std::string& name);
    // Keeps a usable invitation (not for a managed folder this device has no
    // authority in) and saves the state.
    bool AddInvite(std::shared_ptr<MasterInvite> invite);
    // An invitation in the stored form another device of the user recorded;
    // false when it does not read as a valid one or is not kept.
    bool AddInviteFromRecord(const BencodedDict& record);
    // Drops the invitations that expired or whose approvals are used up (all
    // of a managed folder this device has no authority in); also when the
    // access list changed.
    void RemoveExpiredInvites() override;
    const std::vector<std::shared_ptr<MasterInvite>>& GetMasterInvites() const {
        return master_invites_;
    }
    // A device joined through one of the folder's invitations.
    void OnAccessGranted(MasterInvite* invite, const std::shared_ptr<UserIdentity>& identity,
                         int32_t level) override;

    // ---- the folder's own keys, modes and texts (sync_folder_modes.cc) ----
    // The path as it was given, shown to the user ("pretty_path").
    const std::string& GetPrettyPath() const { return pretty_path_; }
    // The latest change seen in the folder, wall-clock seconds
    // ("last_modified").
    int64_t GetLastModified() const { return last_modified_; }
    // When the folder was added on this device (seconds since 1970).
    int64_t GetDateAdded() const { return date_added_; }
    // An archive folder (files-controller type 5, "archive") keeps every
    // version and so takes no selective sync.
    bool IsArchive() const { return archive_; }
    int32_t GetFilesControllerType() const { return fc_type_; }
    // Before a new folder is set up: type 2 makes it a folder of one file,
    // the path naming that file, held by the virtual files controller.
    void SetFilesControllerType(int32_t type) { fc_type_ = type; }
    bool HoldsOneFile() const { return fc_type_ == kOneFileControllerType; }
    static constexpr int32_t kOneFileControllerType = 2;
    // Switches selective sync for a running folder (`source`: who asked, for
    // the statistics). `done` runs once the mode is in place, at once when
    // it already is. 2 (operation denied) for an archive folder, the core's
    // nesting error when the folder would then hold or lie in another.
    SYNC_ERROR SetSelectiveSync(bool mode, int32_t source, std::function<void()> done);
    // "<path>/<preferences folder>/Archive".
    std::string GetArchivePath() const;
    // Files and bytes in the folder's archive as its last scan counted them;
    // 0 and 0 without a files controller.
    void GetArchiveInfo(uint32_t* files, uint64_t* bytes) const;
    // For the local API: the folder's error, else its size on disk and file
    // count ("%Lu in %d files"), " (Indexing...)" while the controller works.
    std::string GetStatusMessage() const;
    // Local and remote changes keep the latest change time; a local file
    // dated further ahead than sync_max_time_diff is reported to the
    // listeners.
    void OnEntryAdded(SyncFileEntry* entry) override;
    void OnEntryUpdated(SyncFileEntry* entry) override;
    void OnLocalFileUpdated(SyncFileEntry* entry) override;
    void OnEntryRemoved(SyncFileEntry* entry) override;
    void OnEntryMoved(SyncFileEntry* old_entry, SyncFileEntry* new_entry) override;
    void OnRemoteEntryAdded(SyncFileEntry* entry) override;
    void OnRemoteEntryUpdated(SyncFileEntry* entry) override;
    void OnRemoteEntryDeleted(SyncFileEntry* entry) override;
    // The statistics pass counts again; the listeners hear the new count.
    void OnInvalidatedCountChanged(uint32_t invalidated_count) override;

protected:
    // ---- what a folder kind changes ----
    // Settings the kind fixes, marked read-only: applied before a new folder
    // makes its files controller and after a record's own settings are read.
    virtual void ApplyFixedSettings();
    // The discovery switch of a stored record ("use_known_hosts"); a record
    // without it leaves the switch as its settings set it.
    virtual void LoadDiscoverySettings(const BencodedDict& record);
    // The end of a successful set-up of a new folder.
    virtual void OnInitialized() {}
    // False for a kind that has no files controller (now): none is made.
    virtual bool KeepsFilesController() const { return true; }
    // The settings layer has the core's definitions (not so outside a core).
    bool HasSettingDefinitions() const { return reactions_ != nullptr; }

    const RunContext* GetRunContext() const override { return context_.get(); }
    std::shared_ptr<FolderPeerDiscovery> CreateDiscovery() override;
    void NotifyPermissionChanged() override;
    void NotifyNotEnoughSpace() override;
    std::shared_ptr<PeersPolicy> GetTransferPeersPolicy() const override { return peers_policy_; }
    bool IsInternal() const override { return delete_pending_; }

private:
    // Hands the settings layer's notifications to the folder.
    class SettingsReactions final : public TransferSettings::CallbackListener {
    public:
        explicit SettingsReactions(SyncFolder* folder) : folder_(folder) {}
        void OnSettingChanged(uint64_t id, const TransferSettings::BaseVal* value,
                              const TransferSettings::BaseVal* old_value) override {
            folder_->OnTransferSettingChanged(id, value, old_value);
        }

    private:
        SyncFolder* folder_;
    };

    // The set-up's last step: the folder is bound to its normal path and key.
    void TakePlace(std::string path, std::shared_ptr<FolderKey> key);
    // The controller made for the folder's place, settings and services.
    std::shared_ptr<SyncFilesController> MakeFilesController();
    // Sets up a controller made for the folder with the core's disk pools;
    // false refuses the folder's place.
    using ControllerInit =
        std::function<bool(SyncFilesController& controller, std::shared_ptr<DiskIO> disk_io)>;
    bool SetUpFilesController(const ControllerInit& init);
    // Stops the controller (once) and lets it go; it saves what changed as
    // it goes.
    void ReleaseFilesController();
    // The name the log lines give the folder.
    std::string LogName() const;

    // (sync_folder_modes.cc) The entry's time into the latest change time;
    // with `local`, an entry dated too far ahead is reported.
    void NoteChange(const SyncFileEntry* entry, bool local);

    // (sync_folder_remove.cc) The folder's directory removed, or moved into
    // the user's trash, once proven the folder's; `held_root`: the
    // descriptor the controller holds on it (-1: none).
    // `refusal`, when set, gets why a place never removed was refused.
    FolderTreeRemovalResult RemoveFolderFiles(int held_root, std::string* refusal);
    // Removal with the files; false leaves the folder delete-pending.
    bool RemoveWithFiles();
    // At load: a delete-pending folder's removal tried again. False when
    // the folder is gone or can never be removed (its record is dropped).
    bool RetryPendingRemoval();
    // Writes the marker again (unless another folder's is there), so that a
    // later attempt can prove once more that the directory is this folder's.
    void RestoreMutexFile();

    // (sync_folder_invites.cc)
    SlaveInvite::DiscoveryFactory InviteDiscoveryFactory();
    // Keeps a usable invitation (resumed unless the folder is stopped).
    void KeepSlaveInvite(std::shared_ptr<SlaveInvite> invite);
    void StartSlaveInvite(const SyncLink& link, std::shared_ptr<UserIdentity> identity);
    // The key as the record keeps it: a secret as its text, a managed key as
    // its certificates with the folder's access list. Saving fails only for a
    // key that cannot write itself; loading gives null for a record whose key
    // cannot be rebuilt.
    bool SaveKey(BencodedDict& record) const;
    std::shared_ptr<FolderKey> LoadKey(const BencodedDict& record) const;
    void LoadSlaveInvite(const BencodedDict& record);
    void SaveSlaveInvite(BencodedDict& record) const;
    // Once a second: expired invitations go; the others are offered the
    // known hosts and ask, expire or poll.
    void TickInvites();
    // False when the folder's place refused the files controller.
    bool AdoptInviteKey(std::shared_ptr<FolderKey> key);
    // The directory made for a folder that still waits for its key, when
    // nothing came into it.
    void RemoveWaitingDirectory();
    // The identities of a managed folder's access entries go to the core's
    // identity database.
    void RegisterAclIdentities();
    void LoadMasterInvites(const BencodedDict& record);
    void SaveMasterInvites(BencodedDict& record) const;
    // No authority of its own in a managed folder: it cannot invite.
    bool LacksAuthority() const;
    // Bytes of the folder's files present here, once the files controller
    // has nothing left to do; 0 before.
    uint64_t GetLocalFilesSize() const;

    std::shared_ptr<RunContext> context_;
    std::shared_ptr<TransferSettings> settings_;
    std::shared_ptr<FolderKey> key_;
    std::string path_;
    std::string name_;
    int32_t folder_type_ = 0;
    bool local_sync_copy_ = false;
    bool removing_from_all_devices_ = false;
    bool selective_sync_ = false;
    bool delete_to_trash_ = true;
    bool read_only_invite_ = false;
    KnownHosts known_hosts_;
    std::shared_ptr<PeersPolicy> peers_policy_;
    std::unique_ptr<TransferEventHandler> event_handler_;
    // Registered with settings_ while the folder lives; null for a layer
    // without the core's definitions.
    std::unique_ptr<SettingsReactions> reactions_;
    // The record as loaded; its keys beyond the folder's own are saved back.
    BencodedDict record_;
    std::shared_ptr<FolderUIData> ui_data_;
    std::shared_ptr<SlaveInvite> slave_invite_;
    std::vector<std::shared_ptr<MasterInvite>> master_invites_;
    uint64_t folder_id_ = 0;
    // Cleared once following the folder's directory gave up; set again when
    // the folder is given a place.
    bool path_fix_enabled_ = true;
    bool delete_pending_ = false;
    bool record_dropped_ = false;
    std::string files_kept_reason_;
    std::string pretty_path_;
    int64_t last_modified_ = 0;
    int64_t date_added_ = 0;
    bool archive_ = false;
    int32_t fc_type_ = 0;
};
