// The core's side of applying the configuration file, over SyncManager. The
// manager has no folder engine or device name of its own yet:
// until it does, only the core's settings layer is applied, and folders of
// the file are refused with SE_SM_NOT_INITIALIZED (logged per folder).
#include <memory>

#include "sync/core/config_file.h"
#include "sync/core/config_file_core_target.h"
#include "sync/core/run_context.h"
#include "sync/core/sync_manager.h"
#include "sync/logging/pnlog.h"

namespace {

class ManagerConfigTarget final : public ConfigCoreTarget {
public:
    explicit ManagerConfigTarget(SyncManager* manager) : manager_(manager) {}

    void SetDeviceName(const std::string& name) override { (void)name; }
    bool SetDirectoryRoot(const std::string& path) override {
        return manager_ != nullptr ? manager_->SetDirectoryRoot(path) : path.empty();
    }
    void SetDirectoryRootPolicy(int32_t policy) override {
        if (manager_ != nullptr) manager_->SetDirectoryRootPolicy(policy);
    }
    void SetDirectoryWhitelist(const std::vector<std::string>& whitelist) override {
        if (manager_ != nullptr) manager_->SetDirectoryWhitelist(whitelist);
    }
    void SetCoreSettings(std::shared_ptr<TransferSettings> layer) override {
        if (manager_ != nullptr && manager_->GetRunContext())
            manager_->GetRunContext()->settings = std::move(layer);
    }
    std::vector<ConfigFolder*> GetFolders() override { return {}; }
    SYNC_ERROR AddFolder(const AddFolderParams& params) override {
        (void)params;
        return SE_SM_NOT_INITIALIZED;
    }
    void RemoveFolder(ConfigFolder* folder) override { (void)folder; }

private:
    SyncManager* manager_;
};

}  // namespace

void SyncConfig::ApplyToManager(bool firstStart, SyncManager* manager) {
    ownedCore_ = std::make_unique<ManagerConfigTarget>(manager);
    ApplyToManager(firstStart, *ownedCore_);
}
