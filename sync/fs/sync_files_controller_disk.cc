// What the folder's place on disk (FolderDiskAccess) and its jobs' reports
// (FolderJobReports) ask of the controller. Where a kind of controller
// answers a question its own way (its root, its path lookups, a rescan),
// these reach its override.
//
// Threads: as the two objects say.
#include <memory>
#include <string>
#include <utility>

#include "sync/fs/fs_bridge.h"
#include "sync/fs/handles/entry_location.h"
#include "sync/fs/jobs/controller_messages.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/sync_files_controller_hosts.h"
#include "sync/keys/folder_key.h"
#include "sync/util/files/folder_root.h"

// ---------------------------------------------------------------------------
// The folder's place on disk

class SyncFilesController::Hosts::DiskHost final : public FolderDiskAccess::Host {
public:
    // Only the reference is stored. Members are read afresh at every call, so a bridge or database
    // put in place later is seen, and the controller has to outlive this host.
    explicit DiskHost(SyncFilesController& controller) : controller_(controller) {}

    const StringSerializable& GetLogKey() const override { return controller_.GetLogKey(); }
    // A borrowed pointer, null while the folder has no key, so test it before use as
    // RecheckFilesForUsers does.
    const FolderKey* GetKey() const override { return controller_.folder_key_.get(); }
    bool IsInitialized() const override { return controller_.initialized_; }
    // Reads the field itself, while GetRootPath below asks the controller's method, so the two may
    // differ for a kind of controller that answers for its own root.
    std::string GetSetUpRootPath() const override { return controller_.root_path_; }
    std::string GetRootPath() const override { return controller_.GetRootPath(); }
    PathVector ToLocalPath(const std::string& path) const override {
        return controller_.paths_->ToLocalPath(path);
    }
    std::string GetPrefsFolderName() const override {
        return controller_.setup_->GetPrefsFolderName();
    }
    char GetSeparator() const override { return controller_.separator_; }
    // Null without a registration. The result shares ownership, so a caller holding it keeps the
    // root object alive even if the registration goes.
    std::shared_ptr<FolderRoot> GetFolderRoot() const override {
        return controller_.root_registration_ ? controller_.root_registration_->GetRoot() : nullptr;
    }
    // Null when the folder has no bridge, which IsDriveMounted takes as a folder on this machine's
    // own disk.
    std::shared_ptr<FSBridgeImplBase> GetBridge() const override { return controller_.bridge_; }
    std::shared_ptr<SyncTrashFolder> GetTrash() const override { return controller_.trash_; }
    std::shared_ptr<SyncDb> GetDb() const override { return controller_.dbs_->GetDb(); }
    std::shared_ptr<SyncedFilesDB> GetSyncedDb() const override {
        return controller_.dbs_->GetSyncedDb();
    }
    bool HasDatabaseError() const override { return controller_.dbs_->HasError(); }
    // Any value but 0 also makes IsDriveMounted answer false, before the disk is touched.
    int32_t GetMarkerError() const override { return controller_.mutex_file_.ErGetError(); }
    // Asks the marker object alone, without the root checks of IsDriveMounted, so the two answers
    // can differ.
    bool CanWriteMarker() override { return controller_.mutex_file_.IsDriveAvailable(); }
    // Without a cloud bridge this can cost a stat of the root and an lstat of the marker at each
    // call, as no result is kept here.
    bool IsDriveMounted() const override { return controller_.IsDriveMounted(); }
    // An empty optional is a third answer, distinct from false, so a caller has to check for a
    // value before reading it.
    std::optional<bool> ProbedFinalPathByHandle() const override {
        return controller_.probes_.GetFinalPathByHandleApi();
    }
    uint32_t GetPathFixFlags(int32_t flags) const override {
        return controller_.policy_->GetPathFixFlags(flags);
    }
    int32_t GetMTimeResolution() const override {
        return controller_.policy_->GetMTimeResolution();
    }
    // Zero or less means off: with mode 0 QueueRootAclScan returns without a job, with mode 1 it
    // queues a ScanRootACLJob.
    int32_t GetPosixAclMode() const override { return controller_.policy_->GetPosixAclMode(); }
    bool IsAclSyncEnabled() const override { return controller_.attributes_->IsAclSyncEnabled(); }
    bool UsesPlaceholders() const override { return controller_.UsesPlaceholders(); }
    bool UsesFileIDs() const override { return controller_.policy_->UsesFileIDs(); }
    uint32_t GetNamingMode() const override {
        return controller_.strategy_keeper_->GetNamingMode();
    }
    std::string MakeConflictName(const std::string& name, int32_t counter,
                                 bool limit) const override {
        return controller_.paths_->MakeConflictName(name, counter, limit);
    }
    bool IsRemovalObservable(SyncFileEntry* entry) const override {
        return controller_.policy_->IsRemovalObservable(entry);
    }
    bool IsPathOfInfo(const SyncFileInfo& info) const override {
        return controller_.paths_->IsPathOfInfo(info);
    }
    // The notice goes through the entry message queue instead of being reported from inside the
    // caller's disk work. The reports object is dereferenced while the message is built, so it
    // must exist by then.
    void NotifyConflictName(const std::string& path) override {
        controller_.QueueEntryMessage(
            std::make_unique<NotifyConflictNameMessage>(controller_, *controller_.reports_, path));
    }
    void ScanPathNow(const std::string& path) override { controller_.ScanPathNow(path, false); }
    void MarkChanged() override { controller_.changes_->MarkChanged(); }
    void ScheduleLockedRecheck(const char* reason) override {
        controller_.upkeep_->ScheduleLockedRecheck(reason);
    }
    void ScheduleFixes(const char* reason) override { controller_.upkeep_->ScheduleFixes(reason); }
    void SetupFixJob(SyncFileEntry& entry) override { controller_.upkeep_->SetupFixJob(entry); }
    // What the body captures must stay valid until it has run. Capturing a weak pointer to the
    // controller and locking it inside, as ReportOperationFailedLater does, covers a controller
    // that is gone by then.
    void QueueMessage(std::function<void()> body, int32_t priority) override {
        controller_.QueueMessage(std::move(body), priority);
    }
    FilesControllerListener& GetListener() override { return *controller_.listener_; }

private:
    SyncFilesController& controller_;
};

