#include "sync/fs/folder_db_loader.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "sync/core/sqlite/sqlite.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/fs/tree/tree_memory_reserve.h"
#include "sync/util/byte_vector.h"
#include "sync/util/posix/thread_signal_stack.h"

namespace {

// Rows per batch: enough that handing a batch over costs little against its
// work, few enough that the room made ahead for the rows is small. Batches
// start small and grow, so that a small folder's tree does not keep room for
// entries it never had.
constexpr size_t kBatchRows = 1024;
constexpr size_t kFirstBatchRows = 16;
// Databases smaller than this are read by one worker: more would mostly wait.
constexpr uint64_t kParallelBytes = 16u << 20;
constexpr unsigned kMostWorkers = 3;
constexpr unsigned kMostPopulators = 4;

// One row from stepping to placing. The room for its entry is made by the
// placing thread (in the tree's memory); the worker that parses the row
// makes the entry there.
struct Row {
    void* storage = nullptr;
    SyncFileEntry* entry = nullptr;
    SyncFileEntry::StoredRead read = SyncFileEntry::StoredRead::kRejected;
    // The record, offsets into the batch's records.
    uint32_t recordAt = 0;
    uint32_t recordSize = 0;
    // The path's names: `nameCount` (offset, length) pairs from `firstName`,
    // and the stored node hash; offsets into the batch's bytes.
    uint32_t firstName = 0;
    uint32_t nameCount = 0;
    uint32_t hashAt = 0;
    uint32_t hashSize = 0;
};

struct Batch {
    std::vector<Row> rows = std::vector<Row>(kBatchRows);
    // Rows that hold room for an entry; `used` of them were stepped.
    size_t capacity = 0;
    size_t used = 0;
    bool parsed = false;
    ByteVector records;
    std::vector<std::pair<uint32_t, uint32_t>> names;
    ByteVector bytes;

    static uint32_t Keep(ByteVector& to, const void* data, size_t length) {
        const size_t at = to.size();
        to.resize(at + length);
        if (length) memcpy(to.data() + at, data, length);
        return static_cast<uint32_t>(at);
    }
};

// What a worker reuses from row to row.
struct WorkerScratch {
    SyncFileEntry::StoredRecordScratch stored;
    ByteVector nodeHash;
};

// Steps the query into a batch: only ever one thread at a time, rows in order.
class Stepper {
public:
    explicit Stepper(SQLiteQuery& query) : query_(query) {}

    bool AtEnd() const { return query_ == SQLiteQuery::End(); }

