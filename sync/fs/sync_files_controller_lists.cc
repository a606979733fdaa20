// The files controller's pattern lists (ignore and streams lists), its
// reactions to setting changes, the owners, groups and permissions it keeps
// for entries, and locked files.
#include "sync/fs/sync_files_controller.h"
