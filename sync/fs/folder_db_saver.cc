/*
 * Writes the changed entries of a folder tree to the entry database as records, by one of two
 * routes. From kThreadedNodes nodes up, a second thread walks the tree and fills batches while the
 * calling thread inserts them; a fixed set of batches circles between the two through a pair of
 * queues. Smaller trees, or a thread that fails to start, take the plain route, where one loop
 * walks and inserts. Both routes build records the same way and leave the entries' changed marks
 * set, so clearing them is up to the caller.
 */
#include "sync/fs/folder_db_saver.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "sync/core/sqlite/sqlite.h"
#include "sync/fs/key_order_walk.h"
#include "sync/fs/storage/sync_db.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/util/byte_vector.h"
#include "sync/util/posix/thread_signal_stack.h"

namespace {

// Trees smaller than this are saved on the caller's thread alone: the walk
// is short, and a thread would cost more than it saves.
constexpr uint32_t kThreadedNodes = 16384;
constexpr size_t kSaveBatchRows = 1024;
// The batches bound the walk's lead: with 3 batches of 1024 rows, at most 3072 records wait in
// memory before the walker has to wait for an empty batch.
constexpr size_t kBatchCount = 3;

// Holds its own copy of the path, since the walk has moved on by the time the inserting thread
// reads it; entry points into the tree and is not owned.
struct SaveRow {
    SyncFileEntry* entry = nullptr;
    std::string path;
    ByteVector record;
};

// Rows stay allocated between rounds, so their strings and buffers can be reused; only the first
// `used` rows are valid, the rest may hold data of an earlier round.
struct SaveBatch {
    std::vector<SaveRow> rows = std::vector<SaveRow>(kSaveBatchRows);
    size_t used = 0;
};

// Batches between the walking thread and the inserting one; the walk ends
// early once the inserting side stopped.
class Handover {
public:
    // Null once stopped.
    SaveBatch* TakeEmpty() { return Take(empty_); }
    void GiveEmpty(SaveBatch* batch) { Give(&empty_, batch); }
    // Null once the walk finished and every batch was taken.
    SaveBatch* TakeFull() { return Take(full_); }
    void GiveFull(SaveBatch* batch) { Give(&full_, batch); }
    void Finish() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
        }
        changed_.notify_all();
    }
    // Called by the inserting side after a failed insert. The walker notices at its next
    // TakeEmpty, so it may still fill and hand over the batch it holds.
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
        }
        changed_.notify_all();
    }

private:
    SaveBatch* Take(std::deque<SaveBatch*>& queue) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The queue's address selects the ending rule. Full batches are still delivered after
        // finished_ is set, so none is lost at the end of the walk; for empty ones stopped_ wins
        // even when batches are queued, so the walk ends promptly.
        const bool full = &queue == &full_;
        changed_.wait(lock, [&] { return !queue.empty() || (full ? finished_ : stopped_); });
        if (queue.empty() || (!full && stopped_)) return nullptr;
        SaveBatch* batch = queue.front();
        queue.pop_front();
        return batch;
    }
    void Give(std::deque<SaveBatch*>* queue, SaveBatch* batch) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue->push_back(batch);
        }
        // Both sides wait on the same condition variable with different predicates, so all waiters
        // are woken and each checks its own.
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<SaveBatch*> empty_;
    std::deque<SaveBatch*> full_;
    bool finished_ = false;
    bool stopped_ = false;
};

char SeparatorOf(const SyncFileEntryTree& tree) {
    const SyncRootNode* root = tree.GetRoot();
    return root ? root->GetSeparator() : '/';
}

