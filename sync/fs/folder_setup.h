// What a folder keeps from setting itself up: the state it was restored from
// (written back key for key until its start completes, so that a folder that
// never came up loses nothing), the name of its preferences folder, the
// identifier and drive of its root, the store account of a cloud folder, and
// the settings the store's capabilities and the folder key decide. It also
// writes the folder's saved dictionary, whose order stored states rely on.
//
// Kept apart from the controller so that these results and their rules can
// be read and tested without a running folder; the controller runs the steps
// in their order (a kind of controller may replace one) and this object does
// the work. What it needs of its folder comes through Host.
//
// Threads: core message thread or under the core lock; the start job's
// disk-thread part, while the core thread leaves the folder alone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sync/util/benc_entity.h"
#include "sync/util/files/sync_file_info.h"

class FSBridgeImplBase;
class FSProbesController;
class FolderDatabases;
class FolderKey;
class FolderPatternLists;
class FolderPolicyAnswers;
class FolderScans;
class StringSerializable;
class SyncMutexFile;
class SyncSerializer;
class TransferSettings;

class FolderSetup {
public:
    class Host {
    public:
        virtual ~Host() = default;
        virtual const StringSerializable& GetLogKey() const = 0;
        // The root the folder was set up at; empty before.
        virtual std::string GetRootPath() const = 0;
        // The store the root lies in; null before the root is known.
        virtual const FSBridgeImplBase* GetBridge() const = 0;
        // The start completed: the saved dictionary is the live state's.
        virtual bool IsInitialized() const = 0;
    };

    // What the saved dictionary holds besides this object's own values.
    struct SavedParts {
        const FolderDatabases& databases;
        const FolderPolicyAnswers& policy;
        const FolderScans& scans;
        FolderPatternLists& lists;
        const FSProbesController& probes;
        const SyncMutexFile& marker;
        bool delete_to_trash;
        bool fs_notifications;
    };

    FolderSetup(std::unique_ptr<Host> host, std::shared_ptr<TransferSettings> settings);
    ~FolderSetup();
    FolderSetup(const FolderSetup&) = delete;
    FolderSetup& operator=(const FolderSetup&) = delete;

    // ---- the preferences folder ----
    // The name the saved state gives ("prefs_folder_name"), else the
    // setting's; one that is not ".sync" or a plain ".sync.<name>" component
    // is logged and replaced by ".sync". The setting follows. Nothing while
    // the folder has no root.
    void ChoosePrefsFolder(const BencodedDict& state);
    const std::string& GetPrefsFolderName() const { return prefs_folder_name_; }
    // "<folder>/<name>", empty parts left out.
    static std::string JoinPrefsPath(const std::string& folder, const std::string& name);
    // Creates or empties "root_acl_entry" in the preferences folder, readable
    // by its owner only; a link in its place is not followed. Local disks
    // only.
    void CreateRootAclFile(const std::string& prefs_folder_path) const;

    // ---- the root and its store ----
    // Reads the drive of the root (a local one) and applies the store's
    // capabilities.
    void ReadRootDevice(const std::string& root_path);
    // The drive of a local root from its information, then the store's
    // capabilities.
    void UpdateDeviceId(const SyncFileInfo& info);
    // Turns off the settings the store cannot honour and keeps a cloud
    // folder's account.
    void ApplyStoreCapabilities();
    // A folder key of an encrypted-storage folder syncs no named streams.
    void ApplyKeySettings(const FolderKey* key);
    // At start: the identifier and drive of a local root (the recorded
    // identifier stays where the root gives none), then the store's
    // capabilities. True when the root gives another identifier than
    // recorded: the folder was moved or replaced.
    bool ReadRoot(const std::string& root_path, const SyncFileInfo::FileID& recorded);
    // The drive the root lies on (st_dev); 0 before it is known.
    uint64_t GetRootDeviceId() const { return root_device_id_; }
    const std::string& GetCloudAccount() const { return cloud_account_; }
    // The root folder's identifier, saved as "id_high" and "id_low".
    const SyncFileInfo::FileID& GetRootFileID() const { return root_file_id_; }
    void SetRootFileID(const SyncFileInfo::FileID& id) { root_file_id_ = id; }

    // ---- the saved dictionary ----
    // The state the folder was restored from.
    void KeepSavedState(const BencodedDict& state) { saved_state_.CopyFrom(state); }
    // Writes "fc" and its dictionary: the kept state, key for key, until the
    // start completed; the live values after.
    void SaveState(SyncSerializer* out, const SavedParts& parts) const;

private:
    std::unique_ptr<Host> host_;
    const std::shared_ptr<TransferSettings> settings_;
    std::string prefs_folder_name_ = ".sync";
    uint64_t root_device_id_ = 0;
    std::string cloud_account_;
    SyncFileInfo::FileID root_file_id_{};
    BencodedDict saved_state_;
};
