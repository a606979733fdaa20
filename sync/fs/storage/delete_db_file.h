// Removal of a folder's database file when the folder goes together with its
// records. The file is removed at once on the calling thread, after its
// connection was closed; the per-drive disk pools will take this work off the
// calling thread once the folder jobs run on them.
#pragma once

#include <string>

// Removes the database file and any write-ahead log and journal SQLite left
// next to it. A file that is already gone is not an error; a failure is
// logged. True when nothing of it is left.
bool QueueDeleteDBFile(const std::string& path);
