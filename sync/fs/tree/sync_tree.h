// The node machinery every tree of the system shares: one node per path
// component, children kept sorted by name in a pointer array, names (and the
// spelling a component really has on disk) as plain NUL-terminated strings,
// and one owned payload per node. The folder tree holds file entries, the
// trash tree its deleted-file records, the decryptor's tree output paths.
//
// Memory: a tree made with an allocator puts its nodes, names, child arrays
// and payloads into it and drops them in bulk with the tree; without one,
// nodes and payloads come from `new` and names from malloc. A node with an
// allocator always lives in it, so that it can be destroyed without knowing
// who made it.
//
// Children are ordered by plain byte comparison of their names (strcmp, so
// "A" < "B" < "a" < "b"); names are unique among the children of a node, and
// every walk over a tree is the same on every device.
//
// Threads: no lock; a tree is used by one thread at a time under its owner's
// discipline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "sync/fs/tree/mem_allocator.h"
#include "sync/logging/pnlog.h"
#include "sync/util/files/cloud_path.h"
#include "sync/util/files/path_vector.h"

template <typename T>
class SyncNodeBase;
template <typename T>
class SyncTree;

namespace sync_tree {

// A copy of the text in the allocator's memory (malloc without one).
inline char* CopyText(BaseAllocator* allocator, const char* text, size_t length) {
    void* storage = allocator ? allocator->Alloc(length + 1) : std::malloc(length + 1);
    HARD_ASSERT(storage != nullptr);
    char* copy = static_cast<char*>(storage);
    if (length) memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

inline void FreeText(BaseAllocator* allocator, char* text) {
    if (allocator)
        allocator->Free(text);
    else
        std::free(text);
}

// An object in the allocator's memory (the general heap without one).
template <typename U, typename... Args>
U* NewObject(BaseAllocator* allocator, Args&&... args) {
    if (!allocator) return new U(std::forward<Args>(args)...);
    return new (allocator->Alloc(sizeof(U))) U(std::forward<Args>(args)...);
}

// The counterpart of NewObject with the same allocator; U may be a base
// with a virtual destructor.
template <typename U>
void DeleteObject(BaseAllocator* allocator, U* object) {
    if (!object) return;
    if (!allocator) {
        delete object;
        return;
    }
    object->~U();
    allocator->Free(object);
}

}  // namespace sync_tree

// The sorted child array of a node; the node owns the children it holds.
template <typename T>
class SyncNodeArray {
public:
    using Node = SyncNodeBase<T>;
    // Room is added 16 pointers at a time.
    static constexpr uint32_t kGrowth = 16;

    uint32_t size() const { return count_; }
    // Bytes of pointer storage.
    uint32_t capacity() const { return capacity_; }
    Node* operator[](uint32_t index) const { return items_[index]; }

    // The index of the child with exactly this name, or size() when there is
    // none. Most misses fall outside the range of names and cost two compares.
    uint32_t Find(const char* name) const {
        if (count_ == 0) return 0;
        if (strcmp(items_[0]->GetName(), name) > 0 ||
            strcmp(items_[count_ - 1]->GetName(), name) < 0)
            return count_;
        const uint32_t at = LowerBound(name);
        return at < count_ && strcmp(items_[at]->GetName(), name) == 0 ? at : count_;
    }

    // The child with exactly this name; null when there is none, with `at`
    // set to the index where it belongs. Children often arrive in name order:
    // the end is then the place, found with one compare.
    Node* Place(const char* name, uint32_t* at) const {
        if (count_ == 0 || strcmp(items_[count_ - 1]->GetName(), name) < 0) {
            *at = count_;
            return nullptr;
        }
        *at = LowerBound(name);
        return *at < count_ && strcmp(items_[*at]->GetName(), name) == 0 ? items_[*at] : nullptr;
    }

    // Puts the child at its sorted place and answers its index. A child of
    // the same name already there is a soft assertion: the array is left as
    // it was and the existing child's index answered.
    uint32_t Insert(Node* node, BaseAllocator* allocator) {
        uint32_t at = 0;
        if (Place(node->GetName(), &at)) {
            SOFT_ASSERT(false);
            return at;
        }
        InsertAt(at, node, allocator);
        return at;
    }

