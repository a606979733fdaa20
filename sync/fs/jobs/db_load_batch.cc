/*
 * Turns stored rows into tree entries in passes: room for the entries is made, records are
 * decoded, the survivors are matched against the ignore list and then inserted. Rows that fail to
 * decode are freed on the spot, so the later passes use a shorter list, still in row order. The
 * tree lock is held briefly for allocation and drops and throughout insertion, but not while
 * decoding or matching. The emptied buffer is given up before the wait for the previous batch.
 */
#include "sync/fs/jobs/db_load_batch.h"

#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "sync/fs/folder_job_roles.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_encrypted_file_tree.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/fs/upgrade_placeholder.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"

// The offset is taken before the buffer grows: records of 10, 0 and 5 bytes get the spans (0,10),
// (10,0) and (10,5). An empty record skips the copy, since memcpy must not be given a null pointer
// even for zero bytes.
void DbLoadBatch::Records::Add(const uint8_t* record, size_t size, SyncFileEntry* entry) {
    const size_t at = bytes.size();
    if (size) {
        bytes.resize(at + size);
        memcpy(bytes.data() + at, record, size);
    }
    spans.emplace_back(static_cast<uint32_t>(at), static_cast<uint32_t>(size));
    entries.push_back(entry);
}

// `at` is the size `bytes` had before the caller appended: with 40 bytes before and 52 now, the
// span is (40,12). An `at` beyond the current size would wrap the subtraction.
void DbLoadBatch::Records::AddAppended(size_t at) {
    spans.emplace_back(static_cast<uint32_t>(at), static_cast<uint32_t>(bytes.size() - at));
    entries.push_back(nullptr);
}

// Forgets the entry pointers without freeing the entries, so they must have been passed on first.
void DbLoadBatch::Records::Clear() {
    bytes.clear();
    spans.clear();
    entries.clear();
}

void DbLoadBatch::Shelf::Put(Records&& records) {
    records.Clear();
    std::lock_guard<std::mutex> hold(mutex_);
    free_.push_back(std::move(records));
}

DbLoadBatch::Records DbLoadBatch::Shelf::Take() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (free_.empty()) return Records();
    Records records = std::move(free_.back());
    free_.pop_back();
    return records;
}

DbLoadBatch::DbLoadBatch(DbLoadTarget& folder, std::mutex& tree_lock, SyncFileEntryTree& tree,
                         std::vector<SyncFileEntry*>& error_entries, Records records,
                         std::shared_future<void> previous, Shelf* shelf)
    : folder_(folder),
      tree_lock_(tree_lock),
      tree_(tree),
      error_entries_(error_entries),
      records_(std::move(records)),
      previous_(std::move(previous)),
      shelf_(shelf) {}

// Takes the tree lock itself, and std::mutex is not recursive, so the caller must not hold it.
// Insert runs under that lock and therefore deletes its entry directly.
void DbLoadBatch::Drop(SyncFileEntry* entry) {
    std::lock_guard<std::mutex> hold(tree_lock_);
    tree_.DeletePayload(entry);
}

