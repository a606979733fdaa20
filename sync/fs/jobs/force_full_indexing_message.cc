/*
 * Collects the tree's entries marked kForceUpdate and hands them one by one to the forced
 * indexing, which counts them in one shared ForceIndexBatch. A counter shared with the controller
 * rises when a message is made and falls when it starts to run. The pass ends early once the batch
 * is full.
 */
#include "sync/fs/jobs/force_full_indexing_message.h"

#include <utility>
#include <vector>

#include "sync/fs/folder_job_roles.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"

ForceFullIndexingMessage::ForceFullIndexingMessage(ForcedIndexing& indexing,
                                                   std::shared_ptr<std::atomic<int32_t>> pending,
                                                   std::shared_ptr<const FolderKey> key)
    : indexing_(indexing), pending_(std::move(pending)), key_(std::move(key)) {
    if (pending_) ++*pending_;
}

ForceFullIndexingMessage::~ForceFullIndexingMessage() {
    // A message dropped without running gives its count back here; processed_ keeps one that did
    // run from lowering the counter twice.
    if (pending_ && !processed_) --*pending_;
}

const std::string& ForceFullIndexingMessage::GetName() const {
    static const std::string name = "ForceFullIndexingMessage";
    return name;
}

void ForceFullIndexingMessage::Process(EntryJobController& controller) {
    // Lowered before the walk, so that a further message queued by ForceIndexFile is not counted
    // beside this one, which no longer waits.
    if (pending_) --*pending_;
    processed_ = true;
    const StringSerializable* log_key = key_.get();
    DebugLog(LOG_FS, "FC[%O]: will traverse all files to find entries with 'force_update'",
             log_key);
    SyncFileEntryTree* tree = controller.GetTree();
    if (tree) {
        // The marked entries first: forced indexing queues scans and may
        // queue a further message, and neither may meet a walk in progress.
        std::vector<SyncFileEntry*> marked;
        for (SyncNode* node = tree->begin(); node; node = node->GetNext()) {
            SyncFileEntry* entry = node->GetEntry();
            if (entry && entry->HasFlag(SyncFileEntry::kForceUpdate)) marked.push_back(entry);
        }
        ForceIndexBatch batch;
        for (SyncFileEntry* entry : marked) {
            indexing_.ForceIndexFile(entry, &batch);
            // A further message was queued for the rest.
            if (batch.full) break;
        }
    }
    DebugLog(LOG_FS, "FC[%O]: traverse complete", log_key);
}
