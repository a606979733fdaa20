// The manager's event history and drive and processor monitor: made and
// started by Start, ticked every second, stopped at shutdown, and fed the core
// events they keep track of through one core listener of the manager's.

#include <map>
#include <string>

#include "sync/app/sync_manager.h"
#include "sync/app/system_resources.h"
#include "sync/core/core_message_thread.h"
#include "sync/core/core_state.h"
#include "sync/core/run_context.h"
#include "sync/core/sync_log_controller.h"
#include "sync/fs/disk_io.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/transfer/base_transfer.h"

namespace {

HistoryFolder DescribeFolder(BaseTransfer* transfer) {
    HistoryFolder folder;
    folder.id = transfer->GetTransferId();
    folder.name = transfer->GetFolderName();
    folder.service = transfer->IsServiceFolder();
    folder.kind = transfer->GetTransferKind();
    return folder;
}

// Translates the core events about folders into the history's descriptions
// and the monitor's drive measurements. The monitor is released before the
// manager stops listening: its events are then dropped.
class CoreServicesListener : public SyncCoreListener {
public:
    CoreServicesListener(SyncManager* manager, SyncLogController* history)
        : manager_(manager), history_(history) {}

    void OnTransferAdded(BaseTransfer* transfer) override {
        SystemResources* monitor = manager_->GetSystemResources();
        if (monitor == nullptr || transfer == nullptr) return;
        const std::shared_ptr<SyncFilesController>& controller = transfer->GetFilesController();
        if (!controller) return;
        std::string root = controller->GetRootPath();
        if (!root.empty()) monitor->MeasureFolderRoot(root);
    }
    void OnScriptStarted(BaseTransfer* transfer) override {
        if (transfer) history_->AddScriptStarted(DescribeFolder(transfer));
    }
    void OnScriptFinished(BaseTransfer* transfer, int32_t exit_code) override {
        if (transfer) history_->AddScriptFinished(DescribeFolder(transfer), exit_code);
    }
    void OnFolderError(BaseTransfer* transfer, int32_t error) override {
        if (transfer) history_->AddFolderError(DescribeFolder(transfer), error);
    }
    void OnLowDiskSpace(BaseTransfer* transfer, uint64_t, uint64_t) override {
        if (transfer) history_->AddLowDiskSpace(DescribeFolder(transfer));
    }

private:
    SyncManager* manager_;
    SyncLogController* history_;
};

}  // namespace

void SyncManager::StartEventLog() {
    if (event_log_) return;
    SyncLogController::Options options;
    options.path = StorageFile(SyncLogController::kHistoryFileName);
    options.general = run_context_->general_settings;
    options.core_has_time_error = [this] {
        return GetCoreState().HasError(SE_MC_EXCESSIVE_TIME_DIFF, true);
    };
    event_log_ = std::make_shared<SyncLogController>(run_context_->settings, std::move(options));
    event_log_->Start();
    run_context_->history = event_log_;
    services_listener_ = std::make_unique<CoreServicesListener>(this, event_log_.get());
    AddCoreListener(CoreListenerEntry(services_listener_.get(), "SyncLogController"));
}

void SyncManager::StartResourceMonitor() {
    if (system_resources_ || !disk_io_) return;
    SystemResources::Hooks hooks = SystemResources::LiveHooks(
        disk_io_, [this] { return GetCompletionQueueId(); }, run_context_->general_settings);
    hooks.folder_roots = [this] {
        std::map<uint64_t, std::string> roots;
        for (BaseTransfer* transfer : all_transfers_) {
            SyncFilesController* controller = transfer->GetFilesController().get();
            if (controller == nullptr || controller->GetDriveId() == DriveInfo::kNoDrive) continue;
            // Of several folders on one drive the last one's root is measured.
            roots[controller->GetDriveId()] = controller->GetRootPath();
        }
        return roots;
    };
    hooks.check_folders_disk_space = [this] {
        for (BaseTransfer* transfer : all_transfers_) transfer->CheckDiskSpace();
    };
    // The loaded file transfers that a full drive unloads live in the torrent
    // controller, which holds none yet: unload_transfers_on stays unset.
    system_resources_ = std::make_unique<SystemResources>(run_context_->settings, std::move(hooks));
    system_resources_->StartDriveWorker(disk_io_.get(), [this] { return GetCompletionQueueId(); });
}

void SyncManager::TickCoreServices() {
    if (system_resources_) system_resources_->SecondsTick();
    if (event_log_) event_log_->SecondsTick();
}

void SyncManager::StopEventLog() {
    session_stats_.Stop();
    if (services_listener_) RemoveCoreListener(services_listener_.get());
    if (event_log_) event_log_->Stop();
}

void SyncManager::ReleaseResourceMonitor() {
    system_resources_.reset();
}

void SyncManager::ParseCommandLine(int argc, char** argv) {
    command_line_.Parse(argc, argv);
}
