/*
 * Implements the nodes of the folder tree: who owns the entry a node holds, how a change is noted,
 * and how hashes are worked out from it. SetChanged and SetHash set marks on the node's ancestors
 * up to the root; UpdateHash then goes down from the root, follows only marked branches and clears
 * their hash marks on the way back. ComputeHash reads what UpdateHash stored, so it must run after
 * it. Two iterators walk a subtree, one giving children before their parent and the other the
 * parent first.
 */
#include "sync/fs/tree/sync_node.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/mem_allocator.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/keys/hash_provider.h"
#include "sync/logging/pnlog.h"
#include "sync/util/benc_entity.h"

// ---- construction ------------------------------------------------------------------------

SyncNode::SyncNode(SyncNode* parent, const std::string& name)
    : Base(parent, name.data(), name.size(), nullptr) {}

SyncNode::SyncNode(SyncNode* parent, const char* name, size_t length, BaseAllocator* allocator)
    : Base(parent, name, length, allocator) {}

SyncNode::SyncNode(const std::string& folder_path, BaseAllocator* allocator)
    : Base(nullptr, folder_path.data(), folder_path.size(), allocator), own_(kIsRootNode) {}

// With an allocator the node is built in its storage and must go back there, never through delete.
// It is not on the node list yet; MakeNode appends it.
SyncNode* SyncNode::Create(SyncNode* parent, const char* name, size_t length,
                           BaseAllocator* allocator) {
    if (!allocator) return new SyncNode(parent, name, length, nullptr);
    return new (allocator->Alloc(sizeof(SyncNode))) SyncNode(parent, name, length, allocator);
}

SyncNode::~SyncNode() {
    if (payload_ && payload_->GetEncryptedNode() == this) {
        // The encrypted tree only borrows its entries.
        payload_->SetEncryptedNode(nullptr);
        payload_ = nullptr;
    }
    SetChanged();
    Unlink();
    DestroyEntry();
    // The children still see this node whole while they go.
    DestroyChildren();
}

void SyncNode::Unlink() {
    if (prev_) prev_->next_ = next_;
    if (next_) next_->prev_ = prev_;
    if (!next_ && prev_) {
        // The tail of the node list moves back.
        if (SyncFileEntryTree* tree = GetTree()) {
            if (tree->tail_ == this) tree->tail_ = prev_;
        }
    }
    next_ = prev_ = nullptr;
}

void SyncNode::DestroyEntry() {
    SyncFileEntry* entry = payload_;
    if (!entry) return;
    payload_ = nullptr;
    if (own_ & kBorrowsEntry) return;
    // A node of the encrypted tree that borrows the entry must not keep it.
    if (SyncNode* borrower = entry->GetEncryptedNode()) {
        borrower->payload_ = nullptr;
        entry->SetEncryptedNode(nullptr);
    }
    if ((own_ & kEntryInAllocator) && allocator_) {
        entry->~SyncFileEntry();
        allocator_->Free(entry);
    } else {
        delete entry;
    }
}

// ---- names and entry ---------------------------------------------------------------------

void SyncNode::SetNameOnDisk(const std::string& name) {
    Base::SetNameOnDisk(name);
    if (nameOnDisk_) {
        if (SyncFileEntryTree* tree = GetTree()) tree->SetHasNamesOnDisk();
    }
}

// The entry held before is overwritten, not destroyed. With both bits cleared DestroyEntry will
// use delete, so the new one must come from the heap.
void SyncNode::SetEntry(SyncFileEntry* entry) {
    payload_ = entry;
    own_ = static_cast<uint8_t>(own_ & ~(kEntryInAllocator | kBorrowsEntry));
}

void SyncNode::SetOwnedEntry(SyncFileEntry* entry, bool in_allocator) {
    payload_ = entry;
    own_ = static_cast<uint8_t>(own_ & ~(kEntryInAllocator | kBorrowsEntry));
    if (in_allocator) own_ |= kEntryInAllocator;
}

// The lender's DestroyEntry finds this node through the entry's GetEncryptedNode, which is not set
// here; without it the pointer would dangle once the entry is destroyed.
void SyncNode::SetBorrowedEntry(SyncFileEntry* entry) {
    payload_ = entry;
    own_ = static_cast<uint8_t>((own_ & ~kEntryInAllocator) | kBorrowsEntry);
}

