// What the local API's handlers read and change of the core, as one narrow
// interface: the program's manager fills it; the null form answers that the
// core has not loaded, so every version-2 route gives its loading reply,
// finds no folder, and refuses every change.
//
// Threads: core message thread, core lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sync/api/desktop/api_device.h"
#include "sync/core/core_folders.h"
#include "sync/core/desktop/user_notifications.h"
#include "sync/keys/peer_id.h"
#include "sync/mydevices/my_devices_api.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/sync_error.h"

class AccessRequest;
class BaseTransfer;
class FolderKey;
class TransferJob;
class NetSpeedTest;
class CloudCredentialsStore;
class TransferSettings;
class UserIdentity;

class SyncCoreListener;

class ApiCore {
public:
    virtual ~ApiCore() = default;
    // The saved state, with its folders, is loaded.
    virtual bool IsStateLoaded() const = 0;
    // The core's folder operations.
    virtual CoreFolders& folders() = 0;
    // The device as a whole.
    virtual ApiDevice& device() = 0;
    // Registration with the core's event listeners under a name.
    virtual void AddCoreListener(SyncCoreListener* listener, const char* name) = 0;
    virtual void RemoveCoreListener(SyncCoreListener* listener) = 0;

    // ---- what the command-style version asks beyond the folders ----
    // Whether the directory root lets a place be used (mode: DirectoryRoot's
    // kFolder, kBrowse or kCreate).
    virtual bool IsPathAllowed(const std::string& path, int32_t mode) = 0;
    // The transfer jobs, in the core's order.
    virtual std::vector<BaseTransfer*> GetTransferJobs() = 0;
    // A new job of the type at `dir` (see TransferJob::Create), registered
    // and saved; null with the reason in *error.
    virtual TransferJob* CreateTransferJob(int32_t type, std::shared_ptr<FolderKey> key,
                                           const std::string& dir, SYNC_ERROR* error) = 0;
    // Removes the job; its delivered files stay. False when it refused.
    virtual bool RemoveTransferJob(BaseTransfer* job) = 0;
    virtual std::string GetDeviceName() = 0;
    // Stored, told to the listeners and saved.
    virtual void SetDeviceName(const std::string& name) = 0;
    // Installs a new user identity; the core's result.
    virtual SYNC_ERROR SetIdentity(std::shared_ptr<UserIdentity> identity) = 0;
    virtual PeerID GetPeerId() = 0;
    // Ends the program after this answer.
    virtual void Quit(const std::string& reason) = 0;
    // Per-file transfers the core holds.
    virtual size_t GetTorrentCount() = 0;
    // The limits applied when no time rule of the schedule does, bytes per
    // second; -1 unlimited.
    virtual void SetGlobalDownloadLimit(int64_t limit) = 0;
    virtual void SetGlobalUploadLimit(int64_t limit) = 0;
    // The interface language: packed id and code both ways, and its texts.
    virtual std::string LanguageIdToCode(int32_t id) = 0;
    virtual int32_t LanguageCodeToId(const std::string& code) = 0;
    virtual void LoadLanguage(int32_t id) = 0;
    // Saves the global settings and applies them to the network layer.
    virtual void SaveAndApplySettings() = 0;
    // The layer every folder's settings inherit from; null without a core.
    virtual std::shared_ptr<TransferSettings> GetDefaultFolderSettings() = 0;
    // The access requests in the core's order, and the answer to one (every
    // core listener is told).
    virtual std::vector<std::shared_ptr<AccessRequest>> GetAccessRequests() = 0;
    virtual void AnswerAccessRequest(const std::shared_ptr<AccessRequest>& request,
                                     int32_t permissions) = 0;
    // The user's device folder and the user's notifications.
    virtual MyDevicesApi& my_devices() = 0;
    virtual UserNotifications& notifications() = 0;
    // A network speed test over the core's discovery and tunnels, with a
    // settings layer of its own over the core's, so that what the test
    // changes stays with it; null while the core's network is not running.
    virtual std::shared_ptr<NetSpeedTest> NewNetSpeedTest() = 0;
    // Whether data moves, as the core judged it at its last second.
    virtual bool IsSyncing() = 0;
    // The credentials of the cloud accounts folders may reach; null without
    // a core.
    virtual CloudCredentialsStore* GetCloudCredentials() = 0;
    // The core's general settings; without a core, the process's record.
    virtual GeneralSettings& GetGeneralSettings() = 0;
};

class NullApiCore : public ApiCore {
public:
    bool IsStateLoaded() const override { return false; }
    CoreFolders& folders() override { return folders_; }
    ApiDevice& device() override { return device_; }
    // Without a core no event comes.
    void AddCoreListener(SyncCoreListener* listener, const char* name) override {
        (void)listener;
        (void)name;
    }
    void RemoveCoreListener(SyncCoreListener* listener) override { (void)listener; }

    bool IsPathAllowed(const std::string&, int32_t) override { return false; }
    std::vector<BaseTransfer*> GetTransferJobs() override { return {}; }
    TransferJob* CreateTransferJob(int32_t, std::shared_ptr<FolderKey>, const std::string&,
                                   SYNC_ERROR* error) override {
        *error = SE_SM_NOT_INITIALIZED;
        return nullptr;
    }
    bool RemoveTransferJob(BaseTransfer*) override { return false; }
    std::string GetDeviceName() override { return std::string(); }
    void SetDeviceName(const std::string&) override {}
    SYNC_ERROR SetIdentity(std::shared_ptr<UserIdentity>) override { return SE_SM_NOT_INITIALIZED; }
    PeerID GetPeerId() override { return PeerID(); }
    void Quit(const std::string&) override {}
    size_t GetTorrentCount() override { return 0; }
    void SetGlobalDownloadLimit(int64_t) override {}
    void SetGlobalUploadLimit(int64_t) override {}
    std::string LanguageIdToCode(int32_t) override { return "en"; }
    int32_t LanguageCodeToId(const std::string&) override { return 0; }
    void LoadLanguage(int32_t) override {}
    void SaveAndApplySettings() override {}
    std::shared_ptr<TransferSettings> GetDefaultFolderSettings() override { return nullptr; }
    std::vector<std::shared_ptr<AccessRequest>> GetAccessRequests() override { return {}; }
    void AnswerAccessRequest(const std::shared_ptr<AccessRequest>&, int32_t) override {}
    MyDevicesApi& my_devices() override { return my_devices_; }
    UserNotifications& notifications() override { return notifications_; }
    std::shared_ptr<NetSpeedTest> NewNetSpeedTest() override { return nullptr; }
    bool IsSyncing() override { return false; }
    CloudCredentialsStore* GetCloudCredentials() override { return nullptr; }
    GeneralSettings& GetGeneralSettings() override { return *general_; }

private:
    std::shared_ptr<GeneralSettings> general_ = ProcessGeneralSettings();
    NullCoreFolders folders_;
    NullApiDevice device_;
    NullMyDevicesApi my_devices_;
    NullUserNotifications notifications_;
};
