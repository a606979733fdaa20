// What a path context asks of its folder: how an absolute or relative path
// splits below the folder root, the folder's tree and the lookups in it, and
// whether its store names files with a placeholder extension.
//
// Threads: the tree and lookups only on the controller thread, under the
// tree's rules; the path splits from any thread.
#pragma once

#include <string>

#include "sync/util/files/path_vector.h"

class SyncFileEntry;
class SyncFileEntryTree;

class FolderPathLookup {
public:
    virtual ~FolderPathLookup() = default;
    // The components of an absolute path below the folder root; empty when
    // the path is the root or lies outside it.
    virtual PathVector ToLocalPath(const std::string& path) const = 0;
    // A folder-relative path text split with the folder's separator.
    virtual PathVector ParseLocalPath(const std::string& text) const = 0;
    // The folder's tree; null when none is loaded.
    virtual SyncFileEntryTree* GetTree() const = 0;
    virtual SyncFileEntry* FindEntryByPathVector(const PathVector& components) const = 0;
    // The entry whose spelling on disk is the path.
    virtual SyncFileEntry* FindEntryByDiskPath(const PathVector& components) const = 0;
    virtual bool UsesPlaceholders() const = 0;
};
