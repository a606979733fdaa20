#include "sync/fs/tree/sync_node.h"

#include <vector>

#include "sync/fs/sync_file_entry.h"

SyncNode::SyncNode(SyncNode* parent, const std::string& name) : parent_(parent), name_(name) {}

SyncNode::SyncNode(const std::string& folderPath, char separator)
    : name_(folderPath), separator_(separator ? separator : '/') {}

SyncNode::~SyncNode() {
    SetChanged();
    if (!entry_) return;
    // The encrypted tree only borrows its entries.
    if (entry_->GetEncryptedNode() == this) {
        entry_->SetEncryptedNode(nullptr);
        return;
    }
    delete entry_;
}

SyncFileEntry* SyncNode::ReleaseEntry() {
    SyncFileEntry* entry = entry_;
    entry_ = nullptr;
    return entry;
}

void SyncNode::SetChanged() {
    if ((flags_ & (kEntryHashStale | kAvailabilityStale)) == (kEntryHashStale | kAvailabilityStale))
        return;
    flags_ |= kEntryHashStale | kAvailabilityStale;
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

const SyncNode* SyncNode::GetRoot() const {
    const SyncNode* node = this;
    while (node->parent_) node = node->parent_;
    return node;
}

char SyncNode::GetTreeSeparator() const {
    return GetRoot()->separator_;
}

std::string SyncNode::GetPath(char separator) const {
    std::vector<const SyncNode*> chain;
    for (const SyncNode* node = this; node->parent_; node = node->parent_) chain.push_back(node);
    std::string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (it != chain.rbegin()) path += separator;
        path += (*it)->name_;
    }
    return path;
}

std::string SyncNode::GetDiskPath() const {
    std::vector<const SyncNode*> chain;
    const SyncNode* node = this;
    for (; node->parent_; node = node->parent_) chain.push_back(node);
    std::string path = node->name_;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        path += '/';
        path += (*it)->nameOnDisk_.empty() ? (*it)->name_ : (*it)->nameOnDisk_;
    }
    return path;
}
