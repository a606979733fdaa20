// What the merge and folder tests share: the origin of a batch of entries a
// peer sent, and a short description of the entry at a path of a tree.
#pragma once

#include <string>

#include "sync/fs/jobs/entry_job_controller.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/peer_id.h"

namespace mergetest {

class PeerOrigin : public EntryOrigin {
public:
    explicit PeerOrigin(const PeerID& peer) : peer_(peer) {}
    bool IsEncrypted() const override { return false; }
    PeerID GetPeerId() const override { return peer_; }
    SockAddr GetAddress() const override { return SockAddr(); }

private:
    PeerID peer_;
};

// "created by <last id byte> size <size>" (or "deleted ..."); "" when the
// tree holds no entry there. Call on the tree's thread.
inline std::string DescribeEntry(SyncFileEntryTree& tree, const std::string& path) {
    const SyncNode* node = tree.Find(path);
    const SyncFileEntry* entry = node ? node->GetEntry() : nullptr;
    if (entry == nullptr) return std::string();
    return std::string(entry->IsCreated(false) ? "created" : "deleted") + " by " +
           std::to_string(entry->GetOwner().bytes[PeerID::kSize - 1]) + " size " +
           std::to_string(entry->GetSize());
}

}  // namespace mergetest
