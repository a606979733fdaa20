/*
 * Holds a folder's entries as a tree of names whose nodes are also chained on a list in creation
 * order. Insert and the adoption methods check the path, walk to its parent folder, find or make
 * the last node and hand it the entry; missing folders in between are not made. MakeNode marks the
 * ancestors stale, and such marks later tell UpdateHashes which branches to hash again and
 * GetAvailabilityInfo whether its cached records still hold. CreateRoot has to come first, and the
 * hashes must be brought up to date before RecordState, which stores treeHash_ as last computed.
 */
#include "sync/fs/tree/sync_file_entry_tree.h"

#include <algorithm>
#include <new>
#include <vector>

#include "sync/fs/availability_records.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/keys/hash_provider.h"
#include "sync/logging/pnlog.h"
#include "sync/util/benc_entity.h"
#include "sync/util/net/peer_version.h"
#include "sync/util/strfmt.h"
#include "sync/util/string/string_util.h"

namespace {

SyncNode* WalkNames(SyncNode* node, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        if (!node) return nullptr;
        node = node->FindChild(name.c_str());
    }
    return node;
}

}  // namespace

SyncFileEntryTree::SyncFileEntryTree(const HashProvider* provider,
                                     std::shared_ptr<TransferSettings> settings, char separator,
                                     Memory memory)
    : SyncTree(separator,
               memory == Memory::kAllocator ? std::make_unique<TreeAllocator>() : nullptr),
      provider_(provider),
      settings_(std::move(settings)) {
    // The history starts with one state whose hash is empty, equal to the still empty treeHash_,
    // so RecordState adds nothing until a hash has been computed.
    states_.emplace_back();
}

// The root is destroyed here and not left to the base class, whose destructor runs after this
// class's members are gone: SyncNode::Unlink still reads and moves tail_ through the tree while
// nodes go.
SyncFileEntryTree::~SyncFileEntryTree() {
    // Every block goes with the chunks: freeing them one by one is wasted work.
    DiscardAllocations();
    states_.clear();
    for (auto& record : availability_) record.reset();
    treeHash_.clear();
    settings_.reset();
    // The nodes go while they can still reach this tree.
    DestroyRoot();
    tail_ = nullptr;
}

void SyncFileEntryTree::SetChunkSize(size_t bytes) {
    if (allocator_) allocator_->SetChunkSize(bytes);
}

void SyncFileEntryTree::CreateRoot(const std::string& folder_path) {
    HARD_ASSERT(!root_ && (!allocator_ || allocator_->GetChunkCount() == 0));
    if (allocator_) {
        void* storage = allocator_->Alloc(sizeof(SyncRootNode));
        root_ = new (storage) SyncRootNode(folder_path, separator_, allocator_.get(), this);
    } else {
        root_ = new SyncRootNode(folder_path, separator_, nullptr, this);
    }
    // The root heads the node list, so MakeNode has a tail to append to without testing for null.
    tail_ = GetRoot();
}

void SyncFileEntryTree::SetRootPath(const std::string& folder_path) {
    if (root_) root_->SetName(folder_path);
}

// All components are checked before the first lookup, the last one included, since the callers
// create a node from it. For a/b/c the loop steps through a and b and returns b; a single
// component returns the root.
SyncNode* SyncFileEntryTree::WalkToParent(const PathVector& path) const {
    if (!root_ || path.empty()) return nullptr;
    for (const std::string& name : path)
        if (!IsValidName(name, separator_)) return nullptr;
    SyncNode* node = GetRoot();
    for (size_t i = 0; i + 1 < path.size() && node; ++i) node = node->FindChild(path[i].c_str());
    return node;
}

SyncNode* SyncFileEntryTree::GetOrCreateChild(SyncNode* parent, const std::string& name) {
    return static_cast<SyncNode*>(SyncTree::GetOrCreateChild(parent, name.data(), name.size()));
}

SyncFileEntryTree::Node* SyncFileEntryTree::MakeNode(Node* parent, const char* name,
                                                     size_t length) {
    SyncNode* node =
        SyncNode::Create(static_cast<SyncNode*>(parent), name, length, allocator_.get());
    // A node is born stale, and a stale node takes its ancestors' marks as
    // made: they are made here, or a tree whose root was hashed before would
    // never hash the new node, and its root hash would stay as it was.
    for (SyncNode* up = static_cast<SyncNode*>(parent); up; up = up->GetParent())
        up->SetFlags(SyncNode::kDescendantChanged | SyncNode::kAvailabilityStale);
    tail_->next_ = node;
    node->prev_ = tail_;
    tail_ = node;
    return node;
}

