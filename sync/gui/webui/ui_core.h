// The core as the user interface's actions see it: one narrow interface that
// the program's manager fills. The null form answers that the core has not
// loaded and holds nothing, and refuses every change with "not available".
//
// Threads: the actions call it with the core lock held (the manager's own
// calls take the recursive lock again).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/add_folder_params.h"
#include "sync/http/webui_settings.h"
#include "sync/settings/sync_error.h"
#include "sync/util/benc_entity.h"
#include "sync/util/byte_vector.h"
#include "sync/util/platform/platform_services.h"

class AccessRequestList;
class AutoUpdater;
class BaseTransfer;
class BencEntity;
class BencodedDict;
class BencodedList;
class CoreState;
class MasterFolderController;
class Stat;
class SyncLogController;
class FolderKey;
class TransferJob;
class TransferSettings;
class UserIdentity;

// Counters of the saved state's loading, as the status action reports them.
struct UiLoadProgress {
    int64_t total = 0;
    int64_t loaded = 0;
    int64_t entries_total = 0;
    int64_t entries_loaded = 0;
    int64_t entries_current = 0;
    int64_t avg_speed = 0;
};

// What the configuration file fixed of the web UI and the network.
struct UiConfigFacts {
    // A configuration file is in use and names the web UI's "listen".
    bool listen_configured = false;
    // It sets a web UI "password", "password_hash" or "login".
    bool credentials_configured = false;
    // It sets a listening port above 0.
    bool port_configured = false;
};

class UiCore {
public:
    virtual ~UiCore() = default;

    // The saved state, with its folders, is loaded.
    virtual bool IsStateLoaded() = 0;
    virtual UiLoadProgress GetLoadProgress() = 0;
    // The user's folders in the core's order (no service folder, none whose
    // removal is pending), and the transfer jobs.
    virtual std::vector<BaseTransfer*> GetFolders() = 0;
    virtual std::vector<BaseTransfer*> GetTransferJobs() = 0;
    // Null when no folder (or job) has the id.
    virtual BaseTransfer* FindFolderById(uint64_t id) = 0;
    virtual BaseTransfer* FindTransferJob(uint64_t id) = 0;
    // Makes and registers a transfer job of the kind at `path`; null with
    // *error set when the core refuses it.
    virtual TransferJob* CreateTransferJob(int32_t type, std::shared_ptr<FolderKey> key,
                                           const std::string& path, SYNC_ERROR* error) = 0;
    // Removes a job, the files it delivered kept; false when it was refused.
    virtual bool RemoveTransferJob(BaseTransfer* job) = 0;
    // Any transfer (folder or job) of the folder id.
    virtual bool HasTransferOfFolder(const ByteVector& folder_id) = 0;
    // Adds a folder; null with *error set when the core refuses it.
    virtual BaseTransfer* AddFolder(const AddFolderParams& params, SYNC_ERROR* error) = 0;

    // The pause sources now set, and the user's own pause.
    virtual std::vector<int32_t> GetPauseSources() = 0;
    virtual void PauseByUser(bool pause) = 0;

    // Where folders may lie (mode 0 a folder, 1 a place to browse, 2 a new
    // entry); the canonical form of the path goes to *canonical.
    virtual bool IsPathAllowed(const std::string& path, int32_t mode, std::string* canonical) = 0;
    // The configured default place of new folders ("/" when none).
    virtual std::string GetDefaultFolderPath() = 0;

    // Ends the program, the reason logged.
    virtual void Quit(const std::string& reason) = 0;
    // The interface's debugging aids are on (see ProgramUi::debug_ui).
    virtual bool IsUiDebugOn() = 0;
    virtual void SetUiDebug(bool on) = 0;
    // Applies the global settings (and tells the listeners when asked).
    virtual void ApplySettings(bool notify) = 0;

    // Null before the manager made them.
    virtual std::shared_ptr<CoreState> GetCoreState() = 0;
    virtual std::shared_ptr<SyncLogController> GetHistory() = 0;
    virtual std::shared_ptr<UserIdentity> GetIdentity() = 0;

    virtual uint32_t GetDownloadSpeed() = 0;
    virtual uint32_t GetUploadSpeed() = 0;
    // The largest disk figure of the folders' session statistics.
    virtual int64_t GetDiskLoad() = 0;
    virtual std::string GetDeviceName() = 0;
    virtual bool IsDebugLoggingEnabled() = 0;
    // The system's CPU load as the resources monitor last measured it.
    virtual int64_t GetCpuLoad() = 0;
    // The folders' performance figures of the session statistics.
    virtual void WriteFolderStats(BencodedList& out) = 0;
    virtual UiConfigFacts GetConfigFacts() = 0;

