// Received entries, bad signatures and the end of remote work.
//
// A peer's batch is never applied before every entry's signature was checked
// with the folder key, on the core worker pool; a large batch is cut into
// parts checked side by side. Batches are applied strictly in the order they
// arrived; an entry whose signature fails is refused alone, the rest of its
// batch is applied. While the number of live remote entry jobs is at the
// limit, checked batches wait; the jobs' ends let them go on.
//
// A large batch has the tree's memory for its entries faulted in by helper
// threads while its signatures are checked, so that placing the entries does
// not wait for fresh memory; the room is given back once the remote work is
// over, or when the controller stops.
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
#include "sync/core/scheduled_task.h"
#include "sync/fs/fs_bridge.h"
#include "sync/fs/jobs/entry_job.h"
#include "sync/fs/jobs/file_entry_job.h"
#include "sync/fs/jobs/scheduled_job.h"
#include "sync/fs/peer_names.h"
#include "sync/fs/strategy/files_controller_strategy.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/fs/tree/tree_memory_reserve.h"
#include "sync/logging/pnlog.h"
#include "sync/util/digest/base_hash.h"
#include "sync/util/files/file_names.h"
#include "sync/util/platform/system_stats.h"
#include "sync/util/util_helpers.h"

namespace {

// The activity under which received entries are applied ("merging_tree").
constexpr int32_t kMergingTreeActivity = 3;

// Below this many entries the helpers would cost more than the faults.
constexpr size_t kReserveFromEntries = 16384;
// What a new entry takes in the tree, node and names included.
constexpr uint64_t kTreeBytesPerEntry = 512;
// The signatures are checked on every core meanwhile: few helpers.
constexpr unsigned kRemoteReservePopulators = 2;

}  // namespace

// ---------------------------------------------------------------------------
// Receiving batches

void SyncFilesController::AddRemoteFiles(std::vector<std::unique_ptr<SyncFileEntry>>& files,
                                         std::shared_ptr<EntryOrigin> source) {
    if (!initialized_) {
        // A batch that comes while the databases are still read waits for
        // them: the tree it is applied to does not exist yet.
        if (stopping_ || files.empty()) {
            files.clear();
            return;
        }
        DebugLog(LOG_FS, "FC[%O]: %d files from remote wait for the folder to start", &GetLogKey(),
                 static_cast<int>(files.size()));
        deferred_remote_.push_back(DeferredRemoteFiles{std::move(files), std::move(source)});
        files.clear();
        return;
    }
    const SockAddr address = source ? source->GetAddress() : SockAddr();
    LogMessage(LOG_FS, "FC[%O]: got %d files from remote (%A)", &GetLogKey(),
               static_cast<int>(files.size()), &address);
    if (check_mutex_) check_mutex_->GetTask().Schedule("files from remote");
    if (files.empty()) return;

    remote_files_adding_ = true;
    auto batch = std::make_shared<VerifyFilesInfo>();
    batch->source = std::move(source);
    batch->files = std::move(files);
    files.clear();
    batch->serial = ++remote_batch_serial_;
    const size_t count = batch->files.size();
    if (QueueVerifyFiles(batch)) {
        ReserveTreeMemoryFor(count);
    } else {
        // Unchecked entries are never applied; the peer sends them again at
        // its next merge.
        LogMessage(LOG_FS,
                   "FC[%O]: %d files from remote dropped, their signatures cannot be "
                   "checked now",
                   &GetLogKey(), static_cast<int>(batch->files.size()));
    }
}

void SyncFilesController::ReserveTreeMemoryFor(size_t entries) {
    // One room at a time: it is released whole, and a later batch mostly
    // finds the earlier one's room not filled yet.
    if (remote_reserve_ || entries < kReserveFromEntries || !tree_) return;
    uint64_t bytes = entries * kTreeBytesPerEntry;
    // Never more than half of what is free.
    if (const uint64_t available = GetFreeMemory()) bytes = std::min(bytes, available / 2);
    remote_reserve_ =
        TreeMemoryReserve::InBackground(tree_->GetAllocator(), bytes, kRemoteReservePopulators);
}

void SyncFilesController::ReleaseRemoteReserveWhenIdle() {
    if (!remote_reserve_ || live_remote_entry_jobs_.load() != 0 || HasPendingRemoteFiles()) return;
    remote_reserve_.reset();
}

