#include "sync/fs/folder_db_loader.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "sync/fs/storage/sqlite.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/util/byte_vector.h"

namespace {

// Rows per batch and batches in flight: enough for each side to work on
// while the other finishes its batch, little enough that the entries made
// ahead for the reader are few. Batches start small and grow, so that a small
// folder's tree does not keep room for entries it never had.
constexpr size_t kBatchRows = 1024;
constexpr size_t kFirstBatchRows = 16;
constexpr size_t kBatchCount = 3;

// One row as the reading thread leaves it for the placing one. The entry is
// made by the placing thread (in the tree's memory) before the reader fills
// it.
struct Row {
    SyncFileEntry* entry = nullptr;
    SyncFileEntry::StoredRead read = SyncFileEntry::StoredRead::kRejected;
    // The path's names: `nameCount` (offset, length) pairs from `firstName`.
    uint32_t firstName = 0;
    uint32_t nameCount = 0;
    // The stored node hash, and the whole record when it must be read again
    // with its own path; offsets into the batch's bytes.
    uint32_t hashAt = 0;
    uint32_t hashSize = 0;
    uint32_t recordAt = 0;
    uint32_t recordSize = 0;
};

struct Batch {
    std::vector<Row> rows = std::vector<Row>(kBatchRows);
    // Rows that hold an entry to read into; `used` of them were read.
    size_t capacity = 0;
    size_t used = 0;
    std::vector<std::pair<uint32_t, uint32_t>> names;
    ByteVector bytes;

    uint32_t Keep(const void* data, size_t length) {
        const size_t at = bytes.size();
        bytes.resize(at + length);
        if (length) memcpy(bytes.data() + at, data, length);
        return static_cast<uint32_t>(at);
    }
};

// The two queues between the threads: batches whose rows await reading, and
// batches read and awaiting placing.
class Handover {
public:
    Batch* TakeEmpty() { return Take(empty_); }
    void GiveEmpty(Batch* batch) { Give(&empty_, batch); }
    // Null once the reader finished and every read batch was taken.
    Batch* TakeRead() { return Take(read_); }
    void GiveRead(Batch* batch) { Give(&read_, batch); }
    void Finish() { Give(nullptr, nullptr); }

private:
    // Waits for a batch of the queue; only the read queue ends.
    Batch* Take(std::deque<Batch*>& queue) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return !queue.empty() || (&queue == &read_ && finished_); });
        if (queue.empty()) return nullptr;
        Batch* batch = queue.front();
        queue.pop_front();
        return batch;
    }
    // Null: the reader finished.
    void Give(std::deque<Batch*>* queue, Batch* batch) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (queue)
                queue->push_back(batch);
            else
                finished_ = true;
        }
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Batch*> empty_;
    std::deque<Batch*> read_;
    bool finished_ = false;
};

// The reading side: steps the query and fills a batch's entries.
class RowReader {
public:
    RowReader(SQLiteQuery& query, int32_t aclMode, const FolderKey* key)
        : query_(query), aclMode_(aclMode), key_(key) {}

    bool AtEnd() const { return query_ == SQLiteQuery::End(); }

    void ReadBatch(Batch& batch) {
        batch.used = 0;
        batch.names.clear();
        batch.bytes.clear();
        for (; batch.used < batch.capacity && !AtEnd(); query_.Next()) {
            query_.Row() >> record_;
            Row& row = batch.rows[batch.used++];
            nodeHash_.clear();
            row.read = row.entry->ConstructStored(record_.data(), record_.size(), aclMode_,
                                                  &nodeHash_, scratch_);
            row.firstName = static_cast<uint32_t>(batch.names.size());
            row.nameCount = 0;
            row.hashSize = 0;
            row.recordSize = 0;
            if (row.read == SyncFileEntry::StoredRead::kRead) {
                if (key_) row.entry->CalcInfoHash(*key_, scratch_.names);
                for (std::string_view name : scratch_.names)
                    batch.names.emplace_back(batch.Keep(name.data(), name.size()),
                                             static_cast<uint32_t>(name.size()));
                row.nameCount = static_cast<uint32_t>(scratch_.names.size());
                row.hashAt = batch.Keep(nodeHash_.data(), nodeHash_.size());
                row.hashSize = static_cast<uint32_t>(nodeHash_.size());
            } else if (row.read == SyncFileEntry::StoredRead::kNeedsOwnPath) {
                row.recordAt = batch.Keep(record_.data(), record_.size());
                row.recordSize = static_cast<uint32_t>(record_.size());
            }
        }
    }

    // The reading thread's whole work.
    void Run(Handover& handover) {
        while (!AtEnd()) {
            Batch* batch = handover.TakeEmpty();
            ReadBatch(*batch);
            handover.GiveRead(batch);
        }
        handover.Finish();
    }

private:
    SQLiteQuery& query_;
    const int32_t aclMode_;
    const FolderKey* const key_;
    SyncFileEntry::StoredRecordScratch scratch_;
    ByteVector record_;
    ByteVector nodeHash_;
};

// The caller's thread: places what a batch holds, then makes the entries
// its rows will be read into next time.
void PlaceRows(Batch& batch, SyncFileEntryTree& tree, int32_t aclMode, const FolderKey* key,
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
            placed = row.entry->Construct(batch.bytes.data() + row.recordAt, row.recordSize,
                                          aclMode, &nodeHash, nullptr) &&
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
        row.entry = tree.NewPayload();
    }
}

// Makes the entries of the batch's next rows, up to a capacity that doubles
// with every batch handed over.
void Prepare(Batch& batch, SyncFileEntryTree& tree, size_t& capacity) {
    batch.capacity = capacity;
    for (size_t i = 0; i < capacity; ++i)
        if (!batch.rows[i].entry) batch.rows[i].entry = tree.NewPayload();
    capacity = std::min(kBatchRows, capacity * 2);
}

}  // namespace

FolderDbLoader::Counts FolderDbLoader::Load(SQLiteQuery& query, SyncFileEntryTree& tree,
                                            int32_t aclMode, const FolderKey* key) {
    Counts counts;
    if (query == SQLiteQuery::End()) return counts;

    std::vector<std::unique_ptr<Batch>> batches;
    Handover handover;
    size_t capacity = kFirstBatchRows;
    for (size_t i = 0; i < kBatchCount; ++i) {
        batches.push_back(std::make_unique<Batch>());
        Prepare(*batches.back(), tree, capacity);
        handover.GiveEmpty(batches.back().get());
    }

    SyncFileEntryTree::StoredWalk walk;
    RowReader reader(query, aclMode, key);
    std::thread thread;
    try {
        thread = std::thread(&RowReader::Run, &reader, std::ref(handover));
    } catch (const std::system_error&) {
        // No thread to be had: the same work, one batch after the other.
        while (!reader.AtEnd()) {
            reader.ReadBatch(*batches.front());
            PlaceRows(*batches.front(), tree, aclMode, key, walk, counts);
            Prepare(*batches.front(), tree, capacity);
        }
    }
    if (thread.joinable()) {
        while (Batch* batch = handover.TakeRead()) {
            PlaceRows(*batch, tree, aclMode, key, walk, counts);
            Prepare(*batch, tree, capacity);
            handover.GiveEmpty(batch);
        }
        thread.join();
    }

    // The entries made for rows that never came.
    for (const auto& batch : batches)
        for (Row& row : batch->rows)
            if (row.entry) tree.DeletePayload(row.entry);
    return counts;
}