    void Step(Batch& batch) {
        batch.used = 0;
        batch.records.clear();
        for (; batch.used < batch.capacity && !AtEnd(); query_.Next()) {
            Row& row = batch.rows[batch.used++];
            row.recordAt = static_cast<uint32_t>(batch.records.size());
            query_.Row().AppendTo(batch.records);
            row.recordSize = static_cast<uint32_t>(batch.records.size() - row.recordAt);
        }
    }

private:
    SQLiteQuery& query_;
};

// Makes and reads the entries of a stepped batch; batches are independent,
// so several workers parse at once.
void ParseBatch(Batch& batch, int32_t acl_mode, const FolderKey* key, WorkerScratch& scratch) {
    batch.names.clear();
    batch.bytes.clear();
    for (size_t i = 0; i < batch.used; ++i) {
        Row& row = batch.rows[i];
        row.entry = new (row.storage) SyncFileEntry();
        scratch.nodeHash.clear();
        row.read = row.entry->ConstructStored(batch.records.data() + row.recordAt, row.recordSize,
                                              acl_mode, &scratch.nodeHash, scratch.stored);
        row.firstName = static_cast<uint32_t>(batch.names.size());
        row.nameCount = 0;
        row.hashSize = 0;
        if (row.read != SyncFileEntry::StoredRead::kRead) continue;
        const std::vector<std::string_view>& names = scratch.stored.names;
        if (key) row.entry->CalcInfoHash(*key, names);
        for (std::string_view name : names)
            batch.names.emplace_back(Batch::Keep(batch.bytes, name.data(), name.size()),
                                     static_cast<uint32_t>(name.size()));
        row.nameCount = static_cast<uint32_t>(names.size());
        row.hashAt = Batch::Keep(batch.bytes, scratch.nodeHash.data(), scratch.nodeHash.size());
        row.hashSize = static_cast<uint32_t>(scratch.nodeHash.size());
    }
}

// The caller's thread: places what a batch holds, then makes room for the
// entries of its rows next time.
void PlaceRows(Batch& batch, SyncFileEntryTree& tree, int32_t acl_mode, const FolderKey* key,
               SyncFileEntryTree::StoredWalk& walk, FolderDbLoader::Counts& counts) {
    std::vector<std::string_view> names;
    ByteVector nodeHash;
    for (size_t i = 0; i < batch.used; ++i) {
        Row& row = batch.rows[i];
        bool placed = false;
        nodeHash.clear();
        if (row.read == SyncFileEntry::StoredRead::kRead) {
            names.clear();
            for (uint32_t n = 0; n < row.nameCount; ++n) {
                const auto& [at, length] = batch.names[row.firstName + n];
                names.emplace_back(reinterpret_cast<const char*>(batch.bytes.data()) + at, length);
            }
            placed = tree.AdoptStoredPayload(row.entry, names, walk);
            if (row.hashSize)
                nodeHash.assign(batch.bytes.begin() + row.hashAt,
                                batch.bytes.begin() + row.hashAt + row.hashSize);
        } else if (row.read == SyncFileEntry::StoredRead::kNeedsOwnPath) {
            // Rare (a name on disk): read again into a fresh entry that
            // carries its path, as a detached entry does.
            tree.DeletePayload(row.entry);
            row.entry = tree.NewPayload();
            placed = row.entry->Construct(batch.records.data() + row.recordAt, row.recordSize,
                                          acl_mode, &nodeHash, nullptr) &&
                     tree.AdoptStoredPayload(row.entry);
            if (placed && key) row.entry->CalcInfoHash(*key);
        }
        if (placed) {
            if (!nodeHash.empty()) row.entry->GetNode()->SetHash(nodeHash);
            ++counts.read;
        } else {
            tree.DeletePayload(row.entry);
            ++counts.dropped;
        }
        row.entry = nullptr;
        row.storage = tree.NewPayloadStorage();
    }
}

// Makes room for the entries of the batch's next rows, up to a capacity that
// doubles with every batch handed over.
void Prepare(Batch& batch, SyncFileEntryTree& tree, size_t& capacity) {
    batch.capacity = capacity;
    for (size_t i = 0; i < capacity; ++i)
        if (!batch.rows[i].storage) batch.rows[i].storage = tree.NewPayloadStorage();
    capacity = std::min(kBatchRows, capacity * 2);
}

// The batches between the threads. A batch goes from the empty queue to a
// worker that steps it, to the queue of stepped batches a worker parses, and
// is placed by the caller's thread in the order it was stepped.
class Pipeline {
public:
    Pipeline(SQLiteQuery& query, int32_t acl_mode, const FolderKey* key)
        : stepper_(query), aclMode_(acl_mode), key_(key) {}

