// The core's side of applying the configuration file, over SyncManager: the
// directory root, the core's settings layer, and the file's shared folders
// added, listed and removed through the manager.
#include <memory>

#include "sync/app/config_file.h"
#include "sync/app/sync_manager.h"
#include "sync/app/wndmain.h"
#include "sync/core/run_context.h"
#include "sync/http/web_server.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/net/udp_socket_managers.h"
#include "sync/settings/config_file_core_target.h"
#include "sync/settings/transfer_settings.h"
#include "sync/transfer/sync_folder.h"
#include "sync/util/benc_entity.h"
#include "sync/util/string/string_util.h"

namespace {

class ManagerConfigTarget final : public ConfigCoreTarget {
public:
    explicit ManagerConfigTarget(SyncManager* manager) : manager_(manager) {}

    void SetDeviceName(const std::string& name) override {
        if (manager_ != nullptr) manager_->SetDeviceName(name);
    }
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
        if (manager_ == nullptr || !manager_->GetRunContext()) return;
        RunContext& context = *manager_->GetRunContext();
        // The peer port's sockets were made with the root layer.
        if (context.udp_managers) context.udp_managers->SetSettings(layer);
        if (context.web_server) context.web_server->SetSettings(layer);
        context.settings = std::move(layer);
    }
    std::vector<ConfigFolder*> GetFolders() override {
        std::vector<ConfigFolder*> folders;
        if (manager_ == nullptr) return folders;
        CoreLock lock;
        for (BaseTransfer* transfer : manager_->GetFolders())
            if (auto* folder = dynamic_cast<SyncFolder*>(transfer)) folders.push_back(folder);
        return folders;
    }
    SYNC_ERROR AddFolder(const AddFolderParams& params) override {
        if (manager_ == nullptr) return SE_SM_NOT_INITIALIZED;
        ::AddFolderParams request;
        request.path = params.path;
        request.secret = params.secret;
        // The key the manager would make of this very text, from the secret
        // made already (the manager trims a text before making a key of it).
        const std::shared_ptr<SyncSecret>& parsed = params.parsed_secret;
        if (parsed && parsed->GetSecretText() == params.secret &&
            TrimWhitespace(params.secret) == params.secret)
            request.key = std::make_shared<UnmanagedFolderKey>(parsed);
        request.selective_sync = params.selective_sync;
        request.key_decides = params.refuse_duplicates;
        request.force = params.force;
        request.relative_path_allowed = true;
        // Set before the folder is made: its discovery starts as soon as its
        // database is, before the entry's other options are applied.
        BencodedDict switches;
        const std::shared_ptr<RunContext>& context = manager_->GetRunContext();
        if (context && context->settings) {
            const TransferSettings& settings = *context->settings;
            switches.SetInt(settings.GetName(TS_folder_defaults_lan_discovery_mode).c_str(),
                            params.search_lan ? 3 : 0);
            switches.SetBool(settings.GetName(TS_folder_defaults_use_relay).c_str(),
                             params.use_relay);
            switches.SetBool(settings.GetName(TS_folder_defaults_use_tracker).c_str(),
                             params.use_tracker);
        }
        SYNC_ERROR error = SE_NO_ERROR;
        manager_->AddFolder(request, &error, &switches);
        return error;
    }
    // The file's folders keep their files and the other devices' copies.
    void RemoveFolder(ConfigFolder* folder) override {
        auto* transfer = dynamic_cast<SyncFolder*>(folder);
        if (manager_ != nullptr && transfer != nullptr)
            manager_->RemoveFolder(transfer, true, true);
    }
    // A termination signal came, or the loop has ended and its shutdown
    // waits for the core lock the folder steps hold. A signal counts once
    // the watcher has turned it into the shutdown command too: the loop that
    // would act on that command may itself be waiting for the core lock, and
    // the adding would then run to the end of the file.
    bool IsStopping() override { return WasTerminationSignalled() || IsQuitting(); }

private:
    SyncManager* manager_;
};

}  // namespace

void SyncConfig::ApplyToManager(bool first_start, SyncManager* manager) {
    ownedCore_ = std::make_unique<ManagerConfigTarget>(manager);
    ApplyToManager(first_start, *ownedCore_);
}
