// What the files controller's pattern lists, settings and attributes ask of
// it (the lists are set up and reloaded, and the settings heard, by
// FolderConfigWatch).
#include <functional>
#include <memory>
#include <utility>

#include "sync/fs/fs_bridge.h"
#include "sync/fs/jobs/controller_messages.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/sync_files_controller_hosts.h"

// What the folder's attributes ask of the controller.
class SyncFilesController::Hosts::AttributesHost final : public FolderAttributes::Host {
public:
    explicit AttributesHost(SyncFilesController& controller) : controller_(controller) {}

    const StringSerializable& GetLogKey() const override { return controller_.GetLogKey(); }
    // A folder without a bridge answers false, so a missing bridge counts as a store without ACL
    // support.
    bool SupportsAcl() const override {
        return controller_.bridge_ && controller_.bridge_->SupportsAcl();
    }
    std::string GetPrefsFolderPath() const override {
        return controller_.disk_->GetPrefsFolderPath();
    }
    std::shared_ptr<JobActivityMonitor> GetActivityMonitor() const override {
        return controller_.GetActivityMonitor();
    }
    // The rescan starts from a default request, independent of any scan already under way.
    void RescanRootAcl() override { controller_.QueueRootAclScan(ScanRequest()); }

private:
    SyncFilesController& controller_;
};

std::unique_ptr<FolderAttributes> SyncFilesController::Hosts::MakeAttributes(
    SyncFilesController& controller) {
    // Only the settings are handed over at construction. The preferences path and the activity
    // monitor are asked for later through the adapter, so disk_ need not exist yet unless the
    // constructor itself asks.
    return std::make_unique<FolderAttributes>(controller.settings_,
                                              std::make_unique<AttributesHost>(controller),
                                              controller.GetSharedGeneralSettings());
}

// What the lists' and settings' watch asks of the controller.
class SyncFilesController::Hosts::ConfigWatchHost final : public FolderConfigWatch::Host {
public:
    explicit ConfigWatchHost(SyncFilesController& controller) : controller_(controller) {}

    const StringSerializable& GetLogKey() const override { return controller_.GetLogKey(); }
    std::string GetRootPath() const override { return controller_.root_path_; }
    std::string GetPrefsFolderPath() const override {
        return controller_.disk_->GetPrefsFolderPath();
    }
    // Having no bridge counts as not being in the cloud, the same reading StartInitJob uses.
    bool IsCloud() const override { return controller_.bridge_ && controller_.bridge_->IsCloud(); }
    const FolderKey* GetFolderKey() const override { return controller_.folder_key_.get(); }
    bool IsPlaceholdersFeedEnabled() const override {
        return controller_.strategy_keeper_->IsPlaceholdersFeedEnabled();
    }
    SyncFileEntryTree* GetTree() const override { return controller_.trees_->Tree(); }
    bool HasStrategy() const override { return controller_.strategy_keeper_->Get() != nullptr; }
    FilesControllerListener& GetListener() override { return *controller_.listener_; }
    // The list goes into the message as a bare pointer, and config_ by reference. Both must still
    // exist when the message runs, so a list may not be destroyed while its reload is waiting.
    void QueueReloadPatternList(const PatternList* list) override {
        // The lists report changes from whatever thread rebuilt them: the
        // tree is walked later, on the core message thread.
        controller_.QueueEntryMessage(
            std::make_unique<ReloadPatternListMessage>(*controller_.config_, list),
            EntryJobOptions{.post = true});
    }
    // The queued function holds the controller only weakly, so a waiting message does not keep a
    // closed folder alive.
    void QueueMessage(std::function<void()> body, int32_t priority) override {
        std::weak_ptr<EntryJobController> weak = controller_.weak_from_this();
        controller_.QueueMessage(
            [weak, body = std::move(body)] {
                // The strong pointer is held until body returns, so the controller cannot vanish
                // halfway through. If it is already gone, body is dropped silently, which matters
                // because body may refer to objects the controller owns. Callers must not count on
                // the body being run.
                std::shared_ptr<EntryJobController> self = weak.lock();
                if (!self) return;
                body();
            },
            priority);
    }
    void ScheduleFixFSErrors(const char* reason) override {
        controller_.disk_->ScheduleFixFSErrors(reason);
    }
    void RequestRescan() override { controller_.scans_->RequestRescan(); }
    bool IsRescanEnabled() const override { return controller_.IsRescanEnabled(); }
    void QueueChangeOverwriteMode(bool on) override {
        controller_.strategy_keeper_->QueueOverwriteMode(on);
    }
    // The count covers the given priority only, not the whole queue.
    size_t GetQueuedCount(int32_t priority) const override {
        return controller_.queue_.GetQueuedCount(priority);
    }
    bool IsReadyForStrategyChange() const override {
        return controller_.strategy_keeper_->IsReadyForChange();
    }
    // Asking IsReadyForStrategyChange first is no promise for this call, as the keeper decides for
    // itself whether to queue the change.
    void MaybeQueueChangeStrategy() override { controller_.strategy_keeper_->MaybeQueueChange(); }

private:
    SyncFilesController& controller_;
};

std::unique_ptr<FolderConfigWatch> SyncFilesController::Hosts::MakeConfigWatch(
    SyncFilesController& controller) {
    // Both the settings and the lists are passed in as the controller holds them, so they must be
    // set before this factory runs.
    return std::make_unique<FolderConfigWatch>(std::make_unique<ConfigWatchHost>(controller),
                                               controller.settings_, controller.lists_);
}

void SyncFilesController::LoadStreamWhiteList(const BencodedDict& state) {
    // The start job arrives here through StartHost, so config_ must be made before that job runs.
    // The two load methods take the saved state, while the two reset methods take none.
    config_->LoadStreamWhiteList(state);
}

void SyncFilesController::ResetIgnoreList() {
    config_->ResetIgnoreList();
}

void SyncFilesController::LoadIgnoreList(const BencodedDict& state) {
    config_->LoadIgnoreList(state);
}

void SyncFilesController::ResetStreamWhiteList() {
    config_->ResetStreamWhiteList();
}
