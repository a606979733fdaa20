// The face of a folder whose items are added one by one by absolute path
// and sent in iterations, as the sending transfer jobs and the job engine's
// commands use it. Only the controller of such folders answers it (its
// files controller's AddedItems()); every other controller answers null.
//
// Threads: the core message thread (or under the core lock).
#pragma once

#include <string>

class AddedItemsFolder {
public:
    virtual ~AddedItemsFolder() = default;
    // The path the folder's disk I/O follows; an empty path changes nothing.
    virtual void SetPathForDiskIO(const std::string& path) = 0;
    // A file (non-empty absolute path) or a folder at the tree path.
    virtual void AddFile(const std::string& absolute_path, const std::string& tree_path) = 0;
    // Indexing under way in this iteration: the adds put aside until the
    // next one are not.
    virtual bool HasIndexingWorkThisIteration() const = 0;
};
