// A folder's whole state in memory: one node per path component, each node
// holding at most one file entry, children sorted by name.
//
// The tree gives the rest of the system:
// - lookup by path and ordered walks;
// - the tree hash that peers compare to tell whether their folders differ: a
//   Merkle-style digest over every entry's plain peer form, kept up to date
//   incrementally (a change recomputes only the hashes on its path);
// - recorded states (tree hash plus, per owner, the newest otime), newest
//   first and bounded, so that a merge with a peer can start from the last
//   state both sides had;
// - availability records per peer generation, rebuilt only after something
//   they report changed.
//
// Nodes, entries and names live in the tree's size-class allocator, released
// in bulk with the tree; a tree made without one uses the general heap.
//
// Threads: no lock; core thread or under the core lock.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sync/folder_status/availability_info.h"
#include "sync/fs/tree/mem_allocator.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/fs/tree/sync_tree.h"
#include "sync/keys/peer_id.h"
#include "sync/util/byte_vector.h"
#include "sync/util/files/path_vector.h"

class BencodedDict;
class HashProvider;
class SyncFileEntry;
class TransferSettings;

class SyncFileEntryTree : public SyncTree<SyncFileEntry> {
public:
    struct PeerIdLess {
        bool operator()(const PeerID& a, const PeerID& b) const {
            return memcmp(a.bytes, b.bytes, PeerID::kSize) < 0;
        }
    };
    // A state the tree was in: its hash and, per owner, the newest otime.
    struct RecordedState {
        std::map<PeerID, uint64_t, PeerIdLess> owners;
        ByteVector hash;
    };
    static constexpr size_t kMaxRecordedStates = 1001;

    // Where nodes, entries and names live.
    enum class Memory { kAllocator, kHeap };

    // The provider gives every digest of the tree (not owned); the folder's
    // settings (null: the defaults) shape the availability records;
    // separator 0 stands for '/'.
    SyncFileEntryTree(const HashProvider* provider, std::shared_ptr<TransferSettings> settings,
                      char separator, Memory memory = Memory::kAllocator);
    ~SyncFileEntryTree() override;
    SyncFileEntryTree(const SyncFileEntryTree&) = delete;
    SyncFileEntryTree& operator=(const SyncFileEntryTree&) = delete;

    // Once, on a new tree: the root, named by the folder's absolute path.
    void CreateRoot(const std::string& folder_path) override;
    void SetRootPath(const std::string& folder_path);
    SyncRootNode* GetRoot() const { return static_cast<SyncRootNode*>(root_); }
    // Bytes per chunk of the allocator; only before the root exists.
    void SetChunkSize(size_t bytes);

    // Adds or updates the entry at the path the given detached entry carries.
    // Null when a parent folder is missing or a component is not a name
    // ("", ".", "..", or one holding a separator); nothing changes then.
    SyncFileEntry* Insert(const SyncFileEntry& entry);
    // Gives the node its entry: the existing one updated, or a copy that
    // takes the next serial number.
    SyncFileEntry* AttachEntry(SyncNode* node, const SyncFileEntry& entry);
    // Takes over an entry made with `new` (read from the folder database).
    // False, with the entry still the caller's, when a parent folder is
    // missing, a component is not a name or the node has an entry already.
    bool AdoptEntry(SyncFileEntry* entry);
    // The same for a record read back from the folder database, whose parent
    // may be missing when that folder's own record was damaged: an expected
    // outcome there, answered false without an assertion.
    bool AdoptStoredEntry(SyncFileEntry* entry);

    // ---- loading a folder from its database ----
    // The parent folders the previous stored entry was placed under: rows
    // come in path order, so the next one mostly shares them. One walk
    // serves one load pass, during which no node is removed.
    class StoredWalk {
    private:
        friend class SyncFileEntryTree;
        std::vector<std::string> names_;
        std::vector<SyncNode*> nodes_;
        size_t depth_ = 0;
        std::string last_;
    };
    // A stored entry made by NewPayload and read without its own path
    // (SyncFileEntry::ConstructStored), placed at the node its path names
    // (root side first) lead to; the same outcomes as AdoptStoredEntry.
    bool AdoptStoredPayload(SyncFileEntry* entry, const std::vector<std::string_view>& names,
                            StoredWalk& walk);
    // The same for one made by NewPayload that carries its own path.
    bool AdoptStoredPayload(SyncFileEntry* entry);
    // Removes the node with its subtree, destroying their entries.
    void RemoveNode(Node* node) override;

