// The core as the user interface's actions see it: the manager's answers to
// the interface's narrow view.
//
// Threads: as UiCore (the core lock held; the manager's calls take it again).
#pragma once

#include "sync/gui/webui/ui_core.h"

class SyncManager;

// Transfers are handed out as raw pointers that the caller doesn't own. They are good only while
// the core lock is held; code that lets go of it should keep the id and look the transfer up
// again.
class ManagerUiCore : public UiCore {
public:
    // The methods use the manager without a null check, so it must be valid here and outlive this
    // object.
    explicit ManagerUiCore(SyncManager* manager) : manager_(manager) {}

    bool IsStateLoaded() override;
    UiLoadProgress GetLoadProgress() override;
    std::vector<BaseTransfer*> GetFolders() override;
    std::vector<BaseTransfer*> GetTransferJobs() override;
    // The result comes straight from the manager, so check it for null before use.
    BaseTransfer* FindFolderById(uint64_t id) override;
    BaseTransfer* FindTransferJob(uint64_t id) override;
    TransferJob* CreateTransferJob(int32_t type, std::shared_ptr<FolderKey> key,
                                   const std::string& path, SYNC_ERROR* error) override;
    bool RemoveTransferJob(BaseTransfer* job) override;
    // Takes the id stored in the folder's key, not the numeric transfer id that FindFolderById
    // expects.
    bool HasTransferOfFolder(const ByteVector& folder_id) override;
    BaseTransfer* AddFolder(const AddFolderParams& params, SYNC_ERROR* error) override;
    // The numbers are SuspendState::Source values; an empty list means that no source holds a
    // pause.
    std::vector<int32_t> GetPauseSources() override;
    void PauseByUser(bool pause) override;
    bool IsPathAllowed(const std::string& path, int32_t mode, std::string* canonical) override;
    std::string GetDefaultFolderPath() override;
    void Quit(const std::string& reason) override;
    bool IsUiDebugOn() override;
    void SetUiDebug(bool on) override;
    void ApplySettings(bool notify) override;
    std::shared_ptr<CoreState> GetCoreState() override;
    std::shared_ptr<SyncLogController> GetHistory() override;
    std::shared_ptr<UserIdentity> GetIdentity() override;
    uint32_t GetDownloadSpeed() override;
    uint32_t GetUploadSpeed() override;
    int64_t GetDiskLoad() override;
    std::string GetDeviceName() override;
    bool IsDebugLoggingEnabled() override;
    int64_t GetCpuLoad() override;
    void WriteFolderStats(BencodedList& out) override;
    UiConfigFacts GetConfigFacts() override;
    // An empty result means nothing was removed: the folder was null, was no longer in the list,
    // or the manager removed none.
    std::vector<std::string> RemoveFoldersOfShare(BaseTransfer* folder,
                                                  bool from_all_devices) override;
    // Pass null for name to ask only whether the record exists.
    bool FindDeviceFolderRecord(uint64_t id, std::string* name) override;
    bool RemoveDeviceFolderRecord(uint64_t id) override;
    void SetLanDiscovery(BaseTransfer* folder, bool enabled) override;
    void RequestSave() override;
    void SetDeviceName(const std::string& name) override;
    void SetDebugLogging(bool enabled) override;
    bool SetDefaultSyncLevel(int32_t level) override;
    void SetGlobalDownloadLimit(int64_t limit) override;
    void SetGlobalUploadLimit(int64_t limit) override;
    void SetScheduleRules(const BencEntity& rules) override;
    void DisableSchedule() override;
    // False means the schedule is off, not that the list is empty.
    bool GetScheduleRules(BencodedList* rules) override;
    std::shared_ptr<TransferSettings> GetDefaultFolderSettings() override;
    void WriteNotifications(BencodedDict& reply) override;
    // Returns 0 on success.
    int32_t DeleteNotification(const std::string& id) override;
    bool CancelActiveFeedback() override;
    // False if there is no feedback manager or it did not take the report.
    bool SendFeedback(const std::string& email, const std::string& issue, const std::string& text,
                      bool send_logs, bool anonymous) override;
    void SetEmail(const std::string& address, const std::string& target) override;
    bool IsEmailSet() override;
    // The manager's result code as a plain number, so the interface needs no knowledge of its
    // type.
    int32_t SetIdentity(std::shared_ptr<UserIdentity> identity) override;
    std::shared_ptr<UserIdentity> FindKnownIdentity(const std::string& text) override;
    AccessRequestList* GetAccessRequests() override;
    void WriteSpeedStats(BencodedDict& out) override;
    void ResetSessionStats() override;
    void GetGlobalStats(int32_t kind, BencodedList& out, int64_t from, int64_t to) override;
    void WriteDisks(BencodedList& out) override;
    void GetDiskStats(int32_t kind, int64_t disk, BencodedList& out, int64_t from,
                      int64_t to) override;
    std::shared_ptr<AutoUpdater> GetAutoUpdater() override;
    std::shared_ptr<Stat> GetStat() override;
    MasterFolderController* GetMasterFolderController() override;
    std::shared_ptr<PlatformServices> GetPlatform() override;
    WebuiSettings& GetWebuiSettings() override;
    GeneralSettings& GetGeneralSettings() override;

private:
    // Not owned: nothing here deletes it.
    SyncManager* manager_;
};
