// A node of a folder tree: one path component, its spelling on disk when that
// differs, its parent, its children sorted by name, and the file entry it
// holds. Nodes keep the hashes the tree hash is built from and the marks that
// say what must be recomputed: the entry hash, the children hash and the
// availability data.
//
// A node owns its entry, except a node of the encrypted tree, which borrows
// the entry of the folder tree (the entry's encrypted-tree link names it).
// Nodes made by a tree with an allocator live in its memory, with their names
// and child arrays; nodes made with `new` use the general heap throughout.
//
// Children are kept in plain byte order of their names (strcmp: "A" < "B" <
// "a" < "b"), so every walk, and so the tree hash, is the same on every device.
//
// Threads: like the entries, core thread or under the core lock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "sync/fs/file_hash.h"
#include "sync/fs/tree/sync_tree.h"
#include "sync/util/byte_vector.h"

class BaseAllocator;
class HashProvider;
class SyncFileEntry;
class SyncFileEntryTree;
class SyncNode;
class SyncSecret;

class SyncNode : public SyncNodeBase<SyncFileEntry> {
public:
    using Base = SyncNodeBase<SyncFileEntry>;
    // Flag bits.
    enum : uint8_t {
        kEntryHashStale = 0x01,
        kDescendantChanged = 0x02,
        kAvailabilityStale = 0x04,
        // Marks of the file jobs: a file-system-event check of the node is
        // queued, and the two marks of the folder scan.
        kEventCheckQueued = 0x08,
        kScanMark = 0x10,
        kScanMark2 = 0x20,
    };

    // A node on the general heap that its creator links and destroys; the
    // tree makes its own nodes with Create.
    SyncNode(SyncNode* parent, const std::string& name);
    ~SyncNode() override;
    SyncNode(const SyncNode&) = delete;
    SyncNode& operator=(const SyncNode&) = delete;

    // A node in the allocator's memory (the general heap without one).
    static SyncNode* Create(SyncNode* parent, const char* name, size_t length,
                            BaseAllocator* allocator);
    static SyncNode* Create(SyncNode* parent, const char* name, BaseAllocator* allocator) {
        return Create(parent, name, strlen(name), allocator);
    }
    // Destroys a node made by Create (or with `new`), its entry and its subtree.
    static void Destroy(SyncNode* node) { Base::Destroy(node); }

    SyncNode* GetParent() const { return static_cast<SyncNode*>(parent_); }
    // The component's spelling on disk, or null when it is the name; it may
    // also be an absolute path for an entry that lives outside the folder.
    // An empty text removes the separate spelling. The tree learns that it
    // has on-disk names.
    void SetNameOnDisk(const std::string& name) override;

    SyncFileEntry* GetEntry() const { return payload_; }
    // Takes an entry made with `new` (or borrows it, for the encrypted tree).
    void SetEntry(SyncFileEntry* entry);
    // Gives the entry up without destroying it.
    SyncFileEntry* ReleaseEntry();

    // Every child of a folder-tree node is a SyncNode.
    SyncNode* GetChild(uint32_t index) const {
        return static_cast<SyncNode*>(Base::GetChild(index));
    }
    SyncNode* FindChild(const char* name) const {
        return static_cast<SyncNode*>(Base::FindChild(name));
    }

    // The tree's node list, in creation order.
    SyncNode* GetNext() const { return next_; }
    SyncNode* GetPrev() const { return prev_; }

    uint8_t GetFlags() const { return flags_; }
    void SetFlags(uint8_t bits) { flags_ |= bits; }
    void ClearFlags(uint8_t bits) { flags_ = static_cast<uint8_t>(flags_ & ~bits); }
    // The node's entry changed: its hash and availability are stale, and
    // every ancestor's children hash and availability too.
    void SetChanged();
    // A known entry hash (20 or 32 bytes, or none): the entry hash is fresh,
    // the ancestors' hashes and everybody's availability stale.
    void SetHash(const ByteVector& hash);
    // Availability stale (set on every ancestor too) or fresh again.
    void SetHashDirty(bool on);

