// What the local API's client routes read and change of the device as a
// whole: its identity on the network, pause, debug logging, where new
// folders go, the speed limits, the applying of changed settings, the front
// end's switches and language, and the program's end. The program's manager
// fills it; the null form (no core) answers empty, refuses changes with
// "not available" and changes nothing.
//
// Threads: core message thread, core lock held.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/agent_tags.h"
#include "sync/settings/sync_error.h"
#include "sync/util/platform/platform_services.h"

class AccessRequestList;
class SyncLogController;
class TransferSettings;
class UserIdentity;

class ApiDevice {
public:
    virtual ~ApiDevice() = default;

    // This device's peer id as Base32 text.
    virtual std::string GetPeerIdText() = 0;
    virtual std::string GetDeviceName() = 0;
    virtual void SetDeviceName(const std::string& name) = 0;
    // Any pause source is set.
    virtual bool IsPaused() = 0;
    // The user's own pause source.
    virtual void SetUserPaused(bool paused) = 0;
    virtual bool IsDebugLoggingEnabled() = 0;
    virtual void SetDebugLogging(bool enabled) = 0;
    // Where new folders go by default ("/" when none is set).
    virtual std::string GetDefaultFolderPath() = 0;
    // The directory root's verdict on a place (mode 0 a folder, 2 a new
    // entry), with its canonical form.
    virtual bool IsPathAllowed(const std::string& path, int32_t mode, std::string* canonical) = 0;
    // The global speed limits when no schedule rule applies; -1 no limit.
    virtual void SetGlobalRateLimits(int32_t download, int32_t upload) = 0;
    // Hands the changed global settings to the network layer and tells the
    // listeners; `reopen_listeners` reopens the peer listeners.
    virtual void ApplySettings(bool reopen_listeners) = 0;
    // Ends the program with the exit code once the reply went out.
    virtual void Quit(int exit_code) = 0;
    // The core's folder settings, from which every folder's inherit; null
    // without a core.
    virtual std::shared_ptr<TransferSettings> GetCoreSettings() = 0;

    // ---- the user's identity, the device folder, requests, history ----
    virtual std::shared_ptr<UserIdentity> GetIdentity() = 0;
    // Installs the identity (null drops it): 0 or the core's refusal.
    virtual SYNC_ERROR SetIdentity(std::shared_ptr<UserIdentity> identity) = 0;
    // Makes the device folder with a new secret for this identity: 0, 601
    // when one exists already, or the error.
    virtual SYNC_ERROR CreateDeviceFolder() = 0;
    // The identities the device folder knows, in its order; false when
    // there is no device folder.
    virtual bool GetKnownIdentities(std::vector<std::shared_ptr<UserIdentity>>* out) = 0;
    // One of them by its Base32 id text; null when unknown.
    virtual std::shared_ptr<UserIdentity> FindKnownIdentity(const std::string& text) = 0;
    // Null without a core.
    virtual AccessRequestList* GetAccessRequests() = 0;
    virtual SyncLogController* GetHistory() = 0;
    // The level the device folder gives the folders it adds here: -1 none
    // (no device folder), 0 not added, 1 selective, 2 all files.
    virtual int32_t GetDefaultSyncLevel() = 0;
    // 0..2; false when it cannot be set (no device folder).
    virtual bool SetDefaultSyncLevel(int32_t level) = 0;

    // ---- the front end ----
    virtual std::string GetFullUserName() = 0;
    virtual bool IsCheckForUpdateEnabled() = 0;
    virtual void SetCheckForUpdate(bool enabled) = 0;
    virtual bool IsAutoStartEnabled() = 0;
    // Starts a manual update check and returns at once; false when this
    // build has nothing that could check.
    virtual bool CheckForUpdates() = 0;
    virtual std::string LanguageIdToCode(int32_t id) = 0;
    virtual int32_t LanguageCodeToId(const std::string& code) = 0;
    virtual void LoadLanguage(int32_t id) = 0;

    // ---- the client API: pause, the management link, agent tags ----
    // Pauses and stops syncing as the client API's reason (lifted by itself
    // after `seconds` when above 0), or lifts that reason from both.
    virtual void SetClientApiPaused(bool paused, int32_t seconds) = 0;
    // Whether any reason stops the transfers.
    virtual bool IsTransfersStopped() = 0;
    // The seconds left of the client API's stop reason; 0 without a limit,
    // -1 when it is not set.
    virtual int32_t GetClientApiStopSeconds() = 0;
    // The management server's address and the name of the link's state;
    // false when the device has no management client.
    virtual bool GetManagementServer(std::string* address, std::string* state) = 0;
    virtual AgentTags GetAgentTags() = 0;
    // Replaces the tags; an equal set changes nothing.
    virtual void SetAgentTags(const AgentTags& tags) = 0;
    // What the core asks of the machine (its names and language); never
    // null: without a core, the null services.
    virtual std::shared_ptr<PlatformServices> GetPlatform() = 0;
};

class NullApiDevice : public ApiDevice {
public:
    std::string GetPeerIdText() override { return std::string(); }
    std::string GetDeviceName() override { return std::string(); }
    void SetDeviceName(const std::string&) override {}
    bool IsPaused() override { return false; }
    void SetUserPaused(bool) override {}
    bool IsDebugLoggingEnabled() override { return false; }
    void SetDebugLogging(bool) override {}
    std::string GetDefaultFolderPath() override { return "/"; }
    bool IsPathAllowed(const std::string&, int32_t, std::string*) override { return false; }
    void SetGlobalRateLimits(int32_t, int32_t) override {}
    void ApplySettings(bool) override {}
    void Quit(int) override {}
    std::shared_ptr<TransferSettings> GetCoreSettings() override { return nullptr; }
    std::shared_ptr<UserIdentity> GetIdentity() override { return nullptr; }
    SYNC_ERROR SetIdentity(std::shared_ptr<UserIdentity>) override { return SE_OPERATION_DENIED; }
    SYNC_ERROR CreateDeviceFolder() override { return SE_OPERATION_DENIED; }
    bool GetKnownIdentities(std::vector<std::shared_ptr<UserIdentity>>*) override { return false; }
    std::shared_ptr<UserIdentity> FindKnownIdentity(const std::string&) override { return nullptr; }
    AccessRequestList* GetAccessRequests() override { return nullptr; }
    SyncLogController* GetHistory() override { return nullptr; }
    int32_t GetDefaultSyncLevel() override { return -1; }
    bool SetDefaultSyncLevel(int32_t) override { return false; }
    std::string GetFullUserName() override { return std::string(); }
    bool IsCheckForUpdateEnabled() override { return false; }
    void SetCheckForUpdate(bool) override {}
    bool IsAutoStartEnabled() override { return false; }
    bool CheckForUpdates() override { return false; }
    std::string LanguageIdToCode(int32_t) override { return "en"; }
    int32_t LanguageCodeToId(const std::string&) override { return -1; }
    void LoadLanguage(int32_t) override {}
    void SetClientApiPaused(bool, int32_t) override {}
    bool IsTransfersStopped() override { return false; }
    int32_t GetClientApiStopSeconds() override { return -1; }
    bool GetManagementServer(std::string*, std::string*) override { return false; }
    AgentTags GetAgentTags() override { return AgentTags(); }
    void SetAgentTags(const AgentTags&) override {}
    std::shared_ptr<PlatformServices> GetPlatform() override { return platform_; }

private:
    std::shared_ptr<PlatformServices> platform_ = std::make_shared<NullPlatformServices>();
};