// The tree holder is dereferenced here and so must exist before this call. The policy, paths,
// upkeep and listener are reached only through the host, so they may be created later, but before
// the first question that needs them.
std::unique_ptr<FolderDiskAccess> SyncFilesController::Hosts::MakeDiskAccess(
    SyncFilesController& controller) {
    return std::make_unique<FolderDiskAccess>(std::make_unique<DiskHost>(controller),
                                              controller.settings_, controller.context_,
                                              *controller.trees_);
}

// ---------------------------------------------------------------------------
// The jobs' reports

class SyncFilesController::Hosts::ReportsHost final : public FolderJobReports::Host {
public:
    explicit ReportsHost(SyncFilesController& controller) : controller_(controller) {}

    const StringSerializable& GetLogKey() const override { return controller_.GetLogKey(); }
    const FolderKey* GetKey() const override { return controller_.folder_key_.get(); }
    FilesControllerListener& GetListener() override { return *controller_.listener_; }
    DownloadRequests& GetDownloadRequests() override { return *controller_.downloads_; }
    // Reached through the transfer gate, which must be in place before a report touches transfers.
    FileTransfers& GetFileTransfers() const override {
        return controller_.transfer_gate_->GetTransfers();
    }
    // The null test comes first, so a folder without a bridge counts as no cloud store instead of
    // crashing. A bridge that is not a cloud one gives false too.
    bool IsCloudStore() const override {
        return controller_.bridge_ && controller_.bridge_->IsCloud();
    }
    void RescanEntry(const SyncFileEntry& entry) override { controller_.RescanEntry(entry); }
    void MarkChanged() override { controller_.changes_->MarkChanged(); }
    void OnRemoteEntryApplied(const SyncFileEntry& entry) override {
        controller_.upkeep_->OnRemoteEntryApplied(entry);
    }

private:
    SyncFilesController& controller_;
};

// Only the context is passed directly. The listener, downloads and transfer gate are looked up
// when a report needs them, so this can run before they are set.
std::unique_ptr<FolderJobReports> SyncFilesController::Hosts::MakeJobReports(
    SyncFilesController& controller) {
    return std::make_unique<FolderJobReports>(std::make_unique<ReportsHost>(controller),
                                              controller.context_);
}