    // "/" is the root; other texts are split at '/' (empty components skipped).
    SyncNode* Find(const std::string& path) const;
    // FindNode (path text, split with the tree's separator) gives the entry
    // there, null when missing.

    // The node list in creation order, from the first node after the root.
    SyncNode* begin() const { return root_ ? GetRoot()->GetNext() : nullptr; }
    static constexpr SyncNode* end() { return nullptr; }
    static SyncNode* Next(SyncNode* node) { return node->GetNext(); }

    // Recomputes the stale hashes and the tree hash.
    virtual void UpdateHashes();
    ByteVector GetTreeHash();

    // Records the current state unless it is the newest one already (call
    // GetTreeHash first); at most kMaxRecordedStates are kept.
    virtual void RecordState();
    // Back to the single empty state of a new tree.
    virtual void ClearStates();
    const std::deque<RecordedState>& GetRecordedStates() const { return states_; }
    // The newest state with exactly this hash, or null.
    const RecordedState* FindState(const ByteVector& hash) const;

    // The availability record for peers of that protocol version, rebuilt
    // when something it reports changed.
    AvailabilityInfo* GetAvailabilityInfo(uint32_t peer_version);
    // That record's hash, which peers compare before asking for the record.
    ByteVector GetAvailabilityData(uint32_t peer_version);
    // A new record of `version` (1 to 4; null otherwise).
    std::unique_ptr<AvailabilityInfo> MakeAvailabilityInfo(int version);
    void InvalidateAvailabilityInfo();
    const std::shared_ptr<TransferSettings>& GetSettings() const { return settings_; }

    // A hash field of a message: an empty hash is sent as `length` zero bytes;
    // another length than `length` is a soft assertion and sent as it is.
    static void WriteHash(BencodedDict& dict, const char* key, const ByteVector& hash,
                          size_t length);
    // The same as upper-case hexadecimal text, for management reports.
    static void WriteHashText(BencodedDict& dict, const char* key, const ByteVector& hash,
                              size_t length);
    // Equal bytes, or an empty local hash and a received one of zero bytes.
    static bool IsSameHash(const ByteVector& received, const ByteVector& local);

    uint32_t GetNodeCount() const { return nodeCount_; }
    uint32_t GetNextSerial() const { return nextSerial_; }
    int64_t GetNewestEntryTime() const { return newestEntryTime_; }
    const HashProvider* GetHashProvider() const { return provider_; }
    // Chunks times chunk size; 0 without an allocator.
    uint64_t GetAllocatedBytes() const;

protected:
    // The hashes, with entries in their encrypted form when a secret is given.
    void UpdateHashesWith(const SyncSecret* crypt);
    // The node named `name` below the parent, made (and put on the node list)
    // when missing.
    SyncNode* GetOrCreateChild(SyncNode* parent, const std::string& name);
    // A folder-tree node, appended to the node list.
    Node* MakeNode(Node* parent, const char* name, size_t length) override;
    // The parent of the path's last component, or null when one is missing.
    SyncNode* WalkToParent(const PathVector& path) const;
    bool Adopt(SyncFileEntry* entry, bool parent_may_be_missing, bool in_allocator);
    // The last steps of every adoption: the node takes the entry.
    void PlaceAdopted(SyncFileEntry* entry, SyncNode* node, bool in_allocator);

private:
    friend class SyncNode;

    const HashProvider* provider_;
    std::shared_ptr<TransferSettings> settings_;
    SyncNode* tail_ = nullptr;
    uint32_t nextSerial_ = 0;
    uint32_t nodeCount_ = 1;
    int64_t newestEntryTime_ = 0;
    ByteVector treeHash_;
    std::unique_ptr<AvailabilityInfo> availability_[4];
    std::deque<RecordedState> states_;
};
