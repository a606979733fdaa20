// A walk of a folder tree that hands out every entry with its relative path
// text, in the byte order of those paths: the order of the entry database's
// key (a text column compared byte by byte). A save that writes its rows in
// that order makes the table grow at one place instead of touching pages
// all over a file much larger than SQLite's page cache, and needs neither a
// list of the paths nor a sort.
//
// Children are kept in strcmp order of their names, so a plain pre-order
// walk is almost that order: it differs only where a sibling's name is
// another's followed by a byte below the separator ("a", "a.txt", "a/x" by
// bytes; "a", "a/x", "a.txt" by tree). Folders with such names are walked in
// the exact order.
//
// The path is built once per folder, not once per entry. Threads: as the
// tree (core thread or under the core lock); the tree must not change
// during the walk.
#pragma once

#include <functional>
#include <string>

class SyncFileEntry;
class SyncNode;

// Calls `visit` for every node with an entry below `root` (the root itself
// is not visited) with the entry and its path, the names joined with
// `separator` (0 stands for '/'). The path text lives until the next call.
// A visit answering false ends the walk; the answer is false then.
bool WalkEntriesInKeyOrder(const SyncNode* root, char separator,
                           const std::function<bool(SyncFileEntry&, const std::string&)>& visit);
