// The device as the local API's client routes see it: the manager's answers,
// with the headless front end for the front end's switches and language.
//
// Threads: core message thread, core lock held.
#pragma once

#include <memory>

#include "sync/api/desktop/api_device.h"

// Answers the local API's device questions from one SyncManager, passed in at construction,
// together with a front end object this class owns. Apart from its constructor and destructor,
// everything public overrides ApiDevice, so routes can work through that interface without knowing
// the manager. The object itself holds only two pointers and caches no answer, so whatever a
// setter changes has to be kept elsewhere to be seen by the matching getter.
class SyncManager;
class UiFrontEnd;

class ManagerApiDevice : public ApiDevice {
public:
    explicit ManagerApiDevice(SyncManager* manager);
    // Declared here and defined elsewhere because UiFrontEnd is only forward declared: destroying
    // the unique_ptr needs the complete type, which code including this header need not have.
    ~ManagerApiDevice() override;

    std::string GetPeerIdText() override;
    std::string GetDeviceName() override;
    void SetDeviceName(const std::string& name) override;
    bool IsPaused() override;
    void SetUserPaused(bool paused) override;
    bool IsDebugLoggingEnabled() override;
    void SetDebugLogging(bool enabled) override;
    std::string GetDefaultFolderPath() override;
    bool IsPathAllowed(const std::string& path, int32_t mode, std::string* canonical) override;
    void SetGlobalRateLimits(int32_t download, int32_t upload) override;
    void ApplySettings(bool reopen_listeners) override;
    void Quit(int exit_code) override;
    std::shared_ptr<TransferSettings> GetCoreSettings() override;

    std::shared_ptr<UserIdentity> GetIdentity() override;
    SYNC_ERROR SetIdentity(std::shared_ptr<UserIdentity> identity) override;
    SYNC_ERROR CreateDeviceFolder() override;
    bool GetKnownIdentities(std::vector<std::shared_ptr<UserIdentity>>* out) override;
    std::shared_ptr<UserIdentity> FindKnownIdentity(const std::string& text) override;
    AccessRequestList* GetAccessRequests() override;
    SyncLogController* GetHistory() override;
    int32_t GetDefaultSyncLevel() override;
    bool SetDefaultSyncLevel(int32_t level) override;

    std::string GetFullUserName() override;
    std::shared_ptr<PlatformServices> GetPlatform() override;
    bool IsCheckForUpdateEnabled() override;
    void SetCheckForUpdate(bool enabled) override;
    bool IsAutoStartEnabled() override;
    bool CheckForUpdates() override;
    std::string LanguageIdToCode(int32_t id) override;
    int32_t LanguageCodeToId(const std::string& code) override;
    void LoadLanguage(int32_t id) override;
    void SetClientApiPaused(bool paused, int32_t seconds) override;
    bool IsTransfersStopped() override;
    int32_t GetClientApiStopSeconds() override;
    bool GetManagementServer(std::string* address, std::string* state) override;
    AgentTags GetAgentTags() override;
    void SetAgentTags(const AgentTags& tags) override;

private:
    // A plain pointer, unlike the owned front end below, so the manager has to stay alive for as
    // long as calls are made here.
    SyncManager* manager_;
    std::unique_ptr<UiFrontEnd> front_end_;
};
