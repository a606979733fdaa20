// Whether a folder about to be added clashes with one that exists: the same
// share, the same place, or one folder nested in the other. Nesting is only
// allowed for a plain new folder beside a folder whose key can write, and
// never with selective sync on either side.
//
// Threads: any; the caller gathers the folders under the core lock. A
// FolderConflictIndex requires external synchronisation (the core lock).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sync/settings/sync_error.h"

// What the check needs of the request to add a folder.
struct FolderConflictRequest {
    std::string path;
    std::string key_id;              // binary; empty without a folder key
    bool has_source_folder = false;  // a local sync copy of an existing folder
    bool key_decides = false;        // the key alone decides duplicates
    int32_t kind = 0;                // request kind (2 and 3 skip the path rules)
    bool has_link = false;
    bool selective_sync = false;
};

// What the check needs of an existing folder.
struct FolderConflictTarget {
    std::string path;
    std::string key_id;
    bool has_files_controller = false;
    int32_t controller_kind = 0;
    bool can_write = false;
    bool selective_sync = false;
};

// 0, or the conflict of the request with this one folder. Both paths are
// resolved through links first.
SYNC_ERROR CheckFolderConflict(const FolderConflictTarget& folder,
                               const FolderConflictRequest& request);
// The same with both paths already resolved (ResolveFolderPath).
SYNC_ERROR CheckResolvedFolderConflict(const FolderConflictTarget& folder,
                                       const FolderConflictRequest& request);
// The first conflict with the folders, in their order.
SYNC_ERROR CheckFolderConflicts(const std::vector<FolderConflictTarget>& folders,
                                const FolderConflictRequest& request);
// A folder's path as the check compares it: absolute, links followed as far
// as the path exists. Cloud locations stay as written.
std::string ResolveFolderPath(const std::string& path);

// The folders a new one is checked against, kept so that a check looks only
// at those that can clash with it: the folders of the request's key and those
// at, inside or around its place. Each folder's path is resolved once, when
// the folder is added, and the places are kept sorted by their components.
// A folder's path and key id must not change while it is held here.
class FolderConflictIndex {
public:
    // The caller's handle of a folder: its address, always taken as the same
    // type (a base class pointer may differ from the derived one). Never
    // dereferenced here.
    using Handle = void*;
    struct Candidate {
        Handle folder;
        const std::string* resolved_path;  // valid until the folder leaves
    };

    // A handle held already is replaced.
    void Add(Handle folder, const std::string& path, const std::string& key_id);
    // The same with the path resolved already (ResolveFolderPath).
    void AddResolved(Handle folder, const std::string& resolved_path, const std::string& key_id);
    bool Holds(Handle folder) const { return entries_.count(folder) != 0; }
    void Remove(Handle folder);
    void Clear();
    size_t Size() const { return entries_.size(); }

    // Every held folder with which CheckResolvedFolderConflict could find a
    // conflict for the request (whose path is resolved), in no set order.
    std::vector<Candidate> Candidates(const FolderConflictRequest& request) const;

private:
    struct Entry {
        std::string resolved_path;
        std::string place;  // the components, each after a zero byte
        std::string key_id;
    };

    std::unordered_map<Handle, Entry> entries_;
    // Looked up by parts of a place without copying them.
    std::multimap<std::string, Handle, std::less<>> places_;
    std::unordered_multimap<std::string, Handle> keys_;
};
