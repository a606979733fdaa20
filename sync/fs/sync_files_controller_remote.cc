// Received entries as the controller sees them: the batches themselves are
// kept by ReceivedBatches, which reaches the controller through ReceivedHost,
// and what the jobs and peers change in the tree by FolderTreeChanges,
// through TreeChangesHost; the refusals of peers' entries are recorded by
// FolderJobReports.
//
// Threads: core message thread (under the core lock), except the job count,
// which the remote entry jobs change from wherever they are made and go.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sync/core/run_context.h"
#include "sync/core/scheduled_task.h"
#include "sync/core/work/worker_pool.h"
#include "sync/fs/fs_bridge.h"
#include "sync/fs/jobs/controller_messages.h"
#include "sync/fs/jobs/entry_job.h"
#include "sync/fs/jobs/file_entry_job.h"
#include "sync/fs/jobs/scheduled_job.h"
#include "sync/fs/peer_names.h"
#include "sync/fs/strategy/files_controller_strategy.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/sync_files_controller_hosts.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/hash_provider.h"
#include "sync/logging/pnlog.h"
#include "sync/util/digest/base_hash.h"
#include "sync/util/files/file_names.h"
#include "sync/util/util_helpers.h"

namespace {

// The activity under which received entries are applied ("merging_tree").
constexpr int32_t kMergingTreeActivity = 3;

}  // namespace

// What the received batches ask of the controller.
class SyncFilesController::Hosts::ReceivedHost final : public ReceivedBatches::Host {
public:
    explicit ReceivedHost(SyncFilesController& controller) : controller_(controller) {}

    // A batch that comes while this is false can be reported to OnBatchArrived as deferred. The
    // answer follows initialized_ alone, so a controller that is already stopping may still say
    // yes; IsStopping is a question of its own.
    bool IsStarted() const override { return controller_.initialized_; }
    bool IsStopping() const override { return controller_.stopping_; }
    SyncFileEntryTree* GetTree() const override { return controller_.trees_->Tree(); }

    // Tells the log, and for a batch that is to be applied now also the upkeep, that entries came.
    // A deferred batch leaves after its debug line, so it neither names its sender nor causes a
    // marker check.
    void OnBatchArrived(const ReceivedBatch& batch, bool deferred) override {
        SyncFilesController& c = controller_;
        if (deferred) {
            DebugLog(LOG_FS, "FC[%O]: %d files from remote wait for the folder to start",
                     &c.GetLogKey(), static_cast<int>(batch.files.size()));
            return;
        }
        // A batch may carry no source. A default address stands in then, so that %A has an object
        // to format.
        const SockAddr address = batch.source ? batch.source->GetAddress() : SockAddr();
        LogMessage(LOG_FS, "FC[%O]: got %d files from remote (%A)", &c.GetLogKey(),
                   static_cast<int>(batch.files.size()), &address);
        c.upkeep_->ScheduleMarkerCheck("files from remote");
    }

    void OnBatchDropped(const ReceivedBatch& batch) override {
        LogMessage(LOG_FS,
                   "FC[%O]: %d files from remote dropped, their signatures cannot be "
                   "checked now",
                   &controller_.GetLogKey(), static_cast<int>(batch.files.size()));
    }

    // The context holds the pool weakly. The result is null when there is no context or the pool
    // has already gone; otherwise the shared pointer keeps the pool alive for as long as the
    // caller holds it.
    std::shared_ptr<WorkerPool> GetCheckPool() const override {
        return controller_.context_ ? controller_.context_->worker_pool.lock() : nullptr;
    }

    // One call hands the pool one range of the batch, and calls with other ranges can share the
    // same batch through its shared pointer. SharedSelf supplies the controller, which owns the
    // received_ that is passed along, so the controller must already be held by a shared pointer
    // here.
    void QueueCheck(WorkerPool& pool, const std::shared_ptr<ReceivedBatch>& batch, size_t begin,
                    size_t end) override {
        pool.QueueJob(std::make_unique<VerifyFileSignatureMessage>(
            controller_.SharedSelf(), *controller_.received_, batch, begin, end));
    }

