// The core as the user interface's actions see it: the manager's answers to
// the interface's narrow view.
//
// Threads: as UiCore (the core lock held; the manager's calls take it again).
#pragma once

#include "sync/gui/webui/ui_core.h"

class SyncManager;

class ManagerUiCore : public UiCore {
public:
    explicit ManagerUiCore(SyncManager* manager) : manager_(manager) {}

    bool IsStateLoaded() override;
    UiLoadProgress GetLoadProgress() override;
    std::vector<BaseTransfer*> GetFolders() override;
    std::vector<BaseTransfer*> GetTransferJobs() override;
    BaseTransfer* FindFolderById(uint64_t id) override;
    BaseTransfer* FindTransferJob(uint64_t id) override;
    BaseTransfer* AddFolder(const AddFolderParams& params, SYNC_ERROR* error) override;
    std::vector<int32_t> GetPauseSources() override;
    void PauseByUser(bool pause) override;
    bool IsPathAllowed(const std::string& path, int32_t mode, std::string* canonical) override;
    std::string GetDefaultFolderPath() override;
    void Quit(const std::string& reason) override;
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

private:
    SyncManager* manager_;
};
