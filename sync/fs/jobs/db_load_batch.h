// One batch of folder-database rows on their way into the folder tree at
// folder start. The reader of the database collects rows in database order
// and hands each full batch to the core's worker pool; batches decode in
// parallel, but each waits for the batch before it to finish before it
// inserts, so the tree's node list, the error list and the controller's
// counters come out in database order however the workers are scheduled.
//
// Threads: Run on a worker. Decoding touches only the batch's own rows and
// what the controller keeps unchanged during the load (root, key, selective
// mode, strategy, settings); every use of the tree and its allocator is
// under the tree lock, which the reader shares with all batches.
#pragma once

#include <cstddef>
#include <future>
#include <mutex>
#include <utility>
#include <vector>

#include "sync/util/byte_vector.h"

class DbLoadTarget;
class SyncFileEntry;
class SyncFileEntryTree;

// The rows a database read hands to one batch.
constexpr size_t kDbLoadBatchRows = 10000;
// A batch is handed over early when its records reach this many bytes, so
// that their offsets stay 32-bit.
constexpr size_t kDbLoadBatchBytes = size_t{1} << 30;

class DbLoadBatch {
public:
    // The rows of one batch: their records side by side in one buffer, so
    // that the reader copies each record once and allocates nothing per row.
    struct Records {
        ByteVector bytes;
        // Where each row's record is in `bytes`.
        std::vector<std::pair<uint32_t, uint32_t>> spans;
        // Made from the tree's allocator by the batch where null; freed by the
        // batch when dropped.
        std::vector<SyncFileEntry*> entries;

        void Add(const uint8_t* record, size_t size, SyncFileEntry* entry = nullptr);
        // The bytes appended to `bytes` from `at` on are one more row's record.
        void AddAppended(size_t at);
        size_t Count() const { return spans.size(); }
        // Empty, keeping the room.
        void Clear();
    };
    // Where decoded batches leave their emptied buffers for the reader: a
    // load then reuses a few buffers instead of faulting fresh memory in for
    // every batch. Threads: any.
    class Shelf {
    public:
        void Put(Records&& records);
        // An emptied buffer, or a new one.
        Records Take();

    private:
        std::mutex mutex_;
        std::vector<Records> free_;
    };

    // `folder` is the folder the rows are read into.
    DbLoadBatch(DbLoadTarget& folder, std::mutex& tree_lock, SyncFileEntryTree& tree,
                std::vector<SyncFileEntry*>& error_entries, Records records,
                std::shared_future<void> previous, Shelf* shelf = nullptr);

    // Decodes every row, waits for the previous batch, inserts in row order.
    void Run();

private:
    struct Decoded {
        SyncFileEntry* entry = nullptr;
        ByteVector node_hash;
        ByteVector enc_node_hash;
    };

    void Drop(SyncFileEntry* entry);
    void Insert(Decoded& record);

    DbLoadTarget& folder_;
    std::mutex& tree_lock_;
    SyncFileEntryTree& tree_;
    std::vector<SyncFileEntry*>& error_entries_;
    Records records_;
    std::shared_future<void> previous_;
    Shelf* shelf_;
};