    void Apply(std::unique_ptr<SyncFileEntry> entry,
               const std::shared_ptr<EntryOrigin>& source) override {
        // This goes through SetupEntryJob itself because QueueEntryJob would file the job under
        // the stuck-detection activity instead of the merging one. A job watch can still take the
        // job before it reaches the queue.
        controller_.SetupEntryJob(kMergingTreeActivity,
                                  BaseFileEntryJob::Create(controller_, std::move(entry), source),
                                  EntryJobOptions{});
    }

    void RefuseBadSignature(std::unique_ptr<SyncFileEntry> entry,
                            const ReceivedBatch& batch) override {
        // Without a source the refusal is booked under a default PeerID.
        const PeerID peer = batch.source ? batch.source->GetPeerId() : PeerID();
        // A node hash does not cover the signature: the refusal holds for
        // this peer's node alone.
        controller_.reports_->RefuseRemote(*entry, "its signature failed", peer);
        // The listener gets a bare pointer to an entry that this call owns and that dies with it,
        // so the pointer must not be kept. The refusal is already on record when the listener
        // hears of it.
        controller_.listener_->OnBadSignature(peer, entry.get(), batch.serial);
    }

    void Reapply(SyncFileEntry& folder) override { controller_.disk_->QueueFixFSError(&folder); }
    void OnRemoteWorkDone() override { controller_.listener_->OnRemoteWorkDone(); }

    // Defers the next round of ReceivedBatches to a later turn of the controller thread. The
    // result is that of the posting: false means that no follow-up will come from this call.
    bool PostFollowUp() override {
        std::weak_ptr<EntryJobController> weak = controller_.weak_from_this();
        // Only a weak pointer travels with the message, so a waiting follow-up does not keep the
        // controller alive. If the controller is gone at the message's turn, nothing happens.
        return controller_.PostToControllerThread([weak] {
            std::shared_ptr<EntryJobController> held = weak.lock();
            // Casting a null pointer yields null, so the one check below covers a controller that
            // has gone. The shared pointer above holds it until FollowUp returns.
            auto* self = static_cast<SyncFilesController*>(held.get());
            if (self) self->received_->FollowUp();
        });
    }

private:
    SyncFilesController& controller_;
};

std::unique_ptr<ReceivedBatches> SyncFilesController::Hosts::MakeReceivedBatches(
    SyncFilesController& controller) {
    return std::make_unique<ReceivedBatches>(std::make_unique<ReceivedHost>(controller));
}

// What the tree's changes ask of the controller.
class SyncFilesController::Hosts::TreeChangesHost final : public FolderTreeChanges::Host {
public:
    explicit TreeChangesHost(SyncFilesController& controller) : controller_(controller) {}