SyncFileEntry* SyncFileEntryTree::Insert(const SyncFileEntry& entry) {
    // A detached entry's own path serves as it is; a bound one's is built.
    PathVector built;
    const PathVector* path = entry.GetNode() ? nullptr : entry.GetOwnPathVector();
    if (!path) {
        built = entry.GetPathVector();
        path = &built;
    }
    SyncNode* parent = WalkToParent(*path);
    if (!parent) {
        LogMessage(LOG_FS, "SyncFileEntryTree: no place for \"%s\"", path->ToString().c_str());
        return nullptr;
    }
    return AttachEntry(GetOrCreateChild(parent, path->back()), entry);
}

SyncFileEntry* SyncFileEntryTree::AttachEntry(SyncNode* node, const SyncFileEntry& entry) {
    if (entry.GetTime() > newestEntryTime_) newestEntryTime_ = entry.GetTime();
    // An entry already here is overwritten in place, so pointers to it stay valid, and neither the
    // serial counter nor nodeCount_ moves.
    if (SyncFileEntry* held = node->GetEntry()) {
        *held = entry;
        return held;
    }
    SyncFileEntry* made = allocator_ ? new (allocator_->Alloc(sizeof(SyncFileEntry)))
                                           SyncFileEntry(node, entry)
                                     : new SyncFileEntry(node, entry);
    node->SetOwnedEntry(made, allocator_ != nullptr);
    made->SetSerial(static_cast<int32_t>(nextSerial_++));
    ++nodeCount_;
    return made;
}

bool SyncFileEntryTree::AdoptEntry(SyncFileEntry* entry) {
    return Adopt(entry, false, false);
}

bool SyncFileEntryTree::AdoptStoredEntry(SyncFileEntry* entry) {
    return Adopt(entry, true, false);
}

// The entry has to come from the same place as the tree's own: the allocator when there is one,
// the heap otherwise, because that is how the node will release it.
bool SyncFileEntryTree::AdoptStoredPayload(SyncFileEntry* entry) {
    return Adopt(entry, true, allocator_ != nullptr);
}

// Resumes from the folders shared with the previous row. After a/b/x the walk holds a and b; for
// a/c/y one name matches, so the search starts at the node for a and looks up only c. The kept
// nodes are plain pointers, so removing one of them during the pass would leave it dangling.
bool SyncFileEntryTree::AdoptStoredPayload(SyncFileEntry* entry,
                                           const std::vector<std::string_view>& names,
                                           StoredWalk& walk) {
    if (!root_ || names.empty()) return false;
    const size_t depth = names.size() - 1;
    size_t same = 0;
    const size_t known = std::min(walk.depth_, depth);
    while (same < known && walk.names_[same] == names[same]) ++same;
    // Cut back to the shared part before searching, so that a return halfway leaves only levels
    // that were really found; each further level counts once its node is known.
    walk.depth_ = same;
    SyncNode* parent = same ? walk.nodes_[same - 1] : GetRoot();
    for (size_t i = same; i < depth; ++i) {
        if (walk.names_.size() <= i) {
            walk.names_.emplace_back();
            walk.nodes_.push_back(nullptr);
        }
        std::string& name = walk.names_[i];
        name.assign(names[i]);
        // A parent folder whose own record was damaged or left out leaves
        // its children out too: an expected outcome here.
        if (!IsValidName(name, separator_)) return false;
        parent = parent->FindChild(name.c_str());
        if (!parent) return false;
        walk.nodes_[i] = parent;
        walk.depth_ = i + 1;
    }
    walk.last_.assign(names[depth]);
    if (!IsValidName(walk.last_, separator_)) return false;
    SyncNode* node = GetOrCreateChild(parent, walk.last_);
    // A second record for one path is refused: the first entry stays, and the caller still owns
    // this one.
    if (node->GetEntry()) {
        SOFT_ASSERT(false);
        return false;
    }
    PlaceAdopted(entry, node, allocator_ != nullptr);
    return true;
}