    // The batch to place next, waiting until it is parsed; null once every
    // row was stepped and placed.
    Batch* TakeParsed() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] {
            return (!inOrder_.empty() && inOrder_.front()->parsed) ||
                   (inOrder_.empty() && stepDone_ && !stepping_);
        });
        if (inOrder_.empty()) return nullptr;
        Batch* batch = inOrder_.front();
        inOrder_.pop_front();
        return batch;
    }
    void GiveEmpty(Batch* batch) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            empty_.push_back(batch);
        }
        changed_.notify_all();
    }

    // A worker's whole work: steps when nobody does and parsing keeps up,
    // parses otherwise; returns once every row is stepped and none waits.
    void Work(unsigned workers) {
        WorkerScratch scratch;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] {
                return !stepped_.empty() || CanStep(workers) ||
                       (stepDone_ && !stepping_ && stepped_.empty());
            });
            if (CanStep(workers)) {
                Batch* batch = empty_.front();
                empty_.pop_front();
                batch->parsed = false;
                stepping_ = true;
                lock.unlock();
                stepper_.Step(*batch);
                const bool done = stepper_.AtEnd();
                lock.lock();
                stepping_ = false;
                stepDone_ = done;
                if (batch->used) {
                    inOrder_.push_back(batch);
                    stepped_.push_back(batch);
                } else {
                    empty_.push_back(batch);
                }
                changed_.notify_all();
            } else if (!stepped_.empty()) {
                Batch* batch = stepped_.front();
                stepped_.pop_front();
                lock.unlock();
                ParseBatch(*batch, aclMode_, key_, scratch);
                lock.lock();
                batch->parsed = true;
                changed_.notify_all();
            } else {
                return;
            }
        }
    }

    // Without a thread of its own: one batch stepped and parsed at a time.
    Batch* StepAndParse(Batch* batch) {
        stepper_.Step(*batch);
        if (!batch->used) return nullptr;
        ParseBatch(*batch, aclMode_, key_, inlineScratch_);
        return batch;
    }

private:
    // Stepping runs ahead of parsing by at most a batch per worker, so that
    // the batches' room is not all held by rows waiting to be parsed.
    bool CanStep(unsigned workers) const {
        return !stepping_ && !stepDone_ && !empty_.empty() && stepped_.size() < workers;
    }

    Stepper stepper_;
    const int32_t aclMode_;
    const FolderKey* const key_;
    WorkerScratch inlineScratch_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Batch*> empty_;
    std::deque<Batch*> stepped_;
    std::deque<Batch*> inOrder_;
    bool stepping_ = false;
    bool stepDone_ = false;
};

unsigned WorkerCount(uint64_t database_bytes) {
    if (database_bytes < kParallelBytes) return 1;
    const unsigned cores = std::thread::hardware_concurrency();
    // The caller's thread places; the other cores step and parse. Two at
    // the least, as one of them mostly steps.
    return std::clamp(cores > 1 ? cores - 1 : 2u, 2u, kMostWorkers);
}

}  // namespace

FolderDbLoader::Counts FolderDbLoader::Load(SQLiteQuery& query, SyncFileEntryTree& tree,
                                            int32_t acl_mode, const FolderKey* key,
                                            uint64_t database_bytes) {
    Counts counts;
    if (query == SQLiteQuery::End()) return counts;

    // Faulting the tree's memory in while the rows are read would stall the
    // other threads as well (on a virtual machine, more than the faults
    // themselves cost).
    const TreeMemoryReserve reserve(tree.GetAllocator(), database_bytes, kMostPopulators);

    const unsigned workers = WorkerCount(database_bytes);
    Pipeline pipeline(query, acl_mode, key);
    std::vector<std::unique_ptr<Batch>> batches;
    size_t capacity = kFirstBatchRows;
    for (size_t i = 0; i < 2 * workers + 2; ++i) {
        batches.push_back(std::make_unique<Batch>());
        Prepare(*batches.back(), tree, capacity);
        pipeline.GiveEmpty(batches.back().get());
    }

    SyncFileEntryTree::StoredWalk walk;
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < workers; ++i) {
        try {
            threads.push_back(StartThreadWithSignalStack(&Pipeline::Work, &pipeline, workers));
        } catch (const std::system_error&) {
            break;
        }
    }
    if (threads.empty()) {
        // No thread to be had: the same work, one batch after the other.
        while (Batch* batch = pipeline.StepAndParse(batches.front().get())) {
            PlaceRows(*batch, tree, acl_mode, key, walk, counts);
            Prepare(*batch, tree, capacity);
        }
    } else {
        while (Batch* batch = pipeline.TakeParsed()) {
            PlaceRows(*batch, tree, acl_mode, key, walk, counts);
            Prepare(*batch, tree, capacity);
            pipeline.GiveEmpty(batch);
        }
        for (std::thread& thread : threads) thread.join();
    }

    // The room made for rows that never came.
    for (const auto& batch : batches)
        for (Row& row : batch->rows)
            if (row.storage) tree.FreePayloadStorage(row.storage);
    return counts;
}
