// The entry half of a folder's save: the record of every entry changed since
// the last save, written into the entry database in the order of its key.
//
// In a large folder, walking the tree and writing the records costs about a
// third of what SQLite's inserting them does, so a thread of the saver's own
// walks and writes records batch by batch while the caller's thread inserts
// them, in walk order: the rows and the order they go in are those of a walk
// on one thread.
//
// Threads: the caller's thread owns the tree and the connection (under the
// core lock); the tree must not change until Write returns.
#pragma once

#include <vector>

#include "sync/util/byte_vector.h"

class SyncDb;
class SyncFileEntry;
class SyncFileEntryTree;

class FolderDbSaver {
public:
    // Writes the rows inside the caller's transaction on the entry
    // database. `written` receives the entries whose rows went in, in order;
    // their "changed since saved" marks are left for the caller to clear once
    // the transaction committed. False when an insert failed: the walk stops
    // there.
    static bool Write(SyncFileEntryTree& tree, SyncDb& db, std::vector<SyncFileEntry*>& written);
    // The entry's record as it will be once saved, with the node hashes
    // that are up to date; the entry's "changed since saved" mark is left
    // as it was.
    static void MakeRecord(SyncFileEntry& entry, ByteVector& record);
};