void SyncFileEntryTree::PlaceAdopted(SyncFileEntry* entry, SyncNode* node, bool in_allocator) {
    entry->SetNode(node);
    node->SetOwnedEntry(entry, in_allocator);
    node->SetChanged();
    entry->SetSerial(static_cast<int32_t>(nextSerial_++));
    ++nodeCount_;
}

// The path may point into the entry itself, so its last use has to come before own_path is
// emptied. On false the entry has not been changed and remains the caller's.
bool SyncFileEntryTree::Adopt(SyncFileEntry* entry, bool parent_may_be_missing, bool in_allocator) {
    // A read entry's own path serves as it is until it is dropped below.
    PathVector built;
    const PathVector* path = entry->GetOwnPathVector();
    if (!path) {
        built = entry->GetPathVector();
        path = &built;
    }
    SyncNode* parent = WalkToParent(*path);
    if (!parent) {
        SOFT_ASSERT(parent_may_be_missing);
        return false;
    }
    SyncNode* node = GetOrCreateChild(parent, path->back());
    if (node->GetEntry()) {
        SOFT_ASSERT(false);
        return false;
    }

    // The entry takes its names from the node from now on; what it kept of
    // its own path goes, and whether it still needs saving does not change.
    const bool unsaved = entry->HasFlag(SyncFileEntry::kChangedSinceSaved);
    const std::string onDisk = entry->GetStoredNameOnDisk();
    SyncFileEntry::ExtraInfo& extra = entry->GetOrCreateExtra();
    extra.own_path = PathVector();
    extra.disk_path = PathVector();
    extra.root_path.clear();
    entry->SetNode(node);
    if (!onDisk.empty()) node->SetNameOnDisk(onDisk);
    entry->ReleaseExtraIfEmpty();
    entry->SetFlag(SyncFileEntry::kChangedSinceSaved, unsaved);

    PlaceAdopted(entry, node, in_allocator);
    return true;
}

void SyncFileEntryTree::RemoveNode(Node* base) {
    if (!base) return;
    SyncNode* node = static_cast<SyncNode*>(base);
    if (SyncNode* parent = node->GetParent()) parent->SetFlags(SyncNode::kDescendantChanged);
    // Counted before the nodes are destroyed. The walk includes a start below the root but never
    // the root, hence the extra 1 for it. Removing a with its one child x from a count of 3 takes
    // away 2 and leaves 1; the test below keeps the unsigned count from wrapping under zero.
    uint32_t removed = 0;
    if (node->IsRoot()) {
        removed = 1;
        for (SyncNode::_iterator it(node); !it.AtEnd(); ++it) ++removed;
    } else {
        for (SyncNode::_iterator it(node); !it.AtEnd(); ++it) ++removed;
    }
    nodeCount_ = removed > nodeCount_ ? 0 : nodeCount_ - removed;
    SyncTree::RemoveNode(node);
    if (!root_) tail_ = nullptr;
}

SyncNode* SyncFileEntryTree::Find(const std::string& path) const {
    if (!root_) return nullptr;
    if (path == "/") return GetRoot();
    return WalkNames(GetRoot(), SplitNonEmpty(path, '/'));
}

// ---- hashes ------------------------------------------------------------------------------

void SyncFileEntryTree::UpdateHashes() {
    UpdateHashesWith(nullptr);
}

void SyncFileEntryTree::UpdateHashesWith(const SyncSecret* crypt) {
    SyncRootNode* root = GetRoot();
    if (!root || !provider_ || !(root->GetFlags() & SyncNode::kDescendantChanged)) return;
    root->UpdateHash(crypt, *provider_);
    treeHash_ = root->ComputeHash(*provider_);
}

ByteVector SyncFileEntryTree::GetTreeHash() {
    UpdateHashes();
    return treeHash_;
}

void SyncFileEntryTree::WriteHash(BencodedDict& dict, const char* key, const ByteVector& hash,
                                  size_t length) {
    // Zeros keep the field at its full length; IsSameHash takes them as equal to an empty hash.
    if (hash.empty()) {
        const ByteVector zeros(length, 0);
        dict.SetString(key, zeros.data(), zeros.size());
        return;
    }
    SOFT_ASSERT(hash.size() == length);
    dict.SetString(key, hash.data(), hash.size());
}