    const FileHash& GetEntryHash() const { return entryHash_; }
    const FileHash& GetChildrenHash() const { return childrenHash_; }
    // The node's hash: a childless node's entry hash, the root's children
    // hash, otherwise the digest of both.
    ByteVector ComputeHash(const HashProvider& provider) const;
    // Recomputes the stale hashes below and at this node; with a secret,
    // entries are hashed in their encrypted form.
    void UpdateHash(const SyncSecret* crypt, const HashProvider& provider);
    // Appends the chain from the root's child down to this node.
    void CollectAncestors(std::deque<SyncNode*>& chain);

    // The separator of the tree this node belongs to ('/' by default).
    char GetTreeSeparator() const;
    const SyncNode* GetRoot() const { return static_cast<const SyncNode*>(Base::GetRoot()); }
    // The tree of a node made by a tree; null otherwise.
    SyncFileEntryTree* GetTree() const;

    // Post-order walk of a subtree (children before their parent); the tree
    // root itself is never visited.
    class _iterator {
    public:
        explicit _iterator(SyncNode* start);
        SyncNode* operator*() const { return node_; }
        SyncNode* operator->() const { return node_; }
        _iterator& operator++();
        bool AtEnd() const { return node_ == nullptr; }

    private:
        void DescendLeftmost();
        SyncNode* start_;
        SyncNode* node_;
        std::deque<int32_t> stack_;
    };

    // Pre-order walk of a subtree with a filter: a node whose entry the filter
    // rejects is skipped with its subtree. The start is always visited (the
    // tree root's first child when the start is the root, which is never).
    class _d_iterator {
    public:
        using Filter = std::function<bool(const SyncFileEntry*)>;
        explicit _d_iterator(SyncNode* start);
        _d_iterator(SyncNode* start, Filter filter);
        SyncNode* operator*() const { return node_; }
        SyncNode* operator->() const { return node_; }
        _d_iterator& operator++();
        bool AtEnd() const { return node_ == nullptr; }

    private:
        bool Accepts(const SyncNode* node) const { return !filter_ || filter_(node->GetEntry()); }
        SyncNode* node_;
        Filter filter_;
        std::deque<int32_t> stack_;
    };
    // The end of every walk.
    static constexpr SyncNode* end = nullptr;

protected:
    // The root's own constructor.
    SyncNode(const std::string& folder_path, BaseAllocator* allocator);
    SyncNode(SyncNode* parent, const char* name, size_t length, BaseAllocator* allocator);

private:
    friend class SyncFileEntryTree;
    friend class SyncEncryptedFileTree;
    enum : uint8_t {
        kEntryInAllocator = 0x01,  // destroyed through the allocator
        kIsRootNode = 0x02,        // a SyncRootNode
        kBorrowsEntry = 0x08,      // a node of the encrypted tree
    };

    void DestroyEntry();
    // Gives the node an entry in the allocator's memory.
    void SetOwnedEntry(SyncFileEntry* entry, bool in_allocator);
    void SetBorrowedEntry(SyncFileEntry* entry);
    void Unlink();

    SyncNode* next_ = nullptr;
    SyncNode* prev_ = nullptr;
    FileHash entryHash_;
    FileHash childrenHash_;
    uint8_t flags_ = kEntryHashStale | kDescendantChanged | kAvailabilityStale;
    uint8_t own_ = 0;
};

// The root of a folder tree: named by the folder's absolute path, holding
// the tree's path separator (0 stands for '/') and, in a tree, the tree.
class SyncRootNode : public SyncNode {
public:
    SyncRootNode(const std::string& folder_path, char separator)
        : SyncRootNode(folder_path, separator, nullptr, nullptr) {}
    SyncRootNode(const std::string& folder_path, char separator, BaseAllocator* allocator,
                 SyncFileEntryTree* tree)
        : SyncNode(folder_path, allocator), tree_(tree), separator_(separator ? separator : '/') {}
    // The children go while the root still knows its tree.
    ~SyncRootNode() override { DestroyChildren(); }

    SyncFileEntryTree* GetTree() const { return tree_; }
    char GetSeparator() const { return separator_; }

private:
    SyncFileEntryTree* tree_;
    char separator_;
};
