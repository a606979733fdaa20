// The files controller's side of per-file transfers: the transfer gate,
// which decides whether a peer's request for a file gets a transfer and
// which one, and serves what the transfers call back for, reaches the folder
// through TransferHost.
//
// Threads: core message thread.
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "sync/core/run_context.h"
#include "sync/core/work/job_activity_monitor.h"
#include "sync/fs/entry_torrents.h"
#include "sync/fs/file_transfers.h"
#include "sync/fs/fs_bridge.h"
#include "sync/fs/fs_path_context.h"
#include "sync/fs/jobs/post_download_job.h"
#include "sync/fs/storage/sync_db.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/sync_files_controller_hosts.h"
#include "sync/fs/trash/sync_trash_folder.h"
#include "sync/fs/tree/sync_encrypted_file_tree.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/files/drive_info.h"
#include "sync/util/files/sync_file_info.h"

// What the transfer gate asks of the controller.
class SyncFilesController::Hosts::TransferHost final : public FolderTransferGate::Host {
public:
    // Keeps a reference without owning the controller, which must outlive the gate that holds this
    // host.
    explicit TransferHost(SyncFilesController& controller) : controller_(controller) {}

    const StringSerializable& GetLogKey() const override { return controller_.GetLogKey(); }
    // Closed for either of two reasons: the controller is stopping, or the mutex file carries an
    // error. The second closes the gate even for a folder that is otherwise running.
    bool IsClosed() const override {
        return controller_.stopping_ || controller_.mutex_file_.ErGetError() != SE_NO_ERROR;
    }
    // A root device id of 0 counts as unknown and becomes DriveInfo::kNoDrive, so callers have one
    // value to test for. An id such as 2049 passes through unchanged.
    uint64_t GetDriveId() const override {
        const uint64_t drive = controller_.setup_->GetRootDeviceId();
        return drive != 0 ? drive : DriveInfo::kNoDrive;
    }
    const TransferSettings& GetSettings() const override { return *controller_.settings_; }
    bool IsLazyIndexingEnabled() const override {
        return controller_.policy_->IsLazyIndexingEnabled();
    }
    // The batch lives for this one call, so forcing two entries uses two separate batches.
    void ForceIndex(SyncFileEntry& entry) override {
        FolderScanFeedback::ForceIndexBatch batch;
        controller_.scan_feedback_->ForceIndexFile(&entry, &batch);
    }
    SyncFileEntry* FindEntryByInfoHash(const ByteVector& digest) const override {
        return controller_.trees_->FindEntryByInfoHash(digest);
    }
    // Maps 0 to the main tree, 1 to the local tree and 2 to the encrypted tree. Any other number,
    // for example 3, leaves the selection null and ends in a null result, as does a tree the
    // folder does not have.
    SyncFileEntry* FindInTree(int32_t which, const std::string& path) const override {
        const SyncFileEntryTree* selected = nullptr;
        if (which == 0) selected = controller_.trees_->Tree();
        if (which == 1) selected = controller_.trees_->LocalTree();
        if (which == 2) selected = controller_.trees_->EncryptedTree();
        // The tree comes with the peer's request: one that does not exist is
        // refused, not fatal.
        SOFT_ASSERT(selected != nullptr);
        // The order matters: the path is checked before Find, so an empty or unacceptable path
        // from a request is never looked up.
        if (!selected || path.empty() || !FolderEntryTrees::IsAcceptablePath(path, false))
            return nullptr;
        // Null also means that nothing is at this path, so the caller can't tell a refused request
        // from a missing file.
        SyncNode* node = selected->Find(path);
        return node ? node->GetEntry() : nullptr;
    }
    const FolderKey* GetKey() const override { return controller_.folder_key_.get(); }
    FilesControllerListener& GetListener() override { return *controller_.listener_; }
    void CompleteRequest(FileTransferRequest& request) override {
        // Only a pieces request gets the shared partial pieces; for other kinds the field stays as
        // the caller left it.
        if (request.kind == kFileTransferPieces)
            request.partial_pieces = controller_.partial_pieces_;
        // Throws (bad weak pointer) while the controller is being destroyed:
        // callers hold it alive while they load.
        request.controller = controller_.SharedSelf();
    }
    std::shared_ptr<SyncDb> GetDb() const override { return controller_.dbs_->GetDb(); }
    // Queues a job for the entry and returns without a result. The entry's type is read now, when
    // the job is queued.
    void Reindex(SyncFileEntry& entry) override {
        controller_.QueueNewEntryJob(FSPathContext(&entry, controller_), entry.GetType(),
                                     ScanRequest());
    }
    void QueueDiskWork(std::function<void()> work, int32_t priority) override {
        controller_.QueueJob(std::move(work), {}, priority);
    }
    // A bare pointer, null when the folder has no bridge; the controller keeps ownership.
    const FSBridgeImplBase* GetBridge() const override { return controller_.bridge_.get(); }
    const SyncFileEntryTree* GetTree() const override { return controller_.trees_->Tree(); }
    // May be null, as SaveState's own check of trash_ shows.
    std::shared_ptr<SyncTrashFolder> GetTrash() const override { return controller_.trash_; }
    // Ownership of the finished transfer moves into the job, which is queued with default options
    // like those the strategy sets up.
    void SetupPostDownloadJob(SyncFileEntry& entry,
                              std::shared_ptr<FinishedTransfer> transfer) override {
        controller_.SetupEntryJob(kJobActivityDetectStuck,
                                  MakePostDownloadJob(entry, std::move(transfer)),
                                  EntryJobOptions());
    }

private:
    SyncFilesController& controller_;
};

std::unique_ptr<FolderTransferGate> SyncFilesController::Hosts::MakeTransferGate(
    SyncFilesController& controller) {
    // The gate owns its host and is given no trees or databases directly: it reaches them through
    // the host at the time of each call, so it sees the controller's current ones. Only the
    // general settings are passed in beside it.
    return std::make_unique<FolderTransferGate>(std::make_unique<TransferHost>(controller),
                                                controller.GetSharedGeneralSettings());
}
