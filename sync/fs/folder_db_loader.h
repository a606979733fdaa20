// The read half of a folder's start: every entry record of the folder
// database placed into the folder tree.
//
// A million-file folder must restart in seconds, and the work splits in two
// halves of about the same weight: stepping SQLite and parsing the records,
// and making the entries and nodes in the tree. The first half runs on a
// thread of the loader's own, the second on the caller's, batch after batch;
// the tree is only ever touched by the caller's thread, and entries are
// placed in row order, so the tree is the one a row-by-row read builds.
//
// Threads: the caller's thread owns the tree (under the core lock, as every
// tree change); the query's connection must not be used by anyone else until
// Load returns.
#pragma once

#include <cstdint>

class FolderKey;
class SQLiteQuery;
class SyncFileEntryTree;

class FolderDbLoader {
public:
    struct Counts {
        uint64_t read = 0;
        // Records that are damaged or that the tree cannot place (no parent
        // folder, a component that is no name).
        uint64_t dropped = 0;
    };

    // Reads the query's rows, each one column holding an entry record, to
    // their end into the tree, whose root must exist. aclMode goes to the
    // record reader. The info hash, which records do not keep, is computed
    // for every entry placed with the folder's key (none without a key).
    static Counts Load(SQLiteQuery& query, SyncFileEntryTree& tree, int32_t aclMode,
                       const FolderKey* key);
};
