// The read half of a folder's start: every entry record of the folder
// database placed into the folder tree.
//
// A million-file folder must restart in seconds. Stepping SQLite is cheap;
// parsing the records, hashing their paths and making the entries, nodes
// and the memory under them is not. So the work is spread: for a large
// database, the memory the tree is about to fill is first faulted in by
// several threads; then worker threads of the loader's own take turns
// stepping the query (one at a time, in row order) and parse the rows of the
// batches stepped, several batches at once, while the caller's thread places
// the parsed batches into the tree in row order, so the tree is the one a
// row-by-row read builds. Only the caller's thread touches the tree's nodes.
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
    // their end into the tree, whose root must exist. acl_mode goes to the
    // record reader. The info hash, which records do not keep, is computed
    // for every entry placed with the folder's key (none without a key).
    // database_bytes, the size of the file the rows come from (0 when
    // unknown), sizes the help: the number of workers, and the memory the
    // tree reserves and has faulted in first (a little more than the file).
    static Counts Load(SQLiteQuery& query, SyncFileEntryTree& tree, int32_t acl_mode,
                       const FolderKey* key, uint64_t database_bytes = 0);
};
