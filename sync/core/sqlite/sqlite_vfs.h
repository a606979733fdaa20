// A read-only SQLite file system, registered as "vantrel-vfs" on top of
// SQLite's default one, for fast starts: every file opened through it is read
// whole into memory at open (in 2 MiB chunks) and then served from that copy.
// Reads are memory copies, locks always succeed, and writes and truncation
// are refused with SQLITE_FULL, so the file on disk is never changed. One
// sequential read replaces the many small random reads of a cold B-tree walk.
//
// Open a database through it with SQLiteDB::OpenV2(SQLITE_OPEN_READONLY,
// SQLiteVFS::kName). The copy is never refreshed: the connection sees the
// file as it was when opened.
//
// Threads: Init may be called from any thread; registration happens once per
// process. An open file belongs to its connection's thread.
#pragma once

#include <cstddef>

class SQLiteVFS {
public:
    static constexpr const char kName[] = "vantrel-vfs";
    // Files are read into memory in chunks of this many bytes.
    static constexpr size_t kReadChunk = 2097152;

    // Registers the file system (not as the default one) on the first call
    // and answers SQLite's result code of that registration on every call;
    // a failed registration is never retried.
    static int Init();
};
