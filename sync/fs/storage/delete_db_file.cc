/*
 * Deletes a database file and its two side files one by one, carrying on after a failure so that
 * the others still go.
 */
#include "sync/fs/storage/delete_db_file.h"

#include <cerrno>
#include <cstring>

#include "sync/logging/pnlog.h"
#include "sync/util/files/file_ops.h"

bool QueueDeleteDBFile(const std::string& path) {
    bool gone = true;
    for (const char* suffix : {"", "-wal", "-journal"}) {
        const std::string file = std::string(path).append(suffix);
        if (DeleteFile(file) || errno == ENOENT) continue;
        // Taken before the logging call, which may change errno.
        const int error = errno;
        LogMessage(LOG_DB, "Unable to delete database file \"%s\": %s (%d)", file.c_str(),
                   strerror(error), error);
        gone = false;
    }
    return gone;
}