    // The same at an index Place answered for the node's name.
    void InsertAt(uint32_t at, Node* node, BaseAllocator* allocator) {
        if (count_ * sizeof(Node*) == capacity_) {
            const uint32_t grown = capacity_ + kGrowth * sizeof(Node*);
            void* storage =
                allocator ? allocator->Realloc(items_, grown) : std::realloc(items_, grown);
            HARD_ASSERT(storage != nullptr);
            items_ = static_cast<Node**>(storage);
            capacity_ = grown;
        }
        memmove(items_ + at + 1, items_ + at, (count_ - at) * sizeof(Node*));
        items_[at] = node;
        ++count_;
    }

    // Closes the gap; the storage never shrinks.
    void RemoveAt(uint32_t index) {
        if (index >= count_) return;
        memmove(items_ + index, items_ + index + 1, (count_ - index - 1) * sizeof(Node*));
        --count_;
    }

    void ReleaseStorage(BaseAllocator* allocator) {
        if (allocator)
            allocator->Free(items_);
        else
            std::free(items_);
        items_ = nullptr;
        count_ = 0;
        capacity_ = 0;
    }

private:
    uint32_t LowerBound(const char* name) const {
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

    Node** items_ = nullptr;
    uint32_t count_ = 0;
    uint32_t capacity_ = 0;
};

template <typename T>
class SyncNodeBase {
public:
    using Payload = T;

    // The node is not linked into the parent's children: its tree (or its
    // creator) does that. With an allocator the node must live in it.
    SyncNodeBase(SyncNodeBase* parent, const char* name, size_t length, BaseAllocator* allocator)
        : parent_(parent), allocator_(allocator) {
        name_ = sync_tree::CopyText(allocator_, name, length);
    }
    virtual ~SyncNodeBase() {
        sync_tree::FreeText(allocator_, name_);
        sync_tree::FreeText(allocator_, nameOnDisk_);
        name_ = nameOnDisk_ = nullptr;
        DestroyPayload();
        DestroyChildren();
    }
    SyncNodeBase(const SyncNodeBase&) = delete;
    SyncNodeBase& operator=(const SyncNodeBase&) = delete;

    // Destroys a node, its payload and its subtree, freeing the node where
    // it lives.
    static void Destroy(SyncNodeBase* node) {
        if (node) sync_tree::DeleteObject(node->allocator_, node);
    }

    SyncNodeBase* GetParent() const { return parent_; }
    bool IsRoot() const { return parent_ == nullptr; }
    // Never null.
    const char* GetName() const { return name_ ? name_ : ""; }
    // A node's name is its key among its siblings: rename only nodes that
    // are not in a child array (or re-insert them).
    void SetName(const std::string& name) {
        char* copy = sync_tree::CopyText(allocator_, name.data(), name.size());
        sync_tree::FreeText(allocator_, name_);
        name_ = copy;
    }
    // The component's spelling on disk, or null when it is the name.
    const char* GetNameOnDisk() const { return nameOnDisk_; }
    // The component as the disk spells it: its own spelling, else its name.
    const char* GetSpellingOnDisk() const { return nameOnDisk_ ? nameOnDisk_ : GetName(); }
    // An empty text removes the separate spelling.
    virtual void SetNameOnDisk(const std::string& name) {
        char* copy =
            name.empty() ? nullptr : sync_tree::CopyText(allocator_, name.data(), name.size());
        sync_tree::FreeText(allocator_, nameOnDisk_);
        nameOnDisk_ = copy;
    }

    T* GetPayload() const { return payload_; }
    // Takes the payload, which must come from the node's allocator (`new`
    // without one: see SyncTree::NewPayload); a different one held before is
    // destroyed.
    void SetPayload(T* payload) {
        if (payload_ != payload) DestroyPayload();
        payload_ = payload;
    }
    // Gives the payload up without destroying it.
    T* ReleasePayload() { return std::exchange(payload_, nullptr); }
    void DestroyPayload() { sync_tree::DeleteObject(allocator_, std::exchange(payload_, nullptr)); }

    const SyncNodeArray<T>& Children() const { return children_; }
    uint32_t GetChildCount() const { return children_.size(); }
    SyncNodeBase* GetChild(uint32_t index) const { return children_[index]; }
    uint32_t FindChildIndex(const char* name) const { return children_.Find(name); }
    SyncNodeBase* FindChild(const char* name) const {
        const uint32_t at = children_.Find(name);
        return at < children_.size() ? children_[at] : nullptr;
    }
    // Links a child made for this node into the sorted array; a duplicate
    // name is a soft assertion and leaves the array unchanged.
    uint32_t InsertChild(SyncNodeBase* child) { return children_.Insert(child, allocator_); }
    BaseAllocator* GetAllocator() const { return allocator_; }

