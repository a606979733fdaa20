#include "sync/fs/tree/sync_node.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "sync/core/hash_provider.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/mem_allocator.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/logging/pnlog.h"
#include "sync/util/benc_entity.h"

// ---- child array -------------------------------------------------------------------------

uint32_t SyncNodeArray::LowerBound(const char* name) const {
    uint32_t lo = 0;
    uint32_t hi = count_;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (strcmp(name, items_[mid]->GetName()) > 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

uint32_t SyncNodeArray::Find(const char* name) const {
    if (count_ == 0) return 0;
    // Most misses fall outside the range of names.
    if (strcmp(items_[0]->GetName(), name) > 0 || strcmp(items_[count_ - 1]->GetName(), name) < 0)
        return count_;
    const uint32_t at = LowerBound(name);
    return at < count_ && strcmp(items_[at]->GetName(), name) == 0 ? at : count_;
}

uint32_t SyncNodeArray::Insert(SyncNode* node, BaseAllocator* allocator) {
    if (count_ * sizeof(SyncNode*) == capacity_) {
        const uint32_t grown = capacity_ + kGrowth * sizeof(SyncNode*);
        void* storage = allocator ? allocator->Realloc(items_, grown) : std::realloc(items_, grown);
        HARD_ASSERT(storage != nullptr);
        items_ = static_cast<SyncNode**>(storage);
        capacity_ = grown;
    }
    const uint32_t at = LowerBound(node->GetName());
    if (at < count_ && strcmp(items_[at]->GetName(), node->GetName()) == 0) {
        SOFT_ASSERT(false);
        return at;
    }
    memmove(items_ + at + 1, items_ + at, (count_ - at) * sizeof(SyncNode*));
    items_[at] = node;
    ++count_;
    return at;
}

void SyncNodeArray::RemoveAt(uint32_t index) {
    if (index >= count_) return;
    memmove(items_ + index, items_ + index + 1, (count_ - index - 1) * sizeof(SyncNode*));
    --count_;
}

void SyncNodeArray::ReleaseStorage(BaseAllocator* allocator) {
    if (allocator)
        allocator->Free(items_);
    else
        std::free(items_);
    items_ = nullptr;
    count_ = 0;
    capacity_ = 0;
}

// ---- construction ------------------------------------------------------------------------

SyncNode::SyncNode(SyncNode* parent, const std::string& name) : parent_(parent) {
    name_ = CopyText(name.data(), name.size());
}

SyncNode::SyncNode(SyncNode* parent, const char* name, BaseAllocator* allocator)
    : parent_(parent), allocator_(allocator) {
    name_ = CopyText(name, strlen(name));
}

SyncNode::SyncNode(const std::string& folderPath, BaseAllocator* allocator)
    : allocator_(allocator), own_(kIsRootNode) {
    name_ = CopyText(folderPath.data(), folderPath.size());
}

SyncNode* SyncNode::Create(SyncNode* parent, const char* name, BaseAllocator* allocator) {
    SyncNode* node = allocator ? new (allocator->Alloc(sizeof(SyncNode)))
                                     SyncNode(parent, name, allocator)
                               : new SyncNode(parent, name, nullptr);
    node->own_ |= kMadeByCreate;
    return node;
}

void SyncNode::Destroy(SyncNode* node) {
    if (!node) return;
    BaseAllocator* allocator = node->allocator_;
    if (allocator && (node->own_ & kMadeByCreate)) {
        node->~SyncNode();
        allocator->Free(node);
    } else {
        delete node;
    }
}

SyncNode::~SyncNode() {
    if (entry_ && entry_->GetEncryptedNode() == this) {
        // The encrypted tree only borrows its entries.
        entry_->SetEncryptedNode(nullptr);
        entry_ = nullptr;
    }
    SetChanged();
    Unlink();
    FreeText(name_);
    FreeText(nameOnDisk_);
    DestroyEntry();
    DestroyChildren();
}

void SyncNode::DestroyChildren() {
    for (uint32_t i = 0; i < children_.size(); ++i) Destroy(children_[i]);
    children_.ReleaseStorage(allocator_);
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
    SyncFileEntry* entry = entry_;
    if (!entry) return;
    entry_ = nullptr;
    if (own_ & kBorrowsEntry) return;
    // A node of the encrypted tree that borrows the entry must not keep it.
    if (SyncNode* borrower = entry->GetEncryptedNode()) {
        borrower->entry_ = nullptr;
        entry->SetEncryptedNode(nullptr);
    }
    if ((own_ & kEntryInAllocator) && allocator_) {
        entry->~SyncFileEntry();
        allocator_->Free(entry);
    } else {
        delete entry;
    }
}

char* SyncNode::CopyText(const char* text, size_t length) const {
    void* storage = allocator_ ? allocator_->Alloc(length + 1) : std::malloc(length + 1);
    HARD_ASSERT(storage != nullptr);
    char* copy = static_cast<char*>(storage);
    memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

void SyncNode::FreeText(char* text) const {
    if (allocator_)
        allocator_->Free(text);
    else
        std::free(text);
}

// ---- names and entry ---------------------------------------------------------------------

void SyncNode::SetName(const std::string& name) {
    char* copy = CopyText(name.data(), name.size());
    FreeText(name_);
    name_ = copy;
}

void SyncNode::SetNameOnDisk(const std::string& name) {
    char* copy = name.empty() ? nullptr : CopyText(name.data(), name.size());
    FreeText(nameOnDisk_);
    nameOnDisk_ = copy;
    if (copy) {
        if (SyncFileEntryTree* tree = GetTree()) tree->hasNamesOnDisk_ = true;
    }
}

void SyncNode::SetEntry(SyncFileEntry* entry) {
    entry_ = entry;
    own_ = static_cast<uint8_t>(own_ & ~(kEntryInAllocator | kBorrowsEntry));
}

void SyncNode::SetOwnedEntry(SyncFileEntry* entry, bool inAllocator) {
    entry_ = entry;
    own_ = static_cast<uint8_t>(own_ & ~(kEntryInAllocator | kBorrowsEntry));
    if (inAllocator) own_ |= kEntryInAllocator;
}

void SyncNode::SetBorrowedEntry(SyncFileEntry* entry) {
    entry_ = entry;
    own_ = static_cast<uint8_t>((own_ & ~kEntryInAllocator) | kBorrowsEntry);
}

SyncFileEntry* SyncNode::ReleaseEntry() {
    SyncFileEntry* entry = entry_;
    entry_ = nullptr;
    return entry;
}

SyncNode* SyncNode::FindChild(const char* name) const {
    const uint32_t at = children_.Find(name);
    return at < children_.size() ? children_[at] : nullptr;
}

// ---- marks -------------------------------------------------------------------------------

void SyncNode::SetChanged() {
    if ((flags_ & (kEntryHashStale | kAvailabilityStale)) == (kEntryHashStale | kAvailabilityStale))
        return;
    flags_ |= kEntryHashStale | kAvailabilityStale;
    for (SyncNode* up = parent_; up; up = up->parent_)
        up->flags_ |= kDescendantChanged | kAvailabilityStale;
}

void SyncNode::SetHash(const ByteVector& hash) {
    entryHash_.Assign(hash);
    flags_ = static_cast<uint8_t>((flags_ & ~kEntryHashStale) | kAvailabilityStale);
    for (SyncNode* up = parent_; up; up = up->parent_)
        up->flags_ |= kDescendantChanged | kAvailabilityStale;
}

void SyncNode::SetHashDirty(bool on) {
    if (((flags_ & kAvailabilityStale) != 0) == on) return;
    if (!on) {
        flags_ = static_cast<uint8_t>(flags_ & ~kAvailabilityStale);
        return;
    }
    for (SyncNode* node = this; node; node = node->parent_) node->flags_ |= kAvailabilityStale;
}

// ---- hashes ------------------------------------------------------------------------------

ByteVector SyncNode::ComputeHash(const HashProvider& provider) const {
    if (children_.size() == 0) return entryHash_.ToByteVector();
    if (IsRoot()) return childrenHash_.ToByteVector();
    std::unique_ptr<BaseHash> digest = provider.CreateHash0();
    digest->Update(entryHash_.data(), entryHash_.size());
    digest->Update(childrenHash_.data(), childrenHash_.size());
    return digest->Final();
}

void SyncNode::UpdateHash(const SyncSecret* crypt, const HashProvider& provider) {
    if (!(flags_ & (kEntryHashStale | kDescendantChanged))) return;
    if (flags_ & kDescendantChanged) {
        if (children_.size() == 0) {
            childrenHash_.Clear();
        } else {
            std::unique_ptr<BaseHash> digest = provider.CreateHash0();
            for (uint32_t i = 0; i < children_.size(); ++i) {
                SyncNode* child = children_[i];
                child->UpdateHash(crypt, provider);
                const ByteVector hash = child->ComputeHash(provider);
                digest->UpdateVector(hash);
            }
            childrenHash_.Assign(digest->Final());
        }
        ClearFlags(kDescendantChanged);
    }
    if (entry_ && (flags_ & kEntryHashStale)) {
        BencodedDict main;
        entry_->SerializeMain(main, crypt != nullptr, crypt);
        std::unique_ptr<BaseHash> digest = provider.CreateHash0();
        digest->UpdateVector(BencEntity::SerializeToByteVector(main));
        entryHash_.Assign(digest->Final());
        ClearFlags(kEntryHashStale);
    }
}

void SyncNode::CollectAncestors(std::deque<SyncNode*>& chain) {
    const size_t at = chain.size();
    for (SyncNode* node = this; node && !node->IsRoot(); node = node->parent_)
        chain.insert(chain.begin() + static_cast<std::ptrdiff_t>(at), node);
}

// ---- paths -------------------------------------------------------------------------------

const SyncNode* SyncNode::GetRoot() const {
    const SyncNode* node = this;
    while (node->parent_) node = node->parent_;
    return node;
}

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

std::string SyncNode::GetPath(char separator) const {
    std::vector<const SyncNode*> chain;
    for (const SyncNode* node = this; node->parent_; node = node->parent_) chain.push_back(node);
    std::string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (it != chain.rbegin()) path += separator;
        path += (*it)->GetName();
    }
    return path;
}

std::string SyncNode::GetDiskPath() const {
    std::vector<const SyncNode*> chain;
    const SyncNode* node = this;
    for (; node->parent_; node = node->parent_) chain.push_back(node);
    std::string path = node->GetName();
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        path += '/';
        path += (*it)->nameOnDisk_ ? (*it)->nameOnDisk_ : (*it)->GetName();
    }
    return path;
}

// ---- walks -------------------------------------------------------------------------------

SyncNode::_iterator::_iterator(SyncNode* start) : start_(start), node_(start) {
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
        node_ = parent;
    }
    node_ = nullptr;
    return *this;
}
