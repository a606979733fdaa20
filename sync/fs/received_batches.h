// The batches of entries peers send, from their arrival to the jobs that
// apply them, and the end of the remote work.
//
// A peer's batch is never applied before every entry's signature was checked
// with the folder key, on the core worker pool; a large batch is cut into
// parts checked side by side. Batches are applied strictly in the order they
// arrived; an entry whose signature fails is refused alone, the rest of its
// batch is applied. While the number of live remote entry jobs is at the
// limit, checked batches wait; the jobs' ends let them go on. Batches that
// come before the folder has started wait for it.
//
// A large batch has the tree's memory for its entries faulted in by helper
// threads while its signatures are checked, so that placing the entries does
// not wait for fresh memory; the room is given back once the remote work is
// over, or when the folder stops.
//
// Threads: core message thread (under the core lock), except the job count,
// which the remote entry jobs change from wherever they are made and go.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <vector>

#include "sync/fs/folder_job_roles.h"
#include "sync/fs/tree/sync_file_entry_ref.h"

class EntryOrigin;
class SyncFileEntry;
class SyncFileEntryTree;
class TreeMemoryReserve;
class WorkerPool;

// A batch of received entries whose signatures wait to be verified.
struct ReceivedBatch {
    std::vector<std::unique_ptr<SyncFileEntry>> files;
    // Set on the controller thread once the check has run.
    bool done = false;
    // Cleared at the first entry whose signature fails.
    bool all_valid = false;
    // What the batch came from, kept alive with it.
    std::shared_ptr<EntryOrigin> source;
    // Empty while every entry passed; else one bit per entry, cleared for
    // each one that failed.
    std::vector<bool> valid;
    // The batch's number in the order received (from 1), told to the
    // listener with each bad entry.
    uint32_t serial = 0;
    // Parts of the batch whose check has not come back yet (controller
    // thread).
    uint32_t unchecked_parts = 0;
};

class ReceivedBatches final : public SignatureCheckResults {
public:
    // What the batches ask of their folder.
    class Host {
    public:
        virtual ~Host() = default;
        // The folder has started: its tree exists.
        virtual bool IsStarted() const = 0;
        virtual bool IsStopping() const = 0;
        // The tree the entries go into; null before it exists.
        virtual SyncFileEntryTree* GetTree() const = 0;
        // A batch arrived (`count` entries, `deferred`: it waits for the
        // folder to start).
        virtual void OnBatchArrived(const ReceivedBatch& batch, bool deferred) = 0;
        // A batch that could not be queued for its check is dropped.
        virtual void OnBatchDropped(const ReceivedBatch& batch) = 0;
        // Where the signatures are checked; null when nowhere now.
        virtual std::shared_ptr<WorkerPool> GetCheckPool() const = 0;
        // Queues the check of entries [begin, end) of the batch.
        virtual void QueueCheck(WorkerPool& pool, const std::shared_ptr<ReceivedBatch>& batch,
                                size_t begin, size_t end) = 0;
        // Queues the job that applies one checked entry.
        virtual void Apply(std::unique_ptr<SyncFileEntry> entry,
                           const std::shared_ptr<EntryOrigin>& source) = 0;
        // An entry whose signature failed is refused and reported.
        virtual void RefuseBadSignature(std::unique_ptr<SyncFileEntry> entry,
                                        const ReceivedBatch& batch) = 0;
        // A folder that waited for the entries below it is applied again.
        virtual void Reapply(SyncFileEntry& folder) = 0;
        // The remote work is done.
        virtual void OnRemoteWorkDone() = 0;
        // Runs FollowUp as a turn of its own on the controller thread;
        // false when it could not be posted.
        virtual bool PostFollowUp() = 0;
    };

    // Live remote entry jobs at which checked batches wait.
    static constexpr int32_t kRemoteEntryJobLimit = 100000;
    // Fewest entries one signature-check job takes: smaller batches are
    // checked in one piece, larger ones spread over the worker pool.
    static constexpr size_t kMinEntriesPerCheck = 256;