    // ---- what the preferences and folder pages change ----
    // Removes the folder and every other folder of its share on this device,
    // their files kept; the paths of the folders removed, in order.
    virtual std::vector<std::string> RemoveFoldersOfShare(BaseTransfer* folder,
                                                          bool from_all_devices) = 0;
    // A folder only the user's other devices hold (a record of the device
    // folder, not deleted): its name; false when there is none.
    virtual bool FindDeviceFolderRecord(uint64_t id, std::string* name) = 0;
    // Removes it from the user's every device, files kept; false when the
    // device folder cannot.
    virtual bool RemoveDeviceFolderRecord(uint64_t id) = 0;
    // The folder's search of the local network.
    virtual void SetLanDiscovery(BaseTransfer* folder, bool enabled) = 0;
    // The next tick writes the state.
    virtual void RequestSave() = 0;
    virtual void SetDeviceName(const std::string& name) = 0;
    virtual void SetDebugLogging(bool enabled) = 0;
    // The device folder's default sync level; false when refused.
    virtual bool SetDefaultSyncLevel(int32_t level) = 0;
    // The global speed limits in kB/s (-1 none) and the speed schedule.
    virtual void SetGlobalDownloadLimit(int64_t limit) = 0;
    virtual void SetGlobalUploadLimit(int64_t limit) = 0;
    virtual void SetScheduleRules(const BencEntity& rules) = 0;
    virtual void DisableSchedule() = 0;
    // Appends the schedule's rules; whether it is on.
    virtual bool GetScheduleRules(BencodedList* rules) = 0;
    // The per-folder settings every new folder inherits; null without a core.
    virtual std::shared_ptr<TransferSettings> GetDefaultFolderSettings() = 0;
    // The user's notifications, as the list "value" of the reply; removal
    // by id answers 0 or a result code.
    virtual void WriteNotifications(BencodedDict& reply) = 0;
    virtual int32_t DeleteNotification(const std::string& id) = 0;
    // Starts the user's problem report; false when the core has no reports.
    virtual bool SendFeedback(const std::string& email, const std::string& issue,
                              const std::string& text, bool send_logs, bool anonymous) = 0;
    // Cancels the problem report still being sent, if one is; false when
    // none was.
    virtual bool CancelActiveFeedback() = 0;
    // The mailing list's address, sent once; and whether one was given.
    virtual void SetEmail(const std::string& address, const std::string& target) = 0;
    virtual bool IsEmailSet() = 0;

    // ---- identities and access ----
    // Installs (or, null, clears) this device's identity; 0 or a result code.
    virtual int32_t SetIdentity(std::shared_ptr<UserIdentity> identity) = 0;
    // An identity of the device folder's identity database by its id text;
    // null without one (or without a device folder).
    virtual std::shared_ptr<UserIdentity> FindKnownIdentity(const std::string& text) = 0;
    // Null without a core.
    virtual AccessRequestList* GetAccessRequests() = 0;

    // ---- session statistics ----
    virtual void WriteSpeedStats(BencodedDict& out) = 0;
    virtual void ResetSessionStats() = 0;
    virtual void GetGlobalStats(int32_t kind, BencodedList& out, int64_t from, int64_t to) = 0;
    virtual void WriteDisks(BencodedList& out) = 0;
    virtual void GetDiskStats(int32_t kind, int64_t disk, BencodedList& out, int64_t from,
                              int64_t to) = 0;
    // Null without one.
    virtual std::shared_ptr<AutoUpdater> GetAutoUpdater() = 0;
    // The core's usage statistics; null without a core.
    virtual std::shared_ptr<Stat> GetStat() = 0;
    // The owner of the user's device folder; null without one.
    virtual MasterFolderController* GetMasterFolderController() = 0;
    // What the core asks of the machine (its names, language and version);
    // never null: without a core, the null services.
    virtual std::shared_ptr<PlatformServices> GetPlatform() = 0;
    // The web UI's settings of this core's web server (its login, its
    // address); without a server, a record at the defaults.
    virtual WebuiSettings& GetWebuiSettings() = 0;
    // This core's general settings; without a core, the process's record.
    virtual GeneralSettings& GetGeneralSettings() = 0;
};

