// Whether a folder about to be added clashes with one that exists: the same
// share, the same place, or one folder nested in the other. Nesting is only
// allowed for a plain new folder beside a folder whose key can write, and
// never with selective sync on either side.
//
// Threads: any; the caller gathers the folders under the core lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sync/core/sync_error.h"

// What the check needs of the request to add a folder.
struct FolderConflictRequest {
    std::string path;
    std::string key_id;  // binary; empty without a folder key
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

// 0, or the conflict of the request with this one folder.
SYNC_ERROR CheckFolderConflict(const FolderConflictTarget& folder,
                               const FolderConflictRequest& request);
// The first conflict with the folders, in their order.
SYNC_ERROR CheckFolderConflicts(const std::vector<FolderConflictTarget>& folders,
                                const FolderConflictRequest& request);
