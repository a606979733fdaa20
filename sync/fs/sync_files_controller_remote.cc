// Received entries as the controller sees them: the batches themselves are
// kept by ReceivedBatches, which reaches the controller through ReceivedHost;
// here are which peers' paths are refused (the refusals themselves are
// recorded by FolderJobReports), what a peer's entry changes in the
// availability records, folders made again, and bad signatures peers report.
//
// Threads: core message thread (under the core lock), except the job count,
// which the remote entry jobs change from wherever they are made and go.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sync/core/folder_key.h"
#include "sync/core/hash_provider.h"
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
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/logging/pnlog.h"
#include "sync/util/digest/base_hash.h"
#include "sync/util/files/file_names.h"
#include "sync/util/util_helpers.h"

namespace {

// The activity under which received entries are applied ("merging_tree").
constexpr int32_t kMergingTreeActivity = 3;

}  // namespace

// What the received batches ask of the controller.
class SyncFilesController::ReceivedHost final : public ReceivedBatches::Host {
public:
    explicit ReceivedHost(SyncFilesController& controller) : controller_(controller) {}

    bool IsStarted() const override { return controller_.initialized_; }
    bool IsStopping() const override { return controller_.stopping_; }
    SyncFileEntryTree* GetTree() const override { return controller_.trees_->Tree(); }