    explicit ReceivedBatches(std::unique_ptr<Host> host);
    ~ReceivedBatches();
    ReceivedBatches(const ReceivedBatches&) = delete;
    ReceivedBatches& operator=(const ReceivedBatches&) = delete;

    // ---- arrival ----
    // A batch of entries a peer sent (taken out of `files`).
    void Add(std::vector<std::unique_ptr<SyncFileEntry>>& files,
             std::shared_ptr<EntryOrigin> source);
    // The merge protocol's end of one batch.
    void Finish();
    // Batches that came before the folder started are checked now.
    void AddDeferred();
    // Queues the check of a batch's signatures; false when it could not
    // be queued.
    bool QueueCheck(std::shared_ptr<ReceivedBatch> batch);
    // One part of a batch's check came back with the indexes of the entries
    // whose signature failed; the last part marks the batch checked, and the
    // checked batches go on.
    void OnPartChecked(ReceivedBatch& batch, const std::vector<size_t>& failed) override;

    // ---- application ----
    // The checked batches at the head of the pending list, in the order
    // received.
    std::vector<std::shared_ptr<ReceivedBatch>> TakeVerified();
    // Applies the checked batches at the head of the pending list in order.
    void ProcessVerified();
    // The jobs' count, from any thread.
    void AddJob();
    void RemoveJob();
    // With no remote entry job alive and no batch pending: the remote work
    // is done (the host is told with `notify`).
    void CheckDone(bool notify);
    // What a job's end posted.
    void FollowUp();
    // The folder is applied again once no remote work is left.
    void ReapplyWhenDone(SyncFileEntry* folder);
    // The folder stops: no batch is placed any more.
    void Stop();

    // ---- questions ----
    bool HasPending() const { return !pending_.empty() || !deferred_.empty(); }
    bool HasActivity() const { return activity_; }
    bool IsAdding() const { return adding_; }
    void SetAdding(bool on) { adding_ = on; }
    int32_t GetJobCount() const { return live_jobs_.load(); }
    size_t GetDeferredCount() const { return deferred_.size(); }
    // Batches checked or waiting for their check, in the order received.
    std::list<std::shared_ptr<ReceivedBatch>>& Pending() { return pending_; }
    const std::list<std::shared_ptr<ReceivedBatch>>& Pending() const { return pending_; }
    // Changes the pending work makes; compared between polls.
    uint32_t GetStateHash() const;

private:
    struct Deferred {
        std::vector<std::unique_ptr<SyncFileEntry>> files;
        std::shared_ptr<EntryOrigin> source;
    };
    void Apply(ReceivedBatch& batch);
    void RefuseBadSignatures(ReceivedBatch& batch);
    void PostFollowUp();
    // Room in the tree for a batch about to be checked, faulted in meanwhile.
    void ReserveTreeMemoryFor(size_t entries);
    // Once no batch waits and no remote job lives, the room not used goes.
    void ReleaseReserveWhenIdle();

    std::unique_ptr<Host> host_;
    std::list<std::shared_ptr<ReceivedBatch>> pending_;
    std::vector<Deferred> deferred_;
    // Folders deleted or replaced that wait for the entries below them; each
    // is applied again once no remote work is left (the versions recorded: a
    // folder changed meanwhile has a job of its own).
    std::set<SyncFileEntryRef> reapply_;
    // The tree's memory for received entries.
    std::unique_ptr<TreeMemoryReserve> reserve_;
    std::atomic<int32_t> live_jobs_{0};
    std::atomic<bool> follow_up_posted_{false};
    uint32_t serial_ = 0;
    // Set while one batch's jobs are queued: no re-entry meanwhile.
    bool processing_ = false;
    // Remote work may still be under way (true from the start).
    bool activity_ = true;
    bool adding_ = false;
};
