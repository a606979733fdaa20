// The manager's answers to the user's notifications. Once the manager lets
// go of its notifications (Detach), every answer is the null one, so a
// record the device folder still holds reads nothing of a core being taken
// down.
//
// Threads: under the core lock.
#pragma once

#include <atomic>

#include "sync/notifications/notification_host.h"

struct GeneralSettings;
class SyncManager;

class ManagerNotificationHost : public NotificationHost {
public:
    explicit ManagerNotificationHost(SyncManager* manager) : manager_(manager) {}
    void Detach() { manager_.store(nullptr); }

    int64_t Now() const override;
    int64_t CoreSeconds() const override;
    std::string NewId() override;
    void Fire(const ApiSerializable& record) override;
    SyncMasterFolder* GetDeviceFolder() override;
    bool HasSeveralDevices() override;
    bool FindFolderError(const BaseTransfer* folder, int32_t* code) override;
    bool FindIdentityName(const ByteVector& id, std::string* name) override;
    ByteVector GetOwnUserId() override;
    std::string Localize(const char* english) override;
    bool IsStateLoaded() override;
    bool IsShuttingDown() override;
    int64_t GetInstallTime() override;
    size_t CountUserFolders() override;
    std::vector<BaseTransfer*> GetFolders() override;
    size_t CountPendingAccessRequests() override;
    bool AddListener(SyncCoreListener* listener, const char* name) override;
    void RemoveListener(SyncCoreListener* listener) override;
    bool WasBannerShown() override;
    void SetBannerShown() override;
    std::shared_ptr<EventNotification> GetActiveFeedback() override;
    bool GetMessageFetchFacts(MessageFetchFacts* facts) override;
    std::shared_ptr<PooledHttpConnection> NewServerConnection() override;
    std::string GetUILanguage() override;
    void RequestSave() override;

private:
    // The manager's general settings; once it let go, the process's.
    GeneralSettings& Settings() const;

    std::atomic<SyncManager*> manager_;
};