    const SyncNodeBase* GetRoot() const {
        const SyncNodeBase* node = this;
        while (node->parent_) node = node->parent_;
        return node;
    }

    // The names below the root joined with the separator (0 stands for '/'),
    // without a leading one; empty for the root.
    std::string GetPath(char separator) const {
        if (!separator) separator = '/';
        size_t length = 0;
        const SyncNodeBase* node = this;
        for (; node->parent_; node = node->parent_) length += strlen(node->name_) + 1;
        if (length == 0) return std::string();
        std::string path(length - 1, separator);
        size_t end = path.size();
        for (node = this; node->parent_; node = node->parent_) {
            const size_t n = strlen(node->name_);
            end -= n;
            memcpy(&path[end], node->name_, n);
            if (end) --end;  // the separator before it is already there
        }
        return path;
    }
    // The root's name, then each component's spelling on disk (its name
    // when it has none), joined with '/'.
    std::string GetDiskPath() const {
        std::vector<const SyncNodeBase*> chain;
        const SyncNodeBase* node = this;
        for (; node->parent_; node = node->parent_) chain.push_back(node);
        std::string path = node->GetName();
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            if (path.empty() || path.back() != '/') path += '/';
            path += (*it)->nameOnDisk_ ? (*it)->nameOnDisk_ : (*it)->GetName();
        }
        return path;
    }

protected:
    // Children go before the rest of a derived node when the derived node
    // needs its own parts while they are destroyed.
    void DestroyChildren() {
        for (uint32_t i = 0; i < children_.size(); ++i) Destroy(children_[i]);
        children_.ReleaseStorage(allocator_);
    }
    void RemoveChildAt(uint32_t index) { children_.RemoveAt(index); }

    SyncNodeBase* parent_ = nullptr;
    SyncNodeArray<T> children_;
    BaseAllocator* allocator_ = nullptr;
    char* name_ = nullptr;
    char* nameOnDisk_ = nullptr;
    T* payload_ = nullptr;

private:
    template <typename>
    friend class SyncTree;
};

// A tree of nodes with payloads of type T. Derived trees make their own kind
// of nodes (MakeNode, CreateRoot) and keep their own counts (RemoveNode).
template <typename T>
class SyncTree {
public:
    using Node = SyncNodeBase<T>;

    // separator: where path texts are split (0 stands for '/'). The tree
    // owns the allocator; without one it uses the general heap.
    explicit SyncTree(char separator, std::unique_ptr<BaseAllocator> allocator = nullptr)
        : separator_(separator ? separator : '/'), allocator_(std::move(allocator)) {}
    // Removes the node with its subtree and payloads; the root empties the tree.
    virtual void RemoveNode(Node* node) {
        if (!node) return;
        if (node == root_) {
            Node::Destroy(root_);
            root_ = nullptr;
            return;
        }
        Node* parent = node->GetParent();
        const uint32_t at = parent->FindChildIndex(node->GetName());
        if (at < parent->GetChildCount() && parent->GetChild(at) == node) parent->RemoveChildAt(at);
        Node::Destroy(node);
    }
    // Once, on a new tree: the root, named by `name` (an absolute path, or
    // any text the owner gives it).
    virtual void CreateRoot(const std::string& name) {
        HARD_ASSERT(!root_);
        root_ = sync_tree::NewObject<Node>(allocator_.get(), nullptr, name.data(), name.size(),
                                           allocator_.get());
    }
    virtual ~SyncTree() {
        // Every block goes with the chunks: freeing them one by one is wasted work.
        DiscardAllocations();
        DestroyRoot();
        allocator_.reset();
    }
    SyncTree(const SyncTree&) = delete;
    SyncTree& operator=(const SyncTree&) = delete;

    Node* GetRoot() const { return root_; }
    char GetSeparator() const { return separator_; }
    // Set the first time a node of the tree was given an on-disk name.
    bool HasNamesOnDisk() const { return hasNamesOnDisk_; }
    BaseAllocator* GetAllocator() const { return allocator_.get(); }

