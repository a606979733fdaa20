// Taking over the storage folder of the application this one replaced: the
// former application is stopped, its start at login passes to this one, and
// its storage folder becomes this one's.
//
// Threads: the front end's migration dialog runs these on its background
// thread; each blocks it for up to its time limit.
#pragma once

#include <cstdint>
#include <string>

namespace Upgrade {

// Stops the former application that holds the pid file "sync.pid" of its
// storage folder: its process is asked to end (SIGTERM) and given up to
// `limit_seconds` to let go of the file. Only a process that runs a program
// of this one's name is signalled; an unreadable pid file, or a process id of
// 0 or 1, signals nothing. True when the pid file could be locked, that is
// when no former application runs any more.
bool StopFormerApp(const std::string& former_storage, int64_t limit_seconds);

// Stops the former application, moves its start at login to this one and
// moves its storage folder to `current_storage`. The folder stays where it
// is while the former application still runs: moving it under a running
// program would leave that program writing into files that are no longer
// where either application looks.
void MigrateFromFormerApp(const std::string& former_storage, const std::string& current_storage,
                          int64_t limit_seconds = 90);

}  // namespace Upgrade