    const StringSerializable& GetLogKey() const override { return controller_.GetLogKey(); }
    FolderKey* GetKey() const override { return controller_.folder_key_.get(); }
    const std::string& GetRootPath() const override { return controller_.root_path_; }
    const std::string& GetPrefsFolderName() const override {
        return controller_.setup_->GetPrefsFolderName();
    }
    // The limit is the bridge's own while there is a bridge; without one the general constant is
    // used, so callers get a number either way.
    size_t GetMaxNameLength() const override {
        const FSBridgeImplBase* bridge = controller_.bridge_.get();
        return bridge ? static_cast<size_t>(bridge->GetMaxNameLength()) : kMaxFileNameBytes;
    }
    // Works like GetMaxNameLength, with 1024 as the answer while there is no bridge.
    size_t GetMaxPathLength() const override {
        const FSBridgeImplBase* bridge = controller_.bridge_.get();
        return bridge ? static_cast<size_t>(bridge->GetMaxPathLength()) : 1024;
    }
    bool IsSelective() const override { return controller_.policy_->IsSelective(); }
    bool IsIterativeTransfer() const override { return controller_.policy_->IsIterativeTransfer(); }
    // Null while the keeper holds no strategy. The pointer carries no ownership, so it is good
    // only as long as the keeper's strategy is not replaced.
    FilesControllerStrategy* GetStrategy() const override {
        return controller_.strategy_keeper_->Get().get();
    }
    FilesControllerListener& GetListener() override { return *controller_.listener_; }
    void MarkChanged() override { controller_.dbs_->MarkChanged(); }
    void RecordTransferCommit(const SyncFileEntry& entry) override {
        controller_.disk_->RecordTransferCommit(entry);
    }
    // The body runs at its turn in the entry queue and not within this call. An empty body is
    // dropped without a word by the controller's QueueMessage.
    void QueueMessage(std::function<void()> body, int32_t priority) override {
        controller_.QueueMessage(std::move(body), priority);
    }
    void SyncEncryptedEntry(SyncFileEntry* entry) override {
        controller_.strategy_keeper_->SyncEncryptedEntry(entry);
    }
    void NotifyEntryAboutToChange(SyncFileEntry* entry) override {
        controller_.strategy_keeper_->NotifyEntryAboutToChange(entry);
    }
    void NotifyEntryAdded(SyncFileEntry* entry) override {
        controller_.strategy_keeper_->NotifyEntryAdded(entry);
    }
    void NotifyEntryUpdated(SyncFileEntry* entry) override {
        controller_.strategy_keeper_->NotifyEntryUpdated(entry);
    }
    // The job is not queued: it is parked in absolute_path_jobs_ until the controller takes that
    // list up. A null job is ignored.
    void PostponeJob(std::unique_ptr<FilesControllerJob> job) override {
        controller_.AddPendingAbsolutePathJob(std::move(job));
    }
    void ProcessNewEntry(const NewEntryRecord& record) override {
        controller_.LocalChanges().AddIndexedEntry(record);
    }
    SyncFileEntry* ProcessRename(const std::string& old_path, const std::string& new_path,
                                 const FSEventOptions* event) override {
        return controller_.local_->ProcessRename(old_path, new_path, event);
    }
    void ProcessStreams(SyncFileEntry& entry, const SyncFileInfo& info,
                        const ScanRequest& request) override {
        controller_.local_->ProcessStreams(entry, info, request);
    }

private:
    SyncFilesController& controller_;
};

std::unique_ptr<FolderTreeChanges> SyncFilesController::Hosts::MakeTreeChanges(
    SyncFilesController& controller) {
    // The tree changes are built on the objects behind trees_ and received_, so both must have
    // been made before this is called.
    return std::make_unique<FolderTreeChanges>(std::make_unique<TreeChangesHost>(controller),
                                               *controller.trees_, *controller.received_);
}

// ---------------------------------------------------------------------------
// Receiving and applying batches

void SyncFilesController::AddRemoteFiles(std::vector<std::unique_ptr<SyncFileEntry>>& files,
                                         std::shared_ptr<EntryOrigin> source) {
    // A watch that answers true has dealt with the batch, and nothing reaches received_. It sees
    // the source before the move below, which is why the move has to come second.
    if (remote_watch_ && remote_watch_->OnRemoteFiles(files, source)) return;
    received_->Add(files, std::move(source));
}

// Turns a signed change into single steps: +2 calls AddJob twice, -1 calls RemoveJob once, and 0
// does nothing. The first loop ends with delta at 0, so at most one of the two loops does any
// work.
void SyncFilesController::OnFileEntryJobCountChanged(int delta) {
    for (; delta > 0; --delta) received_->AddJob();
    for (; delta < 0; ++delta) received_->RemoveJob();
}

// ---------------------------------------------------------------------------
// Questions of the jobs

bool SyncFilesController::SelectFileForDownload(SyncFileEntry* entry, const std::string& path) {
    // Where the file goes on disk is the entry's own path here; only the
    // virtual controller downloads elsewhere.
    (void)path;
    // Answers false for a null entry and while no strategy is set; the checks run from left to
    // right, so SelectForDownload is reached only with both present.
    return entry && strategy_keeper_->Get() && strategy_keeper_->Get()->SelectForDownload(entry);
}