    // A payload in the memory the tree's nodes destroy it from.
    template <typename... Args>
    T* NewPayload(Args&&... args) const {
        return sync_tree::NewObject<T>(allocator_.get(), std::forward<Args>(args)...);
    }
    // A payload made by NewPayload that no node took.
    void DeletePayload(T* payload) const { sync_tree::DeleteObject(allocator_.get(), payload); }
    // Room for one payload that is made later, possibly on another thread,
    // with placement new; once made it is owned as one from NewPayload.
    // FreePayloadStorage gives back room in which none was made.
    void* NewPayloadStorage() const {
        return allocator_ ? allocator_->Alloc(sizeof(T)) : ::operator new(sizeof(T));
    }
    void FreePayloadStorage(void* storage) const {
        if (allocator_)
            allocator_->Free(storage);
        else
            ::operator delete(storage);
    }

    // Walks the path from the root, making every missing node, and gives
    // the last node the payload (made by NewPayload); a node that exists
    // without one just receives it. Null, with the payload still the
    // caller's, when there is no root, the path is empty or holds a
    // component that is no name ("", ".", "..", one with a separator), or
    // the last node holds a payload already.
    Node* AddNode(const PathVector& path, T* payload) {
        Node* node = WalkCreating(path);
        if (!node || node->GetPayload()) return nullptr;
        node->payload_ = payload;
        return node;
    }
    // The node at the path, or null when a component is missing; the empty
    // path is the root.
    Node* LookupNode(const PathVector& path) const {
        Node* node = root_;
        for (size_t i = 0; node && i < path.size(); ++i) node = node->FindChild(path[i].c_str());
        return node;
    }
    // The same for a text split with the tree's separator (empty components
    // are skipped).
    Node* LookupNode(const std::string& path) const {
        if (IsCloudPath(path.c_str())) return LookupNode(Split(path));
        // Split in place: lookups come by the million, a PathVector each
        // would cost more than the walk.
        const char* at = path.c_str();
        const char* const end = at + strlen(at);
        std::string name;
        Node* node = root_;
        while (node && at < end) {
            const char* stop = static_cast<const char*>(memchr(at, separator_, end - at));
            if (!stop) stop = end;
            if (stop > at) {
                name.assign(at, stop);
                node = node->FindChild(name.c_str());
            }
            at = stop + 1;
        }
        return node;
    }
    // The payload at the path; null when a component is missing.
    T* FindNode(const std::string& path) const {
        Node* node = LookupNode(path);
        return node ? node->GetPayload() : nullptr;
    }
    // Gives the node its on-disk spelling and remembers that the tree has one.
    void SetNameOnDisk(Node* node, const std::string& name) {
        node->SetNameOnDisk(name);
        if (!name.empty()) hasNamesOnDisk_ = true;
    }

    // A component the tree accepts as a node name.
    static bool IsValidName(const std::string& name, char separator) {
        if (name.empty() || name == "." || name == "..") return false;
        if (name.find('/') != std::string::npos) return false;
        if (separator && name.find(separator) != std::string::npos) return false;
        return name.find('\0') == std::string::npos;
    }

protected:
    // A new child of `parent` named `name`, not linked yet.
    virtual Node* MakeNode(Node* parent, const char* name, size_t length) {
        return sync_tree::NewObject<Node>(allocator_.get(), parent, name, length, allocator_.get());
    }
    // The child named `name`, made and linked into the parent when missing.
    Node* GetOrCreateChild(Node* parent, const char* name, size_t length) {
        uint32_t at = 0;
        if (Node* child = parent->children_.Place(name, &at)) return child;
        Node* node = MakeNode(parent, name, length);
        parent->children_.InsertAt(at, node, parent->allocator_);
        return node;
    }
    // The node at the path, making the missing ones; null for a path that
    // is empty or holds a component that is no name, or without a root.
    Node* WalkCreating(const PathVector& path) {
        if (!root_ || path.empty()) return nullptr;
        for (const std::string& name : path)
            if (!IsValidName(name, separator_)) return nullptr;
        Node* node = root_;
        for (const std::string& name : path)
            node = GetOrCreateChild(node, name.c_str(), name.size());
        return node;
    }
    PathVector Split(const std::string& path) const { return PathVector(path, separator_); }
    void DestroyRoot() {
        Node::Destroy(root_);
        root_ = nullptr;
    }
    void SetHasNamesOnDisk() { hasNamesOnDisk_ = true; }
    // Before a derived tree destroys its nodes itself: the chunks are about
    // to go anyway, so frees become no-ops.
    void DiscardAllocations() {
        if (allocator_) allocator_->SetDiscarding(true);
    }

    char separator_;
    bool hasNamesOnDisk_ = false;
    Node* root_ = nullptr;
    std::unique_ptr<BaseAllocator> allocator_;
};
