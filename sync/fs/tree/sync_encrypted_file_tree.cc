/*
 * Keeps entries under their encrypted paths and hashes them with the same secret. Insert derives
 * the path from the entry, walks to the parent, which must already be there, so parents go in
 * before children, and then links node and entry in both directions. Linking first undoes the old
 * link either side had, so that a node and its entry keep naming each other.
 */
#include "sync/fs/tree/sync_encrypted_file_tree.h"

#include "sync/fs/sync_file_entry.h"
#include "sync/keys/sync_secret.h"
#include "sync/logging/pnlog.h"

SyncEncryptedFileTree::SyncEncryptedFileTree(std::shared_ptr<const SyncSecret> secret,
                                             const HashProvider* provider,
                                             std::shared_ptr<TransferSettings> settings,
                                             char separator, Memory memory)
    : SyncFileEntryTree(provider, std::move(settings), separator, memory),
      secret_(std::move(secret)) {}

SyncEncryptedFileTree::~SyncEncryptedFileTree() {
    secret_.reset();
}

bool SyncEncryptedFileTree::Insert(SyncFileEntry* entry) {
    if (!entry || !secret_) return false;
    const PathVector path = entry->GetEncryptedPathVector(*secret_);
    SyncNode* parent = WalkToParent(path);
    if (!parent) {
        SOFT_ASSERT(false);
        return false;
    }
    SyncNode* node = GetOrCreateChild(parent, path.back());
    if (node->GetEntry() == entry) {
        entry->SetEncryptedNode(node);
        return true;
    }
    // An entry borrowed before is simply let go.
    if (SyncFileEntry* before = node->GetEntry()) {
        // The back pointer is cleared only if it still names this node, since the displaced entry
        // may already point at another.
        if (before->GetEncryptedNode() == node) before->SetEncryptedNode(nullptr);
    }
    // Moved within the encrypted tree: its old node no longer borrows it.
    if (SyncNode* old = entry->GetEncryptedNode(); old && old != node) old->ReleaseEntry();
    node->SetBorrowedEntry(entry);
    entry->SetEncryptedNode(node);
    node->SetChanged();
    return true;
}

void SyncEncryptedFileTree::UpdateHashes() {
    UpdateHashesWith(secret_.get());
}