void DbLoadBatch::Run() {
    DbLoadTarget& fc = folder_;
    const FolderKey* key = fc.GetLoadKey();
    const int32_t acl_mode = fc.GetLoadAclMode();
    const bool keeps_selection = fc.KeepsSelection();
    const int64_t now = static_cast<int64_t>(time(nullptr));

    // The entries' room is made here rather than by the reader, so that the
    // reader never waits for the tree while an earlier batch inserts.
    {
        std::lock_guard<std::mutex> hold(tree_lock_);
        for (SyncFileEntry*& entry : records_.entries)
            if (!entry) entry = tree_.NewPayload();
    }

    std::vector<Decoded> decoded;
    decoded.reserve(records_.Count());
    for (size_t i = 0; i < records_.Count(); ++i) {
        Decoded record;
        record.entry = records_.entries[i];
        SyncFileEntry& entry = *record.entry;
        const auto [at, size] = records_.spans[i];
        const bool read = entry.Construct(size ? records_.bytes.data() + at : nullptr, size,
                                          acl_mode, &record.node_hash, &record.enc_node_hash);
        if (!read) {
            SOFT_ASSERT(read);
            Drop(record.entry);
            continue;
        }
        if (entry.GetType() == 0) {
            DebugLog(LOG_FS, "FC[%O]: unable to construct file entry", &fc.GetLogKey());
            LogAssertFailed(__FILE__, __LINE__);
            Drop(record.entry);
            continue;
        }
        if (key) entry.CalcInfoHash(*key);
        if (entry.GetTime() > now) {
            DebugLog(LOG_FS, "FC[%O]: warning, internal time for file %O is in future",
                     &fc.GetLogKey(), entry.GetFullPathFmt().get());
        }
        if (!keeps_selection) entry.SetSelectedForDownload(true);
        decoded.push_back(std::move(record));
    }

    // The ignore list is asked for the whole batch at once: batches decode on
    // several threads, and a list locked once per path is mostly handed over.
    std::vector<std::string> paths;
    paths.reserve(decoded.size());
    for (const Decoded& record : decoded) paths.push_back(record.entry->GetPath());
    std::vector<char> ignored;
    fc.MatchIgnoredPaths(paths, ignored);
    for (size_t i = 0; i < decoded.size(); ++i) {
        SyncFileEntry& entry = *decoded[i].entry;
        const bool ignore = ignored[i] != 0;
        const bool flagged = entry.HasFlag(SyncFileEntry::kIgnored);
        // Only a disagreement between the stored flag and the list changes the entry. Becoming
        // ignored also clears its on-disk state; ceasing to be ignored does not bring that state
        // back.
        if (!ignore && flagged) {
            entry.SetIgnored(false);
        } else if (ignore && !flagged) {
            entry.SetIgnored(true);
            entry.SetExistsOnDisk(false);
        }
        Upgrade::UpgradePlaceholderName(entry);
    }
    if (shelf_) {
        shelf_->Put(std::move(records_));
    } else {
        records_ = Records();
    }

    // Insertion keeps database order across batches.
    if (previous_.valid()) previous_.wait();

    // Taken only after the wait: the earlier batch needs this lock to insert, so waiting while
    // holding it would deadlock.
    std::lock_guard<std::mutex> hold(tree_lock_);
    for (Decoded& record : decoded) Insert(record);
}

void DbLoadBatch::Insert(Decoded& record) {
    DbLoadTarget& fc = folder_;
    const FolderKey* key = fc.GetLoadKey();
    SyncFileEntry* entry = record.entry;
    if (!tree_.AdoptStoredPayload(entry)) {
        DebugLog(LOG_FS, "FC[%O]: Failed to insert entry %O", &fc.GetLogKey(),
                 entry->GetFullPathFmt().get());
        LogAssertFailed(__FILE__, __LINE__);
        tree_.DeletePayload(entry);
        return;
    }
    if (SyncEncryptedFileTree* encrypted = fc.GetEncryptedTree()) {
        encrypted->Insert(entry);
        entry->ForceChanged();
    }
    fc.MapLoadedEntry(entry);
    // Without a pending disk operation the stored error type is reset. This has to precede the
    // error check below, which decides what is counted and listed.
    if (entry->HasFlag(SyncFileEntry::kPendingDiskOperation)) {
        fc.NotePendingDiskOperation();
    } else {
        entry->SetFSErrorType(0);
    }
    if (entry->HasFSError(0xFF)) {
        fc.CountLoadedFSError();
        error_entries_.push_back(entry);
    }
    if (key && memcmp(entry->GetOwner().bytes, key->GetPeerId().bytes, PeerID::kSize) == 0) {
        fc.NoteOwnEntryTime(entry->GetOTime());
    }
    // The hashes were kept aside until now because they are set on tree nodes, looked up here
    // after adoption. An empty hash leaves the node as it is.
    if (entry->GetNode() && !record.node_hash.empty()) entry->GetNode()->SetHash(record.node_hash);
    if (entry->GetEncryptedNode() && !record.enc_node_hash.empty()) {
        entry->GetEncryptedNode()->SetHash(record.enc_node_hash);
    }
}
