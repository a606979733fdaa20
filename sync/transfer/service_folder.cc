#include "sync/transfer/service_folder.h"

#include <string>

#include "sync/core/run_context.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"

namespace {

// Service folders look for peers on the local network in both directions.
constexpr int kServiceLanDiscoveryMode = 3;
// A service folder's data is small and wanted at once: its file errors are
// retried, and its peers told of changes, sooner than a user's folder.
constexpr int kServiceResetFileErrorSeconds = 10;
constexpr int kServiceStateNotifySeconds = 1;

}  // namespace

ServiceFolder::ServiceFolder(std::shared_ptr<RunContext> context)
    : SyncFolder(std::move(context)) {}

void ServiceFolder::ApplyFixedSettings() {
    if (!HasSettingDefinitions()) return;
    const std::shared_ptr<TransferSettings> settings = GetSettings();
    // Its files are read as soon as they arrive, and carry no access lists.
    settings->Set<bool>(TS_lazy_indexing, false, true);
    settings->Set<int>(TS_posix_fs_acl_mode, 0, true);
    settings->Set<int>(TS_windows_fs_acl_mode, 0, true);
    SyncFolder::ApplyFixedSettings();
}

void ServiceFolder::LoadDiscoverySettings(const BencodedDict& record) {
    // What the record says of known hosts and labels is the user's choice
    // for a user's folder; a service folder follows the global settings.
    (void)record;
    ApplyServiceDefaults();
}

void ServiceFolder::OnInitialized() {
    ApplyServiceDefaults();
}

void ServiceFolder::ApplyServiceDefaults() {
    if (!HasSettingDefinitions()) return;
    const std::shared_ptr<TransferSettings> settings = GetSettings();
    settings->Set<bool>(TS_folder_defaults_use_tracker,
                        GetGeneralSettings().service_folders_use_tracker.load());
    settings->Set<bool>(TS_folder_defaults_use_relay,
                        GetGeneralSettings().service_folders_use_relay.load());
    settings->Set<int>(TS_folder_defaults_lan_discovery_mode, kServiceLanDiscoveryMode);
    settings->Set<std::string>(TS_folder_defaults_known_hosts,
                               GetGeneralSettings().service_folders_known_hosts.Copy());
    settings->Set<int>(TS_reset_file_error_interval, kServiceResetFileErrorSeconds);
    settings->Set<int>(TS_state_notify_interval, kServiceStateNotifySeconds);
}

HalvernCpuSyncFolder::HalvernCpuSyncFolder(std::shared_ptr<RunContext> context)
    : SyncFolder(std::move(context)) {
    SetFolderType(kFolderType);
}