SyncFileEntry* SyncNode::ReleaseEntry() {
    return ReleasePayload();
}

// ---- marks -------------------------------------------------------------------------------

void SyncNode::SetChanged() {
    if ((flags_ & (kEntryHashStale | kAvailabilityStale)) == (kEntryHashStale | kAvailabilityStale))
        return;
    flags_ |= kEntryHashStale | kAvailabilityStale;
    for (SyncNode* up = GetParent(); up; up = up->GetParent())
        up->flags_ |= kDescendantChanged | kAvailabilityStale;
}

// The given hash counts as current, so UpdateHash will not work it out from the entry; the
// ancestors are marked because their digests include it.
void SyncNode::SetHash(const ByteVector& hash) {
    entryHash_.Assign(hash);
    flags_ = static_cast<uint8_t>((flags_ & ~kEntryHashStale) | kAvailabilityStale);
    for (SyncNode* up = GetParent(); up; up = up->GetParent())
        up->flags_ |= kDescendantChanged | kAvailabilityStale;
}

void SyncNode::SetHashDirty(bool on) {
    // Handles the availability mark alone, not the one for the entry hash. Turning it on climbs to
    // the root; turning it off clears this node only.
    if (((flags_ & kAvailabilityStale) != 0) == on) return;
    if (!on) {
        flags_ = static_cast<uint8_t>(flags_ & ~kAvailabilityStale);
        return;
    }
    for (SyncNode* node = this; node; node = node->GetParent()) node->flags_ |= kAvailabilityStale;
}

// ---- hashes ------------------------------------------------------------------------------

ByteVector SyncNode::ComputeHash(const HashProvider& provider) const {
    // A leaf stands for its entry, and a root with children for their digest only, so its own path
    // and entry do not reach the tree hash. Any other folder digests its entry hash followed by
    // its children's.
    if (children_.size() == 0) return entryHash_.ToByteVector();
    if (IsRoot()) return childrenHash_.ToByteVector();
    std::unique_ptr<BaseHash> digest = provider.CreateHash0();
    digest->Update(entryHash_.data(), entryHash_.size());
    digest->Update(childrenHash_.data(), childrenHash_.size());
    return digest->Final();
}

// After a change to a/x beside an untouched b, the root and a carry kDescendantChanged: the call
// enters a and x, while b returns at once and only its stored hash is read.
void SyncNode::UpdateHash(const SyncSecret* crypt, const HashProvider& provider) {
    if (!(flags_ & (kEntryHashStale | kDescendantChanged))) return;
    if (flags_ & kDescendantChanged) {
        if (children_.size() == 0) {
            childrenHash_.Clear();
        } else {
            std::unique_ptr<BaseHash> digest = provider.CreateHash0();
            const uint32_t count = children_.size();
            // Every child is read for its hash, mostly from memory no cache
            // holds: ask for the next ones early so that the waits overlap.
            constexpr uint32_t kAhead = 8;
            const auto ask = [this](uint32_t i) {
                const SyncNode* child = GetChild(i);
                __builtin_prefetch(&child->flags_);
                __builtin_prefetch(&child->entryHash_);
                __builtin_prefetch(&child->children_);
            };
            // With 20 children this asks for 0 to 7, and the main loop for 8 at i = 0 up to 19 at
            // i = 11; the bounds keep GetChild within the children.
            for (uint32_t i = 0; i < count && i < kAhead; ++i) ask(i);
            for (uint32_t i = 0; i < count; ++i) {
                if (i + kAhead < count) ask(i + kAhead);
                SyncNode* child = GetChild(i);
                child->UpdateHash(crypt, provider);
                // Most children are leaves, whose node hash is their entry
                // hash: it is fed as it lies.
                if (child->GetChildCount() == 0) {
                    // Has to give the same bytes as ComputeHash does for a childless node, or the
                    // two would disagree.
                    digest->Update(child->entryHash_.data(), child->entryHash_.size());
                    continue;
                }
                const ByteVector hash = child->ComputeHash(provider);
                digest->UpdateVector(hash);
            }
            childrenHash_.Assign(digest->Final());
        }
        ClearFlags(kDescendantChanged);
    }
    if (payload_ && (flags_ & kEntryHashStale)) {
        entryHash_.Assign(crypt ? payload_->CalcEncryptedEntryHash(crypt, provider)
                                : payload_->CalcEntryHash(provider));
        ClearFlags(kEntryHashStale);
    }
}

