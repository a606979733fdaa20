#include "sync/fs/received_batches.h"

#include <algorithm>
#include <utility>

#include "sync/core/work/worker_pool.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/tree_memory_reserve.h"
#include "sync/logging/pnlog.h"
#include "sync/util/platform/system_stats.h"

namespace {

// Below this many entries the helpers would cost more than the faults.
constexpr size_t kReserveFromEntries = 16384;
// What a new entry takes in the tree, node and names included.
constexpr uint64_t kTreeBytesPerEntry = 512;
// The signatures are checked on every core meanwhile: few helpers.
constexpr unsigned kRemoteReservePopulators = 2;

}  // namespace

ReceivedBatches::ReceivedBatches(std::unique_ptr<Host> host) : host_(std::move(host)) {}

ReceivedBatches::~ReceivedBatches() = default;

// ---------------------------------------------------------------------------
// Arrival

void ReceivedBatches::Add(std::vector<std::unique_ptr<SyncFileEntry>>& files,
                          std::shared_ptr<EntryOrigin> source) {
    auto batch = std::make_shared<ReceivedBatch>();
    if (!host_->IsStarted()) {
        // A batch that comes while the databases are still read waits for
        // them: the tree it is applied to does not exist yet.
        if (host_->IsStopping() || files.empty()) {
            files.clear();
            return;
        }
        batch->files = std::move(files);
        host_->OnBatchArrived(*batch, true);
        deferred_.push_back(Deferred{std::move(batch->files), std::move(source)});
        files.clear();
        return;
    }
    batch->source = std::move(source);
    batch->files = std::move(files);
    files.clear();
    host_->OnBatchArrived(*batch, false);
    if (batch->files.empty()) return;

    adding_ = true;
    batch->serial = ++serial_;
    const size_t count = batch->files.size();
    if (QueueCheck(batch)) {
        ReserveTreeMemoryFor(count);
    } else {
        // Unchecked entries are never applied; the peer sends them again at
        // its next merge.
        host_->OnBatchDropped(*batch);
    }
}

bool ReceivedBatches::QueueCheck(std::shared_ptr<ReceivedBatch> batch) {
    std::shared_ptr<WorkerPool> pool = host_->GetCheckPool();
    if (!batch || !pool || !pool->IsRunning()) return false;
    // A large batch is cut into parts checked side by side, a few per worker
    // so that a slow worker does not hold the batch up; the batch is checked
    // when every part has come back.
    const size_t count = batch->files.size();
    const size_t workers = std::max<size_t>(pool->GetWorkerCount(), 1);
    const size_t per_part =
        std::max(kMinEntriesPerCheck, (count + workers * 4 - 1) / (workers * 4));
    const size_t parts = std::max<size_t>((count + per_part - 1) / per_part, 1);
    batch->all_valid = true;
    batch->unchecked_parts = static_cast<uint32_t>(parts);
    pending_.push_back(batch);
    for (size_t begin = 0, part = 0; part < parts; ++part, begin += per_part) {
        const size_t end = std::min(begin + per_part, count);
        host_->QueueCheck(*pool, batch, begin, end);
    }
    return true;
}

void ReceivedBatches::OnPartChecked(ReceivedBatch& batch, const std::vector<size_t>& failed) {
    for (size_t i : failed) {
        if (batch.valid.empty()) batch.valid.assign(batch.files.size(), true);
        batch.valid[i] = false;
        batch.all_valid = false;
    }
    if (batch.unchecked_parts > 0) --batch.unchecked_parts;
    if (batch.unchecked_parts != 0) return;
    batch.done = true;
    ProcessVerified();
}

void ReceivedBatches::ReserveTreeMemoryFor(size_t entries) {
    // One room at a time: it is released whole, and a later batch mostly
    // finds the earlier one's room not filled yet.
    SyncFileEntryTree* tree = host_->GetTree();
    if (reserve_ || entries < kReserveFromEntries || !tree) return;
    uint64_t bytes = entries * kTreeBytesPerEntry;
    // Never more than half of what is free.
    if (const uint64_t available = GetFreeMemory()) bytes = std::min(bytes, available / 2);
    reserve_ =
        TreeMemoryReserve::InBackground(tree->GetAllocator(), bytes, kRemoteReservePopulators);
}

void ReceivedBatches::ReleaseReserveWhenIdle() {
    if (!reserve_ || live_jobs_.load() != 0 || HasPending()) return;
    reserve_.reset();
}

void ReceivedBatches::AddDeferred() {
    std::vector<Deferred> deferred;
    deferred.swap(deferred_);
    for (Deferred& batch : deferred) Add(batch.files, batch.source);
}

