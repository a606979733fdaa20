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
#include "sync/core/sync_error.h"

class BaseTransfer;
class BencodedList;
class CoreState;
class SyncLogController;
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
};

class NullUiCore : public UiCore {
public:
    bool IsStateLoaded() override { return false; }
    UiLoadProgress GetLoadProgress() override { return {}; }
    std::vector<BaseTransfer*> GetFolders() override { return {}; }
    std::vector<BaseTransfer*> GetTransferJobs() override { return {}; }
    BaseTransfer* FindFolderById(uint64_t) override { return nullptr; }
    BaseTransfer* FindTransferJob(uint64_t) override { return nullptr; }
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
};