    void OnBatchArrived(const ReceivedBatch& batch, bool deferred) override {
        SyncFilesController& c = controller_;
        if (deferred) {
            DebugLog(LOG_FS, "FC[%O]: %d files from remote wait for the folder to start",
                     &c.GetLogKey(), static_cast<int>(batch.files.size()));
            return;
        }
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

    std::shared_ptr<WorkerPool> GetCheckPool() const override {
        return controller_.context_ ? controller_.context_->worker_pool.lock() : nullptr;
    }

    void QueueCheck(WorkerPool& pool, const std::shared_ptr<ReceivedBatch>& batch, size_t begin,
                    size_t end) override {
        pool.QueueJob(std::make_unique<VerifyFileSignatureMessage>(controller_.SharedSelf(), batch,
                                                                   begin, end));
    }

    void Apply(std::unique_ptr<SyncFileEntry> entry,
               const std::shared_ptr<EntryOrigin>& source) override {
        controller_.SetupEntryJob(kMergingTreeActivity,
                                  BaseFileEntryJob::Create(controller_, std::move(entry), source),
                                  EntryJobOptions{});
    }

    void RefuseBadSignature(std::unique_ptr<SyncFileEntry> entry,
                            const ReceivedBatch& batch) override {
        const PeerID peer = batch.source ? batch.source->GetPeerId() : PeerID();
        // A node hash does not cover the signature: the refusal holds for
        // this peer's node alone.
        controller_.reports_->RefuseRemote(*entry, "its signature failed", peer);
        controller_.listener_->OnBadSignature(peer, entry.get(), batch.serial);
    }

    void Reapply(SyncFileEntry& folder) override { controller_.QueueFixFSError(&folder); }
    void OnRemoteWorkDone() override { controller_.listener_->OnRemoteWorkDone(); }

    bool PostFollowUp() override {
        std::weak_ptr<EntryJobController> weak = controller_.weak_from_this();
        return controller_.PostToControllerThread([weak] {
            std::shared_ptr<EntryJobController> held = weak.lock();
            auto* self = static_cast<SyncFilesController*>(held.get());
            if (self) self->received_->FollowUp();
        });
    }

    void ProcessVerified() override { controller_.ProcessVerifiedFiles(); }

private:
    SyncFilesController& controller_;
};

std::unique_ptr<ReceivedBatches> SyncFilesController::MakeReceivedBatches() {
    return std::make_unique<ReceivedBatches>(std::make_unique<ReceivedHost>(*this));
}

// ---------------------------------------------------------------------------
// Receiving and applying batches

void SyncFilesController::AddRemoteFiles(std::vector<std::unique_ptr<SyncFileEntry>>& files,
                                         std::shared_ptr<EntryOrigin> source) {
    received_->Add(files, std::move(source));
}

void SyncFilesController::AddDeferredRemoteFiles() {
    received_->AddDeferred();
}

void SyncFilesController::FinishRemoteFiles() {
    received_->Finish();
}

bool SyncFilesController::QueueVerifyFiles(std::shared_ptr<VerifyFilesInfo> batch) {
    return received_->QueueCheck(std::move(batch));
}

std::vector<std::shared_ptr<SyncFilesController::VerifyFilesInfo>>
SyncFilesController::TakeVerifiedBatches() {
    return received_->TakeVerified();
}

void SyncFilesController::ProcessVerifiedFiles() {
    received_->ProcessVerified();
}

void SyncFilesController::OnFileEntryJobCountChanged(int delta) {
    for (; delta > 0; --delta) received_->AddJob();
    for (; delta < 0; ++delta) received_->RemoveJob();
}

void SyncFilesController::AddRemoteEntryJob() {
    received_->AddJob();
}

void SyncFilesController::RemoveRemoteEntryJob() {
    received_->RemoveJob();
}

void SyncFilesController::CheckRemoteFilesDone(bool notify) {
    received_->CheckDone(notify);
}

void SyncFilesController::ReapplyWhenRemoteWorkEnds(SyncFileEntry* folder) {
    received_->ReapplyWhenDone(folder);
}

// ---------------------------------------------------------------------------
// Peers' entries refused

const char* SyncFilesController::WhyRefusePeerPath(const PathVector& path) const {
    if (path.empty()) return "it has no path";
    const size_t max_name =
        bridge_ ? static_cast<size_t>(bridge_->GetMaxNameLength()) : kMaxFileNameBytes;
    const size_t max_path = bridge_ ? static_cast<size_t>(bridge_->GetMaxPathLength()) : 1024;
    // A device that keeps an encrypted folder without its key holds the
    // names as their ciphertext, longer than the names themselves: their
    // length is the readers' to judge.
    const bool ciphertext =
        folder_key_ && folder_key_->IsEncryptedFolder() && !folder_key_->CanEncrypt();
    // Measured as the item's path on this disk would be.
    size_t length = root_path_.size();
    for (const std::string& name : path) {
        if (!IsPlainPeerName(name)) return "a component of its path is no name";
        if (!ciphertext && name.size() > max_name) return "a name is longer than the disk takes";
        length += 1 + name.size();
    }
    if (!ciphertext && length > max_path) return "its path is longer than the disk takes";
    if (path[0] == prefs_folder_name_) return "it lies in the folder's own state folder";
    return nullptr;
}

// ---------------------------------------------------------------------------
// The end of remote work

void SyncFilesController::RefreshAvailability(SyncFileEntry& entry, const PeerID& origin,
                                              uint32_t origin_have) {
    const int32_t serial = entry.GetSerial();
    const uint32_t total = entry.GetTotalPieces();
    FilesAvailability& availability = trees_->Availability();
    // What peers held was of the version before.
    availability.ResetFile(serial);
    const HashProvider* hashes = folder_key_ ? &folder_key_->GetHashProvider() : nullptr;
    const int32_t sender = listener_->FindPeer(origin);
    if (sender >= 0) {
        availability.UpdatePeerFile(sender, serial, static_cast<int32_t>(origin_have), nullptr, 0,
                                    total, hashes);
    }
    if (origin == entry.GetOwner()) {
        if (origin_have == total) {
            entry.SetFlag(SyncFileEntry::kHasRemoteCopy | SyncFileEntry::kEverHadRemoteCopy, true);
        }
        return;
    }
    const int32_t owner = listener_->FindPeer(entry.GetOwner());
    if (owner < 0) return;
    availability.UpdatePeerFile(owner, serial, static_cast<int32_t>(total), nullptr, 0, total,
                                hashes);
    if (availability.AnyPeerHasFile(serial, total)) {
        entry.SetFlag(SyncFileEntry::kHasRemoteCopy, true);
    }
    if (entry.HasFlag(SyncFileEntry::kHasRemoteCopy)) {
        entry.SetFlag(SyncFileEntry::kEverHadRemoteCopy, true);
    }
}

bool SyncFilesController::RemakeFolder(SyncFileEntry* entry) {
    if (!entry || !folder_key_ || !folder_key_->CanWrite()) return false;
    const bool was_created = entry->GetState() == SyncFileEntry::kStateCreated;
    if (was_created) strategy_keeper_->NotifyEntryAboutToChange(entry);
    // What the disk holds by the tree's record, for the folder's job to make
    // way: a downloaded entry keeps no description of its own.
    SyncFileEntry::PVInfo on_disk = entry->GetPVInfo();
    if (on_disk.type == 0 && was_created && entry->IsDownloaded(false)) {
        on_disk = SyncFileEntry::PVInfo(*entry, *folder_key_, false);
        if (on_disk.type == kEntryFile && on_disk.size == 0) on_disk.type = kEntryEmptyFile;
    }
    // Above every version the path had, the one it replaces included.
    const int64_t time = entry->GetNextTime(*folder_key_);
    const bool selected = entry->IsSelectedForDownload();
    EraseFileID(entry);
    SyncFileEntry folder(*folder_key_, entry->GetPathVector(), root_path_, kEntryFolder);
    entry->Assign(folder);
    entry->SetTime(time);
    entry->SetMTime(GetCachedWallSeconds());
    entry->SetSelectedForDownload(selected || !IsSelective());
    entry->SetPVInfo(on_disk);
    folder_key_->SignFile(*entry, true);
    strategy_keeper_->SyncEncryptedEntry(entry);
    MarkChanged();
    if (was_created) {
        strategy_keeper_->NotifyEntryUpdated(entry);
    } else {
        strategy_keeper_->NotifyEntryAdded(entry);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Bad signatures reported by peers

void SyncFilesController::OnBadSignature(const PeerID& peer, const std::string& path) {
    const int tag = peer.GetShortId();
    // The path comes from the peer: FindEntry refuses any that is not a
    // clean relative path.
    SyncFileEntry* entry = path.empty() ? nullptr : FindEntry(path);
    if (!entry) {
        LogMessage(LOG_FS,
                   "FC[%O]: [%04X] got bad signature for file \"%s\" - ignore, path not found",
                   &GetLogKey(), tag, path.c_str());
        return;
    }
    const auto all = entry->GetAllFmt();
    LogMessage(LOG_FS, "FC[%O]: [%04X] got bad signature for file %O", &GetLogKey(), tag,
               all.get());
    if (!folder_key_ || !entry->IsOwnedBy(*folder_key_)) {
        LogMessage(LOG_FS,
                   "FC[%O]: [%04X] got bad signature for file %O - ignore, I'm not an owner",
                   &GetLogKey(), tag, all.get());
        return;
    }
    if (folder_key_->VerifyFileSignature(*entry)) {
        LogMessage(LOG_FS,
                   "FC[%O]: [%04X] got bad signature for file %O - ignore, signature is valid",
                   &GetLogKey(), tag, all.get());
        return;
    }
    if (entry->IsCreated(false) && !entry->IsDownloaded(false)) {
        // Nothing of it is on this device: the entry goes, and the local
        // files tree forgets it too.
        const PathVector components = entry->GetPathVector();
        RemoveEntryNode(entry);
        if (SyncFileEntryTree* local = trees_->LocalTree()) {
            if (auto* node = local->LookupNode(components)) local->RemoveNode(node);
        }
        return;
    }
    // Signed again, with a fresh version time.
    folder_key_->SignFile(*entry, true);
    entry->MarkChanged();
    MarkChanged();
}

// ---------------------------------------------------------------------------
// Questions of the jobs

bool SyncFilesController::SelectFileForDownload(SyncFileEntry* entry, const std::string& path) {
    // Where the file goes on disk is the entry's own path here; only the
    // virtual controller downloads elsewhere.
    (void)path;
    return entry && GetStrategy() && GetStrategy()->SelectForDownload(entry);
}

bool SyncFilesController::IsEntryOutdatedForPath(const SyncFileEntryRef& entry,
                                                 const PathVector& path, bool strict) const {
    return IsEntryOutdated(*this, entry, path, strict);
}