void SyncFilesController::AddDeferredRemoteFiles() {
    std::vector<DeferredRemoteFiles> deferred;
    deferred.swap(deferred_remote_);
    for (DeferredRemoteFiles& batch : deferred) AddRemoteFiles(batch.files, batch.source);
}

void SyncFilesController::FinishRemoteFiles() {
    remote_files_adding_ = false;
    const int32_t count = live_remote_entry_jobs_.load();
    SOFT_ASSERT(count >= 0);
    if (count == 0 && !HasPendingRemoteFiles()) remote_activity_ = false;
    ReleaseRemoteReserveWhenIdle();
}

// ---------------------------------------------------------------------------
// Applying checked batches

void SyncFilesController::ProcessVerifiedFiles() {
    if (stopping_ || processing_remote_) return;
    while (!verify_lists_.empty() && live_remote_entry_jobs_.load() < kRemoteEntryJobLimit) {
        // A later batch checked first waits for the earlier ones.
        if (!verify_lists_.front()->done) break;
        std::shared_ptr<VerifyFilesInfo> batch = std::move(verify_lists_.front());
        verify_lists_.pop_front();
        // One bad entry never holds back the others: a peer would send the
        // same batch at every merge, and nothing of it would ever arrive.
        if (!batch->all_valid) RefuseBadSignatures(*batch);
        if (stopping_) return;
        ApplyVerifiedBatch(*batch);
        if (stopping_) return;
    }
    // A dropped batch left no job behind.
    ReleaseRemoteReserveWhenIdle();
}

void SyncFilesController::ApplyVerifiedBatch(VerifyFilesInfo& batch) {
    processing_remote_ = true;
    // The batch goes once applied: its entries move into their jobs.
    for (std::unique_ptr<SyncFileEntry>& entry : batch.files) {
        if (!entry) continue;
        SetupEntryJob(kMergingTreeActivity,
                      BaseFileEntryJob::Create(*this, std::move(entry), batch.source),
                      EntryJobOptions{});
    }
    processing_remote_ = false;
}