void SyncNode::CollectAncestors(std::deque<SyncNode*>& chain) {
    // Each node is inserted at the same position, in front of the one before, so the order is root
    // side first: for a/b/c a chain holding p becomes p, a, b, c. The root is left out.
    const size_t at = chain.size();
    for (SyncNode* node = this; node && !node->IsRoot(); node = node->GetParent())
        chain.insert(chain.begin() + static_cast<std::ptrdiff_t>(at), node);
}

// ---- paths -------------------------------------------------------------------------------

SyncFileEntryTree* SyncNode::GetTree() const {
    const SyncNode* root = GetRoot();
    if (!(root->own_ & kIsRootNode)) return nullptr;
    return static_cast<const SyncRootNode*>(root)->GetTree();
}

char SyncNode::GetTreeSeparator() const {
    const SyncNode* root = GetRoot();
    if (!(root->own_ & kIsRootNode)) return '/';
    return static_cast<const SyncRootNode*>(root)->GetSeparator();
}

// ---- walks -------------------------------------------------------------------------------

SyncNode::_iterator::_iterator(SyncNode* start) : start_(start), node_(start) {
    // Children come before their parent: a with children x and y gives x, y, a. The stack keeps
    // the child index for each level below the start.
    if (node_) DescendLeftmost();
    if (node_ && node_->IsRoot()) node_ = nullptr;
}

void SyncNode::_iterator::DescendLeftmost() {
    while (node_->GetChildCount() != 0) {
        stack_.push_back(0);
        node_ = node_->GetChild(0);
    }
}

SyncNode::_iterator& SyncNode::_iterator::operator++() {
    if (!node_) return *this;
    if (node_ == start_ || stack_.empty()) {
        node_ = nullptr;
        return *this;
    }
    SyncNode* parent = node_->GetParent();
    const uint32_t next = static_cast<uint32_t>(stack_.back()) + 1;
    if (next < parent->GetChildCount()) {
        stack_.back() = static_cast<int32_t>(next);
        node_ = parent->GetChild(next);
        DescendLeftmost();
        return *this;
    }
    stack_.pop_back();
    node_ = parent->IsRoot() ? nullptr : parent;
    return *this;
}

SyncNode::_d_iterator::_d_iterator(SyncNode* start) : _d_iterator(start, Filter()) {}

SyncNode::_d_iterator::_d_iterator(SyncNode* start, Filter filter)
    : node_(start), filter_(std::move(filter)) {
    // Parents come first here. A start below the root leaves stack_ empty, which is what keeps
    // operator++ from going on to its siblings.
    if (!node_ || !node_->IsRoot()) return;
    if (node_->GetChildCount() == 0) {
        node_ = nullptr;
        return;
    }
    // The walk of the whole tree starts at the root's first child; the
    // root's other children are reached as its siblings.
    stack_.push_back(0);
    node_ = node_->GetChild(0);
}

SyncNode::_d_iterator& SyncNode::_d_iterator::operator++() {
    if (!node_) return *this;
    if (node_->GetChildCount() != 0 && Accepts(node_)) {
        stack_.push_back(0);
        node_ = node_->GetChild(0);
        // A rejected first child falls through to the loop below, which tries its siblings; what
        // lies under a rejected node is skipped.
        if (Accepts(node_)) return *this;
    }
    while (!stack_.empty()) {
        SyncNode* parent = node_->GetParent();
        const uint32_t next = static_cast<uint32_t>(++stack_.back());
        if (next < parent->GetChildCount()) {
            node_ = parent->GetChild(next);
            if (Accepts(node_)) return *this;
            continue;
        }
        stack_.pop_back();
        // The parent was given before its children, so the loop looks for its next sibling instead
        // of returning it.
        node_ = parent;
    }
    node_ = nullptr;
    return *this;
}