// The walking thread: changed entries' paths and records, batch by batch.
void WalkIntoBatches(const SyncFileEntryTree& tree, Handover& handover) {
    SaveBatch* batch = nullptr;
    WalkEntriesInKeyOrder(tree.GetRoot(), SeparatorOf(tree),
                          [&](SyncFileEntry& entry, const std::string& path) {
                              if (!entry.HasFlag(SyncFileEntry::kChangedSinceSaved)) return true;
                              if (!batch) {
                                  // A batch is taken only when a changed entry turns up, so a tree
                                  // without changes hands none over. Returning false on null ends
                                  // the walk.
                                  batch = handover.TakeEmpty();
                                  if (!batch) return false;
                                  batch->used = 0;
                              }
                              SaveRow& row = batch->rows[batch->used++];
                              row.entry = &entry;
                              row.path.assign(path);
                              FolderDbSaver::MakeRecord(entry, row.record);
                              if (batch->used == kSaveBatchRows) {
                                  handover.GiveFull(batch);
                                  batch = nullptr;
                              }
                              return true;
                          });
    // The last batch is usually part full. After exactly 2048 changed entries batch is null here,
    // as both batches were handed over inside the walk.
    if (batch) handover.GiveFull(batch);
    // Must follow the last GiveFull: the inserting side treats finished_ with an empty queue as
    // the end and would miss a batch given later.
    handover.Finish();
}

}  // namespace

bool FolderDbSaver::Write(SyncFileEntryTree& tree, SyncDb& db,
                          std::vector<SyncFileEntry*>& written) {
    SQLiteStatement holder;
    if (tree.GetNodeCount() >= kThreadedNodes) {
        // The handover and the batches are declared before the thread and outlive it, as the
        // walker uses both until it is joined.
        Handover handover;
        std::vector<std::unique_ptr<SaveBatch>> batches;
        for (size_t i = 0; i < kBatchCount; ++i) {
            batches.push_back(std::make_unique<SaveBatch>());
            handover.GiveEmpty(batches.back().get());
        }
        std::thread walker;
        try {
            walker =
                StartThreadWithSignalStack(WalkIntoBatches, std::cref(tree), std::ref(handover));
        } catch (const std::system_error&) {
        }
        // If the thread could not start, walker is not joinable and control falls through to the
        // single-threaded walk below, with nothing written yet.
        if (walker.joinable()) {
            bool ok = true;
            while (SaveBatch* batch = handover.TakeFull()) {
                for (size_t i = 0; ok && i < batch->used; ++i) {
                    ok = db.SaveEntryRecord(batch->rows[i].path, batch->rows[i].record, holder);
                    if (ok) written.push_back(batch->rows[i].entry);
                }
                // After a failure the loop keeps draining until the walker finishes, but ok stays
                // false, so later rows are neither inserted nor added to written.
                if (!ok) handover.Stop();
                handover.GiveEmpty(batch);
            }
            walker.join();
            return ok;
        }
    }

    // One thread: each record inserted as soon as it is written.
    ByteVector record;
    return WalkEntriesInKeyOrder(tree.GetRoot(), SeparatorOf(tree),
                                 [&](SyncFileEntry& entry, const std::string& path) {
                                     if (!entry.HasFlag(SyncFileEntry::kChangedSinceSaved))
                                         return true;
                                     FolderDbSaver::MakeRecord(entry, record);
                                     if (!db.SaveEntryRecord(path, record, holder)) return false;
                                     written.push_back(&entry);
                                     return true;
                                 });
}

void FolderDbSaver::MakeRecord(SyncFileEntry& entry, ByteVector& record) {
    const SyncNode* node = entry.GetNode();
    // A hash marked stale is passed as null instead of being stored, so an outdated value does not
    // get into the record. The entry must have a node here, while the encrypted node is optional.
    const bool fresh = !(node->GetFlags() & SyncNode::kEntryHashStale);
    const SyncNode* encNode = entry.GetEncryptedNode();
    const bool encFresh = encNode && !(encNode->GetFlags() & SyncNode::kEntryHashStale);
    // The record is the entry as it will be once saved.
    const bool changed = entry.HasFlag(SyncFileEntry::kChangedSinceSaved);
    // The mark is cleared just for Serialize and put back after it. This changes the entry
    // briefly, even on the walking thread, so nothing else may read the flag meanwhile.
    entry.SetFlag(SyncFileEntry::kChangedSinceSaved, false);
    entry.Serialize(record, fresh ? &node->GetEntryHash() : nullptr,
                    encFresh ? &encNode->GetEntryHash() : nullptr);
    entry.SetFlag(SyncFileEntry::kChangedSinceSaved, changed);
}
