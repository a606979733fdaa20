// The files controller's saved state, its folder databases and the saving
// of changed entries, and the folder's availability file.
#include "sync/fs/sync_files_controller.h"
