// Entry of the vudi program: starts the core headless and runs it until it is
// asked to stop (SIGTERM, SIGINT or a quit from inside the core).
#include "sync/app/wndmain.h"
#include "sync/core/db_upgrade.h"
#include "sync/fs/storage/sync_db.h"

int main(int argc, char** argv) {
    // A folder database of an earlier version moves its trash table into the
    // current one when it is opened.
    SyncDb::SetDeletedFilesUpgrade(&Upgrade::UpgradeDeletedFilesTable);
    return RunCore(argc, argv);
}
