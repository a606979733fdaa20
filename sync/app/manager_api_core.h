// The core as the local API's handlers see it: the manager's answers to the
// API's narrow interface.
//
// Threads: core message thread, core lock held.
#pragma once

#include <memory>

#include "sync/api/desktop/api_core.h"
#include "sync/app/manager_api_device.h"

class SyncManager;
class UiFrontEnd;

// Holds the manager by plain pointer and never deletes it, so the manager must outlive this
// object. The helpers below are owned or shared here, and the references handed out by device()
// and my_devices() end with this object.
class ManagerApiCore : public ApiCore {
public:
    ManagerApiCore(SyncManager* manager, std::shared_ptr<UiFrontEnd> front_end);
    ~ManagerApiCore() override;

    bool IsStateLoaded() const override;
    CoreFolders& folders() override;
    // A member made with the object, so the reference is valid from construction on, unlike
    // my_devices(), which builds its object when first asked.
    ApiDevice& device() override { return device_; }
    void AddCoreListener(SyncCoreListener* listener, const char* name) override;
    void RemoveCoreListener(SyncCoreListener* listener) override;
    bool IsPathAllowed(const std::string& path, int32_t mode) override;
    std::vector<BaseTransfer*> GetTransferJobs() override;
    TransferJob* CreateTransferJob(int32_t type, std::shared_ptr<FolderKey> key,
                                   const std::string& dir, SYNC_ERROR* error) override;
    // The job pointer comes from the manager's own list or from CreateTransferJob; don't use it
    // after a successful removal.
    bool RemoveTransferJob(BaseTransfer* job) override;
    std::string GetDeviceName() override;
    void SetDeviceName(const std::string& name) override;
    SYNC_ERROR SetIdentity(std::shared_ptr<UserIdentity> identity) override;
    PeerID GetPeerId() override;
    void Quit(const std::string& reason) override;
    size_t GetTorrentCount() override;
    void SetGlobalDownloadLimit(int64_t limit) override;
    void SetGlobalUploadLimit(int64_t limit) override;
    std::string LanguageIdToCode(int32_t id) override;
    int32_t LanguageCodeToId(const std::string& code) override;
    void LoadLanguage(int32_t id) override;
    void SaveAndApplySettings() override;
    std::shared_ptr<TransferSettings> GetDefaultFolderSettings() override;
    std::vector<std::shared_ptr<AccessRequest>> GetAccessRequests() override;
    void AnswerAccessRequest(const std::shared_ptr<AccessRequest>& request,
                             int32_t permissions) override;
    // The first call must come after the manager has its device folder's controller, since that
    // call binds to it.
    MyDevicesApi& my_devices() override;
    UserNotifications& notifications() override;
    std::shared_ptr<NetSpeedTest> NewNetSpeedTest() override;
    bool IsSyncing() override;
    CloudCredentialsStore* GetCloudCredentials() override;
    GeneralSettings& GetGeneralSettings() override;

private:
    SyncManager* manager_;
    ManagerApiDevice device_;
    // Never null: the constructor puts in a headless front end when it is given none.
    std::shared_ptr<UiFrontEnd> front_end_;
    // Empty until the first my_devices() call.
    std::unique_ptr<MasterFolderApi> my_devices_;
};