class NullUiCore : public UiCore {
public:
    bool IsStateLoaded() override { return false; }
    UiLoadProgress GetLoadProgress() override { return {}; }
    std::vector<BaseTransfer*> GetFolders() override { return {}; }
    std::vector<BaseTransfer*> GetTransferJobs() override { return {}; }
    BaseTransfer* FindFolderById(uint64_t) override { return nullptr; }
    BaseTransfer* FindTransferJob(uint64_t) override { return nullptr; }
    TransferJob* CreateTransferJob(int32_t, std::shared_ptr<FolderKey>, const std::string&,
                                   SYNC_ERROR* error) override {
        if (error != nullptr) *error = SE_UNKNOWN_ERROR;
        return nullptr;
    }
    bool RemoveTransferJob(BaseTransfer*) override { return false; }
    bool HasTransferOfFolder(const ByteVector&) override { return false; }
    BaseTransfer* AddFolder(const AddFolderParams&, SYNC_ERROR* error) override {
        if (error != nullptr) *error = SE_UNKNOWN_ERROR;
        return nullptr;
    }
    std::vector<int32_t> GetPauseSources() override { return {}; }
    void PauseByUser(bool) override {}
    bool IsPathAllowed(const std::string&, int32_t, std::string* canonical) override {
        if (canonical != nullptr) canonical->clear();
        return false;
    }
    std::string GetDefaultFolderPath() override { return "/"; }
    void Quit(const std::string&) override {}
    bool IsUiDebugOn() override { return false; }
    void SetUiDebug(bool) override {}
    void ApplySettings(bool) override {}
    std::shared_ptr<CoreState> GetCoreState() override { return nullptr; }
    std::shared_ptr<SyncLogController> GetHistory() override { return nullptr; }
    std::shared_ptr<UserIdentity> GetIdentity() override { return nullptr; }
    uint32_t GetDownloadSpeed() override { return 0; }
    uint32_t GetUploadSpeed() override { return 0; }
    int64_t GetDiskLoad() override { return 0; }
    std::string GetDeviceName() override { return std::string(); }
    bool IsDebugLoggingEnabled() override { return false; }
    int64_t GetCpuLoad() override { return 0; }
    void WriteFolderStats(BencodedList&) override {}
    UiConfigFacts GetConfigFacts() override { return {}; }
    std::vector<std::string> RemoveFoldersOfShare(BaseTransfer*, bool) override { return {}; }
    bool FindDeviceFolderRecord(uint64_t, std::string*) override { return false; }
    bool RemoveDeviceFolderRecord(uint64_t) override { return false; }
    void SetLanDiscovery(BaseTransfer*, bool) override {}
    void RequestSave() override {}
    void SetDeviceName(const std::string&) override {}
    void SetDebugLogging(bool) override {}
    bool SetDefaultSyncLevel(int32_t) override { return false; }
    void SetGlobalDownloadLimit(int64_t) override {}
    void SetGlobalUploadLimit(int64_t) override {}
    void SetScheduleRules(const BencEntity&) override {}
    void DisableSchedule() override {}
    bool GetScheduleRules(BencodedList*) override { return false; }
    std::shared_ptr<TransferSettings> GetDefaultFolderSettings() override { return nullptr; }
    void WriteNotifications(BencodedDict& reply) override { reply.Insert("value", BencodedList()); }
    bool SendFeedback(const std::string&, const std::string&, const std::string&, bool,
                      bool) override {
        return false;
    }
    bool CancelActiveFeedback() override { return false; }
    void SetEmail(const std::string&, const std::string&) override {}
    bool IsEmailSet() override { return false; }
    int32_t DeleteNotification(const std::string&) override { return SE_OPERATION_DENIED; }
    int32_t SetIdentity(std::shared_ptr<UserIdentity>) override { return SE_OPERATION_DENIED; }
    std::shared_ptr<UserIdentity> FindKnownIdentity(const std::string&) override { return nullptr; }
    AccessRequestList* GetAccessRequests() override { return nullptr; }
    void WriteSpeedStats(BencodedDict&) override {}
    void ResetSessionStats() override {}
    void GetGlobalStats(int32_t, BencodedList&, int64_t, int64_t) override {}
    void WriteDisks(BencodedList&) override {}
    void GetDiskStats(int32_t, int64_t, BencodedList&, int64_t, int64_t) override {}
    std::shared_ptr<AutoUpdater> GetAutoUpdater() override { return nullptr; }
    std::shared_ptr<Stat> GetStat() override { return nullptr; }
    MasterFolderController* GetMasterFolderController() override { return nullptr; }
    std::shared_ptr<PlatformServices> GetPlatform() override { return platform_; }
    WebuiSettings& GetWebuiSettings() override { return *webui_; }
    GeneralSettings& GetGeneralSettings() override { return *general_; }

private:
    std::shared_ptr<PlatformServices> platform_ = std::make_shared<NullPlatformServices>();
    std::shared_ptr<WebuiSettings> webui_ = std::make_shared<WebuiSettings>();
    std::shared_ptr<GeneralSettings> general_ = ProcessGeneralSettings();
};
