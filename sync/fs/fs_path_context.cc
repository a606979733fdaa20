/*
 * Turns an absolute path, a relative text or a tree entry into the path, components and tree
 * pointers that one file operation works with. A constructor either takes the entry it is given,
 * leaves the lookup out, or runs FindEntry, which settles the parent's node first and then
 * searches that node's children for the last component. LoadFileInfo is the separate step that
 * reads file information afresh from the disk.
 */
#include "sync/fs/fs_path_context.h"

#include <cstring>

#include "sync/fs/folder_path_lookup.h"
#include "sync/fs/handles/entry_location.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/util/file_kinds.h"

FSPathContext::FSPathContext(const std::string& path_, const FolderPathLookup& folder)
    : path(path_), components(folder.ToLocalPath(path_)) {
    FindEntry(folder, true);
}

FSPathContext::FSPathContext(SyncFileEntry* entry_, const FolderPathLookup& folder)
    : entry(entry_) {
    if (entry != nullptr) {
        path = entry->GetPathOnDisk();
        parent = entry->GetParent();
        if (entry->GetNode() != nullptr) parent_node_ = entry->GetNode()->GetParent();
    }
    // Runs for a null entry too: the path is then empty, and the components are whatever the
    // folder gives for an empty path.
    components = folder.ToLocalPath(path);
}

FSPathContext::FSPathContext(const std::shared_ptr<SyncFileInfo>& info_, SyncFileEntry* entry_,
                             const FolderPathLookup& folder)
    : FSPathContext(entry_, folder) {
    info = info_;
}

// Relies on path being declared before components in the class: members are initialised in that
// order, so the path is already set when it is split.
FSPathContext::FSPathContext(const std::shared_ptr<SyncFileInfo>& info_,
                             const FolderPathLookup& folder)
    : path(info_ ? info_->GetPath() : std::string()),
      components(folder.ToLocalPath(path)),
      info(info_) {
    FindEntry(folder, true);
}

FSPathContext::FSPathContext(const std::shared_ptr<SyncFileInfo>& info_,
                             const std::string& relative_path, const FolderPathLookup& folder,
                             bool by_disk_path)
    : path(info_ ? info_->GetPath() : std::string()),
      components(folder.ParseLocalPath(relative_path)),
      info(info_) {
    FindEntry(folder, by_disk_path);
}

FSPathContext::FSPathContext(const std::string& path_, const PathVector& components_)
    : path(path_), components(components_) {}

FSPathContext::~FSPathContext() = default;

namespace {

// A node without a disk name of its own counts as spelled by its synced name.
const char* DiskName(const SyncNode* node) {
    return node->GetNameOnDisk() != nullptr ? node->GetNameOnDisk() : node->GetName();
}

}  // namespace

void FSPathContext::FindEntry(const FolderPathLookup& folder, bool by_disk_path) {
    entry = nullptr;
    parent = nullptr;
    parent_node_ = nullptr;
    // The folder root itself has no entry to find.
    if (components.empty()) return;
    // One component lies directly in the root, so parent stays null and only the node is set. For
    // a/b/c the branch below looks up a/b.
    if (components.size() == 1) {
        SyncFileEntryTree* tree = folder.GetTree();
        parent_node_ = tree ? tree->GetRoot() : nullptr;
    } else {
        PathVector parent_path(components);
        parent_path.pop_back();
        parent = by_disk_path ? folder.FindEntryByDiskPath(parent_path)
                              : folder.FindEntryByPathVector(parent_path);
        parent_node_ = parent != nullptr ? parent->GetNode() : nullptr;
    }
    if (parent_node_ == nullptr || parent_node_->GetChildCount() == 0) return;

    // A reference, so stripping the placeholder extension also changes the context's own
    // components, while path keeps the spelling it came with.
    std::string& name = components.back();
    if (folder.UsesPlaceholders() && HasPlaceholderExtension(name))
        name = StripPlaceholderExtension(name);

    const uint32_t index = parent_node_->FindChildIndex(name.c_str());
    if (index < parent_node_->GetChildCount()) {
        const SyncNode* child = parent_node_->GetChild(index);
        SyncFileEntry* found = child->GetEntry();
        // The synced name alone is not enough: the child's disk name must match as well, unless
        // its entry has an absolute path of its own.
        if (strcmp(DiskName(child), name.c_str()) == 0 ||
            (found != nullptr && found->HasAbsolutePath())) {
            entry = found;
            return;
        }
    }
    // A child spelled otherwise on disk is found only by its disk name.
    SyncFileEntryTree* tree = parent_node_->GetTree();
    if (tree == nullptr || !tree->HasNamesOnDisk()) return;
    for (uint32_t i = 0; i < parent_node_->GetChildCount(); ++i) {
        const SyncNode* child = parent_node_->GetChild(i);
        if (strcmp(DiskName(child), name.c_str()) == 0) {
            entry = child->GetEntry();
            return;
        }
    }
}

// The returned reference lives as long as something holds this info. The next call swaps in a new
// object, so holders of the earlier one keep it unchanged.
const SyncFileInfo& FSPathContext::LoadFileInfo(uint32_t flags) {
    // Through the folder's held root: a link among the parents is never read
    // through.
    info = std::make_shared<SyncFileInfo>(EntryLocation(path).ReadInfo(flags));
    return *info;
}
