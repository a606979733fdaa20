// What one listing of a folder found: the names of the items in it, or the
// error that stopped the listing. A listing that failed part way says nothing
// about the items it did not reach, so its names never stand for removals.
//
// Threads: a value; made on a disk thread, read on the controller thread.
#pragma once

#include <set>
#include <string>

struct FolderScanResult {
    // The on-disk names, compared exactly.
    std::set<std::string> names;
    // The errno of a failed listing (EACCES, EIO, ...); 0 when it completed.
    int error = 0;
};