void SyncFilesController::RefuseBadSignatures(VerifyFilesInfo& batch) {
    const PeerID peer = batch.source ? batch.source->GetPeerId() : PeerID();
    for (size_t i = 0; i < batch.files.size(); ++i) {
        // An empty bit vector with the batch not all valid: no entry passed.
        const bool valid = i < batch.valid.size() && batch.valid[i];
        if (valid || !batch.files[i]) continue;
        std::unique_ptr<SyncFileEntry> entry = std::move(batch.files[i]);
        // A node hash does not cover the signature: the refusal holds for
        // this peer's node alone.
        RefuseRemote(*entry, "its signature failed", peer);
        listener_->OnBadSignature(peer, entry.get(), batch.serial);
        if (stopping_) return;
    }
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

void SyncFilesController::RefuseRemoteEntry(const SyncFileEntry& remote, const char* why) {
    RefuseRemote(remote, why, PeerID());
}

void SyncFilesController::RefuseRemote(const SyncFileEntry& remote, const char* why,
                                       const PeerID& peer) {
    // A leaf's node hash, as the peer gives it in a merge, is its entry's
    // hash; the digest tells versions of the same "main" apart by their
    // signatures.
    ByteVector node_hash;
    ByteVector digest;
    if (folder_key_) {
        const HashProvider& provider = folder_key_->GetHashProvider();
        node_hash = remote.CalcEntryHash(provider);
        std::unique_ptr<BaseHash> hash = provider.CreateHash0();
        hash->UpdateVector(node_hash);
        hash->Update(remote.GetSig(), SyncFileEntry::kSigSize);
        digest = hash->Final();
    }
    const std::string path = RefusedRemoteEntries::PathKey(remote.GetPathVector().GetComponents());
    if (!refused_remote_.Remember(path, digest, node_hash, peer)) return;
    const std::string shown = RefusedRemoteEntries::Shown(path);
    LogMessage(LOG_FS, "FC[%O]: refused remote entry \"%s\": %s", &GetLogKey(), shown.c_str(), why);
}

// ---------------------------------------------------------------------------
// The end of remote work

void SyncFilesController::RefreshAvailability(SyncFileEntry& entry, const PeerID& origin,
                                              uint32_t origin_have) {
    const int32_t serial = entry.GetSerial();
    const uint32_t total = entry.GetTotalPieces();
    // What peers held was of the version before.
    availability_.ResetFile(serial);
    const HashProvider* hashes = folder_key_ ? &folder_key_->GetHashProvider() : nullptr;
    const int32_t sender = listener_->FindPeer(origin);
    if (sender >= 0) {
        availability_.UpdatePeerFile(sender, serial, static_cast<int32_t>(origin_have), nullptr, 0,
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
    availability_.UpdatePeerFile(owner, serial, static_cast<int32_t>(total), nullptr, 0, total,
                                 hashes);
    if (availability_.AnyPeerHasFile(serial, total)) {
        entry.SetFlag(SyncFileEntry::kHasRemoteCopy, true);
    }
    if (entry.HasFlag(SyncFileEntry::kHasRemoteCopy)) {
        entry.SetFlag(SyncFileEntry::kEverHadRemoteCopy, true);
    }
}

void SyncFilesController::OnFileEntryJobCountChanged(int delta) {
    for (; delta > 0; --delta) AddRemoteEntryJob();
    for (; delta < 0; ++delta) RemoveRemoteEntryJob();
}

void SyncFilesController::AddRemoteEntryJob() {
    live_remote_entry_jobs_.fetch_add(1);
}

void SyncFilesController::RemoveRemoteEntryJob() {
    const int32_t left = live_remote_entry_jobs_.fetch_sub(1) - 1;
    SOFT_ASSERT(left >= 0);
    // Only two ends matter: the last one, and the one that brings the count
    // below the limit, where waiting batches may go on.
    if (left == 0 || left == kRemoteEntryJobLimit - 1) PostRemoteEntryJobsFollowUp();
}

void SyncFilesController::PostRemoteEntryJobsFollowUp() {
    // A job goes from inside the queue's own bookkeeping (or from another
    // thread): what follows its end runs as a turn of its own.
    if (remote_follow_up_posted_.exchange(true)) return;
    std::weak_ptr<EntryJobController> weak = weak_from_this();
    const bool posted = PostToControllerThread([weak] {
        std::shared_ptr<EntryJobController> held = weak.lock();
        auto* self = static_cast<SyncFilesController*>(held.get());
        if (!self) return;
        self->remote_follow_up_posted_.store(false);
        self->ProcessVerifiedFiles();
        self->CheckRemoteFilesDone(true);
    });
    if (!posted) remote_follow_up_posted_.store(false);
}

void SyncFilesController::CheckRemoteFilesDone(bool notify) {
    const int32_t count = live_remote_entry_jobs_.load();
    SOFT_ASSERT(count >= 0);
    if (count != 0 || HasPendingRemoteFiles()) return;
    if (!reapply_after_remote_.empty() && !stopping_) {
        // The entries below them have been applied: each folder goes now, or
        // stays for what the deletion never saw. The jobs' own ends come back
        // here with nothing left to apply.
        std::set<SyncFileEntryRef> folders;
        folders.swap(reapply_after_remote_);
        for (const SyncFileEntryRef& folder : folders)
            if (SyncFileEntry* entry = folder.Get()) QueueFixFSError(entry);
        if (live_remote_entry_jobs_.load() != 0) return;
    }
    remote_activity_ = false;
    ReleaseRemoteReserveWhenIdle();
    if (notify) listener_->OnRemoteWorkDone();
}

void SyncFilesController::ReapplyWhenRemoteWorkEnds(SyncFileEntry* folder) {
    if (folder) reapply_after_remote_.insert(SyncFileEntryRef(folder));
}

bool SyncFilesController::RemakeFolder(SyncFileEntry* entry) {
    if (!entry || !folder_key_ || !folder_key_->CanWrite()) return false;
    const bool was_created = entry->GetState() == SyncFileEntry::kStateCreated;
    if (was_created) NotifyEntryAboutToChange(entry);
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
    SyncEncryptedEntry(entry);
    MarkChanged();
    if (was_created) {
        NotifyEntryUpdated(entry);
    } else {
        NotifyEntryAdded(entry);
    }
    return true;
}

bool SyncFilesController::HasPendingRemoteFiles() const {
    return !verify_lists_.empty() || !deferred_remote_.empty();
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
        if (local_tree_) {
            if (auto* node = local_tree_->LookupNode(components)) local_tree_->RemoveNode(node);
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
    return entry && strategy_ && strategy_->SelectForDownload(entry);
}

bool SyncFilesController::IsEntryOutdatedForPath(const SyncFileEntryRef& entry,
                                                 const PathVector& path, bool strict) const {
    return IsEntryOutdated(*this, entry, path, strict);
}
