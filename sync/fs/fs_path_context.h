// One path a files job works on: its absolute path, its components below the
// folder root, the entry the folder tree holds for it and that of its parent
// folder, and its file information once read. The entries belong to the tree;
// a context lives for one operation on one thread, under the tree's rules.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sync/util/files/path_vector.h"
#include "sync/util/files/sync_file_info.h"

class FolderPathLookup;
class SyncFileEntry;
class SyncNode;

class FSPathContext {
public:
    // The path's entry found through its spelling on disk.
    FSPathContext(const std::string& path, const FolderPathLookup& folder);
    // The entry's own context: no lookup.
    FSPathContext(SyncFileEntry* entry, const FolderPathLookup& folder);
    FSPathContext(const std::shared_ptr<SyncFileInfo>& info, SyncFileEntry* entry,
                  const FolderPathLookup& folder);
    FSPathContext(const std::shared_ptr<SyncFileInfo>& info, const FolderPathLookup& folder);
    // Components from a relative text; the lookup goes by disk spelling when
    // `by_disk_path` is set, else by synced names.
    FSPathContext(const std::shared_ptr<SyncFileInfo>& info, const std::string& relative_path,
                  const FolderPathLookup& folder, bool by_disk_path);
    // A context its maker fills in: no lookup.
    FSPathContext(const std::string& path, const PathVector& components);
    ~FSPathContext();

    // Fills entry and parent. A path whose parent folder is not in the tree
    // keeps both null: a path the folder does not know.
    void FindEntry(const FolderPathLookup& folder, bool by_disk_path);
    // Reads the file information of the path, replacing any earlier one.
    const SyncFileInfo& LoadFileInfo(uint32_t flags);

    std::string path;
    PathVector components;
    SyncFileEntry* entry = nullptr;
    // Null for a path directly in the folder root, whose parent is the
    // tree's root node (which has no entry).
    SyncFileEntry* parent = nullptr;
    std::shared_ptr<SyncFileInfo> info;
    // The absolute path an add from outside the folder started from; empty
    // for paths of the folder.
    std::string root;

private:
    // The folder node that holds the path: the root or the parent's node.
    SyncNode* parent_node_ = nullptr;
};
