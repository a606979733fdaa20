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
#include <vector>

#include "sync/util/byte_vector.h"

class SyncFileEntry;
class SyncFileEntryTree;
class SyncFilesController;

// The rows a database read hands to one batch.
constexpr size_t kDbLoadBatchRows = 10000;

class DbLoadBatch {
public:
    struct Row {
        // Made from the tree's allocator; freed by the batch when dropped.
        SyncFileEntry* entry = nullptr;
        ByteVector data;
    };

    DbLoadBatch(SyncFilesController& controller, std::mutex& tree_lock, SyncFileEntryTree& tree,
                std::vector<SyncFileEntry*>& error_entries, std::vector<Row> rows,
                std::shared_future<void> previous);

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

    SyncFilesController& controller_;
    std::mutex& tree_lock_;
    SyncFileEntryTree& tree_;
    std::vector<SyncFileEntry*>& error_entries_;
    std::vector<Row> rows_;
    std::shared_future<void> previous_;
};
