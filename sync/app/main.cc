// Entry of the vudi program: starts the core headless and runs it until it is
// asked to stop (SIGTERM, SIGINT or a quit from inside the core).
#include <malloc.h>

#include "sync/app/wndmain.h"
#include "sync/core/db_upgrade.h"
#include "sync/fs/storage/sync_db.h"

int main(int argc, char** argv) {
    // Every thread that allocates would get a heap of its own, up to eight
    // per core, each keeping freed memory for itself: with a worker thread
    // per core, that slack is most of the program's resident memory.
    mallopt(M_ARENA_MAX, 2);
    // A folder database of an earlier version moves its trash table into the
    // current one when it is opened.
    SyncDb::SetDeletedFilesUpgrade(&Upgrade::UpgradeDeletedFilesTable);
    return RunCore(argc, argv);
}