void ReceivedBatches::Finish() {
    adding_ = false;
    const int32_t count = live_jobs_.load();
    SOFT_ASSERT(count >= 0);
    if (count == 0 && !HasPending()) activity_ = false;
    ReleaseReserveWhenIdle();
}

// ---------------------------------------------------------------------------
// Application

std::vector<std::shared_ptr<ReceivedBatch>> ReceivedBatches::TakeVerified() {
    std::vector<std::shared_ptr<ReceivedBatch>> ready;
    while (!pending_.empty() && pending_.front()->done) {
        ready.push_back(std::move(pending_.front()));
        pending_.pop_front();
    }
    return ready;
}

void ReceivedBatches::ProcessVerified() {
    if (host_->IsStopping() || processing_) return;
    while (!pending_.empty() && live_jobs_.load() < kRemoteEntryJobLimit) {
        // A later batch checked first waits for the earlier ones.
        if (!pending_.front()->done) break;
        std::shared_ptr<ReceivedBatch> batch = std::move(pending_.front());
        pending_.pop_front();
        // One bad entry never holds back the others: a peer would send the
        // same batch at every merge, and nothing of it would ever arrive.
        if (!batch->all_valid) RefuseBadSignatures(*batch);
        if (host_->IsStopping()) return;
        Apply(*batch);
        if (host_->IsStopping()) return;
    }
    // A dropped batch left no job behind.
    ReleaseReserveWhenIdle();
}

void ReceivedBatches::Apply(ReceivedBatch& batch) {
    processing_ = true;
    // The batch goes once applied: its entries move into their jobs.
    for (std::unique_ptr<SyncFileEntry>& entry : batch.files) {
        if (entry) host_->Apply(std::move(entry), batch.source);
    }
    processing_ = false;
}

void ReceivedBatches::RefuseBadSignatures(ReceivedBatch& batch) {
    for (size_t i = 0; i < batch.files.size(); ++i) {
        // An empty bit vector with the batch not all valid: no entry passed.
        const bool valid = i < batch.valid.size() && batch.valid[i];
        if (valid || !batch.files[i]) continue;
        host_->RefuseBadSignature(std::move(batch.files[i]), batch);
        if (host_->IsStopping()) return;
    }
}

// ---------------------------------------------------------------------------
// The end of remote work

void ReceivedBatches::AddJob() {
    live_jobs_.fetch_add(1);
}

void ReceivedBatches::RemoveJob() {
    const int32_t left = live_jobs_.fetch_sub(1) - 1;
    SOFT_ASSERT(left >= 0);
    // Only two ends matter: the last one, and the one that brings the count
    // below the limit, where waiting batches may go on.
    if (left == 0 || left == kRemoteEntryJobLimit - 1) PostFollowUp();
}

void ReceivedBatches::PostFollowUp() {
    // A job goes from inside the queue's own bookkeeping (or from another
    // thread): what follows its end runs as a turn of its own.
    if (follow_up_posted_.exchange(true)) return;
    if (!host_->PostFollowUp()) follow_up_posted_.store(false);
}

void ReceivedBatches::FollowUp() {
    follow_up_posted_.store(false);
    ProcessVerified();
    CheckDone(true);
}

void ReceivedBatches::CheckDone(bool notify) {
    const int32_t count = live_jobs_.load();
    SOFT_ASSERT(count >= 0);
    if (count != 0 || HasPending()) return;
    if (!reapply_.empty() && !host_->IsStopping()) {
        // The entries below them have been applied: each folder goes now, or
        // stays for what the deletion never saw. The jobs' own ends come back
        // here with nothing left to apply.
        std::set<SyncFileEntryRef> folders;
        folders.swap(reapply_);
        for (const SyncFileEntryRef& folder : folders)
            if (SyncFileEntry* entry = folder.Get()) host_->Reapply(*entry);
        if (live_jobs_.load() != 0) return;
    }
    activity_ = false;
    ReleaseReserveWhenIdle();
    if (notify) host_->OnRemoteWorkDone();
}

void ReceivedBatches::ReapplyWhenDone(SyncFileEntry* folder) {
    if (folder) reapply_.insert(SyncFileEntryRef(folder));
}

void ReceivedBatches::Stop() {
    reserve_.reset();
}

uint32_t ReceivedBatches::GetStateHash() const {
    uint32_t hash = static_cast<uint32_t>(live_jobs_.load());
    for (const std::shared_ptr<ReceivedBatch>& batch : pending_) {
        hash += 799063683u * static_cast<uint32_t>(batch->files.size());
    }
    return hash;
}