void SyncFileEntryTree::WriteHashText(BencodedDict& dict, const char* key, const ByteVector& hash,
                                      size_t length) {
    ByteVector bytes = hash;
    if (bytes.empty()) {
        bytes.assign(length, 0);
    } else {
        SOFT_ASSERT(hash.size() == length);
    }
    const std::string text = Strfmt_String("%O", &bytes);
    dict.SetString(key, text.data(), text.size());
}

bool SyncFileEntryTree::IsSameHash(const ByteVector& received, const ByteVector& local) {
    HARD_ASSERT(!received.empty());
    // Matches the zero filling of WriteHash: against an empty local hash, bytes 00 00 are equal
    // and 00 01 are not, whatever the received length.
    if (local.empty()) {
        for (uint8_t byte : received)
            if (byte) return false;
        return true;
    }
    return received.size() == local.size() &&
           memcmp(received.data(), local.data(), local.size()) == 0;
}

// ---- recorded states ---------------------------------------------------------------------

void SyncFileEntryTree::RecordState() {
    // Compared as vectors: two empty hashes have no bytes to hand memcmp.
    if (!states_.empty() && states_.front().hash == treeHash_) return;
    // treeHash_ is taken as it stands while the otimes are read from the entries now, so a stale
    // hash would be stored beside newer times.
    RecordedState state;
    for (SyncNode* node = begin(); node; node = node->GetNext()) {
        const SyncFileEntry* entry = node->GetEntry();
        if (!entry) continue;
        uint64_t& newest = state.owners[entry->GetOwner()];
        const uint64_t otime = static_cast<uint64_t>(entry->GetOTime());
        if (otime > newest) newest = otime;
    }
    state.hash = treeHash_;
    while (states_.size() >= kMaxRecordedStates) states_.pop_back();
    // The loop above leaves at most 1000 states, so this one makes 1001 at most.
    states_.push_front(std::move(state));
}

void SyncFileEntryTree::ClearStates() {
    states_.clear();
    states_.emplace_back();
}

// The pointer refers to an element of states_ and lasts until RecordState drops that state as the
// oldest or ClearStates empties the list.
const SyncFileEntryTree::RecordedState* SyncFileEntryTree::FindState(const ByteVector& hash) const {
    for (const RecordedState& state : states_)
        if (state.hash == hash) return &state;
    return nullptr;
}

// ---- availability ------------------------------------------------------------------------

void SyncFileEntryTree::InvalidateAvailabilityInfo() {
    SyncRootNode* root = GetRoot();
    if (!root || !(root->GetFlags() & SyncNode::kAvailabilityStale)) return;
    for (auto& record : availability_) record.reset();
    root->SetHashDirty(false);
}

std::unique_ptr<AvailabilityInfo> SyncFileEntryTree::MakeAvailabilityInfo(int version) {
    return BuildAvailabilityInfo(version, *this, settings_);
}

// Stale records are dropped before the slot is looked at, so that an outdated one is not returned.
// The tree keeps ownership; the pointer is good until a later call drops the records.
AvailabilityInfo* SyncFileEntryTree::GetAvailabilityInfo(uint32_t peer_version) {
    InvalidateAvailabilityInfo();
    const int version = PeerVersion::GetAvailabilityInfoVersion(peer_version);
    // Versions 1 to 4 use slots 0 to 3, so the version must lie in that range.
    std::unique_ptr<AvailabilityInfo>& slot = availability_[version - 1];
    if (!slot) slot = MakeAvailabilityInfo(version);
    return slot.get();
}

ByteVector SyncFileEntryTree::GetAvailabilityData(uint32_t peer_version) {
    AvailabilityInfo* record = GetAvailabilityInfo(peer_version);
    return record ? record->GetHash() : ByteVector();
}

uint64_t SyncFileEntryTree::GetAllocatedBytes() const {
    // Reserved space, not used space: 3 chunks of 1000 bytes give 3000 even if nearly empty.
    // Widening before the multiplication keeps a large product from wrapping where size_t has 32
    // bits.
    return allocator_
               ? static_cast<uint64_t>(allocator_->GetChunkCount()) * allocator_->GetChunkSize()
               : 0;
}
