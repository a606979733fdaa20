// The messages a files controller queues for itself: strategy, selective
// mode, overwrite mode and root folder changes, pattern-list reloads,
// conflict-name notices and the verification of received entries.
#include "sync/fs/sync_files_controller.h"
